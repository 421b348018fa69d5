// The keeper of settings against a real folder and a scripted secret store.
#include "app/keeper.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tulvex {
namespace {

namespace fs = std::filesystem;

// Checks the settings keeper against a temporary folder and an in-memory secret store, looking
// both at what reaches the disk and at which store calls are made. The server URL and the choices
// go to the file, the token to the store alone, and neither is touched until remembering is
// switched on. Changes carry a sequence number, and server settings with a lower number than the
// last are passed over. A second keeper built on the same file and store plays the part of a
// restart. The parameterized test puts links, pipes and oversized files in the way before the
// keeper starts.
struct Folder {
  fs::path path;
  Folder() {
    // mkdtemp overwrites the six X in place, so it needs a writable buffer that lives through the
    // call.
    std::string name = (fs::temp_directory_path() / "tulvex-keeper-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  // remove_all deletes a symbolic link itself and does not follow it, which matters for the forms
  // that link to /dev/zero.
  ~Folder() { fs::remove_all(path); }
  // The inner folder does not exist at first, so a test that does not create it also checks that
  // the keeper does.
  fs::path file() const { return path / "tulvex" / "settings.json"; }
  // A file that cannot be opened reads as an empty string.
  std::string text() const {
    std::ifstream in(file());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

/// A secret store that records what it was asked and holds one secret (or refuses everything).
struct Store {
  // Each call is noted before `present` is looked at, so refused calls show up here too.
  std::vector<std::string> calls;
  std::optional<std::string> secret;
  bool present = true;
  // The callbacks hold `this`, so the store has to stay where it is and outlive the keeper using
  // it; the tests declare it first. It also means that changing `present` later affects handles
  // already given out.
  app::SecretStore handle() {
    return {[this]() -> Result<std::optional<std::string>> {
              calls.push_back("load");
              if (!present) return fail("absent");
              // Holding no secret is a success with an empty value, which differs from the failure
              // of a store that is absent.
              return secret;
            },
            [this](const std::string& s) -> Result<void> {
              calls.push_back("store " + s);
              if (!present) return fail("absent");
              secret = s;
              return {};
            },
            [this]() -> Result<void> {
              calls.push_back("erase");
              if (!present) return fail("absent");
              secret.reset();
              return {};
            }};
  }
};

app::ServerConfig config(std::string url, std::string token) { return {std::move(url), std::move(token)}; }

TEST(Keeper, WritesOnlyWhenAskedAndNeverTheToken) {
  Folder folder;
  Store store;
  app::Keeper keeper(folder.file(), store.handle());
  // The change is accepted, yet before remembering is chosen it leaves neither a file nor a store
  // call.
  ASSERT_TRUE(keeper.config_changed(1, config("ws://a:1", "tok")));
  EXPECT_FALSE(fs::exists(folder.file()));
  EXPECT_TRUE(store.calls.empty());

  // A choice given as nullopt stays as it was: here `auto_reconnect` keeps its false.
  auto on = keeper.change(true, std::nullopt, 1, config("ws://a:1", "tok"));
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->remember && on->token_storage);
  EXPECT_EQ(folder.text(), R"({"remember":true,"auto_reconnect":false,"server_url":"ws://a:1"})"
                           "\n");
  EXPECT_EQ(store.secret, "tok");
  // The same token is not written again; a new one is; an empty one is removed.
  ASSERT_TRUE(keeper.config_changed(2, config("ws://b:2", "tok")));
  ASSERT_TRUE(keeper.config_changed(3, config("ws://b:2", "new")));
  ASSERT_TRUE(keeper.config_changed(4, config("ws://b:2", "")));
  // The first two calls come from switching remembering on. Change 2 brings a new URL with the
  // same token and adds nothing, change 3 adds "store new", and the empty token of change 4 adds
  // "erase".
  EXPECT_EQ(store.calls, (std::vector<std::string>{"load", "store tok", "store new", "erase"}));

  ASSERT_TRUE(keeper.change(false, std::nullopt, 4, config("ws://b:2", "")));
  EXPECT_FALSE(fs::exists(folder.file()));
  EXPECT_EQ(store.calls.back(), "erase");
}

TEST(Keeper, ALateOlderChangeDoesNotUndoANewerOne) {
  Folder folder;
  Store store;
  app::Keeper keeper(folder.file(), store.handle());
  ASSERT_TRUE(keeper.change(true, std::nullopt, 0, std::nullopt));
  ASSERT_TRUE(keeper.config_changed(5, config("ws://newer:1", "")));
  // Number 4 arrives after 5: it is passed over, but still reported as a success.
  ASSERT_TRUE(keeper.config_changed(4, config("ws://older:1", "")));
  EXPECT_NE(folder.text().find("ws://newer:1"), std::string::npos);
  // A choice changed with an older snapshot keeps the newer server settings too.
  ASSERT_TRUE(keeper.change(std::nullopt, true, 3, config("ws://older:1", "")));
  EXPECT_EQ(folder.text(), R"({"remember":true,"auto_reconnect":true,"server_url":"ws://newer:1"})"
                           "\n");
}

TEST(Keeper, LoadsWhatWasKeptAndSaysWhenTheStoreIsMissing) {
  Folder folder;
  Store store;
  {
    // This keeper is gone before the next one starts, so whatever `again` knows can only come from
    // the file and the store.
    app::Keeper keeper(folder.file(), store.handle());
    ASSERT_TRUE(keeper.change(true, true, 1, config("ws://a:1", "tok")));
  }
  app::Keeper again(folder.file(), store.handle());
  EXPECT_EQ(again.load(), config("ws://a:1", "tok"));
  auto view = again.settings();
  EXPECT_TRUE(view.remember && view.auto_reconnect && view.token_storage);

  store.present = false;
  app::Keeper absent(folder.file(), store.handle());
  // Without the store the URL still loads; only the token is lost, and it comes back empty.
  EXPECT_EQ(absent.load(), config("ws://a:1", ""));
  EXPECT_FALSE(absent.settings().token_storage);
}

TEST(Keeper, AnUnwritableFolderIsAFailureWithItsReason) {
  Folder folder;
  Store store;
  // A plain file under the folder's name makes creating the folder fail even for root, which
  // removing write permission would not.
  std::ofstream(folder.path / "tulvex") << "a file where the folder should be";
  app::Keeper keeper(folder.file(), store.handle());
  auto on = keeper.change(true, std::nullopt, 1, config("ws://a:1", ""));
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().text.starts_with("Could not keep the settings: ")) << on.error().text;
}

// lstat describes a link itself, so a symbolic link to a regular file cannot pass for one. If the
// call fails, the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

/// Hostile or broken forms of the settings folder: what is found at start is reported and ignored,
/// without blocking or reading more than the bound; what lies beside the file is never written through,
/// and the file written is a regular file of the user's alone.
struct HostileForm {
  // Becomes the suffix of the test's name, where gtest takes only letters, digits and underscores.
  const char* name;
  // Runs once the settings folder and the "victim" file exist, and before the keeper is built.
  std::function<void(const Folder&)> make;
  const char* problem;  // the reason given at start; null: nothing to report
};

class KeeperHostile : public ::testing::TestWithParam<HostileForm> {};

// First the keeper loads with the hostile form in place and must find nothing; then it writes, and
// either replaces the form with a proper file or says why it could not. The "victim" file is read
// at the end, because a write through a planted link would have changed it.
TEST_P(KeeperHostile, IsNeitherFollowedNorReadAndTheFileWrittenIsTheUsers) {
  Folder folder;
  fs::create_directories(folder.file().parent_path());
  std::ofstream(folder.path / "victim") << "precious";
  GetParam().make(folder);
  Store store;
  app::Keeper keeper(folder.file(), store.handle());
  EXPECT_EQ(keeper.load(), std::nullopt);
  const auto view = keeper.settings();
  EXPECT_FALSE(view.remember);
  if (GetParam().problem) {
    ASSERT_TRUE(view.problem);
    EXPECT_NE(view.problem->find(GetParam().problem), std::string::npos) << *view.problem;
  } else {
    EXPECT_FALSE(view.problem) << *view.problem;
  }

  // The mask belongs to the whole process, so it is put back right after the write. While it is 0
  // it hides no permission bits, and the 0600 expected below has to come from the keeper itself.
  const mode_t saved_umask = ::umask(0);  // a stale file's 0666 is kept by a careless writer
  auto on = keeper.change(true, std::nullopt, 1, config("ws://a:1", ""));
  ::umask(saved_umask);
  // symlink_status does not follow links, so only the form that makes a real folder takes this
  // branch.
  if (fs::is_directory(fs::symlink_status(folder.file()))) {
    ASSERT_FALSE(on);  // a folder in its place is not removed
    EXPECT_TRUE(on.error().text.starts_with("Could not keep the settings: ")) << on.error().text;
  } else {
    ASSERT_TRUE(on) << on.error().text;
    EXPECT_TRUE(S_ISREG(mode_of(folder.file())));
    // 07777 also covers the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(mode_of(folder.file()) & 07777, 0600u);
    EXPECT_EQ(folder.text(), R"({"remember":true,"auto_reconnect":false,"server_url":"ws://a:1"})"
                             "\n");
  }
  std::ifstream victim(folder.path / "victim");
  std::string text((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, KeeperHostile,
    ::testing::Values(
        HostileForm{"SymlinkNamedNew",
                    [](const Folder& f) { fs::create_symlink(f.path / "victim", f.file().string() + ".new"); },
                    nullptr},
        HostileForm{"Stale0666New",
                    [](const Folder& f) {
                      std::ofstream(f.file().string() + ".new") << "stale";
                      // Set explicitly, because the mode a file is created with is first cut by
                      // the umask.
                      fs::permissions(f.file().string() + ".new", fs::perms(0666));
                    },
                    nullptr},
        HostileForm{"SymlinkToTheFile",
                    [](const Folder& f) {
                      // The target holds valid settings, so a keeper that followed the link would
                      // load them and fail the test.
                      std::ofstream(f.path / "elsewhere") << R"({"remember":true,"server_url":"ws://x:1"})";
                      fs::create_symlink(f.path / "elsewhere", f.file());
                    },
                    "it is a symbolic link"},
        HostileForm{"SparseFileOf300MB",
                    [](const Folder& f) {
                      std::ofstream(f.file()) << "{";
                      // Growing the file this way writes no data, so 300 << 20 = 314572800 bytes
                      // cost next to no disk space; only a reader would pay for them.
                      fs::resize_file(f.file(), 300u << 20);
                    },
                    "it is larger than 1 MiB"},
        HostileForm{"SymlinkToDevZero", [](const Folder& f) { fs::create_symlink("/dev/zero", f.file()); },
                    "it is a symbolic link"},
        HostileForm{"Fifo", [](const Folder& f) { ASSERT_EQ(::mkfifo(f.file().c_str(), 0600), 0); },
                    "it is a named pipe"},
        HostileForm{"Folder", [](const Folder& f) { fs::create_directory(f.file()); }, "it is a folder"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Keeper, AFileAtTheBoundIsReadAndOneByteMoreIsNot) {
  Folder folder;
  fs::create_directories(folder.file().parent_path());
  const std::string kept = R"({"remember":true,"server_url":"ws://a:1"})";
  for (const std::size_t size : {app::kMaxSettingsFile, app::kMaxSettingsFile + 1}) {
    // The padding is trailing spaces, which JSON allows, so both files hold the same settings and
    // only their size can decide.
    std::ofstream(folder.file(), std::ios::trunc) << kept << std::string(size - kept.size(), ' ');
    Store store;
    app::Keeper keeper(folder.file(), store.handle());
    const auto loaded = keeper.load();
    EXPECT_EQ(loaded.has_value(), size == app::kMaxSettingsFile) << size;
  }
}

}  // namespace
}  // namespace tulvex
