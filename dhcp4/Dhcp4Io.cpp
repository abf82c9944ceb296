#include "dhcp4/Dhcp4Io.h"

#include "dhcp4/Dhcp4Client.h"
#include "dhcp4/Dhcp4Option.h"
#include "dhcp4/Dhcp4TransmitReceive.h"
#include "netlib/NetAddress.h"
#include "netlib/ServiceChild.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

// RFC 1700's default time to live, as for any host's datagrams.
constexpr UINT8 kDhcp4TimeToLive = 64;

UINT32 PendingOn(const Dhcp4Socket *Socket) {
  UINT32 Count = 0;
  LIST_FOR_EACH(Entry, &Socket->Service->Transmits) {
    if (BASE_CR(Entry, Dhcp4Transmit, Link)->Socket == Socket) {
      Count++;
    }
  }
  return Count;
}

// Tokens whose socket was closed while UDP4 still held them (a transmit
// with the IPv4 driver, where a cancel does not reach; a receive of a child
// UDP4 is destroying): each frees itself when UDP4 gives it back.
constinit UINT32 gOrphans = 0;

VOID FreeTransmit(Dhcp4Transmit *Transmit) {
  if (Transmit->Socket != nullptr) {
    RemoveEntryList(&Transmit->Link);
    Transmit->Socket->Service->TransmitCount--;
  } else {
    gOrphans--;
  }
  (void)gBS->CloseEvent(Transmit->Token.Event);
  FreePool(Transmit->Packet);
  FreePool(Transmit);
}

// The child's tokens complete here (EFI_ABORTED), except where UDP4
// refuses: a child it is destroying keeps its receive until it goes.
VOID StopChild(Dhcp4Socket *Socket) {
  (void)Socket->Udp->Cancel(Socket->Udp, nullptr);
  (void)Socket->Udp->Configure(Socket->Udp, nullptr);
  Socket->Configured = FALSE;
  Socket->RxPosted = Socket->RxPosted && Socket->Rx->Token.Status == EFI_NOT_READY;
  Socket->Draining = FALSE;
}

EFI_STATUS PostReceive(Dhcp4Socket *Socket) {
  EFI_UDP4_COMPLETION_TOKEN *Token = &Socket->Rx->Token;
  Token->Status = EFI_NOT_READY;
  Token->Packet.RxData = nullptr;
  EFI_STATUS Status = Socket->Udp->Receive(Socket->Udp, Token);
  Socket->RxPosted = !EFI_ERROR(Status);
  return Status;
}

// The received datagram as a pool packet, or null when it is no BOOTP
// message of a size worth reading.
EFI_DHCP4_PACKET *TakeDatagram(const EFI_UDP4_RECEIVE_DATA *Rx) {
  if (Rx->DataLength < kDhcp4FixedSize || Rx->DataLength > kDhcp4MaxDatagram) {
    return nullptr;
  }
  EFI_DHCP4_PACKET *Packet = Dhcp4AllocatePacket(Rx->DataLength);
  if (Packet == nullptr) {
    return nullptr;
  }
  auto *At = reinterpret_cast<UINT8 *>(&Packet->Dhcp4);
  UINT32 Copied = 0;
  for (UINT32 Index = 0; Index < Rx->FragmentCount && Copied < Rx->DataLength; Index++) {
    UINT32 Length = Rx->FragmentTable[Index].FragmentLength;
    if (Length > Rx->DataLength - Copied) {
      Length = Rx->DataLength - Copied;
    }
    CopyMem(At + Copied, Rx->FragmentTable[Index].FragmentBuffer, Length);
    Copied += Length;
  }
  Packet->Length = Copied;
  if (!Dhcp4PacketSized(Packet)) {
    FreePool(Packet);
    return nullptr;
  }
  return Packet;
}

VOID EFIAPI OnReceive(EFI_EVENT Event, VOID *Context) {
  auto *Receive = static_cast<Dhcp4Receive *>(Context);
  EFI_UDP4_COMPLETION_TOKEN *Token = &Receive->Token;
  if (Token->Status == EFI_NOT_READY) {
    return;  // a completion seen after the token was posted again
  }
  EFI_UDP4_RECEIVE_DATA *Rx = Token->Packet.RxData;
  Token->Packet.RxData = nullptr;
  Dhcp4Socket *Socket = Receive->Socket;
  if (Socket == nullptr) {
    if (Token->Status == EFI_SUCCESS && Rx != nullptr) {
      (void)gBS->SignalEvent(Rx->RecycleSignal);
    }
    (void)gBS->CloseEvent(Token->Event);
    FreePool(Receive);
    gOrphans--;
    return;
  }
  Socket->RxPosted = FALSE;
  EFI_DHCP4_PACKET *Packet = nullptr;
  if (Token->Status == EFI_SUCCESS && Rx != nullptr) {
    // Servers and relays answer from port 67; a listen point takes any.
    if (Socket->Owner != nullptr || Rx->UdpSession.SourcePort == kDhcp4ServerPort) {
      Packet = TakeDatagram(Rx);
    }
    (void)gBS->SignalEvent(Rx->RecycleSignal);
  }
  if (!Socket->Configured || Token->Status == EFI_ABORTED) {
    FreePool(Packet);
    return;
  }
  // The next receive goes first: handling the message may end the
  // exchange, and the socket stays usable for the next one.
  (void)PostReceive(Socket);
  if (Packet == nullptr) {
    return;
  }
  if (Socket->Owner == nullptr) {
    Dhcp4ClientInput(Socket->Service, Packet);
  } else {
    Dhcp4ExchangeInput(Socket->Owner, Packet);
  }
  FreePool(Packet);
}

