// Answer bytes held for public clients: counted for the tunnel and the process from the moment they are
// held until they are given back, once, however the answer is moved on the way.
#include "server/rules/outcome.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace tulvex::server {
namespace {

struct Budget final : AnswerBudget {
  std::uint64_t total = 0;
  int released = 0;
  std::uint64_t& held_answer_total() override { return total; }
  void answers_released() override { ++released; }
};

TEST(HeldAnswer, CountsUntilReleasedAndGivesBackOnce) {
  Budget budget;
  auto tunnel = std::make_shared<std::size_t>(0);
  {
    HeldAnswer a(budget, tunnel, 100);
    HeldAnswer b(budget, tunnel, 20);
    EXPECT_EQ(*tunnel, 120u);
    EXPECT_EQ(budget.total, 120u);
    a.release();
    a.release();
    EXPECT_EQ(*tunnel, 20u);
    EXPECT_EQ(budget.total, 20u);
    EXPECT_EQ(budget.released, 1);
  }
  EXPECT_EQ(*tunnel, 0u);
  EXPECT_EQ(budget.total, 0u);
  EXPECT_EQ(budget.released, 2);
}

TEST(HeldAnswer, MovesWithItsOutcomeWithoutCountingTwice) {
  Budget budget;
  auto tunnel = std::make_shared<std::size_t>(0);
  Outcome o;
  o.answered = true;
  o.held = HeldAnswer(budget, tunnel, 64);
  Outcome moved = std::move(o);
  Outcome assigned;
  assigned.held = HeldAnswer(budget, tunnel, 8);
  EXPECT_EQ(budget.total, 72u);
  assigned = std::move(moved);  // the 8 bytes it held go back; the 64 come along
  EXPECT_EQ(budget.total, 64u);
  EXPECT_EQ(*tunnel, 64u);
  EXPECT_EQ(budget.released, 1);
  assigned.held.release();
  EXPECT_EQ(budget.total, 0u);
  EXPECT_EQ(*tunnel, 0u);
  EXPECT_EQ(budget.released, 2);
}

TEST(Failure, IsNotAnAnswerAndHoldsNothing) {
  const Outcome o = failure(503, "Server shutting down");
  EXPECT_FALSE(o.answered);
  EXPECT_EQ(o.status, 503u);
  EXPECT_EQ(o.text, "Server shutting down");
}

}  // namespace
}  // namespace tulvex::server
