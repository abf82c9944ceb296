#include "ravonet/Ip4Instance.h"

#include "netlib/DpcLib.h"
#include "netlib/NetAddress.h"
#include "ravonet/Ip4CastType.h"
#include "ravonet/Ip4InstanceGroups.h"
#include "ravonet/Ip4InstanceRoutes.h"
#include "ravonet/Ip4Option.h"
#include "ravonet/Ip4Output.h"
#include "ravonet/Ip4Route.h"
#include "ravonet/Ip4Service.h"
#include "ravonet/Ip4Timer.h"
#include "runtime/ByteOrder.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

// The initializer is positional, so the functions must stay in the member order of
// EFI_IP4_PROTOCOL. InstanceInit copies it into each instance.
constinit const EFI_IP4_PROTOCOL gIp4ProtocolTemplate = {GetModeData, Configure, Groups, Routes,
                                                         Transmit,    Receive,   Cancel, Poll};

// Pairs of ICMP type and code; {3, 0} to {3, 12}, for example, cover type 3. GetModeData hands the
// array out by pointer with a literal count, so a change in its length must be made there too.
constinit static EFI_IP4_ICMP_TYPE SupportedIcmpTypes[23] = {
    {0, 0},  {3, 0},  {3, 1},  {3, 2},  {3, 3}, {3, 4}, {3, 5}, {3, 6}, {3, 7},  {3, 8},  {3, 9},  {3, 10},
    {3, 11}, {3, 12}, {4, 0},  {5, 0},  {5, 1}, {5, 2}, {5, 3}, {8, 0}, {11, 0}, {11, 1}, {12, 0},
};

// The instance uses the default address and the service has none yet.
static BOOLEAN WaitsForDefaultAddress(const Ip4Instance *IpInstance) {
  // Interface is read without a null check, so callers first make sure that the state is
  // InstanceConfigured.
  return IpInstance->ConfigData.UseDefaultAddress && !IpInstance->Interface->Configured;
}

// ---- Instance life -----------------------------------------------------------

VOID InstanceInit(Ip4Service *Service, Ip4Instance *IpInstance) {
  ZeroMem(IpInstance, sizeof(*IpInstance));
  IpInstance->Signature = kIp4InstanceSignature;
  CopyMem(&IpInstance->Ip4Protocol, &gIp4ProtocolTemplate, sizeof(IpInstance->Ip4Protocol));
  IpInstance->State = InstanceUnconfigured;
  IpInstance->Service = Service;
  InitializeListHead(&IpInstance->ServiceLink);
  NetMapInit(&IpInstance->ReceiveTokens);
  NetMapInit(&IpInstance->TransmitTokens);
  InitializeListHead(&IpInstance->ReceivedPackets);
  IpInstance->ReceivedCount = 0;
  InitializeListHead(&IpInstance->DeliveredPackets);
  InitializeListHead(&IpInstance->InterfaceLink);
}

// Undoes InstanceApplyConfig. Tokens are cancelled and groups left while the interface is still
// attached, since cancelling a transmit reaches its frames through IpInstance->Interface. If
// either step fails, the interface, routes and maps are kept. The state is left for the caller to
// change.
EFI_STATUS InstanceClean(Ip4Instance *IpInstance) {
  if (EFI_ERROR(InstanceCancelTokens(IpInstance, nullptr))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(InstanceChangeGroups(IpInstance, FALSE, nullptr))) {
    return EFI_DEVICE_ERROR;
  }
  // Datagrams queued for the instance go with its configuration; what was
  // delivered stays the consumer's until recycled.
  Ip4InstanceFlushReceived(IpInstance);

  Ip4Service *Service = IpInstance->Service;
  // Null when the instance was never configured or has already been cleaned.
  if (IpInstance->Interface != nullptr) {
    Ip4Interface *Interface = IpInstance->Interface;
    RemoveEntryList(&IpInstance->InterfaceLink);
    // Matches the OpenProtocol in InstanceApplyConfig. It comes before InterfaceFree, because the
    // reference dropped there may be the last one and ArpChild is read from the interface.
    if (Interface->Arp != nullptr) {
      (void)gBS->CloseProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, Service->DriverHandle,
                               IpInstance->Handle);
    }
    (void)InterfaceFree(Interface, IpInstance);
    IpInstance->Interface = nullptr;
  }
  if (IpInstance->InstanceRoutes != nullptr) {
    // Next is set only for an instance on the default address. It is read from the instance's own
    // table, so its reference must be dropped before that table is released.
    if (IpInstance->InstanceRoutes->Next != nullptr) {
      Ip4RouteTableRelease(IpInstance->InstanceRoutes->Next);  // the reference on DefaultRoutes
    }
    Ip4RouteTableRelease(IpInstance->InstanceRoutes);
    IpInstance->InstanceRoutes = nullptr;
  }
  // The array that GetModeData hands out as RouteTable; pointers a caller got from there end here,
  // as do those to JoinedGroups below.
  FreePool(IpInstance->RouteSnapshot);
  IpInstance->RouteSnapshot = nullptr;
  IpInstance->RouteSnapshotCount = 0;
  FreePool(IpInstance->JoinedGroups);
  IpInstance->JoinedGroups = nullptr;
  IpInstance->JoinedGroupCount = 0;
  NetMapClean(&IpInstance->TransmitTokens);
  NetMapClean(&IpInstance->ReceiveTokens);
  return EFI_SUCCESS;
}

