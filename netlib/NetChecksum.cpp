// The Internet checksum (RFC 1071) over memory and over packet buffers.
//
// The ones'-complement sum does not depend on how the words are grouped:
// adding 32-bit words (two 16-bit words each, since 2^16 is 1 modulo 0xFFFF)
// into a 64-bit accumulator and folding at the end gives exactly the folded
// 16-bit-word sum, including the 0 / 0xFFFF distinction (the result is 0 only
// when every byte is 0). A 64-bit accumulator cannot overflow for any 32-bit
// length, where a 32-bit one would lose carries past 128 KiB.
#include "netlib/NetChecksum.h"

#include "netlib/NetCheck.h"

// Native-order loads from memory whose alignment the caller guarantees.
static inline UINT32 NetLoad32(const UINT8 *Pointer) {
  UINT32 Value;
  __builtin_memcpy(&Value, __builtin_assume_aligned(Pointer, 4), sizeof(Value));
  return Value;
}

static inline UINT16 NetLoad16(const UINT8 *Pointer) {
  UINT16 Value;
  __builtin_memcpy(&Value, __builtin_assume_aligned(Pointer, 2), sizeof(Value));
  return Value;
}

// A 16-bit word whose first memory byte is First and second is Second.
static inline UINT16 NetWord(UINT8 First, UINT8 Second) {
  const UINT8 Bytes[2] = {First, Second};
  UINT16 Value;
  __builtin_memcpy(&Value, Bytes, sizeof(Value));
  return Value;
}

static inline UINT16 NetSwap16(UINT16 Value) {
  return (UINT16)((Value << 8) | (Value >> 8));
}

// Words per inner round: keeps several independent additions in flight.
#define NET_CHECKSUM_UNROLL 8

UINT16 NetBlockChecksum(const UINT8 *Bulk, UINT32 Len) {
  UINT64 Sum = 0;
  BOOLEAN Swapped = FALSE;

  // At an odd address, sum the bytes shifted by one (a zero byte in front)
  // so the loads align; that multiplies the sum by 256 modulo 0xFFFF, which a
  // byte swap of the folded result undoes.
  if (Len > 0 && ((UINTN)Bulk & 1) != 0) {
    Sum += NetWord(0, Bulk[0]);
    Bulk++;
    Len--;
    Swapped = TRUE;
  }
  if (Len >= 2 && ((UINTN)Bulk & 2) != 0) {
    Sum += NetLoad16(Bulk);
    Bulk += 2;
    Len -= 2;
  }

  UINT32 Words = Len / 4;
  UINT32 Index = 0;
  // Short runs (a header) skip the lanes.
  if (Words >= NET_CHECKSUM_UNROLL) {
    UINT64 Partial[NET_CHECKSUM_UNROLL] = {};
    for (; Index + NET_CHECKSUM_UNROLL <= Words; Index += NET_CHECKSUM_UNROLL) {
      const UINT8 *Base = Bulk + (UINTN)Index * 4;
      for (UINT32 Lane = 0; Lane < NET_CHECKSUM_UNROLL; Lane++) {
        Partial[Lane] += NetLoad32(Base + Lane * 4);
      }
    }
    for (UINT32 Lane = 0; Lane < NET_CHECKSUM_UNROLL; Lane++) {
      // A lane holds at most 2^27 words below 2^32: no lane or total overflows.
      Sum += Partial[Lane];
    }
  }
  for (; Index < Words; Index++) {
    Sum += NetLoad32(Bulk + (UINTN)Index * 4);
  }
  Bulk += (UINTN)Words * 4;
  Len -= Words * 4;

  if (Len >= 2) {
    Sum += NetLoad16(Bulk);
    Bulk += 2;
    Len -= 2;
  }
  if (Len == 1) {
    Sum += NetWord(Bulk[0], 0);
  }

  while ((Sum >> 16) != 0) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return Swapped ? NetSwap16((UINT16)Sum) : (UINT16)Sum;
}

UINT16 NetChecksumAdd(UINT16 Checksum1, UINT16 Checksum2) {
  UINT32 Sum = (UINT32)Checksum1 + Checksum2;
  if (Sum > 0xFFFF) {
    Sum = (Sum & 0xFFFF) + 1;
  }
  return (UINT16)Sum;
}

UINT16 NetBufferChecksum(NetBuffer *Nbuf) {
  NetCheckBuffer(Nbuf);
  UINT16 TotalSum = 0;
  UINT32 Offset = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const NetBlockOp *Op = &Nbuf->BlockOp[Index];
    if (Op->Size == 0) {
      continue;
    }
    UINT16 BlockSum = NetBlockChecksum(Op->Head, Op->Size);
    // After an odd number of bytes this block's words pair up one byte off.
    if ((Offset & 1) != 0) {
      BlockSum = NetSwap16(BlockSum);
    }
    TotalSum = NetChecksumAdd(BlockSum, TotalSum);
    Offset += Op->Size;
  }
  return TotalSum;
}
