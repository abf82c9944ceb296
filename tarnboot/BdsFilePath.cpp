// Device-path resolution and the file loaders of the boot application.
#include "tarnboot/BdsFilePath.h"

#include "runtime/Debug.h"
#include "runtime/DevicePathLib.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "tarnboot/AndroidBootImg.h"
#include "tarnboot/Tarnboot.h"
#include "tarnboot/TftpLoader.h"
#include "uefi/DxeServices.h"
#include "uefi/FirmwareVolume2.h"
#include "uefi/LoadFile.h"
#include "uefi/PxeBaseCode.h"
#include "uefi/SimpleFileSystem.h"
#include "uefi/DiskIo.h"
#include "uefi/UsbIo.h"

namespace {

// Bounds the connect passes of one resolution: each useful pass consumes
// at least one node, so a path that needs more is not making progress.
constexpr UINTN kMaxConnectPasses = 64;
// Bounds the rounds of ConnectEverything: a dispatcher that keeps
// reporting new drivers must not hold the boot forever.
constexpr UINTN kMaxDispatchRounds = 32;
// Bounds nested short-form expansions (a device path that itself holds a
// short-form node would otherwise expand without end).
constexpr UINTN kMaxExpansionDepth = 4;

// Node field readers: device path nodes are packed, fields unaligned.
UINT16 ReadU16(const VOID *Node, UINTN Offset) {
  UINT16 Value;
  CopyMem(&Value, static_cast<const UINT8 *>(Node) + Offset, sizeof(Value));
  return Value;
}

UINT32 ReadU32(const VOID *Node, UINTN Offset) {
  UINT32 Value;
  CopyMem(&Value, static_cast<const UINT8 *>(Node) + Offset, sizeof(Value));
  return Value;
}

UINT64 ReadU64(const VOID *Node, UINTN Offset) {
  UINT64 Value;
  CopyMem(&Value, static_cast<const UINT8 *>(Node) + Offset, sizeof(Value));
  return Value;
}

BOOLEAN IsNode(const VOID *Node, UINT8 Type, UINT8 SubType) {
  return Node != nullptr && DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType;
}

BOOLEAN IsMemoryMappedNode(const VOID *Node) {
  return IsNode(Node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
}

BOOLEAN IsUsbNode(const VOID *Node) {
  return IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) || IsNode(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
}

BOOLEAN HandleHas(EFI_HANDLE Handle, const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  return Handle != nullptr && !EFI_ERROR(gBS->HandleProtocol(Handle, Protocol, &Interface));
}

// The DXE dispatcher; EFI_NOT_FOUND when it loaded nothing. A platform
// without DXE services has nothing to dispatch, which is not an error.
EFI_STATUS RunDispatcher() {
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE &Table = gST->ConfigurationTable[Index];
    if (CompareGuid(&Table.VendorGuid, &gEfiDxeServicesTableGuid)) {
      const DXE_SERVICES *Dxe = static_cast<const DXE_SERVICES *>(Table.VendorTable);
      if (Dxe == nullptr || Dxe->Dispatch == nullptr) {
        return EFI_NOT_FOUND;
      }
      return Dxe->Dispatch();
    }
  }
  return EFI_NOT_FOUND;
}

VOID ReleaseFilePages(EFI_PHYSICAL_ADDRESS Address, UINTN Size) {
  (void)gBS->FreePages(Address, EFI_SIZE_TO_PAGES(Size));
}

// Size bytes from Source into new pages placed as Type and *Image ask:
// the result of the loaders that copy what is already in memory.
EFI_STATUS CopyIntoNewPages(const VOID *Source, UINTN Size, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                            UINTN *ImageSize) {
  *ImageSize = Size;  // known, even if no pages can hold it
  EFI_PHYSICAL_ADDRESS Address = *Image;
  EFI_STATUS Status = AllocateFilePages(Type, Size, &Address, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMem(reinterpret_cast<VOID *>(Address), Source, Size);
  *Image = Address;
  *ImageSize = Size;
  return EFI_SUCCESS;
}

// The handle, among those carrying Protocol, whose device path holds a node
// that IsCandidate picks (the first such node) and that Matches pairs with
// Short; *FullDevicePath is that handle's own path. EFI_NOT_FOUND when
// there is none.
EFI_STATUS FindDeviceForShortForm(const EFI_GUID *Protocol, const EFI_DEVICE_PATH_PROTOCOL *Short,
                                  SHORT_FORM_MATCHES *IsCandidate,
                                  BOOLEAN (*Matches)(const EFI_DEVICE_PATH_PROTOCOL *Short,
                                                     const EFI_DEVICE_PATH_PROTOCOL *Device),
                                  EFI_HANDLE *Handle, const EFI_DEVICE_PATH_PROTOCOL **FullDevicePath) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count && Status == EFI_NOT_FOUND; Index++) {
    const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[Index]);
    if (Path == nullptr || !IsDevicePathValid(Path, 0)) {
      continue;
    }
    const EFI_DEVICE_PATH_PROTOCOL *Cursor = Path;
    while (!IsDevicePathEnd(Cursor) && !IsCandidate(Cursor)) {
      Cursor = NextDevicePathNode(Cursor);
    }
    if (!IsDevicePathEnd(Cursor) && Matches(Short, Cursor)) {
      *Handle = Handles[Index];
      *FullDevicePath = Path;
      Status = EFI_SUCCESS;
    }
  }
  FreePool(Handles);
  return Status;
}

