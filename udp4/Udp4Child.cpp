// EFI_UDP4_PROTOCOL of each child: configuration, groups, routes,
// transmit, receive, cancel, poll, and the child's queues.
#include "netlib/NetAddress.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/Tpl.h"
#include "udp4/Udp4Service.h"
#include "udp4/Udp4Wire.h"

namespace {

EFI_STATUS EFIAPI GetModeData(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *Udp4ConfigData,
                              EFI_IP4_MODE_DATA *Ip4ModeData, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                              EFI_SIMPLE_NETWORK_MODE *SnpModeData);
EFI_STATUS EFIAPI Configure(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *UdpConfigData);
EFI_STATUS EFIAPI Groups(EFI_UDP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *MulticastAddress);
EFI_STATUS EFIAPI Routes(EFI_UDP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress,
                         EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress);
EFI_STATUS EFIAPI Transmit(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Receive(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Cancel(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Poll(EFI_UDP4_PROTOCOL *This);

constexpr UINT32 kAllOnes = 0xFFFFFFFFu;

BOOLEAN IsZero(const EFI_IPv4_ADDRESS &Address) { return Ip4AddressToHost(Address) == 0; }

BOOLEAN SameAddress(const EFI_IPv4_ADDRESS &First, const EFI_IPv4_ADDRESS &Second) {
  return CompareMem(&First, &Second, sizeof(First)) == 0;
}

// A single host: class A, B or C and not 0.
BOOLEAN IsHostAddress(UINT32 Address) { return Address != 0 && AddressClass(Address) <= NetClassC; }

// A station the IPv4 layer accepts: the all-zero station with a zero mask
// (a DHCP client's), or a host of a contiguous subnet.
BOOLEAN StationValid(UINT32 Address, UINT32 Mask) {
  if (Mask == 0) {
    return Address == 0;
  }
  if (MaskToPrefixLength(Mask) == NET_PREFIX_INVALID || !IsHostAddress(Address)) {
    return FALSE;
  }
  return (Address & ~Mask) != 0 && (Address | Mask) != kAllOnes;
}

// The default address in use on Service, when one is known.
BOOLEAN DefaultAddress(const Udp4Service *Service, UINT32 *Address) {
  LIST_FOR_EACH(Entry, &Service->IpChildren) {
    const Udp4IpChild *IpChild = BASE_CR(Entry, Udp4IpChild, Link);
    if (IpChild->UseDefaultAddress && IpChild->Mapped) {
      *Address = IpChild->Address;
      return TRUE;
    }
  }
  return FALSE;
}

// Whether a configured child and a new configuration bind the same
// address; the all-zero station binds every one.
BOOLEAN Overlaps(const Udp4Child *Child, const EFI_UDP4_CONFIG_DATA *Config) {
  const EFI_UDP4_CONFIG_DATA &Other = Child->Config;
  if ((!Other.UseDefaultAddress && IsZero(Other.StationAddress)) ||
      (!Config->UseDefaultAddress && IsZero(Config->StationAddress))) {
    return TRUE;
  }
  if (Other.UseDefaultAddress == Config->UseDefaultAddress) {
    return Other.UseDefaultAddress || SameAddress(Other.StationAddress, Config->StationAddress);
  }
  // One default, one fixed: the same when the default address is the fixed one.
  UINT32 Fixed = Ip4AddressToHost(Other.UseDefaultAddress ? Config->StationAddress : Other.StationAddress);
  UINT32 Default = 0;
  return DefaultAddress(Child->Service, &Default) && Default == Fixed;
}

BOOLEAN PortTaken(const Udp4Service *Service, const Udp4Child *Self, UINT16 Port,
                  const EFI_UDP4_CONFIG_DATA *Config) {
  LIST_FOR_EACH(Entry, &Service->Children) {
    const Udp4Child *Child = BASE_CR(Entry, Udp4Child, ServiceLink);
    if (Child != Self && Child->State == Udp4Configured && Child->Config.StationPort == Port &&
        (Config == nullptr || Overlaps(Child, Config))) {
      return TRUE;
    }
  }
  return FALSE;
}

// A port of the dynamic range that no configured child of the service
// uses, on any address; 0 when all are taken.
UINT16 EphemeralPort(Udp4Service *Service, const Udp4Child *Self) {
  constexpr UINT32 Range = static_cast<UINT32>(kUdp4EphemeralLast - kUdp4EphemeralFirst) + 1;
  for (UINT32 Tried = 0; Tried < Range; Tried++) {
    UINT16 Port = Service->NextEphemeral;
    Service->NextEphemeral = Port == kUdp4EphemeralLast ? kUdp4EphemeralFirst : static_cast<UINT16>(Port + 1);
    if (!PortTaken(Service, Self, Port, nullptr)) {
      return Port;
    }
  }
  return 0;
}

// Only the I/O parameters may change while configured.
BOOLEAN SameBinding(const Udp4Child *Child, const EFI_UDP4_CONFIG_DATA *Config) {
  const EFI_UDP4_CONFIG_DATA &Old = Child->Config;
  if (Old.AcceptBroadcast != Config->AcceptBroadcast || Old.AcceptPromiscuous != Config->AcceptPromiscuous ||
      Old.AcceptAnyPort != Config->AcceptAnyPort || Old.AllowDuplicatePort != Config->AllowDuplicatePort ||
      Old.UseDefaultAddress != Config->UseDefaultAddress ||
      (Config->StationPort != 0 && Config->StationPort != Old.StationPort) ||
      !SameAddress(Old.RemoteAddress, Config->RemoteAddress) || Old.RemotePort != Config->RemotePort) {
    return FALSE;
  }
  return Old.UseDefaultAddress || (SameAddress(Old.StationAddress, Config->StationAddress) &&
                                   SameAddress(Old.SubnetMask, Config->SubnetMask));
}

BOOLEAN TokenPending(const Udp4Child *Child, const EFI_UDP4_COMPLETION_TOKEN *Token, BOOLEAN Receives) {
  if (Receives) {
    for (UINT32 Index = 0; Index < Child->RxCount; Index++) {
      const EFI_UDP4_COMPLETION_TOKEN *Posted = Child->RxTokens[(Child->RxHead + Index) % kUdp4ReceiveTokenLimit];
      if (Posted == Token || Posted->Event == Token->Event) {
        return TRUE;
      }
    }
    return FALSE;
  }
  LIST_FOR_EACH(Entry, &Child->Transmits) {
    const Udp4TxWrap *Wrap = BASE_CR(Entry, Udp4TxWrap, Link);
    if (Wrap->Token == Token || Wrap->Token->Event == Token->Event) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_UDP4_COMPLETION_TOKEN *TakeReceive(Udp4Child *Child) {
  if (Child->RxCount == 0) {
    return nullptr;
  }
  EFI_UDP4_COMPLETION_TOKEN *Token = Child->RxTokens[Child->RxHead];
  Child->RxHead = (Child->RxHead + 1) % kUdp4ReceiveTokenLimit;
  Child->RxCount--;
  return Token;
}

VOID CompleteReceive(EFI_UDP4_COMPLETION_TOKEN *Token, EFI_STATUS Status, EFI_UDP4_RECEIVE_DATA *RxData) {
  Token->Status = Status;
  Token->Packet.RxData = RxData;
  (void)gBS->SignalEvent(Token->Event);
}

// Gives a delivery nobody will see back, as its consumer would.
VOID DeliveryDrop(Udp4Delivery *Delivery) {
  RemoveEntryList(&Delivery->Link);
  Udp4DeliveryRecycled(Delivery->RxData.RecycleSignal, Delivery);
}

VOID FlushQueue(Udp4Child *Child) {
  while (!IsListEmpty(&Child->Queued)) {
    DeliveryDrop(NET_LIST_HEAD(&Child->Queued, Udp4Delivery, Link));
  }
  Child->QueuedCount = 0;
}

// Joins or leaves Group on the IPv4 child unless another user of it is
// still a member.
EFI_STATUS ChangeSharedGroup(Udp4Child *Child, BOOLEAN Join, const EFI_IPv4_ADDRESS &Group) {
  Udp4IpChild *IpChild = Child->IpChild;
  LIST_FOR_EACH(Entry, &IpChild->Users) {
    const Udp4Child *User = BASE_CR(Entry, Udp4Child, IpLink);
    if (User == Child) {
      continue;
    }
    for (UINT32 Index = 0; Index < User->GroupCount; Index++) {
      if (SameAddress(User->Groups[Index], Group)) {
        return EFI_SUCCESS;
      }
    }
  }
  EFI_STATUS Status = IpChild->Ip4->Groups(IpChild->Ip4, Join, &Group);
  return Status == EFI_SUCCESS || (!Join && Status == EFI_NOT_FOUND) ? EFI_SUCCESS : Status;
}

EFI_STATUS LeaveGroup(Udp4Child *Child, UINT32 Index, BOOLEAN Detaching) {
  EFI_IPv4_ADDRESS Group = Child->Groups[Index];
  if (!Detaching) {
    EFI_STATUS Status = ChangeSharedGroup(Child, FALSE, Group);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  for (UINT32 Later = Index + 1; Later < Child->GroupCount; Later++) {
    Child->Groups[Later - 1] = Child->Groups[Later];
  }
  Child->GroupCount--;
  return EFI_SUCCESS;
}

// Configured, with an address: the checks most functions begin with.
EFI_STATUS Usable(Udp4Child *Child) {
  if (Child->State != Udp4Configured) {
    return EFI_NOT_STARTED;
  }
  return Udp4IpChildRefresh(Child->IpChild) ? EFI_SUCCESS : EFI_NO_MAPPING;
}

// A datagram without payload has no fragment: UDP allows it, so a zero
// FragmentCount is refused only when DataLength says there is data.
EFI_STATUS CheckTransmit(const Udp4Child *Child, const EFI_UDP4_TRANSMIT_DATA *TxData) {
  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
    const EFI_UDP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    if (Fragment.FragmentLength == 0 || Fragment.FragmentBuffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += Fragment.FragmentLength;
  }
  if (Sum != TxData->DataLength) {
    return EFI_INVALID_PARAMETER;
  }
  if (TxData->GatewayAddress != nullptr && !IsHostAddress(Ip4AddressToHost(*TxData->GatewayAddress))) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_UDP4_CONFIG_DATA &Config = Child->Config;
  const EFI_UDP4_SESSION_DATA *Session = TxData->UdpSessionData;
  if (Session != nullptr) {
    UINT32 Source = Ip4AddressToHost(Session->SourceAddress);
    UINT32 Destination = Ip4AddressToHost(Session->DestinationAddress);
    if ((Source != 0 && !IsHostAddress(Source)) || Destination == 0 ||
        (AddressClass(Destination) == NetClassE && Destination != kAllOnes) ||
        (Session->DestinationPort == 0 && Config.RemotePort == 0)) {
      return EFI_INVALID_PARAMETER;
    }
  } else if (IsZero(Config.RemoteAddress) || Config.RemotePort == 0) {
    return EFI_INVALID_PARAMETER;  // nowhere to send to
  }
  return EFI_SUCCESS;
}

}  // namespace

constinit const EFI_UDP4_PROTOCOL gUdp4ProtocolTemplate = {GetModeData, Configure, Groups, Routes,
                                                           Transmit,    Receive,   Cancel, Poll};

VOID Udp4ChildInit(Udp4Service *Service, Udp4Child *Child) {
  ZeroMem(Child, sizeof(*Child));
  Child->Signature = kUdp4ChildSignature;
  CopyMem(&Child->Udp4, &gUdp4ProtocolTemplate, sizeof(Child->Udp4));
  Child->Service = Service;
  Child->State = Udp4Unconfigured;
  InitializeListHead(&Child->ServiceLink);
  InitializeListHead(&Child->IpLink);
  InitializeListHead(&Child->Queued);
  InitializeListHead(&Child->Transmits);
  Child->PendingError = EFI_SUCCESS;
}

UINT64 Udp4DeadlineAfter(UINT64 Now, UINT32 Microseconds) {
  if (Microseconds == 0) {
    return 0;
  }
  return Now + (static_cast<UINT64>(Microseconds) + kUdp4TickMicroseconds - 1) / kUdp4TickMicroseconds + 1;
}

VOID Udp4ChildReset(Udp4Child *Child, BOOLEAN Detaching) {
  Udp4IpChild *IpChild = Child->IpChild;
  if (IpChild == nullptr) {
    return;
  }
  while (Child->RxCount != 0) {
    CompleteReceive(TakeReceive(Child), EFI_ABORTED, nullptr);
  }
  FlushQueue(Child);
  // Transmits end through the IPv4 driver, which the caller may still
  // need; they no longer belong to the child.
  while (!IsListEmpty(&Child->Transmits)) {
    Udp4TxWrap *Wrap = NET_LIST_HEAD(&Child->Transmits, Udp4TxWrap, Link);
    RemoveEntryList(&Wrap->Link);
    Wrap->Child = nullptr;
    if (!Detaching) {
      (void)IpChild->Ip4->Cancel(IpChild->Ip4, &Wrap->IpToken);
    }
  }
  Child->TransmitCount = 0;
  while (Child->GroupCount != 0) {
    (void)LeaveGroup(Child, Child->GroupCount - 1, Detaching);
  }
  Child->PendingError = EFI_SUCCESS;
  RemoveEntryList(&Child->IpLink);
  Child->IpChild = nullptr;
  if (Child->State == Udp4Configured) {
    Child->State = Udp4Unconfigured;
  }
  if (!Detaching && IsListEmpty(&IpChild->Users)) {
    Udp4IpChildClose(IpChild);
  }
}

BOOLEAN Udp4ChildDeliver(Udp4Child *Child, Udp4Datagram *Datagram) {
  Udp4Counters &Counters = Child->Service->Counters;
  if (Child->RxCount == 0 && Child->QueuedCount >= kUdp4ChildQueueLimit) {
    Counters.QueueFull++;
    return FALSE;
  }
  Udp4Delivery *Delivery = Udp4DeliveryTake(Datagram);
  if (Delivery == nullptr) {
    Counters.NoMemory++;
    return FALSE;
  }
  Counters.Delivered++;
  EFI_UDP4_COMPLETION_TOKEN *Token = TakeReceive(Child);
  if (Token != nullptr) {
    CompleteReceive(Token, EFI_SUCCESS, &Delivery->RxData);
    return TRUE;
  }
  Delivery->Deadline = Udp4DeadlineAfter(Child->Service->Now, Child->Config.ReceiveTimeout);
  InsertTailList(&Child->Queued, &Delivery->Link);
  Child->QueuedCount++;
  return TRUE;
}

VOID Udp4ChildReportError(Udp4Child *Child, EFI_STATUS Error) {
  EFI_UDP4_COMPLETION_TOKEN *Token = TakeReceive(Child);
  if (Token != nullptr) {
    CompleteReceive(Token, Error, nullptr);
  } else {
    Child->PendingError = Error;  // the latest is what a receive reports
  }
}

VOID Udp4ChildTick(Udp4Child *Child, UINT64 Now) {
  if (Child->State != Udp4Configured) {
    return;
  }
  LIST_FOR_EACH_SAFE(Entry, Next, &Child->Queued) {
    Udp4Delivery *Delivery = BASE_CR(Entry, Udp4Delivery, Link);
    if (Delivery->Deadline != 0 && Delivery->Deadline <= Now) {
      DeliveryDrop(Delivery);
      Child->QueuedCount--;
      Child->Service->Counters.Expired++;
    }
  }
  LIST_FOR_EACH(Entry, &Child->Transmits) {
    Udp4TxWrap *Wrap = BASE_CR(Entry, Udp4TxWrap, Link);
    if (Wrap->Deadline != 0 && Wrap->Deadline <= Now && !Wrap->TimedOut) {
      // Completes through the IPv4 token, later, with EFI_TIMEOUT.
      Wrap->TimedOut = TRUE;
      (void)Child->IpChild->Ip4->Cancel(Child->IpChild->Ip4, &Wrap->IpToken);
    }
  }
}

namespace {

EFI_STATUS EFIAPI GetModeData(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *Udp4ConfigData,
                              EFI_IP4_MODE_DATA *Ip4ModeData, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                              EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Udp4Child *Child = UDP4_CHILD_FROM_PROTOCOL(This);
  EFI_IP4_PROTOCOL *Ip4 = Child->IpChild != nullptr ? Child->IpChild->Ip4 : Child->Service->AnchorIp4;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Ip4ModeData != nullptr || MnpConfigData != nullptr || SnpModeData != nullptr) {
    Status = Ip4->GetModeData(Ip4, Ip4ModeData, MnpConfigData, SnpModeData);
    // A link that is not started still reports its mode.
    if (Status == EFI_NOT_STARTED) {
      Status = EFI_SUCCESS;
    }
  }
  if (Udp4ConfigData != nullptr) {
    if (Child->State != Udp4Configured) {
      return EFI_NOT_STARTED;
    }
    *Udp4ConfigData = Child->Config;
    if (Child->Config.UseDefaultAddress && Udp4IpChildRefresh(Child->IpChild)) {
      Udp4ConfigData->StationAddress = Ip4AddressFromHost(Child->IpChild->Address);
      Udp4ConfigData->SubnetMask = Ip4AddressFromHost(Child->IpChild->Mask);
    }
  }
  return Status;
}

EFI_STATUS EFIAPI Configure(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *UdpConfigData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Udp4Child *Child = UDP4_CHILD_FROM_PROTOCOL(This);
  if (Child->State == Udp4Destroying) {
    return EFI_ACCESS_DENIED;
  }
  if (UdpConfigData == nullptr) {
    Udp4ChildReset(Child, FALSE);
    return EFI_SUCCESS;
  }
  UINT32 Station = Ip4AddressToHost(UdpConfigData->StationAddress);
  UINT32 Mask = Ip4AddressToHost(UdpConfigData->SubnetMask);
  UINT32 Remote = Ip4AddressToHost(UdpConfigData->RemoteAddress);
  if ((!UdpConfigData->UseDefaultAddress && !StationValid(Station, Mask)) || (Remote != 0 && !IsHostAddress(Remote))) {
    return EFI_INVALID_PARAMETER;
  }
  if (Child->State == Udp4Configured) {
    if (!SameBinding(Child, UdpConfigData)) {
      return EFI_ALREADY_STARTED;
    }
    if (!Udp4IpChildRefresh(Child->IpChild)) {
      return EFI_NO_MAPPING;
    }
    Child->Config.TypeOfService = UdpConfigData->TypeOfService;
    Child->Config.TimeToLive = UdpConfigData->TimeToLive;
    Child->Config.DoNotFragment = UdpConfigData->DoNotFragment;
    Child->Config.ReceiveTimeout = UdpConfigData->ReceiveTimeout;
    Child->Config.TransmitTimeout = UdpConfigData->TransmitTimeout;
    return EFI_SUCCESS;
  }

  Udp4Service *Service = Child->Service;
  UINT16 Port = UdpConfigData->StationPort;
  if (Port != 0) {
    if (!UdpConfigData->AllowDuplicatePort && PortTaken(Service, Child, Port, UdpConfigData)) {
      return EFI_ACCESS_DENIED;
    }
  } else {
    Port = EphemeralPort(Service, Child);
    if (Port == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Udp4IpChild *IpChild = nullptr;
  EFI_STATUS Status = Udp4IpChildGet(Service, UdpConfigData, &IpChild);
  if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) {
    return Status;
  }
  // The records this child's datagrams need, made now so that the datapath
  // does not allocate.
  if (EFI_ERROR(Udp4RecordsReserve(IpChild))) {
    if (IsListEmpty(&IpChild->Users)) {
      Udp4IpChildClose(IpChild);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  Child->Config = *UdpConfigData;
  Child->Config.StationPort = Port;
  Child->IpChild = IpChild;
  InsertTailList(&IpChild->Users, &Child->IpLink);
  Child->State = Udp4Configured;
  // The child stays configured without an address, as an IPv4 child does:
  // it becomes usable once the default address is there.
  return Status;
}

EFI_STATUS EFIAPI Groups(EFI_UDP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *MulticastAddress) {
  if (This == nullptr || (JoinFlag && MulticastAddress == nullptr) ||
      (MulticastAddress != nullptr && AddressClass(Ip4AddressToHost(*MulticastAddress)) != NetClassD)) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Udp4Child *Child = UDP4_CHILD_FROM_PROTOCOL(This);
  EFI_STATUS Status = Usable(Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (MulticastAddress == nullptr) {
    while (Child->GroupCount != 0) {
      Status = LeaveGroup(Child, Child->GroupCount - 1, FALSE);
      if (EFI_ERROR(Status)) {
        return EFI_DEVICE_ERROR;
      }
    }
    return EFI_SUCCESS;
  }
  for (UINT32 Index = 0; Index < Child->GroupCount; Index++) {
    if (SameAddress(Child->Groups[Index], *MulticastAddress)) {
      if (JoinFlag) {
        return EFI_ALREADY_STARTED;
      }
      return EFI_ERROR(LeaveGroup(Child, Index, FALSE)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    }
  }
  if (!JoinFlag) {
    return EFI_NOT_FOUND;
  }
  if (Child->GroupCount == kUdp4GroupLimit) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = ChangeSharedGroup(Child, TRUE, *MulticastAddress);
  if (EFI_ERROR(Status)) {
    return Status == EFI_OUT_OF_RESOURCES ? Status : EFI_DEVICE_ERROR;
  }
  Child->Groups[Child->GroupCount++] = *MulticastAddress;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Routes(EFI_UDP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress,
                         EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress) {
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Udp4Child *Child = UDP4_CHILD_FROM_PROTOCOL(This);
  EFI_STATUS Status = Usable(Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The routes are the IPv4 child's: every child sharing it uses them.
  EFI_IP4_PROTOCOL *Ip4 = Child->IpChild->Ip4;
  return Ip4->Routes(Ip4, DeleteRoute, SubnetAddress, SubnetMask, GatewayAddress);
}

EFI_STATUS EFIAPI Transmit(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Udp4Child *Child = UDP4_CHILD_FROM_PROTOCOL(This);
  EFI_STATUS Status = Usable(Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const EFI_UDP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  Status = CheckTransmit(Child, TxData);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (TokenPending(Child, Token, FALSE)) {
    return EFI_ACCESS_DENIED;
  }
  Udp4IpChild *IpChild = Child->IpChild;
  const EFI_UDP4_CONFIG_DATA &Config = Child->Config;
  if (TxData->DataLength > kUdp4MaxPayload ||
      (Config.DoNotFragment && TxData->DataLength + kUdp4HeaderSize > IpChild->MaxPacketSize)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Child->TransmitCount >= kUdp4TransmitLimit) {
    return EFI_NOT_READY;
  }

  const EFI_UDP4_SESSION_DATA *Session = TxData->UdpSessionData;
  EFI_IPv4_ADDRESS Source = Ip4AddressFromHost(IpChild->Address);
  EFI_IPv4_ADDRESS Destination = Config.RemoteAddress;
  UINT16 SourcePort = Config.StationPort;
  UINT16 DestinationPort = Config.RemotePort;
  if (Session != nullptr) {
    if (!IsZero(Session->SourceAddress)) {
      Source = Session->SourceAddress;
    }
    if (Session->SourcePort != 0) {
      SourcePort = Session->SourcePort;
    }
    Destination = Session->DestinationAddress;
    if (Session->DestinationPort != 0) {
      DestinationPort = Session->DestinationPort;
    }
  }

  Udp4TxWrap *Wrap = Udp4TxWrapTake(IpChild, TxData->FragmentCount + 1);
  if (Wrap == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT16 Length = static_cast<UINT16>(TxData->DataLength + kUdp4HeaderSize);
  Udp4Header &Head = Wrap->Header;
  Head = {HTONS(SourcePort), HTONS(DestinationPort), HTONS(Length), 0};
  // The checksum covers the source the datagram leaves from; the caller's
  // fragments go to IPv4 as they are, each summed on the way.
  Udp4Sum Sum(Source, Destination, Length);
  Sum.AddHeader(Head);
  EFI_IP4_FRAGMENT_DATA *Table = Wrap->IpTx.FragmentTable;
  Table[0].FragmentLength = kUdp4HeaderSize;
  Table[0].FragmentBuffer = &Wrap->Header;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
    const EFI_UDP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    Sum.Add(Fragment.FragmentBuffer, Fragment.FragmentLength);
    Table[Index + 1].FragmentLength = Fragment.FragmentLength;
    Table[Index + 1].FragmentBuffer = Fragment.FragmentBuffer;
  }
  Head.Checksum = Sum.Field();

  Wrap->Child = Child;
  Wrap->Token = Token;
  Wrap->Deadline = Udp4DeadlineAfter(Child->Service->Now, Config.TransmitTimeout);
  Wrap->TimedOut = FALSE;
  Wrap->IpTx.DestinationAddress = Destination;
  Wrap->IpTx.TotalDataLength = Length;
  Wrap->Override.SourceAddress = Source;
  Wrap->Override.GatewayAddress = TxData->GatewayAddress != nullptr ? *TxData->GatewayAddress : EFI_IPv4_ADDRESS{};
  Wrap->Override.Protocol = kUdp4Protocol;
  Wrap->Override.TypeOfService = Config.TypeOfService;
  Wrap->Override.TimeToLive = Config.TimeToLive;
  Wrap->Override.DoNotFragment = Config.DoNotFragment;

  Status = IpChild->Ip4->Transmit(IpChild->Ip4, &Wrap->IpToken);
  if (EFI_ERROR(Status)) {
    Udp4TxWrapGive(Wrap);
    return Status;
  }
  Token->Status = EFI_NOT_READY;
  InsertTailList(&Child->Transmits, &Wrap->Link);
  Child->TransmitCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Receive(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Udp4Child *Child = UDP4_CHILD_FROM_PROTOCOL(This);
  EFI_STATUS Status = Usable(Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (TokenPending(Child, Token, TRUE)) {
    return EFI_ACCESS_DENIED;
  }
  if (Child->PendingError != EFI_SUCCESS) {
    EFI_STATUS Error = Child->PendingError;
    Child->PendingError = EFI_SUCCESS;
    CompleteReceive(Token, Error, nullptr);
    return EFI_SUCCESS;
  }
  if (!IsListEmpty(&Child->Queued)) {
    Udp4Delivery *Delivery = NET_LIST_HEAD(&Child->Queued, Udp4Delivery, Link);
    RemoveEntryList(&Delivery->Link);
    Child->QueuedCount--;
    CompleteReceive(Token, EFI_SUCCESS, &Delivery->RxData);
    return EFI_SUCCESS;
  }
  if (Child->RxCount == kUdp4ReceiveTokenLimit) {
    return EFI_NOT_READY;
  }
  Token->Status = EFI_NOT_READY;
  Token->Packet.RxData = nullptr;
  Child->RxTokens[(Child->RxHead + Child->RxCount) % kUdp4ReceiveTokenLimit] = Token;
  Child->RxCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Cancel(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  Udp4Child *Child = UDP4_CHILD_FROM_PROTOCOL(This);
  EFI_STATUS Status = Usable(Child);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BOOLEAN Found = FALSE;
  // Receives, in order, keeping those not cancelled.
  UINT32 Count = Child->RxCount;
  for (UINT32 Index = 0; Index < Count; Index++) {
    EFI_UDP4_COMPLETION_TOKEN *Posted = TakeReceive(Child);
    if (Token == nullptr || Posted == Token) {
      CompleteReceive(Posted, EFI_ABORTED, nullptr);
      Found = TRUE;
    } else {
      Child->RxTokens[(Child->RxHead + Child->RxCount) % kUdp4ReceiveTokenLimit] = Posted;
      Child->RxCount++;
    }
  }
  // Transmits complete with EFI_ABORTED through their IPv4 tokens.
  LIST_FOR_EACH_SAFE(Entry, Next, &Child->Transmits) {
    Udp4TxWrap *Wrap = BASE_CR(Entry, Udp4TxWrap, Link);
    if (Token == nullptr || Wrap->Token == Token) {
      EFI_STATUS Cancelled = Child->IpChild->Ip4->Cancel(Child->IpChild->Ip4, &Wrap->IpToken);
      Found = Found || Cancelled != EFI_NOT_FOUND;
    }
  }
  return Found || Token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Poll(EFI_UDP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Udp4Child *Child = UDP4_CHILD_FROM_PROTOCOL(This);
  if (Child->State != Udp4Configured) {
    return EFI_NOT_STARTED;
  }
  // At the caller's level, as the link's own poll runs.
  EFI_IP4_PROTOCOL *Ip4 = Child->IpChild->Ip4;
  EFI_STATUS Status = Ip4->Poll(Ip4);
  return Status == EFI_NOT_READY ? EFI_SUCCESS : Status;
}

}  // namespace
