// Driver entry and unload, the driver binding, the per-controller service
// and its service binding, and the component names.

#include "netlib/DpcLib.h"
#include "netlib/DxeNetLib.h"
#include "ravonet/Ip4Impl.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "runtime/String.h"
#include "runtime/Tpl.h"
#include "uefi/ComponentName.h"
#include "uefi/IpSec2.h"
#include "uefi/LoadedImage.h"

// Set to 1 to publish the component-name protocols with the driver
// binding; the delivered images leave them out.
#ifndef RAVONET_COMPONENT_NAMES
#define RAVONET_COMPONENT_NAMES 0
#endif
inline constexpr bool kInstallComponentNames = RAVONET_COMPONENT_NAMES != 0;

constinit EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding = {Supported, Start, Stop, 0x0a, nullptr, nullptr};

constinit UINT16 NextDatagramId = 0;
constinit BOOLEAN IpSecPresent = FALSE;

// Multiplier and increment of the identification reseed.
inline constexpr UINT32 kIdSeedMultiplier = 1103515245;
inline constexpr UINT32 kIdSeedIncrement = 12345;

// ---- Entry and unload -------------------------------------------------------

// Watches for IPsec services as long as the driver is loaded: output looks
// one up only after a notification, not for every datagram.
constinit static EFI_EVENT IpSecEvent = nullptr;

VOID EFIAPI IpSecNotify(EFI_EVENT Event, VOID *Context) {
  IpSecPresent = TRUE;
}

extern EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2;

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeInitialize(SystemTable);
  // Every link completion runs as a deferred procedure. A platform without
  // the DPC service has no managed network either, so no controller is
  // ever supported there; the binding is still published.
  (void)DpcLibInitialize();

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage),
                        ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LoadedImage->Unload = DriverUnload;

  // The registration signals the event once, so IpSecNotify runs now.
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IpSecNotify, nullptr, &IpSecEvent);
  if (EFI_ERROR(Status)) {
    IpSecEvent = nullptr;
    return Status;
  }
  VOID *Registration = nullptr;
  Status = gBS->RegisterProtocolNotify(&gEfiIpSec2ProtocolGuid, IpSecEvent, &Registration);
  if (EFI_ERROR(Status)) {
    (void)gBS->CloseEvent(IpSecEvent);
    IpSecEvent = nullptr;
    return Status;
  }
  (void)gBS->SignalEvent(IpSecEvent);

  gIp4DriverBinding.ImageHandle = ImageHandle;
  gIp4DriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  if constexpr (kInstallComponentNames) {
    Status = gBS->InstallMultipleProtocolInterfaces(
        &Handle, &gEfiDriverBindingProtocolGuid, &gIp4DriverBinding, &gEfiComponentNameProtocolGuid,
        &gIp4ComponentName, &gEfiComponentName2ProtocolGuid, &gIp4ComponentName2, nullptr);
  } else {
    Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &gIp4DriverBinding,
                                                    nullptr);
  }
  if (EFI_ERROR(Status)) {
    (void)gBS->CloseEvent(IpSecEvent);
    IpSecEvent = nullptr;
  }
  return Status;
}

EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = UnloadDriverProtocols(ImageHandle);
  if (!EFI_ERROR(Status) && IpSecEvent != nullptr) {
    (void)gBS->CloseEvent(IpSecEvent);
    IpSecEvent = nullptr;
  }
  return Status;
}

// ---- Driver binding ---------------------------------------------------------

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status =
      gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiArpServiceBindingProtocolGuid, nullptr,
                           This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// The IPv4 identification after a start: a linear congruential step over
// the platform seed, reduced modulo 0xFFFFFFFF, low 16 bits.
static UINT16 ReseedDatagramId(UINT32 Seed) {
  UINT32 Value = Seed * kIdSeedMultiplier + kIdSeedIncrement;
  Value = Value % 0xFFFFFFFFu;
  return (UINT16)Value;
}

EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status =
      gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }

  Ip4Service *Service = nullptr;
  Status = ServiceCreate(ControllerHandle, This->DriverBindingHandle, &Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Status = gBS->InstallMultipleProtocolInterfaces(&ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                                  &Service->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                                  &Service->Config2.Config2Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    (void)ServiceClean(Service);
    FreePool(Service);
    return Status;
  }

  Status = InterfaceReceiveFrame(Service->DefaultInterface, nullptr, Ip4InputFrame, Service);
  if (Status == EFI_ALREADY_STARTED) {
    Status = EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(Service->TickTimer, TimerPeriodic, kIp4TimerPeriod);
  }
  if (EFI_ERROR(Status)) {
    (void)gBS->UninstallMultipleProtocolInterfaces(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                                   &Service->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                                   &Service->Config2.Config2Protocol, nullptr);
    (void)ServiceClean(Service);
    FreePool(Service);
    return Status;
  }

  NextDatagramId = ReseedDatagramId(RandomSeed());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyListedChild(LIST_ENTRY *Entry, VOID *Context) {
  if (Entry == nullptr || Context == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Listed = static_cast<ListedChildren *>(Context);
  Ip4Instance *IpInstance = BASE_CR(Entry, Ip4Instance, ServiceLink);
  if (!HandleInBuffer(IpInstance->Handle, Listed->NumberOfChildren, Listed->ChildHandleBuffer)) {
    return EFI_SUCCESS;
  }
  return Listed->ServiceBinding->DestroyChild(Listed->ServiceBinding, IpInstance->Handle);
}

// Stop for the ARP child of the default interface: the service stays, with
// a fresh unconfigured default interface and route table.
static EFI_STATUS RebuildAfterArpStop(Ip4Service *Service) {
  InterfaceCancelReceive(Service->DefaultInterface);
  (void)InterfaceFree(Service->DefaultInterface, nullptr);
  Service->DefaultInterface = nullptr;
  if (Service->DefaultRoutes != nullptr) {
    Ip4RouteTableRelease(Service->DefaultRoutes);
    Service->DefaultRoutes = nullptr;
  }

  Ip4Interface *Interface = InterfaceCreate(Service->Mnp, Service->Controller, Service->DriverHandle);
  Ip4RouteTable *Routes = Ip4RouteTableCreate();
  if (Interface == nullptr || Routes == nullptr) {
    // The service is left without a default interface: it receives
    // nothing and its default-address users get EFI_NO_MAPPING until it is
    // stopped.
    if (Interface != nullptr) {
      (void)InterfaceFree(Interface, nullptr);
    }
    if (Routes != nullptr) {
      Ip4RouteTableRelease(Routes);
    }
    return EFI_SUCCESS;
  }
  Service->DefaultInterface = Interface;
  Service->DefaultRoutes = Routes;
  InsertHeadList(&Service->Interfaces, &Interface->Link);
  (void)InterfaceReceiveFrame(Interface, nullptr, Ip4InputFrame, Service);
  Service->State = ServiceUnstarted;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                       EFI_HANDLE *ChildHandleBuffer) {
  BOOLEAN IsDhcp = FALSE;
  EFI_HANDLE Nic = FindDriverOwner(ControllerHandle, &gEfiManagedNetworkProtocolGuid);
  if (Nic == nullptr) {
    Nic = FindDriverOwner(ControllerHandle, &gEfiArpProtocolGuid);
  }
  if (Nic == nullptr) {
    Nic = FindDriverOwner(ControllerHandle, &gEfiDhcp4ProtocolGuid);
    IsDhcp = (Nic != nullptr);
  }
  if (Nic == nullptr) {
    return EFI_SUCCESS;
  }

  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Nic, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&ServiceBinding),
                        This->DriverBindingHandle, Nic, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_DEVICE_ERROR;
  }
  Ip4Service *Service = IP4_SERVICE_FROM_BINDING(ServiceBinding);
  ASSERT(Service->Signature == kIp4ServiceSignature);

  if (IsDhcp) {
    Status = ReleaseDhcpChild(&Service->Config2);
    if (Service->Config2.DhcpDoneEvent != nullptr) {
      (void)gBS->CloseEvent(Service->Config2.DhcpDoneEvent);
      Service->Config2.DhcpDoneEvent = nullptr;
    }
    return Status;
  }

  if (NumberOfChildren != 0) {
    ListedChildren Listed = {&Service->ServiceBinding, NumberOfChildren, ChildHandleBuffer};
    return DestroyAllInList(&Service->Children, DestroyListedChild, &Listed, nullptr);
  }

  if (Service->DefaultInterface != nullptr && ControllerHandle == Service->DefaultInterface->ArpChild) {
    return RebuildAfterArpStop(Service);
  }

  if (!IsListEmpty(&Service->Children)) {
    return EFI_SUCCESS;
  }

  INTN OldState = Service->State;
  Service->State = ServiceDestroying;
  Status = ServiceClean(Service);
  if (EFI_ERROR(Status)) {
    Service->State = OldState;
    return Status;
  }
  Status = gBS->UninstallMultipleProtocolInterfaces(Nic, &gEfiIp4ServiceBindingProtocolGuid,
                                                    &Service->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                                    &Service->Config2.Config2Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    // Still published: the record stays (cleaned, in ServiceDestroying) so
    // that a later Stop can try again.
    return Status;
  }
  ControllerNameRelease();
  FreePool(Service);
  return EFI_SUCCESS;
}

