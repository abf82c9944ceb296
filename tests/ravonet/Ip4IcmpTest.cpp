// ICMP input: malformed messages, echo replies on the wire, redirects
// applied to instance route caches.

#include "runtime/ByteOrder.h"
#include "tests/ravonet/Ip4HostFixture.h"

namespace {

using namespace ip4test;

class Ip4IcmpTest : public Ip4HostTest {
 protected:
  EFI_STATUS Input(const std::vector<uint8_t> &Message, UINT32 From = kPeerIp, UINT32 To = kOurIp) {
    Ip4Head Head = HostHead(From, To, kIp4ProtocolIcmp);
    TplGuard Guard(TPL_CALLBACK);
    // The packet is handed over with the call: nothing here frees it afterwards, whatever the
    // status.
    return Ip4IcmpInput(Service, &Head, Payload(Message));
  }

  static std::vector<uint8_t> Echo(uint8_t Type, uint16_t Id, uint16_t Seq, size_t DataSize,
                                   bool WithChecksum = true) {
    std::vector<uint8_t> M = {Type, 0, 0, 0, 0, 0, 0, 0};
    StoreBe16(&M[4], Id);
    StoreBe16(&M[6], Seq);
    for (size_t I = 0; I < DataSize; I++) M.push_back(uint8_t(I * 7 + 3));
    if (WithChecksum) SetChecksum(M, 2);
    return M;
  }

  // An ICMP error of Type quoting a datagram from Source to Destination
  // (of Protocol), with Fourth as bytes 4 to 7.
  static std::vector<uint8_t> Error(uint8_t Type, uint8_t Code, UINT32 Fourth, UINT32 Source, UINT32 Destination,
                                    uint8_t Protocol = 17, size_t QuotedData = 8) {
    std::vector<uint8_t> M = {Type, Code, 0, 0, 0, 0, 0, 0};
    StoreBe32(&M[4], Fourth);
    std::vector<uint8_t> Quoted = BuildDatagram(Source, Destination, Protocol, std::vector<uint8_t>(QuotedData, 0));
    M.insert(M.end(), Quoted.begin(), Quoted.end());
    SetChecksum(M, 2);
    return M;
  }
};

TEST_F(Ip4IcmpTest, MalformedMessagesAreDropped) {
  AssignAddress();
  std::vector<uint8_t> WrongSum = Echo(kIcmpEchoRequest, 1, 1, 16);
  // Flips one bit of the finished checksum and leaves the rest of the message valid.
  WrongSum[2] ^= 0x40;
  std::vector<uint8_t> ShortQuery = Echo(kIcmpEchoRequest, 1, 1, 0);
  ShortQuery.resize(7);
  // The checksum is made to fit the shortened message, so its length is the only thing wrong with
  // it.
  SetChecksum(ShortQuery, 2);
  std::vector<uint8_t> Unreachable27 = Error(3, 1, 0, kOurIp, kPeerIp);
  // One byte less than the 8-byte ICMP header and a 20-byte IPv4 header need together. Again the
  // checksum is redone, so that only the length can cause the rejection.
  Unreachable27.resize(27);
  SetChecksum(Unreachable27, 2);
  // The two messages with a bad type carry correct checksums: the only nonzero word of type 17 is
  // 1100, which inverts to EEFF, and for type 1 it is 0100, which gives FEFF. The type alone is
  // therefore what gets them refused.
  struct Case {
    const char *Name;
    std::vector<uint8_t> Message;
  } Cases[] = {
      {"3 bytes", {8, 0, 0}},
      {"type 17", {17, 0, 0xEE, 0xFF, 0, 0, 0, 0}},
      {"type 1 (invalid class)", {1, 0, 0xFE, 0xFF, 0, 0, 0, 0}},
      {"wrong checksum", WrongSum},
      {"query of 7 bytes", ShortQuery},
      {"error of 27 bytes", Unreachable27},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Input(C.Message), EFI_INVALID_PARAMETER);
  }
  // Leaves a full simulated second for a reply that should not come.
  Run(std::chrono::seconds(1));
  EXPECT_TRUE(TakeDatagrams(kIp4ProtocolIcmp).empty());
}

