// IPv4 address and mask arithmetic: prefix masks, classful classes,
// unicast checks, and the conversion between the protocols' byte arrays
// and the host-order 32-bit values these helpers take.
#pragma once

#include "runtime/ByteOrder.h"
#include "uefi/Uefi.h"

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
