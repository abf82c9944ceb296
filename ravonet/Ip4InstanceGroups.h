// The multicast groups of one child instance: EFI_IP4_PROTOCOL.Groups and
// the instance's array of joined groups.
#pragma once

#include "uefi/Ip4.h"

struct Ip4Instance;

EFI_STATUS EFIAPI Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, const EFI_IPv4_ADDRESS *GroupAddress);
// Joins or leaves one group (network order as given); leaving with a null
// address leaves every group of the instance, last joined first.
[[nodiscard]] EFI_STATUS InstanceChangeGroups(Ip4Instance *IpInstance, BOOLEAN JoinFlag,
                                              const EFI_IPv4_ADDRESS *GroupAddress);
// A new array of Count + 1 entries (Array's, then Address), or null. Array
// itself is left alone.
UINT32 *GroupArrayAppend(const UINT32 *Array, UINT32 Count, UINT32 Address);
// Removes the first entry equal to Address; returns the entries left.
UINT32 GroupArrayRemove(UINT32 *Array, UINT32 Count, UINT32 Address);