TEST_F(Ip4IcmpTest, EchoRequestIsAnswered) {
  AssignAddress();
  // A checksum field of 0 is taken as no checksum, so that request is answered too.
  for (bool WithChecksum : {true, false}) {
    SCOPED_TRACE(WithChecksum ? "checksum set" : "checksum field 0");
    std::vector<uint8_t> Request = Echo(kIcmpEchoRequest, 0x1234, 7, 56, WithChecksum);
    ASSERT_EQ(Input(Request), EFI_SUCCESS);
    Run(std::chrono::milliseconds(50));
    std::vector<Datagram> Replies = TakeDatagrams(kIp4ProtocolIcmp);
    ASSERT_EQ(Replies.size(), 1u);
    const Datagram &R = Replies[0];
    EXPECT_EQ(R.Destination, kPeerIp);
    EXPECT_EQ(R.Source, kOurIp);
    EXPECT_EQ(R.Ttl, 64);
    EXPECT_TRUE(R.Options.empty());
    EXPECT_TRUE(R.HeaderChecksumOk);
    EXPECT_EQ(R.DestinationMac, kPeerMac);
    // The 8-byte header and the 56 data bytes of the request.
    ASSERT_EQ(R.Payload.size(), 64u);
    EXPECT_EQ(R.Payload[0], kIcmpEchoReply);
    // The reply carries a correct checksum of its own, even when the request had none.
    EXPECT_EQ(Checksum(R.Payload.data(), R.Payload.size()), 0);
    // Identifier, sequence and data come back unchanged.
    EXPECT_TRUE(std::equal(R.Payload.begin() + 4, R.Payload.end(), Request.begin() + 4));
  }
}

TEST_F(Ip4IcmpTest, EchoWithoutAddressOrMemoryIsNotAnswered) {
  // No configured interface: output has nowhere to send.
  EXPECT_EQ(Input(Echo(kIcmpEchoRequest, 1, 1, 8)), EFI_NO_MAPPING);
  // From here on output has an address to send from, so the next request can fail only for lack of
  // memory.
  AssignAddress();
  {
    Ip4Head Head = HostHead(kPeerIp, kOurIp, kIp4ProtocolIcmp);
    // Packet and header are built by hand rather than through Input, because the packet must be
    // allocated before the failure is armed. Otherwise the failure would hit the test's own
    // buffer.
    NetBuffer *Request = Payload(Echo(kIcmpEchoRequest, 1, 2, 8));
    TplGuard Guard(TPL_CALLBACK);
    Fw->FailAllocation(1);  // the reply's copy
    EXPECT_EQ(Ip4IcmpInput(Service, &Head, Request), EFI_OUT_OF_RESOURCES);
  }
  Run(std::chrono::milliseconds(50));
  EXPECT_TRUE(TakeDatagrams(kIp4ProtocolIcmp).empty());
}

// Redirects change only the cache entries of instances on the interface
// the quoted datagram left by, and only when the sender is our next hop.
class Ip4RedirectTest : public Ip4IcmpTest {
 protected:
  static constexpr UINT32 kRouter = Ip(192, 168, 1, 1);
  static constexpr UINT32 kBetter = Ip(192, 168, 1, 2);
  // Outside the subnet, so datagrams to it need a gateway and get a cache entry that a redirect
  // can change.
  static constexpr UINT32 kFar = Ip(10, 0, 0, 5);

