// The IPv4 children the UDP children share: opening, the receive kept
// posted, the transmit records, closing.
#include "netlib/NetAddress.h"
#include "netlib/ServiceChild.h"
#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "udp4/Udp4Service.h"

namespace {

// A receive that Ravonet completes while it is posted again here, from a
// datagram it still holds, is taken in the same call: U-Boot drops a
// signal raised from within the event's own notification. Where the
// signal is kept, the notification it queued finds nothing completed.
VOID EFIAPI ReceiveDone(EFI_EVENT Event, VOID *Context) {
  auto *IpChild = static_cast<Udp4IpChild *>(Context);
  BOOLEAN Again = IpChild->RxPosted && IpChild->RxToken.Status != EFI_NOT_READY;
  while (Again) {
    IpChild->RxPosted = FALSE;
    EFI_STATUS Status = IpChild->RxToken.Status;
    EFI_IP4_RECEIVE_DATA *RxData = IpChild->RxToken.Packet.RxData;
    IpChild->RxToken.Packet.RxData = nullptr;
    if (IpChild->Closing) {
      if (RxData != nullptr) {
        (void)gBS->SignalEvent(RxData->RecycleSignal);
      }
    } else if ((Status == EFI_SUCCESS || Status == EFI_ICMP_ERROR) && RxData != nullptr) {
      Udp4Input(IpChild, Status, RxData);
    } else if (RxData != nullptr) {
      (void)gBS->SignalEvent(RxData->RecycleSignal);
    }
    // An aborted receive is posted again by the next tick, not in a loop
    // with whatever aborts it.
    if (Status != EFI_ABORTED) {
      Udp4IpChildPostReceive(IpChild);
    }
    // The new receive holds a reference of its own, so the record stays
    // while there is one to take.
    Again = IpChild->RxPosted && IpChild->RxToken.Status != EFI_NOT_READY;
    Udp4IpChildRelease(IpChild);  // the reference of the receive that completed
  }
}

BOOLEAN SameKey(const Udp4IpChild *IpChild, BOOLEAN UseDefault, UINT32 Station, UINT32 Mask, BOOLEAN Promiscuous) {
  return !IpChild->Closing && IpChild->UseDefaultAddress == UseDefault && IpChild->Promiscuous == Promiscuous &&
         (UseDefault || (IpChild->StationAddress == Station && IpChild->SubnetMask == Mask));
}

// Undoes an IPv4 child that is not linked yet.
VOID Discard(Udp4IpChild *IpChild, EFI_HANDLE Controller, EFI_HANDLE DriverHandle) {
  if (IpChild->Ip4 != nullptr) {
    (void)gBS->CloseProtocol(IpChild->Handle, &gEfiIp4ProtocolGuid, DriverHandle, Controller);
  }
  if (IpChild->Handle != nullptr) {
    (void)DropServiceChild(Controller, DriverHandle, &gEfiIp4ServiceBindingProtocolGuid, IpChild->Handle);
  }
  if (IpChild->RxToken.Event != nullptr) {
    (void)gBS->CloseEvent(IpChild->RxToken.Event);
  }
  Udp4RecordsFree(IpChild);
  FreePool(IpChild);
  gUdp4LiveRecords--;
}

}  // namespace

VOID EFIAPI Udp4TransmitDone(EFI_EVENT Event, VOID *Context) {
  auto *Wrap = static_cast<Udp4TxWrap *>(Context);
  EFI_STATUS Status = Wrap->IpToken.Status;
  if (Wrap->TimedOut && Status == EFI_ABORTED) {
    Status = EFI_TIMEOUT;
  }
  if (Wrap->Child != nullptr) {
    RemoveEntryList(&Wrap->Link);
    Wrap->Child->TransmitCount--;
  }
  if (Wrap->Token != nullptr) {
    Wrap->Token->Status = Status;
    (void)gBS->SignalEvent(Wrap->Token->Event);
  }
  Udp4TxWrapGive(Wrap);
}

