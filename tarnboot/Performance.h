// The platform's performance facility as the kernel start uses it: named
// measurements with start and end values of the performance counter (the
// architectural timer), recorded by earlier boot phases ("PEI", "DXE")
// and by the boot application ("BDS").
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gPlatformPerformanceProtocolGuid = {
    0x6D3E2B71, 0x54A9, 0x4C0F, {0x9B, 0x18, 0xE2, 0x47, 0x0C, 0x5A, 0x93, 0xD6}};

struct PLATFORM_PERFORMANCE_MEASUREMENT {
  const CHAR8 *Token;  // owned by the facility
  UINT64 StartTimeStamp;
  UINT64 EndTimeStamp;  // 0 while the measurement is open
};

struct PLATFORM_PERFORMANCE_PROTOCOL;

// Opens a measurement named Token (copied) at the counter value TimeStamp.
typedef EFI_STATUS(EFIAPI *PLATFORM_PERFORMANCE_START)(PLATFORM_PERFORMANCE_PROTOCOL *This,
                                                       const CHAR8 *Token, UINT64 TimeStamp);
// Closes the latest open measurement named Token. EFI_NOT_FOUND: none open.
typedef EFI_STATUS(EFIAPI *PLATFORM_PERFORMANCE_END)(PLATFORM_PERFORMANCE_PROTOCOL *This, const CHAR8 *Token,
                                                     UINT64 TimeStamp);
// The Index-th measurement in recording order. EFI_NOT_FOUND past the last.
typedef EFI_STATUS(EFIAPI *PLATFORM_PERFORMANCE_GET)(PLATFORM_PERFORMANCE_PROTOCOL *This, UINTN Index,
                                                     PLATFORM_PERFORMANCE_MEASUREMENT *Measurement);

// The facility keeps its records in memory of its own and calls no boot
// service; both its code and its records are the platform's boot-services
// memory, so it is called only while the boot services run.
struct PLATFORM_PERFORMANCE_PROTOCOL {
  PLATFORM_PERFORMANCE_START StartMeasurement;
  PLATFORM_PERFORMANCE_END EndMeasurement;
  PLATFORM_PERFORMANCE_GET GetMeasurement;
};
static_assert(sizeof(PLATFORM_PERFORMANCE_PROTOCOL) == 3 * sizeof(VOID *));
static_assert(sizeof(PLATFORM_PERFORMANCE_MEASUREMENT) == 24);
