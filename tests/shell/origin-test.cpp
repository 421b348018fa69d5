// The origin that the command bridge and the navigation policy compare.
#include "shell/shell.hpp"

#include <gtest/gtest.h>

namespace tulvex::shell {
namespace {

TEST(Origin, OfUrls) {
  struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"app://localhost/index.html", "app://localhost"},
      {"app://localhost", "app://localhost"},
      {"APP://LocalHost/x?y#z", "app://localhost"},
      {"app://localhost?x", "app://localhost"},
      {"app://localhost#x", "app://localhost"},
      {"app://localhost.evil/index.html", "app://localhost.evil"},
      {"app://evil@localhost/", "app://localhost"},
      {"app://localhost:1/", "app://localhost:1"},
      {"http://localhost:5173/", "http://localhost:5173"},
      {"https://example.com/app://localhost/", "https://example.com"},
      {"data:text/html,app://localhost/", ""},
      {"about:blank", ""},
      {"blob:app://localhost/1234", ""},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"app:///index.html", ""},
      {"//localhost/index.html", ""},
      {"", ""},
      {"1app://localhost/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origin_of(c.url), c.origin);
  }
}

}  // namespace
}  // namespace tulvex::shell
