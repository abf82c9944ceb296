#include "ravonet/Ip4Service.h"

#include "netlib/LinkAddress.h"
#include "netlib/ServiceChild.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Output.h"
#include "ravonet/Ip4Pool.h"
#include "ravonet/Ip4Route.h"
#include "ravonet/Ip4Timer.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "runtime/Tpl.h"

// Without Force it recomputes each interface's wish from its instances and configures MNP just
// when the combined wish differs from MnpConfig. With one promiscuous instance among three and
// Previous FALSE, Wanted becomes TRUE and Configure runs; a second call finds them equal and
// returns. With Force the scan is skipped and MnpConfig is applied as it stands.
EFI_STATUS ServiceConfigureMnp(Ip4Service *Service, BOOLEAN Force) {
  BOOLEAN Changed = FALSE;
  BOOLEAN Previous = Service->MnpConfig.EnablePromiscuousReceive;
  if (!Force) {
    BOOLEAN Wanted = FALSE;
    LIST_FOR_EACH(Entry, &Service->Interfaces) {
      Ip4Interface *Interface = BASE_CR(Entry, Ip4Interface, Link);
      Interface->PromiscuousWanted = FALSE;
      LIST_FOR_EACH(InstanceEntry, &Interface->IpInstances) {
        const Ip4Instance *IpInstance = BASE_CR(InstanceEntry, Ip4Instance, InterfaceLink);
        if (IpInstance->ConfigData.AcceptPromiscuous) {
          Interface->PromiscuousWanted = TRUE;
        }
      }
      if (Interface->PromiscuousWanted) {
        Wanted = TRUE;
      }
    }
    if (Previous == Wanted) {
      return EFI_SUCCESS;
    }
    Service->MnpConfig.EnablePromiscuousReceive = Wanted;
    Changed = TRUE;
  }
  EFI_STATUS Status = Service->Mnp->Configure(Service->Mnp, &Service->MnpConfig);
  if (EFI_ERROR(Status) && Changed) {
    // MnpConfig must keep matching what MNP last accepted: with the refused value left in, the
    // next call would see no difference and not try again.
    Service->MnpConfig.EnablePromiscuousReceive = Previous;
  }
  return Status;
}

