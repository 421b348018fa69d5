// The keeper of settings against a real folder and a scripted secret store.
#include "app/keeper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tulvex {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string name = (fs::temp_directory_path() / "tulvex-keeper-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~Folder() { fs::remove_all(path); }
  fs::path file() const { return path / "tulvex" / "settings.json"; }
  std::string text() const {
    std::ifstream in(file());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

/// A secret store that records what it was asked and holds one secret (or refuses everything).
struct Store {
  std::vector<std::string> calls;
  std::optional<std::string> secret;
  bool present = true;
  app::SecretStore handle() {
    return {[this]() -> Result<std::optional<std::string>> {
              calls.push_back("load");
              if (!present) return fail("absent");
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
  ASSERT_TRUE(keeper.config_changed(1, config("ws://a:1", "tok")));
  EXPECT_FALSE(fs::exists(folder.file()));
  EXPECT_TRUE(store.calls.empty());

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
    app::Keeper keeper(folder.file(), store.handle());
    ASSERT_TRUE(keeper.change(true, true, 1, config("ws://a:1", "tok")));
  }
  app::Keeper again(folder.file(), store.handle());
  EXPECT_EQ(again.load(), config("ws://a:1", "tok"));
  auto view = again.settings();
  EXPECT_TRUE(view.remember && view.auto_reconnect && view.token_storage);

  store.present = false;
  app::Keeper absent(folder.file(), store.handle());
  EXPECT_EQ(absent.load(), config("ws://a:1", ""));
  EXPECT_FALSE(absent.settings().token_storage);
}

TEST(Keeper, AnUnwritableFolderIsAFailureWithItsReason) {
  Folder folder;
  Store store;
  std::ofstream(folder.path / "tulvex") << "a file where the folder should be";
  app::Keeper keeper(folder.file(), store.handle());
  auto on = keeper.change(true, std::nullopt, 1, config("ws://a:1", ""));
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().text.starts_with("Could not keep the settings: ")) << on.error().text;
}

}  // namespace
}  // namespace tulvex
