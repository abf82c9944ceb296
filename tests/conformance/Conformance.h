// The conformance application: it exercises the boot and runtime services
// the product relies on and prints one line per observation,
//   RAVO-CONF <area>.<name>: <value>
// The same source runs in-process on the simulator and as an image on a
// real firmware, and the two outputs are compared line by line. Values are
// statuses and relations ("key changed", "aligned to 8"), never addresses
// or timings that may legitimately vary; what must differ by design is not
// printed at all.
#pragma once

#include "tests/conformance/Probe.h"
#include "uefi/LoadedImage.h"
#include "uefi/Uefi.h"

namespace conformance {

// Prints "RAVO-CONF <Key>: <value>" with the value formatted as by
// AsciiSPrint. Uses no pool, so it may sit between two memory-map reads.
void Observe(const char *Key, const char *Format, ...);
// The status as its short name ("Success", "Invalid Parameter").
const char *StatusName(EFI_STATUS Status);
EFI_TPL CurrentTpl();
// Busy-waits Microseconds through Stall.
void Sleep(UINTN Microseconds);

// What notification functions and drivers did, in order, as words
// separated by single spaces. Bounded; words past the end are dropped and
// the text ends in "...".
void LogReset();
void LogWord(const char *Word);
// Word followed by "@<current TPL>".
void LogWordAtTpl(const char *Word);
const char *LogText();

// A name for a handle the checks made, for lines that list handles.
void NameHandle(EFI_HANDLE Handle, const char *Name);
const char *HandleName(EFI_HANDLE Handle);
void ForgetHandleNames();

// The running application: its image handle and loaded image.
struct App {
  EFI_HANDLE Image;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded;
};

void CheckTpl();
void CheckEvents();
void CheckTimers();
void CheckProtocolDatabase();
void CheckOpenProtocol(const App &Self);
void CheckDriverModel(const App &Self);
void CheckMemory(const App &Self);
void CheckVariables();
void CheckTimeAndCounters();
void CheckConfigurationTables();
void CheckDevicePaths(const App &Self);
void CheckNetwork();

}  // namespace conformance

// The application's entry point.
EFI_STATUS EFIAPI ConformanceEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
