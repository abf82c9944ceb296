/*
 * Checks that a scope guard runs its callable when its scope ends, last guard first, and that
 * Dismiss() cancels it on the success path.
 */
#include <gtest/gtest.h>

#include "runtime/ScopeGuard.h"

TEST(ScopeGuard, ReleasesInReverseOrderUnlessDismissed) {
  int Order[3] = {};
  int Count = 0;
  {
    ScopeGuard First([&] { Order[Count++] = 1; });
    ScopeGuard Second([&] { Order[Count++] = 2; });
    ScopeGuard Kept([&] { Order[Count++] = 3; });
    // Dismissed, so 3 is not recorded and Count stops at 2.
    Kept.Dismiss();
  }
  ASSERT_EQ(Count, 2);
  EXPECT_EQ(Order[0], 2);
  EXPECT_EQ(Order[1], 1);
}

TEST(ScopeGuard, RunsOnEarlyReturn) {
  int Released = 0;
  auto Work = [&](bool Fail) {
    ScopeGuard Release([&] { ++Released; });
    if (Fail) {
      return 1;
    }
    Release.Dismiss();
    return 0;
  };
  EXPECT_EQ(Work(true), 1);
  EXPECT_EQ(Work(false), 0);
  EXPECT_EQ(Released, 1);
}
