// The multicast groups and the own routes of one instance.

#include "netlib/DxeNetLib.h"
#include "ravonet/Ip4Impl.h"
#include "runtime/ByteOrder.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

namespace {

// Copies the bytes without converting them, so the result is in network order and the caller's
// address needs no alignment. Callers apply NTOHL where they need host order.
UINT32 StoredAddress(const EFI_IPv4_ADDRESS *Address) {
  UINT32 Value;
  CopyMem(&Value, Address, sizeof(Value));
  return Value;
}

// What Groups and Routes require of the instance, at TPL_CALLBACK.
EFI_STATUS CheckInstanceReady(const Ip4Instance *IpInstance) {
  // The second test applies only to instances on the default address: they may be configured
  // before that address has been obtained, and get EFI_NO_MAPPING until then.
  if (IpInstance->State != InstanceConfigured) {
    return EFI_NOT_STARTED;
  }
  if (IpInstance->ConfigData.UseDefaultAddress &&
      (IpInstance->Interface == nullptr || !IpInstance->Interface->Configured)) {
    return EFI_NO_MAPPING;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Returns a new array and leaves the old one alone, so the caller can still back out; the caller
// frees whichever array it does not keep. Null means the allocation failed.
UINT32 *GroupArrayAppend(const UINT32 *Array, UINT32 Count, UINT32 Address) {
  auto *NewArray = static_cast<UINT32 *>(AllocatePool((Count + 1) * sizeof(UINT32)));
  if (NewArray == nullptr) {
    return nullptr;
  }
  if (Count > 0) {
    CopyMem(NewArray, Array, Count * sizeof(UINT32));
  }
  NewArray[Count] = Address;
  return NewArray;
}

// Removes the first match in place, keeps the order of the rest and returns the new count.
// Removing B from {A, B, C} gives {A, C, C} and 2, the last slot being stale. Without a match the
// count is unchanged.
UINT32 GroupArrayRemove(UINT32 *Array, UINT32 Count, UINT32 Address) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Array[Index] == Address) {
      for (UINT32 Later = Index + 1; Later < Count; Later++) {
        Array[Later - 1] = Array[Later];
      }
      return Count - 1;
    }
  }
  return Count;
}

// JoinedGroups holds addresses in network order, while the IGMP calls take host order. The caller
// has already checked the address and the instance state.
EFI_STATUS InstanceChangeGroups(Ip4Instance *IpInstance, BOOLEAN JoinFlag, const EFI_IPv4_ADDRESS *GroupAddress) {
  if (JoinFlag) {
    UINT32 Group = StoredAddress(GroupAddress);
    for (UINT32 Index = 0; Index < IpInstance->JoinedGroupCount; Index++) {
      if (IpInstance->JoinedGroups[Index] == Group) {
        return EFI_ALREADY_STARTED;
      }
    }
    UINT32 *NewGroups = GroupArrayAppend(IpInstance->JoinedGroups, IpInstance->JoinedGroupCount, Group);
    if (NewGroups == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // The larger array is allocated before the IGMP join, so that no allocation can fail after the
    // group has been joined; a failed join just discards it.
    if (EFI_ERROR(Ip4IgmpJoin(IpInstance, NTOHL(Group)))) {
      FreePool(NewGroups);
      return EFI_DEVICE_ERROR;
    }
    FreePool(IpInstance->JoinedGroups);
    IpInstance->JoinedGroups = NewGroups;
    IpInstance->JoinedGroupCount++;
    return EFI_SUCCESS;
  }

  // Last joined first; with no address every group goes.
  UINT32 Wanted = GroupAddress != nullptr ? StoredAddress(GroupAddress) : 0;
  // Walking backwards keeps the index valid while entries are removed: with three groups it visits
  // 2, 1, 0, and each removal shifts only entries already visited.
  for (UINT32 Index = IpInstance->JoinedGroupCount; Index-- > 0;) {
    UINT32 Group = IpInstance->JoinedGroups[Index];
    if (GroupAddress != nullptr && Group != Wanted) {
      continue;
    }
    // When leaving all groups, a failure stops here: groups already left are gone from the array,
    // while this one and the earlier ones stay joined.
    if (EFI_ERROR(Ip4IgmpLeave(IpInstance, NTOHL(Group)))) {
      return EFI_DEVICE_ERROR;
    }
    IpInstance->JoinedGroupCount = GroupArrayRemove(IpInstance->JoinedGroups, IpInstance->JoinedGroupCount, Group);
    if (IpInstance->JoinedGroupCount == 0) {
      FreePool(IpInstance->JoinedGroups);
      IpInstance->JoinedGroups = nullptr;
    }
    if (GroupAddress != nullptr) {
      return EFI_SUCCESS;
    }
  }
  // With an address, getting here means that no entry matched. Without one, every group has been
  // left, and an empty list counts as success too.
  return GroupAddress != nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// A null address is allowed only when leaving, where it stands for every group.
EFI_STATUS EFIAPI Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, const EFI_IPv4_ADDRESS *GroupAddress) {
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (GroupAddress != nullptr && AddressClass(NTOHL(StoredAddress(GroupAddress))) != NetClassD) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Instance *IpInstance = IP4_INSTANCE_FROM_PROTOCOL(This);
  // Raised before the state is checked and held until return, so callbacks at this level cannot
  // change the instance between the check and the update.
  TplGuard Guard(TPL_CALLBACK);
  EFI_STATUS Status = CheckInstanceReady(IpInstance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return InstanceChangeGroups(IpInstance, JoinFlag, GroupAddress);
}

EFI_STATUS EFIAPI Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute, const EFI_IPv4_ADDRESS *SubnetAddress,
                         const EFI_IPv4_ADDRESS *SubnetMask, const EFI_IPv4_ADDRESS *GatewayAddress) {
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Instance *IpInstance = IP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  EFI_STATUS Status = CheckInstanceReady(IpInstance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Dest = NTOHL(StoredAddress(SubnetAddress));
  UINT32 Netmask = NTOHL(StoredAddress(SubnetMask));
  UINT32 Gateway = NTOHL(StoredAddress(GatewayAddress));
  // Rejects masks whose one bits are not contiguous, such as 255.0.255.0.
  if (MaskToPrefixLength(Netmask) == NET_PREFIX_INVALID) {
    return EFI_INVALID_PARAMETER;
  }
  // A gateway must be reachable on our own link; 0 means the network is.
  const Ip4Interface *Interface = IpInstance->Interface;
  if (Gateway != 0 && (((Gateway ^ Interface->Address) & Interface->SubnetMask) != 0 ||
                       InterfaceCastType(Gateway, Interface) > CastMulticast)) {
    return EFI_INVALID_PARAMETER;
  }
  if (DeleteRoute) {
    return Ip4RouteDelete(IpInstance->InstanceRoutes, Dest, Netmask, Gateway);
  }
  return Ip4RouteAdd(IpInstance->InstanceRoutes, Dest, Netmask, Gateway);
}
