// tulvex-bridge: the command dispatcher without a window, one JSON call per line on stdin,
// one JSON answer per line on stdout, in completion order. Test-only options shorten the tunnels'
// time bounds and add a trusted certificate; the app itself takes none. `--help` and `--version`
// describe the program.
//
// It starts empty, as the window does without remembered settings: the user's settings folder is never
// read nor written. Only `--config-dir DIR` gives it a folder of settings.json to keep them in.
//
// Without a window there is no browser to open and no clipboard: `open_public_url` and
// `copy_to_clipboard` check their arguments (and the address) as the window does, then refuse.
#include "app/dispatcher.hpp"
#include "app/file_limit.hpp"
#include "app/runtime.hpp"
#include "desktop/describe.hpp"
#include "desktop/keeper.hpp"
#include "shell/desktop.hpp"
#include "tunnel/settings.hpp"
#include "tunnel/tls.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

namespace json = boost::json;
using namespace tulvex;

namespace {

std::mutex out_mutex;

void write_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string answer(const std::string& id, bool ok, const std::string& payload) {
  return "{\"id\":" + id + (ok ? ",\"ok\":" + payload : ",\"err\":" + json::serialize(json::string(payload))) + "}";
}

/// The desktop of a process without a window.
class HeadlessDesktop final : public shell::Desktop {
 public:
  Result<void> open_uri(const std::string&) override {
    return fail("not available in the headless bridge (it has no window)");
  }
  Result<void> copy_text(const std::string&) override {
    return fail("not available in the headless bridge (it has no window)");
  }
  Result<bool> save_text(const std::string&, const std::string&) override {
    return fail("not available in the headless bridge (it has no window)");
  }
};

void handle(const app::Backend& backend, const std::string& line) {
  boost::system::error_code ec;
  json::value call = json::parse(line, ec);
  const json::object* obj = ec ? nullptr : call.if_object();
  const json::value* id_value = obj ? obj->if_contains("id") : nullptr;
  const std::string id = id_value ? app::compact_json(*id_value) : "null";
  if (ec) return write_line(answer(id, false, "invalid JSON: " + ec.message()));
  if (!obj) return write_line(answer(id, false, "a call must be a JSON object"));
  const json::value* cmd = obj->if_contains("cmd");
  if (!cmd || !cmd->is_string()) return write_line(answer(id, false, "a call needs a string \"cmd\""));
  json::value args = json::object{};
  if (const json::value* a = obj->if_contains("args")) {
    if (!a->is_object()) return write_line(answer(id, false, "\"args\" must be a JSON object"));
    args = *a;
  }
  app::Responder responder([id](bool ok, std::string payload) { write_line(answer(id, ok, payload)); });
  static HeadlessDesktop desktop;
  const shell::Call desktop_call{
      std::string(cmd->as_string()), json::serialize(args),
      [responder](bool ok, std::string p) { ok ? responder.resolve(std::move(p)) : responder.reject(std::move(p)); }};
  const shell::IsPublicUrl is_public_url = [addresses = backend.addresses](std::string_view url) {
    return addresses->contains(url);
  };
  if (shell::answer_desktop_call(desktop, is_public_url, desktop_call)) return;
  app::call(backend, cmd->as_string(), std::move(args), std::move(responder));
}

constexpr const char* help_text = R"(Usage: tulvex-bridge [options]

Runs the Tulvex app's commands without a window, for tests and scripts. Each line of standard input
is one call, {"id": ANY, "cmd": "COMMAND", "args": {...}} ("args" may be left out); each call gets
exactly one line on standard output, in completion order: {"id": ANY, "ok": RESULT} or
{"id": ANY, "err": "TEXT"}. The commands are the window's: create_tunnel, close_tunnel, get_tunnels,
get_tunnel_stats, get_server_config, save_server_config, get_settings, save_settings,
reconnect_tunnel, stop_reconnecting, cancel_create, get_start_notice, get_tunnel_requests,
get_tunnel_request, replay_request;
open_public_url and copy_to_clipboard check their arguments, then refuse. At the end
of input the process exits at once with status 0: calls still running are dropped and no tunnel
server is told.

Settings are kept only with --config-dir: without it the bridge starts empty and never reads or
writes the user's settings (the window's "Remember on this computer" file); "remember" then lasts
as long as the process.