// EFI_NOT_STARTED without a configuration, EFI_NO_MAPPING while a default address is still
// awaited. Unlike WaitsForDefaultAddress it also tolerates a missing interface.
EFI_STATUS CheckInstanceReady(const Ip4Instance *IpInstance) {
  if (IpInstance->State != InstanceConfigured) {
    return EFI_NOT_STARTED;
  }
  if (IpInstance->ConfigData.UseDefaultAddress &&
      (IpInstance->Interface == nullptr || !IpInstance->Interface->Configured)) {
    return EFI_NO_MAPPING;
  }
  return EFI_SUCCESS;
}


// ---- Mode data and configuration ---------------------------------------------

EFI_STATUS EFIAPI GetModeData(const EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData,
                              EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData, EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Ip4Instance *IpInstance = IP4_INSTANCE_FROM_PROTOCOL(const_cast<EFI_IP4_PROTOCOL *>(This));
  Ip4Service *Service = IpInstance->Service;
  if (Ip4ModeData != nullptr) {
    Ip4ModeData->IsStarted = IpInstance->State == InstanceConfigured;
    // The stored configuration is what the consumer passed in. For a started instance the address
    // and mask are replaced below by those of the interface, which matter with UseDefaultAddress,
    // where the real address comes from elsewhere.
    CopyMem(&Ip4ModeData->ConfigData, &IpInstance->ConfigData, sizeof(Ip4ModeData->ConfigData));
    Ip4ModeData->IsConfigured = FALSE;
    Ip4ModeData->GroupCount = IpInstance->JoinedGroupCount;
    // Points at the instance's own array, not at a copy.
    Ip4ModeData->GroupTable = reinterpret_cast<EFI_IPv4_ADDRESS *>(IpInstance->JoinedGroups);
    Ip4ModeData->RouteCount = 0;
    Ip4ModeData->RouteTable = nullptr;
    // Must equal the number of entries in SupportedIcmpTypes.
    Ip4ModeData->IcmpTypeCount = 23;
    Ip4ModeData->IcmpTypeList = SupportedIcmpTypes;
    Ip4ModeData->MaxPacketSize = Service->MaxPacketSize;
    if (Ip4ModeData->IsStarted) {
      Ip4Interface *Interface = IpInstance->Interface;
      Ip4ModeData->ConfigData.StationAddress = Ip4AddressFromHost(Interface->Address);
      Ip4ModeData->ConfigData.SubnetMask = Ip4AddressFromHost(Interface->SubnetMask);
      Ip4ModeData->IsConfigured = Interface->Configured;
      // Rebuilds the snapshot from the instance's routes for this call. On a failure RouteTable
      // stays null and RouteCount 0, but the fields filled so far remain written and the MNP is
      // not asked.
      EFI_STATUS Status = Ip4RouteBuildEfiTable(IpInstance);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Ip4ModeData->RouteTable = IpInstance->RouteSnapshot;
      Ip4ModeData->RouteCount = IpInstance->RouteSnapshotCount;
    }
  }
  // The MNP's status is the result of the whole call, even for a caller that wanted only
  // Ip4ModeData.
  return Service->Mnp->GetModeData(Service->Mnp, MnpConfigData, SnpModeData);
}

