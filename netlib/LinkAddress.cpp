#include "netlib/LinkAddress.h"

#include "netlib/ServiceChild.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "uefi/DevicePathProtocols.h"
#include "uefi/ManagedNetwork.h"
#include "uefi/SimpleNetwork.h"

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
    if (Header->Type == MESSAGING_DEVICE_PATH && Header->SubType == MSG_VLAN_DP &&
        Length >= sizeof(VLAN_DEVICE_PATH)) {
      UINT16 VlanId;
      CopyMem(&VlanId, Node + offsetof(VLAN_DEVICE_PATH, VlanId), sizeof(VlanId));
      return VlanId;
    }
    Node += Length;
  }
}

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
    Status = Mnp->GetModeData(Mnp, nullptr, Mode);
    // An unconfigured child still reports the link's mode data.
    if (Status == EFI_NOT_STARTED) {
      Status = EFI_SUCCESS;
    }
  }
  (void)DropServiceChild(Service, Service, &gEfiManagedNetworkServiceBindingProtocolGuid, Child);
  return Status;
}

EFI_STATUS GetLinkAddress(EFI_HANDLE ServiceHandle, EFI_MAC_ADDRESS *Address, UINT32 *AddressSize) {
  if (Address == nullptr || AddressSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_SIMPLE_NETWORK_MODE ModeData = {};
  const EFI_SIMPLE_NETWORK_MODE *Mode = &ModeData;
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
  CopyMem(Address->Addr, Mode->CurrentAddress.Addr, Mode->HwAddressSize);
  return EFI_SUCCESS;
}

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
    for (int Shift = 12; Shift >= 0; Shift -= 4) {
      *Out++ = HexDigit((VlanId >> Shift) & 0xF);
    }
  }
  *Out = 0;
  *Text = Buffer;
  return EFI_SUCCESS;
}
