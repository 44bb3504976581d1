// The fault plan's reading of an upload, step by step: where the simulated instrument and the test
// kit's peer reset, stall or slow down.
#include "instrument/fault_plan.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using Then = FaultPlan::Read::Then;
using namespace std::chrono_literals;

TEST(FaultPlan, ResetAndStallComeAfterExactlyTheirBytes) {
  const auto started = FaultPlan::Clock::now();
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "stall");
    FaultPlan plan;
    (reset ? plan.reset_after : plan.stall_after) = 1000;
    // Byte by byte while the count is not known yet, so that none is read too many.
    EXPECT_EQ(plan.Next(std::nullopt, 5, started, 4096).at_most, 1u);
    const auto before = plan.Next(600, 606, started, 4096);
    EXPECT_EQ(before.then, Then::kReceive);
    EXPECT_EQ(before.at_most, 400u);
    EXPECT_EQ(plan.Next(1000, 1006, started, 4096).then, reset ? Then::kReset : Then::kStall);
  }
  FaultPlan plain;
  const auto read = plain.Next(std::nullopt, 0, started, 4096);
  EXPECT_EQ(read.then, Then::kReceive);
  EXPECT_EQ(read.at_most, 4096u);
  EXPECT_EQ(read.not_before, started);
}

TEST(FaultPlan, RateReadsATenthOfASecondAtATimeWhenItIsDue) {
  const auto started = FaultPlan::Clock::now();
  FaultPlan plan;
  plan.rate = 20000;
  const auto read = plan.Next(std::nullopt, 10000, started, 65536);
  EXPECT_EQ(read.at_most, 2000u);
  EXPECT_EQ(read.not_before, started + 500ms);
  plan.rate = 5;
  EXPECT_EQ(plan.Next(std::nullopt, 0, started, 65536).at_most, 1u);  // never nothing
}

}  // namespace
}  // namespace tolvane