// ---- Service ----------------------------------------------------------------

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

  EFI_STATUS Status = EFI_SUCCESS;
  Service->DefaultRoutes = Ip4RouteTableCreate();
  if (Service->DefaultRoutes == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Failed;
  }

  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ServiceTick, Service,
                            &Service->TickTimer);
  if (EFI_ERROR(Status)) {
    Service->TickTimer = nullptr;
    goto Failed;
  }

  Status = MakeServiceChild(Controller, DriverHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                            &Service->MnpChild);
  if (EFI_ERROR(Status)) {
    Service->MnpChild = nullptr;
    goto Failed;
  }

  Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid,
                             reinterpret_cast<VOID **>(&Service->Mnp), DriverHandle, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Service->Mnp = nullptr;
    goto Failed;
  }

  Status = ServiceConfigureMnp(Service, TRUE);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }

  Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Service->LinkMode);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }

  Status = Ip4IgmpInit(Service);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }

  // It names the persisted configuration, so it comes before Config2.
  Status = LinkAddressText(Controller, DriverHandle, &Service->MacText);
  if (EFI_ERROR(Status)) {
    Service->MacText = nullptr;
    goto Failed;
  }

  Service->DefaultInterface = InterfaceCreate(Service->Mnp, Controller, DriverHandle);
  if (Service->DefaultInterface == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto Failed;
  }
  InsertHeadList(&Service->Interfaces, &Service->DefaultInterface->Link);

  ZeroMem(&Service->Config2, sizeof(Service->Config2));
  Status = Config2Initialize(&Service->Config2);
  if (EFI_ERROR(Status)) {
    goto Failed;
  }

  Service->MaxPacketSize = Service->LinkMode.MaxPacketSize - 20;
  if (FindVlanId(Controller) != 0) {
    Service->MaxPacketSize -= 4;  // the VLAN tag
  }
  Service->BaseMaxPacketSize = Service->MaxPacketSize;
  *Result = Service;
  return EFI_SUCCESS;

