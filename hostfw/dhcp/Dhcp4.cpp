/*
 * Gets an address lease for each child through an exchange driven by two event notifications, one
 * for received frames and one for retry timeouts. Start opens an MNP child and sends the first
 * DISCOVER. After that, the child's State decides which message goes out, which timeout list
 * applies and which replies count. Every exchange ends in StopExchange, which frees the events and
 * the MNP child. The fields of a child are shared between protocol calls and notifications, so the
 * calls that touch them raise to TPL_CALLBACK first, which holds the notifications off.
 */
#include "hostfw/dhcp/Dhcp4.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <vector>

#include "hostfw/dhcp/DhcpWire.h"
#include "uefi/ManagedNetwork.h"

namespace hostfw::dhcp {

namespace {

// Stored in each record and checked when a caller's interface pointer is cast back, so a pointer
// to some other record is turned down with EFI_INVALID_PARAMETER.
constexpr uint64_t kChildMagic = 0x34504348444D4953ull;  // "SIMDHCP4"
constexpr uint64_t kBindingMagic = 0x42504348444D4953ull;
// Seconds to wait after each send, one entry per try. The entries add up to 60 s for a discover
// that nobody answers and 28 s for a request.
constexpr uint32_t kDefaultDiscoverTimeouts[] = {4, 8, 16, 32};
constexpr uint32_t kDefaultRequestTimeouts[] = {4, 8, 16};
// UEFI timers count in units of 100 ns, so 4 s is 40,000,000 ticks.
constexpr Ticks kSecond = 10000000;

// Holds a raised TPL for one scope, so every early return restores the old level. UEFI only allows
// raising, so the caller must be at Level or below.
class Raise {
 public:
  Raise(EFI_BOOT_SERVICES *Bs, EFI_TPL Level) : Bs(Bs), Old(Bs->RaiseTPL(Level)) {}
  ~Raise() { Bs->RestoreTPL(Old); }
  Raise(const Raise &) = delete;
  Raise &operator=(const Raise &) = delete;

 private:
  EFI_BOOT_SERVICES *Bs;
  EFI_TPL Old;
};

// One transmit in flight. The token points to Tx, and Tx points to Destination and Bytes, so the
// record sits on the heap and must neither move nor be freed until MNP is done with it.
struct PendingTx {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  EFI_MANAGED_NETWORK_TRANSMIT_DATA Tx{};
  EFI_MAC_ADDRESS Destination{};
  std::vector<uint8_t> Bytes;
};

struct Child;

struct ChildInterface {
  EFI_DHCP4_PROTOCOL Protocol;  // first: the interface pointer is the record
  uint64_t Magic;
  Child *Self;
};

// Everything one child knows: copies of its configuration, the last lease and the running
// exchange. Impl::Children owns it, while If.Self and the event contexts hold plain pointers to
// it.
struct Child {
  Dhcp4Service::Impl *Owner = nullptr;
  ChildInterface If{};
  EFI_HANDLE Handle = nullptr;
  bool Destroying = false;

  bool Configured = false;
  EFI_DHCP4_CONFIG_DATA Config{};
  std::vector<uint32_t> DiscoverTimeouts;
  std::vector<uint32_t> RequestTimeouts;
  std::vector<std::vector<uint8_t>> OptionBytes;  // each: code, length, data
  // Points into OptionBytes and is handed out through Config.OptionList, so it has to be rebuilt
  // whenever OptionBytes changes.
  std::vector<EFI_DHCP4_PACKET_OPTION *> OptionPointers;

  // Runs from Init through Selecting and Requesting to Bound. A failed exchange goes back to Init,
  // and Stop or a null configuration leads to Stopped.
  EFI_DHCP4_STATE State = Dhcp4Stopped;
  EFI_IPv4_ADDRESS ClientAddress{};
  EFI_IPv4_ADDRESS ServerAddress{};
  EFI_IPv4_ADDRESS RouterAddress{};
  EFI_IPv4_ADDRESS SubnetMask{};
  uint32_t LeaseTime = 0;
  // GetModeData returns a pointer into this buffer, which stays good only until the next exchange
  // starts, the child is reset or the child is destroyed.
  std::vector<uint8_t> Reply;  // an EFI_DHCP4_PACKET

