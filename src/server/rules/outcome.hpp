// How one public request ends: the tunnel's answer or a failure, and the answer's bytes held for the
// public client until they are sent.
#pragma once

#include "wire/records.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tulvex::server {

/// Where answer bytes held for public clients are counted for the whole process, and who is told when
/// some go (paused tunnels then look again).
class AnswerBudget {
 public:
  virtual std::uint64_t& held_answer_total() = 0;
  virtual void answers_released() = 0;

 protected:
  ~AnswerBudget() = default;
};

/// An answer's body bytes held for a public client, counted against its tunnel's share and the process's
/// bound from the moment the tunnel's message is read until the answer is sent or dropped.
class HeldAnswer {
 public:
  HeldAnswer() = default;
  HeldAnswer(AnswerBudget& budget, std::shared_ptr<std::size_t> tunnel, std::size_t bytes);
  HeldAnswer(HeldAnswer&& o) noexcept { *this = std::move(o); }
  HeldAnswer& operator=(HeldAnswer&& o) noexcept;
  ~HeldAnswer() { release(); }
  /// Gives the bytes back (once).
  void release() noexcept;

 private:
  AnswerBudget* budget_ = nullptr;
  std::shared_ptr<std::size_t> tunnel_;
  std::size_t bytes_ = 0;
};

/// How one public request ends: the tunnel's answer, or a failure status with its plain-text body.
struct Outcome {
  bool answered = false;
  wire::HttpResponseData response;  ///< when answered
  unsigned status = 0;              ///< when not
  std::string text;
  HeldAnswer held{};  ///< the answer's bytes, until they are sent
};

/// An outcome that is not the tunnel's answer: `status` with `text` as the plain-text body.
Outcome failure(unsigned status, std::string text);

}  // namespace tulvex::server