Failed:
  (void)ServiceClean(Service);
  FreePool(Service);
  return Status;
}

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
  // The group records go with the service; their link memberships go with
  // the MNP child below.
  Ip4IgmpCleanup(Service);
  if (Service->MnpChild != nullptr) {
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
  InstanceInit(Service, IpInstance);

  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid,
                                                             &IpInstance->Ip4Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    (void)InstanceClean(IpInstance);
    FreePool(IpInstance);
    return Status;
  }
  IpInstance->Handle = *ChildHandle;

  // Makes the child a child of the MNP child, so that stopping the MNP
  // child destroys it first. The interface itself is not kept.
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  Status = gBS->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp),
                             gIp4DriverBinding.DriverBindingHandle, IpInstance->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    (void)gBS->UninstallMultipleProtocolInterfaces(IpInstance->Handle, &gEfiIp4ProtocolGuid,
                                                   &IpInstance->Ip4Protocol, nullptr);
    (void)InstanceClean(IpInstance);
    FreePool(IpInstance);
    return Status;
  }

  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &IpInstance->ServiceLink);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Service *Service = IP4_SERVICE_FROM_BINDING(This);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4),
                        gIp4DriverBinding.DriverBindingHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  // The protocol may belong to another service or another driver: find the
  // record among this service's children before reading any of it.
  Ip4Instance *IpInstance = nullptr;
  LIST_FOR_EACH(Entry, &Service->Children) {
    Ip4Instance *Candidate = BASE_CR(Entry, Ip4Instance, ServiceLink);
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
                           gIp4DriverBinding.DriverBindingHandle, ChildHandle);
  if (IpInstance->Interface != nullptr && IpInstance->Interface->Arp != nullptr) {
    (void)gBS->CloseProtocol(IpInstance->Interface->ArpChild, &gEfiArpProtocolGuid,
                             gIp4DriverBinding.DriverBindingHandle, ChildHandle);
  }

  // At the caller's level: the firmware stops the consumers of the
  // protocol here, and they may call back in.
  gBS->RestoreTPL(OldTpl);
  Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiIp4ProtocolGuid, &IpInstance->Ip4Protocol);
  OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (EFI_ERROR(Status)) {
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
  RemoveEntryList(&IpInstance->ServiceLink);
  Service->ChildCount--;
  gBS->RestoreTPL(OldTpl);
  FreePool(IpInstance);
  return EFI_SUCCESS;
}

// ---- Component names ----------------------------------------------------------

struct Ip4NameEntry {
  const CHAR8 *Language;  // one or more codes, ';'-separated
  const CHAR16 *Name;
};

constinit static const Ip4NameEntry DriverNameTable[] = {
    {"eng;en", u"IP4 Network Service Driver"},
    {nullptr, nullptr},
};

// Built for the child named last; both entries point at one owned text.
struct Ip4ControllerNames {
  CHAR8 Languages[2][4];
  Ip4NameEntry Entries[3];
  CHAR16 Text[80];
};
constinit static Ip4ControllerNames *ControllerNameTable = nullptr;

static BOOLEAN AsciiCharEqualNoCase(CHAR8 First, CHAR8 Second) {
  return AsciiCharToUpper(First) == AsciiCharToUpper(Second);
}