  // The exchange in progress.
  EFI_HANDLE MnpChild = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken{};
  EFI_EVENT Timer = nullptr;
  EFI_EVENT Completion = nullptr;
  bool Running = false;
  bool Finished = false;  // for a blocking Start
  EFI_STATUS Result = EFI_SUCCESS;
  uint32_t Xid = 0;
  // Index into the timeout list of the current state, so it goes back to 0 when the state moves
  // from Selecting to Requesting.
  size_t Try = 0;
  std::vector<uint8_t> Offer;  // the BOOTP message of the chosen offer
  Ipv4 OfferedAddress{};
  Ipv4 OfferServer{};
  std::list<std::unique_ptr<PendingTx>> Sending;
};

}  // namespace

struct Dhcp4Service::Impl {
  Firmware *Fw = nullptr;
  net::Controller *Nic = nullptr;
  EFI_BOOT_SERVICES *Bs = nullptr;
  // Protocol must stay the first member, because BindingOwner casts the protocol pointer back to
  // this record.
  struct {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    uint64_t Magic;
    Impl *Owner;
  } Binding{};
  bool Installed = false;
  std::list<std::unique_ptr<Child>> Children;
  uint64_t Discovers = 0;
  uint64_t Requests = 0;
  // Taken and incremented for each exchange. All children share the controller's MAC address, so
  // the transaction id is what tells their replies apart.
  uint32_t NextXid = 0x5A000001;

