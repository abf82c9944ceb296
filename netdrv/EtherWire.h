// The link layer on the wire: the Ethernet header, the same header with an
// 802.1Q tag, and the ARP packet for IPv4 over Ethernet (RFC 826).
// Multi-byte fields are in network order; a frame is read through these
// only after its length was checked to hold the whole structure.
#pragma once

#include "uefi/Base.h"

inline constexpr UINTN kEtherAddressSize = 6;
inline constexpr UINT16 kEtherTypeArp = 0x0806;
inline constexpr UINT16 kEtherTypeIpv4 = 0x0800;
inline constexpr UINT16 kEtherTypeVlan = 0x8100;  // the tag protocol of 802.1Q
// The VLAN identifier in the tag control field; the priority above it is
// neither read nor sent.
inline constexpr UINT16 kVlanIdMask = 0x0FFF;

inline constexpr UINT16 kArpOpRequest = 1;
inline constexpr UINT16 kArpOpReply = 2;
inline constexpr UINT8 kArpIp4AddressSize = 4;

#pragma pack(push, 1)
struct EtherHeader {
  UINT8 Destination[kEtherAddressSize];
  UINT8 Source[kEtherAddressSize];
  UINT16 EtherType;
};
// The tag stands where an untagged header has its type.
struct EtherTaggedHeader {
  UINT8 Destination[kEtherAddressSize];
  UINT8 Source[kEtherAddressSize];
  UINT16 TagProtocol;  // kEtherTypeVlan
  UINT16 TagControl;
  UINT16 EtherType;
};
struct ArpPacket {
  UINT16 HardwareType;
  UINT16 ProtocolType;
  UINT8 HardwareLength;
  UINT8 ProtocolLength;
  UINT16 Operation;
  UINT8 SenderMac[kEtherAddressSize];
  UINT8 SenderIp[kArpIp4AddressSize];
  UINT8 TargetMac[kEtherAddressSize];
  UINT8 TargetIp[kArpIp4AddressSize];
};
#pragma pack(pop)
static_assert(sizeof(EtherHeader) == 14);
static_assert(offsetof(EtherHeader, Source) == 6 && offsetof(EtherHeader, EtherType) == 12);
static_assert(sizeof(EtherTaggedHeader) == 18);
static_assert(offsetof(EtherTaggedHeader, TagProtocol) == offsetof(EtherHeader, EtherType) &&
              offsetof(EtherTaggedHeader, TagControl) == 14 && offsetof(EtherTaggedHeader, EtherType) == 16);
static_assert(sizeof(ArpPacket) == 28);
static_assert(offsetof(ArpPacket, HardwareLength) == 4 && offsetof(ArpPacket, Operation) == 6 &&
              offsetof(ArpPacket, SenderMac) == 8 && offsetof(ArpPacket, SenderIp) == 14 &&
              offsetof(ArpPacket, TargetMac) == 18 && offsetof(ArpPacket, TargetIp) == 24);

inline constexpr UINTN kEtherHeaderSize = sizeof(EtherHeader);
inline constexpr UINTN kVlanTagSize = sizeof(EtherTaggedHeader) - sizeof(EtherHeader);
