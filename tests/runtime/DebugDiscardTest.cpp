// The delivered configuration of the debug macros, compiled here on the
// host: nothing may be evaluated, formatted or checked.
#undef RAVO_DEBUG_LOG
#include <gtest/gtest.h>

#include "runtime/Debug.h"

namespace {

int gCalls = 0;
int Count() {
  return ++gCalls;
}
void Unexpected(UINTN, const CHAR8 *) {
  ADD_FAILURE() << "discarded log reached the hook";
}

TEST(DebugDiscard, DeliveredConfigurationEvaluatesNothing) {
  gDebugLogHook = Unexpected;
  DEBUG((DEBUG_ERROR, "%d", Count()));
  ASSERT(Count() == 0);
  ASSERT_EFI_ERROR(EFI_DEVICE_ERROR);
  gDebugLogHook = nullptr;
  EXPECT_EQ(gCalls, 0);
}

}  // namespace
