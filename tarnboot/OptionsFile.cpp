#include "tarnboot/OptionsFile.h"

#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/String.h"
#include "tarnboot/BdsFilePath.h"
#include "tarnboot/BootPaths.h"
#include "tarnboot/LoadOptions.h"
#include "tarnboot/Messages.h"
#include "tarnboot/StandardMessages.h"
#include "runtime/DevicePathLib.h"
#include "uefi/LoadedImage.h"

namespace {

// The file's bytes as load-option text (new pool string).
CHAR16 *OptionsText(const UINT8 *Bytes, UINTN Size) {
  BOOLEAN Wide = Size >= 2 && Bytes[0] == 0xFF && Bytes[1] == 0xFE;
  UINTN Skip = Wide ? 2 : (Size >= 3 && Bytes[0] == 0xEF && Bytes[1] == 0xBB && Bytes[2] == 0xBF ? 3 : 0);
  UINTN Chars = Wide ? (Size - Skip) / 2 : Size - Skip;
  CHAR16 *Out = (CHAR16 *)AllocatePool((Chars + 1) * sizeof(CHAR16));
  if (Out == nullptr) {
    return nullptr;
  }
  UINTN Length = 0;
  BOOLEAN LineStart = TRUE;
  BOOLEAN Comment = FALSE;
  for (UINTN Index = 0; Index < Chars; Index++) {
    const UINT8 *At = Bytes + Skip + (Wide ? 2 * Index : Index);
    CHAR16 C = Wide ? (CHAR16)(At[0] | At[1] << 8) : (CHAR16)At[0];
    if (C == 0) {
      break;
    }
    if (C == u'\n' || C == u'\r') {
      LineStart = TRUE;
      Comment = FALSE;
      Out[Length++] = u' ';
      continue;
    }
    if (Comment) {
      continue;
    }
    if (C == u'\t') {
      C = u' ';
    }
    if (LineStart && C == u'#') {
      Comment = TRUE;
      continue;
    }
    LineStart = LineStart && C == u' ';
    Out[Length++] = C;
  }
  Out[Length] = 0;
  return Out;
}

EFI_STATUS ReadOptionsFile(EFI_HANDLE ImageHandle, const CHAR16 *PathText, CHAR16 **FileText) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = BootPathFromText(ImageHandle, "options file", PathText, &Path);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
  Status = LoadFileFromDevicePath(Path, AllocateAnyPages, &Address, &Size);
  if (EFI_ERROR(Status)) {
    ReportLoadFailure("options file", Path, Status);
    FreePool(Path);
    return Status;
  }
  FreePool(Path);
  if (Size > kMaxOptionsFileSize) {
    AsciiPrint("ERROR: The options file %s is %lu bytes; at most %lu are read.\n", PathText, (UINT64)Size,
               (UINT64)kMaxOptionsFileSize);
    Status = EFI_BAD_BUFFER_SIZE;
  } else {
    *FileText = OptionsText((const UINT8 *)(UINTN)Address, Size);
    Status = *FileText == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  (void)gBS->FreePages(Address, EFI_SIZE_TO_PAGES(Size));
  return Status;
}

// True when the text holds the word -o (EFI_OUT_OF_RESOURCES reads as
// false; the parse that follows meets the same shortage).
BOOLEAN NamesOptionsFile(const CHAR16 *Text) {
  for (const CHAR16 *Cursor = Text;;) {
    CHAR16 *Token = nullptr;
    if (EFI_ERROR(NextLoadOptionToken(&Cursor, &Token))) {
      return FALSE;
    }
    BOOLEAN Found = StrCmp(Token, u"-o") == 0;
    FreePool(Token);
    if (Found) {
      return TRUE;
    }
  }
}

CHAR16 *Splice(const CHAR16 *Text, UINTN Before, const CHAR16 *Middle, const CHAR16 *After) {
  UINTN MiddleLength = StrLen(Middle);
  UINTN AfterLength = StrLen(After);
  CHAR16 *Out = (CHAR16 *)AllocatePool((Before + MiddleLength + AfterLength + 3) * sizeof(CHAR16));
  if (Out != nullptr) {
    CopyMem(Out, Text, Before * sizeof(CHAR16));
    Out[Before] = u' ';
    CopyMem(Out + Before + 1, Middle, MiddleLength * sizeof(CHAR16));
    Out[Before + 1 + MiddleLength] = u' ';
    CopyMem(Out + Before + 2 + MiddleLength, After, (AfterLength + 1) * sizeof(CHAR16));
  }
  return Out;
}

}  // namespace

