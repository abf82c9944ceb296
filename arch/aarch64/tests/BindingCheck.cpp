// Reports whether a driver binding installed by a given driver image is
// present. Load options: "<image file name> <present|absent> [<version>]",
// e.g. "DriverTest.efi present 0x5a". The firmware's own bindings are told
// apart by the file path of the image that owns each binding.
#include "arch/aarch64/tests/TestConsole.h"
#include "runtime/Globals.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/DriverBinding.h"
#include "uefi/LoadedImage.h"

namespace {

// The limit includes the terminator, so the longest word accepted is 63 characters.
constexpr UINTN kMaxWord = 64;

// Folds only A to Z; any other character, accented letters included, has to match exactly.
CHAR16 Lower(CHAR16 C) { return (C >= u'A' && C <= u'Z') ? static_cast<CHAR16>(C - u'A' + u'a') : C; }

UINTN Length(const CHAR16 *Text) {
  UINTN Count = 0;
  while (Text[Count] != 0) {
    Count++;
  }
  return Count;
}

// True when Path is Name or ends in a separator followed by Name, ignoring
// case (FAT names are case-insensitive).
bool PathEndsWithName(const CHAR16 *Path, const CHAR16 *Name) {
  UINTN PathLength = Length(Path), NameLength = Length(Name);
  // The length check must come before Tail is computed, because PathLength - NameLength is
  // unsigned and would wrap for a name longer than the path.
  if (NameLength == 0 || NameLength > PathLength) {
    return false;
  }
  const CHAR16 *Tail = Path + PathLength - NameLength;
  for (UINTN Index = 0; Index < NameLength; Index++) {
    if (Lower(Tail[Index]) != Lower(Name[Index])) {
      return false;
    }
  }
  // For "\EFI\DriverTest.efi" (19 characters) and "DriverTest.efi" (14), Tail starts at index 5
  // and Tail[-1] is the backslash, so it matches. "MyDriverTest.efi" does not, as the character
  // before the tail is "y". Testing Tail == Path first keeps Tail[-1] from reading before the
  // string.
  return Tail == Path || Tail[-1] == u'\\' || Tail[-1] == u'/';
}

// Copies the next blank-separated word of Cursor into Word.
bool NextWord(const CHAR16 *&Cursor, CHAR16 (&Word)[kMaxWord]) {
  while (*Cursor == u' ') {
    Cursor++;
  }
  UINTN Used = 0;
  while (*Cursor != 0 && *Cursor != u' ') {
    // One slot stays reserved for the terminator. A false return here leaves Word unterminated and
    // Cursor inside the word, so Word must not be read after a failure.
    if (Used + 1 >= kMaxWord) {
      return false;
    }
    Word[Used++] = *Cursor++;
  }
  Word[Used] = 0;
  // An exhausted Cursor yields an empty word and false, which is how the caller can treat the
  // third word as optional.
  return Used != 0;
}

// Needs the 0x prefix and at least one digit, in either case: "0x5a" gives 5 * 16 + 10 = 90. Value
// is meaningful only when the result is true.
bool ParseHex(const CHAR16 *Text, UINT64 &Value) {
  if (Text[0] != u'0' || Lower(Text[1]) != u'x' || Text[2] == 0) {
    return false;
  }
  Value = 0;
  for (Text += 2; *Text != 0; Text++) {
    CHAR16 C = Lower(*Text);
    UINT64 Digit = (C >= u'0' && C <= u'9') ? C - u'0' : (C >= u'a' && C <= u'f') ? C - u'a' + 10 : 16;
    // 16 marks a character that is not a hex digit. A Value above 2^60 - 1 would lose its top bits
    // in the next multiplication, so it is refused; leading zeros do no harm.
    if (Digit == 16 || Value > 0x0FFFFFFFFFFFFFFFULL) {
      return false;
    }
    Value = Value * 16 + Digit;
  }
  return true;
}

// Prints the failure line and returns the status, so that callers can report and leave in one
// statement.
EFI_STATUS Fail(const CHAR16 *Why) {
  TestPrint(u"RAVO-TEST FAIL binding: ");
  TestPrint(Why);
  TestPrint(u"\r\n");
  return EFI_ABORTED;
}

// Looks for a binding whose image was loaded from Name; Version gets its
// version when found.
EFI_STATUS FindBinding(const CHAR16 *Name, bool &Found, UINT32 &Version) {
  Found = false;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  EFI_STATUS Status =
      gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&ToText));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &Count, &Handles);
  // No binding at all is a valid answer, not a lookup error: Found stays false and an "absent"
  // expectation can pass.
  if (Status == EFI_NOT_FOUND) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count && !Found; Index++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    // Goes from the handle to its binding, then to the image that owns it, then to that image's
    // file path. The order of the tests matters, as Binding is read only once the first call has
    // succeeded. A handle that fails any step is skipped and does not end the search.
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDriverBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding))) ||
        EFI_ERROR(gBS->HandleProtocol(Binding->ImageHandle, &gEfiLoadedImageProtocolGuid,
                                      reinterpret_cast<VOID **>(&Image))) ||
        Image->FilePath == nullptr) {
      continue;
    }
    CHAR16 *Path = ToText->ConvertDevicePathToText(Image->FilePath, FALSE, FALSE);
    if (Path == nullptr) {
      continue;
    }
    TestPrint(u"RAVO-TEST binding: image ");
    TestPrint(Path);
    TestPrint(u" version ");
    TestPrintHex(Binding->Version);
    TestPrint(u"\r\n");
    if (PathEndsWithName(Path, Name)) {
      Found = true;
      Version = Binding->Version;
    }
    // The converted text is a pool allocation owned by the caller, so each pass frees its own; the
    // handle array is freed once after the loop.
    gBS->FreePool(Path);
  }
  gBS->FreePool(Handles);
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS EFIAPI BindingCheckEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  TestPrint(u"\r\n");
  CHAR16 Options[192];
  // Cursor points into Options and each NextWord call moves it on, so the words must be taken in
  // the order image, expectation, version.
  const CHAR16 *Cursor = TestLoadOptions(ImageHandle, Options, 192);
  CHAR16 Name[kMaxWord], Expect[kMaxWord], VersionText[kMaxWord];
  if (Cursor == nullptr || !NextWord(Cursor, Name) || !NextWord(Cursor, Expect)) {
    return Fail(u"load options must be \"<image> <present|absent> [<version>]\"");
  }
  // PathEndsWithName serves here as a comparison that ignores case; its separator rule still
  // refuses a word such as "notpresent".
  bool WantPresent = PathEndsWithName(Expect, u"present");
  if (!WantPresent && !PathEndsWithName(Expect, u"absent")) {
    return Fail(u"second word must be present or absent");
  }
  UINT64 WantVersion = 0;
  bool CheckVersion = NextWord(Cursor, VersionText);
  if (CheckVersion && !ParseHex(VersionText, WantVersion)) {
    return Fail(u"version must be hexadecimal with 0x");
  }

  bool Found = false;
  UINT32 Version = 0;
  EFI_STATUS Status = FindBinding(Name, Found, Version);
  if (EFI_ERROR(Status)) {
    TestPrint(u"RAVO-TEST FAIL binding: lookup failed ");
    TestPrintHex(Status);
    TestPrint(u"\r\n");
    return Status;
  }
  if (Found != WantPresent) {
    TestPrint(u"RAVO-TEST FAIL binding: ");
    TestPrint(Name);
    TestPrint(Found ? u" present, expected absent\r\n" : u" absent, expected present\r\n");
    return EFI_NOT_FOUND;
  }
  // The version matters only for a binding that was found. The 32-bit Version is widened for the
  // comparison, so a wanted value above 0xFFFFFFFF cannot match.
  if (Found && CheckVersion && Version != WantVersion) {
    TestPrint(u"RAVO-TEST FAIL binding: ");
    TestPrint(Name);
    TestPrint(u" has version ");
    TestPrintHex(Version);
    TestPrint(u"\r\n");
    return EFI_INCOMPATIBLE_VERSION;
  }
  TestPrint(u"RAVO-TEST PASS binding ");
  TestPrint(Name);
  TestPrint(Found ? u" present\r\n" : u" absent\r\n");
  return EFI_SUCCESS;
}
