// Answers held for public clients.
#include "server/rules/outcome.hpp"

#include <utility>

namespace tulvex::server {

// An answer's bytes are added to its tunnel's counter and to the process total, and release()
// subtracts them once. Moving hands the claim over and nulls the source's budget. Both counts drop
// before answers_released() is called, and the budget must outlive its claims.
HeldAnswer::HeldAnswer(AnswerBudget& budget, std::shared_ptr<std::size_t> tunnel, std::size_t bytes)
    : budget_(&budget), tunnel_(std::move(tunnel)), bytes_(bytes) {
  *tunnel_ += bytes;
  budget.held_answer_total() += bytes;
}

HeldAnswer& HeldAnswer::operator=(HeldAnswer&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::exchange(o.budget_, nullptr);
    tunnel_ = std::move(o.tunnel_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void HeldAnswer::release() noexcept {
  if (!budget_) return;
  *tunnel_ -= bytes_;
  budget_->held_answer_total() -= bytes_;
  bytes_ = 0;
  tunnel_.reset();
  std::exchange(budget_, nullptr)->answers_released();
}

Outcome failure(unsigned status, std::string text) { return {false, {}, status, std::move(text)}; }

}  // namespace tulvex::server