EFI_STATUS ExpandOptionsFile(EFI_HANDLE ImageHandle, CHAR16 **Text) {
  for (const CHAR16 *Cursor = *Text;;) {
    const CHAR16 *Start = Cursor;
    CHAR16 *Token = nullptr;
    EFI_STATUS Status = NextLoadOptionToken(&Cursor, &Token);
    if (Status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    BOOLEAN Found = StrCmp(Token, u"-o") == 0;
    FreePool(Token);
    if (!Found) {
      continue;
    }
    CHAR16 *PathText = nullptr;
    Status = NextLoadOptionToken(&Cursor, &PathText);
    if (Status == EFI_NOT_FOUND || (!EFI_ERROR(Status) && PathText[0] == u'-')) {
      FreePool(PathText);
      PrintMessage(MessageMissingValue, u'o');
      return EFI_INVALID_PARAMETER;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (NamesOptionsFile(Cursor)) {
      FreePool(PathText);
      PrintMessage(MessageOneOptionsFile);
      return EFI_INVALID_PARAMETER;
    }
    CHAR16 *FileText = nullptr;
    Status = ReadOptionsFile(ImageHandle, PathText, &FileText);
    FreePool(PathText);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (NamesOptionsFile(FileText)) {
      FreePool(FileText);
      PrintMessage(MessageOneOptionsFile);
      return EFI_INVALID_PARAMETER;
    }
    CHAR16 *Joined = Splice(*Text, (UINTN)(Start - *Text), FileText, Cursor);
    FreePool(FileText);
    if (Joined == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    FreePool(*Text);
    *Text = Joined;
    return EFI_SUCCESS;
  }
}

EFI_STATUS DefaultOptionsText(EFI_HANDLE ImageHandle, CHAR16 **Text) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      Loaded == nullptr || Loaded->DeviceHandle == nullptr || Loaded->FilePath == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The image's own file: the last file-path node of its path.
  const EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Cursor = Loaded->FilePath; !IsDevicePathEnd(Cursor);
       Cursor = NextDevicePathNode(Cursor)) {
    if (DevicePathType(Cursor) == MEDIA_DEVICE_PATH && DevicePathSubType(Cursor) == MEDIA_FILEPATH_DP) {
      Node = Cursor;
    }
  }
  CHAR16 *Own = Node != nullptr ? FileNodeName(Node) : nullptr;
  if (Own == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Its directory, with both separators a firmware may write.
  UINTN Directory = 0;
  for (UINTN Index = 0; Own[Index] != 0; Index++) {
    if (Own[Index] == u'\\' || Own[Index] == u'/') {
      Directory = Index + 1;
    }
  }
  // Name: \<directory><file>, backslashes only.
  UINTN Skip = Own[0] == u'\\' || Own[0] == u'/' ? 1 : 0;
  UINTN FileLength = StrLen(kDefaultOptionsFile);
  UINTN NameLength = 1 + (Directory > Skip ? Directory - Skip : 0) + FileLength;
  CHAR16 *Name = (CHAR16 *)AllocatePool((NameLength + 1) * sizeof(CHAR16));
  if (Name == nullptr) {
    FreePool(Own);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Length = 0;
  Name[Length++] = u'\\';
  for (UINTN Index = Skip; Index < Directory; Index++) {
    Name[Length++] = Own[Index] == u'/' ? u'\\' : Own[Index];
  }
  CopyMem(Name + Length, kDefaultOptionsFile, (FileLength + 1) * sizeof(CHAR16));
  FreePool(Own);

  // Whether it exists, without a word: most boots have no such file.
  EFI_DEVICE_PATH_PROTOCOL *Path = FileDevicePath(Loaded->DeviceHandle, Name);
  UINT64 Size = 0;
  EFI_STATUS Status = Path != nullptr ? ProbeFileSize(Path, &Size) : EFI_OUT_OF_RESOURCES;
  FreePool(Path);
  CHAR16 *Out = EFI_ERROR(Status) ? nullptr : (CHAR16 *)AllocatePool((NameLength + 6) * sizeof(CHAR16));
  if (Out != nullptr) {
    CopyMem(Out, u"-o \"", 4 * sizeof(CHAR16));
    CopyMem(Out + 4, Name, NameLength * sizeof(CHAR16));
    Out[4 + NameLength] = u'"';
    Out[5 + NameLength] = 0;
  }
  FreePool(Name);
  if (Out == nullptr) {
    return EFI_ERROR(Status) && Status != EFI_OUT_OF_RESOURCES ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  *Text = Out;
  return EFI_SUCCESS;
}