  void SetUp() override {
    Ip4IcmpTest::SetUp();
    AssignAddress();
    // A bare instance rather than a child from CreateChild: it has only the fields that redirect
    // handling needs, and the rest are 0. It is not in Children, so this fixture has to unlink it
    // and free its table itself.
    std::memset(&Child, 0, sizeof(Child));
    Child.Service = Service;
    Child.Interface = Service->DefaultInterface;
    Child.InstanceRoutes = Ip4RouteTableCreate();
    ASSERT_NE(Child.InstanceRoutes, nullptr);
    ASSERT_EQ(Ip4RouteAdd(Child.InstanceRoutes, 0, 0, kRouter), EFI_SUCCESS);
    // Redirects reach instances through this list of the interface.
    InsertTailList(&Service->DefaultInterface->IpInstances, &Child.InterfaceLink);
    Ip4RouteCacheEntry *Entry = Ip4RouteLookup(Child.InstanceRoutes, kFar, kOurIp, nullptr);
    ASSERT_NE(Entry, nullptr);
    ASSERT_EQ(Entry->NextHop, kRouter);
    Ip4RouteCacheEntryRelease(Entry);
  }
  void TearDown() override {
    if (Child.InstanceRoutes != nullptr) {
      // Child is part of the fixture, so it has to leave the interface's list before the base
      // TearDown destroys the service that owns the interface.
      RemoveEntryList(&Child.InterfaceLink);
      Ip4RouteTableRelease(Child.InstanceRoutes);
    }
    Ip4IcmpTest::TearDown();
  }
  // Finds without creating, unlike Ip4RouteLookup, so asking does not change the cache. 0 means
  // there is no entry. The hop is copied out before the reference is released.
  UINT32 CachedNextHop(UINT32 Dst) {
    Ip4RouteCacheEntry *Entry = Ip4RouteCacheFind(Child.InstanceRoutes, Dst, kOurIp);
    if (Entry == nullptr) return 0;
    UINT32 NextHop = Entry->NextHop;
    Ip4RouteCacheEntryRelease(Entry);
    return NextHop;
  }

  Ip4Instance Child;
};

TEST_F(Ip4RedirectTest, OnlyFromTheCurrentNextHopToAHostOfTheSubnet) {
  // Every refused case expects the entry to still point to kRouter, so the one redirect that is
  // accepted has to come last: after it the current next hop is kBetter, and kRouter would no
  // longer be the right sender.
  struct Case {
    const char *Name;
    UINT32 From;
    UINT32 Gateway;
    UINT32 QuotedSource;
    UINT32 Expected;
  } Cases[] = {
      {"from another host", kOtherIp, kBetter, kOurIp, kRouter},
      {"gateway off the subnet", kRouter, Ip(10, 0, 0, 1), kOurIp, kRouter},
      {"gateway is the subnet broadcast", kRouter, Ip(192, 168, 1, 255), kOurIp, kRouter},
      {"gateway is our own address", kRouter, kOurIp, kOurIp, kRouter},
      {"quoted datagram not ours", kRouter, kBetter, Ip(192, 168, 1, 99), kRouter},
      {"from the next hop", kRouter, kBetter, kOurIp, kBetter},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_STATUS Status = Input(Error(kIcmpRedirect, 1, C.Gateway, C.QuotedSource, kFar), C.From);
    // A redirect from a host that is not the next hop is ignored with success, while a bad gateway
    // or a quoted source that is not ours is an error. The condition groups as (accepted or from
    // another host), then picks the status.
    EXPECT_EQ(Status, C.Expected == kBetter || C.From == kOtherIp ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    EXPECT_EQ(CachedNextHop(kFar), C.Expected);
  }
  // The routes themselves and destinations not yet cached stay.
  EXPECT_EQ(CachedNextHop(Ip(10, 0, 0, 6)), 0u);
  Ip4RouteCacheEntry *Entry = Ip4RouteLookup(Child.InstanceRoutes, Ip(10, 0, 0, 6), kOurIp, nullptr);
  ASSERT_NE(Entry, nullptr);
  EXPECT_EQ(Entry->NextHop, kRouter);
  Ip4RouteCacheEntryRelease(Entry);
}

}  // namespace

