// Application entry, boot-manager load options and the console messages.
#include <stdarg.h>

#include "runtime/DevicePathText.h"
#include "runtime/Globals.h"
#include "runtime/HiiLib.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/String.h"
#include "tarnboot/BootPaths.h"
#include "tarnboot/LinuxStarter.h"
#include "tarnboot/MemoryMap.h"
#include "tarnboot/OptionsFile.h"
#include "tarnboot/StandardMessages.h"
#include "tarnboot/Tarnboot.h"
#include "tarnboot/TarnbootHelper.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/LoadedImage.h"
#include "uefi/Shell.h"

constinit EFI_HANDLE gTarnbootImageHandle = nullptr;
constinit DEVICE_TREE_BOOT gDeviceTreeBoot = BootWithDeviceTree;

namespace {

// The registered messages; set between registration and removal only.
constinit EFI_HII_HANDLE mMessages = nullptr;

// Formatted messages are cut to this many characters, NUL included: room
// for the words and paths they name.
constexpr UINTN kMessageChars = 512;

bool IsFlag(const CHAR16 *Token) { return Token[0] == u'-' && Token[1] != 0 && Token[2] == 0; }
bool IsHelp(const CHAR16 *Token) { return IsFlag(Token) && (Token[1] == u'h' || Token[1] == u'?'); }
bool IsList(const CHAR16 *Token) { return IsFlag(Token) && Token[1] == u'l'; }

// The message's text: the registered package's, else the built-in one.
// *Owned is set when the text is a pool copy the caller frees.
const CHAR16 *MessageText(UINTN MessageId, EFI_STRING *Owned) {
  *Owned = mMessages != nullptr ? HiiGetString(mMessages, (EFI_STRING_ID)MessageId, nullptr) : nullptr;
  return *Owned != nullptr ? *Owned : BuiltInMessage(MessageId);
}

// One path of the request: text until it becomes a device path.
struct BootPath {
  CHAR16 *Text = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;

  bool Given() const { return Text != nullptr || DevicePath != nullptr; }
  void Release() {
    FreePool(Text);
    FreePool(DevicePath);
    Text = nullptr;
    DevicePath = nullptr;
  }
};

// What one run boots; everything in it belongs to LoaderEntry.
struct BootRequest {
  BootPath Kernel;
  BootPath Fdt;                        // -d
  BootPath Initrd;                     // -f
  CHAR16 *CommandLine = nullptr;       // -c, UCS-2 as given
  UINTN MachineType = kNoMachineType;  // -a

  struct PathList {
    BootPath *Items[3];
    BootPath *const *begin() const { return Items; }
    BootPath *const *end() const { return Items + 3; }
  };
  PathList Paths() { return {{&Kernel, &Initrd, &Fdt}}; }

