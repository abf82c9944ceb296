#include "tarnboot/BootPaths.h"

#include "runtime/DevicePathLib.h"
#include "runtime/DevicePathText.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/ScopeGuard.h"
#include "runtime/String.h"
#include "tarnboot/BdsFilePath.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/LoadedImage.h"
#include "uefi/Mtftp4.h"
#include "uefi/SimpleFileSystem.h"
#include "uefi/SimpleNetwork.h"

namespace {

// What a network controller needs before Tarnboot can fetch a file by TFTP
// from U-Boot, which has no network stack above its NICs.
// PlatformSupport.efi gives Ravonet the deferred procedure calls its link
// events run as.
constexpr const CHAR8 kNetworkImages[] =
    "PlatformSupport.efi, PlatformNetwork.efi, Ravonet.efi and NetworkStack.efi";

BOOLEAN IsNode(const VOID *Node, UINT8 Type, UINT8 SubType) {
  return Node != nullptr && DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

BOOLEAN IsFileNode(const VOID *Node) { return IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP); }

BOOLEAN HandleHas(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  return Handle != nullptr && !EFI_ERROR(gBS->HandleProtocol(Handle, Protocol, &Interface));
}

// "fsN:" at the start of Text: *Number and *Rest (after the colon).
BOOLEAN ParseVolumeName(const CHAR16 *Text, UINTN *Number, const CHAR16 **Rest) {
  if ((Text[0] != u'f' && Text[0] != u'F') || (Text[1] != u's' && Text[1] != u'S')) {
    return FALSE;
  }
  UINTN Index = 2;
  UINTN Value = 0;
  for (; Text[Index] >= u'0' && Text[Index] <= u'9'; Index++) {
    if (Index > 6) {
      return FALSE;  // no firmware numbers that many volumes
    }
    Value = Value * 10 + (Text[Index] - u'0');
  }
  if (Index == 2 || Text[Index] != u':') {
    return FALSE;
  }
  *Number = Value;
  *Rest = Text + Index + 1;
  return TRUE;
}

EFI_DEVICE_PATH_PROTOCOL *ConvertText(const CHAR16 *Text) {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, (VOID **)&FromText)) &&
      FromText != nullptr) {
    return FromText->ConvertTextToDevicePath(Text);
  }
  return DevicePathFromText(Text);
}

// The device Tarnboot was loaded from; null when the firmware names none.
EFI_HANDLE ImageDevice(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)) ||
      Loaded == nullptr) {
    return nullptr;
  }
  return Loaded->DeviceHandle;
}

EFI_STATUS VolumePath(const CHAR8 *What, const CHAR16 *Text, UINTN Number, const CHAR16 *Rest,
                      EFI_DEVICE_PATH_PROTOCOL **Path) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(FileSystemHandles(&Count, &Handles))) {
    Count = 0;
  }
  ScopeGuard FreeHandles([&] { FreePool(Handles); });
  if (Number >= Count) {
    AsciiPrint("ERROR: The %a path %s names fs%lu:, but the firmware has %lu file systems (Tarnboot -l lists "
               "them).\n",
               What, Text, (UINT64)Number, (UINT64)Count);
    return EFI_NOT_FOUND;
  }
  if (*Rest == 0) {
    AsciiPrint("ERROR: The %a path %s names no file.\n", What, Text);
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *Name = nullptr;
  if (*Rest == u'\\') {
    Name = StrDuplicate(Rest);
  } else {
    // fs0:Image is fs0:\Image: there is no current directory.
    UINTN Length = StrLen(Rest);
    Name = (CHAR16 *)AllocatePool((Length + 2) * sizeof(CHAR16));
    if (Name != nullptr) {
      Name[0] = u'\\';
      CopyMem(Name + 1, Rest, (Length + 1) * sizeof(CHAR16));
    }
  }
  if (Name == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Path = FileDevicePath(Handles[Number], Name);
  FreePool(Name);
  return *Path == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// The part of Path before Remaining, as new pool text ("(none)" when empty).
CHAR16 *PrefixText(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  UINTN Size = (const UINT8 *)Remaining - (const UINT8 *)Path;
  EFI_DEVICE_PATH_PROTOCOL *Prefix = (EFI_DEVICE_PATH_PROTOCOL *)AllocatePool(Size + END_DEVICE_PATH_LENGTH);
  if (Prefix == nullptr) {
    return nullptr;
  }
  CopyMem(Prefix, Path, Size);
  SetDevicePathEndNode((UINT8 *)Prefix + Size);
  CHAR16 *Text = Size == 0 ? StrDuplicate(u"(none)") : DevicePathToText(Prefix, FALSE, FALSE);
  FreePool(Prefix);
  return Text;
}

// The first file-path node of Path, or its end.
const EFI_DEVICE_PATH_PROTOCOL *FirstFileNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  while (!IsDevicePathEnd(Path) && !IsFileNode(Path)) {
    Path = NextDevicePathNode(Path);
  }
  return Path;
}

// Opens the file that Remaining (a file-path node) names on Handle's file
// system; *File is closed by the caller, the volume's root is closed here.
EFI_STATUS OpenOnVolume(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *Remaining, EFI_FILE_PROTOCOL **File) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 *Name = FileNodeName(Remaining);
  if (Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = Fs->OpenVolume(Fs, &Root);
  if (!EFI_ERROR(Status)) {
    Status = Root->Open(Root, File, Name, EFI_FILE_MODE_READ, 0);
    (void)Root->Close(Root);
  }
  FreePool(Name);
  return Status;
}

VOID PrintDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  CHAR16 *Text = Path != nullptr ? DevicePathToText(Path, FALSE, FALSE) : nullptr;
  Print(u"%s", Text != nullptr ? Text : u"(no device path)");
  FreePool(Text);
}

}  // namespace

