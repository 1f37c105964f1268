#include "base/check.h"

#include <gtest/gtest.h>

namespace kova {
namespace {

TEST(CheckDeathTest, AFalseConditionAbortsWithItsPlaceAndText) {
  if (!KOVA_CHECKS_ACTIVE) GTEST_SKIP() << "checks are compiled out in this build";
  const int threads = 2;
  EXPECT_DEATH(KOVA_CHECK(threads == 1), "check_test\\.cc:[0-9]+: check failed: threads == 1\n");
  EXPECT_DEATH(KOVA_CHECK_MSG(threads < 0, "UI thread only"),
               "check_test\\.cc:[0-9]+: check failed: threads < 0 \\(UI thread only\\)");
}

TEST(CheckTest, ATrueConditionIsEvaluatedOnceWhereChecksAreActive) {
  int evaluations = 0;
  KOVA_CHECK(++evaluations == 1);
  KOVA_CHECK_MSG(++evaluations == 2, "counted");
  // Compiled out, the condition never runs: a check must not carry work the program needs.
  EXPECT_EQ(evaluations, KOVA_CHECKS_ACTIVE ? 2 : 0);
}

}  // namespace
}  // namespace kova
