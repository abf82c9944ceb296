// Small helpers of the network library: address and mask arithmetic, a
// random seed, list primitives, driver-model helpers, and the link address
// of a network controller with its text form. Addresses are 32-bit values in
// host byte order.
#pragma once

#include "netlib/ServiceChild.h"
#include "runtime/ByteOrder.h"
#include "runtime/List.h"
#include "uefi/Uefi.h"

struct EFI_SIMPLE_NETWORK_PROTOCOL;
struct EFI_DRIVER_BINDING_PROTOCOL;

// Entries of gNetPrefixMask; MaskToPrefixLength gives this for a mask that
// is not a contiguous prefix.
#define NET_PREFIX_MASK_COUNT 33
#define NET_PREFIX_INVALID 33

// Entry n has the n most significant bits set.
inline constexpr UINT32 gNetPrefixMask[NET_PREFIX_MASK_COUNT] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xF8000000, 0xFC000000,
    0xFE000000, 0xFF000000, 0xFF800000, 0xFFC00000, 0xFFE00000, 0xFFF00000, 0xFFF80000,
    0xFFFC0000, 0xFFFE0000, 0xFFFF0000, 0xFFFF8000, 0xFFFFC000, 0xFFFFE000, 0xFFFFF000,
    0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00, 0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0, 0xFFFFFFE0,
    0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF};

// Classful address classes, from the first byte of an address.
enum NetAddressClass : UINT32 {
  NetClassA = 1,
  NetClassB = 2,
  NetClassC = 3,
  NetClassD = 4,  // multicast
  NetClassE = 5,  // reserved
};

// 0..32, or NET_PREFIX_INVALID when Mask is not a contiguous prefix.
UINT32 MaskToPrefixLength(UINT32 Mask);
// Inline: the datapath classifies addresses of every datagram.
inline NetAddressClass AddressClass(UINT32 Address) {
  UINT8 FirstByte = (UINT8)(Address >> 24);
  if (FirstByte <= 127) {
    return NetClassA;
  }
  if (FirstByte <= 191) {
    return NetClassB;
  }
  if (FirstByte <= 223) {
    return NetClassC;
  }
  return FirstByte <= 239 ? NetClassD : NetClassE;
}
// Mask 0 means the classful mask. False for 0, multicast, reserved, and the
// subnet's own and broadcast addresses.
BOOLEAN IsUnicastAddress(UINT32 Address, UINT32 Mask);

// An address as the protocols carry it (network order bytes) to the host
// order value of these helpers, and back.
inline UINT32 Ip4AddressToHost(const EFI_IPv4_ADDRESS &Address) {
  return LoadBe32(Address.Addr);
}
inline EFI_IPv4_ADDRESS Ip4AddressFromHost(UINT32 Address) {
  EFI_IPv4_ADDRESS Result;
  StoreBe32(Result.Addr, Address);
  return Result;
}

// A seed from the real-time clock and the monotonic count.
UINT32 RandomSeed();

// Unlinks and returns the first node, or null when the list is empty.
inline LIST_ENTRY *ListTakeFirst(LIST_ENTRY *Head) {
  if (IsListEmpty(Head)) {
    return nullptr;
  }
  LIST_ENTRY *First = Head->ForwardLink;
  RemoveEntryList(First);
  return First;
}
// Links NewEntry just before Existing (before a head means at the tail).
VOID ListInsertBefore(LIST_ENTRY *Existing, LIST_ENTRY *NewEntry);

typedef EFI_STATUS(EFIAPI *DestroyListEntryFunction)(LIST_ENTRY *Entry, VOID *Context);

// Calls Function for the entries of List until a whole walk removes none;
// Function may remove the entry it is called for. *Remaining, when asked, is
// the number of entries left. The first error of Function is returned at once.
[[nodiscard]] EFI_STATUS DestroyAllInList(LIST_ENTRY *List, DestroyListEntryFunction Function, VOID *Context,
                                          UINTN *Remaining OPTIONAL);

// True when Handle is among the first Count entries of Handles.
BOOLEAN HandleInBuffer(EFI_HANDLE Handle, UINTN Count, const EFI_HANDLE *Handles OPTIONAL);

// Disconnects and uninstalls every driver binding (and its component names)
// that belongs to Image.
[[nodiscard]] EFI_STATUS UnloadDriverProtocols(EFI_HANDLE Image);

// The handle carrying the simple network protocol for Handle: itself, or the
// nearest one along its device path; null when none. *Snp, when asked, is
// the protocol.
EFI_HANDLE FindSnpHandle(EFI_HANDLE Handle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp OPTIONAL);

// The VLAN identifier in Handle's device path, 0 when none.
UINT16 FindVlanId(EFI_HANDLE Handle);

// The link (hardware) address of the controller behind ServiceHandle, from
// its simple network protocol or else through a managed network child.
[[nodiscard]] EFI_STATUS GetLinkAddress(EFI_HANDLE ServiceHandle, EFI_MAC_ADDRESS *Address,
                                        UINT32 *AddressSize);

// The link address as upper-case hex digits, with "\VVVV" (hex VLAN
// identifier) appended on a VLAN. *Text is a pool allocation the caller
// frees.
[[nodiscard]] EFI_STATUS LinkAddressText(EFI_HANDLE ServiceHandle, EFI_HANDLE Image, CHAR16 **Text);

// Whether the driver whose binding is on DriverHandle runs on Controller.
typedef BOOLEAN (*NET_DRIVER_STARTED)(EFI_HANDLE Controller, EFI_HANDLE DriverHandle);

// Installs Binding for image Image on a handle of its own (an image may
// carry several drivers: Binding's ImageHandle and DriverBindingHandle are
// set) and connects it to every controller that already carries Protocol;
// *Connected is the number on which Started holds after. Only a failed
// install is an error: controllers that come later the firmware connects.
[[nodiscard]] EFI_STATUS InstallStackDriver(EFI_HANDLE Image, EFI_DRIVER_BINDING_PROTOCOL *Binding,
                                            const EFI_GUID *Protocol, NET_DRIVER_STARTED Started, UINTN *Connected);

// The controller that opened Protocol on Child by driver, or null.
EFI_HANDLE FindDriverOwner(EFI_HANDLE Child, const EFI_GUID *Protocol);