EFI_STATUS BootPathFromText(EFI_HANDLE ImageHandle, const CHAR8 *What, const CHAR16 *Text,
                            EFI_DEVICE_PATH_PROTOCOL **Path) {
  *Path = nullptr;
  UINTN Number = 0;
  const CHAR16 *Rest = nullptr;
  if (ParseVolumeName(Text, &Number, &Rest)) {
    return VolumePath(What, Text, Number, Rest, Path);
  }
  EFI_DEVICE_PATH_PROTOCOL *Converted = ConvertText(Text);
  if (Converted == nullptr || IsDevicePathEnd(Converted)) {
    FreePool(Converted);
    AsciiPrint("ERROR: The %a path %s is neither \\File, fsN:\\File nor a device path in text form.\n", What,
               Text);
    return EFI_INVALID_PARAMETER;
  }
  // A path that starts with its file is on the device Tarnboot came from.
  EFI_HANDLE Device = IsFileNode(Converted) ? ImageDevice(ImageHandle) : nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath = Device != nullptr ? DevicePathFromHandle(Device) : nullptr;
  if (DevicePath != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *Joined = AppendDevicePath(DevicePath, Converted);
    FreePool(Converted);
    if (Joined == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Converted = Joined;
  }
  *Path = Converted;
  return EFI_SUCCESS;
}

VOID ReportLoadFailure(const CHAR8 *What, const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_STATUS Status) {
  CHAR16 *Text = Path != nullptr ? DevicePathToText(Path, FALSE, FALSE) : nullptr;
  ScopeGuard FreeText([&] { FreePool(Text); });
  if (Text == nullptr) {
    AsciiPrint("ERROR: Could not load the %a (%r).\n", What, Status);
    return;
  }
  EFI_DEVICE_PATH_PROTOCOL *Work = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_STATUS Resolved = ResolveDevicePathCopy(Path, &Work, &Handle, &Remaining);
  ScopeGuard FreeWork([&] { FreePool(Work); });

  // A path without a file (memory-mapped, for one) has no device to miss.
  if ((EFI_ERROR(Resolved) || Handle == nullptr) && (Work == nullptr || IsDevicePathEnd(FirstFileNode(Work)))) {
    AsciiPrint("ERROR: Could not load the %a %s (%r).\n", What, Text, Status);
    return;
  }
  if (EFI_ERROR(Resolved) || Handle == nullptr) {
    if (Resolved == EFI_OUT_OF_RESOURCES) {
      AsciiPrint("ERROR: Could not load the %a %s (%r).\n", What, Text, Status);
      return;
    }
    if (FirstFileNode(Work) == Work) {
      AsciiPrint("ERROR: The %a %s names no device, and the firmware loaded Tarnboot.efi from none: write "
                 "fsN:\\File or a device path (Tarnboot -l lists them).\n",
                 What, Text);
      return;
    }
    CHAR16 *Device = PrefixText(Work, FirstFileNode(Work));
    AsciiPrint("ERROR: The %a %s: no device has the path %s (Tarnboot -l lists them).\n", What, Text,
               Device != nullptr ? Device : u"(unknown)");
    FreePool(Device);
    return;
  }
  CHAR16 *Device = PrefixText(Work, Remaining);
  ScopeGuard FreeDevice([&] { FreePool(Device); });
  const CHAR16 *DeviceText = Device != nullptr ? Device : u"(unknown)";
  if (IsFileNode(Remaining)) {
    if (!HandleHas(Handle, &gEfiSimpleFileSystemProtocolGuid)) {
      AsciiPrint("ERROR: The %a %s: the device %s has no file system.\n", What, Text, DeviceText);
      return;
    }
    EFI_FILE_PROTOCOL *File = nullptr;
    EFI_STATUS Opened = OpenOnVolume(Handle, Remaining, &File);
    if (EFI_ERROR(Opened)) {
      CHAR16 *Name = FileNodeName(Remaining);
      AsciiPrint("ERROR: The %a %s: no file %s on the file system of %s (%r).\n", What, Text,
                 Name != nullptr ? Name : u"(unknown)", DeviceText, Opened);
      FreePool(Name);
      return;
    }
    (void)File->Close(File);
  } else if (IsNode(Remaining, MESSAGING_DEVICE_PATH, MSG_IPv4_DP) &&
             !HandleHas(Handle, &gEfiMtftp4ServiceBindingProtocolGuid)) {
    AsciiPrint("ERROR: The %a %s: the network controller %s has no TFTP service: start %a first.\n", What, Text,
               DeviceText, kNetworkImages);
    return;
  }
  AsciiPrint("ERROR: Could not load the %a %s (%r).\n", What, Text, Status);
}

EFI_STATUS ProbeFileSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT64 *Size) {
  EFI_DEVICE_PATH_PROTOCOL *Work = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_STATUS Status = ResolveDevicePathCopy(Path, &Work, &Handle, &Remaining);
  if (!EFI_ERROR(Status)) {
    Status = Handle != nullptr && IsFileNode(Remaining) ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = OpenOnVolume(Handle, Remaining, &File);
  }
  if (!EFI_ERROR(Status)) {
    Status = FileSizeOf(File, Size);
    (void)File->Close(File);
  }
  FreePool(Work);
  return Status;
}