  EFI_STATUS Destroy(Child *C);
};

namespace {

Child *ChildOf(EFI_DHCP4_PROTOCOL *This) {
  auto *If = reinterpret_cast<ChildInterface *>(This);
  return If != nullptr && If->Magic == kChildMagic ? If->Self : nullptr;
}

Dhcp4Service::Impl *BindingOwner(EFI_SERVICE_BINDING_PROTOCOL *This) {
  auto *B = reinterpret_cast<decltype(Dhcp4Service::Impl::Binding) *>(This);
  return B != nullptr && B->Magic == kBindingMagic ? B->Owner : nullptr;
}

// Without a configured callback, Verdict keeps the caller's initial EFI_SUCCESS, which counts as
// acceptance. Callers that pass a null Verdict only inform the callback and ignore its answer. The
// callback is given the State of that moment, so it sees Requesting for an ACK and Bound for the
// completed binding.
void Callback(Child *C, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet, EFI_STATUS *Verdict) {
  if (C->Config.Dhcp4Callback == nullptr) {
    return;
  }
  EFI_STATUS Status = C->Config.Dhcp4Callback(&C->If.Protocol, C->Config.CallbackContext, C->State, Event, Packet,
                                              nullptr);
  if (Verdict != nullptr) {
    *Verdict = Status;
  }
}

// The context is the child, not the transmit, so the event is what identifies the finished record.
// Erasing it frees the token and the frame and invalidates the iterator, hence the immediate
// return.
void EFIAPI TxDone(EFI_EVENT Event, VOID *Context) {
  auto *C = static_cast<Child *>(Context);
  for (auto It = C->Sending.begin(); It != C->Sending.end(); ++It) {
    if ((*It)->Token.Event == Event) {
      C->Owner->Bs->CloseEvent(Event);
      C->Sending.erase(It);
      return;
    }
  }
}

// A UDP datagram from port 68 to port 67, broadcast on the link.
void SendMessage(Child *C, const std::vector<uint8_t> &Message) {
  static constexpr Ipv4 kAny = {0, 0, 0, 0};
  static constexpr Ipv4 kAll = {255, 255, 255, 255};
  auto Tx = std::make_unique<PendingTx>();
  Tx->Bytes = net::BuildIpv4Udp(kAny, kAll, kClientPort, kServerPort, Message);
  // The client has no address yet and knows no server, so the frame goes to the link broadcast
  // address as well.
  std::memset(Tx->Destination.Addr, 0xFF, 6);
  Tx->Tx.DestinationAddress = &Tx->Destination;
  Tx->Tx.ProtocolType = net::kEtherTypeIpv4;
  Tx->Tx.DataLength = static_cast<UINT32>(Tx->Bytes.size());
  // A header length of zero tells MNP to build the media header itself from DestinationAddress and
  // ProtocolType.
  Tx->Tx.HeaderLength = 0;
  Tx->Tx.FragmentCount = 1;
  Tx->Tx.FragmentTable[0].FragmentLength = static_cast<UINT32>(Tx->Bytes.size());
  Tx->Tx.FragmentTable[0].FragmentBuffer = Tx->Bytes.data();
  Tx->Token.Packet.TxData = &Tx->Tx;
  // A failure here or in Transmit is not reported. The retry timer is armed regardless, so the
  // loss is treated like a frame dropped on the wire.
  if (C->Owner->Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TxDone, C, &Tx->Token.Event) != EFI_SUCCESS) {
    return;
  }
  if (C->Mnp->Transmit(C->Mnp, &Tx->Token) != EFI_SUCCESS) {
    C->Owner->Bs->CloseEvent(Tx->Token.Event);
    return;
  }
  // Adding the record after Transmit works because callers run at TPL_CALLBACK: TxDone cannot run
  // before the record is in the list it searches. Moving the unique_ptr leaves the record at its
  // address.
  C->Sending.push_back(std::move(Tx));
}

// Builds a DISCOVER or a REQUEST. Only a REQUEST names the offered address and the chosen server,
// which tells other servers that their offers were not taken.
std::vector<uint8_t> ClientMessage(Child *C, uint8_t Type) {
  net::Mac Mac = C->Owner->Nic->Address();
  MessageBuilder B(kBootRequest, C->Xid, Mac);
  // Asks the server to broadcast its reply, since the client cannot yet receive unicast IP at an
  // address of its own.
  B.SetBroadcastFlag();
  B.Option(kOptionMessageType, {Type});
  if (Type == kDhcpRequest) {
    B.Option(kOptionRequestedAddress, {C->OfferedAddress.begin(), C->OfferedAddress.end()});
    B.Option(kOptionServerId, {C->OfferServer.begin(), C->OfferServer.end()});
  }
  // Configured options follow in both kinds of message. A stored option of bytes 55, 2, 1, 3 is
  // passed on as code 55 with data 1, 3. A configured message type is skipped so that it cannot
  // contradict Type.
  for (const auto &Option : C->OptionBytes) {
    if (Option.size() >= 2 && Option[0] != kOptionMessageType) {
      B.Option(Option[0], std::vector<uint8_t>(Option.begin() + 2, Option.end()));
    }
  }
  return B.Finish();
}

// A relative timer fires once, so each try has to arm it again. Setting it while it is pending
// replaces the old deadline. The product is taken in 64 bits because 430 s already exceeds 32
// bits.
void ArmTimer(Child *C, uint32_t Seconds) {
  C->Owner->Bs->SetTimer(C->Timer, TimerRelative, static_cast<UINT64>(Seconds) * kSecond);
}

// Neither list is ever empty, since a zero try count selects the defaults. Callers rely on this
// when they read entry 0.
const std::vector<uint32_t> &Timeouts(Child *C) {
  return C->State == Dhcp4Selecting ? C->DiscoverTimeouts : C->RequestTimeouts;
}

// Releases whatever the exchange holds and may be called with nothing set up or only part of it,
// because each resource is tested first. State, Result, Finished and Completion are left to the
// caller.
void StopExchange(Child *C) {
  EFI_BOOT_SERVICES *Bs = C->Owner->Bs;
  if (C->Timer != nullptr) {
    Bs->SetTimer(C->Timer, TimerCancel, 0);
    Bs->CloseEvent(C->Timer);
    C->Timer = nullptr;
  }
  if (C->MnpChild != nullptr) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = C->Owner->Nic->MnpServiceBinding();
    // Destroying the MNP child completes its tokens; their events go
    // after, so none of our notifications runs for a finished exchange.
    Sb->DestroyChild(Sb, C->MnpChild);
    C->MnpChild = nullptr;
    C->Mnp = nullptr;
  }
  if (C->RxToken.Event != nullptr) {
    Bs->CloseEvent(C->RxToken.Event);
    C->RxToken.Event = nullptr;
  }
  for (auto &Tx : C->Sending) {
    Bs->CloseEvent(Tx->Token.Event);
  }
  // The frames go last, because MNP may read them until its child is destroyed.
  C->Sending.clear();
  C->Running = false;
}

