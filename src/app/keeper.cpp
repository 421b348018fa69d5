// The kept settings: an atomically replaced JSON file and the desktop's secret store.
#include "app/keeper.hpp"

#include "app/backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

/// Replaces `file` by `text` at once: a temporary file beside it, flushed to disk, then renamed over it,
/// so a crash leaves either the old file or the new one. Readable by the user only.
Result<void> replace_file(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("Could not keep the settings: " + file.parent_path().string() + ": " + ec.message());
  const fs::path temporary = file.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Could not keep the settings: " + temporary.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = errno;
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
  return {};
}

}  // namespace

Keeper::Keeper(fs::path file, SecretStore secrets) : file_(std::move(file)), secrets_(std::move(secrets)) {}

std::optional<ServerConfig> Keeper::load() {
  std::lock_guard lock(mutex_);
  if (file_.empty()) return std::nullopt;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;  // nothing kept
  std::ostringstream text;
  text << in.rdbuf();

  auto damaged = [&](const std::string& why) -> std::optional<ServerConfig> {
    view_.problem = "The kept settings in " + file_.string() + " could not be read (" + why + "); they were ignored.";
    std::fprintf(stderr, "tulvex: %s\n", view_.problem->c_str());
    return std::nullopt;
  };
  boost::system::error_code ec;
  const json::value value = json::parse(text.str(), ec);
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