// ---- Resolution ----

EFI_STATUS Resolve(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                   EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath, UINTN Depth);

// The first node of Path that a short form matches, with its expander.
const ShortFormExpander *FindShortForm(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL **Node) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Cursor = Path; !IsDevicePathEnd(Cursor); Cursor = NextDevicePathNode(Cursor)) {
    for (UINTN Index = 0; Index < gShortFormExpanderCount; Index++) {
      if (gShortFormExpanders[Index].Matches(Cursor)) {
        *Node = Cursor;
        return &gShortFormExpanders[Index];
      }
    }
  }
  return nullptr;
}

EFI_STATUS ExpandShortForm(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                           EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath, UINTN Depth) {
  if (Depth >= kMaxExpansionDepth) {
    return EFI_NOT_FOUND;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
  const ShortFormExpander *Expander = FindShortForm(*DevicePath, &Node);
  if (Expander == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Device = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePrefix = nullptr;
  EFI_STATUS Status = Expander->Expand(Node, &Device, &DevicePrefix);
  if (Status == EFI_NOT_FOUND) {
    // The device may sit behind controllers nobody has connected yet.
    (void)ConnectEverything();
    Status = Expander->Expand(Node, &Device, &DevicePrefix);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Nodes before the short form are dropped; the device's own path stands
  // in for them and the short-form node.
  EFI_DEVICE_PATH_PROTOCOL *Expanded = AppendDevicePath(DevicePrefix, NextDevicePathNode(Node));
  if (Expanded == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HANDLE ExpandedHandle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *ExpandedRemaining = nullptr;
  Status = Resolve(&Expanded, &ExpandedHandle, &ExpandedRemaining, Depth + 1);
  if (EFI_ERROR(Status)) {
    FreePool(Expanded);
    return Status;
  }
  FreePool(*DevicePath);
  *DevicePath = Expanded;
  *Handle = ExpandedHandle;
  *RemainingDevicePath = ExpandedRemaining;
  return EFI_SUCCESS;
}

EFI_STATUS Resolve(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                   EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath, UINTN Depth) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = *DevicePath;
  EFI_HANDLE Found = nullptr;
  EFI_HANDLE Previous = nullptr;
  BOOLEAN FullyLocated = FALSE;

  // Connect along the path, one level per pass, until a handle carries all
  // of it or nothing moves any more.
  for (UINTN Pass = 0; Pass < kMaxConnectPasses; Pass++) {
    Remaining = *DevicePath;
    EFI_HANDLE Located = nullptr;
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Located))) {
      Found = nullptr;
      Remaining = *DevicePath;  // the service leaves it alone, but do not rely on that
      break;
    }
    Found = Located;
    if (IsDevicePathEnd(Remaining)) {
      FullyLocated = TRUE;
      break;
    }
    if (Found == Previous && EFI_ERROR(RunDispatcher())) {
      break;
    }
    Previous = Found;
    if (EFI_ERROR(gBS->ConnectController(Found, nullptr, Remaining, FALSE))) {
      break;
    }
  }

  if (FullyLocated) {
    Remaining = *DevicePath;
    EFI_STATUS Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = gBS->ConnectController(Found, nullptr, Remaining, FALSE);
    if (EFI_ERROR(Status) && !IsMemoryMappedNode(Remaining)) {
      return Status;
    }
  } else {
    // Stuck: a short form needs expanding; anything else goes to the
    // loaders as it is (memory-mapped paths have no handle at all).
    const EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
    if (IsDevicePathEnd(Remaining) || FindShortForm(Remaining, &Node) != nullptr) {
      return ExpandShortForm(DevicePath, Handle, RemainingDevicePath, Depth);
    }
  }
  *Handle = Found;
  *RemainingDevicePath = Remaining;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ResolveDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                             EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath) {
  if (DevicePath == nullptr || *DevicePath == nullptr || Handle == nullptr || RemainingDevicePath == nullptr ||
      !IsDevicePathValid(*DevicePath, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  *Handle = nullptr;
  *RemainingDevicePath = nullptr;
  return Resolve(DevicePath, Handle, RemainingDevicePath, 0);
}

EFI_STATUS ResolveDevicePathCopy(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Work,
                                 EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath) {
  // Resolution may replace the path; the caller's stays as it is.
  *Work = DuplicateDevicePath(DevicePath);
  if (*Work == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  return ResolveDevicePath(Work, Handle, RemainingDevicePath);
}

EFI_STATUS ConnectEverything() {
  for (UINTN Round = 0; Round < kMaxDispatchRounds; Round++) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
      break;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      (void)gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
    }
    FreePool(Handles);
    if (EFI_ERROR(RunDispatcher())) {
      break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoadFileFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE Type,
                                  EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (DevicePath == nullptr || Image == nullptr || ImageSize == nullptr || !IsDevicePathValid(DevicePath, 0) ||
      IsDevicePathEnd(DevicePath)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DEVICE_PATH_PROTOCOL *Work = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_STATUS Status = ResolveDevicePathCopy(DevicePath, &Work, &Handle, &Remaining);
  if (Status == EFI_OUT_OF_RESOURCES && Work == nullptr) {
    return Status;
  }
  if (!EFI_ERROR(Status)) {
    Status = EFI_UNSUPPORTED;
    for (UINTN Index = 0; Index < gFileLoaderCount; Index++) {
      if (gFileLoaders[Index].Supports(Work, Handle, Remaining)) {
        EFI_PHYSICAL_ADDRESS Address = *Image;
        UINTN Size = 0;
        Status = gFileLoaders[Index].Load(Work, Handle, Remaining, Type, &Address, &Size);
        *ImageSize = Size;
        if (!EFI_ERROR(Status)) {
          *Image = Address;
        }
        break;
      }
    }
  }
  FreePool(Work);
  return Status;
}

// ---- File system ----

BOOLEAN FileSystemLoaderSupports(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                 const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return IsNode(RemainingDevicePath, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP) &&
         HandleHas(Handle, &gEfiSimpleFileSystemProtocolGuid);
}

// The name in a file-path node as an aligned, terminated pool string
// (nodes are packed and a hostile one may lack its NUL).
CHAR16 *FileNodeName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  UINTN Length = DevicePathNodeLength(Node);
  if (Length < SIZE_OF_FILEPATH_DEVICE_PATH + sizeof(CHAR16)) {
    return nullptr;
  }
  UINTN Chars = (Length - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  CHAR16 *Name = static_cast<CHAR16 *>(AllocateZeroPool((Chars + 1) * sizeof(CHAR16)));
  if (Name != nullptr) {
    CopyMem(Name, reinterpret_cast<const UINT8 *>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH, Chars * sizeof(CHAR16));
  }
  return Name;
}

EFI_STATUS FileSizeOf(EFI_FILE_PROTOCOL *File, UINT64 *Size) {
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  if (InfoSize < SIZE_OF_EFI_FILE_INFO) {
    return EFI_DEVICE_ERROR;
  }
  EFI_FILE_INFO *Info = static_cast<EFI_FILE_INFO *>(AllocatePool(InfoSize));
  if (Info == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  // The record holds a size only when the read succeeded.
  if (!EFI_ERROR(Status)) {
    *Size = Info->FileSize;
  }
  FreePool(Info);
  return Status;
}

namespace {

// Opens the file named by the file-path node at RemainingDevicePath on
// the file system of Handle. On failure *Reader is closed.
EFI_STATUS OpenVolumeFile(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, FileReader *Reader) {
  *Reader = FileReader();
  // Further file-path nodes after the first are not part of the name.
  CHAR16 *Name = FileNodeName(RemainingDevicePath);
  if (Name == nullptr) {
    return DevicePathNodeLength(RemainingDevicePath) < SIZE_OF_FILEPATH_DEVICE_PATH + sizeof(CHAR16)
               ? EFI_INVALID_PARAMETER
               : EFI_OUT_OF_RESOURCES;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Fs),
                                        gTarnbootImageHandle, Handle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    Reader->Volume = Handle;
    Status = Fs->OpenVolume(Fs, &Reader->Root);
  }
  if (!EFI_ERROR(Status)) {
    Status = Reader->Root->Open(Reader->Root, &Reader->File, Name, EFI_FILE_MODE_READ, 0);
  }
  if (!EFI_ERROR(Status)) {
    Status = FileSizeOf(Reader->File, &Reader->Size);
  }
  if (!EFI_ERROR(Status) && Reader->Size > MAX_UINTN) {
    Status = EFI_BAD_BUFFER_SIZE;
  }
  FreePool(Name);
  if (EFI_ERROR(Status)) {
    CloseFileReader(Reader);
  }
  return Status;
}

// Reads the opened file into new pages; *ImageSize is set as soon as the
// size is known.
EFI_STATUS ReadWholeFile(FileReader *Reader, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                         UINTN *ImageSize) {
  *ImageSize = (UINTN)Reader->Size;
  EFI_PHYSICAL_ADDRESS Address = *Image;
  EFI_STATUS Status = AllocateFilePages(Type, *ImageSize, &Address, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = ReadFileAt(Reader, 0, reinterpret_cast<VOID *>(Address), *ImageSize);
  if (EFI_ERROR(Status)) {
    ReleaseFilePages(Address, *ImageSize);
    return Status;
  }
  *Image = Address;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FileSystemLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                                EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  FileReader Reader;
  EFI_STATUS Status = OpenVolumeFile(Handle, RemainingDevicePath, &Reader);
  if (!EFI_ERROR(Status)) {
    Status = ReadWholeFile(&Reader, Type, Image, ImageSize);
    CloseFileReader(&Reader);
  }
  return Status;
}

// ---- Firmware volume ----

BOOLEAN FirmwareVolumeLoaderSupports(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                     const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return IsNode(RemainingDevicePath, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP);
}

namespace {

// One volume: the file's PE32 section when it has one, else the whole file.
EFI_STATUS LoadFromVolume(const EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv, const EFI_GUID *Name, EFI_ALLOCATE_TYPE Type,
                          EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  VOID *Section = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  EFI_STATUS Status = Fv->ReadSection(Fv, Name, EFI_SECTION_PE32, 0, &Section, &Size, &Authentication);
  if (!EFI_ERROR(Status)) {
    Status = CopyIntoNewPages(Section, Size, Type, Image, ImageSize);
    FreePool(Section);
    return Status;
  }
  EFI_FV_FILETYPE FoundType = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  Size = 0;
  Status = Fv->ReadFile(Fv, Name, nullptr, &Size, &FoundType, &Attributes, &Authentication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *ImageSize = Size;
  EFI_PHYSICAL_ADDRESS Address = *Image;
  Status = AllocateFilePages(Type, Size, &Address, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Buffer = reinterpret_cast<VOID *>(Address);
  UINTN ReadSize = Size;
  Status = Fv->ReadFile(Fv, Name, &Buffer, &ReadSize, &FoundType, &Attributes, &Authentication);
  if (!EFI_ERROR(Status) && (Buffer != reinterpret_cast<VOID *>(Address) || ReadSize != Size)) {
    Status = EFI_DEVICE_ERROR;  // the volume did not fill the pages it was given
  }
  if (EFI_ERROR(Status)) {
    ReleaseFilePages(Address, Size);
    return Status;
  }
  *Image = Address;
  *ImageSize = Size;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FirmwareVolumeLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                    const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                                    EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (DevicePathNodeLength(RemainingDevicePath) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID Name;
  CopyMem(&Name, reinterpret_cast<const UINT8 *>(RemainingDevicePath) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
          sizeof(Name));
  UINTN Count = 0;
  EFI_HANDLE *Volumes = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Volumes);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "FAIL to find Firmware Volume\n"));
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
    Status = gBS->HandleProtocol(Volumes[Index], &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Fv));
    if (EFI_ERROR(Status)) {
      continue;
    }
    Status = LoadFromVolume(Fv, &Name, Type, Image, ImageSize);
    if (!EFI_ERROR(Status)) {
      break;
    }
  }
  FreePool(Volumes);
  return Status;
}

// ---- Memory-mapped range ----

BOOLEAN MemoryMappedLoaderSupports(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                   const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return IsMemoryMappedNode(DevicePath) || IsMemoryMappedNode(RemainingDevicePath);
}

namespace {

// The range the memory-mapped node of the path names.
EFI_STATUS MemoryRangeOf(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                         UINT64 *Start, UINT64 *Size) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = IsMemoryMappedNode(RemainingDevicePath) ? RemainingDevicePath : DevicePath;
  if (!IsMemoryMappedNode(Node) || DevicePathNodeLength(Node) < sizeof(MEMMAP_DEVICE_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 First = ReadU64(Node, offsetof(MEMMAP_DEVICE_PATH, StartingAddress));
  UINT64 End = ReadU64(Node, offsetof(MEMMAP_DEVICE_PATH, EndingAddress));
  // The byte at End is not part of the range; an end below the start is
  // no range at all, not a huge one.
  if (End <= First || End - First > MAX_UINTN) {
    return EFI_INVALID_PARAMETER;
  }
  *Start = First;
  *Size = End - First;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MemoryMappedLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                  const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                                  EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  UINT64 Start = 0;
  UINT64 Size = 0;
  EFI_STATUS Status = MemoryRangeOf(DevicePath, RemainingDevicePath, &Start, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return CopyIntoNewPages(reinterpret_cast<const VOID *>((UINTN)Start), (UINTN)Size, Type, Image, ImageSize);
}

// ---- Load-file protocol (network boot) ----

BOOLEAN LoadFileLoaderSupports(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                               const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return RemainingDevicePath != nullptr && IsDevicePathEnd(RemainingDevicePath) &&
         HandleHas(Handle, &gEfiPxeBaseCodeProtocolGuid);
}

EFI_STATUS LoadFileLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                              const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                              EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  // The protocol takes a non-const path but only reads it.
  EFI_DEVICE_PATH_PROTOCOL *FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(RemainingDevicePath);
  for (UINTN Restarts = 0;; Restarts++) {
    EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, reinterpret_cast<VOID **>(&LoadFile));
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINTN Size = 0;
    Status = LoadFile->LoadFile(LoadFile, FilePath, TRUE, &Size, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      EFI_PHYSICAL_ADDRESS Address = *Image;
      Status = AllocateFilePages(Type, Size, &Address, FALSE);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      UINTN Loaded = Size;
      Status = LoadFile->LoadFile(LoadFile, FilePath, TRUE, &Loaded, reinterpret_cast<VOID *>(Address));
      if (!EFI_ERROR(Status) && (Loaded == 0 || Loaded > Size)) {
        Status = EFI_DEVICE_ERROR;
      }
      if (!EFI_ERROR(Status)) {
        *Image = Address;
        *ImageSize = Loaded;
        return EFI_SUCCESS;
      }
      ReleaseFilePages(Address, Size);
    } else if (!EFI_ERROR(Status)) {
      // Success without a buffer delivered nothing.
      Status = EFI_LOAD_ERROR;
    }
    if (Status != EFI_ALREADY_STARTED) {
      return Status;
    }
    // Someone else runs the base code; stop it and try again, but only so
    // often: a base code that stays started must not hold the boot.
    if (Restarts >= LOAD_FILE_MAX_RESTARTS) {
      return Status;
    }
    EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
    EFI_STATUS PxeStatus = gBS->LocateProtocol(&gEfiPxeBaseCodeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Pxe));
    if (EFI_ERROR(PxeStatus)) {
      return PxeStatus;
    }
    PxeStatus = Pxe->Stop(Pxe);
    if (EFI_ERROR(PxeStatus)) {
      return PxeStatus;
    }
  }
}

// ---- USB short forms ----

BOOLEAN UsbShortFormMatches(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsUsbNode(Node);
}

namespace {

BOOLEAN UsbNodesMatch(const EFI_DEVICE_PATH_PROTOCOL *Short, const EFI_DEVICE_PATH_PROTOCOL *Device) {
  // Fields are read at the offsets of the device's node, so both nodes
  // must be of the same kind and long enough for them.
  if (DevicePathSubType(Short) != DevicePathSubType(Device)) {
    return FALSE;
  }
  UINTN ShortLength = DevicePathNodeLength(Short);
  UINTN DeviceLength = DevicePathNodeLength(Device);
  if (DevicePathSubType(Device) == MSG_USB_WWID_DP) {
    // Serial numbers must be equal, not one a prefix of the other.
    if (ShortLength < sizeof(USB_WWID_DEVICE_PATH) || DeviceLength != ShortLength) {
      return FALSE;
    }
    return ReadU16(Short, 6) == ReadU16(Device, 6) && ReadU16(Short, 8) == ReadU16(Device, 8) &&
           CompareMem(reinterpret_cast<const UINT8 *>(Short) + 10, reinterpret_cast<const UINT8 *>(Device) + 10,
                      ShortLength - 10) == 0;
  }
  if (ShortLength < sizeof(USB_CLASS_DEVICE_PATH) || DeviceLength < sizeof(USB_CLASS_DEVICE_PATH)) {
    return FALSE;
  }
  const UINTN Wide[] = {4, 6};
  for (UINTN Offset : Wide) {
    UINT16 Want = ReadU16(Short, Offset);
    if (Want != 0xFFFF && Want != ReadU16(Device, Offset)) {
      return FALSE;
    }
  }
  for (UINTN Offset = 8; Offset <= 10; Offset++) {
    UINT8 Want = reinterpret_cast<const UINT8 *>(Short)[Offset];
    if (Want != 0xFF && Want != reinterpret_cast<const UINT8 *>(Device)[Offset]) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

EFI_STATUS UsbShortFormExpand(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle,
                              const EFI_DEVICE_PATH_PROTOCOL **FullDevicePath) {
  return FindDeviceForShortForm(&gEfiUsbIoProtocolGuid, Node, UsbShortFormMatches, UsbNodesMatch, Handle, FullDevicePath);
}

// ---- Hard-drive short form ----

BOOLEAN HardDriveShortFormMatches(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNode(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

namespace {

// Signature type, signature and partition number equal; start, size and
// format are not compared.
BOOLEAN HardDriveNodesMatch(const EFI_DEVICE_PATH_PROTOCOL *Short, const EFI_DEVICE_PATH_PROTOCOL *Device) {
  if (DevicePathNodeLength(Device) < sizeof(HARDDRIVE_DEVICE_PATH)) {
    return FALSE;
  }
  const UINT8 *Want = reinterpret_cast<const UINT8 *>(Short);
  const UINT8 *Have = reinterpret_cast<const UINT8 *>(Device);
  return Want[offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)] == Have[offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)] &&
         CompareMem(Want + offsetof(HARDDRIVE_DEVICE_PATH, Signature),
                    Have + offsetof(HARDDRIVE_DEVICE_PATH, Signature), 16) == 0 &&
         ReadU32(Want, offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber)) ==
             ReadU32(Have, offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber));
}

}  // namespace

EFI_STATUS HardDriveShortFormExpand(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle,
                                    const EFI_DEVICE_PATH_PROTOCOL **FullDevicePath) {
  if (DevicePathNodeLength(Node) < sizeof(HARDDRIVE_DEVICE_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  return FindDeviceForShortForm(&gEfiDiskIoProtocolGuid, Node, HardDriveShortFormMatches, HardDriveNodesMatch,
                                Handle, FullDevicePath);
}

// ---- Reads at any offset ----

EFI_STATUS OpenFileReader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, FileReader *Reader) {
  if (Reader == nullptr || DevicePath == nullptr || !IsDevicePathValid(DevicePath, 0) ||
      IsDevicePathEnd(DevicePath)) {
    return EFI_INVALID_PARAMETER;
  }
  *Reader = FileReader();
  EFI_DEVICE_PATH_PROTOCOL *Work = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_STATUS Status = ResolveDevicePathCopy(DevicePath, &Work, &Handle, &Remaining);
  if (!EFI_ERROR(Status)) {
    // The loaders are asked in the table's order: a path the file system
    // does not take but the memory-mapped loader does is a range.
    if (FileSystemLoaderSupports(Work, Handle, Remaining)) {
      Status = OpenVolumeFile(Handle, Remaining, Reader);
    } else if (!FirmwareVolumeLoaderSupports(Work, Handle, Remaining) &&
               MemoryMappedLoaderSupports(Work, Handle, Remaining)) {
      UINT64 Start = 0;
      Status = MemoryRangeOf(Work, Remaining, &Start, &Reader->Size);
      Reader->Memory = reinterpret_cast<const UINT8 *>((UINTN)Start);
    } else {
      Status = EFI_UNSUPPORTED;
    }
  }
  FreePool(Work);
  return Status;
}

EFI_STATUS ReadFileAt(FileReader *Reader, UINT64 Offset, VOID *Buffer, UINTN Length) {
  if (Reader == nullptr || Offset > Reader->Size || Length > Reader->Size - Offset ||
      (Reader->File == nullptr && Reader->Memory == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Reader->Memory != nullptr) {
    CopyMem(Buffer, Reader->Memory + Offset, Length);
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = Reader->File->SetPosition(Reader->File, Offset);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN ReadSize = Length;
  Status = Reader->File->Read(Reader->File, &ReadSize, Buffer);
  if (!EFI_ERROR(Status) && ReadSize != Length) {
    Status = EFI_DEVICE_ERROR;  // a short read would hand out a truncated image
  }
  return Status;
}

VOID CloseFileReader(FileReader *Reader) {
  if (Reader->File != nullptr) {
    (void)Reader->File->Close(Reader->File);
  }
  if (Reader->Root != nullptr) {
    (void)Reader->Root->Close(Reader->Root);
  }
  if (Reader->Volume != nullptr) {
    (void)gBS->CloseProtocol(Reader->Volume, &gEfiSimpleFileSystemProtocolGuid, gTarnbootImageHandle,
                             Reader->Volume);
  }
  *Reader = FileReader();
}

// ---- Pages ----

EFI_STATUS AllocateFilePages(EFI_ALLOCATE_TYPE Type, UINTN Size, EFI_PHYSICAL_ADDRESS *Address,
                             BOOLEAN AllowFallBack) {
  if (Size == 0) {
    return EFI_INVALID_PARAMETER;  // nothing to hold; zero pages cannot be allocated or freed
  }
  EFI_PHYSICAL_ADDRESS Memory = *Address;
  EFI_STATUS Status = AllocatePagesOfType(Type, EfiBootServicesCode, EFI_SIZE_TO_PAGES(Size), &Memory);
  // Firmware answers "no room below that address" with either status.
  if (Type == AllocateMaxAddress && Status == EFI_NOT_FOUND) {
    Status = EFI_OUT_OF_RESOURCES;
  }
  if (Status == EFI_OUT_OF_RESOURCES && Type != AllocateAnyPages && AllowFallBack) {
    Memory = *Address;
    Status = AllocatePagesOfType(AllocateAnyPages, EfiBootServicesCode, EFI_SIZE_TO_PAGES(Size), &Memory);
  }
  if (!EFI_ERROR(Status)) {
    *Address = Memory;
  }
  return Status;
}

// ---- Tables ----

constinit const FileLoader gFileLoaders[] = {
    {FileSystemLoaderSupports, FileSystemLoaderLoad},
    {FirmwareVolumeLoaderSupports, FirmwareVolumeLoaderLoad},
    {MemoryMappedLoaderSupports, MemoryMappedLoaderLoad},
    {LoadFileLoaderSupports, LoadFileLoaderLoad},
    {TftpLoaderSupports, TftpLoaderLoad},
    {AndroidBootImageLoaderSupports, AndroidBootImageLoaderLoad},
};
constinit const UINTN gFileLoaderCount = sizeof(gFileLoaders) / sizeof(gFileLoaders[0]);

// USB is checked before the hard drive for every node.
constinit const ShortFormExpander gShortFormExpanders[] = {
    {UsbShortFormMatches, UsbShortFormExpand},
    {HardDriveShortFormMatches, HardDriveShortFormExpand},
};
constinit const UINTN gShortFormExpanderCount = sizeof(gShortFormExpanders) / sizeof(gShortFormExpanders[0]);