// Ends an exchange from within a notification. The resources are released and the result stored
// before the event is signalled, so whoever waits on it finds the child settled. On success, the
// caller has already set State to Bound.
void Finish(Child *C, EFI_STATUS Result) {
  StopExchange(C);
  C->Result = Result;
  C->Finished = true;
  if (Result != EFI_SUCCESS) {
    C->State = Dhcp4Init;
  }
  if (C->Completion != nullptr) {
    EFI_EVENT Event = C->Completion;
    // Cleared before signalling, so one Start signals its event at most once.
    C->Completion = nullptr;
    C->Owner->Bs->SignalEvent(Event);
  }
}

// The counters count attempts, including retries and sends that failed locally.
void SendForState(Child *C) {
  if (C->State == Dhcp4Selecting) {
    C->Owner->Discovers++;
    SendMessage(C, ClientMessage(C, kDhcpDiscover));
  } else {
    C->Owner->Requests++;
    SendMessage(C, ClientMessage(C, kDhcpRequest));
  }
}

// With the default list, DISCOVERs go out at 0, 4, 12 and 28 s. The fourth expiry, at 60 s, makes
// Try 4, which equals the list size, and the exchange ends with EFI_TIMEOUT.
void EFIAPI RetryTimer(EFI_EVENT Event, VOID *Context) {
  auto *C = static_cast<Child *>(Context);
  if (!C->Running) {
    return;
  }
  C->Try++;
  if (C->Try >= Timeouts(C).size()) {
    Finish(C, EFI_TIMEOUT);
    return;
  }
  SendForState(C);
  ArmTimer(C, Timeouts(C)[C->Try]);
}

// Puts the two 32-bit fields Size and Length before the message: 300 message bytes give Size 308
// and Length 300. The returned pointer lives only as long as Store is neither reassigned nor
// destroyed.
EFI_DHCP4_PACKET *StorePacket(std::vector<uint8_t> *Store, const std::vector<uint8_t> &Message) {
  Store->assign(8 + Message.size(), 0);
  auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Store->data());
  Packet->Size = static_cast<UINT32>(Store->size());
  Packet->Length = static_cast<UINT32>(Message.size());
  std::memcpy(Store->data() + 8, Message.data(), Message.size());
  return Packet;
}

// Drops messages that are not replies to this exchange, and those whose type does not fit the
// state, such as a second offer while Requesting.
void HandleMessage(Child *C, const std::vector<uint8_t> &Message, const Ipv4 &From) {
  std::optional<ParsedMessage> M = ParseMessage(Message);
  if (!M || M->Op != kBootReply || M->Xid != C->Xid || M->ClientMac != C->Owner->Nic->Address()) {
    return;
  }
  // Local storage, so the packet of an offer or a NAK is valid only during the callback. An ACK
  // goes to Reply and outlives it.
  std::vector<uint8_t> Seen;
  if (M->Type == kDhcpOffer && C->State == Dhcp4Selecting) {
    EFI_STATUS Verdict = EFI_SUCCESS;
    Callback(C, Dhcp4RcvdOffer, StorePacket(&Seen, Message), &Verdict);
    // Nothing changes on this path: the discover timer keeps running and the next offer is put to
    // the callback in turn.
    if (Verdict == EFI_NOT_READY) {
      return;  // wants another offer
    }
    if (Verdict != EFI_SUCCESS) {
      Finish(C, EFI_ABORTED);
      return;
    }
    C->Offer = Message;
    C->OfferedAddress = M->YourAddress;
    // A reply without a server identifier is attributed to the sender's IP address.
    C->OfferServer = M->ServerId.value_or(From);
    // State has to change before the next calls, because SendForState and Timeouts both choose by
    // it. Arming the timer replaces the pending discover deadline.
    C->State = Dhcp4Requesting;
    C->Try = 0;
    SendForState(C);
    ArmTimer(C, Timeouts(C)[0]);
  } else if (M->Type == kDhcpAck && C->State == Dhcp4Requesting) {
    EFI_DHCP4_PACKET *Packet = StorePacket(&C->Reply, Message);
    std::memcpy(C->ClientAddress.Addr, M->YourAddress.data(), 4);
    std::memcpy(C->ServerAddress.Addr, C->OfferServer.data(), 4);
    // Zeroed first, so an ACK that lacks these options does not leave the values of an earlier
    // lease in place.
    std::memset(C->SubnetMask.Addr, 0, 4);
    std::memset(C->RouterAddress.Addr, 0, 4);
    if (M->SubnetMask) std::memcpy(C->SubnetMask.Addr, M->SubnetMask->data(), 4);
    if (M->Router) std::memcpy(C->RouterAddress.Addr, M->Router->data(), 4);
    // All ones means an infinite lease in DHCP, which is what a reply without a lease time is
    // taken for.
    C->LeaseTime = M->LeaseTime.value_or(0xFFFFFFFF);
    EFI_STATUS Verdict = EFI_SUCCESS;
    Callback(C, Dhcp4RcvdAck, Packet, &Verdict);
    if (Verdict != EFI_SUCCESS) {
      Finish(C, EFI_ABORTED);
      return;
    }
    // Set before the callback, so that it already sees the child as Bound. The completion event
    // follows only after the callback returns.
    C->State = Dhcp4Bound;
    Callback(C, Dhcp4BoundCompleted, Packet, nullptr);
    Finish(C, EFI_SUCCESS);
  } else if (M->Type == kDhcpNak && C->State == Dhcp4Requesting) {
    Callback(C, Dhcp4RcvdNak, StorePacket(&Seen, Message), nullptr);
    Finish(C, EFI_NO_RESPONSE);
  }
}

