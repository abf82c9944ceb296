// IGMP host of a service (version 2, with version 1 compatibility): one
// record per multicast group any instance joined, the link memberships,
// reports on join and on query, suppression, and the leave message.
#pragma once

#include "netlib/NetBuffer.h"
#include "ravonet/Ip4Head.h"

struct Ip4Instance;
struct Ip4Service;

inline constexpr UINT32 kIp4AllSystemsGroup = 0xE0000001;  // 224.0.0.1
inline constexpr UINT32 kIp4AllRoutersGroup = 0xE0000002;  // 224.0.0.2

// Message types.
inline constexpr UINT8 kIgmpMembershipQuery = 0x11;
inline constexpr UINT8 kIgmpV1MembershipReport = 0x12;
inline constexpr UINT8 kIgmpV2MembershipReport = 0x16;
inline constexpr UINT8 kIgmpLeaveGroup = 0x17;

// Seconds until the repeated report after a join.
inline constexpr INTN kIgmpUnsolicitedReportDelay = 10;
// Seconds an IGMPv1 querier is assumed present after its last query.
inline constexpr INTN kIgmpV1RouterPresentTimeout = 400;
// Maximum response time (tenths of a second) a version 1 query stands for.
inline constexpr UINT8 kIgmpV1MaxResponseTime = 100;

#pragma pack(push, 1)
struct Ip4IgmpMessage {
  UINT8 Type;
  UINT8 MaxRespTime;  // tenths of a second; 0 in a version 1 query
  UINT16 Checksum;
  UINT32 Group;  // network order
};
#pragma pack(pop)
static_assert(sizeof(Ip4IgmpMessage) == 8);

// The service's IGMP control block.
struct Ip4IgmpState {
  INTN V1QuerierTimer;   // seconds an IGMPv1 querier is assumed present; 0 = none
  LIST_ENTRY GroupList;  // Ip4IgmpGroup records, newest first
};

struct Ip4IgmpGroup {
  LIST_ENTRY Link;  // in GroupList
  INTN RefCnt;      // joins by instances; the all-systems group holds 1 for the service
  UINT32 Address;   // host order
  INTN DelayTime;   // seconds until a report is due; 0 = none pending
  BOOLEAN ReportedByUs;
  EFI_MAC_ADDRESS Mac;  // the group's link multicast address
};

// Joins the all-systems group on the link (no report is sent).
[[nodiscard]] EFI_STATUS Ip4IgmpInit(Ip4Service *Service);
// Releases every group record; the link memberships go with the MNP child.
VOID Ip4IgmpCleanup(Ip4Service *Service);
// One more member of Address (host order) for the instance's service; the
// first one reports at once and again after the unsolicited delay.
[[nodiscard]] EFI_STATUS Ip4IgmpJoin(Ip4Instance *IpInstance, UINT32 Address);
// One member less; the last one leaves the link address (unless another
// group shares it) and sends a leave when we reported last. EFI_NOT_FOUND
// when no instance joined Address; on a link error nothing changes.
[[nodiscard]] EFI_STATUS Ip4IgmpLeave(Ip4Instance *IpInstance, UINT32 Address);
// A received IGMP message (Head in host order, Packet without the IPv4
// header). Takes the packet over.
EFI_STATUS Ip4IgmpInput(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet);
// Querier presence and report delays, once a second.
VOID Ip4IgmpTick(Ip4Service *Service);
// One 8-byte message to Dst (host order) about Group, TTL 1, router alert.
[[nodiscard]] EFI_STATUS Ip4IgmpSendMessage(Ip4Service *Service, UINT32 Dst, UINT8 Type, UINT32 Group);
// A membership report for Group, of the version the querier wants.
[[nodiscard]] EFI_STATUS Ip4IgmpSendReport(Ip4Service *Service, Ip4IgmpGroup *Group);
// The first group with Address (host order), or null.
Ip4IgmpGroup *Ip4IgmpFindGroup(Ip4IgmpState *IgmpState, UINT32 Address);
// The number of groups whose link address is Mac.
INTN Ip4IgmpCountMac(Ip4IgmpState *IgmpState, const EFI_MAC_ADDRESS *Mac);