Options, for tests (times in milliseconds; the defaults are the app's):
  --config-dir DIR              keep settings as the window does, in DIR/settings.json (the token in
                                the desktop's Secret Service)
  --ca-file PEM                 also trust this certificate for wss:// servers
  --connect-timeout-ms N        connecting to the tunnel server, TLS and handshake (10000)
  --answer-timeout-ms N         the server's answer to a registration; a replay's wait (30000)
  --idle-timeout-ms N           end a silent tunnel, pinging it at half and three quarters of this
                                (20000)
  --reconnect-delay-ms N        reconnecting by itself: the first wait, doubled per attempt (1000)
  --reconnect-max-delay-ms N    ... up to this (30000)
  --reconnect-steady-ms N       a session shorter than this goes on doubling the waits (30000)
  --close-timeout-ms N          the closing handshake (10000)
  --local-connect-timeout-ms N  connecting to the local service (10000)
  --body-limit BYTES            a relayed request or response body (67108864)
  --help                        print this text and exit
  --version                     print the version and exit

A bad option exits with status 2.
)";

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(
      stderr,
      "tulvex-bridge: %s\n"
      "options (for tests): --config-dir DIR  --ca-file PEM  --connect-timeout-ms N  --answer-timeout-ms N  "
      "--close-timeout-ms N\n"
      "  --idle-timeout-ms N  --reconnect-delay-ms N  --reconnect-max-delay-ms N  --local-connect-timeout-ms N\n"
      "  --reconnect-steady-ms N  --body-limit BYTES\n",
      why.c_str());
  std::exit(2);
}

/// The tunnel settings and TLS context, with the test-only options applied; the settings folder when
/// one was given.
void apply_options(int argc, char** argv, tunnel::TunnelSettings& settings, boost::asio::ssl::context& tls,
                   std::filesystem::path& config_dir) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) usage("missing value for " + std::string(name));
    const std::string value = argv[++i];
    auto number = [&]() -> unsigned long long {
      char* end = nullptr;
      const auto n = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') usage("not a number: " + value);
      return n;
    };
    if (name == "--config-dir") {
      if (value.empty()) usage("--config-dir needs a folder");
      config_dir = std::filesystem::absolute(value);
    } else if (name == "--ca-file") {
      if (auto r = tunnel::trust_certificate_file(tls, value); !r)
        usage("cannot trust " + value + ": " + r.error().message());
    } else if (name == "--connect-timeout-ms") {
      settings.connect_timeout = std::chrono::milliseconds(number());
    } else if (name == "--close-timeout-ms") {
      settings.close_timeout = std::chrono::milliseconds(number());
    } else if (name == "--answer-timeout-ms") {
      settings.answer_timeout = std::chrono::milliseconds(number());
    } else if (name == "--idle-timeout-ms") {
      settings.idle_timeout = std::chrono::milliseconds(number());
    } else if (name == "--reconnect-delay-ms") {
      settings.reconnect_first_delay = std::chrono::milliseconds(number());
    } else if (name == "--reconnect-max-delay-ms") {
      settings.reconnect_max_delay = std::chrono::milliseconds(number());
    } else if (name == "--reconnect-steady-ms") {
      settings.reconnect_steady_after = std::chrono::milliseconds(number());
    } else if (name == "--local-connect-timeout-ms") {
      settings.local_connect_timeout = std::chrono::milliseconds(number());
    } else if (name == "--body-limit") {
      settings.body_limit = number();
    } else {
      usage("unknown option " + std::string(name));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = desktop::describe_if_asked(argc, argv, help_text, "tulvex-bridge " TULVEX_VERSION)) return *status;
  std::ios::sync_with_stdio(false);
  app::raise_file_limit();
  tunnel::TunnelSettings settings;
  auto tls = tunnel::make_tls_context();
  std::filesystem::path config_dir;
  apply_options(argc, argv, settings, *tls, config_dir);
  app::Runtime runtime;
  app::Backend backend = app::make_backend(runtime, settings, tls);
  backend.fallback_domain = TULVEX_PUBLIC_DOMAIN;
  backend.fallback_port = TULVEX_PUBLIC_PORT;
  // Settings are kept as the application keeps them only in a folder given for it; else they live in
  // memory, and the process starts empty whatever the window remembers.
  if (!config_dir.empty()) {
    backend.keeper = desktop::make_keeper(config_dir / "settings.json");
    app::restore_kept_settings(backend);
  }
  std::string line;
  while (std::getline(std::cin, line)) handle(backend, line);
  // End of input ends the process at once, like closing the window: no tunnel is told.
  std::lock_guard lock(out_mutex);
  std::fflush(stdout);
  std::_Exit(0);
}
