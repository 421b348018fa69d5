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

/// Starts the named command as a task and returns true, or returns false for an unknown name
/// without answering. Never blocks; the answer may come from a worker thread.
bool dispatch(const Backend& backend, std::string_view name, boost::json::value args, Responder responder);

/// `dispatch`, rejecting unknown names with "Command {name} not found".
void dispatch_or_reject(const Backend& backend, std::string_view name, boost::json::value args, Responder responder);

using ::tulvex::compact_json;

/// The same for arguments already parsed (the headless bridge reads whole JSON lines).
void call(const Backend& backend, std::string_view name, boost::json::value args, Responder responder);

/// One call from any front end (the window, the headless bridge, the tests): `args_json` is the
/// arguments' JSON text (empty means none); a text that is not JSON is rejected with
/// "invalid args for command `{name}`: ..." and an unknown name with "Command {name} not found".
void call(const Backend& backend, std::string_view name, std::string_view args_json, Responder responder);

}  // namespace tulvex::app
