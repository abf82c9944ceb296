/*
 * Runs the client side of DHCP (RFC 2131): it finds a server, takes a lease, renews or rebinds it
 * as it ages, and gives it back. Calls such as Dhcp4ClientStart, packets through Dhcp4ClientInput,
 * and the timers behind OnRetryTimer and OnLeaseTick drive one state machine. They share a
 * Dhcp4Service, where State says what is awaited and Exchange says why. The caller's callback may
 * end the exchange from inside, so code that goes on after a callback compares Generation with its
 * earlier value before touching the exchange again. Dhcp4ClientInitialize has to come first, since
 * it creates both timers and seeds the random state.
 */
#include "dhcp4/Dhcp4Client.h"

#include "dhcp4/Dhcp4Io.h"
#include "dhcp4/Dhcp4Option.h"
#include "netlib/NetAddress.h"
#include "netlib/RandomSeed.h"
#include "runtime/ByteOrder.h"
#include "runtime/Debug.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

constexpr UINT8 kBootRequest = 1;
constexpr UINT8 kBootReply = 2;
// Top bit of the header's 16-bit flags field, which the UEFI structure calls Reserved. It asks
// servers to broadcast their replies, as a client without an address cannot count on receiving
// unicast.
constexpr UINT16 kBroadcastFlag = 0x8000;
constexpr UINT32 kBroadcast = 0xFFFFFFFF;
// Room for the client's own options: message type, requested address,
// server identifier, maximum message size, the default request list, end.
constexpr UINT32 kOwnOptionBytes = 3 + 6 + 6 + 4 + 5 + 1;
// These three tags and the two bytes of code and length are the 5 in kOwnOptionBytes; a longer
// list needs a larger sum there.
constexpr UINT8 kDefaultRequestList[] = {DHCP4_TAG_NETMASK, DHCP4_TAG_ROUTER, DHCP4_TAG_DNS_SERVER};

// A state of 0 would stay 0 for good, which is why Dhcp4ClientInitialize replaces a zero seed. The
// steps themselves never turn a non-zero state into 0.
UINT32 NextRandom(Dhcp4Service *Service) {
  // xorshift32: the state is never 0.
  UINT32 X = Service->Random;
  X ^= X << 13;
  X ^= X >> 17;
  X ^= X << 5;
  Service->Random = X;
  return X;
}

// A configured count of 0 selects the default table. DiscoverTimeout tests the same field, so
// count and table always match and a Try below this result is a valid index.
UINT32 DiscoverTries(const Dhcp4Service *Service) {
  return Service->Config.DiscoverTryCount != 0 ? Service->Config.DiscoverTryCount
                                               : sizeof(kDhcp4DefaultDiscoverTimeouts) / sizeof(UINT32);
}
UINT32 DiscoverTimeout(const Dhcp4Service *Service, UINT32 Try) {
  return Service->Config.DiscoverTryCount != 0 ? Service->DiscoverTimeouts[Try] : kDhcp4DefaultDiscoverTimeouts[Try];
}
UINT32 RequestTries(const Dhcp4Service *Service) {
  return Service->Config.RequestTryCount != 0 ? Service->Config.RequestTryCount
                                              : sizeof(kDhcp4DefaultRequestTimeouts) / sizeof(UINT32);
}
UINT32 RequestTimeout(const Dhcp4Service *Service, UINT32 Try) {
  return Service->Config.RequestTryCount != 0 ? Service->RequestTimeouts[Try] : kDhcp4DefaultRequestTimeouts[Try];
}

