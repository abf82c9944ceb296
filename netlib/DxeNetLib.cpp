#include "netlib/DxeNetLib.h"

#include "runtime/ByteOrder.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "uefi/ComponentName.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/DriverBinding.h"
#include "uefi/ManagedNetwork.h"
#include "uefi/SimpleNetwork.h"

UINT32 MaskToPrefixLength(UINT32 Mask) {
  for (UINT32 Index = 0; Index < NET_PREFIX_MASK_COUNT; Index++) {
    if (gNetPrefixMask[Index] == Mask) {
      return Index;
    }
  }
  return NET_PREFIX_INVALID;
}

BOOLEAN IsUnicastAddress(UINT32 Address, UINT32 Mask) {
  NetAddressClass Class = AddressClass(Address);
  if (Address == 0 || Class > NetClassC) {
    return FALSE;
  }
  if (Mask == 0) {
    // Classes A to C are 1 to 3, so 8 * Class is the classful prefix length (8, 16 or 24). The
    // class check above keeps the index within the table.
    Mask = gNetPrefixMask[8 * Class];
  }
  UINT32 Host = Address & ~Mask;
  return (Host != 0 && Host != ~Mask) ? TRUE : FALSE;
}

UINT32 RandomSeed() {
  EFI_TIME Time = {};
  // A clock that fails still leaves the monotonic count to vary the seed.
  (void)gRT->GetTime(&Time, nullptr);
  UINT32 Seed = ((~(UINT32)Time.Hour & 0xFF) << 24) | ((UINT32)Time.Day << 16) | ((UINT32)Time.Minute << 8) |
                (UINT32)Time.Second;
  Seed ^= (UINT32)Time.Nanosecond ^ ((UINT32)Time.Year << 7);
  UINT64 Monotonic = 0;
  (void)gBS->GetNextMonotonicCount(&Monotonic);
  // The low half of the count makes calls within one clock reading differ.
  return Seed + (UINT32)Monotonic;
}

VOID ListInsertBefore(LIST_ENTRY *Existing, LIST_ENTRY *NewEntry) {
  NewEntry->BackLink = Existing->BackLink;
  NewEntry->ForwardLink = Existing;
  // The old predecessor is reached through Existing->BackLink, so this must run before that link
  // is overwritten.
  Existing->BackLink->ForwardLink = NewEntry;
  Existing->BackLink = NewEntry;
}

static BOOLEAN ListContains(const LIST_ENTRY *List, const LIST_ENTRY *Entry) {
  LIST_FOR_EACH(Node, List) {
    if (Node == Entry) {
      return TRUE;
    }
  }
  return FALSE;
}

// After each call the walk goes on from the entry if it is still linked, or restarts at the head.
// Entries that stay are therefore visited more than once, and Function must tolerate that.
EFI_STATUS DestroyAllInList(LIST_ENTRY *List, DestroyListEntryFunction Function, VOID *Context,
                            UINTN *Remaining) {
  if (List == nullptr || Function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Previous = 0;
  for (;;) {
    LIST_ENTRY *Entry = List->ForwardLink;
    while (Entry != List) {
      EFI_STATUS Status = Function(Entry, Context);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // Entry may be gone (and freed): compare it, never read it, then.
      Entry = ListContains(List, Entry) ? Entry->ForwardLink : List->ForwardLink;
    }
    UINTN Count = ListLength(List);
    // Previous starts at 0, so a list emptied by the first walk ends here at once. If two entries
    // stay, the first walk compares 2 with 0 and a second walk is needed to see 2 again.
    if (Count == Previous) {
      if (Remaining != nullptr) {
        *Remaining = Count;
      }
      return EFI_SUCCESS;
    }
    Previous = Count;
  }
}

BOOLEAN HandleInBuffer(EFI_HANDLE Handle, UINTN Count, const EFI_HANDLE *Handles) {
  if (Count == 0 || Handles == nullptr) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Handles[Index] == Handle) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS InstallStackDriver(EFI_HANDLE Image, EFI_DRIVER_BINDING_PROTOCOL *Binding, const EFI_GUID *Protocol,
                              NET_DRIVER_STARTED Started, UINTN *Connected) {
  *Connected = 0;
  Binding->ImageHandle = Image;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, Binding);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Binding->DriverBindingHandle = Handle;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(Protocol), nullptr, &Count, &Handles))) {
    return EFI_SUCCESS;  // none yet: the firmware connects later ones
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_HANDLE Drivers[] = {Handle, nullptr};
    (void)gBS->ConnectController(Handles[Index], Drivers, nullptr, FALSE);
    if (Started(Handles[Index], Handle)) {
      (*Connected)++;
    }
  }
  FreePool(Handles);
  return EFI_SUCCESS;
}

