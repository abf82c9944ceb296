// The UDP4 child of an MTFTP4 instance: its configuration, the datagrams
// it sends and the receive tokens that feed the transfer.
#include "mtftp4/Mtftp4Instance.h"
#include "netlib/ServiceChild.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "runtime/Tpl.h"

namespace {

// The smallest transmit buffer: an acknowledgement or an error fits.
constexpr UINT32 kMinTxCapacity = 64;

BOOLEAN IsZero(const EFI_IPv4_ADDRESS &Address) {
  return (Address.Addr[0] | Address.Addr[1] | Address.Addr[2] | Address.Addr[3]) == 0;
}

// ICMP errors that UDP4 reports on a receive token.
BOOLEAN IsUnreachable(EFI_STATUS Status) {
  return Status == EFI_ICMP_ERROR || Status == EFI_NETWORK_UNREACHABLE || Status == EFI_HOST_UNREACHABLE ||
         Status == EFI_PROTOCOL_UNREACHABLE || Status == EFI_PORT_UNREACHABLE;
}

EFI_STATUS Post(Mtftp4RxSlot *Slot) {
  Mtftp4Instance *Instance = Slot->Instance;
  Slot->Token.Status = EFI_NOT_READY;
  Slot->Token.Packet.RxData = nullptr;
  EFI_STATUS Status = Instance->Udp->Receive(Instance->Udp, &Slot->Token);
  Slot->Posted = !EFI_ERROR(Status);
  return Status;
}

// Takes a completed receive off the slot; its data goes back to UDP4.
// FALSE when the token is still pending.
BOOLEAN Reap(Mtftp4RxSlot *Slot) {
  if (!Slot->Posted || Slot->Token.Status == EFI_NOT_READY) {
    return FALSE;
  }
  Slot->Posted = FALSE;
  return TRUE;
}

VOID Recycle(Mtftp4RxSlot *Slot) {
  EFI_UDP4_RECEIVE_DATA *Data = Slot->Token.Packet.RxData;
  Slot->Token.Packet.RxData = nullptr;
  if (Data != nullptr && Data->RecycleSignal != nullptr) {
    (void)gBS->SignalEvent(Data->RecycleSignal);
  }
}

// Takes the slot's completed receive and posts it again, as long as the
// posting completes it at once: UDP4 hands a queued datagram over inside
// Receive and signals the token from this very notification, a signal
// U-Boot drops, so it is taken here rather than waited for.
VOID EFIAPI ReceiveNotify(EFI_EVENT Event, VOID *Context) {
  auto *Slot = static_cast<Mtftp4RxSlot *>(Context);
  Mtftp4Instance *Instance = Slot->Instance;
  while (Reap(Slot)) {
    EFI_STATUS Status = Slot->Token.Status;
    EFI_UDP4_RECEIVE_DATA *Data = Slot->Token.Packet.RxData;
    if (Status == EFI_SUCCESS && Data != nullptr) {
      Instance->Activity++;
      if (Instance->Busy) {
        Instance->InTransfer++;
        Mtftp4TransferReceive(&Instance->Transfer, Data->UdpSession.SourceAddress, Data->UdpSession.SourcePort,
                              Data->FragmentTable, Data->FragmentCount, Data->DataLength);
        Instance->InTransfer--;
      }
    } else if (IsUnreachable(Status) && Instance->Busy) {
      Mtftp4TransferUnreachable(&Instance->Transfer, Status);
    }
    Recycle(Slot);
    if (Status == EFI_ABORTED || !Instance->UdpConfigured || EFI_ERROR(Post(Slot))) {
      break;
    }
  }
  Mtftp4EndTransferLocked(Instance);
}

VOID EFIAPI TransmitNotify(EFI_EVENT Event, VOID *Context) {
  auto *Slot = static_cast<Mtftp4TxSlot *>(Context);
  if (Slot->Token.Status == EFI_NOT_READY) {
    return;  // reused since it was signalled
  }
  RemoveEntryList(&Slot->Link);
  InsertHeadList(&Slot->Instance->FreeTx, &Slot->Link);
}

VOID FreeSlots(LIST_ENTRY *List) {
  while (!IsListEmpty(List)) {
    auto *Slot = BASE_CR(List->ForwardLink, Mtftp4TxSlot, Link);
    RemoveEntryList(&Slot->Link);
    (void)gBS->CloseEvent(Slot->Token.Event);
    FreePool(Slot);
  }
}

// A free slot that holds Length bytes, or a new one; null without memory.
Mtftp4TxSlot *TakeSlot(Mtftp4Instance *Instance, UINT32 Length) {
  LIST_FOR_EACH(Entry, &Instance->FreeTx) {
    auto *Slot = BASE_CR(Entry, Mtftp4TxSlot, Link);
    if (Slot->Capacity >= Length) {
      RemoveEntryList(&Slot->Link);
      return Slot;
    }
  }
  UINT32 Capacity = Length > kMinTxCapacity ? Length : kMinTxCapacity;
  auto *Slot = static_cast<Mtftp4TxSlot *>(AllocateZeroPool(sizeof(Mtftp4TxSlot) + Capacity));
  if (Slot == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TransmitNotify, Slot, &Slot->Token.Event))) {
    FreePool(Slot);
    return nullptr;
  }
  Slot->Instance = Instance;
  Slot->Capacity = Capacity;
  Slot->Bytes = reinterpret_cast<UINT8 *>(Slot + 1);
  InitializeListHead(&Slot->Link);
  return Slot;
}

}  // namespace