EFI_STATUS FileSystemHandles(UINTN *Count, EFI_HANDLE **Handles) {
  *Count = 0;
  *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, Count, Handles);
  if (Status == EFI_NOT_FOUND) {
    *Count = 0;
    *Handles = nullptr;
    return EFI_SUCCESS;  // no file system is an empty list
  }
  return Status;
}

VOID ListBootSources(EFI_HANDLE ImageHandle) {
  EFI_HANDLE Device = ImageDevice(ImageHandle);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  Print(u"File systems (a file on one: fsN:\\File, or its path then /\\File):\r\n");
  if (!EFI_ERROR(FileSystemHandles(&Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      Print(u"  fs%lu: ", (UINT64)Index);
      PrintDevicePath(DevicePathFromHandle(Handles[Index]));
      Print(u"%s\r\n", Handles[Index] == Device ? u"  (Tarnboot.efi is here: \\File is on it)" : u"");
    }
    FreePool(Handles);
  }
  if (Count == 0) {
    Print(u"  none\r\n");
  }

  Count = 0;
  Handles = nullptr;
  Print(u"Network controllers (a file by TFTP: its path, then\r\n"
        u"/IPv4(Server,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/File or\r\n"
        u"/IPv4(Server,UDP,Static,Address,Gateway,Mask)/File):\r\n");
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) {
    Count = 0;
    Handles = nullptr;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    Print(u"  net%lu: ", (UINT64)Index);
    PrintDevicePath(DevicePathFromHandle(Handles[Index]));
    if (HandleHas(Handles[Index], &gEfiMtftp4ServiceBindingProtocolGuid)) {
      Print(u"\r\n");
    } else {
      AsciiPrint("  (no TFTP service: start %a first)\r\n", kNetworkImages);
    }
  }
  FreePool(Handles);
  if (Count == 0) {
    Print(u"  none\r\n");
  }
}