VOID EFIAPI OnTransmit(EFI_EVENT Event, VOID *Context) {
  auto *Transmit = static_cast<Dhcp4Transmit *>(Context);
  Dhcp4Socket *Socket = Transmit->Socket;
  EFI_STATUS Status = Transmit->Token.Status;
  FreeTransmit(Transmit);
  if (Socket == nullptr) {
    return;  // its socket is gone
  }
  if (Socket->Draining && PendingOn(Socket) == 0) {
    StopChild(Socket);
  }
  if (Socket->Owner != nullptr) {
    Dhcp4ExchangeSent(Socket->Owner, Status);
  }
}

}  // namespace

EFI_STATUS Dhcp4IoOpen(Dhcp4Service *Service, Dhcp4Instance *Owner, Dhcp4Socket *Socket) {
  ZeroMem(Socket, sizeof(*Socket));
  Socket->Service = Service;
  Socket->Owner = Owner;
  EFI_STATUS Status =
      MakeServiceChild(Service->Controller, Service->DriverBindingHandle, &gEfiUdp4ServiceBindingProtocolGuid,
                       &Socket->Handle);
  if (EFI_ERROR(Status)) {
    Socket->Handle = nullptr;
    return Status;
  }
  if (Owner == nullptr) {
    Status = gBS->OpenProtocol(Socket->Handle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Socket->Udp),
                               Service->DriverBindingHandle, Service->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  } else {
    Status = gBS->OpenProtocol(Socket->Handle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Socket->Udp),
                               Service->DriverBindingHandle, Owner->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  if (!EFI_ERROR(Status)) {
    Socket->Rx = static_cast<Dhcp4Receive *>(AllocateZeroPool(sizeof(Dhcp4Receive)));
    Status = Socket->Rx == nullptr ? EFI_OUT_OF_RESOURCES
                                   : gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReceive, Socket->Rx,
                                                      &Socket->Rx->Token.Event);
    if (EFI_ERROR(Status)) {
      FreePool(Socket->Rx);
      Socket->Rx = nullptr;
      (void)gBS->CloseProtocol(Socket->Handle, &gEfiUdp4ProtocolGuid, Service->DriverBindingHandle,
                               Owner == nullptr ? Service->Controller : Owner->Handle);
    }
  }
  if (!EFI_ERROR(Status)) {
    Socket->Rx->Socket = Socket;
  }
  if (EFI_ERROR(Status)) {
    (void)DropServiceChild(Service->Controller, Service->DriverBindingHandle, &gEfiUdp4ServiceBindingProtocolGuid,
                           Socket->Handle);
    Socket->Handle = nullptr;
    Socket->Udp = nullptr;
  }
  return Status;
}

VOID Dhcp4IoClose(Dhcp4Socket *Socket) {
  if (Socket->Handle == nullptr) {
    return;
  }
  Dhcp4Service *Service = Socket->Service;
  if (Socket->Configured) {
    StopChild(Socket);
  }
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->Transmits) {
    Dhcp4Transmit *Transmit = BASE_CR(Entry, Dhcp4Transmit, Link);
    if (Transmit->Socket != Socket) {
      continue;
    }
    if (Transmit->Token.Status != EFI_NOT_READY) {
      FreeTransmit(Transmit);  // completed: closing its event drops the notification
    } else {
      RemoveEntryList(&Transmit->Link);
      Service->TransmitCount--;
      Transmit->Socket = nullptr;
      gOrphans++;
    }
  }
  Dhcp4Receive *Receive = Socket->Rx;
  Socket->Rx = nullptr;
  if (Socket->RxPosted && Receive->Token.Status == EFI_NOT_READY) {
    Receive->Socket = nullptr;
    gOrphans++;
  } else {
    (void)gBS->CloseEvent(Receive->Token.Event);  // drops a notification still pending
    FreePool(Receive);
  }
  Socket->RxPosted = FALSE;
  EFI_HANDLE Controller = Socket->Owner == nullptr ? Service->Controller : Socket->Owner->Handle;
  (void)gBS->CloseProtocol(Socket->Handle, &gEfiUdp4ProtocolGuid, Service->DriverBindingHandle, Controller);
  (void)DropServiceChild(Service->Controller, Service->DriverBindingHandle, &gEfiUdp4ServiceBindingProtocolGuid,
                         Socket->Handle);
  Socket->Handle = nullptr;
  Socket->Udp = nullptr;
}

