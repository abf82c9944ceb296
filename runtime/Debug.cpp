/*
 * Formats log texts and passes them, like failed checks, to hooks that a host build can set;
 * without RAVO_DEBUG_LOG both functions are empty.
 */
#include "runtime/Debug.h"

#include <stdarg.h>

#include "runtime/Print.h"

constinit DEBUG_LOG_HOOK gDebugLogHook = nullptr;
constinit DEBUG_ASSERT_HOOK gDebugAssertHook = nullptr;

#if RAVO_DEBUG_LOG

VOID DebugPrint(UINTN Level, const CHAR8 *Format, ...) {
  if (gDebugLogHook == nullptr) {
    return;
  }
  CHAR8 Text[DEBUG_MAX_TEXT + 1];
  va_list Marker;
  va_start(Marker, Format);
  AsciiVSPrint(Text, sizeof(Text), Format, Marker);
  va_end(Marker);
  gDebugLogHook(Level, Text);
}

VOID DebugAssert(const CHAR8 *File, UINTN Line, const CHAR8 *Description) {
  if (gDebugAssertHook != nullptr) {
    gDebugAssertHook(File, Line, Description);
    // When the hook returns, execution continues after the failed check; without a hook the check
    // is logged and traps.
    return;
  }
  DebugPrint(DEBUG_ERROR, "ASSERT %a(%lu): %a\n", File, (UINT64)Line, Description);
  __builtin_trap();
}

#else

VOID DebugPrint(UINTN Level, const CHAR8 *Format, ...) {}
VOID DebugAssert(const CHAR8 *File, UINTN Line, const CHAR8 *Description) {}

#endif
