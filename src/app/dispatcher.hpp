// The command dispatcher: routes each call from the UI to its command, run as a task of its own.
#pragma once

#include "app/backend.hpp"
#include "app/state.hpp"
#include "common/answer_once.hpp"
#include "common/json_values.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tulvex::app {

/// Answers one call exactly once: later answers are ignored. Copyable; may be used from any thread.
class Responder {
 public:
  /// Receives (true, JSON text) on success or (false, error text) on failure.
  using Sink = std::function<void(bool ok, std::string payload)>;

  explicit Responder(Sink sink) : sink_(answer_once(std::move(sink))) {}

  void resolve(std::string json) const { sink_(true, std::move(json)); }
  void reject(std::string text) const { sink_(false, std::move(text)); }

 private:
  Sink sink_;
};

using ::tulvex::compact_json;

/// A call's arguments as its front end holds them: JSON text (the window; empty means none), or a value
/// already parsed (the headless bridge reads whole JSON lines).
using CallArgs = std::variant<std::string_view, boost::json::value>;

/// The one way into the commands, for every front end (the window, the headless bridge, the tests):
/// starts the named command as a task of its own and returns at once; the answer may come from a
/// worker thread. Arguments given as a text that is not JSON are rejected with
/// "invalid args for command `{name}`: ..." and an unknown name with "Command {name} not found".
void call(const Backend& backend, std::string_view name, CallArgs args, Responder responder);

}  // namespace tulvex::app
