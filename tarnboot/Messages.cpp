// Printing the console messages: the registered package's text, else the
// built-in one.
#include "tarnboot/Messages.h"

#include <stdarg.h>

#include "runtime/HiiLib.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/String.h"
#include "tarnboot/StandardMessages.h"

namespace {

// The registered messages; set between registration and removal only.
constinit EFI_HII_HANDLE mMessages = nullptr;

// Formatted messages are cut to this many characters, NUL included: room
// for the words and paths they name.
constexpr UINTN kMessageChars = 512;

// The message's text: the registered package's, else the built-in one.
// *Owned is set when the text is a pool copy the caller frees.
const CHAR16 *MessageText(UINTN MessageId, EFI_STRING *Owned) {
  *Owned = mMessages != nullptr ? HiiGetString(mMessages, (EFI_STRING_ID)MessageId, nullptr) : nullptr;
  return *Owned != nullptr ? *Owned : BuiltInMessage(MessageId);
}

}  // namespace

VOID SetMessagePackage(EFI_HII_HANDLE Handle) { mMessages = Handle; }

EFI_STATUS PrintMessage(UINTN MessageId, ...) {
  EFI_STRING Owned = nullptr;
  const CHAR16 *Format = MessageText(MessageId, &Owned);
  if (Format == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 Buffer[kMessageChars];
  va_list Args;
  va_start(Args, MessageId);
  UnicodeVSPrint(Buffer, sizeof(Buffer), Format, Args);
  va_end(Args);
  Print(u"%s", Buffer);
  FreePool(Owned);
  return EFI_SUCCESS;
}

VOID PrintUsage() {
  EFI_STRING Owned = nullptr;
  const CHAR16 *Text = MessageText(MessageUsage, &Owned);
  // The lines are cut in place, in a copy of the built-in text.
  EFI_STRING Usage = Owned != nullptr ? Owned : StrDuplicate(Text);
  if (Usage == nullptr) {
    return;
  }
  // One console print per line: a single print of the whole text would be
  // cut by the console's per-print limit.
  CHAR16 *Line = Usage;
  for (CHAR16 *Cursor = Usage; *Cursor != 0; Cursor++) {
    if (Cursor[0] == u'\r' && Cursor[1] == u'\n') {
      *Cursor = 0;
      Print(u"%s\r\n", Line);
      Cursor++;
      Line = Cursor + 1;
    }
  }
  if (*Line != 0) {
    Print(u"%s\r\n", Line);
  }
  FreePool(Usage);
}