// Lets BuildMessage leave out its own default when the caller configured the same option, so the
// option does not appear twice.
BOOLEAN HasUserOption(const Dhcp4Service *Service, UINT8 Code) {
  for (UINT32 Index = 0; Index < Service->Config.OptionCount; Index++) {
    if (Service->UserOptionList[Index]->OpCode == Code) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID PutAddress(EFI_IPv4_ADDRESS *Field, UINT32 Address) { *Field = Ip4AddressFromHost(Address); }

Dhcp4Socket *SocketOf(Dhcp4Service *Service, Dhcp4Path Path) {
  return Path == Dhcp4PathLease ? &Service->LeaseSocket : &Service->Unbound;
}

// ArmedWait remembers the length of the wait so that OnRetryTimer can add it to Elapsed once it
// has run out. Arming again replaces the earlier setting of the timer.
VOID ArmRetry(Dhcp4Service *Service, UINT64 Wait) {
  Service->ArmedWait = Wait;
  (void)gBS->SetTimer(Service->RetryTimer, TimerRelative, Wait);
}

VOID CancelRetry(Dhcp4Service *Service) {
  (void)gBS->SetTimer(Service->RetryTimer, TimerCancel, 0);
  // A cancelled wait must not count towards Elapsed.
  Service->ArmedWait = 0;
}

// LeaseLife counts seconds, one per tick. Service->Lease must already hold the new lease, because
// an infinite one stops the tick instead of starting it.
VOID StartLeaseClock(Dhcp4Service *Service) {
  Service->LeaseLife = 0;
  if (Service->Lease.LeaseTime != kDhcp4InfiniteLease) {
    (void)gBS->SetTimer(Service->LeaseTick, TimerPeriodic, kDhcp4Second);
  } else {
    (void)gBS->SetTimer(Service->LeaseTick, TimerCancel, 0);
  }
}

VOID ForgetLease(Dhcp4Service *Service) {
  (void)gBS->SetTimer(Service->LeaseTick, TimerCancel, 0);
  // Also makes OnLeaseTick ignore a tick that was already pending when the timer was cancelled.
  Service->Bound = FALSE;
  ZeroMem(&Service->Lease, sizeof(Service->Lease));
  FreePool(Service->Reply);
  Service->Reply = nullptr;
  Service->LeaseLife = 0;
  Service->NextRenewAt = 0;
}

// The exchange's own state goes; the lease and the completion stay.
VOID EndExchange(Dhcp4Service *Service) {
  CancelRetry(Service);
  FreePool(Service->Sent);
  Service->Sent = nullptr;
  FreePool(Service->Offer);
  Service->Offer = nullptr;
  Service->WaitingAfterDecline = FALSE;
  Service->Exchange = Dhcp4ExchangeNone;
  // Tells functions further up the stack, waiting for a callback to return, that their exchange is
  // gone.
  Service->Generation++;
}

// The completion of Start or RenewRebind, once.
VOID Complete(Dhcp4Service *Service, EFI_STATUS Status) {
  // EFI_ALREADY_STARTED marks an operation still pending; any other value means its result was
  // already delivered or there is none to deliver.
  if (Service->IoStatus != EFI_ALREADY_STARTED) {
    return;
  }
  Service->IoStatus = Status;
  EFI_EVENT Event = Service->Completion;
  // Cleared before the signal, so that a handler which starts another operation does not get its
  // new event wiped.
  Service->Completion = nullptr;
  if (Event != nullptr) {
    (void)gBS->SignalEvent(Event);
  }
}

// The caller's callback for Event. Without one: EFI_SUCCESS.
EFI_STATUS CallUser(Dhcp4Service *Service, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet,
                    EFI_DHCP4_PACKET **NewPacket) {
  if (NewPacket != nullptr) {
    *NewPacket = nullptr;
  }
  if (Service->Config.Dhcp4Callback == nullptr || Service->ActiveChild == nullptr) {
    return EFI_SUCCESS;
  }
  // A counter and not a flag, so that it stays right when a callback leads to another callback.
  Service->Busy++;
  EFI_STATUS Status = Service->Config.Dhcp4Callback(&Service->ActiveChild->Protocol, Service->Config.CallbackContext,
                                                    Service->State, Event, Packet, NewPacket);
  Service->Busy--;
  return Status;
}

VOID CallUserOnly(Dhcp4Service *Service, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet) {
  (void)CallUser(Service, Event, Packet, nullptr);
}

// The exchange ends without what it was for. An acquisition leaves the
// client in Init; a renewal leaves the lease as it was.
VOID Fail(Dhcp4Service *Service, EFI_STATUS Status) {
  DEBUG((DEBUG_NET, "dhcp4: exchange ends: %r", Status));
  // Read before EndExchange, which resets Exchange to none.
  BOOLEAN Renewal = Service->Exchange == Dhcp4ExchangeRenew || Service->Exchange == Dhcp4ExchangeRequested;
  EndExchange(Service);
  if (Renewal) {
    // The state is settled before Complete, so the completion handler already sees the lease as
    // bound.
    Service->State = Dhcp4Bound;
    Dhcp4IoUnconfigure(&Service->LeaseSocket, TRUE);
    Complete(Service, Status);
    return;
  }
  Dhcp4IoUnconfigure(&Service->Unbound, TRUE);
  Service->State = Dhcp4Init;
  Complete(Service, Status);
  // EFI_ABORTED comes from the callback's own refusal, so it is not called again to hear of it.
  if (Status != EFI_ABORTED) {
    CallUserOnly(Service, Dhcp4Fail, nullptr);
  }
}

// A client message of Type with the header the state calls for.
EFI_DHCP4_PACKET *BuildMessage(Dhcp4Service *Service, UINT8 Type, UINT32 ClientAddress, BOOLEAN Broadcast) {
  EFI_DHCP4_PACKET *Packet =
      Dhcp4AllocatePacket(kDhcp4FixedSize + kOwnOptionBytes + Service->UserOptionBytes + kDhcp4MinimumMessage);
  if (Packet == nullptr) {
    return nullptr;
  }
  EFI_DHCP4_HEADER *Head = &Packet->Dhcp4.Header;
  Head->OpCode = kBootRequest;
  Head->HwType = Service->HwType;
  Head->HwAddrLen = Service->HwLength;
  Head->Xid = HTONL(Service->Xid);
  UINT64 Seconds = Service->Elapsed / kDhcp4Second;
  // The field has 16 bits: after 70000 seconds it stays at 65535 instead of wrapping to 4464.
  Head->Seconds = HTONS(Seconds > MAX_UINT16 ? MAX_UINT16 : Seconds);
  Head->Reserved = Broadcast ? HTONS(kBroadcastFlag) : 0;
  PutAddress(&Head->ClientAddr, ClientAddress);
  CopyMem(Head->ClientHwAddr, Service->HwAddress, Service->HwLength);

  // Sized above for every option written here.
  (void)Dhcp4AppendOption(Packet, DHCP4_TAG_MSG_TYPE, 1, &Type);
  // DECLINE and RELEASE ask for no configuration, so RFC 2131 allows neither a size nor a request
  // list in them.
  if (Type == DHCP4_MSG_DISCOVER || Type == DHCP4_MSG_REQUEST) {
    if (!HasUserOption(Service, DHCP4_TAG_MAXMSG)) {
      // High byte first, as the option is sent in network order.
      UINT8 Size[2] = {(UINT8)(kDhcp4MaxMessage >> 8), (UINT8)kDhcp4MaxMessage};
      (void)Dhcp4AppendOption(Packet, DHCP4_TAG_MAXMSG, sizeof(Size), Size);
    }
    for (UINT32 Index = 0; Index < Service->Config.OptionCount; Index++) {
      const EFI_DHCP4_PACKET_OPTION *Option = Service->UserOptionList[Index];
      (void)Dhcp4AppendOption(Packet, Option->OpCode, Option->Length, Option->Data);
    }
    if (!HasUserOption(Service, DHCP4_TAG_PARA_LIST)) {
      (void)Dhcp4AppendOption(Packet, DHCP4_TAG_PARA_LIST, sizeof(kDefaultRequestList), kDefaultRequestList);
    }
  }
  return Packet;
}

VOID PutWordOption(EFI_DHCP4_PACKET *Packet, UINT8 Code, UINT32 Address) {
  EFI_IPv4_ADDRESS Value = Ip4AddressFromHost(Address);
  (void)Dhcp4AppendOption(Packet, Code, 4, Value.Addr);
}

// A packet a callback gave to replace a message: used when it is a sound
// client message, else dropped.
BOOLEAN UsableReplacement(const EFI_DHCP4_PACKET *Packet) {
  return !EFI_ERROR(Dhcp4CheckPacket(Packet)) && Packet->Dhcp4.Header.OpCode == kBootRequest &&
         Packet->Length <= kDhcp4MaxDatagram;
}

// Offers the message to the callback (Event), then sends it on Path to To.
// With Keep it becomes the message the retry timer sends again; else it
// is freed. FALSE when the exchange ended meanwhile (aborted by the
// callback, or ended inside it); the message is freed then.
BOOLEAN Transmit(Dhcp4Service *Service, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Message, Dhcp4Path Path,
                 UINT32 To, BOOLEAN Keep) {
  if (Message == nullptr) {
    return TRUE;  // no memory now: the retry timer tries again
  }
  EFI_DHCP4_PACKET *Replacement = nullptr;
  // Taken before the callback runs; a different value afterwards means the exchange this message
  // belongs to has ended.
  UINT32 Run = Service->Generation;
  EFI_STATUS Status = CallUser(Service, Event, Message, &Replacement);
  if (Replacement != nullptr) {
    if (UsableReplacement(Replacement)) {
      // The replacement takes the place of the built message and is freed like it, so the callback
      // has to allocate it from pool and gives it up here.
      FreePool(Message);
      Message = Replacement;
    } else {
      FreePool(Replacement);
    }
  }
  if (Service->Generation != Run || EFI_ERROR(Status)) {
    FreePool(Message);
    // With a changed generation somebody else has already ended the exchange, and a Fail here
    // would hit whatever runs now.
    if (Service->Generation == Run) {
      Fail(Service, EFI_ABORTED);
    }
    return FALSE;
  }
  Status = Dhcp4IoSend(SocketOf(Service, Path), Message, To, kDhcp4ServerPort, 0);
  // A failed send does not end the exchange: a kept message goes out again on the next try.
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_NET, "dhcp4: message not sent: %r", Status));
  }
  if (Keep) {
    FreePool(Service->Sent);
    Service->Sent = Message;
    Service->SentPath = Path;
    Service->SentTo = To;
  } else {
    FreePool(Message);
  }
  return TRUE;
}

