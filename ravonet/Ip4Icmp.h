// ICMP input: echo requests answered here, redirects applied to the route
// caches of the instances, every other valid message handed to instances
// (errors with EFI_ICMP_ERROR). No ICMP error is ever sent.
#pragma once

#include "netlib/NetBuffer.h"
#include "ravonet/Ip4Head.h"

struct Ip4Service;

inline constexpr UINT8 kIcmpEchoReply = 0;
inline constexpr UINT8 kIcmpRedirect = 5;
inline constexpr UINT8 kIcmpEchoRequest = 8;
inline constexpr UINT8 kIcmpTimestamp = 13;
inline constexpr UINT8 kIcmpLastType = 16;  // higher types are invalid

// Message classes.
enum : UINT8 {
  IcmpInvalidMessage = 0,
  IcmpErrorMessage = 1,
  IcmpQueryMessage = 2,
};

struct Ip4IcmpClass {
  UINT8 Type;
  UINT8 Class;
};
// Indexed by type, 0 to kIcmpLastType.
extern const Ip4IcmpClass gIp4IcmpClass[kIcmpLastType + 1];

#pragma pack(push, 1)
struct Ip4IcmpHead {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
};
// A query: the head, then identifier and sequence (echo) or the like.
struct Ip4IcmpQueryHead {
  Ip4IcmpHead Head;
  UINT16 Id;
  UINT16 Seq;
};
// An error: the head, four type-specific bytes (a redirect's gateway), and
// the start of the offending datagram's IPv4 header, in network order.
struct Ip4IcmpErrorHead {
  Ip4IcmpHead Head;
  UINT32 Fourth;
  EFI_IP4_HEADER IpHead;
};
#pragma pack(pop)
static_assert(sizeof(Ip4IcmpHead) == 4 && sizeof(Ip4IcmpQueryHead) == 8 && sizeof(Ip4IcmpErrorHead) == 28);

// Every operation takes the packet (the ICMP message, IPv4 header already
// stripped, its clip info the datagram's) over; Head is in host order. The
// results are informational: dropped input gives EFI_INVALID_PARAMETER.
EFI_STATUS Ip4IcmpInput(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet);
EFI_STATUS Ip4IcmpErrorInput(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet);
EFI_STATUS Ip4IcmpRedirectInput(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet, const Ip4IcmpErrorHead *Icmp);
EFI_STATUS Ip4IcmpQueryInput(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet);
EFI_STATUS Ip4IcmpEchoReply(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet);