EFI_HANDLE FindDriverOwner(EFI_HANDLE Child, const EFI_GUID *Protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Child, Protocol, &Info, &Count))) {
    return nullptr;
  }
  EFI_HANDLE Owner = nullptr;
  for (UINTN Index = 0; Index < Count; Index++) {
    // Tested as a bit because a driver may combine BY_DRIVER with EXCLUSIVE.
    if ((Info[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      Owner = Info[Index].ControllerHandle;
      break;
    }
  }
  FreePool(Info);
  return Owner;
}

// Uninstalls Protocol from Target when Source carries it.
static VOID UninstallIfPresent(EFI_HANDLE Source, EFI_HANDLE Target, const EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  // Uninstalling needs the exact interface pointer, so it is looked up first.
  if (!EFI_ERROR(gBS->HandleProtocol(Source, Protocol, &Interface))) {
    (void)gBS->UninstallProtocolInterface(Target, Protocol, Interface);
  }
}

EFI_STATUS UnloadDriverProtocols(EFI_HANDLE Image) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDriverBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding))) ||
        Binding->ImageHandle != Image) {
      continue;
    }
    EFI_HANDLE BindingHandle = Binding->DriverBindingHandle;
    // Every handle is tried, since nothing here records which ones the driver manages, and the
    // results are ignored. This has to precede the uninstall because disconnecting works through
    // the binding's Stop.
    for (UINTN Controller = 0; Controller < Count; Controller++) {
      (void)gBS->DisconnectController(Handles[Controller], BindingHandle, nullptr);
    }
    (void)gBS->UninstallProtocolInterface(BindingHandle, &gEfiDriverBindingProtocolGuid, Binding);
    UninstallIfPresent(Handles[Index], BindingHandle, &gEfiComponentNameProtocolGuid);
    UninstallIfPresent(Handles[Index], BindingHandle, &gEfiComponentName2ProtocolGuid);
  }
  FreePool(Handles);
  return EFI_SUCCESS;
}

// The length is stored as two bytes, low one first: 0x04, 0x01 means 260.
static UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINTN)Node->Length[0] | ((UINTN)Node->Length[1] << 8);
}

UINT16 FindVlanId(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))) ||
      Path == nullptr) {
    return 0;
  }
  const auto *Node = reinterpret_cast<const UINT8 *>(Path);
  for (;;) {
    const auto *Header = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node);
    UINTN Length = NodeLength(Header);
    // A node shorter than its header would loop forever: treat it as the end.
    if (Header->Type == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    // The length check keeps the read below inside the node; the first VLAN node found wins.
    if (Header->Type == MESSAGING_DEVICE_PATH && Header->SubType == MSG_VLAN_DP &&
        Length >= sizeof(VLAN_DEVICE_PATH)) {
      UINT16 VlanId;
      // Nodes are packed back to back and may be unaligned, so the field is copied out by bytes.
      CopyMem(&VlanId, Node + offsetof(VLAN_DEVICE_PATH, VlanId), sizeof(VlanId));
      return VlanId;
    }
    Node += Length;
  }
}

// SnpHandle starts as Handle, so a direct hit returns the handle itself; only a miss goes through
// the device path. *Snp is written on success only.
EFI_HANDLE FindSnpHandle(EFI_HANDLE Handle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  EFI_HANDLE SnpHandle = Handle;
  if (EFI_ERROR(
          gBS->HandleProtocol(Handle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Found)))) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (EFI_ERROR(
            gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)))) {
      return nullptr;
    }
    // LocateDevicePath advances its argument: walk a copy of the pointer.
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &Remaining, &SnpHandle)) ||
        EFI_ERROR(gBS->HandleProtocol(SnpHandle, &gEfiSimpleNetworkProtocolGuid,
                                      reinterpret_cast<VOID **>(&Found)))) {
      return nullptr;
    }
  }
  if (Snp != nullptr) {
    *Snp = Found;
  }
  return SnpHandle;
}

