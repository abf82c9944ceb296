/*
 * Runs a child's own exchange beside the lease: it sends the caller's packet, collects the replies
 * that carry its transaction id and hands them back in one list. Dhcp4TransmitReceive checks the
 * token, opens the listeners and the timer, sends from the first listener and only then records
 * the token, whose presence marks the exchange as pending. Replies arrive through
 * Dhcp4ExchangeInput until the timer fires; with a timeout of 0 the completed transmission ends
 * the exchange instead. A pending token is completed through Finish, whether by timer,
 * transmission, cancel or a failed wait. The instance's fields are changed at TPL_CALLBACK.
 */
#include "dhcp4/Dhcp4TransmitReceive.h"

#include "dhcp4/Dhcp4Io.h"
#include "dhcp4/Dhcp4Option.h"
#include "netlib/NetAddress.h"
#include "runtime/ByteOrder.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"

namespace {

constexpr UINT8 kBootRequest = 1;
constexpr UINT8 kBootReply = 2;
// Must be a power of two for the mask in SlotSize.
constexpr UINT32 kSlotAlignment = 8;

Dhcp4Instance *InstanceOf(EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) {
    return nullptr;
  }
  Dhcp4Instance *Instance = DHCP4_INSTANCE_FROM_PROTOCOL(This);
  return Instance->Signature == kDhcp4InstanceSignature ? Instance : nullptr;
}

// Leaves a count of 0 and a null timer, so it may run again, and also serves a setup that failed
// halfway.
VOID CloseListeners(Dhcp4Instance *Instance) {
  for (UINT32 Index = 0; Index < Instance->ListenCount; Index++) {
    Dhcp4IoClose(&Instance->Listen[Index]);
  }
  Instance->ListenCount = 0;
  if (Instance->ExchangeTimer != nullptr) {
    (void)gBS->CloseEvent(Instance->ExchangeTimer);
    Instance->ExchangeTimer = nullptr;
  }
}

VOID DropResponses(Dhcp4Instance *Instance) {
  for (UINT32 Index = 0; Index < Instance->ResponseCount; Index++) {
    FreePool(Instance->Responses[Index]);
    Instance->Responses[Index] = nullptr;
  }
  Instance->ResponseCount = 0;
}

// The bytes a reply takes in the response list, rounded up to keep the next one aligned: Length
// 300 gives 8 + 300 = 308, rounded to 312.
UINT32 SlotSize(const EFI_DHCP4_PACKET *Packet) {
  UINT32 Size = kDhcp4PacketPrefix + Packet->Length;
  return (Size + kSlotAlignment - 1) & ~(kSlotAlignment - 1);
}

// Hands the collected replies to the token and completes it.
VOID Finish(Dhcp4Instance *Instance, EFI_STATUS Status) {
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token = Instance->Token;
  // Without a token the exchange has already ended, so a second ending does nothing.
  if (Token == nullptr) {
    return;
  }
  Token->ResponseCount = 0;
  Token->ResponseList = nullptr;
  // An error hands over no replies, even if some were collected.
  if (!EFI_ERROR(Status) && Instance->ResponseCount != 0) {
    UINT64 Total = 0;
    for (UINT32 Index = 0; Index < Instance->ResponseCount; Index++) {
      Total += SlotSize(Instance->Responses[Index]);
    }
    // One block holds all replies, so the consumer frees the list with a single call.
    auto *List = static_cast<UINT8 *>(Total <= MAX_UINT32 ? AllocateZeroPool((UINTN)Total) : nullptr);
    if (List == nullptr) {
      // The replies are lost in this case, and the token reports the shortage instead of success.
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      UINT8 *At = List;
      for (UINT32 Index = 0; Index < Instance->ResponseCount; Index++) {
        const EFI_DHCP4_PACKET *Response = Instance->Responses[Index];
        CopyMem(At, Response, kDhcp4PacketPrefix + Response->Length);
        // Size becomes the distance to the next reply, which is how a reader walks the list;
        // Length keeps the true message size.
        reinterpret_cast<EFI_DHCP4_PACKET *>(At)->Size = SlotSize(Response);
        At += SlotSize(Response);
      }
      Token->ResponseCount = Instance->ResponseCount;
      Token->ResponseList = reinterpret_cast<EFI_DHCP4_PACKET *>(List);
    }
  }
  DropResponses(Instance);
  CloseListeners(Instance);
  // Cleared before the event is signalled, so the instance is ready for another TransmitReceive by
  // the time the consumer learns of the end.
  Instance->Token = nullptr;
  Instance->ExchangeStatus = Status;
  // Also what a blocking caller waits on, so it is written after the response fields.
  Token->Status = Status;
  if (Token->CompletionEvent != nullptr) {
    (void)gBS->SignalEvent(Token->CompletionEvent);
  }
}