EFI_STATUS Udp4IpChildGet(Udp4Service *Service, const EFI_UDP4_CONFIG_DATA *Config, Udp4IpChild **Result) {
  BOOLEAN UseDefault = Config->UseDefaultAddress;
  UINT32 Station = UseDefault ? 0 : Ip4AddressToHost(Config->StationAddress);
  UINT32 Mask = UseDefault ? 0 : Ip4AddressToHost(Config->SubnetMask);
  BOOLEAN Promiscuous = Config->AcceptPromiscuous;
  LIST_FOR_EACH(Entry, &Service->IpChildren) {
    Udp4IpChild *IpChild = BASE_CR(Entry, Udp4IpChild, Link);
    if (SameKey(IpChild, UseDefault, Station, Mask, Promiscuous)) {
      *Result = IpChild;
      return Udp4IpChildRefresh(IpChild) ? EFI_SUCCESS : EFI_NO_MAPPING;
    }
  }

  auto *IpChild = static_cast<Udp4IpChild *>(AllocateZeroPool(sizeof(Udp4IpChild)));
  if (IpChild == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  gUdp4LiveRecords++;
  IpChild->Signature = kUdp4IpChildSignature;
  IpChild->Service = Service;
  InitializeListHead(&IpChild->Link);
  InitializeListHead(&IpChild->Users);
  IpChild->UseDefaultAddress = UseDefault;
  IpChild->StationAddress = Station;
  IpChild->SubnetMask = Mask;
  IpChild->Promiscuous = Promiscuous;
  IpChild->RefCnt = 1;  // open
  InitializeListHead(&IpChild->SpareTransmits.List);
  InitializeListHead(&IpChild->SpareDatagrams.List);
  InitializeListHead(&IpChild->SpareDeliveries.List);
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReceiveDone, IpChild, &IpChild->RxToken.Event);
  if (EFI_ERROR(Status)) {
    IpChild->RxToken.Event = nullptr;
    Discard(IpChild, Service->Controller, Service->DriverHandle);
    return Status;
  }
  Status = MakeServiceChild(Service->Controller, Service->DriverHandle, &gEfiIp4ServiceBindingProtocolGuid,
                            &IpChild->Handle);
  if (EFI_ERROR(Status)) {
    IpChild->Handle = nullptr;
    Discard(IpChild, Service->Controller, Service->DriverHandle);
    return Status;
  }
  // By driver, so that the IPv4 driver's destroying it stops us first.
  VOID *Ip4 = nullptr;
  Status = gBS->OpenProtocol(IpChild->Handle, &gEfiIp4ProtocolGuid, &Ip4, Service->DriverHandle,
                             Service->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Discard(IpChild, Service->Controller, Service->DriverHandle);
    return Status;
  }
  IpChild->Ip4 = static_cast<EFI_IP4_PROTOCOL *>(Ip4);

  // Every UDP datagram and every ICMP error about one; the UDP children
  // filter broadcasts themselves, and set header fields per transmit.
  EFI_IP4_CONFIG_DATA IpConfig{};
  IpConfig.DefaultProtocol = kUdp4Protocol;
  IpConfig.AcceptIcmpErrors = TRUE;
  IpConfig.AcceptBroadcast = TRUE;
  IpConfig.AcceptPromiscuous = Promiscuous;
  IpConfig.UseDefaultAddress = UseDefault;
  IpConfig.StationAddress = Config->StationAddress;
  IpConfig.SubnetMask = Config->SubnetMask;
  IpConfig.TimeToLive = 64;
  Status = IpChild->Ip4->Configure(IpChild->Ip4, &IpConfig);
  if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) {
    Discard(IpChild, Service->Controller, Service->DriverHandle);
    return Status;
  }
  InsertTailList(&Service->IpChildren, &IpChild->Link);
  BOOLEAN Mapped = Udp4IpChildRefresh(IpChild);
  Udp4IpChildPostReceive(IpChild);
  *Result = IpChild;
  return Mapped ? EFI_SUCCESS : EFI_NO_MAPPING;
}

BOOLEAN Udp4IpChildRefresh(Udp4IpChild *IpChild) {
  Udp4Service *Service = IpChild->Service;
  if (IpChild->Mapped && (!IpChild->UseDefaultAddress || IpChild->AddressTick == Service->Now)) {
    return TRUE;
  }
  EFI_IP4_MODE_DATA Mode{};
  if (EFI_ERROR(IpChild->Ip4->GetModeData(IpChild->Ip4, &Mode, nullptr, nullptr))) {
    return IpChild->Mapped;
  }
  IpChild->Address = Ip4AddressToHost(Mode.ConfigData.StationAddress);
  IpChild->Mask = Ip4AddressToHost(Mode.ConfigData.SubnetMask);
  IpChild->Mapped = Mode.IsConfigured;
  IpChild->MaxPacketSize = Mode.MaxPacketSize;
  IpChild->AddressTick = Service->Now;
  return IpChild->Mapped;
}