BOOLEAN StationAddressValid(UINT32 Address, UINT32 Mask) {
  if (Mask == 0) {
    return Address == 0;
  }
  if (MaskToPrefixLength(Mask) == NET_PREFIX_INVALID) {
    return FALSE;
  }
  if (AddressClass(Address) > NetClassC) {
    return FALSE;
  }
  // Under a 31-bit or 32-bit prefix every address meets one of these two tests, so such masks are
  // refused.
  if ((Address & ~Mask) == 0 || (Address | ~Mask) == Address) {
    return FALSE;
  }
  return TRUE;
}

// The medium came back (TPL_NOTIFY, from the tick). A reconfiguration that
// cannot be deferred is not forgotten: the medium counts as absent still,
// so the next tick sees it come back again.
static VOID EFIAPI ReconfigureNotify(EFI_EVENT Event, VOID *Context) {
  if (EFI_ERROR(QueueDeferred(TPL_CALLBACK, AutoReconfigure, Context))) {
    static_cast<Ip4Service *>(Context)->MediaPresent = FALSE;
  }
}

// Binds the instance to an interface and routes, or just replaces the settings if it is already
// bound. Each failure on the first binding gives back what was taken and leaves the instance
// unconfigured. EFI_NO_MAPPING is not such a failure: the instance is then configured and waits
// for its address.
EFI_STATUS InstanceApplyConfig(Ip4Instance *IpInstance, const EFI_IP4_CONFIG_DATA *IpConfigData) {
  Ip4Service *Service = IpInstance->Service;
  // Configure has already refused a change of address, mask or UseDefaultAddress, so interface and
  // routes still fit. Tokens queued under the old settings are cancelled first, and if that fails
  // the old settings stay.
  if (IpInstance->State == InstanceConfigured) {
    if (EFI_ERROR(InstanceCancelTokens(IpInstance, nullptr))) {
      return EFI_DEVICE_ERROR;
    }
    CopyMem(&IpInstance->ConfigData, IpConfigData, sizeof(IpInstance->ConfigData));
    return EFI_SUCCESS;
  }

  IpInstance->InstanceRoutes = Ip4RouteTableCreate();
  if (IpInstance->InstanceRoutes == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status;
  Ip4Interface *Interface;
  BOOLEAN CreatedEvent = FALSE;
  if (!IpConfigData->UseDefaultAddress) {
    UINT32 Address = Ip4AddressToHost(IpConfigData->StationAddress);
    UINT32 Mask = Ip4AddressToHost(IpConfigData->SubnetMask);
    // Without its direct route the instance could not reach its own
    // subnet, so a failure here fails the configuration.
    if (EFI_ERROR(Ip4RouteAdd(IpInstance->InstanceRoutes, Address, Mask, 0))) {
      Status = EFI_OUT_OF_RESOURCES;
      goto ReleaseRoutes;
    }
    // Instances with the same address and mask share one interface, counted by RefCnt; only the
    // first one creates it.
    Interface = FindInterfaceExact(Service, Address, Mask);
    if (Interface != nullptr) {
      Interface->RefCnt++;  // this instance's; dropped by InterfaceFree in InstanceClean
    } else {
      Interface = InterfaceCreate(Service->Mnp, Service->Controller, Service->DriverHandle);
      if (Interface == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        goto ReleaseRoutes;
      }
      // The new interface is not in the service's list yet and has no instance, so freeing it is
      // all the undoing needed.
      if (EFI_ERROR(InterfaceSetAddress(Interface, Address, Mask))) {
        (void)InterfaceFree(Interface, nullptr);
        Status = EFI_DEVICE_ERROR;
        goto ReleaseRoutes;
      }
      // The creator's reference is this instance's.
      InsertTailList(&Service->Interfaces, &Interface->Link);
    }
  } else {
    // Only an unstarted service needs a DHCP run. Otherwise the run is under way or done, and the
    // instance just joins the default interface.
    if (Service->State == ServiceUnstarted) {
      if (Service->ReconfigureEvent == nullptr) {
        Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ReconfigureNotify, Service,
                                  &Service->ReconfigureEvent);
        if (EFI_ERROR(Status)) {
          Service->ReconfigureEvent = nullptr;
          goto ReleaseRoutes;
        }
        CreatedEvent = TRUE;
      }
      Status = BeginDhcpConfiguration(&Service->Config2);
      if (EFI_ERROR(Status)) {
        goto CloseReconfigureEvent;
      }
    }
    Interface = Service->DefaultInterface;
    Interface->RefCnt++;  // this instance's; dropped by InterfaceFree in InstanceClean
    Service->DefaultRoutes->RefCnt++;  // released by InstanceClean through Next
    // Chaining the service's table behind the instance's own, still empty one makes the default
    // routes visible to this instance without copying them.
    IpInstance->InstanceRoutes->Next = Service->DefaultRoutes;
  }

  IpInstance->Interface = Interface;
  if (Interface->Arp != nullptr) {
    EFI_ARP_PROTOCOL *Arp = nullptr;
    // Records the instance's handle as a child user of the ARP child. The returned pointer is not
    // kept; the open itself is what InstanceClean closes again.
    Status = gBS->OpenProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp),
                               Service->DriverHandle, IpInstance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      // The instance is not in the interface's list yet, so there is no link to remove. The
      // interface reference and, for the default address, the one on DefaultRoutes are dropped
      // here; the labels below release the instance's own table.
      IpInstance->Interface = nullptr;
      (void)InterfaceFree(Interface, IpInstance);
      if (IpInstance->InstanceRoutes->Next != nullptr) {
        Ip4RouteTableRelease(IpInstance->InstanceRoutes->Next);
        IpInstance->InstanceRoutes->Next = nullptr;
      }
      goto CloseReconfigureEvent;
    }
  }

  // Nothing fails from here on, so list, settings and state change together.
  InsertTailList(&Interface->IpInstances, &IpInstance->InterfaceLink);
  CopyMem(&IpInstance->ConfigData, IpConfigData, sizeof(IpInstance->ConfigData));
  IpInstance->State = InstanceConfigured;
  // The binding stands despite the error code. The consumer learns that the address is still
  // missing, and Transmit and Cancel answer the same until the interface is configured.
  if (IpConfigData->UseDefaultAddress && !Interface->Configured) {
    return EFI_NO_MAPPING;
  }
  return EFI_SUCCESS;