VOID EFIAPI OnExchangeTimer(EFI_EVENT Event, VOID *Context) {
  auto *Instance = static_cast<Dhcp4Instance *>(Context);
  // The exchange lasts its full timeout even after a reply has come, as others may follow; only
  // silence counts as EFI_TIMEOUT.
  Finish(Instance, Instance->ResponseCount != 0 ? EFI_SUCCESS : EFI_TIMEOUT);
}

// Xid is in host order like Service->Xid, while the instances keep theirs in network order. It
// must be unique among the service's exchange and those of its children, since replies are matched
// by it.
BOOLEAN XidInUse(Dhcp4Service *Service, UINT32 Xid) {
  if (Service->Exchange != Dhcp4ExchangeNone && Service->Xid == Xid) {
    return TRUE;
  }
  LIST_FOR_EACH(Entry, &Service->Children) {
    const Dhcp4Instance *Other = BASE_CR(Entry, Dhcp4Instance, Link);
    if (Other->Token != nullptr && NTOHL(Other->ExchangeXid) == Xid) {
      return TRUE;
    }
  }
  return FALSE;
}

// Parameter errors, before anything changes.
EFI_STATUS CheckToken(const EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  const EFI_DHCP4_PACKET *Packet = Token->Packet;
  if (Packet == nullptr || EFI_ERROR(Dhcp4CheckPacket(Packet)) || Packet->Dhcp4.Header.OpCode != kBootRequest ||
      Packet->Length > kDhcp4MaxDatagram) {
    return EFI_INVALID_PARAMETER;
  }
  // Address 0 names no destination. A null list is fine with a count of 0, for which OpenListeners
  // picks a default.
  if (Ip4AddressToHost(Token->RemoteAddress) == 0 || (Token->ListenPointCount != 0 && Token->ListenPoints == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Listen has room for this many sockets.
  if (Token->ListenPointCount > kDhcp4MaxListenPoints) {
    return EFI_UNSUPPORTED;
  }
  for (UINT32 Index = 0; Index < Token->ListenPointCount; Index++) {
    UINT32 Address = Ip4AddressToHost(Token->ListenPoints[Index].ListenAddress);
    if (Address != 0xFFFFFFFF && AddressClass(Address) >= NetClassD) {
      return EFI_UNSUPPORTED;  // multicast listen points are not offered
    }
  }
  return EFI_SUCCESS;
}

// The listen points of Token, each a UDP4 child of Instance.
EFI_STATUS OpenListeners(Dhcp4Instance *Instance, const EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  Dhcp4Service *Service = Instance->Service;
  // Without listen points one socket is still needed to send from.
  UINT32 Count = Token->ListenPointCount != 0 ? Token->ListenPointCount : 1;
  for (UINT32 Index = 0; Index < Count; Index++) {
    Dhcp4Socket *Socket = &Instance->Listen[Index];
    EFI_STATUS Status = Dhcp4IoOpen(Service, Instance, Socket);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Counted once open and before it is configured, so that CloseListeners also closes a socket
    // whose configuration fails.
    Instance->ListenCount++;
    if (Token->ListenPointCount == 0) {
      // The default listens on the client port, on the leased address when there is one and else
      // with no address.
      Status = Service->Bound ? Dhcp4IoConfigure(Socket, Service->Lease.ClientAddress, Service->Lease.SubnetMask,
                                                 kDhcp4ClientPort, FALSE)
                              : Dhcp4IoConfigure(Socket, 0, 0, kDhcp4ClientPort, TRUE);
    } else {
      const EFI_DHCP4_LISTEN_POINT *Point = &Token->ListenPoints[Index];
      UINT32 Address = Ip4AddressToHost(Point->ListenAddress);
      UINT16 Port = Point->ListenPort != 0 ? Point->ListenPort : kDhcp4ClientPort;
      // Neither value is a station address, so both are configured as address 0 with mask 0.
      if (Address == 0 || Address == 0xFFFFFFFF) {
        Status = Dhcp4IoConfigure(Socket, 0, 0, Port, FALSE);
      } else {
        Status = Dhcp4IoConfigure(Socket, Address, Ip4AddressToHost(Point->SubnetMask), Port, FALSE);
      }
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// RaiseTPL returns the level it replaces, which is the only way to learn the caller's.
BOOLEAN CanWait() {
  EFI_TPL Current = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Current);
  return Current == TPL_APPLICATION;
}

}  // namespace

EFI_STATUS EFIAPI Dhcp4TransmitReceive(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  Dhcp4Instance *Instance = InstanceOf(This);
  if (Instance == nullptr || Token == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = CheckToken(Token);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BOOLEAN Blocking = Token->CompletionEvent == nullptr;
  if (Blocking && !CanWait()) {
    return EFI_INVALID_PARAMETER;  // a blocking call cannot wait above TPL_APPLICATION
  }
  Dhcp4Service *Service = Instance->Service;
  {
    // Held until the token is recorded: the timer and the UDP4 completions notify at this level,
    // so neither can run before the exchange is set up.
    TplGuard Guard(TPL_CALLBACK);
    // Each child has one exchange at a time.
    if (Instance->Token != nullptr) {
      return EFI_NOT_READY;
    }
    UINT32 Xid = NTOHL(Token->Packet->Dhcp4.Header.Xid);
    if (XidInUse(Service, Xid)) {
      return EFI_INVALID_PARAMETER;
    }
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExchangeTimer, Instance,
                              &Instance->ExchangeTimer);
    if (EFI_ERROR(Status)) {
      Instance->ExchangeTimer = nullptr;
      return Status;
    }
    // A failure here skips the send and reaches the common cleanup, which closes the sockets
    // opened so far and the timer.
    Status = OpenListeners(Instance, Token);
    UINT32 Remote = Ip4AddressToHost(Token->RemoteAddress);
    UINT16 Port = Token->RemotePort != 0 ? Token->RemotePort : kDhcp4ServerPort;
    if (!EFI_ERROR(Status)) {
      Status = Dhcp4IoSend(&Instance->Listen[0], Token->Packet, Remote, Port,
                           Ip4AddressToHost(Token->GatewayAddress));
    }
    if (EFI_ERROR(Status)) {
      CloseListeners(Instance);
      return Status;
    }
    // Recorded only after the send was accepted, so a call that returns an error leaves the token
    // unwritten.
    Instance->Token = Token;
    Instance->ExchangeXid = Token->Packet->Dhcp4.Header.Xid;
    Instance->ExchangeStatus = EFI_NOT_READY;
    Token->Status = EFI_NOT_READY;
    Token->ResponseCount = 0;
    Token->ResponseList = nullptr;
    // 5 seconds become 50,000,000 units of 100 ns. With 0 the timer stays unarmed and
    // Dhcp4ExchangeSent completes the token.
    if (Token->TimeoutValue != 0) {
      (void)gBS->SetTimer(Instance->ExchangeTimer, TimerRelative, (UINT64)Token->TimeoutValue * kDhcp4Second);
    }
    if (!Blocking) {
      return EFI_SUCCESS;
    }
    // Keeps the service from being destroyed while this call waits with the level lowered.
    Service->Busy++;
  }
  Dhcp4Socket *Sockets[kDhcp4MaxListenPoints];
  for (UINT32 Index = 0; Index < Instance->ListenCount; Index++) {
    Sockets[Index] = &Instance->Listen[Index];
  }
  Status = Dhcp4IoWait(Sockets, Instance->ListenCount, &Token->Status, EFI_NOT_READY);
  TplGuard Guard(TPL_CALLBACK);
  Service->Busy--;
  // A child destroyed meanwhile completed its token first, so the record
  // is read only while the token is still pending.
  if (Token->Status == EFI_NOT_READY) {
    // A wait that ended without an error while the token is still pending counts as aborted.
    Finish(Instance, EFI_ERROR(Status) ? Status : EFI_ABORTED);
  }
  return Token->Status;
}

// Drops whatever is not a well-formed reply to this exchange, and replies beyond
// kDhcp4MaxResponses. Both ids are in network order, so they compare directly.
VOID Dhcp4ExchangeInput(Dhcp4Instance *Instance, EFI_DHCP4_PACKET *Packet) {
  if (Instance->Token == nullptr || Instance->Token->TimeoutValue == 0 ||
      Packet->Dhcp4.Header.OpCode != kBootReply || Packet->Dhcp4.Header.Xid != Instance->ExchangeXid ||
      Instance->ResponseCount >= kDhcp4MaxResponses || EFI_ERROR(Dhcp4CheckPacket(Packet))) {
    return;
  }
  EFI_DHCP4_PACKET *Copy = Dhcp4CopyPacket(Packet);
  // Without memory this reply is lost and the exchange goes on.
  if (Copy != nullptr) {
    Instance->Responses[Instance->ResponseCount++] = Copy;
  }
}

// With a timeout set the end of the transmission is ignored, as the replies are still to come.
VOID Dhcp4ExchangeSent(Dhcp4Instance *Instance, EFI_STATUS Status) {
  if (Instance->Token != nullptr && Instance->Token->TimeoutValue == 0) {
    Finish(Instance, Status);
  }
}

VOID Dhcp4ExchangeCancel(Dhcp4Instance *Instance, EFI_STATUS Status) {
  // Dropped first, so Finish hands over no replies whatever Status is.
  DropResponses(Instance);
  if (Instance->Token != nullptr) {
    Finish(Instance, Status);
  }
  // Has nothing left to do after Finish; it matters when no token was pending.
  CloseListeners(Instance);
}