VOID Udp4IpChildPostReceive(Udp4IpChild *IpChild) {
  if (IpChild->Closing || IpChild->RxPosted) {
    return;
  }
  IpChild->RxToken.Status = EFI_NOT_READY;
  IpChild->RxToken.Packet.RxData = nullptr;
  IpChild->RxPosted = TRUE;
  IpChild->RefCnt++;  // dropped by ReceiveDone
  if (EFI_ERROR(IpChild->Ip4->Receive(IpChild->Ip4, &IpChild->RxToken))) {
    IpChild->RxPosted = FALSE;
    IpChild->RefCnt--;
  }
}

VOID Udp4IpChildRelease(Udp4IpChild *IpChild) {
  if (--IpChild->RefCnt != 0) {
    return;
  }
  (void)gBS->CloseEvent(IpChild->RxToken.Event);
  Udp4RecordsFree(IpChild);
  IpChild->Signature = 0;
  FreePool(IpChild);
  gUdp4LiveRecords--;
}

VOID Udp4IpChildClose(Udp4IpChild *IpChild) {
  if (IpChild->Closing) {
    return;
  }
  Udp4Service *Service = IpChild->Service;
  IpChild->Closing = TRUE;
  Udp4RecordsFree(IpChild);  // records in use are freed as they come back
  RemoveEntryList(&IpChild->Link);
  while (!IsListEmpty(&IpChild->Users)) {
    Udp4ChildReset(NET_LIST_HEAD(&IpChild->Users, Udp4Child, IpLink), TRUE);
  }
  // Hands back the posted receive and every transmit; their events come
  // later and drop their references.
  (void)IpChild->Ip4->Configure(IpChild->Ip4, nullptr);
  (void)gBS->CloseProtocol(IpChild->Handle, &gEfiIp4ProtocolGuid, Service->DriverHandle, Service->Controller);
  (void)DropServiceChild(Service->Controller, Service->DriverHandle, &gEfiIp4ServiceBindingProtocolGuid,
                         IpChild->Handle);
  IpChild->Service = nullptr;
  IpChild->Ip4 = nullptr;
  Udp4IpChildRelease(IpChild);  // the open reference
}

BOOLEAN Udp4ChildAccepts(const Udp4Child *Child, const Udp4IpChild *IpChild, const EFI_UDP4_SESSION_DATA *Session) {
  const EFI_UDP4_CONFIG_DATA &Config = Child->Config;
  if (Child->State != Udp4Configured) {
    return FALSE;
  }
  if (Config.AcceptPromiscuous) {
    return TRUE;
  }
  if (!Config.AcceptAnyPort && Config.StationPort != Session->DestinationPort) {
    return FALSE;
  }
  UINT32 Remote = Ip4AddressToHost(Config.RemoteAddress);
  if ((Remote != 0 && Remote != Ip4AddressToHost(Session->SourceAddress)) ||
      (Config.RemotePort != 0 && Config.RemotePort != Session->SourcePort)) {
    return FALSE;
  }
  UINT32 Destination = Ip4AddressToHost(Session->DestinationAddress);
  // The station's own address (a host address, never broadcast or multicast).
  if (Destination == IpChild->Address && Destination != 0) {
    return TRUE;
  }
  BOOLEAN SubnetBroadcast = IpChild->Address != 0 && IpChild->Mask != 0 && IpChild->Mask != 0xFFFFFFFFu &&
                            ((Destination ^ IpChild->Address) & IpChild->Mask) == 0 &&
                            (Destination | IpChild->Mask) == 0xFFFFFFFFu;
  if (Destination == 0xFFFFFFFFu || SubnetBroadcast) {
    return Config.AcceptBroadcast;
  }
  if (AddressClass(Destination) == NetClassD) {
    for (UINT32 Index = 0; Index < Child->GroupCount; Index++) {
      if (Ip4AddressToHost(Child->Groups[Index]) == Destination) {
        return TRUE;
      }
    }
    return FALSE;
  }
  return IpChild->Address == 0 || Destination == IpChild->Address;
}
