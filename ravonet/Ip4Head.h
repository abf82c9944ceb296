// The IPv4 header as the datapath keeps it, the protocol's fixed numbers,
// and the writing of a header in front of a packet.
//
// Between functions every Ip4Head is in host order (TotalLength,
// Identification, Fragmentation and both addresses converted; Checksum and
// the one-byte fields as on the wire). Only the bytes Ip4PrependHeader
// writes into a packet are in network order.
#pragma once

#include "netlib/NetBuffer.h"
#include "runtime/ByteOrder.h"
#include "uefi/Ip4.h"

#pragma pack(push, 1)
struct Ip4Head {
  UINT8 HeaderLength : 4;  // in 32-bit words
  UINT8 Version : 4;
  UINT8 TypeOfService;
  UINT16 TotalLength;
  UINT16 Identification;
  UINT16 Fragmentation;
  UINT8 TimeToLive;
  UINT8 Protocol;
  UINT16 Checksum;
  UINT32 SourceAddress;
  UINT32 DestinationAddress;
};
#pragma pack(pop)
static_assert(sizeof(Ip4Head) == sizeof(EFI_IP4_HEADER));
static_assert(offsetof(Ip4Head, TotalLength) == offsetof(EFI_IP4_HEADER, TotalLength) &&
              offsetof(Ip4Head, Fragmentation) == offsetof(EFI_IP4_HEADER, Fragmentation) &&
              offsetof(Ip4Head, Checksum) == offsetof(EFI_IP4_HEADER, Checksum) &&
              offsetof(Ip4Head, SourceAddress) == offsetof(EFI_IP4_HEADER, SourceAddress) &&
              offsetof(Ip4Head, DestinationAddress) == offsetof(EFI_IP4_HEADER, DestinationAddress));

inline constexpr UINT32 kIp4MinHeadLen = 20;
inline constexpr UINT32 kIp4MaxHeadLen = 60;
inline constexpr UINT32 kIp4MaxOptionLen = 40;
inline constexpr UINT32 kIp4MaxPacketSize = 65535;

// Fragmentation field (host order).
inline constexpr UINT16 kIp4DontFragment = 0x4000;
inline constexpr UINT16 kIp4MoreFragments = 0x2000;
inline constexpr UINT16 kIp4FragmentOffsetMask = 0x1FFF;

inline constexpr UINT8 kIp4ProtocolIcmp = 1;
inline constexpr UINT8 kIp4ProtocolIgmp = 2;

inline constexpr UINT32 kIp4AllOnes = 0xFFFFFFFF;  // the limited broadcast 255.255.255.255

// TRUE when every byte of Head is zero, which is how the IPsec service
// says it removed a tunnel header (the inner datagram starts the packet).
BOOLEAN HeadIsZero(const Ip4Head *Head);

// NetBlockChecksum of the 20 fixed bytes of a header (in a record or in a
// packet, at any alignment), without the general walk: five 32-bit words.
// Inline, as the next one: every datagram needs both.
inline UINT16 Ip4FixedHeaderSum(const Ip4Head *Record) {
  UINT32 Words[5];
  static_assert(sizeof(Words) == sizeof(Ip4Head));
  __builtin_memcpy(Words, Record, sizeof(Words));
  UINT64 Sum = (UINT64)Words[0] + Words[1] + Words[2] + Words[3] + Words[4];
  Sum = (Sum & 0xFFFFFFFF) + (Sum >> 32);
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (UINT16)((Sum & 0xFFFF) + (Sum >> 16));
}

// Swaps the multi-byte fields in place (its own inverse); returns Head.
inline Ip4Head *Ip4ConvertHeadByteOrder(Ip4Head *Head) {
  Head->TotalLength = SwapBytes16(Head->TotalLength);
  Head->Identification = SwapBytes16(Head->Identification);
  Head->Fragmentation = SwapBytes16(Head->Fragmentation);
  Head->SourceAddress = SwapBytes32(Head->SourceAddress);
  Head->DestinationAddress = SwapBytes32(Head->DestinationAddress);
  return Head;
}

// Writes Head (host order) with the options that belong to its fragment in
// network order in front of Packet, with TotalLength and Checksum computed,
// and points Packet->Ip.Ip4 at it. EFI_BAD_BUFFER_SIZE, packet unchanged,
// without enough head room.
[[nodiscard]] EFI_STATUS Ip4PrependHeader(NetBuffer *Packet, const Ip4Head *Head, const UINT8 *Option,
                                          UINT32 OptLen);
