// ICMP around the UDP4 driver: port unreachable for a datagram no child
// takes (and when not to send one), ICMP errors reported to the child whose
// datagram they quote; and the buffers: received data handed out in place,
// transmit data passed on as the caller gave it, IPv4 children shared.
#include <gtest/gtest.h>

#include "tests/udp4/Udp4World.h"

namespace {

using namespace udp4world;
using namespace std::chrono_literals;
using hostfw::net::Peer;

constexpr Ipv4 kPeerIp = {10, 0, 0, 9};
constexpr Ipv4 kHostIp = {10, 0, 0, 2};
constexpr Ipv4 kSilentIp = {10, 0, 0, 77};

class Udp4IcmpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    W = std::make_unique<World>();
    W->Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
    ASSERT_TRUE(W->Ok);
    P = W->AddPeer(kPeerIp);
  }

  void TearDown() override {
    W->Shutdown();
    EXPECT_EQ(W->StackUnloaded, EFI_SUCCESS);
    EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
    W.reset();
  }

  void PeerSendsIp(const std::vector<uint8_t> &Datagram, const Mac *ToMac = nullptr) {
    P->SendEthernet(ToMac != nullptr ? *ToMac : W->Hosts[0].Nic->Address(), hostfw::net::kEtherTypeIpv4, Datagram);
  }

  // ICMP messages the peer got: type, code and the quoted bytes.
  struct Icmp {
    uint8_t Type, Code;
    Ipv4 Source;
    std::vector<uint8_t> Quoted;
    bool ChecksumGood;
  };
  std::vector<Icmp> PeerIcmp() {
    std::vector<Icmp> Out;
    for (const Frame &F : P->Received()) {
      std::optional<Ip4View> V = ParseIp4(F);
      if (V && V->Protocol == 1 && V->Payload.size() >= 8) {
        Icmp I{V->Payload[0], V->Payload[1], V->Source,
               std::vector<uint8_t>(V->Payload.begin() + 8, V->Payload.end()),
               hostfw::net::InternetChecksum(V->Payload.data(), V->Payload.size()) == 0};
        Out.push_back(I);
      }
    }
    return Out;
  }

  // An ICMP error from the peer quoting a UDP datagram From:SourcePort -> To:DestinationPort.
  std::vector<uint8_t> IcmpError(uint8_t Type, uint8_t Code, const Ipv4 &From, uint16_t SourcePort,
                                 const Ipv4 &To, uint16_t DestinationPort) {
    std::vector<uint8_t> Quoted = BuildIp4(From, To, 17, BuildUdp(From, To, SourcePort, DestinationPort, {1, 2}));
    Quoted.resize(28);
    std::vector<uint8_t> Message = {Type, Code, 0, 0, 0, 0, 0, 0};
    Message.insert(Message.end(), Quoted.begin(), Quoted.end());
    uint16_t Sum = hostfw::net::InternetChecksum(Message.data(), Message.size());
    Message[2] = static_cast<uint8_t>(Sum >> 8);
    Message[3] = static_cast<uint8_t>(Sum);
    return BuildIp4(kPeerIp, kHostIp, 1, Message);
  }

  Udp4Service *Service() { return W->Hosts[0].Service(); }

  std::unique_ptr<World> W;
  Peer *P = nullptr;
};