CloseReconfigureEvent:
  // Only an event this call created: one made earlier may already have a
  // reconfiguration queued.
  if (CreatedEvent || IpConfigData->UseDefaultAddress) {
    if (Service->ReconfigureEvent != nullptr) {
      (void)gBS->CloseEvent(Service->ReconfigureEvent);
      Service->ReconfigureEvent = nullptr;
    }
  }
ReleaseRoutes:
  Ip4RouteTableRelease(IpInstance->InstanceRoutes);
  IpInstance->InstanceRoutes = nullptr;
  return Status;
}

// A null configuration resets the instance; any other one is checked and applied. In both cases
// the MNP is configured again afterwards, since the set of configured instances or their settings
// may have changed, and its result does not alter the status returned.
EFI_STATUS EFIAPI Configure(EFI_IP4_PROTOCOL *This, const EFI_IP4_CONFIG_DATA *IpConfigData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Ip4Instance *IpInstance = IP4_INSTANCE_FROM_PROTOCOL(This);
  Ip4Service *Service = IpInstance->Service;

  if (IpConfigData == nullptr) {
    EFI_STATUS Status = InstanceClean(IpInstance);
    if (IpInstance->State == InstanceConfigured) {
      IpInstance->State = InstanceUnconfigured;
    }
    (void)ServiceConfigureMnp(Service, FALSE);
    return Status;
  }

  UINT32 Address = Ip4AddressToHost(IpConfigData->StationAddress);
  UINT32 Mask = Ip4AddressToHost(IpConfigData->SubnetMask);
  if (!IpConfigData->UseDefaultAddress && !StationAddressValid(Address, Mask)) {
    return EFI_INVALID_PARAMETER;
  }
  // A configured instance may change its other settings, but not where its address comes from or
  // what it is. For that it must first be reset with a null configuration.
  if (IpInstance->State == InstanceConfigured) {
    const EFI_IP4_CONFIG_DATA *Old = &IpInstance->ConfigData;
    if (IpConfigData->UseDefaultAddress != Old->UseDefaultAddress) {
      return EFI_ALREADY_STARTED;
    }
    if (!IpConfigData->UseDefaultAddress &&
        (CompareMem(&IpConfigData->StationAddress, &Old->StationAddress, sizeof(EFI_IPv4_ADDRESS)) != 0 ||
         CompareMem(&IpConfigData->SubnetMask, &Old->SubnetMask, sizeof(EFI_IPv4_ADDRESS)) != 0)) {
      return EFI_ALREADY_STARTED;
    }
    if (IpConfigData->UseDefaultAddress && !IpInstance->Interface->Configured) {
      return EFI_NO_MAPPING;
    }
  }

  EFI_STATUS Status = InstanceApplyConfig(IpInstance, IpConfigData);
  (void)ServiceConfigureMnp(Service, FALSE);
  return Status;
}

