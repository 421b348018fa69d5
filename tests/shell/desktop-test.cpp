// Which addresses the page may open in the browser, and how the desktop calls read their arguments.
#include "shell/desktop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tulvex::shell {
namespace {

TEST(PublicUrl, OnlyWellFormedHttpAddresses) {
  struct {
    const char* url;
    const char* refusal;  // nullptr: may be opened
  } cases[] = {
      {"https://my-app.tulvex.dev", nullptr},
      {"http://my-app.tulvex.dev/", nullptr},
      {"https://a.b.tulvex.dev/path?q=1&r=%20#frag", nullptr},
      {"https://my-app.tulvex.dev:8443/x", nullptr},
      {"http://x.tulvex.dev:1", nullptr},
      {"http://0-9.tulvex.dev:65535", nullptr},
      // Schemes: only http and https, written in lower case.
      {"ftp://my-app.tulvex.dev/", "only http and https addresses are opened"},
      {"file:///etc/passwd", "only http and https addresses are opened"},
      {"javascript:alert(1)//.tulvex.dev", "only http and https addresses are opened"},
      {"HTTPS://my-app.tulvex.dev", "only http and https addresses are opened"},
      {"https:/my-app.tulvex.dev", "only http and https addresses are opened"},
      {"", "only http and https addresses are opened"},
      // A name with a domain, whatever the domain: which addresses are current tunnels' is asked apart.
      {"https://app.example.com:8443/", nullptr},
      {"https://localhost/", "the host is not a name with a domain"},
      {"https://localhost?.tulvex.dev", "the host is not a name with a domain"},
      // User information would hide the real host.
      {"https://my-app.tulvex.dev@evil.com/", "user information is not allowed"},
      {"https://user:pw@my-app.tulvex.dev/", "user information is not allowed"},
      // Well-formed hosts only.
      {"https://.tulvex.dev/", "the host has an empty label"},
      {"https://a..tulvex.dev/", "the host has an empty label"},
      {"https://my-app.tulvex.dev./", "the host has an empty label"},
      {"https:///", "the host is empty"},
      {"https://-app.tulvex.dev/", "a label of the host begins or ends with a hyphen"},
      {"https://app-.tulvex.dev/", "a label of the host begins or ends with a hyphen"},
      {"https://My-App.tulvex.dev/", "the host may only hold lower-case letters, digits, hyphens and dots"},
      {"https://my_app.tulvex.dev/", "the host may only hold lower-case letters, digits, hyphens and dots"},
      {"https://my%2eapp.tulvex.dev/", "the host may only hold lower-case letters, digits, hyphens and dots"},
      {"https://my app.tulvex.dev/", "the host may only hold lower-case letters, digits, hyphens and dots"},
      {"https://[::1].tulvex.dev/", "the port must be a number from 1 to 65535"},
      {"https://a\\b.tulvex.dev/", "the host may only hold lower-case letters, digits, hyphens and dots"},
      {"https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.tulvex.dev/",
       "a label of the host is longer than 63 characters"},
      // Ports.
      {"https://x.tulvex.dev:0/", "the port must be a number from 1 to 65535"},
      {"https://x.tulvex.dev:65536/", "the port must be a number from 1 to 65535"},
      {"https://x.tulvex.dev:/", "the port must be a number from 1 to 65535"},
      {"https://x.tulvex.dev:80x/", "the port must be a number from 1 to 65535"},
      {"https://x.tulvex.dev:+80/", "the port must be a number from 1 to 65535"},
      {"https://x.tulvex.dev:000080/", "the port must be a number from 1 to 65535"},
      {"https://x.tulvex.dev:1:2/", "the port must be a number from 1 to 65535"},
      // The rest of the address: nothing a handler could read as another argument or another place.
      {"https://x.tulvex.dev/a b",
       "the address holds a space, a control character, a backslash or a character "
       "outside ASCII"},
      {"https://x.tulvex.dev/\\evil.com",
       "the address holds a space, a control character, a backslash or a "
       "character outside ASCII"},
      {"https://x.tulvex.dev/\n",
       "the address holds a space, a control character, a backslash or a character "
       "outside ASCII"},
      {"https://x.tulvex.dev/\xc3\xa9",
       "the address holds a space, a control character, a backslash or a "
       "character outside ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto checked = check_public_url(c.url);
    if (c.refusal) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text, c.refusal);
    } else {
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    }
  }
}

