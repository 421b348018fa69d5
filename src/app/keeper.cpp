// The kept settings: an atomically replaced JSON file and the desktop's secret store.
#include "app/keeper.hpp"

#include "app/backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

namespace tulvex::app {

namespace json = boost::json;
namespace fs = std::filesystem;

SecretStore no_secret_store() {
  const auto none = [] { return fail("no secret store on this desktop"); };
  return SecretStore{[none]() -> Result<std::optional<std::string>> { return none(); },
                     [none](const std::string&) -> Result<void> { return none(); },
                     [none]() -> Result<void> { return none(); }};
}

std::string to_json(const SettingsView& s) {
  json::object o;
  o["auto_reconnect"] = s.auto_reconnect;
  o["remember"] = s.remember;
  o["token_storage"] = s.token_storage;
  if (s.problem)
    o["problem"] = *s.problem;
  else
    o["problem"] = nullptr;
  return json::serialize(o);
}

fs::path default_settings_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "tulvex" / "settings.json";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "tulvex" / "settings.json";
  return {};
}

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

/// A name beside `file` that nobody else uses: `settings.json.<random>.new`.
fs::path temporary_name(const fs::path& file) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%08x%08x.new", random(), random() ^ counter.fetch_add(1));
  return file.string() + suffix;
}

/// Replaces `file` by `text` at once: a temporary file beside it, flushed to disk, then renamed over it,
/// so a crash leaves either the old file or the new one. Readable by the user only.
///
/// The temporary file is new, made by this call (`O_CREAT|O_EXCL|O_NOFOLLOW`) under a name nobody else
/// chose, and set to 0600 whatever the umask: whatever lies beside the file (a stale or hostile
/// `settings.json.new`, a symbolic link, a file open to all) is neither followed nor written, and the
/// result is the user's alone. A symbolic link named like the file is replaced, never followed.
Result<void> replace_file(const fs::path& file, const std::string& text) {
  static_assert(kMaxSettingsFile == std::size_t{1} << 20, "the texts say 1 MiB");
  if (text.size() > kMaxSettingsFile)
    return fail("Could not keep the settings: they take " + std::to_string(text.size()) +
                " bytes, over the bound of 1 MiB of the settings file");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("Could not keep the settings: " + file.parent_path().string() + ": " + ec.message());
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = temporary_name(file);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail("Could not keep the settings: " + temporary.string() + ": " + errno_text(errno));
  int error = 0;
  if (::fchmod(fd, 0600) != 0) error = errno;  // the umask may have taken more than it should
  std::size_t done = 0;
  while (!error && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temporary.c_str());
    return fail("Could not keep the settings: " + file.string() + ": " + errno_text(error));
  }
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

/// What `read_settings_file` found: the text, nothing (no file), or why it cannot be used.
struct FileRead {
  std::optional<std::string> text;
  std::optional<std::string> problem;
};

std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder";
  if (S_ISFIFO(mode)) return "it is a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  if (S_ISSOCK(mode)) return "it is a socket";
  return "it is not a regular file";
}

/// Reads the settings file without ever blocking or holding more than the bound: opened without
/// following a symbolic link and without waiting (a named pipe), only a regular file of at most
/// `kMaxSettingsFile` bytes is read; anything else is a problem with its reason.
FileRead read_settings_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return {};  // nothing kept
    if (e == ELOOP) return {std::nullopt, "it is a symbolic link"};
    return {std::nullopt, errno_text(e)};
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {std::nullopt, errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return {std::nullopt, kind_of(st.st_mode)};
  const auto too_large = [] { return FileRead{std::nullopt, "it is larger than 1 MiB"}; };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFile) return too_large();
  // Read one byte past the bound: a file that grew since `fstat` is refused all the same.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == text.size()) {
      if (text.size() > kMaxSettingsFile) return too_large();
      text.resize(std::min(text.size() * 2, kMaxSettingsFile + 1));
    }
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, errno_text(errno)};
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return {std::move(text), std::nullopt};
}

}  // namespace

Keeper::Keeper(fs::path file, SecretStore secrets) : file_(std::move(file)), secrets_(std::move(secrets)) {}

