#include "ravonet/Ip4InstanceRoutes.h"

#include "netlib/DxeNetLib.h"
#include "ravonet/Ip4CastType.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Route.h"
#include "runtime/ByteOrder.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

namespace {

UINT32 StoredAddress(const EFI_IPv4_ADDRESS *Address) {
  UINT32 Value;
  CopyMem(&Value, Address, sizeof(Value));
  return Value;
}

}  // namespace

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

static EFI_IPv4_ADDRESS ToNetworkAddress(UINT32 Address) {
  UINT32 Net = HTONL(Address);
  EFI_IPv4_ADDRESS Result;
  CopyMem(&Result, &Net, sizeof(Result));
  return Result;
}

EFI_STATUS Ip4RouteBuildEfiTable(Ip4Instance *IpInstance) {
  if (IpInstance->RouteSnapshot != nullptr) {
    FreePool(IpInstance->RouteSnapshot);
    IpInstance->RouteSnapshot = nullptr;
    IpInstance->RouteSnapshotCount = 0;
  }
  Ip4RouteTable *Table = IpInstance->InstanceRoutes;
  if (Table == nullptr) {
    return EFI_SUCCESS;
  }
  UINT32 Count = Table->EntryCount + ((Table->Next != nullptr) ? Table->Next->EntryCount : 0);
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  auto *Snapshot = static_cast<EFI_IP4_ROUTE_TABLE *>(AllocatePool(sizeof(EFI_IP4_ROUTE_TABLE) * Count));
  if (Snapshot == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Written = 0;
  for (INTN Length = 32; Length >= 0; Length--) {
    for (Ip4RouteTable *Chain = Table; Chain != nullptr; Chain = Chain->Next) {
      LIST_FOR_EACH(Entry, &Chain->RouteLists[Length]) {
        const Ip4RouteEntry *Route = BASE_CR(Entry, Ip4RouteEntry, Link);
        if (Written == Count) {
          break;
        }
        Snapshot[Written].SubnetAddress = ToNetworkAddress(Route->Dest & Route->Netmask);
        Snapshot[Written].SubnetMask = ToNetworkAddress(Route->Netmask);
        Snapshot[Written].GatewayAddress = ToNetworkAddress(Route->NextHop);
        Written++;
      }
    }
  }
  IpInstance->RouteSnapshot = Snapshot;
  IpInstance->RouteSnapshotCount = Written;
  return EFI_SUCCESS;
}
