// Byte swaps and network/host order conversion. Both targets are
// little-endian, so host to network order is a swap.
#pragma once

#include "uefi/Base.h"

constexpr UINT16 SwapBytes16(UINT16 Value) {
  return (UINT16)((Value >> 8) | (Value << 8));
}
constexpr UINT32 SwapBytes32(UINT32 Value) {
  return ((Value & 0x000000FFu) << 24) | ((Value & 0x0000FF00u) << 8) | ((Value & 0x00FF0000u) >> 8) |
         ((Value & 0xFF000000u) >> 24);
}
constexpr UINT64 SwapBytes64(UINT64 Value) {
  return ((UINT64)SwapBytes32((UINT32)Value) << 32) | SwapBytes32((UINT32)(Value >> 32));
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "both targets are little-endian");

#define HTONS(Value) SwapBytes16((UINT16)(Value))
#define NTOHS(Value) SwapBytes16((UINT16)(Value))
#define HTONL(Value) SwapBytes32((UINT32)(Value))
#define NTOHL(Value) SwapBytes32((UINT32)(Value))
