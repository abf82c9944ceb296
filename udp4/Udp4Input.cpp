// Received datagrams: checks, demultiplexing to the children, ICMP port
// unreachable for a datagram nobody takes, and ICMP errors reported to the
// child whose datagram they quote.
#include "netlib/NetAddress.h"
#include "netlib/NetChecksum.h"
#include "runtime/ByteOrder.h"
#include "runtime/Globals.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "udp4/Udp4Service.h"
#include "udp4/Udp4Wire.h"

namespace {

constexpr UINT8 kIcmpDestinationUnreachable = 3;
constexpr UINT8 kIcmpPortUnreachable = 3;
constexpr UINT32 kIcmpHeaderSize = 8;
constexpr UINT32 kIpMinHeaderSize = 20;
constexpr UINT32 kIpMaxHeaderSize = 60;
constexpr UINT16 kIpFragmentOffsetMask = 0x1FFF;

VOID Recycle(EFI_IP4_RECEIVE_DATA *RxData) { (void)gBS->SignalEvent(RxData->RecycleSignal); }

// Copies Length bytes at Offset of the received data into Out; FALSE when
// the fragments hold fewer.
BOOLEAN Gather(const EFI_IP4_RECEIVE_DATA *RxData, UINT32 Offset, VOID *Out, UINT32 Length) {
  auto *To = static_cast<UINT8 *>(Out);
  for (UINT32 Index = 0; Index < RxData->FragmentCount && Length > 0; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = RxData->FragmentTable[Index];
    if (Offset >= Fragment.FragmentLength) {
      Offset -= Fragment.FragmentLength;
      continue;
    }
    UINT32 Take = Fragment.FragmentLength - Offset;
    Take = Take < Length ? Take : Length;
    CopyMem(To, static_cast<const UINT8 *>(Fragment.FragmentBuffer) + Offset, Take);
    To += Take;
    Length -= Take;
    Offset = 0;
  }
  return Length == 0;
}

// The checksum over the pseudo header and the first Length bytes, one pass
// over each fragment.
BOOLEAN ChecksumGood(const EFI_IP4_RECEIVE_DATA *RxData, UINT16 Length) {
  Udp4Sum Sum(RxData->Header->SourceAddress, RxData->Header->DestinationAddress, Length);
  UINT32 Left = Length;
  for (UINT32 Index = 0; Index < RxData->FragmentCount && Left > 0; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = RxData->FragmentTable[Index];
    UINT32 Take = Fragment.FragmentLength < Left ? Fragment.FragmentLength : Left;
    Sum.Add(Fragment.FragmentBuffer, Take);
    Left -= Take;
  }
  return Sum.Value() == 0xFFFF;
}

// Whether a child on another IPv4 child of the service takes it: the same
// datagram can reach several IPv4 children (one of them with the all-zero
// address), and only a datagram nobody takes is refused.
BOOLEAN TakenElsewhere(const Udp4IpChild *Except, const EFI_UDP4_SESSION_DATA *Session) {
  LIST_FOR_EACH(Entry, &Except->Service->IpChildren) {
    const Udp4IpChild *Other = BASE_CR(Entry, Udp4IpChild, Link);
    if (Other == Except) {
      continue;
    }
    LIST_FOR_EACH(UserEntry, &Other->Users) {
      if (Udp4ChildAccepts(BASE_CR(UserEntry, Udp4Child, IpLink), Other, Session)) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

// Sends an ICMP destination-unreachable message quoting the datagram's
// header and its first 8 bytes, from the address it was sent to.
VOID SendUnreachable(Udp4IpChild *IpChild, const EFI_IP4_RECEIVE_DATA *RxData, UINT8 Code) {
  UINT32 Options = RxData->OptionsLength <= kIpMaxHeaderSize - kIpMinHeaderSize ? RxData->OptionsLength : 0;
  UINT32 Quote = RxData->DataLength < kUdp4HeaderSize ? RxData->DataLength : kUdp4HeaderSize;
  UINT32 Length = kIcmpHeaderSize + kIpMinHeaderSize + Options + Quote;
  Udp4TxWrap *Wrap = Udp4TxWrapCreate(IpChild, Length);
  if (Wrap == nullptr) {
    IpChild->Service->Counters.NoMemory++;
    return;
  }
  UINT8 *Message = Udp4TxWrapBytes(Wrap);
  Message[0] = kIcmpDestinationUnreachable;
  Message[1] = Code;
  CopyMem(Message + kIcmpHeaderSize, RxData->Header, kIpMinHeaderSize);
  if (Options != 0) {
    CopyMem(Message + kIcmpHeaderSize + kIpMinHeaderSize, RxData->Options, Options);
  }
  (void)Gather(RxData, 0, Message + kIcmpHeaderSize + kIpMinHeaderSize + Options, Quote);
  UINT16 Sum = static_cast<UINT16>(~NetBlockChecksum(Message, Length));
  CopyMem(Message + 2, &Sum, sizeof(Sum));

  Wrap->IpTx.DestinationAddress = RxData->Header->SourceAddress;
  Wrap->Override.SourceAddress = RxData->Header->DestinationAddress;
  Wrap->Override.Protocol = kIcmpProtocol;
  Wrap->Override.TimeToLive = 64;
  Wrap->IpTx.TotalDataLength = Length;
  Wrap->IpTx.FragmentTable[0].FragmentLength = Length;
  Wrap->IpTx.FragmentTable[0].FragmentBuffer = Message;
  if (EFI_ERROR(IpChild->Ip4->Transmit(IpChild->Ip4, &Wrap->IpToken))) {
    Udp4TxWrapGive(Wrap);
    return;
  }
  IpChild->Service->Counters.PortUnreachableSent++;
}

// A datagram nobody took: answered unless it was not for this host alone
// (broadcast, multicast, another address), came from no single host, or is
// a later fragment; then only as the rate limit allows.
VOID RefuseDatagram(Udp4IpChild *IpChild, const EFI_IP4_RECEIVE_DATA *RxData,
                    const EFI_UDP4_SESSION_DATA *Session) {
  Udp4Service *Service = IpChild->Service;
  UINT32 Destination = Ip4AddressToHost(Session->DestinationAddress);
  UINT32 Source = Ip4AddressToHost(Session->SourceAddress);
  if (IpChild->Address == 0 || Destination != IpChild->Address || !IsUnicastAddress(Source, 0) ||
      (NTOHS(RxData->Header->Fragmentation) & kIpFragmentOffsetMask) != 0 || TakenElsewhere(IpChild, Session)) {
    return;
  }
  if (Service->IcmpBudget == 0) {
    Service->Counters.PortUnreachableLimited++;
    return;
  }
  Service->IcmpBudget--;
  SendUnreachable(IpChild, RxData, kIcmpPortUnreachable);
}

VOID DatagramInput(Udp4IpChild *IpChild, EFI_IP4_RECEIVE_DATA *RxData) {
  Udp4Counters &Counters = IpChild->Service->Counters;
  Counters.Received++;
  // The header is read where it lies when the first fragment holds it
  // whole, else gathered.
  Udp4Header Gathered;
  const Udp4Header *Head = &Gathered;
  if (RxData->Header != nullptr && RxData->FragmentCount != 0 &&
      RxData->FragmentTable[0].FragmentLength >= sizeof(Udp4Header)) {
    Head = static_cast<const Udp4Header *>(RxData->FragmentTable[0].FragmentBuffer);
  } else if (RxData->Header == nullptr || !Gather(RxData, 0, &Gathered, sizeof(Gathered))) {
    Counters.Malformed++;
    Recycle(RxData);
    return;
  }
  UINT16 Length = NTOHS(Head->Length);
  if (Length < kUdp4HeaderSize || Length > RxData->DataLength) {
    Counters.Malformed++;
    Recycle(RxData);
    return;
  }
  if (Head->Checksum != 0 && !ChecksumGood(RxData, Length)) {
    Counters.BadChecksum++;
    Recycle(RxData);
    return;
  }
  EFI_UDP4_SESSION_DATA Session;
  Session.SourceAddress = RxData->Header->SourceAddress;
  Session.SourcePort = NTOHS(Head->SourcePort);
  Session.DestinationAddress = RxData->Header->DestinationAddress;
  Session.DestinationPort = NTOHS(Head->DestinationPort);
  // The shared record is taken with the first child that wants the datagram.
  Udp4Datagram *Datagram = nullptr;
  UINTN Takers = 0;
  LIST_FOR_EACH_SAFE(Entry, Next, &IpChild->Users) {
    Udp4Child *Child = BASE_CR(Entry, Udp4Child, IpLink);
    if (!Udp4ChildAccepts(Child, IpChild, &Session)) {
      continue;
    }
    Takers++;
    if (Datagram == nullptr) {
      Datagram = Udp4DatagramTake(IpChild, RxData);
      if (Datagram == nullptr) {
        Counters.NoMemory++;
        break;
      }
      Datagram->Session = Session;
      Datagram->DataLength = Length - kUdp4HeaderSize;
    }
    (void)Udp4ChildDeliver(Child, Datagram);
  }
  if (Takers == 0) {
    Counters.NoReceiver++;
    RefuseDatagram(IpChild, RxData, &Session);
  }
  if (Datagram == nullptr) {
    Recycle(RxData);
    return;
  }
  Udp4DatagramRelease(Datagram);  // the reference of this function
}

// An ICMP error (its message in RxData) quoting a datagram that left
// through IpChild goes to the children it can have come from.
VOID IcmpErrorInput(Udp4IpChild *IpChild, const EFI_IP4_RECEIVE_DATA *RxData) {
  UINT8 Message[kIcmpHeaderSize + kIpMaxHeaderSize + 4];
  UINT32 Have = RxData->DataLength < sizeof(Message) ? RxData->DataLength : sizeof(Message);
  if (Have < kIcmpHeaderSize + kIpMinHeaderSize + 4 || !Gather(RxData, 0, Message, Have)) {
    return;
  }
  const UINT8 *Quoted = Message + kIcmpHeaderSize;
  UINT32 HeaderLength = (Quoted[0] & 0x0F) * 4u;
  if ((Quoted[0] >> 4) != 4 || HeaderLength < kIpMinHeaderSize || Have < kIcmpHeaderSize + HeaderLength + 4 ||
      Quoted[9] != kUdp4Protocol) {
    return;
  }
  UINT32 Source = LoadBe32(Quoted + 12);
  UINT32 Destination = LoadBe32(Quoted + 16);
  const UINT8 *Ports = Quoted + HeaderLength;
  UINT16 SourcePort = LoadBe16(Ports);
  UINT16 DestinationPort = LoadBe16(Ports + 2);
  if (IpChild->Address != 0 && Source != IpChild->Address) {
    return;
  }
  EFI_STATUS Error = Udp4IcmpErrorStatus(Message[0], Message[1]);
  LIST_FOR_EACH_SAFE(Entry, Next, &IpChild->Users) {
    Udp4Child *Child = BASE_CR(Entry, Udp4Child, IpLink);
    const EFI_UDP4_CONFIG_DATA &Config = Child->Config;
    UINT32 Remote = Ip4AddressToHost(Config.RemoteAddress);
    if (Child->State != Udp4Configured || Config.StationPort != SourcePort ||
        (Remote != 0 && Remote != Destination) || (Config.RemotePort != 0 && Config.RemotePort != DestinationPort)) {
      continue;
    }
    IpChild->Service->Counters.IcmpErrorsReported++;
    Udp4ChildReportError(Child, Error);
  }
}

}  // namespace

EFI_STATUS Udp4IcmpErrorStatus(UINT8 Type, UINT8 Code) {
  if (Type != kIcmpDestinationUnreachable) {
    return EFI_ICMP_ERROR;
  }
  switch (Code) {
    case 0:  // network
    case 6:  // network unknown
    case 9:  // network administratively prohibited
    case 11:  // network for the type of service
      return EFI_NETWORK_UNREACHABLE;
    case 1:  // host
    case 7:  // host unknown
    case 10:  // host administratively prohibited
    case 12:  // host for the type of service
      return EFI_HOST_UNREACHABLE;
    case 2:
      return EFI_PROTOCOL_UNREACHABLE;
    case 3:
      return EFI_PORT_UNREACHABLE;
    default:
      return EFI_ICMP_ERROR;
  }
}

VOID Udp4Input(Udp4IpChild *IpChild, EFI_STATUS Status, EFI_IP4_RECEIVE_DATA *RxData) {
  if (Status == EFI_ICMP_ERROR) {
    IcmpErrorInput(IpChild, RxData);
    Recycle(RxData);
    return;
  }
  DatagramInput(IpChild, RxData);
}