// Sends the kept message again with the same transaction ID, so an answer to either copy is
// accepted. The seconds field alone is refreshed, and the callback is not asked a second time.
VOID Resend(Dhcp4Service *Service) {
  if (Service->Sent == nullptr) {
    return;
  }
  UINT64 Seconds = Service->Elapsed / kDhcp4Second;
  Service->Sent->Dhcp4.Header.Seconds = HTONS(Seconds > MAX_UINT16 ? MAX_UINT16 : Seconds);
  (void)Dhcp4IoSend(SocketOf(Service, Service->SentPath), Service->Sent, Service->SentTo, kDhcp4ServerPort, 0);
}

VOID SendDiscover(Dhcp4Service *Service) {
  // Set before Transmit, because the callback is given the current state.
  Service->State = Dhcp4Selecting;
  EFI_DHCP4_PACKET *Message = BuildMessage(Service, DHCP4_MSG_DISCOVER, 0, TRUE);
  if (Message != nullptr) {
    (void)Dhcp4FinishOptions(Message);
  }
  // On FALSE the exchange is over, and arming the timer would start a retry that belongs to
  // nothing.
  if (Transmit(Service, Dhcp4SendDiscover, Message, Dhcp4PathUnbound, kBroadcast, TRUE)) {
    ArmRetry(Service, Dhcp4RetryWait(Service, DiscoverTimeout(Service, Service->DiscoverTry)));
  }
}

// A fresh discovery try (after a failed request, a NAK or a DECLINE), or
// the end of the exchange when none is left.
VOID NextDiscovery(Dhcp4Service *Service) {
  Service->DiscoverTry++;
  if (Service->DiscoverTry >= DiscoverTries(Service)) {
    Fail(Service, EFI_TIMEOUT);
    return;
  }
  // Under a new transaction ID, late answers to the previous try are dropped by Dhcp4ClientInput.
  Service->Xid = NextRandom(Service);
  SendDiscover(Service);
}

// Discovery from its first try, as after a lost lease or a refused reboot.
VOID RestartDiscovery(Dhcp4Service *Service) {
  // Set ahead of the Fail below, which would otherwise take the end of this exchange for a failed
  // renewal.
  Service->Exchange = Dhcp4ExchangeAcquire;
  Service->DiscoverTry = 0;
  Service->RequestTry = 0;
  Service->Elapsed = 0;
  Service->Xid = NextRandom(Service);
  FreePool(Service->Sent);
  Service->Sent = nullptr;
  CancelRetry(Service);
  // After a lost lease this socket is closed, because Bind unconfigured it when the lease was
  // taken.
  if (EFI_ERROR(Dhcp4IoConfigure(&Service->Unbound, 0, 0, kDhcp4ClientPort, FALSE))) {
    Fail(Service, EFI_DEVICE_ERROR);
    return;
  }
  SendDiscover(Service);
}