TEST_F(Udp4IcmpTest, PortUnreachableAnswersOnlyADatagramForThisHostAlone) {
  Child C = W->Configured(0, 5000);
  ASSERT_NE(C.Udp4, nullptr);
  Mac Multicast = hostfw::net::MulticastMacOf({239, 1, 1, 1});
  std::vector<uint8_t> Udp = BuildUdp(kPeerIp, kHostIp, 6000, 5999, Pattern(30, 1));
  struct Case {
    const char *Name;
    std::vector<uint8_t> Datagram;
    const Mac *ToMac;
    bool Answered;
  } Cases[] = {
      {"unicast to a closed port", BuildIp4(kPeerIp, kHostIp, 17, Udp), nullptr, true},
      {"to an open port", BuildIp4(kPeerIp, kHostIp, 17, BuildUdp(kPeerIp, kHostIp, 6000, 5000, {1})), nullptr,
       false},
      {"bad checksum", BuildIp4(kPeerIp, kHostIp, 17, BuildUdp(kPeerIp, kHostIp, 6000, 5999, {1}, 0x1111)),
       nullptr, false},
      {"limited broadcast",
       BuildIp4(kPeerIp, {255, 255, 255, 255}, 17, BuildUdp(kPeerIp, {255, 255, 255, 255}, 6000, 5999, {1})),
       &hostfw::net::kBroadcastMac, false},
      {"subnet broadcast", BuildIp4(kPeerIp, {10, 0, 0, 255}, 17, BuildUdp(kPeerIp, {10, 0, 0, 255}, 6000, 5999, {1})),
       &hostfw::net::kBroadcastMac, false},
      {"multicast", BuildIp4(kPeerIp, {224, 0, 0, 1}, 17, BuildUdp(kPeerIp, {224, 0, 0, 1}, 6000, 5999, {1})),
       &Multicast, false},
  };
  for (const Case &Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    P->Clear();
    PeerSendsIp(Cs.Datagram, Cs.ToMac);
    W->Run(10ms);
    std::vector<Icmp> Got = PeerIcmp();
    ASSERT_EQ(Got.size(), Cs.Answered ? 1u : 0u);
    if (Cs.Answered) {
      EXPECT_EQ(Got[0].Type, 3);
      EXPECT_EQ(Got[0].Code, 3);
      EXPECT_EQ(Got[0].Source, kHostIp);
      EXPECT_TRUE(Got[0].ChecksumGood);
      // The header and the first 8 bytes of the datagram.
      ASSERT_EQ(Got[0].Quoted.size(), 28u);
      EXPECT_TRUE(std::equal(Got[0].Quoted.begin(), Got[0].Quoted.end(), Cs.Datagram.begin()));
    }
    Token *Drain = W->PostReceive(C);
    EXPECT_EQ(C.Udp4->Cancel(C.Udp4, nullptr), EFI_SUCCESS);
    W->Recycle(Drain);
  }
}

TEST_F(Udp4IcmpTest, PortUnreachableIsWithheldForFragmentsOthersTakeAndFloods) {
  Child C = W->Configured(0, 5000);
  // A DHCP client hears datagrams to every address: it takes this one.
  EFI_UDP4_CONFIG_DATA Zero = FixedConfig({}, 68, {});
  Child Dhcp = W->Configured(0, 0, &Zero);
  ASSERT_NE(C.Udp4, nullptr);
  ASSERT_NE(Dhcp.Udp4, nullptr);
  PeerSendsIp(BuildIp4(kPeerIp, kHostIp, 17, BuildUdp(kPeerIp, kHostIp, 67, 68, {1, 2, 3})));
  W->Run(10ms);
  EXPECT_TRUE(PeerIcmp().empty());
  EXPECT_EQ(Dhcp.Record()->QueuedCount, 1u);

  // A burst of closed-port datagrams: only the rate limit's worth is answered.
  P->Clear();
  for (int Index = 0; Index < 25; Index++) {
    PeerSendsIp(BuildIp4(kPeerIp, kHostIp, 17, BuildUdp(kPeerIp, kHostIp, 6000, 4000, {1}),
                         0, static_cast<uint16_t>(Index)));
  }
  W->Run(10ms);
  EXPECT_EQ(PeerIcmp().size(), kUdp4IcmpBurst);
  EXPECT_EQ(Service()->Counters.PortUnreachableLimited, 25u - kUdp4IcmpBurst);
  // The budget comes back with time.
  W->Run(1000ms);
  P->Clear();
  PeerSendsIp(BuildIp4(kPeerIp, kHostIp, 17, BuildUdp(kPeerIp, kHostIp, 6000, 4000, {1}), 0, 999));
  W->Run(10ms);
  EXPECT_EQ(PeerIcmp().size(), 1u);
}

