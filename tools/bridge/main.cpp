// tulvex-bridge: the command dispatcher without a window, one JSON call per line on stdin,
// one JSON answer per line on stdout, in completion order.
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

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
  app::dispatch_or_reject(backend, cmd->as_string(), std::move(args), std::move(responder));
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  app::Runtime runtime;
  const app::Backend backend{runtime.executor(), app::make_app_state(runtime.executor())};
  std::string line;
  while (std::getline(std::cin, line)) handle(backend, line);
  // End of input ends the process at once, like closing the window: no tunnel is told.
  std::lock_guard lock(out_mutex);
  std::fflush(stdout);
  std::_Exit(0);
}
