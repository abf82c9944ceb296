// The boot request from the boot manager's load options.
#include "tarnboot/LoadOptions.h"

#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/String.h"
#include "tarnboot/BootPaths.h"
#include "tarnboot/Messages.h"
#include "tarnboot/OptionsFile.h"
#include "tarnboot/StandardMessages.h"
#include "uefi/LoadedImage.h"

namespace {

bool IsFlag(const CHAR16 *Token) { return Token[0] == u'-' && Token[1] != 0 && Token[2] == 0; }
bool IsHelp(const CHAR16 *Token) { return IsFlag(Token) && (Token[1] == u'h' || Token[1] == u'?'); }
bool IsList(const CHAR16 *Token) { return IsFlag(Token) && Token[1] == u'l'; }

// Replaces *Slot by Value, releasing the earlier value (a flag given twice
// keeps its later value).
VOID Keep(CHAR16 **Slot, CHAR16 *Value) {
  FreePool(*Slot);
  *Slot = Value;
}

}  // namespace

VOID ReleaseRequestTexts(CHAR16 **Kernel, CHAR16 **Fdt, CHAR16 **Initrd, CHAR16 **CommandLine) {
  CHAR16 **Texts[] = {Kernel, Fdt, Initrd, CommandLine};
  for (CHAR16 **Text : Texts) {
    FreePool(*Text);
    *Text = nullptr;
  }
}

EFI_STATUS NextLoadOptionToken(const CHAR16 **Cursor, CHAR16 **Token) {
  const CHAR16 *Text = *Cursor;
  while (*Text == u' ') {
    Text++;
  }
  CHAR16 *Buffer = (CHAR16 *)AllocatePool(StrSize(Text));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  bool Quoted = false;
  bool Escaped = false;
  UINTN Length = 0;
  for (; *Text != 0; Text++) {
    CHAR16 C = *Text;
    if (C == u' ' && !Quoted) {
      break;  // an escaping caret before it is simply lost
    }
    if (Escaped) {
      Buffer[Length++] = C;
      Escaped = false;
    } else if (C == u'^') {
      Escaped = true;
    } else if (C == u'"') {
      Quoted = !Quoted;
    } else {
      Buffer[Length++] = C;
    }
  }
  *Cursor = Text;
  if (Length == 0) {
    FreePool(Buffer);
    return EFI_NOT_FOUND;
  }
  Buffer[Length] = 0;
  *Token = Buffer;
  return EFI_SUCCESS;
}

