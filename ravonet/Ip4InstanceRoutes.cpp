#include "ravonet/Ip4InstanceRoutes.h"

#include "netlib/NetAddress.h"
#include "ravonet/Ip4CastType.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Route.h"
#include "runtime/ByteOrder.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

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
  UINT32 Dest = Ip4AddressToHost(*SubnetAddress);
  UINT32 Netmask = Ip4AddressToHost(*SubnetMask);
  UINT32 Gateway = Ip4AddressToHost(*GatewayAddress);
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

EFI_STATUS Ip4RouteBuildEfiTable(Ip4Instance *IpInstance) {
  // The old array goes first, so an empty table or a failed allocation leaves no stale routes
  // behind.
  if (IpInstance->RouteSnapshot != nullptr) {
    FreePool(IpInstance->RouteSnapshot);
    IpInstance->RouteSnapshot = nullptr;
    IpInstance->RouteSnapshotCount = 0;
  }
  Ip4RouteTable *Table = IpInstance->InstanceRoutes;
  if (Table == nullptr) {
    return EFI_SUCCESS;
  }
  // Two own and three chained routes give 5, which is also the write limit below.
  UINT32 Count = Table->EntryCount + ((Table->Next != nullptr) ? Table->Next->EntryCount : 0);
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  auto *Snapshot = static_cast<EFI_IP4_ROUTE_TABLE *>(AllocatePool(sizeof(EFI_IP4_ROUTE_TABLE) * Count));
  if (Snapshot == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  IpInstance->RouteSnapshot = Snapshot;
  IpInstance->RouteSnapshotCount = Ip4RouteWriteEfiTable(Table, TRUE, Snapshot, Count);
  return EFI_SUCCESS;
}
