/*
 * Turns a caller's UDP datagram into IPv4 frames and takes such frames back in, with State
 * carrying counters, ring and collected pieces from call to call. Going out, each frame gets a
 * header slot chosen by Produced and two descriptors, the second pointing into the caller's
 * buffer. Coming in, each accepted piece is noted by pointer until a frame without the
 * more-fragments flag closes the datagram. The buffers must therefore stay valid while those
 * pointers are in use. The byte swaps assume a little-endian host.
 */
#include "bench/DatapathFloor.h"

#include <cstring>

namespace dpfloor {

namespace {

// The ones'-complement sum of Len bytes in memory order (words of the
// host's order, folded), added to Sum.
uint64_t AddBytes(uint64_t Sum, const uint8_t *Bytes, uint32_t Len) {
  for (; Len >= 4; Bytes += 4, Len -= 4) {
    uint32_t Word;
    std::memcpy(&Word, Bytes, 4);
    Sum += Word;
  }
  if (Len >= 2) {
    uint16_t Half;
    std::memcpy(&Half, Bytes, 2);
    Sum += Half;
    Bytes += 2;
    Len -= 2;
  }
  if (Len == 1) {
    // An odd last byte is summed as if a zero byte followed it, so only the last block of a
    // datagram may have an odd length.
    uint16_t Last = 0;
    std::memcpy(&Last, Bytes, 1);
    Sum += Last;
  }
  return Sum;
}

// Sum folded to 16 bits, in network order.
uint16_t Fold(uint64_t Sum) {
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return __builtin_bswap16((uint16_t)Sum);
}

// The pseudo header of a UDP datagram of Length bytes from Source to
// Destination, as a sum.
uint64_t PseudoSum(uint32_t Source, uint32_t Destination, uint32_t Length) {
  uint8_t Bytes[12];
  std::memcpy(Bytes, &(Source = __builtin_bswap32(Source)), 4);
  std::memcpy(Bytes + 4, &(Destination = __builtin_bswap32(Destination)), 4);
  // Gives a zero byte, protocol 17 and the length: 1480 becomes 00 11 05 C8. Length must fit 16
  // bits, or it would spill into the protocol.
  uint32_t Tail = __builtin_bswap32(17u << 16 | Length);
  std::memcpy(Bytes + 8, &Tail, 4);
  return AddBytes(0, Bytes, 12);
}

uint16_t HeaderSum(const uint8_t *Header) {
  uint32_t Sum = 0;
  for (int Word = 0; Word < 20; Word += 2) {
    Sum += (uint32_t)(Header[Word] << 8 | Header[Word + 1]);
  }
  // Ten words add up to at most 0x9FFF6. One fold can still leave a carry (0x1FFFF gives 0x10000),
  // hence the second.
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (uint16_t)Sum;
}

void Put16(uint8_t *To, uint16_t Value) {
  uint16_t Wire = __builtin_bswap16(Value);
  std::memcpy(To, &Wire, 2);
}

void Put32(uint8_t *To, uint32_t Value) {
  uint32_t Wire = __builtin_bswap32(Value);
  std::memcpy(To, &Wire, 4);
}

uint32_t Get32(const uint8_t *From) {
  uint32_t Wire;
  std::memcpy(&Wire, From, 4);
  return __builtin_bswap32(Wire);
}

}  // namespace

__attribute__((noinline)) uint32_t Transmit(State *S, const uint8_t *Udp, uint32_t Length, uint32_t Mtu,
                                            bool WithUdp) {
  // Fragment offsets count 8-byte units, so the piece size is rounded down: Mtu 1500 gives 1480.
  // Mtu must be at least 28 for the loop to advance by a piece.
  uint32_t PieceMax = (Mtu - 20) & ~7u;
  uint16_t Id = S->Id++;
  uint32_t Frames = 0;
  for (uint32_t Offset = 0; Offset < Length; Offset += PieceMax) {
    uint32_t Len = Length - Offset < PieceMax ? Length - Offset : PieceMax;
    uint32_t Slot = S->Produced & 63;
    uint8_t *H = S->Headers[Slot];
    uint16_t Total = (uint16_t)(20 + Len);
    // 3000 bytes at Mtu 1500 give 0x2000, then 0x20B9 (1480 / 8 = 185), then 0x0172 for the last
    // 40 bytes.
    uint16_t Flags = (uint16_t)(Offset / 8 | (Offset + Len < Length ? 0x2000 : 0));
    H[0] = 0x45;  // version 4, 20 bytes
    H[1] = 0;
    Put16(H + 2, Total);
    Put16(H + 4, Id);
    Put16(H + 6, Flags);
    H[8] = 64;  // time to live
    H[9] = 17;
    Put16(H + 10, 0);
    Put32(H + 12, S->Station);
    Put32(H + 16, S->Peer);
    Put16(H + 10, (uint16_t)~HeaderSum(H));
    uint32_t Header = 20;
    uint32_t From = Offset;
    if (WithUdp && Offset == 0) {
      // The UDP header goes out with the first frame, summed over all data.
      std::memcpy(H + 20, Udp, 6);
      Put16(H + 26, 0);
      uint64_t Sum = PseudoSum(S->Station, S->Peer, Length);
      Sum = AddBytes(AddBytes(Sum, H + 20, 8), Udp + 8, Length - 8);
      uint16_t Check = (uint16_t)~__builtin_bswap16(Fold(Sum));
      Put16(H + 26, Check == 0 ? 0xFFFF : Check);
      Header = 28;
      From = 8;
    }
    S->Ring[Slot][0] = {H, Header};
    S->Ring[Slot][1] = {Udp + From, Len - (From - Offset)};
    S->Produced++;
    Frames++;
  }
  S->Completed = S->Produced;  // the link is done with them at once
  return Frames;
}

__attribute__((noinline)) uint32_t Receive(State *S, const uint8_t *const *Frames, const uint32_t *Lengths,
                                           size_t Count, bool WithUdp) {
  uint32_t Handed = 0;
  for (size_t Index = 0; Index < Count; Index++) {
    const uint8_t *H = Frames[Index];
    uint32_t Length = Lengths[Index];
    if (Length < 20 || H[0] != 0x45) {
      return 0;
    }
    uint32_t Total = (uint32_t)H[2] << 8 | H[3];
    // Total may be below Length, since a link can pad short frames; only Total bytes are used. A
    // header that includes its own correct checksum sums to 0xFFFF.
    if (Total < 20 || Total > Length || HeaderSum(H) != 0xFFFF || Get32(H + 16) != S->Station) {
      return 0;
    }
    uint32_t Flags = (uint32_t)H[6] << 8 | H[7];
    uint32_t Offset = (Flags & 0x1FFF) * 8;
    Piece P = {H + 20, Total - 20};
    bool Whole = Offset == 0 && (Flags & 0x2000) == 0;
    // A fragment must start where the last one ended, so a gap, a repeat or a reordering drops
    // everything collected.
    if (!Whole && (Offset != S->Expected || S->CollectedCount == 64)) {
      S->CollectedCount = 0;
      S->Expected = 0;
      return 0;
    }
    S->Collected[S->CollectedCount++] = P;
    S->Expected += P.Length;
    if ((Flags & 0x2000) != 0) {
      continue;
    }
    if (WithUdp) {
      uint64_t Sum = PseudoSum(Get32(H + 12), S->Station, S->Expected);
      for (uint32_t Piece = 0; Piece < S->CollectedCount; Piece++) {
        Sum = AddBytes(Sum, S->Collected[Piece].Bytes, S->Collected[Piece].Length);
      }
      if (Fold(Sum) != 0xFFFF) {
        S->CollectedCount = 0;
        S->Expected = 0;
        return 0;
      }
    }
    S->Delivered += S->Expected;  // the collected pieces handed on
    Handed += S->Expected;
    S->CollectedCount = 0;
    S->Expected = 0;
  }
  return Handed;
}

}  // namespace dpfloor