EFI_STATUS Mtftp4IoOpen(Mtftp4Instance *Instance) {
  Mtftp4Service *Service = Instance->Service;
  EFI_STATUS Status = MakeServiceChild(Service->Controller, Service->DriverHandle,
                                       &gEfiUdp4ServiceBindingProtocolGuid, &Instance->UdpChild);
  if (EFI_ERROR(Status)) {
    Instance->UdpChild = nullptr;
    return Status;
  }
  ScopeGuard DropChild([&] {
    (void)DropServiceChild(Service->Controller, Service->DriverHandle, &gEfiUdp4ServiceBindingProtocolGuid,
                           Instance->UdpChild);
    Instance->UdpChild = nullptr;
  });
  Status = gBS->OpenProtocol(Instance->UdpChild, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Instance->Udp),
                             Service->DriverHandle, Service->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Instance->Udp = nullptr;
    return Status;
  }
  ScopeGuard CloseDriver([&] {
    (void)gBS->CloseProtocol(Instance->UdpChild, &gEfiUdp4ProtocolGuid, Service->DriverHandle,
                             Service->Controller);
    Instance->Udp = nullptr;
  });
  Status = Mtftp4IoOpenChild(Instance);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ScopeGuard CloseChild([&] { Mtftp4IoCloseChild(Instance); });
  UINT32 Made = 0;
  ScopeGuard CloseEvents([&] {
    for (UINT32 Index = 0; Index < Made; Index++) {
      (void)gBS->CloseEvent(Instance->Rx[Index].Token.Event);
      Instance->Rx[Index].Token.Event = nullptr;
    }
  });
  for (; Made < kMtftp4ReceiveTokens; Made++) {
    Mtftp4RxSlot *Slot = &Instance->Rx[Made];
    Slot->Instance = Instance;
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReceiveNotify, Slot, &Slot->Token.Event);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  CloseEvents.Dismiss();
  CloseChild.Dismiss();
  CloseDriver.Dismiss();
  DropChild.Dismiss();
  return EFI_SUCCESS;
}

VOID Mtftp4IoClose(Mtftp4Instance *Instance) {
  Mtftp4Service *Service = Instance->Service;
  Mtftp4IoReset(Instance);
  {
    TplGuard Guard(TPL_CALLBACK);
    FreeSlots(&Instance->BusyTx);
    FreeSlots(&Instance->FreeTx);
  }
  for (Mtftp4RxSlot &Slot : Instance->Rx) {
    if (Slot.Token.Event != nullptr) {
      (void)gBS->CloseEvent(Slot.Token.Event);
      Slot.Token.Event = nullptr;
    }
  }
  if (Instance->UdpChild == nullptr) {
    return;
  }
  Mtftp4IoCloseChild(Instance);
  if (Instance->Udp != nullptr) {
    (void)gBS->CloseProtocol(Instance->UdpChild, &gEfiUdp4ProtocolGuid, Service->DriverHandle,
                             Service->Controller);
    Instance->Udp = nullptr;
  }
  (void)DropServiceChild(Service->Controller, Service->DriverHandle, &gEfiUdp4ServiceBindingProtocolGuid,
                         Instance->UdpChild);
  Instance->UdpChild = nullptr;
}

EFI_STATUS Mtftp4IoOpenChild(Mtftp4Instance *Instance) {
  // The instance is a child controller of its UDP4 child: when UDP4 takes
  // the child away, the firmware stops the instance first.
  Mtftp4Service *Service = Instance->Service;
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Instance->UdpChild, &gEfiUdp4ProtocolGuid, &Interface, Service->DriverHandle,
                                        Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  Instance->ChildOpen = !EFI_ERROR(Status);
  return Status;
}

VOID Mtftp4IoCloseChild(Mtftp4Instance *Instance) {
  if (Instance->ChildOpen) {
    Instance->ChildOpen = FALSE;
    (void)gBS->CloseProtocol(Instance->UdpChild, &gEfiUdp4ProtocolGuid, Instance->Service->DriverHandle,
                             Instance->Handle);
  }
}