EFI_STATUS ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE DriverHandle, Ip4Service **Result) {
  auto *Service = static_cast<Ip4Service *>(AllocateZeroPool(sizeof(Ip4Service)));
  if (Service == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = kIp4ServiceSignature;
  Service->ServiceBinding.CreateChild = CreateChild;
  Service->ServiceBinding.DestroyChild = DestroyChild;
  Service->State = ServiceUnstarted;
  Service->ChildCount = 0;
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->Interfaces);
  Ip4ReassemblyInit(&Service->ReassemblyTable);
  Service->IgmpState.V1QuerierTimer = 0;
  InitializeListHead(&Service->IgmpState.GroupList);

  EFI_MANAGED_NETWORK_CONFIG_DATA *Config = &Service->MnpConfig;
  Config->ReceivedQueueTimeoutValue = 0;
  Config->TransmitQueueTimeoutValue = 0;
  Config->ProtocolTypeFilter = kIp4EtherType;
  Config->EnableUnicastReceive = TRUE;
  Config->EnableMulticastReceive = TRUE;
  Config->EnableBroadcastReceive = TRUE;
  Config->EnablePromiscuousReceive = FALSE;
  Config->FlushQueuesOnReset = TRUE;
  Config->EnableReceiveTimestamps = FALSE;
  Config->DisableBackgroundPolling = FALSE;

  Service->DriverHandle = DriverHandle;
  Service->Controller = Controller;
  Service->RebuildPending = FALSE;
  Service->MediaPresent = TRUE;
  ZeroMem(&Service->LinkMode, sizeof(Service->LinkMode));

  // ServiceClean releases whatever part was made.
  ScopeGuard DropService([&] {
    (void)ServiceClean(Service);
    FreePool(Service);
  });
  Service->DefaultRoutes = Ip4RouteTableCreate();
  if (Service->DefaultRoutes == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->TxWraps = Ip4PoolCreate(kIp4MaxFreeTxWraps, kIp4TxWrapFragments, TxWrapDestroy);
  Service->RxWraps = Ip4PoolCreate(kIp4MaxFreeRxWraps, kIp4MaxPooledRxFragments, Ip4RxDataWrapDestroy);
  Service->Pieces = Ip4PoolCreate(kIp4MaxFreePieces, 0, Ip4PieceDestroy);
  if (Service->TxWraps == nullptr || Service->RxWraps == nullptr || Service->Pieces == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ServiceTick, Service,
                                       &Service->TickTimer);
  if (EFI_ERROR(Status)) {
    Service->TickTimer = nullptr;
    return Status;
  }

  Status = MakeServiceChild(Controller, DriverHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                            &Service->MnpChild);
  if (EFI_ERROR(Status)) {
    Service->MnpChild = nullptr;
    return Status;
  }

  Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid,
                             reinterpret_cast<VOID **>(&Service->Mnp), DriverHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Service->Mnp = nullptr;
    return Status;
  }

  Status = ServiceConfigureMnp(Service, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Service->LinkMode);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Status = Ip4IgmpInit(Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // It names the persisted configuration, so it comes before Config2.
  Status = LinkAddressText(Controller, DriverHandle, &Service->MacText);
  if (EFI_ERROR(Status)) {
    Service->MacText = nullptr;
    return Status;
  }

  Service->DefaultInterface = InterfaceCreate(Service->Mnp, Controller, DriverHandle);
  if (Service->DefaultInterface == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InsertHeadList(&Service->Interfaces, &Service->DefaultInterface->Link);

  ZeroMem(&Service->Config2, sizeof(Service->Config2));
  Status = Config2Initialize(&Service->Config2);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Service->MaxPacketSize = Service->LinkMode.MaxPacketSize - 20;
  if (FindVlanId(Controller) != 0) {
    Service->MaxPacketSize -= 4;  // the VLAN tag
  }
  Service->BaseMaxPacketSize = Service->MaxPacketSize;
  DropService.Dismiss();
  *Result = Service;
  return EFI_SUCCESS;
}

// Each pointer is cleared once its part is released, so the function copes with a part-built
// service and with a repeated call. The default interface goes first because it is the one step
// whose failure is reported: the rest is then still in place.
EFI_STATUS ServiceClean(Ip4Service *Service) {
  if (Service->DefaultInterface != nullptr) {
    EFI_STATUS Status = InterfaceFree(Service->DefaultInterface, nullptr);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Service->DefaultInterface = nullptr;
  }
  if (Service->DefaultRoutes != nullptr) {
    Ip4RouteTableRelease(Service->DefaultRoutes);
    Service->DefaultRoutes = nullptr;
  }
  Ip4ReassemblyClean(&Service->ReassemblyTable);
  Ip4Pool **Pools[] = {&Service->TxWraps, &Service->RxWraps, &Service->Pieces};
  for (Ip4Pool **Pool : Pools) {
    if (*Pool != nullptr) {
      Ip4PoolClose(*Pool);
      *Pool = nullptr;
    }
  }
  // The group records go with the service; their link memberships go with
  // the MNP child below.
  Ip4IgmpCleanup(Service);
  if (Service->MnpChild != nullptr) {
    // Mnp is null when the child was made but could not be opened; otherwise the open is closed
    // before the child is destroyed.
    if (Service->Mnp != nullptr) {
      (void)gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Service->DriverHandle,
                               Service->Controller);
      Service->Mnp = nullptr;
    }
    (void)DropServiceChild(Service->Controller, Service->DriverHandle,
                           &gEfiManagedNetworkServiceBindingProtocolGuid, Service->MnpChild);
    Service->MnpChild = nullptr;
  }
  if (Service->TickTimer != nullptr) {
    (void)gBS->SetTimer(Service->TickTimer, TimerCancel, 0);
    (void)gBS->CloseEvent(Service->TickTimer);
    Service->TickTimer = nullptr;
  }
  if (Service->ReconfigureEvent != nullptr) {
    (void)gBS->CloseEvent(Service->ReconfigureEvent);
    Service->ReconfigureEvent = nullptr;
  }
  Service->RebuildPending = FALSE;
  if (Service->MacText != nullptr) {
    FreePool(Service->MacText);
    Service->MacText = nullptr;
  }
  Config2Cleanup(&Service->Config2);
  return EFI_SUCCESS;
}

// ---- Service binding ----------------------------------------------------------

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Service *Service = IP4_SERVICE_FROM_BINDING(This);
  auto *IpInstance = static_cast<Ip4Instance *>(AllocatePool(sizeof(Ip4Instance)));
  if (IpInstance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The block is not zeroed, so InstanceInit has to run before DropInstance can call InstanceClean
  // on it.
  InstanceInit(Service, IpInstance);
  ScopeGuard DropInstance([&] {
    (void)InstanceClean(IpInstance);
    FreePool(IpInstance);
  });

  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid,
                                                             &IpInstance->Ip4Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Read after the install: when the caller passes in a null handle, the firmware creates one and
  // stores it there.
  IpInstance->Handle = *ChildHandle;

  // Makes the child a child of the MNP child, so that stopping the MNP
  // child destroys it first. The interface itself is not kept.
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp),
                             Service->DriverHandle, IpInstance->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  // The protocol has to leave the handle before DropInstance frees the instance, or the handle
  // would keep a pointer into freed memory.
  if (EFI_ERROR(Status)) {
    (void)gBS->UninstallMultipleProtocolInterfaces(IpInstance->Handle, &gEfiIp4ProtocolGuid,
                                                   &IpInstance->Ip4Protocol, nullptr);
    return Status;
  }
  DropInstance.Dismiss();

  // Linked last, and at the level ServiceTick runs at, so the tick walks a consistent list of
  // finished instances.
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &IpInstance->ServiceLink);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