EFI_STATUS Dhcp4IoConfigure(Dhcp4Socket *Socket, UINT32 Station, UINT32 Mask, UINT16 Port, BOOLEAN UseDefault) {
  if (Socket->Udp == nullptr) {
    return EFI_NOT_STARTED;
  }
  if (Socket->Configured && Socket->UseDefault == UseDefault && Socket->Station == Station &&
      Socket->Mask == Mask && Socket->Port == Port) {
    Socket->Draining = FALSE;
    return Socket->RxPosted ? EFI_SUCCESS : PostReceive(Socket);
  }
  if (Socket->Configured) {
    StopChild(Socket);
  }
  EFI_UDP4_CONFIG_DATA Config;
  ZeroMem(&Config, sizeof(Config));
  Config.AcceptBroadcast = TRUE;
  Config.AllowDuplicatePort = TRUE;  // the service's two children and listen points share port 68
  Config.TimeToLive = kDhcp4TimeToLive;
  Config.UseDefaultAddress = UseDefault;
  Config.StationAddress = Ip4AddressFromHost(Station);
  Config.SubnetMask = Ip4AddressFromHost(Mask);
  Config.StationPort = Port;
  EFI_STATUS Status = Socket->Udp->Configure(Socket->Udp, &Config);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Socket->Configured = TRUE;
  Socket->UseDefault = UseDefault;
  Socket->Station = Station;
  Socket->Mask = Mask;
  Socket->Port = Port;
  Status = PostReceive(Socket);
  if (EFI_ERROR(Status)) {
    StopChild(Socket);
  }
  return Status;
}

VOID Dhcp4IoUnconfigure(Dhcp4Socket *Socket, BOOLEAN Drain) {
  if (!Socket->Configured) {
    return;
  }
  if (Drain && PendingOn(Socket) != 0) {
    Socket->Draining = TRUE;
    return;
  }
  StopChild(Socket);
}

EFI_STATUS Dhcp4IoSend(Dhcp4Socket *Socket, const EFI_DHCP4_PACKET *Packet, UINT32 To, UINT16 Port, UINT32 Gateway) {
  Dhcp4Service *Service = Socket->Service;
  if (!Socket->Configured) {
    return EFI_NOT_STARTED;
  }
  if (Service->TransmitCount >= kDhcp4MaxPendingTransmits) {
    return EFI_NOT_READY;
  }
  auto *Transmit = static_cast<Dhcp4Transmit *>(AllocateZeroPool(sizeof(Dhcp4Transmit)));
  if (Transmit == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Transmit->Packet = Dhcp4CopyPacket(Packet);
  if (Transmit->Packet == nullptr) {
    FreePool(Transmit);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTransmit, Transmit, &Transmit->Token.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Transmit->Packet);
    FreePool(Transmit);
    return Status;
  }
  Transmit->Socket = Socket;
  Transmit->Session.DestinationAddress = Ip4AddressFromHost(To);
  Transmit->Session.DestinationPort = Port;
  Transmit->Gateway = Ip4AddressFromHost(Gateway);
  EFI_UDP4_TRANSMIT_DATA *Tx = &Transmit->TxData;
  Tx->UdpSessionData = &Transmit->Session;
  Tx->GatewayAddress = Gateway != 0 ? &Transmit->Gateway : nullptr;
  Tx->DataLength = Transmit->Packet->Length;
  Tx->FragmentCount = 1;
  Tx->FragmentTable[0].FragmentLength = Transmit->Packet->Length;
  Tx->FragmentTable[0].FragmentBuffer = &Transmit->Packet->Dhcp4;
  Transmit->Token.Status = EFI_NOT_READY;
  Transmit->Token.Packet.TxData = Tx;
  InsertTailList(&Service->Transmits, &Transmit->Link);
  Service->TransmitCount++;
  Status = Socket->Udp->Transmit(Socket->Udp, &Transmit->Token);
  if (EFI_ERROR(Status)) {
    FreeTransmit(Transmit);
  }
  return Status;
}

VOID Dhcp4IoPoll(Dhcp4Socket *Socket) {
  if (Socket->Configured) {
    (void)Socket->Udp->Poll(Socket->Udp);
  }
}

EFI_STATUS Dhcp4IoWait(Dhcp4Socket *const *Sockets, UINT32 Count, const EFI_STATUS *Status, EFI_STATUS Pending) {
  EFI_EVENT Tick = nullptr;
  EFI_STATUS Result = gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Tick);
  if (!EFI_ERROR(Result)) {
    Result = gBS->SetTimer(Tick, TimerPeriodic, kDhcp4WaitStep);
  }
  while (!EFI_ERROR(Result) && *static_cast<const volatile EFI_STATUS *>(Status) == Pending) {
    for (UINT32 Index = 0; Index < Count; Index++) {
      Dhcp4IoPoll(Sockets[Index]);
    }
    UINTN Signalled = 0;
    Result = gBS->WaitForEvent(1, &Tick, &Signalled);
  }
  if (Tick != nullptr) {
    (void)gBS->CloseEvent(Tick);
  }
  return Result;
}

UINT32 Dhcp4IoOrphans() { return gOrphans; }