// A REQUEST of the selected offer (Requesting), of the configured address
// (Rebooting), or of the lease (Renewing, Rebinding).
VOID SendRequest(Dhcp4Service *Service) {
  EFI_DHCP4_PACKET *Message;
  Dhcp4Path Path = Dhcp4PathUnbound;
  UINT32 To = kBroadcast;
  if (Service->State == Dhcp4Requesting || Service->State == Dhcp4Rebooting) {
    Message = BuildMessage(Service, DHCP4_MSG_REQUEST, 0, TRUE);
    if (Message != nullptr) {
      PutWordOption(Message, DHCP4_TAG_REQUEST_IP, Service->Requested);
      if (Service->State == Dhcp4Requesting) {
        PutWordOption(Message, DHCP4_TAG_SERVER_ID, Service->RequestedServer);
      }
    }
  } else {
    Message = BuildMessage(Service, DHCP4_MSG_REQUEST, Service->Lease.ClientAddress, FALSE);
    Path = Dhcp4PathLease;
    if (Service->State == Dhcp4Renewing) {
      To = Service->Lease.ServerId;
    }
  }
  if (Message != nullptr) {
    (void)Dhcp4FinishOptions(Message);
  }
  if (!Transmit(Service, Dhcp4SendRequest, Message, Path, To, TRUE)) {
    return;
  }
  // Automatic renewals have no retry timer: OnLeaseTick sends again when LeaseLife reaches
  // NextRenewAt.
  if (Service->Exchange != Dhcp4ExchangeRenew) {
    ArmRetry(Service, Dhcp4RetryWait(Service, RequestTimeout(Service, Service->RequestTry)));
  }
}

// A DECLINE of Address to Server; FALSE when the callback ended the
// exchange.
BOOLEAN SendDecline(Dhcp4Service *Service, UINT32 Address, UINT32 Server) {
  EFI_DHCP4_PACKET *Message = BuildMessage(Service, DHCP4_MSG_DECLINE, 0, FALSE);
  if (Message != nullptr) {
    PutWordOption(Message, DHCP4_TAG_REQUEST_IP, Address);
    PutWordOption(Message, DHCP4_TAG_SERVER_ID, Server);
    (void)Dhcp4FinishOptions(Message);
  }
  DEBUG((DEBUG_NET, "dhcp4: declining %u.%u.%u.%u", Address >> 24, (Address >> 16) & 0xFF, (Address >> 8) & 0xFF,
         Address & 0xFF));
  // Not kept for a retry, since a server does not answer a DECLINE.
  return Transmit(Service, Dhcp4SendDecline, Message, Dhcp4PathUnbound, kBroadcast, FALSE);
}

// The lease socket on the leased address, for renewing, rebinding and
// releasing.
EFI_STATUS OpenLeaseSocket(Dhcp4Service *Service) {
  return Dhcp4IoConfigure(&Service->LeaseSocket, Service->Lease.ClientAddress, Service->Lease.SubnetMask,
                          kDhcp4ClientPort, FALSE);
}

// Moves to Renewing (unicast to the server) or Rebinding (broadcast) and
// sends the first request. Requested renewals use the request tries;
// automatic ones wait as RFC 2131 says, driven by the lease tick.
VOID BeginRenewal(Dhcp4Service *Service, EFI_DHCP4_STATE State, Dhcp4Exchange Kind) {
  // Worked out before Exchange and State are overwritten. It is FALSE when OnLeaseTick merely
  // repeats an automatic request, so the callback hears of entering a state once and not at each
  // repeat.
  BOOLEAN Fresh = Service->Exchange != Kind || Service->State != State;
  // A repeated automatic request, and the step from Renewing to Rebinding, keep their transaction
  // ID; a requested renewal gets its own.
  if (Service->Exchange == Dhcp4ExchangeNone || Kind == Dhcp4ExchangeRequested) {
    Service->Xid = NextRandom(Service);
    Service->Elapsed = 0;
  }
  CancelRetry(Service);
  Service->Exchange = Kind;
  Service->RequestTry = 0;
  Service->State = State;
  if (Fresh) {
    UINT32 Run = Service->Generation;
    CallUserOnly(Service, State == Dhcp4Renewing ? Dhcp4EnterRenewing : Dhcp4EnterRebinding, nullptr);
    if (Service->Generation != Run) {
      return;
    }
  }
  if (EFI_ERROR(OpenLeaseSocket(Service))) {
    // The attempt goes on without the socket, and the next one tries to open it again.
    DEBUG((DEBUG_NET, "dhcp4: no socket on the leased address"));
  }
  if (Kind == Dhcp4ExchangeRenew) {
    // Half of what is left until the next deadline, but not less than the minimum. With T2 at 3150
    // s and an age of 1800 s, 1350 s are left, so the next request is due at 2475 s if 675 s
    // exceeds the minimum.
    UINT32 End = State == Dhcp4Renewing ? Service->Lease.T2 : Service->Lease.LeaseTime;
    // The comparison keeps the unsigned subtraction from wrapping once the deadline has passed.
    UINT32 Left = End > Service->LeaseLife ? End - Service->LeaseLife : 0;
    UINT32 Wait = Left / 2 > kDhcp4MinimumRenewWait ? Left / 2 : kDhcp4MinimumRenewWait;
    Service->NextRenewAt = Service->LeaseLife + Wait;
  }
  SendRequest(Service);
}

// The state a lease is in by its age, without a requested renewal.
VOID ResumeLease(Dhcp4Service *Service) {
  // With no exchange recorded, BeginRenewal treats the automatic renewal as new and draws a
  // transaction ID for it.
  Service->Exchange = Dhcp4ExchangeNone;
  if (Service->Lease.LeaseTime == kDhcp4InfiniteLease || Service->LeaseLife < Service->Lease.T1) {
    Service->State = Dhcp4Bound;
    Dhcp4IoUnconfigure(&Service->LeaseSocket, TRUE);
    return;
  }
  // With T1 at 1800 s and T2 at 3150 s, an age of 2000 s resumes in Renewing and 3200 s in
  // Rebinding.
  BeginRenewal(Service, Service->LeaseLife < Service->Lease.T2 ? Dhcp4Renewing : Dhcp4Rebinding,
               Dhcp4ExchangeRenew);
}