TEST_F(Udp4IcmpTest, IcmpErrorsReachTheChildThatSentTheDatagram) {
  EFI_UDP4_CONFIG_DATA Connected = FixedConfig(kHostIp, 5000);
  Connected.RemoteAddress = Addr(kPeerIp);
  Connected.RemotePort = 69;
  Child Sender = W->Configured(0, 0, &Connected);
  Child Other = W->Configured(0, 5001);
  ASSERT_NE(Sender.Udp4, nullptr);
  ASSERT_NE(Other.Udp4, nullptr);
  struct Case {
    const char *Name;
    uint8_t Type, Code;
    uint16_t SourcePort, DestinationPort;
    EFI_STATUS Reported;  // EFI_SUCCESS: not reported
  } Cases[] = {
      {"port unreachable", 3, 3, 5000, 69, EFI_PORT_UNREACHABLE},
      {"host unreachable", 3, 1, 5000, 69, EFI_HOST_UNREACHABLE},
      {"host unknown", 3, 7, 5000, 69, EFI_HOST_UNREACHABLE},
      {"network unreachable", 3, 0, 5000, 69, EFI_NETWORK_UNREACHABLE},
      {"protocol unreachable", 3, 2, 5000, 69, EFI_PROTOCOL_UNREACHABLE},
      {"fragmentation needed", 3, 4, 5000, 69, EFI_ICMP_ERROR},
      {"time exceeded", 11, 0, 5000, 69, EFI_ICMP_ERROR},
      {"parameter problem", 12, 0, 5000, 69, EFI_ICMP_ERROR},
      {"about another remote port", 3, 3, 5000, 70, EFI_SUCCESS},
      {"about a port nobody has", 3, 3, 5002, 69, EFI_SUCCESS},
  };
  for (const Case &Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    Token *S = W->PostReceive(Sender);
    Token *O = W->PostReceive(Other);
    PeerSendsIp(IcmpError(Cs.Type, Cs.Code, kHostIp, Cs.SourcePort, kPeerIp, Cs.DestinationPort));
    W->Run(10ms);
    EXPECT_FALSE(O->Done());
    EXPECT_EQ(S->Done(), Cs.Reported != EFI_SUCCESS);
    if (S->Done()) {
      EXPECT_EQ(S->T.Status, Cs.Reported);
      EXPECT_EQ(S->T.Packet.RxData, nullptr);
    }
    EXPECT_EQ(Sender.Udp4->Cancel(Sender.Udp4, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Other.Udp4->Cancel(Other.Udp4, nullptr), EFI_SUCCESS);
  }
  // Without a receive posted the error waits for the next one.
  PeerSendsIp(IcmpError(3, 3, kHostIp, 5000, kPeerIp, 69));
  W->Run(10ms);
  Token *Later = W->PostReceive(Sender);
  W->Run(1ms);
  ASSERT_TRUE(Later->Done());
  EXPECT_EQ(Later->T.Status, EFI_PORT_UNREACHABLE);
  Token *Next = W->PostReceive(Sender);
  W->Run(1ms);
  EXPECT_FALSE(Next->Done());
  EXPECT_EQ(Service()->Counters.IcmpErrorsReported, 9u);
}

TEST_F(Udp4IcmpTest, AClosedPortOfOurOwnComesBackAsPortUnreachable) {
  // Two hosts on one segment, both ours: the second has no child on 7.
  ASSERT_NE(W->AddHost(1500), nullptr);
  EFI_UDP4_CONFIG_DATA Config = FixedConfig(kHostIp, 5000);
  Child C = W->Configured(0, 0, &Config);
  EFI_UDP4_CONFIG_DATA Far = FixedConfig(W->Hosts[1].Ip, 9);
  Child Listener = W->Configured(1, 0, &Far);
  ASSERT_NE(C.Udp4, nullptr);
  ASSERT_NE(Listener.Udp4, nullptr);
  Token *R = W->PostReceive(C);
  TxBuffer Tx;
  Tx.Set(Pattern(20, 1));
  Tx.SetSession(W->Hosts[1].Ip, 7);
  Token *T = W->NewToken();
  T->T.Packet.TxData = &Tx.Tx;
  ASSERT_EQ(C.Udp4->Transmit(C.Udp4, &T->T), EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return R->Done(); }));
  EXPECT_EQ(T->T.Status, EFI_SUCCESS);
  EXPECT_EQ(R->T.Status, EFI_PORT_UNREACHABLE);
  EXPECT_EQ(W->Hosts[1].Service()->Counters.PortUnreachableSent, 1u);
}

// ---- Buffers ---------------------------------------------------------------------