  void Release() {
    Kernel.Release();
    Fdt.Release();
    Initrd.Release();
    FreePool(CommandLine);
    CommandLine = nullptr;
  }
};

// What a path of the request is, in messages.
const CHAR8 *PathName(const BootRequest &Request, const BootPath *Path) {
  return Path == &Request.Kernel ? "kernel" : Path == &Request.Initrd ? "RAM disk" : "device tree";
}

// A file larger than the largest free block of memory cannot be loaded:
// said before anything is read, for the files whose size a file system
// tells (others fail when they are loaded).
EFI_STATUS CheckFilesFit(const BootRequest &Request, UINT64 SystemMemorySize) {
  FirmwareMemoryMap Map;
  if (EFI_ERROR(ReadMemoryMap(&Map, 0))) {
    return EFI_SUCCESS;  // the loads will tell
  }
  UINT64 Largest = MemoryMapLargestFree(Map);
  FreeMemoryMap(&Map);
  for (const BootPath *Path : const_cast<BootRequest &>(Request).Paths()) {
    UINT64 Size = 0;
    if (Path->DevicePath == nullptr || EFI_ERROR(ProbeFileSize(Path->DevicePath, &Size)) || Size <= Largest) {
      continue;
    }
    CHAR16 *Text = DevicePathToText(Path->DevicePath, FALSE, FALSE);
    AsciiPrint("ERROR: The %a %s is %lu bytes (%lu MiB): it does not fit in memory, whose largest free block "
               "is %lu MiB of the board's %lu MiB.\n",
               PathName(Request, Path), Text != nullptr ? Text : u"(unprintable)", Size, Size >> 20, Largest >> 20,
               SystemMemorySize >> 20);
    FreePool(Text);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

// Replaces *Slot by Value, releasing the earlier value (a flag given twice
// keeps its later value).
VOID Keep(CHAR16 **Slot, CHAR16 *Value) {
  FreePool(*Slot);
  *Slot = Value;
}

}  // namespace

VOID SetMessagePackage(EFI_HII_HANDLE Handle) { mMessages = Handle; }

VOID ReleaseRequestTexts(CHAR16 **Kernel, CHAR16 **Fdt, CHAR16 **Initrd, CHAR16 **CommandLine) {
  CHAR16 **Texts[] = {Kernel, Fdt, Initrd, CommandLine};
  for (CHAR16 **Text : Texts) {
    FreePool(*Text);
    *Text = nullptr;
  }
}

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
        Keep(CommandLine, Value);
        LastLetter = Letter;
        LastValue = Value;
        continue;
      case u'd':
        Keep(Fdt, Value);
        LastLetter = Letter;
        LastValue = Value;
        if (SeenAtag) {
          PrintMessage(MessageAtagAndFdt);
          Status = EFI_INVALID_PARAMETER;
          break;
        }
        SeenFdt = true;
        continue;
      case u'f':
        Keep(Initrd, Value);
        LastLetter = Letter;
        LastValue = Value;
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

EFI_STATUS EFIAPI LoaderEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  gTarnbootImageHandle = ImageHandle;

  // Without an HII database the built-in texts are printed.
  mMessages = HiiAddPackages(&gTarnbootPackageListGuid, ImageHandle, StandardMessages, nullptr);
  EFI_STATUS Status = EFI_SUCCESS;

  // From here on every path ends at Done: release, report, unregister.
  BootRequest Request;
  CHAR8 *AsciiCommandLine = nullptr;
  LIST_ENTRY SystemMemory;
  EFI_PHYSICAL_ADDRESS SystemMemoryBase;
  UINT64 SystemMemorySize = 0;

  EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, (VOID **)&ShellParameters))) {
    Status = ParseShellArguments(ImageHandle, &Request.Kernel.Text, &Request.Fdt.Text, &Request.Initrd.Text,
                                 &Request.CommandLine, &Request.MachineType);
    if (EFI_ERROR(Status)) {
      goto Done;
    }
    // Shell file paths first (mapping names such as fs2:, relative paths);
    // what the shell does not know stays text for the conversion below.
    EFI_SHELL_PROTOCOL *Shell;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, (VOID **)&Shell))) {
      BootPath *Paths[] = {&Request.Kernel, &Request.Fdt, &Request.Initrd};
      for (BootPath *Path : Paths) {
        if (Path->Text == nullptr) {
          continue;
        }
        EFI_DEVICE_PATH_PROTOCOL *DevicePath = Shell->GetDevicePathFromFilePath(Path->Text);
        if (DevicePath != nullptr) {
          FreePool(Path->Text);
          Path->Text = nullptr;
          Path->DevicePath = DevicePath;
        }
      }
    }
  } else {
    Status = ParseLoadOptions(ImageHandle, &Request.Kernel.Text, &Request.Fdt.Text, &Request.Initrd.Text,
                              &Request.CommandLine, &Request.MachineType);
    if (EFI_ERROR(Status)) {
      goto Done;
    }
  }

  if (!Request.Kernel.Given()) {
    goto Done;  // the usage was all that was asked for
  }
  for (BootPath *Path : Request.Paths()) {
    if (Path != nullptr && Path->Text != nullptr) {
      Status = BootPathFromText(ImageHandle, PathName(Request, Path), Path->Text, &Path->DevicePath);
      if (EFI_ERROR(Status)) {
        goto Done;
      }
    }
  }

  if (Request.CommandLine != nullptr) {
    UINTN Size = StrLen(Request.CommandLine) + 1;
    AsciiCommandLine = (CHAR8 *)AllocatePool(Size);
    if (AsciiCommandLine == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      goto Done;
    }
    // The kernel takes bytes: each character keeps its low 8 bits.
    for (UINTN I = 0; I < Size; I++) {
      AsciiCommandLine[I] = (CHAR8)(Request.CommandLine[I] & 0xFF);
    }
  }

  // Every placement of the boot is computed from the lowest system-memory
  // address; without one there is nowhere to put the kernel.
  (void)CollectSystemMemory(&SystemMemory);
  SystemMemoryBase = LowestSystemMemory(&SystemMemory);
  LIST_FOR_EACH(Entry, &SystemMemory) {
    SystemMemorySize += BASE_CR(Entry, SystemMemoryResource, Link)->ResourceLength;
  }
  FreeSystemMemory(&SystemMemory);
  if (SystemMemoryBase == MAX_UINT64) {
    PrintMessage(MessageNoSystemMemory);
    Status = EFI_NOT_FOUND;
    goto Done;
  }
  Status = CheckFilesFit(Request, SystemMemorySize);
  if (EFI_ERROR(Status)) {
    goto Done;
  }

  if (Request.MachineType == kNoMachineType) {
    Status = gDeviceTreeBoot(SystemMemoryBase, Request.Kernel.DevicePath, Request.Initrd.DevicePath,
                             Request.Fdt.DevicePath, AsciiCommandLine);
  } else {
    Status = BootWithAtags(SystemMemoryBase, Request.Kernel.DevicePath, Request.Initrd.DevicePath,
                           AsciiCommandLine, Request.MachineType);
  }

Done:
  Request.Release();
  FreePool(AsciiCommandLine);
  if (EFI_ERROR(Status)) {
    PrintMessage(MessageLoaderError, Status);
  }
  if (mMessages != nullptr) {
    HiiRemovePackages(mMessages);
  }
  mMessages = nullptr;
  return Status;
}
