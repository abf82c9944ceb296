// The debug log and invariant checks.
//
// DEBUG((Level, "format", ...)) formats with the AsciiSPrint conventions.
// Host builds (RAVO_DEBUG_LOG, set by the runtime library's build) hand
// each text to gDebugLogHook, so tests and the simulator can capture it;
// the delivered image discards the log entirely: the arguments are not
// evaluated and nothing is formatted. ASSERT(Expression) checks in host
// builds and compiles to nothing in the delivered image, so it never
// guards against input a peer controls.
#pragma once

#include "uefi/Base.h"

#define DEBUG_ERROR 0x80000000u
#define DEBUG_WARN 0x00000002u
#define DEBUG_INFO 0x00000040u
#define DEBUG_NET 0x00004000u
#define DEBUG_VERBOSE 0x00400000u

// Longest debug-log text in characters; longer texts are cut.
#define DEBUG_MAX_TEXT 512

typedef VOID (*DEBUG_LOG_HOOK)(UINTN Level, const CHAR8 *Text);
// Receives a failed check; when none is set a failed check traps.
typedef VOID (*DEBUG_ASSERT_HOOK)(const CHAR8 *File, UINTN Line, const CHAR8 *Description);

// Null discards the log. Host builds only.
extern DEBUG_LOG_HOOK gDebugLogHook;
extern DEBUG_ASSERT_HOOK gDebugAssertHook;

VOID DebugPrint(UINTN Level, const CHAR8 *Format, ...);
VOID DebugAssert(const CHAR8 *File, UINTN Line, const CHAR8 *Description);

#if RAVO_DEBUG_LOG
#define DEBUG(Expression) DebugPrint Expression
#define ASSERT(Expression)                          \
  do {                                              \
    if (!(Expression)) {                            \
      DebugAssert(__FILE__, __LINE__, #Expression); \
    }                                               \
  } while (0)
#else
// Kept inside a dead branch so the arguments still count as used.
#define DEBUG(Expression)    \
  do {                       \
    if (false) {             \
      DebugPrint Expression; \
    }                        \
  } while (0)
#define ASSERT(Expression) \
  do {                     \
    if (false) {           \
      (void)(Expression);  \
    }                      \
  } while (0)
#endif

// Checks that a status is not an error.
#define ASSERT_EFI_ERROR(StatusParameter) ASSERT(!EFI_ERROR(StatusParameter))