// The lease ends (expiry, or a NAK while renewing): the callback hears of
// it, and discovery starts again. A requested renewal's completion waits
// for that discovery.
VOID LoseLease(Dhcp4Service *Service) {
  DEBUG((DEBUG_NET, "dhcp4: lease lost"));
  EndExchange(Service);
  Dhcp4IoUnconfigure(&Service->LeaseSocket, FALSE);
  ForgetLease(Service);
  Service->State = Dhcp4Init;
  // Taken after EndExchange, whose own increment would otherwise look like an abort by the
  // callback.
  UINT32 Run = Service->Generation;
  CallUserOnly(Service, Dhcp4AddressLost, nullptr);
  if (Service->Generation != Run) {
    return;
  }
  RestartDiscovery(Service);
}

// Takes Lease from the acknowledgement Packet (borrowed).
VOID Bind(Dhcp4Service *Service, EFI_DHCP4_PACKET *Packet, const Dhcp4Lease *Lease) {
  // Copied before anything changes, so that a lack of memory leaves the running exchange as it
  // was.
  EFI_DHCP4_PACKET *Reply = Dhcp4CopyPacket(Packet);
  if (Reply == nullptr) {
    return;  // the server answers the next try again
  }
  // Saved because EndExchange clears it, and the sockets to close depend on it.
  Dhcp4Exchange Kind = Service->Exchange;
  EndExchange(Service);
  FreePool(Service->Reply);
  Service->Reply = Reply;
  Service->Lease = *Lease;
  Service->Bound = TRUE;
  Service->State = Dhcp4Bound;
  // Needs the new Lease in place, and restarts the age at 0 for a renewed lease too.
  StartLeaseClock(Service);
  Dhcp4IoUnconfigure(&Service->Unbound, TRUE);
  if (Kind != Dhcp4ExchangeAcquire) {
    Dhcp4IoUnconfigure(&Service->LeaseSocket, TRUE);
  }
  UINT32 Address = Lease->ClientAddress;
  DEBUG((DEBUG_NET, "dhcp4: bound to %u.%u.%u.%u for %u s", Address >> 24, (Address >> 16) & 0xFF,
         (Address >> 8) & 0xFF, Address & 0xFF, Lease->LeaseTime));
  Complete(Service, EFI_SUCCESS);
  // Comes last, so whatever the callback does to the service cannot disturb a step that follows.
  CallUserOnly(Service, Dhcp4BoundCompleted, Service->Reply);
}

// Selects Offer (a pool copy the function takes) after the callback had
// its say, and sends the REQUEST.
VOID SelectOffer(Dhcp4Service *Service, EFI_DHCP4_PACKET *Offer, const Dhcp4Lease *OfferLease) {
  // Copied before the callback, because OnRetryTimer passes a pointer into Service, whose contents
  // may change during the call.
  Dhcp4Lease Chosen = *OfferLease;
  EFI_DHCP4_PACKET *Replacement = nullptr;
  UINT32 Run = Service->Generation;
  EFI_STATUS Status = CallUser(Service, Dhcp4SelectOffer, Offer, &Replacement);
  if (Replacement != nullptr) {
    Dhcp4ServerMessage Message;
    Dhcp4Lease Other;
    // The callback may pick another offer, but it must be a server's OFFER with an acceptable
    // lease. Otherwise the original choice stands; the replacement is freed in both cases.
    if (!EFI_ERROR(Dhcp4ReadServerMessage(Replacement, &Message)) &&
        Replacement->Dhcp4.Header.OpCode == kBootReply && Message.Type == DHCP4_MSG_OFFER &&
        Dhcp4CheckLease(&Message, &Other) == Dhcp4Accepted) {
      Chosen = Other;
    }
    FreePool(Replacement);
  }
  FreePool(Offer);
  if (Service->Generation != Run) {
    return;
  }
  if (EFI_ERROR(Status)) {
    Fail(Service, EFI_ABORTED);
    return;
  }
  // An offer kept earlier in this try is left over when a later one was accepted at once.
  if (Service->Offer != nullptr) {
    FreePool(Service->Offer);
    Service->Offer = nullptr;
  }
  CancelRetry(Service);
  Service->Requested = Chosen.ClientAddress;
  Service->RequestedServer = Chosen.ServerId;
  Service->RequestTry = 0;
  // SendRequest reads the state to decide which options to write.
  Service->State = Dhcp4Requesting;
  SendRequest(Service);
}

// The callback's answer steers the choice: success selects this offer at once, EFI_NOT_READY goes
// on collecting, and any other error aborts. Unacceptable offers are dropped without asking it.
VOID HandleOffer(Dhcp4Service *Service, EFI_DHCP4_PACKET *Packet, const Dhcp4ServerMessage *Message) {
  Dhcp4Lease Lease;
  Dhcp4Refusal Refusal = Dhcp4CheckLease(Message, &Lease);
  if (Refusal != Dhcp4Accepted) {
    DEBUG((DEBUG_NET, "dhcp4: offer refused: %a", Dhcp4RefusalName(Refusal)));
    return;
  }
  UINT32 Run = Service->Generation;
  EFI_STATUS Status = CallUser(Service, Dhcp4RcvdOffer, Packet, nullptr);
  if (Service->Generation != Run) {
    return;
  }
  // Tested before EFI_ERROR, since EFI_NOT_READY is itself an error code and would abort the
  // exchange there.
  if (Status == EFI_NOT_READY) {
    // More offers wanted: the first usable one is kept for the end of
    // this try.
    if (Service->Offer == nullptr) {
      Service->Offer = Dhcp4CopyPacket(Packet);
      Service->OfferLease = Lease;
    }
    return;
  }
  if (EFI_ERROR(Status)) {
    Fail(Service, EFI_ABORTED);
    return;
  }
  // Packet is borrowed, while SelectOffer frees what it gets. Without memory for the copy the
  // client stays in Selecting until the timer fires.
  EFI_DHCP4_PACKET *Copy = Dhcp4CopyPacket(Packet);
  if (Copy != nullptr) {
    SelectOffer(Service, Copy, &Lease);
  }
}

