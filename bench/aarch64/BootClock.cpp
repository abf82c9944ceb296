// BootClock.efi, for bench/boot-qemu: the platform's performance facility
// (tarnboot/Performance.h), which U-Boot lacks. Loaded before Tarnboot, it
// lets Tarnboot time its own phase ("BDS") with the architectural counter
// and write its boot-time summary on the serial port just before the
// jump: the line that ends Tarnboot's phase on the console, as "Starting
// kernel ..." ends booti's. It records no phase of its own.
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Print.h"
#include "runtime/String.h"
#include "tarnboot/Performance.h"

namespace {

// Measurements kept; a boot makes one.
constexpr UINTN kRecords = 8;
// Room for a token and its NUL.
constexpr UINTN kTokenSize = 16;

struct Record {
  CHAR8 Token[kTokenSize];
  UINT64 Start;
  UINT64 End;
};

// In the image's own data: the facility calls no boot service.
constinit Record gRecords[kRecords] = {};
constinit UINTN gCount = 0;

EFI_STATUS EFIAPI Start(PLATFORM_PERFORMANCE_PROTOCOL *This, const CHAR8 *Token, UINT64 TimeStamp) {
  if (Token == nullptr || AsciiStrLen(Token) >= kTokenSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (gCount == kRecords) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(gRecords[gCount].Token, Token, AsciiStrLen(Token) + 1);
  gRecords[gCount].Start = TimeStamp;
  gRecords[gCount].End = 0;
  gCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI End(PLATFORM_PERFORMANCE_PROTOCOL *This, const CHAR8 *Token, UINT64 TimeStamp) {
  if (Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = gCount; Index-- > 0;) {
    if (gRecords[Index].End == 0 && AsciiStrCmp(gRecords[Index].Token, Token) == 0) {
      gRecords[Index].End = TimeStamp;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Get(PLATFORM_PERFORMANCE_PROTOCOL *This, UINTN Index, PLATFORM_PERFORMANCE_MEASUREMENT *Out) {
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Index >= gCount) {
    return EFI_NOT_FOUND;
  }
  Out->Token = gRecords[Index].Token;
  Out->StartTimeStamp = gRecords[Index].Start;
  Out->EndTimeStamp = gRecords[Index].End;
  return EFI_SUCCESS;
}

constinit PLATFORM_PERFORMANCE_PROTOCOL gFacility = {Start, End, Get};

}  // namespace

EFI_STATUS EFIAPI BootClockEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&ImageHandle, &gPlatformPerformanceProtocolGuid, EFI_NATIVE_INTERFACE, &gFacility);
  Print(u"BootClock: performance facility %s\r\n", EFI_ERROR(Status) ? u"NOT installed" : u"installed");
  return Status;
}
