// The application's entry: the backend (an empty AppState and what tunnels are made with) as managed
// state, the command dispatcher and the window.
//
// Built twice: `tulvex`, the application, and `tulvex-automation` (TULVEX_AUTOMATION), the same
// application with WebDriver allowed to drive its window, for the window tests.
#include "desktop/run.hpp"

#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "desktop/embedded.hpp"
#include "desktop/keeper.hpp"
#include "shell/shell.hpp"
#include "tunnel/tls.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tulvex {
namespace {

#ifdef TULVEX_AUTOMATION
constexpr bool kAutomation = true;
#else
constexpr bool kAutomation = false;
#endif

#ifdef TULVEX_DEV_SERVER
constexpr const char* kDevUrl = "http://localhost:5173/";
#else
constexpr const char* kDevUrl = "";
#endif

/// Only the page's own files: no inline script or style, no other origin, no frames, no plugins.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

shell::Config configuration(const app::Backend& backend) {
  shell::Config c;
  c.identity = {"tulvex", "0.1.0", "dev.tulvex.desktop"};
  c.window = {.label = "main", .title = "Tulvex", .width = 1000, .height = 700, .fullscreen = false, .resizable = true};
  c.assets = &embedded::ui_assets();
  c.page = "index.html";
  c.dev_url = kDevUrl;
  c.content_security_policy = kContentSecurityPolicy;
  c.window_icon = embedded::icons().find("/128x128.png");
  c.allow_automation = kAutomation;
  c.is_public_url = [addresses = backend.addresses](std::string_view url) { return addresses->contains(url); };
  c.open_tunnels = [addresses = backend.addresses] { return addresses->size(); };
  c.background_rgb = 0x030712;  // the page's own background (gray-950), so the window never flashes light
  return c;
}

#ifdef TULVEX_AUTOMATION
const auto process_start = std::chrono::steady_clock::now();
std::atomic<bool> first_answer_seen{false};

/// The window tests measure start-up by this line: the time until the page's first call was answered.
app::Responder::Sink report_first_answer(app::Responder::Sink sink) {
  return [sink = std::move(sink)](bool ok, std::string payload) {
    if (!first_answer_seen.exchange(true)) {
      const std::chrono::duration<double> since = std::chrono::steady_clock::now() - process_start;
      std::fprintf(stderr, "tulvex-automation: first command answered after %.3f s\n", since.count());
    }
    sink(ok, std::move(payload));
  };
}
#else
app::Responder::Sink report_first_answer(app::Responder::Sink sink) { return sink; }
#endif

}  // namespace

void run() {
  Result<void> ran;
  {
    app::Runtime runtime;
    shell::Builder builder;
    app::Backend base = app::make_backend(runtime, tunnel::TunnelSettings{}, tunnel::make_tls_context());
    base.keeper = desktop::make_keeper();
    base.fallback_domain = TULVEX_PUBLIC_DOMAIN;
    base.fallback_port = TULVEX_PUBLIC_PORT;
    app::restore_kept_settings(base);
    // A launcher's word for the first screen (tools/run.sh: its local server did not start, and why).
    if (const char* notice = std::getenv("TULVEX_START_NOTICE"); notice && *notice) base.start_notice = notice;
    builder.dispatcher([base](const shell::Call& call) {
      app::call(base, call.name, call.args_json, app::Responder(report_first_answer(call.answer)));
      return true;
    });
    ran = builder.run(configuration(base));
  }  // the workers stop before the process ends
  if (!ran) {
    std::fprintf(stderr, "error while running tulvex application: %s\n", ran.error().text.c_str());
    std::fflush(stderr);
    std::exit(101);
  }
}

}  // namespace tulvex