// Marks the instance InstanceDestroying, closes the child's opens, uninstalls the protocol, then
// cleans, unlinks and frees the record. If uninstalling or cleaning fails, the old state returns
// and the record stays in Children, so a later call can try again.
EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Service *Service = IP4_SERVICE_FROM_BINDING(This);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4),
                        Service->DriverHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  // The protocol may belong to another service or another driver: find the
  // record among this service's children before reading any of it.
  Ip4Instance *IpInstance = nullptr;
  LIST_FOR_EACH(Entry, &Service->Children) {
    Ip4Instance *Candidate = BASE_CR(Entry, Ip4Instance, ServiceLink);
    // Compares addresses: Ip4Protocol is embedded in the instance, so equal pointers identify the
    // record.
    if (&Candidate->Ip4Protocol == Ip4) {
      IpInstance = Candidate;
      break;
    }
  }
  if (IpInstance == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (IpInstance->State == InstanceDestroying) {
    gBS->RestoreTPL(OldTpl);  // a nested call made while uninstalling below
    return EFI_SUCCESS;
  }
  INTN OldState = IpInstance->State;
  IpInstance->State = InstanceDestroying;

  (void)gBS->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid,
                           Service->DriverHandle, ChildHandle);
  if (IpInstance->Interface != nullptr && IpInstance->Interface->Arp != nullptr) {
    (void)gBS->CloseProtocol(IpInstance->Interface->ArpChild, &gEfiArpProtocolGuid,
                             Service->DriverHandle, ChildHandle);
  }

  // At the caller's level: the firmware stops the consumers of the
  // protocol here, and they may call back in.
  gBS->RestoreTPL(OldTpl);
  Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiIp4ProtocolGuid, &IpInstance->Ip4Protocol);
  OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (EFI_ERROR(Status)) {
    // Left at InstanceDestroying, the state would make every later call return success at the
    // nested-call test without destroying anything.
    IpInstance->State = OldState;
    gBS->RestoreTPL(OldTpl);
    return Status;
  }

  Status = InstanceClean(IpInstance);
  if (EFI_ERROR(Status)) {
    (void)gBS->InstallMultipleProtocolInterfaces(&ChildHandle, &gEfiIp4ProtocolGuid, &IpInstance->Ip4Protocol,
                                                 nullptr);
    IpInstance->State = OldState;
    gBS->RestoreTPL(OldTpl);
    return Status;
  }

  // Deliveries the consumer still holds outlive the instance.
  Ip4InstanceDetachDelivered(IpInstance);
  // Unlinked and counted down before the level drops, so no tick can reach the record once
  // FreePool releases it.
  RemoveEntryList(&IpInstance->ServiceLink);
  Service->ChildCount--;
  gBS->RestoreTPL(OldTpl);
  FreePool(IpInstance);
  return EFI_SUCCESS;
}