void EFIAPI RxDone(EFI_EVENT Event, VOID *Context) {
  auto *C = static_cast<Child *>(Context);
  if (!C->Running || C->RxToken.Status != EFI_SUCCESS || C->RxToken.Packet.RxData == nullptr) {
    return;
  }
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = C->RxToken.Packet.RxData;
  // The data belongs to MNP again once the recycle event is signalled, so it is copied out first.
  std::vector<uint8_t> Ip(static_cast<uint8_t *>(Rx->PacketData),
                          static_cast<uint8_t *>(Rx->PacketData) + Rx->DataLength);
  C->Owner->Bs->SignalEvent(Rx->RecycleEvent);
  C->RxToken.Packet.RxData = nullptr;
  C->RxToken.Status = EFI_NOT_READY;
  // Post the next receive before the message can finish the exchange.
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = C->Mnp;
  Mnp->Receive(Mnp, &C->RxToken);
  Ipv4 From{};
  std::vector<uint8_t> Payload;
  if (UdpPayload(Ip, kServerPort, kClientPort, &Payload, &From)) {
    HandleMessage(C, Payload, From);
  }
}

// Must be called at TPL_CALLBACK, so no notification runs before the fields below are set. After
// the first failing step the remaining ones are skipped and StopExchange undoes what was done,
// leaving State as it was.
EFI_STATUS BeginExchange(Child *C) {
  Dhcp4Service::Impl *I = C->Owner;
  EFI_BOOT_SERVICES *Bs = I->Bs;
  EFI_SERVICE_BINDING_PROTOCOL *Sb = I->Nic->MnpServiceBinding();
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Sb->CreateChild(Sb, &Handle);
  if (Status != EFI_SUCCESS) return Status;
  C->MnpChild = Handle;
  Status = Bs->HandleProtocol(Handle, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&C->Mnp));
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  Config.ProtocolTypeFilter = net::kEtherTypeIpv4;
  Config.EnableUnicastReceive = TRUE;
  // Needed because the client asks for broadcast replies.
  Config.EnableBroadcastReceive = TRUE;
  Config.FlushQueuesOnReset = TRUE;
  if (Status == EFI_SUCCESS) Status = C->Mnp->Configure(C->Mnp, &Config);
  if (Status == EFI_SUCCESS) Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RxDone, C, &C->RxToken.Event);
  // Posted before the first DISCOVER goes out, so even an immediate reply finds a waiting token.
  if (Status == EFI_SUCCESS) Status = C->Mnp->Receive(C->Mnp, &C->RxToken);
  if (Status == EFI_SUCCESS) Status = Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RetryTimer, C, &C->Timer);
  if (Status != EFI_SUCCESS) {
    StopExchange(C);
    return Status;
  }
  C->Running = true;
  C->Finished = false;
  C->Xid = I->NextXid++;
  C->Try = 0;
  C->State = Dhcp4Selecting;
  std::memset(C->ClientAddress.Addr, 0, 4);
  C->Reply.clear();
  SendForState(C);
  ArmTimer(C, C->DiscoverTimeouts[0]);
  return EFI_SUCCESS;
}

// ---- Protocol ---------------------------------------------------------------

EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
  Child *C = ChildOf(This);
  if (C == nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
  Raise Guard(C->Owner->Bs, TPL_CALLBACK);
  std::memset(Mode, 0, sizeof(*Mode));
  Mode->State = C->State;
  // A shallow copy: its option and timeout pointers lead to the child's own arrays and hold until
  // the child is configured again or destroyed.
  Mode->ConfigData = C->Config;
  Mode->ClientAddress = C->ClientAddress;
  net::Mac Mac = C->Owner->Nic->Address();
  std::memcpy(Mode->ClientMacAddress.Addr, Mac.data(), Mac.size());
  Mode->ServerAddress = C->ServerAddress;
  Mode->RouterAddress = C->RouterAddress;
  Mode->SubnetMask = C->SubnetMask;
  Mode->LeaseTime = C->LeaseTime;
  Mode->ReplyPacket = C->Reply.empty() ? nullptr : reinterpret_cast<EFI_DHCP4_PACKET *>(C->Reply.data());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL *This, const EFI_DHCP4_CONFIG_DATA *Data) {
  Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  Raise Guard(C->Owner->Bs, TPL_CALLBACK);
  // Null data resets the child: a running exchange is dropped, and Start returns EFI_NOT_STARTED
  // until new data is given.
  if (Data == nullptr) {
    StopExchange(C);
    C->Configured = false;
    C->Config = {};
    C->OptionBytes.clear();
    C->OptionPointers.clear();
    C->State = Dhcp4Stopped;
    C->Reply.clear();
    return EFI_SUCCESS;
  }
  if (C->Running || (Data->OptionCount != 0 && Data->OptionList == nullptr) ||
      (Data->DiscoverTryCount != 0 && Data->DiscoverTimeout == nullptr) ||
      (Data->RequestTryCount != 0 && Data->RequestTimeout == nullptr)) {
    return C->Running ? EFI_ACCESS_DENIED : EFI_INVALID_PARAMETER;
  }
  C->OptionBytes.clear();
  for (UINT32 N = 0; N < Data->OptionCount; N++) {
    const EFI_DHCP4_PACKET_OPTION *O = Data->OptionList[N];
    if (O == nullptr) return EFI_INVALID_PARAMETER;
    // Copied in wire order, code, length, data. That is also the layout of
    // EFI_DHCP4_PACKET_OPTION, so the bytes can be cast to it below.
    std::vector<uint8_t> Bytes = {O->OpCode, O->Length};
    Bytes.insert(Bytes.end(), O->Data, O->Data + O->Length);
    C->OptionBytes.push_back(std::move(Bytes));
  }
  C->OptionPointers.clear();
  for (auto &Bytes : C->OptionBytes) {
    C->OptionPointers.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Bytes.data()));
  }
  C->DiscoverTimeouts.assign(kDefaultDiscoverTimeouts, std::end(kDefaultDiscoverTimeouts));
  if (Data->DiscoverTryCount != 0) C->DiscoverTimeouts.assign(Data->DiscoverTimeout, Data->DiscoverTimeout + Data->DiscoverTryCount);
  C->RequestTimeouts.assign(kDefaultRequestTimeouts, std::end(kDefaultRequestTimeouts));
  if (Data->RequestTryCount != 0) C->RequestTimeouts.assign(Data->RequestTimeout, Data->RequestTimeout + Data->RequestTryCount);
  // The plain fields are taken over first, then the pointer fields are redirected to the child's
  // copies, so the caller may free its arrays after this call. Timeout pointers stay null where
  // defaults apply.
  C->Config = *Data;
  C->Config.OptionCount = static_cast<UINT32>(C->OptionPointers.size());
  C->Config.OptionList = C->OptionPointers.empty() ? nullptr : C->OptionPointers.data();
  C->Config.DiscoverTimeout = Data->DiscoverTryCount != 0 ? C->DiscoverTimeouts.data() : nullptr;
  C->Config.RequestTimeout = Data->RequestTryCount != 0 ? C->RequestTimeouts.data() : nullptr;
  C->Configured = true;
  // Other states are kept, so a Bound child stays Bound when it is reconfigured.
  if (C->State == Dhcp4Stopped) C->State = Dhcp4Init;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent) {
  Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *Bs = C->Owner->Bs;
  {
    // The scope ends before the wait loop. At TPL_CALLBACK the receive and timer notifications
    // could not run, and Finished would never become true.
    Raise Guard(Bs, TPL_CALLBACK);
    if (!C->Configured) return EFI_NOT_STARTED;
    if (C->Running) return EFI_ALREADY_STARTED;
    if (!C->Owner->Nic->MediaPresent()) return EFI_NO_MEDIA;
    EFI_STATUS Status = BeginExchange(C);
    if (Status != EFI_SUCCESS) return Status;
    // Still at the raised level, so the exchange cannot end before its event is recorded.
    C->Completion = CompletionEvent;
    if (CompletionEvent != nullptr) return EFI_SUCCESS;
  }
  // Blocking: let virtual time run until the exchange ends.
  while (!C->Finished) {
    Bs->Stall(10000);
  }
  return C->Result;
}

EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL *This) {
  Child *C = ChildOf(This);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  Raise Guard(C->Owner->Bs, TPL_CALLBACK);
  // Read first, because StopExchange clears Running.
  bool WasRunning = C->Running;
  StopExchange(C);
  C->Completion = nullptr;
  if (WasRunning) {
    // Releases a blocking Start, which then returns EFI_ABORTED. A completion event was dropped
    // above and is not signalled.
    C->Result = EFI_ABORTED;
    C->Finished = true;
  }
  C->State = Dhcp4Stopped;
  return EFI_SUCCESS;
}

// Lists the options of a packet without copying them: the entries point into Packet and are valid
// only as long as it is.
EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 *OptionCount,
                        EFI_DHCP4_PACKET_OPTION *List[]) {
  Child *C = ChildOf(This);
  if (C == nullptr || Packet == nullptr || OptionCount == nullptr || (*OptionCount != 0 && List == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Packet->Size < Packet->Length + 8 || Packet->Length < kBootpHeaderSize + 4 ||
      Packet->Dhcp4.Magik != DHCP4_MAGIK) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *Options = Packet->Dhcp4.Option;
  size_t Size = Packet->Length - kBootpHeaderSize - 4;
  std::vector<EFI_DHCP4_PACKET_OPTION *> Found;
  size_t At = 0;
  while (At < Size) {
    uint8_t Code = Options[At];
    if (Code == DHCP4_TAG_PAD) {
      At++;
      continue;
    }
    if (Code == DHCP4_TAG_EOP) break;
    // The first test makes sure the length byte can be read, the second that the data fits. With
    // bytes 53, 1, 5 and Size 3, 0 + 2 + 1 is 3, which passes, and At moves to 3.
    if (At + 2 > Size || At + 2 + Options[At + 1] > Size) return EFI_INVALID_PARAMETER;
    Found.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Options + At));
    At += 2 + Options[At + 1];
  }
  // The number found is written back even when List is too short. A caller can pass 0 with a null
  // List, get EFI_BUFFER_TOO_SMALL and the needed count, and call again.
  UINT32 Given = *OptionCount;
  *OptionCount = static_cast<UINT32>(Found.size());
  if (Given < Found.size()) return EFI_BUFFER_TOO_SMALL;
  std::copy(Found.begin(), Found.end(), List);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RenewRebind(EFI_DHCP4_PROTOCOL *, BOOLEAN, EFI_EVENT) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Release(EFI_DHCP4_PROTOCOL *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Build(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_PACKET *, UINT32, UINT8 *, UINT32,
                        EFI_DHCP4_PACKET_OPTION *[], EFI_DHCP4_PACKET **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI TransmitReceive(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *) {
  return EFI_UNSUPPORTED;
}

// ---- Service binding ------------------------------------------------------------

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  Dhcp4Service::Impl *I = BindingOwner(This);
  if (I == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Raise Guard(I->Bs, TPL_CALLBACK);
  auto C = std::make_unique<Child>();
  C->Owner = I;
  // Filled in before the interface is installed, since others may find and use it from that moment
  // on.
  C->If.Magic = kChildMagic;
  C->If.Self = C.get();
  EFI_DHCP4_PROTOCOL &P = C->If.Protocol;
  P.GetModeData = GetModeData;
  P.Configure = Configure;
  P.Start = Start;
  P.RenewRebind = RenewRebind;
  P.Release = Release;
  P.Stop = Stop;
  P.Build = Build;
  P.TransmitReceive = TransmitReceive;
  P.Parse = Parse;
  C->DiscoverTimeouts.assign(kDefaultDiscoverTimeouts, std::end(kDefaultDiscoverTimeouts));
  C->RequestTimeouts.assign(kDefaultRequestTimeouts, std::end(kDefaultRequestTimeouts));
  // A null handle makes the firmware create one, otherwise the protocol joins the given handle.
  // The local copy keeps the caller's variable unchanged on failure.
  EFI_HANDLE Handle = *ChildHandle;
  EFI_STATUS Status = I->Bs->InstallProtocolInterface(&Handle, &gEfiDhcp4ProtocolGuid, EFI_NATIVE_INTERFACE, &P);
  if (Status != EFI_SUCCESS) return Status;
  C->Handle = Handle;
  *ChildHandle = Handle;
  I->Children.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  Dhcp4Service::Impl *I = BindingOwner(This);
  if (I == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  for (auto &C : I->Children) {
    // Returns at once, because Destroy may remove the element this loop is standing on.
    if (C->Handle == ChildHandle) return I->Destroy(C.get());
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS Dhcp4Service::Impl::Destroy(Child *C) {
  if (C->Destroying) {
    return EFI_SUCCESS;  // a driver stopping inside our uninstall destroys it again
  }
  C->Destroying = true;
  // Comes first and at the caller's TPL, because drivers stopped by it may still call into the
  // child. If it fails, the child stays in place and usable.
  EFI_STATUS Status = Bs->UninstallProtocolInterface(C->Handle, &gEfiDhcp4ProtocolGuid, &C->If.Protocol);
  if (Status != EFI_SUCCESS) {
    C->Destroying = false;
    return Status;
  }
  Raise Guard(Bs, TPL_CALLBACK);
  StopExchange(C);
  C->If.Magic = 0;
  // Frees C, which must not be touched afterwards.
  Children.remove_if([C](const std::unique_ptr<Child> &P) { return P.get() == C; });
  return EFI_SUCCESS;
}

Dhcp4Service::Dhcp4Service() : P(std::make_unique<Impl>()) {}

EFI_STATUS Dhcp4Service::Install(Firmware &Fw, net::Controller &Nic, std::unique_ptr<Dhcp4Service> *Out) {
  std::unique_ptr<Dhcp4Service> S(new Dhcp4Service());
  Impl *I = S->P.get();
  I->Fw = &Fw;
  I->Nic = &Nic;
  I->Bs = Fw.BootServices();
  I->Binding.Protocol.CreateChild = CreateChild;
  I->Binding.Protocol.DestroyChild = DestroyChild;
  I->Binding.Magic = kBindingMagic;
  // Set before installation, because a protocol notification may call CreateChild right away.
  I->Binding.Owner = I;
  EFI_HANDLE Handle = Nic.Handle();
  EFI_STATUS Status = I->Bs->InstallProtocolInterface(&Handle, &gEfiDhcp4ServiceBindingProtocolGuid,
                                                      EFI_NATIVE_INTERFACE, &I->Binding.Protocol);
  // S is destroyed here with Installed still false, so its destructor uninstalls nothing, and Out
  // is left untouched.
  if (Status != EFI_SUCCESS) return Status;
  I->Installed = true;
  *Out = std::move(S);
  return EFI_SUCCESS;
}

Dhcp4Service::~Dhcp4Service() {
  while (!P->Children.empty()) {
    // Takes the front each time, since a successful Destroy removes it from the list.
    Child *C = P->Children.front().get();
    if (P->Destroy(C) != EFI_SUCCESS) {
      // Still held: take it away regardless, the service is going.
      StopExchange(C);
      C->If.Magic = 0;
      P->Children.pop_front();
    }
  }
  if (P->Installed) {
    P->Bs->UninstallProtocolInterface(P->Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid,
                                      &P->Binding.Protocol);
  }
}

EFI_SERVICE_BINDING_PROTOCOL *Dhcp4Service::ServiceBinding() { return &P->Binding.Protocol; }
size_t Dhcp4Service::ChildCount() const { return P->Children.size(); }
uint64_t Dhcp4Service::DiscoversSent() const { return P->Discovers; }
uint64_t Dhcp4Service::RequestsSent() const { return P->Requests; }

}  // namespace hostfw::dhcp