// An acknowledgement whose lease cannot be taken while acquiring: DECLINE,
// then a new discovery try after the pause RFC 2131 asks for.
VOID DeclineAck(Dhcp4Service *Service, UINT32 Address, UINT32 Server) {
  // Without an address there is nothing to decline, but the pause still follows. If the callback
  // ended the exchange, no timer may be armed.
  if (Address != 0 && !SendDecline(Service, Address, Server)) {
    return;
  }
  FreePool(Service->Sent);
  Service->Sent = nullptr;
  // During the pause Dhcp4ClientInput drops all packets, and OnRetryTimer goes straight to
  // NextDiscovery.
  Service->WaitingAfterDecline = TRUE;
  Service->State = Dhcp4Init;
  ArmRetry(Service, (UINT64)kDhcp4DeclineWait * kDhcp4Second);
}

VOID HandleAck(Dhcp4Service *Service, EFI_DHCP4_PACKET *Packet, const Dhcp4ServerMessage *Message) {
  Dhcp4Lease Lease;
  Dhcp4Refusal Refusal = Dhcp4CheckLease(Message, &Lease);
  BOOLEAN Renewal = Service->Exchange != Dhcp4ExchangeAcquire;
  // A renewal may not move the client to another address; while acquiring, the address must be the
  // one the REQUEST named.
  UINT32 Expected = Renewal ? Service->Lease.ClientAddress : Service->Requested;
  if (Refusal != Dhcp4Accepted || Lease.ClientAddress != Expected) {
    DEBUG((DEBUG_NET, "dhcp4: acknowledgement refused: %a",
           Refusal != Dhcp4Accepted ? Dhcp4RefusalName(Refusal) : "another address"));
    // During a renewal the bad answer is simply ignored: the old lease is still valid and the
    // retries go on.
    if (!Renewal) {
      DeclineAck(Service, Message->YourAddress, Message->HasServerId ? Message->ServerId : Service->RequestedServer);
    }
    return;
  }
  UINT32 Run = Service->Generation;
  EFI_STATUS Status = CallUser(Service, Dhcp4RcvdAck, Packet, nullptr);
  if (Service->Generation != Run) {
    return;
  }
  if (EFI_ERROR(Status)) {
    // SendDecline returns FALSE when the exchange already ended inside it, so Fail does not run
    // twice.
    if (!Renewal && SendDecline(Service, Lease.ClientAddress, Lease.ServerId)) {
      Fail(Service, EFI_ABORTED);
    }
    return;  // a refused renewal is not taken: the old lease runs on
  }
  Bind(Service, Packet, &Lease);
}

VOID HandleNak(Dhcp4Service *Service, EFI_DHCP4_PACKET *Packet) {
  DEBUG((DEBUG_NET, "dhcp4: NAK in state %u", (UINT32)Service->State));
  UINT32 Run = Service->Generation;
  CallUserOnly(Service, Dhcp4RcvdNak, Packet);
  if (Service->Generation != Run) {
    return;
  }
  switch (Service->State) {
    case Dhcp4Requesting:
      FreePool(Service->Sent);
      Service->Sent = nullptr;
      CancelRetry(Service);
      // Uses up a discovery try, so a server that offers and then refuses again and again cannot
      // keep the client busy forever.
      NextDiscovery(Service);
      break;
    case Dhcp4Rebooting:
      // The refused address came from the configuration, so discovery begins with its full number
      // of tries.
      RestartDiscovery(Service);
      break;
    default:  // Renewing, Rebinding
      LoseLease(Service);
      break;
  }
}

// Whether a message from the server Message names fits the exchange.
BOOLEAN FromExpectedServer(const Dhcp4Service *Service, const Dhcp4ServerMessage *Message) {
  switch (Service->State) {
    case Dhcp4Requesting:
      // Other servers may answer too; a message without an identifier cannot be matched to the
      // chosen offer and is ignored.
      return Message->HasServerId && Message->ServerId == Service->RequestedServer;
    case Dhcp4Renewing:
      // The request went to one server by unicast, so a missing identifier is tolerated but a
      // different one is not.
      return !Message->HasServerId || Message->ServerId == Service->Lease.ServerId;
    default:
      return TRUE;  // Rebooting and Rebinding take any server
  }
}

