// The UDP header on the wire and the checksum over its pseudo header and
// a datagram held in pieces.
#pragma once

#include "netlib/NetBuffer.h"
#include "runtime/ByteOrder.h"
#include "uefi/Base.h"

#pragma pack(push, 1)
struct Udp4Header {
  UINT16 SourcePort;  // all four in network order
  UINT16 DestinationPort;
  UINT16 Length;  // header and payload
  UINT16 Checksum;  // 0: none computed
};
#pragma pack(pop)
static_assert(sizeof(Udp4Header) == 8);

// The ones' complement sum of a byte stream fed in pieces of any length:
// a piece that starts at an odd offset of the stream pairs its bytes one
// off, which a swap of its sum undoes. Value() is in memory order, so it is
// stored into a header field as it is.
class Udp4Sum {
 public:
  VOID Add(const VOID *Bytes, UINT32 Length) {
    if (Length == 0) {
      return;
    }
    UINT16 Piece = NetBlockChecksum(static_cast<const UINT8 *>(Bytes), Length);
    if ((Offset & 1) != 0) {
      Piece = SwapBytes16(Piece);
    }
    Sum = NetChecksumAdd(Sum, Piece);
    Offset += Length;
  }
  // Source, destination (network order), protocol 17 and Length.
  VOID AddPseudoHeader(const EFI_IPv4_ADDRESS &Source, const EFI_IPv4_ADDRESS &Destination, UINT16 Length) {
    UINT8 Pseudo[12];
    for (UINTN Index = 0; Index < 4; Index++) {
      Pseudo[Index] = Source.Addr[Index];
      Pseudo[4 + Index] = Destination.Addr[Index];
    }
    Pseudo[8] = 0;
    Pseudo[9] = 17;
    Pseudo[10] = static_cast<UINT8>(Length >> 8);
    Pseudo[11] = static_cast<UINT8>(Length);
    Add(Pseudo, sizeof(Pseudo));
  }
  UINT16 Value() const { return Sum; }
  // The field to send: the complement, with 0 sent as all ones (0 means
  // that no checksum was computed).
  UINT16 Field() const {
    UINT16 Complement = static_cast<UINT16>(~Sum);
    return Complement == 0 ? 0xFFFF : Complement;
  }

 private:
  UINT16 Sum = 0;
  UINT32 Offset = 0;
};