// ---- Transmit ----------------------------------------------------------------

// The checks of a transmit token that need no state beyond the interface:
// EFI_INVALID_PARAMETER or EFI_BAD_BUFFER_SIZE for what the caller must
// not hand over. Inline: every datagram sent passes them.
static inline __attribute__((always_inline)) EFI_STATUS TxTokenValidate(const EFI_IP4_COMPLETION_TOKEN *Token,
                                                                        const Ip4Interface *Interface,
                                                                        BOOLEAN RawData) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  if (TxData->TotalDataLength == 0 || TxData->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (TxData->TotalDataLength > kIp4MaxPacketSize) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    if (Fragment.FragmentBuffer == nullptr || Fragment.FragmentLength == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += Fragment.FragmentLength;
  }
  if (Sum != TxData->TotalDataLength) {
    return EFI_INVALID_PARAMETER;
  }
  if (RawData) {
    return EFI_SUCCESS;
  }
  if (TxData->OptionsLength > 0) {
    if (TxData->OptionsLength > kIp4MaxOptionLen || TxData->OptionsBuffer == nullptr ||
        !Ip4ValidateOptions(static_cast<const UINT8 *>(TxData->OptionsBuffer), TxData->OptionsLength, FALSE)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (TxData->OverrideData != nullptr) {
    UINT32 Source = Ip4AddressToHost(TxData->OverrideData->SourceAddress);
    UINT32 Gateway = Ip4AddressToHost(TxData->OverrideData->GatewayAddress);
    if (AddressClass(Source) > NetClassC || Source == kIp4AllOnes ||
        InterfaceCastType(Source, Interface) > CastMulticast) {
      return EFI_INVALID_PARAMETER;
    }
    if (Gateway != 0 &&
        (AddressClass(Gateway) > NetClassC || ((Gateway ^ Interface->Address) & Interface->SubnetMask) != 0 ||
         InterfaceCastType(Gateway, Interface) > CastMulticast)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  UINT32 HeadLen = kIp4MinHeadLen + ((TxData->OptionsLength + 3) & ~3u);
  if (HeadLen + TxData->TotalDataLength > kIp4MaxPacketSize) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

BOOLEAN TokenInUse(const NetMap *Map, const EFI_IP4_COMPLETION_TOKEN *Token) {
  LIST_FOR_EACH(Link, &Map->Used) {
    auto *Queued = static_cast<const EFI_IP4_COMPLETION_TOKEN *>(BASE_CR(Link, NetMapItem, Link)->Key);
    if (Queued == Token || Queued->Event == Token->Event) {
      return TRUE;
    }
  }
  return FALSE;
}

// The item of Map that carries this wrap, or null.
static NetMapItem *TxItemOf(NetMap *Map, const Ip4TxTokenWrap *Wrap) {
  // Searches by wrap rather than by token: the key may belong to a later use of the same token,
  // while the wrap identifies one transmission.
  LIST_FOR_EACH(Link, &Map->Used) {
    NetMapItem *Item = BASE_CR(Link, NetMapItem, Link);
    if (Item->Value == Wrap) {
      return Item;
    }
  }
  return nullptr;
}

// Bytes of packet records in a wrap for Fragments caller's fragments: one
// block each and the head room block in front.
static UINTN TxWrapRecordsSize(UINT32 Fragments) {
  return NetBufferRecordsSize(Fragments + 1, Fragments + 1, kIp4HeadRoom);
}

// One free is enough, since the packet records lie in the same allocation as the wrap.
VOID TxWrapDestroy(Ip4PoolEntry *Entry) {
  FreePool(BASE_CR(Entry, Ip4TxTokenWrap, PoolEntry));
}

// A new wrap for Fragments caller's fragments; null when memory is short.
static __attribute__((noinline)) Ip4TxTokenWrap *TxWrapMake(Ip4Service *Service, UINT32 Fragments) {
  UINT32 Capacity = Fragments > kIp4TxWrapFragments ? Fragments : kIp4TxWrapFragments;
  auto *Wrap = static_cast<Ip4TxTokenWrap *>(AllocatePool(sizeof(Ip4TxTokenWrap) + TxWrapRecordsSize(Capacity)));
  if (Wrap == nullptr) {
    return nullptr;
  }
  Ip4PoolAdd(Service->TxWraps, &Wrap->PoolEntry, Capacity);
  return Wrap;
}

// A wrap whose records hold a packet over Fragments caller's fragments,
// from the service's pool or new; null when memory is short.
static inline __attribute__((always_inline)) Ip4TxTokenWrap *TxWrapTake(Ip4Service *Service,
                                                                        UINT32 Fragments) {
  Ip4PoolEntry *Entry = Ip4PoolTake(Service->TxWraps, Fragments);
  return Entry != nullptr ? BASE_CR(Entry, Ip4TxTokenWrap, PoolEntry) : TxWrapMake(Service, Fragments);
}

VOID TxPacketSent(Ip4Instance *IpInstance, NetBuffer *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                  VOID *Context) {
  // Only notes the result and drops a reference. The consumer's event waits for TxPacketRelease,
  // when no piece of the packet uses the caller's buffers any more.
  auto *Wrap = static_cast<Ip4TxTokenWrap *>(Context);
  Wrap->Token->Status = IoStatus;
  NetBufferRelease(Wrap->Packet);
}

VOID EFIAPI TxPacketRelease(VOID *Context) {
  auto *Wrap = static_cast<Ip4TxTokenWrap *>(Context);
  // Release function of the packet, run when its last reference goes. The token leaves the map
  // before its event is signalled, so a consumer that submits the same token again from its
  // notification is not refused as a duplicate.
  if (Wrap->SecurityRecycleEvent != nullptr) {
    (void)gBS->SignalEvent(Wrap->SecurityRecycleEvent);
  }
  NetMapItem *Item = TxItemOf(&Wrap->IpInstance->TransmitTokens, Wrap);
  // Null when the token never got into the map or Transmit has already removed it after a failed
  // output.
  if (Item != nullptr) {
    (void)NetMapRemove(&Wrap->IpInstance->TransmitTokens, Item, nullptr);
  }
  // Cleared when Transmit itself reports the failure; the consumer then has the returned status
  // and must not get an event as well.
  if (Wrap->Sent) {
    (void)gBS->SignalEvent(Wrap->Token->Event);
    RunDeferred();
  }
  // Last: the wrap holds the records of the packet being released.
  (void)Ip4PoolGive(&Wrap->PoolEntry);
}

EFI_STATUS EFIAPI Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Instance *IpInstance = IP4_INSTANCE_FROM_PROTOCOL(This);
  if (IpInstance->State != InstanceConfigured) {
    return EFI_NOT_STARTED;
  }
  TplGuard Guard(TPL_CALLBACK);
  Ip4Service *Service = IpInstance->Service;
  const EFI_IP4_CONFIG_DATA *Config = &IpInstance->ConfigData;
  if (WaitsForDefaultAddress(IpInstance)) {
    return EFI_NO_MAPPING;
  }
  EFI_STATUS Status = TxTokenValidate(Token, IpInstance->Interface, Config->RawData);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (TokenInUse(&IpInstance->TransmitTokens, Token)) {
    return EFI_ACCESS_DENIED;
  }

  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  EFI_IP4_FRAGMENT_DATA *First = &TxData->FragmentTable[0];
  VOID *FirstBuffer = First->FragmentBuffer;
  UINT32 FirstLength = First->FragmentLength;
  UINT8 RawOptions[kIp4MaxOptionLen];
  const UINT8 *Options;
  UINT32 OptionsLength;
  UINT32 Gateway = 0;
  Ip4Head Head = {};
  Ip4TxTokenWrap *Wrap = nullptr;
  const NetFragment *Fragments = reinterpret_cast<const NetFragment *>(TxData->FragmentTable);
  UINT32 FragmentCount = TxData->FragmentCount;

  if (Config->RawData) {
    UINT32 HeadLen = (*static_cast<const UINT8 *>(FirstBuffer) & 0x0F) * 4u;
    // The fixed header and its options must lie in the first fragment.
    if (HeadLen < kIp4MinHeadLen || HeadLen > FirstLength) {
      return EFI_INVALID_PARAMETER;
    }
    CopyMem(&Head, FirstBuffer, kIp4MinHeadLen);
    Ip4ConvertHeadByteOrder(&Head);
    if ((Head.Fragmentation & kIp4DontFragment) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    OptionsLength = HeadLen - kIp4MinHeadLen;
    CopyMem(RawOptions, static_cast<const UINT8 *>(FirstBuffer) + kIp4MinHeadLen, OptionsLength);
    Options = OptionsLength > 0 ? RawOptions : nullptr;
    if (TxData->TotalDataLength > Service->MaxPacketSize) {
      return EFI_BAD_BUFFER_SIZE;
    }
    if (FirstLength == HeadLen) {
      // A first fragment that is only the header adds no data.
      if (FragmentCount == 1) {
        return EFI_INVALID_PARAMETER;
      }
      Fragments++;
      FragmentCount--;
    } else {
      First->FragmentBuffer = static_cast<UINT8 *>(FirstBuffer) + HeadLen;
      First->FragmentLength = FirstLength - HeadLen;
    }
  } else {
    Head.DestinationAddress = Ip4AddressToHost(TxData->DestinationAddress);
    BOOLEAN DontFragment;
    if (TxData->OverrideData != nullptr) {
      const EFI_IP4_OVERRIDE_DATA *Override = TxData->OverrideData;
      Head.Protocol = Override->Protocol;
      Head.TypeOfService = Override->TypeOfService;
      Head.TimeToLive = Override->TimeToLive;
      DontFragment = Override->DoNotFragment;
      Head.SourceAddress = Ip4AddressToHost(Override->SourceAddress);
      Gateway = Ip4AddressToHost(Override->GatewayAddress);
    } else {
      Head.SourceAddress = IpInstance->Interface->Address;
      Head.Protocol = Config->DefaultProtocol;
      Head.TypeOfService = Config->TypeOfService;
      Head.TimeToLive = Config->TimeToLive;
      DontFragment = Config->DoNotFragment;
    }
    Head.Fragmentation = DontFragment ? kIp4DontFragment : 0;
    Options = static_cast<const UINT8 *>(TxData->OptionsBuffer);
    OptionsLength = TxData->OptionsLength;
    if (DontFragment && ((OptionsLength + 3) & ~3u) + TxData->TotalDataLength > Service->MaxPacketSize) {
      return EFI_BAD_BUFFER_SIZE;
    }
  }

  Wrap = TxWrapTake(Service, FragmentCount);
  if (Wrap == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto RestoreFirstFragment;
  }
  Wrap->IpInstance = IpInstance;
  Wrap->Token = Token;
  Wrap->SecurityRecycleEvent = nullptr;
  Wrap->Sent = FALSE;
  Wrap->LifeSeconds = (INTN)(((UINT64)Config->TransmitTimeout + 999999) / 1000000);

  // The wrap holds the records of a packet over its capacity of
  // fragments, and the datagram was checked to fit: nothing can fail.
  ASSERT(Wrap->PoolEntry.Capacity >= FragmentCount);
  Wrap->Packet = NetBufferOverFragmentsIn(Wrap->PacketRecords, Fragments, FragmentCount, kIp4HeadRoom,
                                          TxPacketRelease, Wrap);

  Token->Status = EFI_NOT_READY;
  Status = NetMapInsertTail(&IpInstance->TransmitTokens, Token, Wrap);
  if (EFI_ERROR(Status)) {
    NetBufferRelease(Wrap->Packet);  // releases the wrap, unsignalled
    Status = EFI_OUT_OF_RESOURCES;
    goto RestoreFirstFragment;
  }

  Wrap->Sent = TRUE;
  Status = Ip4OutputPacket(Service, IpInstance, Wrap->Packet, &Head, Options, OptionsLength, Gateway,
                           TxPacketSent, Wrap);
  if (EFI_ERROR(Status)) {
    // Out of the map now, so that a piece still completing cannot find a
    // later use of the same token. The wrap (and the packet the IPsec step
    // may have put in it) goes with the last piece, unsignalled.
    Wrap->Sent = FALSE;
    NetMapItem *Item = TxItemOf(&IpInstance->TransmitTokens, Wrap);
    if (Item != nullptr) {
      (void)NetMapRemove(&IpInstance->TransmitTokens, Item, nullptr);
    }
    NetBufferRelease(Wrap->Packet);
  }

RestoreFirstFragment:
  if (Config->RawData) {
    First->FragmentBuffer = FirstBuffer;
    First->FragmentLength = FirstLength;
  }
  return Status;
}

// ---- Receive, cancel, poll ----------------------------------------------------

EFI_STATUS EFIAPI Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Ip4Instance *IpInstance = IP4_INSTANCE_FROM_PROTOCOL(This);
  if (IpInstance->State != InstanceConfigured) {
    return EFI_NOT_STARTED;
  }
  if (TokenInUse(&IpInstance->ReceiveTokens, Token)) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status = NetMapInsertTail(&IpInstance->ReceiveTokens, Token, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A receive cycle that ended because a receive could not be posted (no
  // memory) starts again with the next consumer waiting for data.
  Ip4Service *Service = IpInstance->Service;
  Ip4Interface *Default = Service->DefaultInterface;
  if (Default != nullptr && Default->ReceiveRequest == nullptr && !Default->Dying &&
      Service->State != ServiceDestroying) {
    (void)InterfaceReceiveFrame(Default, nullptr, Ip4InputFrame, Service);
  }
  // The token is queued: a datagram that cannot be handed over now (no
  // memory for its delivery) waits for the next delivery, and the call
  // has not failed.
  if (!IsListEmpty(&IpInstance->ReceivedPackets)) {
    (void)Ip4InstanceDeliver(IpInstance);
  }
  RunDeferred();
  return EFI_SUCCESS;
}

// Visitor for NetMapForEach. A null Context cancels every item; otherwise items of other tokens
// are passed over and EFI_ABORTED ends the walk at the match, which InstanceCancelTokens reads as
// found.
EFI_STATUS EFIAPI CancelTxTokenEntry(NetMap *Map, NetMapItem *Item, VOID *Context) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  if (Token != nullptr && Token != Item->Key) {
    return EFI_SUCCESS;
  }
  auto *Wrap = static_cast<Ip4TxTokenWrap *>(Item->Value);
  // Completes through TxPacketSent and TxPacketRelease, which may remove
  // this very item.
  Ip4CancelPacketFrames(Wrap->IpInstance->Interface, Wrap->Packet, EFI_ABORTED);
  return Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI CancelRxTokenEntry(NetMap *Map, NetMapItem *Item, VOID *Context) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  if (Token != nullptr && Token != Item->Key) {
    return EFI_SUCCESS;
  }
  // The item leaves the map before the event is signalled, so the consumer may post the token
  // again at once. NetMapRemove returns the item's key, which is the token.
  auto *Queued = static_cast<EFI_IP4_COMPLETION_TOKEN *>(NetMapRemove(Map, Item, nullptr));
  Queued->Status = EFI_ABORTED;
  // Tells the consumer that no datagram came with this completion.
  Queued->Packet.RxData = nullptr;
  (void)gBS->SignalEvent(Queued->Event);
  return Token != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

// Cancels one token, or all of them when Token is null. Transmit tokens are tried first, and a
// match there ends the search. For a single token, EFI_ABORTED from a walk becomes EFI_SUCCESS,
// and no match in either map gives EFI_NOT_FOUND.
EFI_STATUS InstanceCancelTokens(Ip4Instance *IpInstance, EFI_IP4_COMPLETION_TOKEN *Token) {
  EFI_STATUS Status = NetMapForEach(&IpInstance->TransmitTokens, CancelTxTokenEntry, Token);
  if (EFI_ERROR(Status)) {
    return (Token != nullptr && Status == EFI_ABORTED) ? EFI_SUCCESS : Status;
  }
  Status = NetMapForEach(&IpInstance->ReceiveTokens, CancelRxTokenEntry, Token);
  // Transmit cancellations that complete through the link finish now.
  RunDeferred();
  if (EFI_ERROR(Status)) {
    return (Token != nullptr && Status == EFI_ABORTED) ? EFI_SUCCESS : Status;
  }
  if (Token != nullptr) {
    return EFI_NOT_FOUND;
  }
  // After cancelling everything both maps must be empty. A transmit whose pieces are still held
  // elsewhere stays in its map, and EFI_DEVICE_ERROR then keeps InstanceClean from taking the
  // interface away beneath it.
  if (NetMapIsEmpty(&IpInstance->TransmitTokens) && NetMapIsEmpty(&IpInstance->ReceiveTokens)) {
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Ip4Instance *IpInstance = IP4_INSTANCE_FROM_PROTOCOL(This);
  if (IpInstance->State != InstanceConfigured) {
    return EFI_NOT_STARTED;
  }
  if (WaitsForDefaultAddress(IpInstance)) {
    return EFI_NO_MAPPING;
  }
  // A null Token is allowed here and cancels everything the instance has queued.
  return InstanceCancelTokens(IpInstance, Token);
}

EFI_STATUS EFIAPI Poll(EFI_IP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Instance *IpInstance = IP4_INSTANCE_FROM_PROTOCOL(This);
  if (IpInstance->State == InstanceUnconfigured) {
    return EFI_NOT_STARTED;
  }
  // The MNP is shared by the service's instances, so polling through one of them may also move
  // traffic of the others.
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = IpInstance->Service->Mnp;
  return Mnp->Poll(Mnp);
}
