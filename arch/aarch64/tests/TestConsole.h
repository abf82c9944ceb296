// Console output for the emulator test images. Every line the harness
// reads starts with "RAVO-TEST "; a run ends with "RAVO-TEST PASS <name>" or
// "RAVO-TEST FAIL <name>: <why>".
#pragma once

#include "uefi/Uefi.h"

void TestPrint(const CHAR16 *Text);
void TestPrintAscii(const char *Text);
void TestPrintHex(UINT64 Value);
void TestPrintDecimal(UINT64 Value);

// Exception level the image runs at (1 or 2), from CurrentEL.
UINT64 TestCurrentEl();

// True when the firmware publishes a configuration table with Guid.
bool TestHasConfigurationTable(const EFI_GUID &Guid);

// True when some handle carries the protocol.
bool TestHasProtocol(const EFI_GUID &Guid);

// Load options as UCS-2 text, or null when there are none; copied into
// Buffer (Capacity characters including the terminator).
const CHAR16 *TestLoadOptions(EFI_HANDLE ImageHandle, CHAR16 *Buffer, UINTN Capacity);
