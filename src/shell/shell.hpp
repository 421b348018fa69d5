// The desktop shell: one window whose web view shows the embedded UI and a command bridge from the page
// to the backend. Platform-neutral: a backend
// (src/shell/gtk/ on Linux, chosen by the build) implements `Builder::run`.
#pragma once

#include "common/result.hpp"
#include "shell/assets.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tulvex::shell {

/// Answers one call from the page: (true, JSON text) resolves it, (false, text) rejects it with that
/// plain text. May be called from any thread; only the first answer counts.
using Answer = std::function<void(bool ok, std::string payload)>;

/// One call from the page.
struct Call {
  std::string name;       // the command name, exactly as the page wrote it
  std::string args_json;  // the arguments as compact JSON text; empty when the page passed none
  Answer answer;
};

/// Receives every call; returns false for a name it does not handle (the shell then rejects the call
/// with "Command {name} not found" and the answer must not be used). Runs on the window's thread and
/// must not block: the answer may come later, from any thread.
using Dispatcher = std::function<bool(const Call& call)>;

/// Whether an address is exactly the public address of a current tunnel; asked on the window's thread.
using IsPublicUrl = std::function<bool(std::string_view url)>;

/// How many tunnels are open; asked on the window's thread when the user closes the window.
using OpenTunnels = std::function<std::size_t()>;

struct Identity {
  std::string product_name;  // also the WebDriver browser name in automation builds
  std::string version;       // "major.minor.patch"
  std::string identifier;    // reverse-domain application id
};

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 800;   // logical pixels
  int height = 600;  // logical pixels
  bool fullscreen = false;
  bool resizable = true;
};

struct Config {
  Identity identity;
  WindowConfig window;
  const AssetTable* assets = nullptr;         // served under the shell's own origin
  std::string page = "index.html";            // the asset the window opens
  std::string dev_url;                        // when set, the window opens this URL instead of the assets
  std::string content_security_policy;        // sent with every asset
  const EmbeddedFile* window_icon = nullptr;  // a PNG image
  bool allow_automation = false;              // lets WebDriver (WebKitWebDriver) drive the window
  IsPublicUrl is_public_url;                  // the page may open exactly these addresses (current tunnels')
  OpenTunnels open_tunnels;                   // when not empty and any are open, closing the window asks first
  std::uint32_t background_rgb = 0xffffff;    // drawn before the page's first paint, 0xRRGGBB
};

/// Sets up and runs the shell.
class Builder {
 public:
  Builder() = default;

  /// Installs the dispatcher that receives every call from the page.
  Builder& dispatcher(Dispatcher d) {
    dispatcher_ = std::move(d);
    return *this;
  }

  /// Opens the window and runs the event loop on the calling thread until the window closes.
  /// Returns the shell's error text when the display, the window or its web view cannot be set up.
  Result<void> run(const Config& config);

 private:
  Dispatcher dispatcher_;
};

/// The origin ("scheme://host[:port]") of an absolute URL, or an empty text when it has none.
std::string origin_of(std::string_view url);

}  // namespace tulvex::shell