VOID Mtftp4IoReset(Mtftp4Instance *Instance) {
  if (Instance->Udp == nullptr) {
    return;
  }
  TplGuard Guard(TPL_CALLBACK);
  // Always: a configuration UDP4 refused may still have taken (one without
  // its default address yet stays). Every pending token completes, aborted.
  Instance->UdpConfigured = FALSE;
  (void)Instance->Udp->Configure(Instance->Udp, nullptr);
  for (Mtftp4RxSlot &Slot : Instance->Rx) {
    if (Slot.Posted && Slot.Token.Status == EFI_NOT_READY) {
      (void)Instance->Udp->Cancel(Instance->Udp, &Slot.Token);
    }
    (void)Reap(&Slot);
    Recycle(&Slot);
    Slot.Posted = FALSE;
  }
  LIST_FOR_EACH_SAFE(Entry, Next, &Instance->BusyTx) {
    auto *Slot = BASE_CR(Entry, Mtftp4TxSlot, Link);
    if (Slot->Token.Status == EFI_NOT_READY) {
      (void)Instance->Udp->Cancel(Instance->Udp, &Slot->Token);
    }
    if (Slot->Token.Status != EFI_NOT_READY) {
      RemoveEntryList(&Slot->Link);
      InsertHeadList(&Instance->FreeTx, &Slot->Link);
    }
  }
}

EFI_STATUS Mtftp4IoConfigure(Mtftp4Instance *Instance, const EFI_IPv4_ADDRESS &Gateway) {
  Mtftp4IoReset(Instance);
  const EFI_MTFTP4_CONFIG_DATA &Config = Instance->Config;
  EFI_UDP4_CONFIG_DATA Udp;
  ZeroMem(&Udp, sizeof(Udp));
  Udp.TimeToLive = 64;
  Udp.UseDefaultAddress = Config.UseDefaultSetting;
  if (!Config.UseDefaultSetting) {
    CopyMem(&Udp.StationAddress, &Config.StationIp, sizeof(EFI_IPv4_ADDRESS));
    CopyMem(&Udp.SubnetMask, &Config.SubnetMask, sizeof(EFI_IPv4_ADDRESS));
  }
  Mtftp4Service *Service = Instance->Service;
  EFI_STATUS Status = EFI_ACCESS_DENIED;
  if (Config.LocalPort != 0) {
    Udp.StationPort = Config.LocalPort;
    Status = Instance->Udp->Configure(Instance->Udp, &Udp);
  } else {
    // A port of the service's own range that no other child holds.
    for (UINT32 Try = 0; Try < 64 && Status == EFI_ACCESS_DENIED; Try++) {
      Udp.StationPort = Service->NextPort;
      Service->NextPort = Service->NextPort == 0xFFFF ? kMtftp4FirstPort : (UINT16)(Service->NextPort + 1);
      Status = Instance->Udp->Configure(Instance->Udp, &Udp);
    }
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Instance->UdpConfigured = TRUE;
  Instance->LocalPort = Udp.StationPort;
  if (!IsZero(Gateway)) {
    EFI_IPv4_ADDRESS Any;
    ZeroMem(&Any, sizeof(Any));
    Status = Instance->Udp->Routes(Instance->Udp, FALSE, &Any, &Any, const_cast<EFI_IPv4_ADDRESS *>(&Gateway));
    if (EFI_ERROR(Status)) {
      Mtftp4IoReset(Instance);
      return Status;
    }
  }
  TplGuard Guard(TPL_CALLBACK);
  for (Mtftp4RxSlot &Slot : Instance->Rx) {
    Status = Post(&Slot);
    if (EFI_ERROR(Status)) {
      Mtftp4IoReset(Instance);
      return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Mtftp4IoSend(VOID *Context, const EFI_IPv4_ADDRESS *To, UINT16 Port, const UINT8 *Packet,
                        UINT32 Length) {
  auto *Instance = static_cast<Mtftp4Instance *>(Context);
  if (!Instance->UdpConfigured) {
    return EFI_NOT_STARTED;
  }
  TplGuard Guard(TPL_CALLBACK);
  Mtftp4TxSlot *Slot = TakeSlot(Instance, Length);
  if (Slot == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Slot->Bytes, Packet, Length);
  ZeroMem(&Slot->Session, sizeof(Slot->Session));
  CopyMem(&Slot->Session.DestinationAddress, To, sizeof(EFI_IPv4_ADDRESS));
  Slot->Session.DestinationPort = Port;
  ZeroMem(&Slot->Data, sizeof(Slot->Data));
  Slot->Data.UdpSessionData = &Slot->Session;
  Slot->Data.DataLength = Length;
  Slot->Data.FragmentCount = 1;
  Slot->Data.FragmentTable[0].FragmentLength = Length;
  Slot->Data.FragmentTable[0].FragmentBuffer = Slot->Bytes;
  Slot->Token.Status = EFI_NOT_READY;
  Slot->Token.Packet.TxData = &Slot->Data;
  EFI_STATUS Status = Instance->Udp->Transmit(Instance->Udp, &Slot->Token);
  if (EFI_ERROR(Status)) {
    Slot->Token.Status = Status;
    InsertHeadList(&Instance->FreeTx, &Slot->Link);
    return Status;
  }
  InsertTailList(&Instance->BusyTx, &Slot->Link);
  return EFI_SUCCESS;
}

VOID Mtftp4IoDrain(Mtftp4Instance *Instance) {
  for (UINT32 Poll = 0; Poll < kMtftp4DrainPolls && Instance->UdpConfigured && !IsListEmpty(&Instance->BusyTx);
       Poll++) {
    (void)Instance->Udp->Poll(Instance->Udp);
  }
}