TEST_F(Udp4IcmpTest, ReceivedDataIsTheIpv4DataAndTransmitDataTheCallers) {
  EFI_UDP4_CONFIG_DATA Config = FixedConfig(kHostIp, 5000);
  Config.AllowDuplicatePort = TRUE;
  Child A = W->Configured(0, 0, &Config);
  Child B = W->Configured(0, 0, &Config);
  ASSERT_NE(A.Udp4, nullptr);
  ASSERT_EQ(A.Record()->IpChild, B.Record()->IpChild);
  // A different IPv4 configuration gets an IPv4 child of its own.
  EFI_UDP4_CONFIG_DATA Promiscuous = FixedConfig(kHostIp, 5001);
  Promiscuous.AcceptPromiscuous = TRUE;
  Child C = W->Configured(0, 0, &Promiscuous);
  ASSERT_NE(C.Udp4, nullptr);
  EXPECT_NE(C.Record()->IpChild, A.Record()->IpChild);

  // A 3000-byte datagram comes in three IPv4 fragments: the payload the
  // child sees starts 8 bytes into the IPv4 data, in the same memory.
  Token *Ra = W->PostReceive(A);
  Token *Rb = W->PostReceive(B);
  std::vector<uint8_t> Data = Pattern(3000, 7);
  std::vector<uint8_t> Udp = BuildUdp(kPeerIp, kHostIp, 6000, 5000, Data);
  for (size_t Offset = 0; Offset < Udp.size(); Offset += 1480) {
    size_t Len = std::min<size_t>(1480, Udp.size() - Offset);
    uint16_t Fragment = static_cast<uint16_t>(Offset / 8 | (Offset + Len < Udp.size() ? 0x2000 : 0));
    PeerSendsIp(BuildIp4(kPeerIp, kHostIp, 17, std::vector<uint8_t>(Udp.begin() + Offset, Udp.begin() + Offset + Len),
                         Fragment, 0x77));
  }
  W->Run(10ms);
  ASSERT_TRUE(Ra->Done());
  ASSERT_TRUE(Rb->Done());
  EXPECT_EQ(DataOf(Ra->T.Packet.RxData), Data);
  auto *Delivery = BASE_CR(Ra->T.Packet.RxData, Udp4Delivery, RxData);
  const EFI_IP4_RECEIVE_DATA *Ip = Delivery->Datagram->IpRxData;
  EXPECT_EQ(Ra->T.Packet.RxData->FragmentTable[0].FragmentBuffer,
            static_cast<uint8_t *>(Ip->FragmentTable[0].FragmentBuffer) + 8);
  EXPECT_EQ(Rb->T.Packet.RxData->FragmentTable[0].FragmentBuffer, Ra->T.Packet.RxData->FragmentTable[0].FragmentBuffer);
  EXPECT_NE(Rb->T.Packet.RxData, Ra->T.Packet.RxData);
  // The IPv4 data goes back only with the last child's recycle.
  EXPECT_EQ(Delivery->Datagram->RefCnt, 2u);
  W->Recycle(Ra);
  EXPECT_EQ(DataOf(Rb->T.Packet.RxData), Data);
  W->Recycle(Rb);

  // Transmit: while ARP is pending the IPv4 transmit refers to the
  // caller's own fragments behind the 8-byte header.
  TxBuffer Tx;
  Tx.Set(Pattern(900, 8), 3);
  Tx.SetSession(kSilentIp, 7);
  Token *T = W->NewToken();
  T->T.Packet.TxData = &Tx.Tx;
  ASSERT_EQ(A.Udp4->Transmit(A.Udp4, &T->T), EFI_SUCCESS);
  ASSERT_EQ(A.Record()->TransmitCount, 1u);
  const Udp4TxWrap *Wrap = NET_LIST_HEAD(&A.Record()->Transmits, Udp4TxWrap, Link);
  ASSERT_EQ(Wrap->IpTx.FragmentCount, 4u);
  EXPECT_EQ(Wrap->IpTx.FragmentTable[0].FragmentLength, 8u);
  for (unsigned Index = 0; Index < 3; Index++) {
    EXPECT_EQ(Wrap->IpTx.FragmentTable[Index + 1].FragmentBuffer, Tx.Fragment(Index).FragmentBuffer);
  }
  EXPECT_EQ(A.Udp4->Cancel(A.Udp4, &T->T), EFI_SUCCESS);
  W->Run(1ms);
  EXPECT_EQ(T->T.Status, EFI_ABORTED);
}

