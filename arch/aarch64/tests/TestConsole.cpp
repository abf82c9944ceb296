/*
 * Prints text and numbers on the firmware console and answers simple questions about the running
 * image and its firmware. The number printers build their digits in a local buffer and, like the
 * ASCII printer, pass the text to TestPrint, the one place that calls ConOut. All of it works
 * through gST and gBS, so RuntimeInitialize has to run first.
 */
#include "arch/aarch64/tests/TestConsole.h"

#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "uefi/LoadedImage.h"

void TestPrint(const CHAR16 *Text) { gST->ConOut->OutputString(gST->ConOut, Text); }

// Widens the text in chunks of 63 characters plus a terminator, so input of any length fits the
// fixed buffer.
void TestPrintAscii(const char *Text) {
  CHAR16 Chunk[64];
  UINTN Used = 0;
  for (; *Text != '\0'; Text++) {
    Chunk[Used++] = static_cast<CHAR16>(static_cast<unsigned char>(*Text));
    if (Used == 63) {
      Chunk[Used] = 0;
      TestPrint(Chunk);
      Used = 0;
    }
  }
  Chunk[Used] = 0;
  TestPrint(Chunk);
}

// Drops leading zeros but keeps one digit for zero: 0x5A needs two digits, as shifting it by 8
// leaves nothing. The buffer holds the prefix, 16 digits and the terminator.
void TestPrintHex(UINT64 Value) {
  CHAR16 Text[19];
  Text[0] = u'0';
  Text[1] = u'x';
  int Digits = 1;
  while (Digits < 16 && (Value >> (4 * Digits)) != 0) {
    Digits++;
  }
  for (int Index = 0; Index < Digits; Index++) {
    UINT64 Nibble = (Value >> (4 * (Digits - 1 - Index))) & 0xF;
    Text[2 + Index] = static_cast<CHAR16>(Nibble < 10 ? u'0' + Nibble : u'a' + Nibble - 10);
  }
  Text[2 + Digits] = 0;
  TestPrint(Text);
}

// Fills the buffer from the end, since division yields the last digit first; 20 digits hold the
// largest 64-bit value.
void TestPrintDecimal(UINT64 Value) {
  CHAR16 Text[21];
  int Index = 20;
  Text[Index] = 0;
  do {
    Text[--Index] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  TestPrint(Text + Index);
}

UINT64 TestCurrentEl() {
  UINT64 Value;
  __asm__ volatile("mrs %0, CurrentEL" : "=r"(Value));
  return (Value >> 2) & 3;
}

bool TestHasConfigurationTable(const EFI_GUID &Guid) {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &Guid)) {
      return true;
    }
  }
  return false;
}

bool TestHasProtocol(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface)) && Interface != nullptr;
}

const CHAR16 *TestLoadOptions(EFI_HANDLE ImageHandle, CHAR16 *Buffer, UINTN Capacity) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image))) ||
      Image->LoadOptions == nullptr || Image->LoadOptionsSize < sizeof(CHAR16)) {
    return nullptr;
  }
  const auto *Options = static_cast<const CHAR16 *>(Image->LoadOptions);
  UINTN Length = Image->LoadOptionsSize / sizeof(CHAR16);
  UINTN Used = 0;
  // Stops at a null, at the stated size or when Buffer is full, so unterminated options are
  // handled and long ones are cut. Capacity must be at least 1.
  while (Used < Length && Used + 1 < Capacity && Options[Used] != 0) {
    Buffer[Used] = Options[Used];
    Used++;
  }
  Buffer[Used] = 0;
  return Buffer;
}