namespace {

// The request from the terminated load-option text (outputs already cleared).
EFI_STATUS ParseLoadOptionText(EFI_HANDLE ImageHandle, const CHAR16 *Text, CHAR16 **Kernel, CHAR16 **Fdt,
                               CHAR16 **Initrd, CHAR16 **CommandLine, UINTN *MachineType) {
  const CHAR16 *Cursor = Text;
  CHAR16 *Token;
  EFI_STATUS Status = NextLoadOptionToken(&Cursor, &Token);
  if (Status == EFI_NOT_FOUND) {
    PrintUsage();
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (IsHelp(Token)) {
    PrintUsage();
    FreePool(Token);
    return EFI_SUCCESS;  // no kernel: only the usage was asked for
  }
  if (IsList(Token)) {
    ListBootSources(ImageHandle);
    FreePool(Token);
    return EFI_SUCCESS;  // no kernel: only the list was asked for
  }
  if (Token[0] == u'-') {
    PrintMessage(MessageNoKernel);
    FreePool(Token);
    return EFI_NOT_FOUND;
  }
  *Kernel = Token;

  bool SeenAtag = false;
  bool SeenFdt = false;
  // The option before a stray word and its value, to show how to quote.
  CHAR16 LastLetter = 0;
  const CHAR16 *LastValue = nullptr;
  for (;;) {
    if (*Cursor == 0) {
      return EFI_SUCCESS;
    }
    Status = NextLoadOptionToken(&Cursor, &Token);
    if (Status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;  // only spaces were left
    }
    if (EFI_ERROR(Status)) {
      break;
    }
    if (Token[0] == u'-' && !IsFlag(Token)) {
      PrintMessage(MessageInvalidFlag, Token);
      FreePool(Token);
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    if (!IsFlag(Token)) {
      if (LastLetter != 0) {
        PrintMessage(MessageStrayWordAfterValue, Token, LastLetter, LastValue, Token);
      } else {
        PrintMessage(MessageStrayWord, Token);
      }
      FreePool(Token);
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    CHAR16 Letter = Token[1];
    FreePool(Token);

    CHAR16 *Value;
    Status = NextLoadOptionToken(&Cursor, &Value);
    if (Status == EFI_NOT_FOUND) {
      PrintMessage(MessageMissingValue, Letter);
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    if (EFI_ERROR(Status)) {
      break;
    }
    if (IsFlag(Value)) {
      PrintMessage(MessageMissingValue, Letter);
      FreePool(Value);
      Status = EFI_INVALID_PARAMETER;
      break;
    }

    // A text option keeps its later value, and a stray word after it is
    // shown against it.
    auto KeepText = [&](CHAR16 **Slot) {
      Keep(Slot, Value);
      LastLetter = Letter;
      LastValue = Value;
    };
    switch (Letter) {
      case u'a':
        if (SeenFdt) {
          FreePool(Value);
          PrintMessage(MessageAtagAndFdt);
          Status = EFI_INVALID_PARAMETER;
          break;
        }
        *MachineType = StrDecimalToUintn(Value);
        FreePool(Value);
        SeenAtag = true;
        LastLetter = 0;
        continue;
      case u'c':
        KeepText(CommandLine);
        continue;
      case u'd':
        KeepText(Fdt);
        if (SeenAtag) {
          PrintMessage(MessageAtagAndFdt);
          Status = EFI_INVALID_PARAMETER;
          break;
        }
        SeenFdt = true;
        continue;
      case u'f':
        KeepText(Initrd);
        continue;
      default: {
        CHAR16 Flag[3] = {u'-', Letter, 0};
        PrintMessage(MessageInvalidFlag, Flag);
        FreePool(Value);
        Status = EFI_INVALID_PARAMETER;
        break;
      }
    }
    break;
  }

  ReleaseRequestTexts(Kernel, Fdt, Initrd, CommandLine);
  *MachineType = kNoMachineType;
  return Status;
}

}  // namespace

EFI_STATUS ParseLoadOptions(EFI_HANDLE ImageHandle, CHAR16 **Kernel, CHAR16 **Fdt, CHAR16 **Initrd,
                            CHAR16 **CommandLine, UINTN *MachineType) {
  *Kernel = *Fdt = *Initrd = *CommandLine = nullptr;
  *MachineType = kNoMachineType;

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The options are a boot entry's data, which anyone may have written:
  // the text ends at its NUL or where LoadOptionsSize ends, and is read
  // from an aligned copy (the data need not be CHAR16-aligned).
  const UINT8 *Options = (const UINT8 *)LoadedImage->LoadOptions;
  UINTN MaxChars = Options != nullptr ? LoadedImage->LoadOptionsSize / sizeof(CHAR16) : 0;
  UINTN Length = 0;
  while (Length < MaxChars && (Options[2 * Length] != 0 || Options[2 * Length + 1] != 0)) {
    Length++;
  }
  CHAR16 *Text = nullptr;
  // Started with no options (as \EFI\BOOT\BOOTAA64.EFI is): those of
  // tarnboot.txt beside the image, when there is one.
  if (Length == 0 && DefaultOptionsText(ImageHandle, &Text) == EFI_SUCCESS) {
    Status = EFI_SUCCESS;
  } else if (Options == nullptr) {
    PrintUsage();
    return EFI_INVALID_PARAMETER;
  } else {
    Text = (CHAR16 *)AllocatePool((Length + 1) * sizeof(CHAR16));
    if (Text == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Text, Options, Length * sizeof(CHAR16));
    Text[Length] = 0;
  }
  Status = ExpandOptionsFile(ImageHandle, &Text);
  if (EFI_ERROR(Status)) {
    FreePool(Text);
    return Status;
  }
  Status = ParseLoadOptionText(ImageHandle, Text, Kernel, Fdt, Initrd, CommandLine, MachineType);
  FreePool(Text);
  return Status;
}