// ISO 639-2: Language's first three characters equal one three-character
// code of List, taken in steps of three.
static BOOLEAN MatchIso639(const CHAR8 *Language, const CHAR8 *List) {
  if (AsciiStrLen(Language) < 3) {
    return FALSE;
  }
  for (UINTN Offset = 0; AsciiStrnLenS(List + Offset, 3) == 3; Offset += 3) {
    if (CompareMem(Language, List + Offset, 3) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// RFC 4646: Language equals (without regard to case) one of List's
// ';'-separated codes.
static BOOLEAN MatchRfc4646(const CHAR8 *Language, const CHAR8 *List) {
  UINTN Length = AsciiStrLen(Language);
  const CHAR8 *Code = List;
  while (*Code != '\0') {
    UINTN CodeLength = 0;
    while (Code[CodeLength] != '\0' && Code[CodeLength] != ';') {
      CodeLength++;
    }
    if (CodeLength == Length) {
      UINTN Index = 0;
      while (Index < Length && AsciiCharEqualNoCase(Code[Index], Language[Index])) {
        Index++;
      }
      if (Index == Length) {
        return TRUE;
      }
    }
    Code += CodeLength;
    if (*Code == ';') {
      Code++;
    }
  }
  return FALSE;
}

static BOOLEAN MatchLanguage(const CHAR8 *Language, const CHAR8 *List, BOOLEAN Iso639) {
  return Iso639 ? MatchIso639(Language, List) : MatchRfc4646(Language, List);
}

static EFI_STATUS LookupName(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                             const Ip4NameEntry *Table, CHAR16 **Name, BOOLEAN Iso639) {
  if (Language == nullptr || Name == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (SupportedLanguages == nullptr || Table == nullptr ||
      !MatchLanguage(Language, SupportedLanguages, Iso639)) {
    return EFI_UNSUPPORTED;
  }
  for (; Table->Language != nullptr; Table++) {
    if (MatchLanguage(Language, Table->Language, Iso639)) {
      *Name = const_cast<CHAR16 *>(Table->Name);
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                       CHAR16 **DriverName);
static EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                           EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                           CHAR16 **ControllerName);
static EFI_STATUS EFIAPI GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                        CHAR16 **DriverName);
static EFI_STATUS EFIAPI GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                            EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                            CHAR16 **ControllerName);

constinit EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName = {GetDriverName, GetControllerName, "eng"};
constinit EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2 = {GetDriverName2, GetControllerName2, "en"};

static EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                       CHAR16 **DriverName) {
  return LookupName(Language, This->SupportedLanguages, DriverNameTable, DriverName, TRUE);
}

static EFI_STATUS EFIAPI GetDriverName2(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                        CHAR16 **DriverName) {
  return LookupName(Language, This->SupportedLanguages, DriverNameTable, DriverName, FALSE);
}

VOID ControllerNameRelease() {
  FreePool(ControllerNameTable);
  ControllerNameTable = nullptr;
}

EFI_STATUS ControllerNameUpdate(EFI_IP4_PROTOCOL *Ip4) {
  if (Ip4 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_IP4_MODE_DATA ModeData;
  EFI_STATUS Status = Ip4->GetModeData(Ip4, &ModeData, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  auto *Names = static_cast<Ip4ControllerNames *>(AllocateZeroPool(sizeof(Ip4ControllerNames)));
  if (Names == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (ModeData.IsStarted && ModeData.IsConfigured) {
    const UINT8 *Address = ModeData.ConfigData.StationAddress.Addr;
    UnicodeSPrint(Names->Text, sizeof(Names->Text), u"IPv4 (SrcIP=%d.%d.%d.%d)", Address[0], Address[1],
                  Address[2], Address[3]);
  } else {
    UnicodeSPrint(Names->Text, sizeof(Names->Text), u"IPv4 (Not started)");
  }
  ControllerNameRelease();

  // "eng" against the first record's languages, "en" against the second's.
  static constexpr const CHAR8 *Codes[2] = {"eng", "en"};
  const CHAR8 *Supported[2] = {gIp4ComponentName.SupportedLanguages, gIp4ComponentName2.SupportedLanguages};
  for (UINTN Index = 0; Index < 2; Index++) {
    if (!MatchLanguage(Codes[Index], Supported[Index], Index == 0)) {
      FreePool(Names);
      return EFI_UNSUPPORTED;
    }
    CopyMem(Names->Languages[Index], Codes[Index], AsciiStrSize(Codes[Index]));
    Names->Entries[Index] = {Names->Languages[Index], Names->Text};
  }
  Names->Entries[2] = {nullptr, nullptr};
  ControllerNameTable = Names;
  return EFI_SUCCESS;
}

// The name of a child: only children of this driver (by-child users of the
// controller's MNP child) are named.
static EFI_STATUS ControllerNameOf(EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                   CHAR16 **ControllerName, BOOLEAN Iso639, const CHAR8 *SupportedLanguages) {
  if (ChildHandle == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status =
      gBS->OpenProtocolInformation(ControllerHandle, &gEfiManagedNetworkProtocolGuid, &Info, &Count);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BOOLEAN IsChild = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Info[Index].ControllerHandle == ChildHandle &&
        (Info[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      IsChild = TRUE;
    }
  }
  FreePool(Info);
  if (!IsChild) {
    return EFI_UNSUPPORTED;
  }

  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  Status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4), nullptr,
                             nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = ControllerNameUpdate(Ip4);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return LookupName(Language, SupportedLanguages, ControllerNameTable->Entries, ControllerName, Iso639);
}

static EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                           EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                           CHAR16 **ControllerName) {
  return ControllerNameOf(ControllerHandle, ChildHandle, Language, ControllerName, TRUE,
                          This->SupportedLanguages);
}

static EFI_STATUS EFIAPI GetControllerName2(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                            EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                            CHAR16 **ControllerName) {
  return ControllerNameOf(ControllerHandle, ChildHandle, Language, ControllerName, FALSE,
                          This->SupportedLanguages);
}
