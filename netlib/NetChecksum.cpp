// The Internet checksum (RFC 1071) over memory and over packet buffers.
//
// The ones'-complement sum does not depend on how the words are grouped:
// since 2^16 is 1 modulo 0xFFFF, adding 64-bit words (four 16-bit words
// each) with the carry out of the top bit added back in, and folding at the
// end, gives exactly the folded 16-bit-word sum, including the 0 / 0xFFFF
// distinction (the result is 0 only when every byte is 0). No carry is ever
// dropped, so any 32-bit length is summed right, where a 32-bit accumulator
// of 16-bit words would lose carries past 128 KiB.
#include "netlib/NetChecksum.h"

#include "netlib/NetCheck.h"

// Native-order loads from memory whose alignment the caller guarantees.
static inline UINT64 NetLoad64(const UINT8 *Pointer) {
  UINT64 Value;
  __builtin_memcpy(&Value, __builtin_assume_aligned(Pointer, 8), sizeof(Value));
  return Value;
}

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

// Bytes per inner round: eight words of 64 bits.
#define NET_CHECKSUM_ROUND 64

UINT16 NetBlockChecksum(const UINT8 *Bulk, UINT32 Len) {
  UINT64 Sum = 0;
  BOOLEAN Swapped = FALSE;

  // At an odd address, sum the bytes shifted by one (a zero byte in front)
  // so the loads align; that multiplies the sum by 256 modulo 0xFFFF, which a
  // byte swap of the folded result undoes. Then 2 and 4 bytes up to an
  // 8-byte boundary (the images allow aligned accesses only).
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
  if (Len >= 4 && ((UINTN)Bulk & 4) != 0) {
    Sum += NetLoad32(Bulk);
    Bulk += 4;
    Len -= 4;
  }

  // The carries out of bit 63 collect in the upper half: one add and one
  // add-with-carry per word on both targets. Two sums, of the even and the
  // odd words, so that the additions do not all wait on one another.
  unsigned __int128 Wide = Sum;
  unsigned __int128 Odd = 0;
  for (; Len >= NET_CHECKSUM_ROUND; Len -= NET_CHECKSUM_ROUND, Bulk += NET_CHECKSUM_ROUND) {
    for (UINT32 Word = 0; Word < NET_CHECKSUM_ROUND; Word += 16) {
      Wide += NetLoad64(Bulk + Word);
      Odd += NetLoad64(Bulk + Word + 8);
    }
  }
  // An upper half counts carries, at most one per word: the odd sum adds
  // in without overflow.
  Wide += (UINT64)Odd;
  Wide += (unsigned __int128)(UINT64)(Odd >> 64) << 64;
  // Fewer than 64 bytes left: at most seven words.
  for (UINT32 Run = NET_CHECKSUM_ROUND / 2; Run >= 8; Run /= 2) {
    if (Len >= Run) {
      for (UINT32 Word = 0; Word < Run; Word += 8) {
        Wide += NetLoad64(Bulk + Word);
      }
      Bulk += Run;
      Len -= Run;
    }
  }
  // The carries back in (2^64 is 1 modulo 0xFFFF); a sum that wraps here
  // leaves a small value, so the +1 cannot wrap again.
  UINT64 Carries = (UINT64)(Wide >> 64);
  Sum = (UINT64)Wide + Carries;
  Sum += Sum < Carries;

  // The tail into a 64-bit sum split in halves: no carry is lost.
  UINT64 Tail = 0;
  if (Len >= 4) {
    Tail += NetLoad32(Bulk);
    Bulk += 4;
    Len -= 4;
  }
  if (Len >= 2) {
    Tail += NetLoad16(Bulk);
    Bulk += 2;
    Len -= 2;
  }
  if (Len == 1) {
    Tail += NetWord(Bulk[0], 0);
  }

  // 2^32 and 2^16 are 1 modulo 0xFFFF: fold the halves, then to 16 bits.
  Sum = (Sum & 0xFFFFFFFFu) + (Sum >> 32) + Tail;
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