// Through the frame path, with children instead of direct input.
class Ip4IcmpFrameTest : public Ip4IcmpTest {
 protected:
  void TearDown() override {
    // Received data belongs to the driver until its recycle event is signalled, so completed
    // receives are returned before the children go. Tokens that are still pending have no data to
    // return.
    for (auto &[Ip4, Token] : Posted) {
      if (Token->Status == EFI_SUCCESS || Token->Status == EFI_ICMP_ERROR) {
        BS()->SignalEvent(Token->Packet.RxData->RecycleSignal);
      }
    }
    // Comes before the events are closed, since a pending receive still refers to the event of its
    // token.
    DestroyChildren();
    for (EFI_EVENT E : Events) BS()->CloseEvent(E);
    Ip4IcmpTest::TearDown();
  }
  void FromPeer(const std::vector<uint8_t> &Icmp) {
    Remote->SendEthernet(kNicMac, hostfw::net::kEtherTypeIpv4, BuildDatagram(kPeerIp, kOurIp, kIp4ProtocolIcmp, Icmp));
    // Time for the frame to pass through the network stack and for receive tokens to complete.
    Run(std::chrono::milliseconds(100));
  }
  EFI_IP4_COMPLETION_TOKEN *PostReceive(EFI_IP4_PROTOCOL *Ip4) {
    // The token lives on the heap because the driver keeps its address; it must not move when
    // Posted grows.
    auto Token = std::make_unique<EFI_IP4_COMPLETION_TOKEN>();
    *Token = {};
    // Marks the token as pending, so a test can tell "nothing arrived" from any completion status.
    Token->Status = EFI_NOT_READY;
    // The notify function is empty: tests look at the token's status after time has advanced and
    // do not wait for the event.
    EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr, &Token->Event),
              EFI_SUCCESS);
    Events.push_back(Token->Event);
    EXPECT_EQ(Ip4->Receive(Ip4, Token.get()), EFI_SUCCESS);
    Posted.emplace_back(Ip4, std::move(Token));
    return Posted.back().second.get();
  }
  std::vector<std::pair<EFI_IP4_PROTOCOL *, std::unique_ptr<EFI_IP4_COMPLETION_TOKEN>>> Posted;
  std::vector<EFI_EVENT> Events;
};

TEST_F(Ip4IcmpFrameTest, PingOfAFixedAddressChild) {
  // No address on the default interface: only the child's own interface
  // knows the link, and the reply must still find its way.
  FixedChild(kOurIp);
  std::vector<uint8_t> Request = Echo(kIcmpEchoRequest, 0x77, 1, 56);
  FromPeer(Request);
  // The reply waits for ARP; the peer answers it.
  auto Frame = Remote->WaitFor(
      [](const hostfw::net::Frame &F) {
        auto D = ParseDatagram(F);
        return D && D->Protocol == kIp4ProtocolIcmp;
      },
      std::chrono::seconds(2));
  ASSERT_TRUE(Frame);
  std::vector<Datagram> Replies = {*ParseDatagram(*Frame)};
  // Another second, in which a duplicate reply would show up.
  Run(std::chrono::seconds(1));
  EXPECT_TRUE(TakeDatagrams(kIp4ProtocolIcmp).empty());  // one reply only
  EXPECT_EQ(Replies[0].Source, kOurIp);
  EXPECT_EQ(Replies[0].Destination, kPeerIp);
  ASSERT_EQ(Replies[0].Payload.size(), Request.size());
  EXPECT_EQ(Replies[0].Payload[0], kIcmpEchoReply);
  EXPECT_TRUE(std::equal(Replies[0].Payload.begin() + 4, Replies[0].Payload.end(), Request.begin() + 4));
}