/// Records what reaches the platform; fails when told to.
class RecordingDesktop final : public Desktop {
 public:
  std::vector<std::string> opened, copied;
  std::optional<Failure> failure;
  Result<void> open_uri(const std::string& url) override {
    opened.push_back(url);
    if (failure) return *failure;
    return {};
  }
  Result<void> copy_text(const std::string& text) override {
    copied.push_back(text);
    if (failure) return *failure;
    return {};
  }
  std::vector<std::pair<std::string, std::string>> saved;
  bool cancel = false;
  Result<bool> save_text(const std::string& name, const std::string& text) override {
    if (failure) return *failure;
    if (cancel) return false;
    saved.emplace_back(name, text);
    return true;
  }
};

struct Answered {
  bool handled = false;
  int answers = 0;
  bool ok = false;
  std::string payload;
};

/// The public addresses of the current tunnels in these tests.
const std::vector<std::string> kCurrent = {"https://my-app.tulvex.dev", R"(http://a.tulvex.dev:8080/p?q="x"#f)",
                                           "https://a.tulvex.dev", "http://app.example.com:8081",
                                           "tcp://db.tulvex.dev:40001"};

Answered call(Desktop& desktop, const std::string& name, const std::string& args,
              const std::vector<std::string>& current = kCurrent) {
  Answered a;
  Call c{name, args, [&a](bool ok, std::string payload) {
           ++a.answers;
           a.ok = ok;
           a.payload = std::move(payload);
         }};
  a.handled = answer_desktop_call(
      desktop,
      [&current](std::string_view url) { return std::find(current.begin(), current.end(), url) != current.end(); }, c);
  return a;
}

