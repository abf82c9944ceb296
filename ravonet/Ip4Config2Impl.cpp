// EFI_IP4_CONFIG2_PROTOCOL of each service: the data items with their set
// and get handlers, and what the configuration does to the service: the
// default interface's address and routes, static or from one DHCP exchange.

#include "ravonet/Ip4Config2Impl.h"

#include "netlib/DpcLib.h"
#include "netlib/NetAddress.h"
#include "netlib/ServiceChild.h"
#include "ravonet/Ip4Config2Nv.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Route.h"
#include "ravonet/Ip4Service.h"
#include "runtime/ByteOrder.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"
#include "uefi/HiiConfigRouting.h"

// Every instance of the driver in ascending InterfaceIndex order.
constinit static LIST_ENTRY Ip4Config2Roster = {&Ip4Config2Roster, &Ip4Config2Roster};

inline constexpr UINTN kInterfaceInfoSize = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO);

// What the interface accepts: class A, B or C (0 counts as A) with a
// contiguous mask.
static BOOLEAN InterfaceAcceptsAddress(UINT32 Address, UINT32 Mask) {
  // The class test relies on the class constants being ordered, so that classes above C fail. The
  // mask test only asks for contiguous one bits and does not relate the mask to the address class.
  return AddressClass(Address) <= NetClassC && MaskToPrefixLength(Mask) != NET_PREFIX_INVALID;
}

// Neither "this network" 0/8 nor loopback 127/8 is reached over a link.
static BOOLEAN RoutableNetwork(UINT32 Address) {
  UINT32 First = Address >> 24;
  return First != 0 && First != 127;
}

// What a DHCP result may install, whichever DHCP4 service produced it: a
// station that is a unicast host of its subnet (a contiguous mask of at
// least one bit), and a router, when one is given, that is another unicast
// host inside that subnet, as the static configuration form demands.
static BOOLEAN LeaseAcceptable(UINT32 Address, UINT32 Mask, UINT32 Router) {
  UINT32 Prefix = MaskToPrefixLength(Mask);
  if (Prefix == NET_PREFIX_INVALID || Prefix == 0 || !RoutableNetwork(Address) || !IsUnicastAddress(Address, Mask)) {
    return FALSE;
  }
  return Router == 0 || (Router != Address && ((Router ^ Address) & Mask) == 0 && RoutableNetwork(Router) &&
                         IsUnicastAddress(Router, Mask));
}

// The map key is the event handle itself, as Config2RegisterDataNotify stored it. The result of
// SignalEvent is dropped so that one event that cannot be signalled does not turn into an error of
// the walk.
static EFI_STATUS EFIAPI SignalOneEvent(NetMap *Map, NetMapItem *Item, VOID *Context) {
  (void)gBS->SignalEvent(static_cast<EFI_EVENT>(Item->Key));
  return EFI_SUCCESS;
}

static VOID SignalItemEvents(Ip4Config2DataItem *Item) {
  (void)NetMapForEach(&Item->EventMap, SignalOneEvent, nullptr);
}

// Returns the item to the state it has before any value was set: Config2GetData then answers
// EFI_NOT_FOUND. Only for items whose data comes from the pool, not for the policy or interface
// info, whose Data points into the instance.
static VOID ItemReset(Ip4Config2DataItem *Item) {
  FreePool(Item->Data);
  Item->Data = nullptr;
  Item->DataSize = 0;
  Item->Status = EFI_NOT_FOUND;
}

static Ip4Service *ServiceOf(Ip4Config2Instance *Instance) {
  return IP4_SERVICE_FROM_CONFIG2(Instance);
}

// ---- Default interface -------------------------------------------------------

// The service's next default interface and table, made before the current
// ones are let go, so that a shortage never leaves the service without a
// default interface.
struct DefaultPair {
  Ip4Interface *Interface;
  Ip4RouteTable *Routes;
};

