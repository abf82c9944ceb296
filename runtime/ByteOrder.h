// Byte swaps, network/host order conversion, and big-endian loads and
// stores at any address. Both targets are little-endian, so host to
// network order is a swap.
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

// A wire field may sit at any offset and the images are built for strict
// alignment, so these go a byte at a time.
inline UINT16 LoadBe16(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT16)((Bytes[0] << 8) | Bytes[1]);
}
inline UINT32 LoadBe32(const VOID *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) | Bytes[3];
}
inline VOID StoreBe16(VOID *Address, UINT16 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  Bytes[0] = (UINT8)(Value >> 8);
  Bytes[1] = (UINT8)Value;
}
inline VOID StoreBe32(VOID *Address, UINT32 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  Bytes[0] = (UINT8)(Value >> 24);
  Bytes[1] = (UINT8)(Value >> 16);
  Bytes[2] = (UINT8)(Value >> 8);
  Bytes[3] = (UINT8)Value;
}