TEST_F(Ip4IcmpFrameTest, ErrorsAndQueriesReachTheInstancesThatTakeThem) {
  EFI_IP4_PROTOCOL *Udp = FixedChild(kOurIp, 17);
  EFI_IP4_PROTOCOL *Deaf = NewChild();
  EFI_IP4_CONFIG_DATA Config = FixedConfig(kOurIp, kMask, 17);
  // The one difference from the first child, so a different outcome can only come from this flag.
  Config.AcceptIcmpErrors = FALSE;
  ASSERT_EQ(Deaf->Configure(Deaf, &Config), EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Icmp = FixedChild(kOurIp, kIp4ProtocolIcmp);
  EFI_IP4_COMPLETION_TOKEN *UdpToken = PostReceive(Udp);
  EFI_IP4_COMPLETION_TOKEN *DeafToken = PostReceive(Deaf);
  EFI_IP4_COMPLETION_TOKEN *IcmpToken = PostReceive(Icmp);

  // 27 bytes are too few for an error message.
  std::vector<uint8_t> Short = Error(3, 3, 0, kOurIp, kPeerIp, 17);
  Short.resize(27);
  SetChecksum(Short, 2);
  FromPeer(Short);
  EXPECT_EQ(UdpToken->Status, EFI_NOT_READY);
  EXPECT_EQ(IcmpToken->Status, EFI_NOT_READY);

  std::vector<uint8_t> Unreachable = Error(3, 3, 0, kOurIp, kPeerIp, 17);
  FromPeer(Unreachable);
  EXPECT_EQ(UdpToken->Status, EFI_ICMP_ERROR);
  ASSERT_NE(UdpToken->Packet.RxData, nullptr);
  // The instance gets the whole ICMP message, 8 + 20 + 8 = 36 bytes, not just the quoted part.
  EXPECT_EQ(UdpToken->Packet.RxData->DataLength, Unreachable.size());
  EXPECT_EQ(DeafToken->Status, EFI_NOT_READY);
  EXPECT_EQ(IcmpToken->Status, EFI_ICMP_ERROR);  // an ICMP instance sees every message

  // A timestamp request goes to instances as a query and is not answered.
  EFI_IP4_COMPLETION_TOKEN *Next = PostReceive(Icmp);
  // Twelve data bytes after the 8-byte header, the room for the three timestamps of such a
  // message.
  std::vector<uint8_t> Timestamp = Echo(kIcmpTimestamp, 5, 6, 12);
  // Empties the peer's queue, so the check at the end concerns the timestamp request alone.
  TakeDatagrams(kIp4ProtocolIcmp);
  FromPeer(Timestamp);
  // A query completes the receive as ordinary data, in contrast to the EFI_ICMP_ERROR above.
  EXPECT_EQ(Next->Status, EFI_SUCCESS);
  ASSERT_NE(Next->Packet.RxData, nullptr);
  EXPECT_EQ(Next->Packet.RxData->DataLength, Timestamp.size());
  // The second child has seen neither the error, which it declined, nor the query, which is not of
  // its protocol.
  EXPECT_EQ(DeafToken->Status, EFI_NOT_READY);
  EXPECT_TRUE(TakeDatagrams(kIp4ProtocolIcmp).empty());
}

// A datagram from a source no host may have (a broadcast, a group, an
// address of ours, on any interface) is dropped before anything answers,
// delivers or keeps it; the same datagrams from a host get through.
TEST_F(Ip4IcmpFrameTest, DatagramsFromSourcesNoHostHasAreDropped) {
  constexpr UINT32 kSecond = Ip(10, 9, 0, 1);
  EFI_IP4_PROTOCOL *Udp = FixedChild(kOurIp, 17);
  FixedChild(kSecond, 17);  // a second interface, with its own subnet
  Run(std::chrono::seconds(1));
  Remote->Clear();
  struct Case {
    const char *Name;
    UINT32 Source;
    bool Host;
  } Cases[] = {
      {"limited broadcast", Ip(255, 255, 255, 255), false},
      {"all-routers group", Ip(224, 0, 0, 5), false},
      {"another group", Ip(239, 1, 2, 3), false},
      {"our subnet's broadcast", Ip(192, 168, 1, 255), false},
      {"the second subnet's broadcast", Ip(10, 9, 0, 255), false},
      {"our address", kOurIp, false},
      {"the second interface's address", kSecond, false},
      {"a host", kPeerIp, true},
  };
  uint16_t Id = 100;
  EFI_IP4_COMPLETION_TOKEN *Token = PostReceive(Udp);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Send = [&](uint8_t Protocol, const std::vector<uint8_t> &Payload, uint16_t Fragmentation = 0) {
      Remote->SendEthernet(kNicMac, hostfw::net::kEtherTypeIpv4,
                           BuildDatagram(C.Source, kOurIp, Protocol, Payload, 64, {}, ++Id, Fragmentation));
    };
    Send(kIp4ProtocolIcmp, Echo(kIcmpEchoRequest, 0x42, Id, 16));
    Send(17, std::vector<uint8_t>(16, 0x17));
    Send(17, std::vector<uint8_t>(64, 0x18), 0x2000);  // a first fragment
    Run(std::chrono::milliseconds(100));
    if (!C.Host) {
      EXPECT_EQ(Remote->Count(hostfw::net::IsFrom(kNicMac)), 0u);  // not even an ARP request
    }
    EXPECT_EQ(TakeDatagrams(kIp4ProtocolIcmp).size(), C.Host ? 1u : 0u);
    EXPECT_EQ(Token->Status, C.Host ? EFI_SUCCESS : EFI_NOT_READY);
    EXPECT_EQ(Service->ReassemblyTable.Count, C.Host ? 1u : 0u);
    Remote->Clear();
  }
}
