// Answering a call exactly once: the first answer goes through, later ones are dropped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tulvex {

/// Wraps `sink` (ok + JSON text, or !ok + error text) so that only its first call reaches it, from
/// whichever thread. Copies share the guard.
inline std::function<void(bool, std::string)> answer_once(std::function<void(bool, std::string)> sink) {
  struct State {
    std::function<void(bool, std::string)> sink;
    std::atomic<bool> answered{false};
  };
  auto state = std::make_shared<State>();
  state->sink = std::move(sink);
  return [state](bool ok, std::string payload) {
    if (!state->answered.exchange(true)) state->sink(ok, std::move(payload));
  };
}

}  // namespace tulvex
