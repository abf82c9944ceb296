// Output and bookkeeping shared by the checks.
#include <stdarg.h>

#include "runtime/Globals.h"
#include "runtime/Print.h"
#include "tests/conformance/Conformance.h"

namespace conformance {

namespace {

// Turns the checks' results into console lines and keeps two small shared tables for them: a text
// log that event and driver callbacks append words to, and a list of names for handles. A check
// clears the log or the names, runs its calls, then passes the log text, handle names and status
// names to Observe, which formats and prints one line. Everything lives in fixed buffers, so long
// text is cut and surplus names are dropped without an error.
constexpr UINTN kLineChars = 400;  // longest observation value
constexpr UINTN kLogChars = 400;   // longest log text
constexpr UINTN kNamedHandles = 32;

struct StatusText {
  EFI_STATUS Status;
  const char *Name;
};

constexpr StatusText kStatusTexts[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
};

// Four extra bytes hold the "..." mark and the terminator when the log overflows at its limit.
char gLog[kLogChars + 4];
UINTN gLogUsed = 0;
bool gLogFull = false;

struct NamedHandle {
  EFI_HANDLE Handle;
  const char *Name;
};
NamedHandle gNames[kNamedHandles];

}  // namespace

void Observe(const char *Key, const char *Format, ...) {
  char Value[kLineChars];
  va_list Marker;
  va_start(Marker, Format);
  AsciiVSPrint(Value, sizeof(Value), Format, Marker);
  va_end(Marker);
  // A full value has 399 characters. Prefix, separator, line end and terminator take 15 more, so
  // 50 of the 464 bytes remain for the key before the line end would be cut.
  char Line[kLineChars + 64];
  UINTN Length = AsciiSPrint(Line, sizeof(Line), "RAVO-CONF %a: %a\r\n", Key, Value);
  CHAR16 Wide[sizeof(Line)];
  // Runs up to and including Length so that the terminator is copied too. The cast through
  // unsigned char keeps bytes above 0x7F from being sign-extended into other characters.
  for (UINTN Index = 0; Index <= Length; Index++) {
    Wide[Index] = static_cast<CHAR16>(static_cast<unsigned char>(Line[Index]));
  }
  gST->ConOut->OutputString(gST->ConOut, Wide);
}

const char *StatusName(EFI_STATUS Status) {
  for (const StatusText &Entry : kStatusTexts) {
    if (Entry.Status == Status) {
      return Entry.Name;
    }
  }
  // A status missing from the table is still sorted by its error bit.
  return EFI_ERROR(Status) ? "another error" : "another warning";
}

EFI_TPL CurrentTpl() {
  // RaiseTPL returns the level it replaced, and raising to the highest level is permitted from any
  // other, so a raise and an immediate restore reads the current level.
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

void Sleep(UINTN Microseconds) {
  gBS->Stall(Microseconds);
}

void LogReset() {
  gLogUsed = 0;
  gLogFull = false;
  gLog[0] = 0;
}

void LogWord(const char *Word) {
  UINTN Length = 0;
  while (Word[Length] != 0) {
    Length++;
  }
  // One more than the word when a separating space is needed, so the first word has none.
  UINTN Needed = Length + (gLogUsed != 0 ? 1 : 0);
  if (gLogFull || gLogUsed + Needed > kLogChars) {
    if (!gLogFull) {
      // With 398 characters used, a three-letter word needs 4 and would reach 402, so the dots are
      // written instead. At the worst, with 400 used, they fill 400 to 402 and the terminator
      // lands on 403, the last byte.
      gLog[gLogUsed++] = '.';
      gLog[gLogUsed++] = '.';
      gLog[gLogUsed++] = '.';
      gLog[gLogUsed] = 0;
      gLogFull = true;
    }
    return;
  }
  if (gLogUsed != 0) {
    gLog[gLogUsed++] = ' ';
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    gLog[gLogUsed++] = Word[Index];
  }
  gLog[gLogUsed] = 0;
}

void LogWordAtTpl(const char *Word) {
  char Text[64];
  AsciiSPrint(Text, sizeof(Text), "%a@%u", Word, static_cast<unsigned>(CurrentTpl()));
  LogWord(Text);
}

const char *LogText() {
  return gLogUsed == 0 ? "(nothing)" : gLog;
}

void NameHandle(EFI_HANDLE Handle, const char *Name) {
  for (NamedHandle &Entry : gNames) {
    // Slots fill from the front, so the first free one proves that the handle has no name yet.
    // Naming a handle again replaces its name, and a handle beyond the 32 slots is later printed
    // as "other".
    if (Entry.Handle == Handle || Entry.Handle == nullptr) {
      Entry = NamedHandle{Handle, Name};
      return;
    }
  }
}

const char *HandleName(EFI_HANDLE Handle) {
  if (Handle == nullptr) {
    return "null";
  }
  for (const NamedHandle &Entry : gNames) {
    if (Entry.Handle == Handle) {
      return Entry.Name;
    }
  }
  return "other";
}

void ForgetHandleNames() {
  for (NamedHandle &Entry : gNames) {
    Entry = NamedHandle{nullptr, nullptr};
  }
}

}  // namespace conformance
