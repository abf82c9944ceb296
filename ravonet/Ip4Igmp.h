// IGMP host state of a service: one record per joined multicast group.
#pragma once

#include "uefi/Base.h"

struct Ip4Service;

inline constexpr UINT32 kIp4AllSystemsGroup = 0xE0000001;  // 224.0.0.1
inline constexpr UINT32 kIp4AllRoutersGroup = 0xE0000002;  // 224.0.0.2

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
// The first group with Address (host order), or null.
Ip4IgmpGroup *Ip4IgmpFindGroup(Ip4IgmpState *IgmpState, UINT32 Address);
// The number of groups whose link address is Mac.
INTN Ip4IgmpCountMac(Ip4IgmpState *IgmpState, const EFI_MAC_ADDRESS *Mac);
// Querier presence and report delays, once a second.
VOID Ip4IgmpTick(Ip4Service *Service);