std::optional<ServerConfig> Keeper::load() {
  std::lock_guard lock(mutex_);
  if (file_.empty()) return std::nullopt;
  auto damaged = [&](const std::string& why) -> std::optional<ServerConfig> {
    view_.problem = "The kept settings in " + file_.string() + " could not be read (" + why + "); they were ignored.";
    std::fprintf(stderr, "tulvex: %s\n", view_.problem->c_str());
    return std::nullopt;
  };
  FileRead read = read_settings_file(file_);
  if (read.problem) return damaged(*read.problem);
  if (!read.text) return std::nullopt;  // nothing kept

  boost::system::error_code ec;
  const json::value value = json::parse(*read.text, ec);
  if (ec) return damaged(ec.message());
  const json::object* o = value.if_object();
  if (!o) return damaged("not a JSON object");
  const json::value* remember = o->if_contains("remember");
  const json::value* auto_reconnect = o->if_contains("auto_reconnect");
  const json::value* url = o->if_contains("server_url");
  if (!remember || !remember->is_bool()) return damaged("\"remember\" is not true or false");
  if (auto_reconnect && !auto_reconnect->is_bool()) return damaged("\"auto_reconnect\" is not true or false");
  if (url && !url->is_string()) return damaged("\"server_url\" is not a text");

  view_.remember = remember->as_bool();
  view_.auto_reconnect = auto_reconnect && auto_reconnect->as_bool();
  if (!view_.remember || !url) return std::nullopt;
  ServerConfig config{std::string(url->as_string()), ""};
  auto token = secrets_.load();
  if (!token) {
    view_.token_storage = false;
  } else if (*token) {
    config.auth_token = **token;
    kept_token_ = **token;
  }
  last_config_ = config;
  return config;
}

SettingsView Keeper::settings() {
  std::lock_guard lock(mutex_);
  SettingsView out = view_;
  view_.problem.reset();
  return out;
}

bool Keeper::auto_reconnect() const {
  std::lock_guard lock(mutex_);
  return view_.auto_reconnect;
}

Result<SettingsView> Keeper::change(std::optional<bool> remember, std::optional<bool> auto_reconnect,
                                    std::uint64_t version, const std::optional<ServerConfig>& config) {
  std::lock_guard lock(mutex_);
  take(version, config);
  if (auto_reconnect) view_.auto_reconnect = *auto_reconnect;
  Result<void> kept;
  if (remember && !*remember) {
    view_.remember = false;
    forget();
  } else {
    if (remember && !view_.remember) {
      view_.remember = true;
      // Asked once as the option is turned on, so the window can say at once whether a token is kept.
      if (!file_.empty()) view_.token_storage = secrets_.load().has_value();
    }
    if (view_.remember) kept = write();
  }
  if (!kept) return kept.error();
  SettingsView out = view_;
  out.problem.reset();
  return out;
}

Result<void> Keeper::config_changed(std::uint64_t version, const std::optional<ServerConfig>& config) {
  std::lock_guard lock(mutex_);
  if (!take(version, config) || !view_.remember) return {};
  return write();
}

bool Keeper::take(std::uint64_t version, const std::optional<ServerConfig>& config) {
  if (version < version_) return false;
  version_ = version;
  last_config_ = config;
  return true;
}

Result<void> Keeper::write() {
  if (file_.empty()) return {};
  json::object o;
  o["remember"] = true;
  o["auto_reconnect"] = view_.auto_reconnect;
  if (last_config_) o["server_url"] = last_config_->url;
  if (auto written = replace_file(file_, json::serialize(o) + "\n"); !written) return written;

  // The token goes to the secret store only, and only when it changed.
  const std::string token = last_config_ ? last_config_->auth_token : std::string();
  if (kept_token_ && *kept_token_ == token) return {};
  auto stored = token.empty() ? secrets_.erase() : secrets_.store(token);
  if (!token.empty()) view_.token_storage = stored.has_value();
  if (stored) kept_token_ = token;
  return {};
}

void Keeper::forget() {
  if (file_.empty()) return;
  std::error_code ec;
  fs::remove(file_, ec);
  // Nothing to erase where no store answers; the token was never kept there.
  (void)secrets_.erase();
  kept_token_.reset();
}

void restore_kept_settings(const Backend& backend) {
  auto config = backend.keeper->load();
  if (!config) return;
  boost::asio::co_spawn(
      backend.executor,
      [state = backend.state, config = std::move(*config)]() -> boost::asio::awaitable<void> {
        auto s = co_await state->lock();
        s->server_config = config;
      },
      boost::asio::use_future)
      .get();
}

}  // namespace tulvex::app
