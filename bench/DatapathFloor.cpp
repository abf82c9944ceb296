#include "bench/DatapathFloor.h"

#include <cstring>

namespace dpfloor {

namespace {

uint16_t HeaderSum(const uint8_t *Header) {
  uint32_t Sum = 0;
  for (int Word = 0; Word < 20; Word += 2) {
    Sum += (uint32_t)(Header[Word] << 8 | Header[Word + 1]);
  }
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

__attribute__((noinline)) uint32_t Transmit(State *S, const uint8_t *Udp, uint32_t Length, uint32_t Mtu) {
  uint32_t PieceMax = (Mtu - 20) & ~7u;
  uint16_t Id = S->Id++;
  uint32_t Frames = 0;
  for (uint32_t Offset = 0; Offset < Length; Offset += PieceMax) {
    uint32_t Len = Length - Offset < PieceMax ? Length - Offset : PieceMax;
    uint32_t Slot = S->Produced & 63;
    uint8_t *H = S->Headers[Slot];
    uint16_t Total = (uint16_t)(20 + Len);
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
    S->Ring[Slot][0] = {H, 20};
    S->Ring[Slot][1] = {Udp + Offset, Len};
    S->Produced++;
    Frames++;
  }
  S->Completed = S->Produced;  // the link is done with them at once
  return Frames;
}

__attribute__((noinline)) uint32_t Receive(State *S, const uint8_t *const *Frames, const uint32_t *Lengths,
                                           size_t Count) {
  uint32_t Handed = 0;
  for (size_t Index = 0; Index < Count; Index++) {
    const uint8_t *H = Frames[Index];
    uint32_t Length = Lengths[Index];
    if (Length < 20 || H[0] != 0x45) {
      return 0;
    }
    uint32_t Total = (uint32_t)H[2] << 8 | H[3];
    if (Total < 20 || Total > Length || HeaderSum(H) != 0xFFFF || Get32(H + 16) != S->Station) {
      return 0;
    }
    uint32_t Flags = (uint32_t)H[6] << 8 | H[7];
    uint32_t Offset = (Flags & 0x1FFF) * 8;
    Piece P = {H + 20, Total - 20};
    if (Offset == 0 && (Flags & 0x2000) == 0) {
      S->Delivered += P.Length;  // handed on whole
      Handed += P.Length;
      continue;
    }
    if (Offset != S->Expected || S->CollectedCount == 64) {
      S->CollectedCount = 0;
      S->Expected = 0;
      return 0;
    }
    S->Collected[S->CollectedCount++] = P;
    S->Expected += P.Length;
    if ((Flags & 0x2000) == 0) {
      S->Delivered += S->Expected;  // the collected pieces handed on
      Handed += S->Expected;
      S->CollectedCount = 0;
      S->Expected = 0;
    }
  }
  return Handed;
}

}  // namespace dpfloor
