#include "ravonet/Ip4InstanceGroups.h"

#include "netlib/NetAddress.h"
#include "ravonet/Ip4Igmp.h"
#include "ravonet/Ip4Instance.h"
#include "runtime/ByteOrder.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

namespace {

// Copies bytes instead of casting, so the caller's address needs no UINT32 alignment; the byte
// order is unchanged.
UINT32 StoredAddress(const EFI_IPv4_ADDRESS *Address) {
  UINT32 Value;
  CopyMem(&Value, Address, sizeof(Value));
  return Value;
}

}  // namespace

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

// Closes the gap in place and returns the new count, without shrinking the block: removing B from
// {A, B, C} leaves {A, C} and returns 2. An absent address returns Count unchanged.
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

EFI_STATUS InstanceChangeGroups(Ip4Instance *IpInstance, BOOLEAN JoinFlag, const EFI_IPv4_ADDRESS *GroupAddress) {
  if (JoinFlag) {
    UINT32 Group = StoredAddress(GroupAddress);
    for (UINT32 Index = 0; Index < IpInstance->JoinedGroupCount; Index++) {
      if (IpInstance->JoinedGroups[Index] == Group) {
        return EFI_ALREADY_STARTED;
      }
    }
    // Allocated before the IGMP join, so running out of memory can't leave a joined group
    // unrecorded.
    UINT32 *NewGroups = GroupArrayAppend(IpInstance->JoinedGroups, IpInstance->JoinedGroupCount, Group);
    if (NewGroups == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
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
  // Walking down keeps the lower indexes valid, as a removal shifts only later entries.
  for (UINT32 Index = IpInstance->JoinedGroupCount; Index-- > 0;) {
    UINT32 Group = IpInstance->JoinedGroups[Index];
    if (GroupAddress != nullptr && Group != Wanted) {
      continue;
    }
    // On failure this group and those before it stay recorded; groups already left are gone.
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
  return GroupAddress != nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, const EFI_IPv4_ADDRESS *GroupAddress) {
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // A null address gets here only when leaving, where it means every group.
  if (GroupAddress != nullptr && AddressClass(Ip4AddressToHost(*GroupAddress)) != NetClassD) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Instance *IpInstance = IP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  EFI_STATUS Status = CheckInstanceReady(IpInstance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return InstanceChangeGroups(IpInstance, JoinFlag, GroupAddress);
}