TEST(DesktopCalls, AnswerOnceWithNullOrTheReason) {
  struct {
    const char* name;
    const char* args;
    bool ok;
    const char* payload;
  } cases[] = {
      {"open_public_url", R"({"url":"https://my-app.tulvex.dev"})", true, "null"},
      {"copy_to_clipboard", R"({"text":"any text, even ftp://x"})", true, "null"},
      {"open_public_url", R"({"url":"http://app.example.com:8081"})", true, "null"},
      // Only exactly a current tunnel's address: not another one of its domain, not another path or port.
      {"open_public_url", R"({"url":"https://evil.com"})", false,
       "Refused to open https://evil.com: it is not the public address of a current tunnel"},
      {"open_public_url", R"({"url":"https://other.tulvex.dev"})", false,
       "Refused to open https://other.tulvex.dev: it is not the public address of a current tunnel"},
      {"open_public_url", R"({"url":"https://my-app.tulvex.dev/"})", false,
       "Refused to open https://my-app.tulvex.dev/: it is not the public address of a current tunnel"},
      {"open_public_url", R"({"url":"http://app.example.com"})", false,
       "Refused to open http://app.example.com: it is not the public address of a current tunnel"},
      // A current address that breaks the form is still refused.
      {"open_public_url", R"({"url":"tcp://db.tulvex.dev:40001"})", false,
       "Refused to open tcp://db.tulvex.dev:40001: only http and https addresses are opened"},
      {"open_public_url", "", false,
       "invalid args `url` for command `open_public_url`: command open_public_url missing required key url"},
      {"open_public_url", R"({"text":"https://my-app.tulvex.dev"})", false,
       "invalid args `url` for command `open_public_url`: command open_public_url missing required key url"},
      {"copy_to_clipboard", R"({"text":42})", false,
       "invalid args `text` for command `copy_to_clipboard`: expected a string, found an integer `42`"},
      {"copy_to_clipboard", "[1]", false,
       "invalid args `text` for command `copy_to_clipboard`: command copy_to_clipboard missing required key text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    RecordingDesktop desktop;
    const Answered a = call(desktop, c.name, c.args);
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.answers, 1);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.payload, c.payload);
    // Only a call that was answered with success reached the platform.
    EXPECT_EQ(desktop.opened.size() + desktop.copied.size(), c.ok ? 1u : 0u);
  }
}

TEST(DesktopCalls, AHugeAddressIsRefusedWithItsFirstCharactersOnly) {
  RecordingDesktop desktop;
  const std::string url = "https://" + std::string(8u << 20, 'a') + ".tulvex.dev";
  const Answered a = call(desktop, "open_public_url", R"({"url":")" + url + R"("})");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.payload.starts_with("Refused to open " + url.substr(0, 200) + "…: ")) << a.payload.substr(0, 300);
  EXPECT_LT(a.payload.size(), 1000u);
  EXPECT_TRUE(desktop.opened.empty());
}

TEST(DesktopCalls, PassTheTextUnchangedAndReportThePlatformsFailure) {
  RecordingDesktop desktop;
  EXPECT_TRUE(call(desktop, "open_public_url", R"({"url":"http://a.tulvex.dev:8080/p?q=\"x\"#f"})").ok);
  EXPECT_EQ(desktop.opened, std::vector<std::string>{R"(http://a.tulvex.dev:8080/p?q="x"#f)"});
  EXPECT_TRUE(call(desktop, "copy_to_clipboard", R"({"text":"línea\n2"})").ok);
  EXPECT_EQ(desktop.copied, std::vector<std::string>{"línea\n2"});

  desktop.failure = fail("no handler for https");
  auto a = call(desktop, "open_public_url", R"({"url":"https://a.tulvex.dev"})");
  EXPECT_EQ(a.payload, "Could not open the browser: no handler for https");
  a = call(desktop, "copy_to_clipboard", R"({"text":"x"})");
  EXPECT_EQ(a.payload, "Could not copy to the clipboard: no handler for https");
}

TEST(DesktopCalls, SaveFileAsksWhereAndAnswersWhetherItSaved) {
  struct {
    const char* args;
    bool ok;
    const char* payload;
  } cases[] = {
      {R"({"name":"app.har","text":"{\"log\":{}}\n"})", true, "true"},
      {R"({"text":"x"})", false,
       "invalid args `name` for command `save_file`: command save_file missing required key name"},
      {R"({"name":"a.har"})", false,
       "invalid args `text` for command `save_file`: command save_file missing required key text"},
      {R"({"name":7,"text":"x"})", false,
       "invalid args `name` for command `save_file`: expected a string, found an integer `7`"},
      {"not json", false, "invalid args `name` for command `save_file`: command save_file missing required key name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    RecordingDesktop desktop;
    const Answered a = call(desktop, "save_file", c.args);
    EXPECT_TRUE(a.handled);
    EXPECT_EQ(a.answers, 1);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.payload, c.payload);
    EXPECT_EQ(desktop.saved.size(), c.ok ? 1u : 0u);
  }
  RecordingDesktop desktop;
  call(desktop, "save_file", R"({"name":"t.har","text":"l\u00edne\n2"})");
  EXPECT_EQ(desktop.saved, (std::vector<std::pair<std::string, std::string>>{{"t.har", "líne\n2"}}));
  desktop.cancel = true;
  EXPECT_EQ(call(desktop, "save_file", R"({"name":"t.har","text":"x"})").payload, "false");
  desktop.failure = fail("Permission denied");
  const Answered a = call(desktop, "save_file", R"({"name":"t.har","text":"x"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "Could not save the file: Permission denied");
}

TEST(DesktopCalls, LeaveOtherNamesToTheDispatcher) {
  RecordingDesktop desktop;
  for (const char* name : {"get_tunnels", "create_tunnel", "open_url", "Open_public_url", ""}) {
    SCOPED_TRACE(name);
    const Answered a = call(desktop, name, R"({"url":"https://a.tulvex.dev"})");
    EXPECT_FALSE(a.handled);
    EXPECT_EQ(a.answers, 0);
  }
}

}  // namespace
}  // namespace tulvex::shell