VOID EFIAPI OnRetryTimer(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<Dhcp4Service *>(Context);
  // Adds the wait that has just run out; Elapsed feeds the seconds field of later messages.
  Service->Elapsed += Service->ArmedWait;
  Service->ArmedWait = 0;
  if (Service->Exchange == Dhcp4ExchangeNone) {
    return;
  }
  // Tested before the switch, because the state is Init during the pause and the switch does
  // nothing for it.
  if (Service->WaitingAfterDecline) {
    Service->WaitingAfterDecline = FALSE;
    NextDiscovery(Service);
    return;
  }
  switch (Service->State) {
    case Dhcp4Selecting:
      if (Service->Offer != nullptr) {
        EFI_DHCP4_PACKET *Offer = Service->Offer;
        // Ownership passes to SelectOffer. It frees both its argument and any offer still held in
        // Service, so leaving the pointer here would free the packet twice.
        Service->Offer = nullptr;
        SelectOffer(Service, Offer, &Service->OfferLease);
        return;
      }
      Service->DiscoverTry++;
      // The first DISCOVER counts as try 0: with 3 tries it is sent three times, and the third
      // timeout ends the exchange.
      if (Service->DiscoverTry >= DiscoverTries(Service)) {
        Fail(Service, EFI_TIMEOUT);
        return;
      }
      Resend(Service);
      ArmRetry(Service, Dhcp4RetryWait(Service, DiscoverTimeout(Service, Service->DiscoverTry)));
      return;
    case Dhcp4Requesting:
    case Dhcp4Rebooting:
    case Dhcp4Renewing:
    case Dhcp4Rebinding:
      Service->RequestTry++;
      if (Service->RequestTry < RequestTries(Service)) {
        Resend(Service);
        ArmRetry(Service, Dhcp4RetryWait(Service, RequestTimeout(Service, Service->RequestTry)));
        return;
      }
      if (Service->State == Dhcp4Requesting) {
        NextDiscovery(Service);
      } else if (Service->State == Dhcp4Rebooting) {
        // The configured address got no answer, so the client gives it up and looks for any
        // server.
        Service->State = Dhcp4Init;
        RestartDiscovery(Service);
      } else {
        // A requested renewal without answer: the lease runs on.
        FreePool(Service->Sent);
        Service->Sent = nullptr;
        // The requested renewal ends without EndExchange, so its end is marked here. ResumeLease
        // then settles the state before the completion is signalled.
        Service->Generation++;
        ResumeLease(Service);
        Complete(Service, EFI_TIMEOUT);
      }
      return;
    default:
      return;
  }
}

// Expiry is tested first, then T2, then T1, so the latest deadline reached decides. With T1 1800,
// T2 3150 and a lease of 3600 s, renewing starts at 1800, rebinding at 3150, and the lease is lost
// at 3600.
VOID EFIAPI OnLeaseTick(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<Dhcp4Service *>(Context);
  if (!Service->Bound || Service->Lease.LeaseTime == kDhcp4InfiniteLease) {
    return;
  }
  Service->LeaseLife++;
  const Dhcp4Lease &Lease = Service->Lease;
  if (Service->LeaseLife >= Lease.LeaseTime) {
    LoseLease(Service);
    return;
  }
  if (Service->Exchange == Dhcp4ExchangeRequested) {
    return;  // it runs on its own tries
  }
  // The test of the state keeps the following ticks from entering Rebinding again each second.
  if (Service->LeaseLife >= Lease.T2 && Service->State != Dhcp4Rebinding) {
    BeginRenewal(Service, Dhcp4Rebinding, Dhcp4ExchangeRenew);
    return;
  }
  if (Service->LeaseLife >= Lease.T1 && Service->State == Dhcp4Bound) {
    BeginRenewal(Service, Dhcp4Renewing, Dhcp4ExchangeRenew);
    return;
  }
  // Sends once more in the same state, and BeginRenewal sets the next due time.
  if (Service->Exchange == Dhcp4ExchangeRenew && Service->LeaseLife >= Service->NextRenewAt) {
    BeginRenewal(Service, Service->State, Dhcp4ExchangeRenew);
  }
}

}  // namespace

// Spreads the retries so that clients started together do not send in step. The result is in timer
// units and lies around the nominal wait.
UINT64 Dhcp4RetryWait(Dhcp4Service *Service, UINT32 Seconds) {
  UINT64 Wait = (UINT64)Seconds * kDhcp4Second;
  // Limited to half the wait, so that a short wait cannot shrink to nothing: the result is at
  // least half the nominal time.
  UINT64 Jitter = Wait / 2 < kDhcp4RetryJitter ? Wait / 2 : kDhcp4RetryJitter;
  if (Jitter == 0) {
    return Wait;
  }
  // Uniform over [Wait - Jitter, Wait + Jitter].
  UINT64 Offset = (((UINT64)NextRandom(Service) << 32) | NextRandom(Service)) % (2 * Jitter + 1);
  return Wait - Jitter + Offset;
}

// HwLength and HwAddress must be filled in beforehand, as they go into the seed. If the second
// event cannot be created the first is closed again, so a failure leaves no event behind.
EFI_STATUS Dhcp4ClientInitialize(Dhcp4Service *Service) {
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnRetryTimer, Service, &Service->RetryTimer);
  if (EFI_ERROR(Status)) {
    Service->RetryTimer = nullptr;
    return Status;
  }
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnLeaseTick, Service, &Service->LeaseTick);
  if (EFI_ERROR(Status)) {
    (void)gBS->CloseEvent(Service->RetryTimer);
    Service->RetryTimer = nullptr;
    Service->LeaseTick = nullptr;
    return Status;
  }
  UINT32 Seed = RandomSeed();
  for (UINT32 Index = 0; Index < Service->HwLength; Index++) {
    // Mixes in the hardware address, so that machines with equal seeds still tend to draw
    // different numbers.
    Seed = Seed * 31 + Service->HwAddress[Index];
  }
  // Any non-zero value would do here; NextRandom could not leave 0.
  Service->Random = Seed != 0 ? Seed : 0x6D2B79F5;
  Service->State = Dhcp4Stopped;
  Service->IoStatus = EFI_SUCCESS;
  return EFI_SUCCESS;
}

VOID Dhcp4ClientFinalize(Dhcp4Service *Service) {
  // Runs while both events still exist, because it cancels their timers.
  Dhcp4ClientReset(Service, Dhcp4Stopped);
  if (Service->RetryTimer != nullptr) {
    (void)gBS->CloseEvent(Service->RetryTimer);
    Service->RetryTimer = nullptr;
  }
  if (Service->LeaseTick != nullptr) {
    (void)gBS->CloseEvent(Service->LeaseTick);
    Service->LeaseTick = nullptr;
  }
}