// Yields both parts or neither: when the route table cannot be made, the interface is freed again.
// On success the caller owns the pair until DefaultPairInstall hands it to the service.
static EFI_STATUS DefaultPairCreate(Ip4Service *Service, DefaultPair *Pair) {
  Pair->Interface = InterfaceCreate(Service->Mnp, Service->Controller, Service->DriverHandle);
  if (Pair->Interface == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Pair->Routes = Ip4RouteTableCreate();
  if (Pair->Routes == nullptr) {
    (void)InterfaceFree(Pair->Interface, nullptr);
    Pair->Interface = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

// Releases the current default interface and table and installs Pair.
static VOID DefaultPairInstall(Ip4Service *Service, const DefaultPair &Pair) {
  if (Service->DefaultInterface != nullptr) {
    if (Service->DefaultRoutes != nullptr) {
      Ip4RouteTableRelease(Service->DefaultRoutes);
      Service->DefaultRoutes = nullptr;
    }
    InterfaceCancelReceive(Service->DefaultInterface);
    (void)InterfaceFree(Service->DefaultInterface, nullptr);
    Service->DefaultInterface = nullptr;
  } else if (Service->DefaultRoutes != nullptr) {
    Ip4RouteTableRelease(Service->DefaultRoutes);
    Service->DefaultRoutes = nullptr;
  }
  Service->DefaultInterface = Pair.Interface;
  Service->DefaultRoutes = Pair.Routes;
  // The interface has to be in the service's list and the new table in place before the receive is
  // started, because Ip4InputFrame gets the service as its context and works from there.
  InsertHeadList(&Service->Interfaces, &Pair.Interface->Link);
  (void)InterfaceReceiveFrame(Pair.Interface, nullptr, Ip4InputFrame, Service);
}

static EFI_STATUS DhcpBegin(Ip4Config2Instance *Instance);

static VOID RebuildDefaultInterfaceWith(Ip4Service *Service, EFI_IP4_CONFIG2_POLICY NewPolicy,
                                        const DefaultPair &Pair) {
  DefaultPairInstall(Service, Pair);
  Ip4ReassemblyClean(&Service->ReassemblyTable);
  // DhcpBegin does nothing in a state above ServiceUnstarted, so a configured service must step
  // back before the exchange can be started below.
  if (Service->State == ServiceConfigured) {
    Service->State = ServiceUnstarted;
  }
  if (NewPolicy == Ip4Config2PolicyDhcp) {
    Service->RebuildPending = TRUE;
    (void)DhcpBegin(&Service->Config2);
  }
}

// For callers that hold no pair yet. The allocation is the only step whose failure is reported,
// and it comes before anything in the service is touched; the result of starting DHCP is not
// passed on.
EFI_STATUS RebuildDefaultInterface(Ip4Service *Service, EFI_IP4_CONFIG2_POLICY NewPolicy) {
  DefaultPair Pair;
  EFI_STATUS Status = DefaultPairCreate(Service, &Pair);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  RebuildDefaultInterfaceWith(Service, NewPolicy, Pair);
  return EFI_SUCCESS;
}

// Gives the default interface its station address and adds the routes for it, both with gateway 0,
// meaning directly connected. The second route uses Address & Mask, so a host part of 20 under a
// 24-bit mask becomes 0. Address and Mask are in host byte order. The service ends up in
// ServiceConfigured only when every checked step has succeeded.
EFI_STATUS ApplyStationAddress(Ip4Service *Service, UINT32 Address, UINT32 Mask) {
  // Values from a DHCP server are outside input: the interface only takes
  // what it supports.
  if (!InterfaceAcceptsAddress(Address, Mask)) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Interface *Interface = Service->DefaultInterface;
  // An interface that already has exactly this address and mask is kept, with its routes and
  // instances, even when a rebuild is pending.
  if (Interface != nullptr && Interface->Configured && Interface->Address == Address &&
      Interface->SubnetMask == Mask) {
    Service->State = ServiceConfigured;
    return EFI_SUCCESS;
  }
  // A pending rebuild asks for a fresh interface and route table, so that nothing of the former
  // configuration carries over. Interface must be read again afterwards, since the old one has
  // been released.
  if (Service->RebuildPending || Interface == nullptr) {
    DefaultPair Pair;
    EFI_STATUS Status = DefaultPairCreate(Service, &Pair);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    DefaultPairInstall(Service, Pair);
    Ip4ReassemblyClean(&Service->ReassemblyTable);
    Interface = Service->DefaultInterface;
  }
  // While the address is being changed the service does not count as configured; an error return
  // below leaves it unstarted.
  if (Service->State == ServiceConfigured) {
    Service->State = ServiceUnstarted;
  }
  EFI_STATUS Status = InterfaceSetAddress(Interface, Address, Mask);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Interface->ArpChild != nullptr) {
    // Every IP instance on the interface opens the ARP child on its own handle, which records the
    // instance as a user of that child in the handle database.
    LIST_FOR_EACH(Entry, &Interface->IpInstances) {
      Ip4Instance *IpInstance = BASE_CR(Entry, Ip4Instance, InterfaceLink);
      VOID *Arp = nullptr;
      Status = gBS->OpenProtocol(Interface->ArpChild, &gEfiArpProtocolGuid, &Arp,
                                 Service->DriverHandle, IpInstance->Handle,
                                 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  (void)Ip4RouteAdd(Service->DefaultRoutes, Address, Mask, 0);
  (void)Ip4RouteAdd(Service->DefaultRoutes, Address & Mask, Mask, 0);
  Service->RebuildPending = FALSE;
  Service->State = ServiceConfigured;
  return EFI_SUCCESS;
}

// Shared path for an address that comes with a router. The gateway is added last because
// ApplyStationAddress may replace the whole route table, which would drop a route added earlier.
EFI_STATUS ApplyStationAddressAndGateway(Ip4Config2Instance *Instance, UINT32 Address, UINT32 Mask,
                                         UINT32 Gateway) {
  Ip4Service *Service = ServiceOf(Instance);
  EFI_STATUS Status = ApplyStationAddress(Service, Address, Mask);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Gateway 0 means that none was given. Otherwise the route has destination 0 and mask 0, which
  // matches every destination and makes it the default route.
  if (Gateway != 0) {
    (void)Ip4RouteAdd(Service->DefaultRoutes, 0, 0, Gateway);
  }
  return EFI_SUCCESS;
}

// ---- DHCP ------------------------------------------------------------------------

// Parameter request list: subnet mask, router, domain name servers.
struct DhcpParameterRequest {
  // The record is handed over as a raw DHCP option: tag, length, then the data bytes. All members
  // are single bytes, so there is no padding, and Length has to equal the number of entries in
  // Data.
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[3];
};
constinit static DhcpParameterRequest ParameterRequest = {
    DHCP4_TAG_PARA_LIST, 3, {DHCP4_TAG_NETMASK, DHCP4_TAG_ROUTER, DHCP4_TAG_DNS_SERVER}};
// Set before each use: the option record has no constant address of the
// option type.
constinit static EFI_DHCP4_PACKET_OPTION *ParameterRequestList[1] = {nullptr};

// Tears down whatever part of the exchange exists, in reverse order of its creation. The protocol
// is closed before its child is destroyed, and the completion event goes last, once no child is
// left that could signal it. Each pointer is cleared, so a second call finds nothing to do.
static VOID DiscardDhcpChild(Ip4Config2Instance *Instance) {
  Ip4Service *Service = ServiceOf(Instance);
  if (Instance->Dhcp4 != nullptr) {
    (void)Instance->Dhcp4->Stop(Instance->Dhcp4);
    (void)gBS->CloseProtocol(Instance->DhcpChild, &gEfiDhcp4ProtocolGuid, Service->DriverHandle,
                             Service->Controller);
    Instance->Dhcp4 = nullptr;
  }
  if (Instance->DhcpChild != nullptr) {
    (void)DropServiceChild(Service->Controller, Service->DriverHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                           Instance->DhcpChild);
    Instance->DhcpChild = nullptr;
  }
  if (Instance->DhcpDoneEvent != nullptr) {
    (void)gBS->CloseEvent(Instance->DhcpDoneEvent);
    Instance->DhcpDoneEvent = nullptr;
  }
}

// The exchange itself; the callers have decided that the policy wants it.
static EFI_STATUS DhcpBegin(Ip4Config2Instance *Instance) {
  Ip4Service *Service = ServiceOf(Instance);
  // A service that is already started or configured, or that still holds a child, needs no second
  // exchange, and the call counts as a success.
  if (Service->State > ServiceUnstarted || Instance->DhcpChild != nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = MakeServiceChild(Service->Controller, Service->DriverHandle,
                                       &gEfiDhcp4ServiceBindingProtocolGuid, &Instance->DhcpChild);
  // EFI_UNSUPPORTED is taken to mean that no DHCP service is there yet. One watch event is then
  // registered to retry through OnDhcpServiceAppeared; the null check keeps repeated attempts from
  // registering more. The call itself still returns the error below.
  if (Status == EFI_UNSUPPORTED && Instance->DhcpWatchEvent == nullptr) {
    EFI_STATUS WatchStatus = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDhcpServiceAppeared, Instance,
                                              &Instance->DhcpWatchEvent);
    if (!EFI_ERROR(WatchStatus)) {
      WatchStatus = gBS->RegisterProtocolNotify(&gEfiDhcp4ServiceBindingProtocolGuid, Instance->DhcpWatchEvent,
                                                &Instance->DhcpWatchRegistration);
      if (EFI_ERROR(WatchStatus)) {
        (void)gBS->CloseEvent(Instance->DhcpWatchEvent);
        Instance->DhcpWatchEvent = nullptr;
      } else {
        (void)gBS->SignalEvent(Instance->DhcpWatchEvent);
      }
    } else {
      Instance->DhcpWatchEvent = nullptr;
    }
  }
  if (EFI_ERROR(Status)) {
    Instance->DhcpChild = nullptr;
    return Status;
  }
  // Now that a child exists the watch has served its purpose. Closing the event also ends its
  // protocol notification, so the registration value is only cleared.
  if (Instance->DhcpWatchEvent != nullptr) {
    (void)gBS->CloseEvent(Instance->DhcpWatchEvent);
    Instance->DhcpWatchEvent = nullptr;
    Instance->DhcpWatchRegistration = nullptr;
  }

  Status = gBS->OpenProtocol(Instance->DhcpChild, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Instance->Dhcp4),
                             Service->DriverHandle, Service->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    // A child we cannot drive is of no use: give it back, so that a later
    // attempt starts afresh.
    Instance->Dhcp4 = nullptr;
    DiscardDhcpChild(Instance);
    return Status;
  }

  EFI_DHCP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  Status = Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Someone else has already obtained a lease on this controller. Its address is taken at once by
  // calling the completion handler directly, with no event, and that handler also gives the child
  // back.
  if (Mode.State == Dhcp4Bound) {
    DhcpDone(nullptr, Instance);
    return EFI_SUCCESS;
  }
  // Starts from the configuration the DHCP instance already has and replaces only its option list,
  // so the other settings stay as they were.
  EFI_DHCP4_CONFIG_DATA Config = Mode.ConfigData;
  ParameterRequestList[0] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(&ParameterRequest);
  Config.OptionCount = 1;
  Config.OptionList = ParameterRequestList;
  Status = Instance->Dhcp4->Configure(Instance->Dhcp4, &Config);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DhcpDone, Instance, &Instance->DhcpDoneEvent);
  if (EFI_ERROR(Status)) {
    Instance->DhcpDoneEvent = nullptr;
    return Status;
  }
  // With an event given, Start returns without waiting for the exchange; DhcpDone picks up the
  // result when the event is signalled.
  Status = Instance->Dhcp4->Start(Instance->Dhcp4, Instance->DhcpDoneEvent);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // From here until the address is applied, the state check at the top of DhcpBegin turns further
  // attempts away.
  Service->State = ServiceStarted;
  RunDeferred();
  return EFI_SUCCESS;
}

EFI_STATUS BeginDhcpConfiguration(Ip4Config2Instance *Instance) {
  // Under the static policy no exchange may replace the manual address; a
  // caller that needs the default address gets the manual one back instead.
  if (Instance->Policy != Ip4Config2PolicyDhcp) {
    Ip4Config2DataItem *Item = &Instance->DataItem[Ip4Config2DataTypeManualAddress];
    // With no manual address in force there is nothing to apply, and that is not an error.
    if (Item->Status != EFI_SUCCESS || Item->Data == nullptr) {
      return EFI_SUCCESS;
    }
    // The item may hold several addresses; the default interface takes the first, as in
    // SetManualAddress.
    const auto *Manual = static_cast<const EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(Item->Data);
    return ApplyStationAddress(ServiceOf(Instance), Ip4AddressToHost(Manual->Address),
                               Ip4AddressToHost(Manual->SubnetMask));
  }
  return DhcpBegin(Instance);
}

VOID EFIAPI OnDhcpServiceAppeared(EFI_EVENT Event, VOID *Context) {
  auto *Instance = static_cast<Ip4Config2Instance *>(Context);
  // The event may also fire when no exchange is wanted any more, because a child was obtained or
  // the policy became static in the meantime, so both are checked again here.
  if (Instance->DhcpChild == nullptr && Instance->Policy == Ip4Config2PolicyDhcp) {
    (void)DhcpBegin(Instance);
  }
}

// Takes the DNS servers of the first domain-name-server option of Reply.
static VOID DhcpTakeDnsServers(Ip4Config2Instance *Instance, EFI_DHCP4_PACKET *Reply) {
  UINT32 Count = 0;
  EFI_STATUS Status = Instance->Dhcp4->Parse(Instance->Dhcp4, Reply, &Count, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Count == 0) {
    return;
  }
  auto **Options =
      static_cast<EFI_DHCP4_PACKET_OPTION **>(AllocateZeroPool(sizeof(EFI_DHCP4_PACKET_OPTION *) * Count));
  if (Options == nullptr) {
    return;
  }
  Status = Instance->Dhcp4->Parse(Instance->Dhcp4, Reply, &Count, Options);
  if (!EFI_ERROR(Status)) {
    for (UINT32 Index = 0; Index < Count; Index++) {
      if (Options[Index] == nullptr || Options[Index]->OpCode != DHCP4_TAG_DNS_SERVER) {
        continue;
      }
      UINT8 Length = Options[Index]->Length;
      BOOLEAN Usable = Length != 0 && Length % 4 == 0;
      for (UINTN At = 0; Usable && At < Length; At += 4) {
        Usable = RoutableNetwork((UINT32)Options[Index]->Data[At] << 24);  // the first byte decides
      }
      if (Usable) {
        (void)Config2UpdateDnsServers(Instance, Length, Options[Index]->Data);
      }
      break;
    }
  }
  FreePool(Options);
}

VOID EFIAPI DhcpDone(EFI_EVENT Event, VOID *Context) {
  auto *Instance = static_cast<Ip4Config2Instance *>(Context);
  EFI_DHCP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  if (Instance->Dhcp4 != nullptr && !EFI_ERROR(Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode)) &&
      Mode.State == Dhcp4Bound) {
    UINT32 Address = Ip4AddressToHost(Mode.ClientAddress);
    UINT32 Mask = Ip4AddressToHost(Mode.SubnetMask);
    UINT32 Router = Ip4AddressToHost(Mode.RouterAddress);
    // A refused lease fails like an exchange that got none.
    EFI_STATUS Status = LeaseAcceptable(Address, Mask, Router)
                            ? ApplyStationAddressAndGateway(Instance, Address, Mask, Router)
                            : EFI_INVALID_PARAMETER;
    if (!EFI_ERROR(Status) && Mode.ReplyPacket != nullptr) {
      DhcpTakeDnsServers(Instance, Mode.ReplyPacket);
    }
  }
  DiscardDhcpChild(Instance);
  RunDeferred();
}

// Unlike DiscardDhcpChild, this also resets the DHCP instance with a null configuration, reports
// errors, and leaves DhcpDoneEvent to the caller, who must close it afterwards.
EFI_STATUS ReleaseDhcpChild(Ip4Config2Instance *Instance) {
  Ip4Service *Service = ServiceOf(Instance);
  if (Instance->Dhcp4 != nullptr) {
    (void)Instance->Dhcp4->Stop(Instance->Dhcp4);
    (void)Instance->Dhcp4->Configure(Instance->Dhcp4, nullptr);
    // Cleared before the close, so that after a failed close a further call skips this part and
    // goes straight to destroying the child.
    Instance->Dhcp4 = nullptr;
    EFI_STATUS Status = gBS->CloseProtocol(Instance->DhcpChild, &gEfiDhcp4ProtocolGuid, Service->DriverHandle,
                                           Service->Controller);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  if (Instance->DhcpChild == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = DropServiceChild(Service->Controller, Service->DriverHandle,
                                       &gEfiDhcp4ServiceBindingProtocolGuid, Instance->DhcpChild);
  Instance->DhcpChild = nullptr;
  return Status;
}

// ---- Item handlers -----------------------------------------------------------

static EFI_STATUS ReportInterfaceInfo(Ip4Config2Instance *Instance, UINTN *DataSize, VOID *Data) {
  Ip4Service *Service = ServiceOf(Instance);
  Ip4RouteTable *Routes = Service->DefaultRoutes;
  // The routes follow the fixed structure in the same buffer. Each entry is three 4-byte
  // addresses, so two routes ask for 24 bytes more than kInterfaceInfoSize.
  UINTN Needed = kInterfaceInfoSize + (Routes != nullptr ? Routes->EntryCount * sizeof(EFI_IP4_ROUTE_TABLE) : 0);
  if (*DataSize < Needed) {
    *DataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data);
  // The stored copy supplies the name, type and hardware address; the address, mask and routes are
  // then overwritten with the live values, which change without the stored copy being updated.
  CopyMem(Info, &Instance->InterfaceInfo, kInterfaceInfoSize);
  if (Service->DefaultInterface != nullptr) {
    Info->StationAddress = Ip4AddressFromHost(Service->DefaultInterface->Address);
    Info->SubnetMask = Ip4AddressFromHost(Service->DefaultInterface->SubnetMask);
  }
  if (Routes != nullptr) {
    Info->RouteTableSize = Routes->EntryCount;
    // RouteTable points into the caller's own buffer, right behind the structure, so the caller
    // has nothing extra to free, but the pointer is good only as long as that buffer.
    auto *Table = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(static_cast<UINT8 *>(Data) + kInterfaceInfoSize);
    Info->RouteTable = Table;
    (void)Ip4RouteWriteEfiTable(Routes, FALSE, Table, Routes->EntryCount);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS SetPolicy(Ip4Config2Instance *Instance, UINTN DataSize, const VOID *Data) {
  if (DataSize != sizeof(EFI_IP4_CONFIG2_POLICY)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT32 Value;
  // The value is read as a plain integer first, so that a number outside the enumeration is
  // rejected before it is converted to the policy type.
  CopyMem(&Value, Data, sizeof(Value));
  if (Value > Ip4Config2PolicyDhcp) {
    return EFI_INVALID_PARAMETER;
  }
  auto NewPolicy = static_cast<EFI_IP4_CONFIG2_POLICY>(Value);
  // Setting the policy already in force is reported as EFI_ABORTED, which Config2SetData turns
  // into success without saving. Config2Initialize also relies on this when it re-applies the
  // stored policy.
  if (NewPolicy == Instance->Policy) {
    return EFI_ABORTED;
  }
  // The new interface first: after this point nothing can fail.
  Ip4Service *Service = ServiceOf(Instance);
  DefaultPair Pair;
  EFI_STATUS Status = DefaultPairCreate(Service, &Pair);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (NewPolicy == Ip4Config2PolicyDhcp) {
    // Manual address, gateway and DNS servers are consecutive data types. Their values belong to
    // the static policy, so they are dropped, and those waiting on them are told, before DHCP
    // supplies new ones.
    for (UINTN Type = Ip4Config2DataTypeManualAddress; Type <= Ip4Config2DataTypeDnsServer; Type++) {
      ItemReset(&Instance->DataItem[Type]);
      SignalItemEvents(&Instance->DataItem[Type]);
    }
  } else {
    // An exchange still under way must not deliver an address after the switch to static. The
    // child goes first, so that nothing can signal the event once it is closed.
    if (Instance->DhcpChild != nullptr) {
      (void)ReleaseDhcpChild(Instance);
    }
    if (Instance->DhcpDoneEvent != nullptr) {
      (void)gBS->CloseEvent(Instance->DhcpDoneEvent);
      Instance->DhcpDoneEvent = nullptr;
    }
  }
  // The policy is in force before the rebuild, which may begin DHCP.
  Instance->Policy = NewPolicy;
  RebuildDefaultInterfaceWith(Service, NewPolicy, Pair);
  return EFI_SUCCESS;
}

static EFI_STATUS SetManualAddress(Ip4Config2Instance *Instance, UINTN DataSize, const VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Instance->Policy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  const auto *Entries = static_cast<const EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(Data);
  UINTN Count = DataSize / sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS);
  // All entries are checked although only the first is applied, so one bad entry rejects the whole
  // list before anything has changed.
  for (UINTN Index = 0; Index < Count; Index++) {
    if (!InterfaceAcceptsAddress(Ip4AddressToHost(Entries[Index].Address), Ip4AddressToHost(Entries[Index].SubnetMask))) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // The copy is made before the old buffer is freed, because Config2Initialize passes the item's
  // own data as Data.
  VOID *Copy = AllocateCopyPool(DataSize, Data);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ip4Config2DataItem *Item = &Instance->DataItem[Ip4Config2DataTypeManualAddress];
  FreePool(Item->Data);
  // While the address is being applied, Config2SetData refuses further writes to this item with
  // EFI_ACCESS_DENIED, and Config2GetData returns this status.
  Item->Status = EFI_NOT_READY;
  Item->Data = Copy;
  Item->DataSize = DataSize;

  Ip4Service *Service = ServiceOf(Instance);
  // Makes ApplyStationAddress build a new default interface and route table instead of changing
  // the address on the current one.
  Service->RebuildPending = TRUE;
  const auto *First = static_cast<const EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(Copy);
  EFI_STATUS Status = ApplyStationAddress(Service, Ip4AddressToHost(First->Address), Ip4AddressToHost(First->SubnetMask));
  if (!EFI_ERROR(Status)) {
    Item->Status = EFI_SUCCESS;
  } else {
    FreePool(Item->Data);
    Item->Data = nullptr;
    Item->DataSize = 0;
  }
  return EFI_SUCCESS;
}

// The data of a gateway or DNS-server item: a whole number of addresses
// (EFI_BAD_BUFFER_SIZE), each unicast under its classful mask and none
// twice (EFI_INVALID_PARAMETER).
static EFI_STATUS CheckAddressList(UINTN DataSize, const VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  const auto *List = static_cast<const EFI_IPv4_ADDRESS *>(Data);
  UINTN Count = DataSize / sizeof(EFI_IPv4_ADDRESS);
  for (UINTN Index = 0; Index < Count; Index++) {
    if (!IsUnicastAddress(Ip4AddressToHost(List[Index]), 0)) {
      return EFI_INVALID_PARAMETER;
    }
    // Comparing with the earlier entries only is enough, since each pair is then met once.
    // Config2UpdateDnsServers depends on the list having no duplicates.
    for (UINTN Other = 0; Other < Index; Other++) {
      if (CompareMem(&List[Other], &List[Index], sizeof(EFI_IPv4_ADDRESS)) == 0) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  return EFI_SUCCESS;
}

// Room for DataSize bytes of the item: its own buffer when the size is the
// same, else a new one (null when out of memory). Nothing changes yet.
static VOID *ItemBufferFor(const Ip4Config2DataItem *Item, UINTN DataSize) {
  return DataSize == Item->DataSize && Item->Data != nullptr ? Item->Data : AllocatePool(DataSize);
}

// Puts a copy of Data in Buffer (from ItemBufferFor) and makes it the
// item's data, freeing a buffer it replaces.
static VOID ItemStore(Ip4Config2DataItem *Item, VOID *Buffer, UINTN DataSize, const VOID *Data) {
  // Data may be the item's own buffer, as it is when Config2Initialize re-applies a loaded value.
  // The size is then unchanged, ItemBufferFor has returned that same buffer, and it must not be
  // freed before the copy.
  if (Buffer != Item->Data) {
    FreePool(Item->Data);
  }
  CopyMem(Buffer, Data, DataSize);
  Item->Data = Buffer;
  Item->DataSize = DataSize;
  Item->Status = EFI_SUCCESS;
}

static EFI_STATUS SetGateway(Ip4Config2Instance *Instance, UINTN DataSize, const VOID *Data) {
  EFI_STATUS Status = CheckAddressList(DataSize, Data);
  // The order of the checks decides which error the caller sees: a bad size first, then the wrong
  // policy, and only then a bad address in the list.
  if (Status == EFI_BAD_BUFFER_SIZE) {
    return Status;
  }
  if (Instance->Policy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Ip4Config2DataItem *Item = &Instance->DataItem[Ip4Config2DataTypeGateway];
  // The buffer is obtained before any route changes, so running out of memory leaves both the
  // routes and the item as they were.
  VOID *Buffer = ItemBufferFor(Item, DataSize);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ip4Service *Service = ServiceOf(Instance);
  const auto *Old = static_cast<const EFI_IPv4_ADDRESS *>(Item->Data);
  // The old default routes are removed by their gateway, which needs the old list, so this comes
  // before ItemStore overwrites or frees it.
  for (UINTN Index = 0; Old != nullptr && Index < Item->DataSize / sizeof(EFI_IPv4_ADDRESS); Index++) {
    (void)Ip4RouteDelete(Service->DefaultRoutes, 0, 0, Ip4AddressToHost(Old[Index]));
  }
  const auto *New = static_cast<const EFI_IPv4_ADDRESS *>(Data);
  for (UINTN Index = 0; Index < DataSize / sizeof(EFI_IPv4_ADDRESS); Index++) {
    (void)Ip4RouteAdd(Service->DefaultRoutes, 0, 0, Ip4AddressToHost(New[Index]));
  }
  ItemStore(Item, Buffer, DataSize, Data);
  return EFI_SUCCESS;
}

// Stores a new DNS server list without regard to the policy, so it serves both SetDnsServer and
// the DHCP reply. It neither signals events nor saves; that is done by Config2SetData for the
// calls that pass through it.
EFI_STATUS Config2UpdateDnsServers(Ip4Config2Instance *Instance, UINTN DataSize, const VOID *Data) {
  EFI_STATUS Status = CheckAddressList(DataSize, Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Ip4Config2DataItem *Item = &Instance->DataItem[Ip4Config2DataTypeDnsServer];
  const auto *Old = static_cast<const UINT8 *>(Item->Data);
  const auto *New = static_cast<const UINT8 *>(Data);
  // The lists are compared as sets. With equal sizes and no duplicates in the new list, finding
  // each new server among the stored ones proves them equal: stored A, B and given B, A counts as
  // unchanged, while A, C does not.
  BOOLEAN Missing = Old == nullptr || DataSize != Item->DataSize;
  for (UINTN Index = 0; !Missing && Index < DataSize / 4; Index++) {
    BOOLEAN Found = FALSE;
    for (UINTN Stored = 0; Stored < Item->DataSize / 4; Stored++) {
      if (CompareMem(Old + 4 * Stored, New + 4 * Index, 4) == 0) {
        Found = TRUE;
      }
    }
    Missing = !Found;
  }
  if (!Missing) {
    // A list loaded from storage and re-applied is compared with itself and ends here, so this is
    // where its item becomes readable.
    Item->Status = EFI_SUCCESS;
    return EFI_ABORTED;
  }
  VOID *Buffer = ItemBufferFor(Item, DataSize);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ItemStore(Item, Buffer, DataSize, Data);
  return EFI_SUCCESS;
}

static EFI_STATUS SetDnsServer(Ip4Config2Instance *Instance, UINTN DataSize, const VOID *Data) {
  if (Instance->Policy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  return Config2UpdateDnsServers(Instance, DataSize, Data);
}

// ---- Protocol members --------------------------------------------------------

static EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                        UINTN DataSize, const VOID *Data) {
  if (This == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_UNSUPPORTED;
  }
  Ip4Config2Instance *Instance = IP4_CONFIG2_FROM_PROTOCOL(This);
  // Held until return. The DHCP completion and watch handlers run at TPL_CALLBACK too, so they
  // cannot change the items in the middle of a set.
  TplGuard Guard(TPL_CALLBACK);
  Ip4Config2DataItem *Item = &Instance->DataItem[DataType];
  if (Item->Status == EFI_NOT_READY) {
    return EFI_ACCESS_DENIED;
  }
  // The interface info is the item without a set handler, so it can only be read.
  if (Item->SetHook == nullptr) {
    return EFI_WRITE_PROTECTED;
  }
  EFI_STATUS Status = Item->SetHook(Instance, DataSize, Data);
  // A real change is signalled and written to storage; the result of the save does not affect the
  // caller. EFI_ABORTED from a handler means the value was already in force: the events are still
  // signalled, but nothing is saved.
  if (Status == EFI_SUCCESS) {
    SignalItemEvents(Item);
    (void)SaveStoredConfig(ServiceOf(Instance)->MacText, Instance);
  } else if (Status == EFI_ABORTED) {
    SignalItemEvents(Item);
    Status = EFI_SUCCESS;
  }
  return Status;
}

static EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                        UINTN *DataSize, VOID *Data) {
  // Data may be null when *DataSize is 0, which lets a caller ask for the size first.
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_NOT_FOUND;
  }
  Ip4Config2Instance *Instance = IP4_CONFIG2_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  Ip4Config2DataItem *Item = &Instance->DataItem[DataType];
  // The item's status doubles as the answer while it has no usable value: EFI_NOT_FOUND when
  // unset, EFI_NOT_READY while a manual address is being applied.
  if (EFI_ERROR(Item->Status)) {
    return Item->Status;
  }
  if (Item->GetHook != nullptr) {
    return Item->GetHook(Instance, DataSize, Data);
  }
  // The caller's size is kept before it is overwritten with the real one. For two DNS servers and
  // a buffer of 4 bytes, the caller gets EFI_BUFFER_TOO_SMALL and the size 8.
  UINTN Given = *DataSize;
  *DataSize = Item->DataSize;
  if (Given < Item->DataSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(Data, Item->Data, Item->DataSize);
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI Config2RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                   EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_UNSUPPORTED;
  }
  Ip4Config2Instance *Instance = IP4_CONFIG2_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  NetMap *Map = &Instance->DataItem[DataType].EventMap;
  // An event can be registered once for each data type; the same event may still be registered for
  // several types, as each has its own map.
  if (NetMapFind(Map, Event) != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  return NetMapInsertTail(Map, Event, nullptr);
}

static EFI_STATUS EFIAPI Config2UnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                     EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_NOT_FOUND;
  }
  Ip4Config2Instance *Instance = IP4_CONFIG2_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  NetMap *Map = &Instance->DataItem[DataType].EventMap;
  NetMapItem *Found = NetMapFind(Map, Event);
  // Only the map entry is removed below. The event belongs to whoever registered it and is not
  // closed here.
  if (Found == nullptr) {
    return EFI_NOT_FOUND;
  }
  (void)NetMapRemove(Map, Found, nullptr);
  return EFI_SUCCESS;
}

// ---- Initialisation and cleanup ------------------------------------------

// The smallest free index; the roster stays ordered.
static VOID RosterInsert(Ip4Config2Instance *Instance) {
  // Candidate is the lowest index not used by the entries passed so far. With 0, 1 and 3 listed it
  // grows to 2, the entry with 3 is larger, and the new instance gets 2 and goes in front of it.
  // With an empty list or no gap, Before stays at the head and the instance goes to the end.
  UINT16 Candidate = 0;
  LIST_ENTRY *Before = &Ip4Config2Roster;
  LIST_FOR_EACH(Entry, &Ip4Config2Roster) {
    const Ip4Config2Instance *Listed = BASE_CR(Entry, Ip4Config2Instance, RosterLink);
    if (Listed->InterfaceIndex > Candidate) {
      Before = Entry;
      break;
    }
    Candidate = (UINT16)(Listed->InterfaceIndex + 1);
  }
  Instance->InterfaceIndex = Candidate;
  // Inserting before Before (before the head is at the tail).
  InsertTailList(Before, &Instance->RosterLink);
}

static VOID BuildInterfaceInfo(Ip4Config2Instance *Instance) {
  const Ip4Service *Service = ServiceOf(Instance);
  EFI_IP4_CONFIG2_INTERFACE_INFO *Info = &Instance->InterfaceInfo;
  Info->Name[0] = u'e';
  Info->Name[1] = u't';
  Info->Name[2] = u'h';
  // The name depends on the index, so RosterInsert must have run; index 2 gives eth2.
  Info->Name[3] = (CHAR16)(u'0' + Instance->InterfaceIndex);
  Info->Name[4] = 0;
  Info->IfType = Service->LinkMode.IfType;
  Info->HwAddressSize = Service->LinkMode.HwAddressSize;
  // Limits the copy to the room in the structure, whatever size the link reports.
  UINTN Size = Info->HwAddressSize <= sizeof(Info->HwAddress) ? Info->HwAddressSize : sizeof(Info->HwAddress);
  CopyMem(&Info->HwAddress, &Service->LinkMode.CurrentAddress, Size);
}

EFI_STATUS Config2Initialize(Ip4Config2Instance *Instance) {
  Ip4Service *Service = ServiceOf(Instance);
  Instance->Signature = kIp4Config2Signature;
  RosterInsert(Instance);
  for (UINTN Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    NetMapInit(&Instance->DataItem[Type].EventMap);
  }

  Ip4Config2DataItem *Info = &Instance->DataItem[Ip4Config2DataTypeInterfaceInfo];
  // This is the size of the fixed part only; the size a reader needs, routes included, is worked
  // out by ReportInterfaceInfo on each call.
  Info->DataSize = kInterfaceInfoSize;
  Info->GetHook = ReportInterfaceInfo;
  // Data points into the instance and not to the pool. ItemFixedSize also tells Config2Cleanup not
  // to free it, here and for the policy.
  Info->ItemFlags |= ItemFixedSize | ItemVolatile;
  Info->Data = &Instance->InterfaceInfo;
  Info->Status = EFI_SUCCESS;
  BuildInterfaceInfo(Instance);

  Ip4Config2DataItem *Policy = &Instance->DataItem[Ip4Config2DataTypePolicy];
  Policy->SetHook = SetPolicy;
  Policy->Data = &Instance->Policy;
  Policy->DataSize = sizeof(Instance->Policy);
  Policy->ItemFlags |= ItemFixedSize;
  Policy->Status = EFI_SUCCESS;
  Instance->DataItem[Ip4Config2DataTypeManualAddress].SetHook = SetManualAddress;
  Instance->DataItem[Ip4Config2DataTypeGateway].SetHook = SetGateway;
  Instance->DataItem[Ip4Config2DataTypeDnsServer].SetHook = SetDnsServer;
  for (UINTN Type = Ip4Config2DataTypeManualAddress; Type <= Ip4Config2DataTypeDnsServer; Type++) {
    Instance->DataItem[Type].Status = EFI_NOT_FOUND;
  }
  // The default that stays in force, and is saved, when nothing is stored yet.
  Instance->Policy = Ip4Config2PolicyDhcp;
  // Set before the stored configuration is read, so that after a failure from here on
  // Config2Cleanup releases the items and not just the roster entry.
  Instance->Initialized = TRUE;

  EFI_STATUS Status = LoadStoredConfig(Service->MacText, Instance);
  if (Status == EFI_NOT_FOUND) {
    Status = SaveStoredConfig(Service->MacText, Instance);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Re-apply what was loaded. The policy handler sees its own value and
  // aborts, so a stored policy takes effect without its change actions.
  for (UINTN Type = Ip4Config2DataTypePolicy; Type <= Ip4Config2DataTypeDnsServer; Type++) {
    Ip4Config2DataItem *Item = &Instance->DataItem[Type];
    // The order of the types matters: the manual address may install a new route table, and the
    // gateway's routes must then go into that one. The handlers are called directly, so nothing is
    // signalled or saved again, and an item they refuse is passed over.
    if (Item->Data != nullptr) {
      (void)Item->SetHook(Instance, Item->DataSize, Item->Data);
    }
  }

  Instance->Config2Protocol.SetData = Config2SetData;
  Instance->Config2Protocol.GetData = Config2GetData;
  Instance->Config2Protocol.RegisterDataNotify = Config2RegisterDataNotify;
  Instance->Config2Protocol.UnregisterDataNotify = Config2UnregisterDataNotify;
  // Without the configuration routing service no browser can reach the
  // form (U-Boot has none, and its HII database takes no forms): the IPv4
  // service and Config2 come up without it.
  VOID *Routing = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, &Routing))) {
    return EFI_SUCCESS;
  }
  return FormRegister(Instance);
}

VOID Config2Cleanup(Ip4Config2Instance *Instance) {
  if (!Instance->Initialized) {
    // Only the roster entry can exist before the items.
    if (Instance->RosterLink.ForwardLink != nullptr && !IsListEmpty(&Instance->RosterLink)) {
      RemoveEntryList(&Instance->RosterLink);
    }
    return;
  }
  // The child is released before the completion event is closed, since a running exchange could
  // still signal that event.
  if (Instance->DhcpChild != nullptr) {
    (void)ReleaseDhcpChild(Instance);
  }
  if (Instance->DhcpDoneEvent != nullptr) {
    (void)gBS->CloseEvent(Instance->DhcpDoneEvent);
    Instance->DhcpDoneEvent = nullptr;
  }
  if (Instance->DhcpWatchEvent != nullptr) {
    (void)gBS->CloseEvent(Instance->DhcpWatchEvent);
    Instance->DhcpWatchEvent = nullptr;
    Instance->DhcpWatchRegistration = nullptr;
  }
  for (UINTN Type = 0; Type < Ip4Config2DataTypeMaximum; Type++) {
    Ip4Config2DataItem *Item = &Instance->DataItem[Type];
    // The policy and interface info live inside the instance; only the other items own a pool
    // buffer.
    if ((Item->ItemFlags & ItemFixedSize) == 0) {
      FreePool(Item->Data);
      Item->Data = nullptr;
      Item->DataSize = 0;
    }
    NetMapClean(&Item->EventMap);
  }
  FormUnregister(Instance);
  RemoveEntryList(&Instance->RosterLink);
  Instance->Initialized = FALSE;
}
