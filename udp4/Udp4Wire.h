// The UDP header on the wire and the checksum over its pseudo header and
// a datagram held in pieces.
#pragma once

#include "netlib/NetBuffer.h"
#include "netlib/NetChecksum.h"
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

// The ones' complement sum of a UDP datagram's pseudo header and its bytes
// fed in pieces of any length: a piece that starts at an odd offset of the
// stream pairs its bytes one off, which a swap of its sum undoes. Value()
// is in memory order, so it is stored into a header field as it is.
class Udp4Sum {
 public:
  // Starts with the pseudo header: Source, Destination (network order),
  // protocol 17 and Length (host order), added as words rather than bytes.
  Udp4Sum(const EFI_IPv4_ADDRESS &Source, const EFI_IPv4_ADDRESS &Destination, UINT16 Length) {
    UINT32 From;
    UINT32 To;
    __builtin_memcpy(&From, Source.Addr, sizeof(From));
    __builtin_memcpy(&To, Destination.Addr, sizeof(To));
    Wide = (UINT64)From + To + HTONS(17) + HTONS(Length);
  }
  // The UDP header, first after the pseudo header.
  VOID AddHeader(const Udp4Header &Head) {
    Wide += (UINT64)Head.SourcePort + Head.DestinationPort + Head.Length + Head.Checksum;
    Offset += sizeof(Head);
  }
  VOID Add(const VOID *Bytes, UINT32 Length) {
    if (Length == 0) {
      return;
    }
    UINT16 Piece = NetBlockChecksum(static_cast<const UINT8 *>(Bytes), Length);
    Wide += (Offset & 1) != 0 ? SwapBytes16(Piece) : Piece;
    Offset += Length;
  }
  // The folded sum, in memory order.
  UINT16 Value() const {
    UINT64 Folded = Wide;
    while ((Folded >> 16) != 0) {
      Folded = (Folded & 0xFFFF) + (Folded >> 16);
    }
    return (UINT16)Folded;
  }
  // The field to send: the complement, with 0 sent as all ones (0 means
  // that no checksum was computed).
  UINT16 Field() const {
    UINT16 Complement = static_cast<UINT16>(~Value());
    return Complement == 0 ? 0xFFFF : Complement;
  }

 private:
  // 32-bit and 16-bit pieces, unfolded: far fewer than 2^32 of them fit.
  UINT64 Wide = 0;
  UINT32 Offset = 0;  // bytes after the pseudo header
};