// IPv4 data in pieces of any size, as another IPv4 layer may hand it over:
// a header split over pieces is gathered, the checksum summed over pieces
// that start at odd offsets, and the payload still handed out in place.
TEST_F(Udp4IcmpTest, AHeaderSplitOverPiecesIsGatheredAndThePayloadStaysInPlace) {
  Child C = W->Configured(0, 5000);
  ASSERT_NE(C.Udp4, nullptr);
  const std::vector<uint8_t> Data = Pattern(301, 9);
  struct Case {
    const char *Name;
    bool Corrupt;
  } const Cases[] = {{"checksum holds", false}, {"a payload byte flipped", true}};
  for (const Case &Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    Token *Rx = W->PostReceive(C);
    std::vector<uint8_t> Udp = BuildUdp(kPeerIp, kHostIp, 6000, 5000, Data);
    if (Cs.Corrupt) {
      Udp[200] ^= 0x01;
    }
    // Pieces [0,3) [3,9) [9,109) [109,309): the header ends inside the second.
    const size_t Cuts[] = {0, 3, 9, 109, Udp.size()};
    struct {
      EFI_IP4_RECEIVE_DATA Rx;
      EFI_IP4_FRAGMENT_DATA More[3];
    } In{};
    static_assert(offsetof(decltype(In), More) ==
                  offsetof(EFI_IP4_RECEIVE_DATA, FragmentTable) + sizeof(EFI_IP4_FRAGMENT_DATA));
    EFI_IP4_HEADER Header{};
    Header.HeaderLength = 5;
    Header.Version = 4;
    Header.Protocol = 17;
    Header.SourceAddress = Addr(kPeerIp);
    Header.DestinationAddress = Addr(kHostIp);
    Token *Recycled = W->NewToken();
    In.Rx.RecycleSignal = Recycled->T.Event;
    In.Rx.HeaderLength = 20;
    In.Rx.Header = &Header;
    In.Rx.DataLength = static_cast<UINT32>(Udp.size());
    In.Rx.FragmentCount = 4;
    for (unsigned Index = 0; Index < 4; Index++) {
      In.Rx.FragmentTable[Index] = {static_cast<UINT32>(Cuts[Index + 1] - Cuts[Index]), Udp.data() + Cuts[Index]};
    }
    uint64_t BadBefore = C.Record()->Service->Counters.BadChecksum;
    EFI_TPL Old = W->BS()->RaiseTPL(TPL_CALLBACK);
    Udp4Input(C.Record()->IpChild, EFI_SUCCESS, &In.Rx);
    W->BS()->RestoreTPL(Old);
    if (Cs.Corrupt) {
      EXPECT_FALSE(Rx->Done());
      EXPECT_EQ(C.Record()->Service->Counters.BadChecksum, BadBefore + 1);
      EXPECT_EQ(Recycled->Signals, 1);
      EXPECT_EQ(C.Udp4->Cancel(C.Udp4, &Rx->T), EFI_SUCCESS);
      continue;
    }
    ASSERT_TRUE(Rx->Done());
    ASSERT_EQ(Rx->T.Status, EFI_SUCCESS);
    const EFI_UDP4_RECEIVE_DATA *Got = Rx->T.Packet.RxData;
    EXPECT_EQ(DataOf(Got), Data);
    EXPECT_EQ(Got->UdpSession.SourcePort, 6000);
    ASSERT_EQ(Got->FragmentCount, 3u);
    EXPECT_EQ(Got->FragmentTable[0].FragmentBuffer, Udp.data() + 8);
    EXPECT_EQ(Got->FragmentTable[0].FragmentLength, 1u);
    EXPECT_EQ(Got->FragmentTable[2].FragmentBuffer, Udp.data() + 109);
    EXPECT_EQ(Recycled->Signals, 0);
    W->Recycle(Rx);
    W->Run(1ms);
    EXPECT_EQ(Recycled->Signals, 1);
  }
}

}  // namespace
