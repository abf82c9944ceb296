#include "netlib/NetAddress.h"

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
    Mask = gNetPrefixMask[8 * Class];
  }
  UINT32 Host = Address & ~Mask;
  return (Host != 0 && Host != ~Mask) ? TRUE : FALSE;
}
