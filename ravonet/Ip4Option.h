// The IPv4 header as the datapath keeps it, its options, and the writing
// of a header in front of a packet.
//
// Between functions every Ip4Head is in host order (TotalLength,
// Identification, Fragmentation and both addresses converted; Checksum and
// the one-byte fields as on the wire). Only the bytes Ip4PrependHeader
// writes into a packet are in network order.
#pragma once

#include "netlib/NetBuffer.h"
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

// Option types the datapath looks into.
inline constexpr UINT8 kIp4OptionEnd = 0;
inline constexpr UINT8 kIp4OptionNop = 1;
inline constexpr UINT8 kIp4OptionRecordRoute = 7;
inline constexpr UINT8 kIp4OptionLooseSource = 0x83;
inline constexpr UINT8 kIp4OptionStrictSource = 0x89;
inline constexpr UINT8 kIp4OptionCopyFlag = 0x80;

// Swaps the multi-byte fields in place (its own inverse); returns Head.
Ip4Head *Ip4ConvertHeadByteOrder(Ip4Head *Head);

// Option well-formedness. Received selects the source-route rule: a
// received route must be used up, a route to send must start at its first
// address.
BOOLEAN Ip4ValidateOptions(const UINT8 *Option, UINT32 OptionLen, BOOLEAN Received);

// The options of one fragment's header, padded to a multiple of 4 with an
// end-of-options byte, into Buf (capacity *BufLen). Without Buf, or when it
// is short, EFI_BUFFER_TOO_SMALL with the needed length in *BufLen. No
// options to copy gives *BufLen 0.
[[nodiscard]] EFI_STATUS Ip4CopyOptions(const UINT8 *Option, UINT32 OptionLen, BOOLEAN FirstFragment,
                                        UINT8 *Buf OPTIONAL, UINT32 *BufLen);

// Writes Head (host order) with the options that belong to its fragment in
// network order in front of Packet, with TotalLength and Checksum computed,
// and points Packet->Ip.Ip4 at it. EFI_BAD_BUFFER_SIZE, packet unchanged,
// without enough head room.
[[nodiscard]] EFI_STATUS Ip4PrependHeader(NetBuffer *Packet, const Ip4Head *Head, const UINT8 *Option,
                                          UINT32 OptLen);