// The simple network mode data through a managed network child of Service.
static EFI_STATUS GetModeThroughMnp(EFI_HANDLE Service, EFI_SIMPLE_NETWORK_MODE *Mode) {
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status =
      MakeServiceChild(Service, Service, &gEfiManagedNetworkServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  Status = gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp));
  if (!EFI_ERROR(Status)) {
    // Only the SNP mode is wanted, so no configuration data is requested.
    Status = Mnp->GetModeData(Mnp, nullptr, Mode);
    // An unconfigured child still reports the link's mode data.
    if (Status == EFI_NOT_STARTED) {
      Status = EFI_SUCCESS;
    }
  }
  (void)DropServiceChild(Service, Service, &gEfiManagedNetworkServiceBindingProtocolGuid, Child);
  // The child is dropped whether or not the query worked, and the caller gets the query's status,
  // not the drop's.
  return Status;
}

EFI_STATUS GetLinkAddress(EFI_HANDLE ServiceHandle, EFI_MAC_ADDRESS *Address, UINT32 *AddressSize) {
  if (Address == nullptr || AddressSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_SIMPLE_NETWORK_MODE ModeData = {};
  const EFI_SIMPLE_NETWORK_MODE *Mode = &ModeData;
  // The SNP's live mode is preferred because it needs no child; ModeData is filled only on the
  // other path.
  if (FindSnpHandle(ServiceHandle, &Snp) != nullptr && Snp->Mode != nullptr) {
    Mode = Snp->Mode;
  } else {
    EFI_STATUS Status = GetModeThroughMnp(ServiceHandle, &ModeData);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // A mode that claims more address bytes than the record holds is refused.
  if (Mode->HwAddressSize > sizeof(EFI_MAC_ADDRESS)) {
    return EFI_DEVICE_ERROR;
  }
  *AddressSize = Mode->HwAddressSize;
  // Copies just the reported bytes, so the rest of *Address keeps what the caller had there.
  CopyMem(Address->Addr, Mode->CurrentAddress.Addr, Mode->HwAddressSize);
  return EFI_SUCCESS;
}

// Value must be 0 to 15; 11 gives u'A' + 1, which is B.
static CHAR16 HexDigit(UINTN Value) {
  return (CHAR16)(Value < 10 ? u'0' + Value : u'A' + (Value - 10));
}

EFI_STATUS LinkAddressText(EFI_HANDLE ServiceHandle, EFI_HANDLE Image, CHAR16 **Text) {
  if (Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_MAC_ADDRESS Address = {};
  UINT32 Size = 0;
  EFI_STATUS Status = GetLinkAddress(ServiceHandle, &Address, &Size);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Two digits per byte, a backslash, four VLAN digits and the terminator.
  auto *Buffer = static_cast<CHAR16 *>(AllocateZeroPool(((UINTN)Size + 3) * 4));
  // The size is in bytes: for a 6-byte address (6 + 3) * 4 = 36 bytes, or 18 characters, exactly
  // 12 digits, the backslash, 4 VLAN digits and the terminator.
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Out = Buffer;
  for (UINT32 Index = 0; Index < Size; Index++) {
    *Out++ = HexDigit(Address.Addr[Index] >> 4);
    *Out++ = HexDigit(Address.Addr[Index] & 0xF);
  }
  UINT16 VlanId = FindVlanId(ServiceHandle);
  if (VlanId != 0) {
    *Out++ = u'\\';
    // Takes the highest nibble first and keeps leading zeros, so VLAN 100 (0x64) is written as
    // 0064.
    for (int Shift = 12; Shift >= 0; Shift -= 4) {
      *Out++ = HexDigit((VlanId >> Shift) & 0xF);
    }
  }
  *Out = 0;
  *Text = Buffer;
  return EFI_SUCCESS;
}