EFI_STATUS Dhcp4ClientStart(Dhcp4Service *Service) {
  // Done first, so that a failure leaves the state and counters untouched.
  EFI_STATUS Status = Dhcp4IoConfigure(&Service->Unbound, 0, 0, kDhcp4ClientPort, FALSE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Service->Exchange = Dhcp4ExchangeAcquire;
  Service->Generation++;
  Service->DiscoverTry = 0;
  Service->RequestTry = 0;
  Service->Elapsed = 0;
  Service->Xid = NextRandom(Service);
  if (Service->State == Dhcp4InitReboot) {
    Service->Requested = Ip4AddressToHost(Service->Config.ClientAddress);
    Service->RequestedServer = 0;
    Service->State = Dhcp4Rebooting;
    SendRequest(Service);
  } else {
    SendDiscover(Service);
  }
  // Says that the exchange was begun. Its outcome, even an abort by the callback during the first
  // send, arrives through Complete.
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4ClientRenewRebind(Dhcp4Service *Service, BOOLEAN Rebind) {
  // Needs a lease, and does not interrupt an acquisition or another requested renewal; an
  // automatic renewal is replaced.
  if (!Service->Bound || Service->Exchange == Dhcp4ExchangeRequested || Service->Exchange == Dhcp4ExchangeAcquire) {
    return EFI_ACCESS_DENIED;
  }
  if (Service->Exchange != Dhcp4ExchangeNone) {
    Service->Generation++;  // the automatic renewal gives way
  }
  BeginRenewal(Service, Rebind ? Dhcp4Rebinding : Dhcp4Renewing, Dhcp4ExchangeRequested);
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4ClientRelease(Dhcp4Service *Service) {
  // No lease is held yet, so nothing is sent: the configured address is dropped and the next start
  // discovers from scratch.
  if (Service->State == Dhcp4InitReboot) {
    ZeroMem(&Service->Config.ClientAddress, sizeof(Service->Config.ClientAddress));
    Service->State = Dhcp4Init;
    return EFI_SUCCESS;
  }
  if (!Service->Bound || Service->Exchange == Dhcp4ExchangeAcquire) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Result = EFI_DEVICE_ERROR;
  EndExchange(Service);
  // A renewal the caller was still waiting for is reported as aborted before the lease goes away.
  Complete(Service, EFI_ABORTED);
  if (!EFI_ERROR(OpenLeaseSocket(Service))) {
    EFI_DHCP4_PACKET *Message = BuildMessage(Service, DHCP4_MSG_RELEASE, Service->Lease.ClientAddress, FALSE);
    if (Message != nullptr) {
      PutWordOption(Message, DHCP4_TAG_SERVER_ID, Service->Lease.ServerId);
      (void)Dhcp4FinishOptions(Message);
      // Sent once to the server that granted the lease, since a RELEASE gets no answer. The
      // message and its destination come from the lease, so this precedes ForgetLease.
      Result = Dhcp4IoSend(&Service->LeaseSocket, Message, Service->Lease.ServerId, kDhcp4ServerPort, 0);
      FreePool(Message);
    }
  }
  Dhcp4IoUnconfigure(&Service->LeaseSocket, TRUE);
  // The lease is given up even if the message could not be sent; the return value alone reports
  // that.
  ForgetLease(Service);
  Service->State = Dhcp4Init;
  return EFI_ERROR(Result) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// Stops everything without telling anyone: the callback is not called, and a pending completion
// event is dropped unsignalled with EFI_ABORTED left in IoStatus. It may run inside a callback,
// because EndExchange changes Generation.
VOID Dhcp4ClientReset(Dhcp4Service *Service, EFI_DHCP4_STATE State) {
  EndExchange(Service);
  Service->Completion = nullptr;
  if (Service->IoStatus == EFI_ALREADY_STARTED) {
    Service->IoStatus = EFI_ABORTED;
  }
  Dhcp4IoUnconfigure(&Service->Unbound, FALSE);
  Dhcp4IoUnconfigure(&Service->LeaseSocket, FALSE);
  ForgetLease(Service);
  Service->State = State;
}

// Packet stays the caller's; whatever must outlive the call is copied. The checks run from cheap
// to specific: running exchange, header, options, state, and then server.
VOID Dhcp4ClientInput(Dhcp4Service *Service, EFI_DHCP4_PACKET *Packet) {
  if (Service->Exchange == Dhcp4ExchangeNone || Service->WaitingAfterDecline) {
    return;
  }
  const EFI_DHCP4_HEADER *Head = &Packet->Dhcp4.Header;
  // The port is shared with answers meant for other clients and earlier tries, so type,
  // transaction ID and hardware address must all match.
  if (Head->OpCode != kBootReply || Head->HwType != Service->HwType || Head->HwAddrLen != Service->HwLength ||
      NTOHL(Head->Xid) != Service->Xid || CompareMem(Head->ClientHwAddr, Service->HwAddress, Service->HwLength) != 0) {
    return;
  }
  Dhcp4ServerMessage Message;
  if (EFI_ERROR(Dhcp4ReadServerMessage(Packet, &Message))) {
    DEBUG((DEBUG_NET, "dhcp4: malformed message dropped"));
    return;
  }
  // No server has been chosen yet, so an ACK or NAK arriving now cannot belong to this try.
  if (Service->State == Dhcp4Selecting) {
    if (Message.Type == DHCP4_MSG_OFFER) {
      HandleOffer(Service, Packet, &Message);
    }
    return;
  }
  if (Service->State != Dhcp4Requesting && Service->State != Dhcp4Rebooting && Service->State != Dhcp4Renewing &&
      Service->State != Dhcp4Rebinding) {
    return;
  }
  if (!FromExpectedServer(Service, &Message)) {
    return;
  }
  if (Message.Type == DHCP4_MSG_ACK) {
    HandleAck(Service, Packet, &Message);
  } else if (Message.Type == DHCP4_MSG_NAK) {
    HandleNak(Service, Packet);
  }
}
