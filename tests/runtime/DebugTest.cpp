/*
 * Checks how the host build of the debug macros hands formatted texts and failed checks to hooks,
 * which store them in gLog and gAsserts; each test clears its store before it sets the hook.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/Debug.h"

namespace {

std::vector<std::pair<UINTN, std::string>> gLog;
std::vector<std::string> gAsserts;

void Capture(UINTN Level, const CHAR8 *Text) {
  gLog.push_back({Level, Text});
}
void CaptureAssert(const CHAR8 *, UINTN, const CHAR8 *Description) {
  gAsserts.push_back(Description);
}

TEST(Debug, HostBuildRoutesTextsToHook) {
  gLog.clear();
  gDebugLogHook = Capture;
  int Evaluated = 0;
  DEBUG((DEBUG_NET, "Ip4: drop %d bytes from %a, %r\n", 20, "peer", EFI_NOT_FOUND));
  // The increment shows that the argument is evaluated exactly once when a hook is set.
  DEBUG((DEBUG_ERROR, "%d", ++Evaluated));
  gDebugLogHook = nullptr;
  // With the hook unset this text is dropped, so gLog stays at two entries.
  DEBUG((DEBUG_INFO, "discarded"));
  ASSERT_EQ(gLog.size(), 2u);
  EXPECT_EQ(gLog[0].first, DEBUG_NET);
  EXPECT_EQ(gLog[0].second, "Ip4: drop 20 bytes from peer, Not Found\n");
  EXPECT_EQ(gLog[1].second, "1");
  EXPECT_EQ(Evaluated, 1);

  // Long texts are cut, not overrun.
  gDebugLogHook = Capture;
  std::string Long(2000, 'y');
  DEBUG((DEBUG_VERBOSE, "%a", Long.c_str()));
  gDebugLogHook = nullptr;
  EXPECT_EQ(gLog.back().second.size(), (size_t)DEBUG_MAX_TEXT);
}

TEST(Debug, AssertChecksInHostBuild) {
  gAsserts.clear();
  gDebugAssertHook = CaptureAssert;
  int Value = 3;
  ASSERT(Value == 3);
  // Fails without ending the test, and the hook receives the condition's source text.
  ASSERT(Value == 4);
  gDebugAssertHook = nullptr;
  ASSERT_EQ(gAsserts.size(), 1u);
  EXPECT_EQ(gAsserts[0], "Value == 4");
}

}  // namespace
