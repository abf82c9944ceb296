// The DHCP4 driver in the simulator above UDP4 and Ravonet, all three
// started as images and bound through the driver model, with the scripted
// DHCP server on the segment: the binding and its children, every
// function of EFI_DHCP4_PROTOCOL and its rules, the datagrams on the wire,
// and teardown in each order.
#include <gtest/gtest.h>

#include "dhcp4/Dhcp4Driver.h"
#include "dhcp4/Dhcp4Io.h"
#include "dhcp4/Dhcp4Option.h"
#include "hostfw/dhcp/DhcpServer.h"
#include "tests/dhcp4/Dhcp4Packets.h"
#include "tests/udp4/Udp4World.h"

namespace {

using namespace udp4world;
using dhcp4test::Bytes;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The first octet, 0x02, marks a locally administered unicast address, so it cannot collide with a
// vendor's.
constexpr Mac kServerMac = {0x02, 0, 0, 0, 0, 0x67};
constexpr Ipv4 kServerIp = {192, 168, 10, 1};
// The lease these tests expect from the scripted server. The reboot and INFORM tests spell the
// same address out as literals, so a change here has to be made there too.
constexpr Ipv4 kOffered = {192, 168, 10, 50};

// Each one lives on the heap, because its event keeps the address as the notification context. It
// has to stay in place until TearDown closes the event and deletes it.
struct Counter {
  EFI_EVENT Event = nullptr;
  int Signals = 0;
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { static_cast<Counter *>(Context)->Signals++; }
};

// The DHCP message type of a datagram's payload, 0 when it has none.
uint8_t MessageType(const std::vector<uint8_t> &Payload) {
  // The parser takes an EFI_DHCP4_PACKET, which begins with two 32-bit fields, Size and Length,
  // that a datagram lacks. Eight bytes are put in front of the payload and filled in: a payload of
  // 300 bytes gets Size 308 and Length 300.
  Bytes Image(8, 0);
  Image.insert(Image.end(), Payload.begin(), Payload.end());
  uint32_t Size = (uint32_t)Image.size(), Length = (uint32_t)Payload.size();
  std::memcpy(Image.data(), &Size, 4);
  std::memcpy(Image.data() + 4, &Length, 4);
  // Goes in as the capacity of List and comes back as the number of options found, which bounds
  // the loop.
  uint32_t Count = 64;
  EFI_DHCP4_PACKET_OPTION *List[64];
  if (Dhcp4ParseOptions(dhcp4test::AsPacket(Image), &Count, List) != EFI_SUCCESS) return 0;
  for (uint32_t I = 0; I < Count; I++) {
    // The length is checked before Data[0] is read, so a message type option of the wrong size
    // counts as none.
    if (List[I]->OpCode == DHCP4_TAG_MSG_TYPE && List[I]->Length == 1) return List[I]->Data[0];
  }
  return 0;
}

// Gives each test a fresh world with one host, a scripted server on its segment and the service
// binding found on the host's NIC. Tests that unload an image must fetch Binding again before they
// create another child or end the round.
class Dhcp4DriverTest : public ::testing::Test {
 protected:
  // Called from SetUp and not from a constructor, so a derived fixture's override takes effect.
  virtual hostfw::Options WorldOptions() { return hostfw::Options(); }

  void SetUp() override {
    W = std::make_unique<World>(1, 1500, WorldOptions());
    // A complaint from the firmware fails the running test but does not stop it, so the checks
    // after it still run.
    W->Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
    ASSERT_TRUE(W->Ok);
    // Needs the world's segment, so the world must exist first.
    Server = std::make_unique<hostfw::dhcp::DhcpServer>(*W->Seg, kServerMac, kServerIp);
    VOID *Interface = nullptr;
    // Succeeds only once the DHCP4 driver has bound to the NIC, so every test starts with the
    // service in place.
    ASSERT_EQ(BS()->HandleProtocol(Nic(), &gEfiDhcp4ServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
    Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
  }

  // Order matters here. Events are closed while boot services still exist, the server leaves the
  // segment before the world shuts down, and leaks are counted after the shutdown but before the
  // world is gone. Tests may leave children behind: unloading the images has to clean them up, and
  // the leak check proves it.
  void TearDown() override {
    for (Counter *C : Counters) {
      BS()->CloseEvent(C->Event);
      delete C;
    }
    Server.reset();
    W->Shutdown();
    EXPECT_EQ(W->StackUnloaded, EFI_SUCCESS);
    EXPECT_EQ(W->RavonetUnloaded, EFI_SUCCESS);
    EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
    W.reset();
  }

  EFI_BOOT_SERVICES *BS() { return W->BS(); }
  EFI_HANDLE Nic() { return W->Hosts[0].Nic->Handle(); }

  EFI_DHCP4_PROTOCOL *NewChild(EFI_HANDLE *Handle = nullptr) {
    // A null handle asks CreateChild to make a new one, rather than to install the protocol on an
    // existing handle.
    EFI_HANDLE H = nullptr;
    if (Binding->CreateChild(Binding, &H) != EFI_SUCCESS) return nullptr;
    VOID *Interface = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(H, &gEfiDhcp4ProtocolGuid, &Interface), EFI_SUCCESS);
    if (Handle != nullptr) *Handle = H;
    return static_cast<EFI_DHCP4_PROTOCOL *>(Interface);
  }

  Counter *NewCounter() {
    auto *C = new Counter;
    EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Counter::Notify, C, &C->Event), EFI_SUCCESS);
    Counters.push_back(C);
    return C;
  }

  // A configuration asking for mask, router and DNS servers, with the
  // given tries (none: the driver's).
  EFI_STATUS Configure(EFI_DHCP4_PROTOCOL *Dhcp, std::vector<UINT32> Tries = {}, EFI_IPv4_ADDRESS Client = {}) {
    // The configuration holds only a pointer to the timeouts, so they are moved into the fixture
    // and outlive this call, until the next Configure replaces them. {2, 2} means two tries of 2 s
    // for DISCOVER and the same for REQUEST; an empty list gives a count of 0 and a null pointer.
    Timeouts = std::move(Tries);
    EFI_DHCP4_CONFIG_DATA Config{};
    Config.DiscoverTryCount = Config.RequestTryCount = (UINT32)Timeouts.size();
    Config.DiscoverTimeout = Config.RequestTimeout = Timeouts.empty() ? nullptr : Timeouts.data();
    Config.ClientAddress = Client;
    Config.OptionCount = 1;
    Config.OptionList = RequestList;
    return Dhcp->Configure(Dhcp, &Config);
  }

  // Asks the driver anew at each call, so a test can compare the state before and after a step.
  EFI_DHCP4_MODE_DATA Mode(EFI_DHCP4_PROTOCOL *Dhcp) {
    EFI_DHCP4_MODE_DATA M{};
    EXPECT_EQ(Dhcp->GetModeData(Dhcp, &M), EFI_SUCCESS);
    return M;
  }

  // A child bound by the scripted server.
  EFI_DHCP4_PROTOCOL *Bound() {
    EFI_DHCP4_PROTOCOL *Dhcp = NewChild();
    if (Dhcp == nullptr || Configure(Dhcp) != EFI_SUCCESS) return nullptr;
    Counter *Done = NewCounter();
    if (Dhcp->Start(Dhcp, Done->Event) != EFI_SUCCESS) return nullptr;
    // Runs the simulation until the event fires or 10 s have passed. Either way the state decides
    // the result, because the event says only that the exchange has ended and not how.
    W->RunUntil([&] { return Done->Signals > 0; }, seconds(10));
    return Mode(Dhcp).State == Dhcp4Bound ? Dhcp : nullptr;
  }

  // What the server saw on the wire, DHCP datagrams only.
  std::vector<UdpView> ServerDatagrams() {
    // Holds everything since the test began, in order of arrival. After Bound, the DISCOVER is at
    // index 0 and the REQUEST at 1, and later traffic follows from index 2.
    std::vector<UdpView> Out;
    for (UdpView &U : UdpDatagrams(Server->Host().Received())) {
      if (U.DestinationPort == 67) Out.push_back(U);
    }
    return Out;
  }

  // Declared before Server, so that it is destroyed after it: the server works on this world's
  // segment.
  std::unique_ptr<World> W;
  std::unique_ptr<hostfw::dhcp::DhcpServer> Server;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  std::vector<Counter *> Counters;
  std::vector<UINT32> Timeouts;
  // One option as it goes on the wire: the tag, the length 3, then the codes 1 for the mask, 3 for
  // the router and 6 for DNS. RequestList points into these bytes, so they must be declared first
  // and never resized.
  Bytes RequestBytes = {DHCP4_TAG_PARA_LIST, 3, 1, 3, 6};
  EFI_DHCP4_PACKET_OPTION *RequestList[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(RequestBytes.data())};
};

// ---- The exchange over the stack ----------------------------------------------------

TEST_F(Dhcp4DriverTest, StartBindsAgainstTheServerWithDatagramsAClientSends) {
  EFI_DHCP4_PROTOCOL *Dhcp = Bound();
  ASSERT_NE(Dhcp, nullptr);
  EFI_DHCP4_MODE_DATA M = Mode(Dhcp);
  EXPECT_EQ(Wire(M.ClientAddress), kOffered);
  EXPECT_EQ(Wire(M.ServerAddress), kServerIp);
  EXPECT_EQ(Wire(M.RouterAddress), kServerIp);
  EXPECT_EQ(Wire(M.SubnetMask), (Ipv4{255, 255, 255, 0}));
  EXPECT_EQ(M.LeaseTime, 3600u);
  EXPECT_EQ(std::memcmp(M.ClientMacAddress.Addr, W->Hosts[0].Nic->Address().data(), 6), 0);
  EXPECT_EQ(M.ConfigData.OptionCount, 1u);
  ASSERT_NE(M.ReplyPacket, nullptr);
  UINT32 Count = 0;
  // A count of 0 with no list asks how many options there are. The call fails with
  // EFI_BUFFER_TOO_SMALL and leaves the number in Count.
  EXPECT_EQ(Dhcp->Parse(Dhcp, M.ReplyPacket, &Count, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_GE(Count, 5u);
  EXPECT_EQ(Server->ParameterList(), Bytes({1, 3, 6}));
  // DISCOVER and REQUEST from 0.0.0.0:68 to the broadcast address, with a
  // checksum, and the broadcast flag that makes the server answer so.
  std::vector<UdpView> Sent = ServerDatagrams();
  // Stops the test here if the count is off, since Sent[0] and Sent[1] are read below.
  ASSERT_EQ(Sent.size(), 2u);
  for (const UdpView &U : Sent) {
    EXPECT_EQ(U.Source, (Ipv4{0, 0, 0, 0}));
    EXPECT_EQ(U.Destination, (Ipv4{255, 255, 255, 255}));
    EXPECT_EQ(U.SourcePort, 68);
    EXPECT_TRUE(U.ChecksumGood);
    EXPECT_EQ(U.Ttl, 64);
    // Fatal, because the next check reads byte 10 of the payload.
    ASSERT_GE(U.Data.size(), 300u);
    // Byte 10 is the high byte of the flags: it follows op, htype, hlen and hops (4 bytes), xid
    // (4) and secs (2). Its top bit is the broadcast flag.
    EXPECT_EQ(U.Data[10] & 0x80, 0x80);
  }
  EXPECT_EQ(MessageType(Sent[0].Data), DHCP4_MSG_DISCOVER);
  EXPECT_EQ(MessageType(Sent[1].Data), DHCP4_MSG_REQUEST);
}

TEST_F(Dhcp4DriverTest, BlockingStartAgainstASilentServerTimesOutWithinItsTries) {
  Server->Script().Silent = true;
  EFI_DHCP4_PROTOCOL *Dhcp = NewChild();
  ASSERT_NE(Dhcp, nullptr);
  ASSERT_EQ(Configure(Dhcp, {2, 2}), EFI_SUCCESS);
  hostfw::Ticks Before = W->Fw->Now();
  // Without an event Start blocks and returns the outcome of the whole exchange.
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_TIMEOUT);
  double Spent = (double)(W->Fw->Now() - Before) / hostfw::kTicksPerSecond;
  // Measured on the simulated clock. Two tries of 2 s come to 4 s nominally, and the bounds leave
  // about 2 s on either side.
  EXPECT_GE(Spent, 2.0);
  EXPECT_LE(Spent, 6.1);
  EXPECT_EQ(Server->Discovers(), 2u);
  EXPECT_EQ(Mode(Dhcp).State, Dhcp4Init);
  // It may start again.
  Server->Script().Silent = false;
  // No Configure comes before this: a timeout leaves the child in Dhcp4Init with its configuration
  // kept, not in Dhcp4Stopped.
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp).State, Dhcp4Bound);
}

TEST_F(Dhcp4DriverTest, RenewRebindAndReleaseReachTheServer) {
  EFI_DHCP4_PROTOCOL *Dhcp = Bound();
  ASSERT_NE(Dhcp, nullptr);
  // Binding already cost one REQUEST, so the renewal and the rebinding are counted from here.
  uint64_t Requests = Server->Requests();
  EXPECT_EQ(Dhcp->RenewRebind(Dhcp, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->RenewRebind(Dhcp, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Server->Requests(), Requests + 2);
  EXPECT_EQ(Mode(Dhcp).State, Dhcp4Bound);
  EXPECT_EQ(Dhcp->Release(Dhcp), EFI_SUCCESS);
  // Gives the release time to cross the segment before the server's datagrams are read.
  W->Run(milliseconds(50));
  EXPECT_EQ(Mode(Dhcp).State, Dhcp4Init);
  EXPECT_EQ(Mode(Dhcp).ReplyPacket, nullptr);
  // Renewal unicast from the leased address, rebinding broadcast from it,
  // the release unicast to the server.
  std::vector<UdpView> Sent = ServerDatagrams();
  // DISCOVER, REQUEST, renewal, rebinding and release, at indexes 0 to 4.
  ASSERT_EQ(Sent.size(), 5u);
  EXPECT_EQ(Sent[2].Source, kOffered);
  EXPECT_EQ(Sent[2].Destination, kServerIp);
  EXPECT_EQ(Sent[3].Source, kOffered);
  EXPECT_EQ(Sent[3].Destination, (Ipv4{255, 255, 255, 255}));
  EXPECT_EQ(MessageType(Sent[4].Data), DHCP4_MSG_RELEASE);
  EXPECT_EQ(Sent[4].Source, kOffered);
  EXPECT_EQ(Sent[4].Destination, kServerIp);
  for (const UdpView &U : Sent) EXPECT_TRUE(U.ChecksumGood);
  // With the lease given up there is nothing left to release or renew.
  EXPECT_EQ(Dhcp->Release(Dhcp), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dhcp->RenewRebind(Dhcp, FALSE, nullptr), EFI_ACCESS_DENIED);
}

TEST_F(Dhcp4DriverTest, ARebootAsksForTheKnownAddressFirst) {
  EFI_DHCP4_PROTOCOL *Dhcp = NewChild();
  ASSERT_NE(Dhcp, nullptr);
  // A client address in the configuration leads to Dhcp4InitReboot instead of Dhcp4Init. Start
  // then goes straight to a REQUEST for that address, which is why the server counts no DISCOVER.
  ASSERT_EQ(Configure(Dhcp, {}, EFI_IPv4_ADDRESS{{192, 168, 10, 50}}), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp).State, Dhcp4InitReboot);
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Server->Discovers(), 0u);
  EXPECT_EQ(Server->Requests(), 1u);
  EXPECT_EQ(Wire(Mode(Dhcp).ClientAddress), kOffered);
}

// ---- The protocol's rules --------------------------------------------------------------

TEST_F(Dhcp4DriverTest, ConfigureRefusesBadConfigurationsBeforeAnythingChanges) {
  EFI_DHCP4_PROTOCOL *Dhcp = NewChild();
  ASSERT_NE(Dhcp, nullptr);
  // Zero and Huge lie just outside the allowed range, Huge by a single second. One is a valid
  // timeout but a single element, so in the case of too many tries the count has to be refused
  // before the list is walked.
  UINT32 Zero[1] = {0}, Huge[1] = {kDhcp4MaxTimeout + 1}, One[1] = {1};
  // This Server is the bytes of a server identifier option and hides the fixture's Server within
  // this test.
  Bytes Pad = {0, 0}, Type = {53, 1, 1}, Server = {54, 4, 1, 2, 3, 4};
  EFI_DHCP4_PACKET_OPTION *PadList[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Pad.data())};
  EFI_DHCP4_PACKET_OPTION *TypeList[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Type.data())};
  EFI_DHCP4_PACKET_OPTION *ServerList[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Server.data())};
  EFI_DHCP4_PACKET_OPTION *NullList[] = {nullptr};
  // Five options, each legal by itself: tag 60, length 255 and 255 bytes of data, 257 bytes in
  // all. Together they take 1285 bytes, and with the 236-byte header and the 4-byte cookie the
  // message would already be 1525 bytes, more than a 1500-byte packet holds.
  std::vector<Bytes> Big(5, Bytes(257, 60));
  std::vector<EFI_DHCP4_PACKET_OPTION *> BigList;
  for (Bytes &B : Big) {
    B[1] = 255;
    // Big has its final size by now, so the pointers stay good for the rest of the test.
    BigList.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(B.data()));
  }
  struct Case {
    const char *Name;
    std::function<void(EFI_DHCP4_CONFIG_DATA &)> Break;
  };
  const Case Cases[] = {
      {"tries without timeouts", [](EFI_DHCP4_CONFIG_DATA &C) { C.DiscoverTryCount = 2; }},
      {"request tries without timeouts", [](EFI_DHCP4_CONFIG_DATA &C) { C.RequestTryCount = 1; }},
      {"a timeout of 0 s", [&](EFI_DHCP4_CONFIG_DATA &C) { C.DiscoverTryCount = 1, C.DiscoverTimeout = Zero; }},
      {"a timeout of more than an hour", [&](EFI_DHCP4_CONFIG_DATA &C) { C.RequestTryCount = 1, C.RequestTimeout = Huge; }},
      {"too many tries", [&](EFI_DHCP4_CONFIG_DATA &C) { C.DiscoverTryCount = kDhcp4MaxTries + 1, C.DiscoverTimeout = One; }},
      {"options without a list", [](EFI_DHCP4_CONFIG_DATA &C) { C.OptionCount = 1; }},
      {"a null option", [&](EFI_DHCP4_CONFIG_DATA &C) { C.OptionCount = 1, C.OptionList = NullList; }},
      {"a pad option", [&](EFI_DHCP4_CONFIG_DATA &C) { C.OptionCount = 1, C.OptionList = PadList; }},
      {"the message type", [&](EFI_DHCP4_CONFIG_DATA &C) { C.OptionCount = 1, C.OptionList = TypeList; }},
      {"the server identifier", [&](EFI_DHCP4_CONFIG_DATA &C) { C.OptionCount = 1, C.OptionList = ServerList; }},
      {"options beyond a frame", [&](EFI_DHCP4_CONFIG_DATA &C) { C.OptionCount = 5, C.OptionList = BigList.data(); }},
      {"a multicast client address", [](EFI_DHCP4_CONFIG_DATA &C) { C.ClientAddress = {{224, 0, 0, 1}}; }},
      {"a broadcast client address", [](EFI_DHCP4_CONFIG_DATA &C) { C.ClientAddress = {{255, 255, 255, 255}}; }},
      {"a loopback client address", [](EFI_DHCP4_CONFIG_DATA &C) { C.ClientAddress = {{127, 0, 0, 1}}; }},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    // Starts from zero for each case, so nothing carries over from the one before.
    EFI_DHCP4_CONFIG_DATA Config{};
    K.Break(Config);
    EXPECT_EQ(Dhcp->Configure(Dhcp, &Config), EFI_INVALID_PARAMETER);
    // A refusal must leave the child unconfigured, which also gives the next case the same
    // starting point.
    EXPECT_EQ(Mode(Dhcp).State, Dhcp4Stopped);
  }
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_NOT_STARTED);
}

TEST_F(Dhcp4DriverTest, OneChildAtATimeOwnsTheLease) {
  // Without answers the exchange stays in Dhcp4Selecting, where the rules between the two children
  // can be tried.
  Server->Script().Silent = true;
  EFI_DHCP4_PROTOCOL *First = NewChild();
  EFI_DHCP4_PROTOCOL *Second = NewChild();
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  ASSERT_EQ(Configure(First), EFI_SUCCESS);
  EXPECT_EQ(Configure(Second), EFI_ACCESS_DENIED);
  // The same call gives EFI_ALREADY_STARTED further down. The answer follows the service and not
  // the calling child: First has only configured here, while there its exchange is running.
  EXPECT_EQ(Second->Start(Second, nullptr), EFI_NOT_STARTED);
  Counter *Done = NewCounter();
  ASSERT_EQ(First->Start(First, Done->Event), EFI_SUCCESS);
  EXPECT_EQ(First->Start(First, Done->Event), EFI_ALREADY_STARTED);
  EXPECT_EQ(Second->Start(Second, nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Configure(First), EFI_ACCESS_DENIED);  // not while selecting
  // Every child reads the service's state; the configuration is the owner's.
  EXPECT_EQ(Mode(Second).State, Dhcp4Selecting);
  EXPECT_EQ(Mode(Second).ConfigData.OptionCount, 0u);
  EXPECT_EQ(Mode(First).ConfigData.OptionCount, 1u);
  EXPECT_EQ(Second->Stop(Second), EFI_SUCCESS);  // not its exchange
  EXPECT_EQ(Mode(First).State, Dhcp4Selecting);
  EXPECT_EQ(First->Stop(First), EFI_SUCCESS);
  EXPECT_EQ(Mode(First).State, Dhcp4Stopped);
  // Long enough for a forgotten retry timer to show itself as a second DISCOVER.
  W->Run(seconds(90));
  EXPECT_EQ(Done->Signals, 0);  // a stopped exchange completes nothing
  EXPECT_EQ(Server->Discovers(), 1u);
  // First's Stop gave up the service, so the child refused earlier may now configure it.
  EXPECT_EQ(Configure(Second), EFI_SUCCESS);
  // A null configuration gives the service up again and returns it to Dhcp4Stopped.
  EXPECT_EQ(Second->Configure(Second, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(Second).State, Dhcp4Stopped);
}

TEST_F(Dhcp4DriverTest, BuildAndParseWorkOnAnyChild) {
  EFI_DHCP4_PROTOCOL *Dhcp = NewChild();
  ASSERT_NE(Dhcp, nullptr);
  dhcp4test::PacketImage Seed;
  // Option 53 with value 1 is a DISCOVER, and 255 ends the list.
  Seed.Options = dhcp4test::Join({dhcp4test::Option(53, {1}), {255}});
  Bytes Image = Seed.Image();
  Bytes Vendor = dhcp4test::Option(60, {'x'});
  EFI_DHCP4_PACKET_OPTION *Append[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Vendor.data())};
  EFI_DHCP4_PACKET *Built = nullptr;
  // One option is announced but no list is given; the next call has the list but no seed packet.
  // Both are refused.
  EXPECT_EQ(Dhcp->Build(Dhcp, dhcp4test::AsPacket(Image), 0, nullptr, 1, nullptr, &Built), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp->Build(Dhcp, nullptr, 0, nullptr, 1, Append, &Built), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Dhcp->Build(Dhcp, dhcp4test::AsPacket(Image), 0, nullptr, 1, Append, &Built), EFI_SUCCESS);
  // Exactly as many slots as the built packet has options, since the end marker is not counted.
  UINT32 Count = 2;
  EFI_DHCP4_PACKET_OPTION *List[2];
  EXPECT_EQ(Dhcp->Parse(Dhcp, Built, &Count, List), EFI_SUCCESS);
  // The seed's message type is kept and the new option follows it.
  EXPECT_EQ(dhcp4test::Listing(List, Count), "53:1 60:1");
  EXPECT_EQ(Dhcp->Parse(Dhcp, Built, nullptr, List), EFI_INVALID_PARAMETER);
  // Build allocates the packet from pool and the caller frees it; otherwise the leak check in
  // TearDown fails.
  BS()->FreePool(Built);
}

TEST_F(Dhcp4DriverTest, TransmitReceiveCollectsTheRepliesOfItsTransaction) {
  EFI_DHCP4_PROTOCOL *Dhcp = NewChild();
  ASSERT_NE(Dhcp, nullptr);
  dhcp4test::PacketImage Discover;
  Discover.Op = 1;
  // The broadcast flag: this host has no address yet to which a reply could be unicast.
  Discover.Flags = 0x8000;
  Discover.Xid = 0x0BADCAFE;
  std::memcpy(Discover.Mac, W->Hosts[0].Nic->Address().data(), 6);
  Discover.Options = dhcp4test::Join({dhcp4test::Option(53, {DHCP4_MSG_DISCOVER}), {255}});
  Bytes Image = Discover.Image();
  EFI_DHCP4_LISTEN_POINT Listen{};  // 0.0.0.0:68
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Token{};
  Counter *Done = NewCounter();
  Token.CompletionEvent = Done->Event;
  Token.RemoteAddress = {{255, 255, 255, 255}};
  Token.ListenPointCount = 1;
  Token.ListenPoints = &Listen;
  Token.TimeoutValue = 2;
  Token.Packet = dhcp4test::AsPacket(Image);
  // The child was never configured, and TransmitReceive works all the same.
  ASSERT_EQ(Dhcp->TransmitReceive(Dhcp, &Token), EFI_SUCCESS);
  // The first request is still collecting, so the child takes no second one.
  EXPECT_EQ(Dhcp->TransmitReceive(Dhcp, &Token), EFI_NOT_READY);
  // Stops 100 ms short of the 2 s timeout; the 200 ms run after it goes 100 ms past.
  W->Run(milliseconds(1900));
  EXPECT_EQ(Done->Signals, 0);  // collects until the time is up
  W->Run(milliseconds(200));
  ASSERT_EQ(Done->Signals, 1);
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Token.ResponseCount, 1u);
  EFI_DHCP4_PACKET *Reply = Token.ResponseList;
  // Size covers the two leading 32-bit fields and the message, rounded up to a multiple of 8. A
  // message of 300 bytes needs 308 and so gets at least 312.
  EXPECT_EQ(Reply->Size % 8, 0u);
  EXPECT_GE(Reply->Size, Reply->Length + 8);
  EXPECT_EQ(Reply->Dhcp4.Header.Xid, dhcp4test::AsPacket(Image)->Dhcp4.Header.Xid);
  EXPECT_EQ(Reply->Dhcp4.Header.OpCode, 2);
  BS()->FreePool(Token.ResponseList);

  // Nothing answers a request to a silent server: EFI_TIMEOUT, no list.
  Server->Script().Silent = true;
  Token.TimeoutValue = 1;
  // Without an event the call blocks, and its return value carries the outcome.
  Token.CompletionEvent = nullptr;
  EXPECT_EQ(Dhcp->TransmitReceive(Dhcp, &Token), EFI_TIMEOUT);
  EXPECT_EQ(Token.ResponseCount, 0u);
  EXPECT_EQ(Token.ResponseList, nullptr);
  // Bad tokens are refused before anything leaves.
  size_t Sent = ServerDatagrams().size();
  // Each bad token is a fresh copy with a single field spoiled, so a refusal can be traced to that
  // field.
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Bad = Token;
  Bad.RemoteAddress = {};
  EXPECT_EQ(Dhcp->TransmitReceive(Dhcp, &Bad), EFI_INVALID_PARAMETER);
  Bad = Token;
  Bad.Packet = nullptr;
  EXPECT_EQ(Dhcp->TransmitReceive(Dhcp, &Bad), EFI_INVALID_PARAMETER);
  Bad = Token;
  // ListenPointCount is still 1, so the token promises a list it does not have.
  Bad.ListenPoints = nullptr;
  EXPECT_EQ(Dhcp->TransmitReceive(Dhcp, &Bad), EFI_INVALID_PARAMETER);
  // A well-formed listen point on a multicast address, hence EFI_UNSUPPORTED and not
  // EFI_INVALID_PARAMETER.
  EFI_DHCP4_LISTEN_POINT Group{{{239, 1, 1, 1}}, {}, 68};
  Bad = Token;
  Bad.ListenPoints = &Group;
  EXPECT_EQ(Dhcp->TransmitReceive(Dhcp, &Bad), EFI_UNSUPPORTED);
  EXPECT_EQ(ServerDatagrams().size(), Sent);
}

TEST_F(Dhcp4DriverTest, TransmitReceiveWithoutATimeoutEndsWhenTheRequestHasLeft) {
  // The child must hold a lease, because the token names no listen point and the request then
  // leaves from the leased address.
  EFI_DHCP4_PROTOCOL *Dhcp = Bound();
  ASSERT_NE(Dhcp, nullptr);
  dhcp4test::PacketImage Inform;
  Inform.Op = 1;
  Inform.Xid = 0x1234;
  Inform.ClientAddr = dhcp4test::Ip(192, 168, 10, 50);
  Inform.Options = dhcp4test::Join({dhcp4test::Option(53, {DHCP4_MSG_INFORM}), {255}});
  Bytes Image = Inform.Image();
  // The timeout stays 0 and the event null, so the call blocks only until the datagram is sent and
  // collects no replies.
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Token{};
  Token.RemoteAddress = {{192, 168, 10, 1}};
  Token.Packet = dhcp4test::AsPacket(Image);
  // No listen point: the leased address.
  EXPECT_EQ(Dhcp->TransmitReceive(Dhcp, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token.ResponseCount, 0u);
  std::vector<UdpView> Sent = ServerDatagrams();
  ASSERT_FALSE(Sent.empty());
  EXPECT_EQ(MessageType(Sent.back().Data), DHCP4_MSG_INFORM);
  EXPECT_EQ(Sent.back().Source, kOffered);
  EXPECT_EQ(Sent.back().Destination, kServerIp);
}

// ---- Teardown ----------------------------------------------------------------------------

TEST_F(Dhcp4DriverTest, DestroyingAChildInTheMiddleOfItsExchange) {
  Server->Script().Silent = true;
  EFI_HANDLE Handle = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp = NewChild(&Handle);
  ASSERT_NE(Dhcp, nullptr);
  ASSERT_EQ(Configure(Dhcp), EFI_SUCCESS);
  Counter *Done = NewCounter();
  ASSERT_EQ(Dhcp->Start(Dhcp, Done->Event), EFI_SUCCESS);
  // Lets the DISCOVER go out, so the child is destroyed while it waits for an offer.
  W->Run(milliseconds(10));
  ASSERT_EQ(Binding->DestroyChild(Binding, Handle), EFI_SUCCESS);
  EXPECT_FALSE(W->Fw->IsHandle(Handle));
  // Neither a handle already destroyed nor the NIC's own handle is a child of this service, and
  // both are refused alike.
  EXPECT_EQ(Binding->DestroyChild(Binding, Handle), EFI_UNSUPPORTED);
  EXPECT_EQ(Binding->DestroyChild(Binding, Nic()), EFI_UNSUPPORTED);
  // Read after the destruction: any DISCOVER in the next 60 s would come from a timer that
  // outlived its child.
  uint64_t Discovers = Server->Discovers();
  W->Run(seconds(60));
  EXPECT_EQ(Server->Discovers(), Discovers);
  EXPECT_EQ(Done->Signals, 0);
}

TEST_F(Dhcp4DriverTest, UnloadingEitherImageTakesTheServiceAndItsChildren) {
  for (bool Ravonet : {false, true}) {
    SCOPED_TRACE(Ravonet ? "Ravonet first" : "the network stack first");
    EFI_HANDLE Handle = nullptr;
    // An idle child beside the bound one, so that the unload has to take both kinds.
    ASSERT_NE(NewChild(&Handle), nullptr);
    EFI_DHCP4_PROTOCOL *Held = Bound();
    ASSERT_NE(Held, nullptr);
    // A reference, so that clearing it and loading the image again both update the world's own
    // field, which its shutdown relies on.
    EFI_HANDLE &Image = Ravonet ? W->RavonetImage : W->StackImage;
    ASSERT_EQ(BS()->UnloadImage(Image), EFI_SUCCESS);
    Image = nullptr;
    W->Children.clear();
    VOID *Interface = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(Nic(), &gEfiDhcp4ServiceBindingProtocolGuid, &Interface), EFI_UNSUPPORTED);
    EXPECT_FALSE(W->Fw->IsHandle(Handle));
    // Back as it was: Ravonet binds when the controller is connected, the
    // network stack's drivers as its image starts.
    if (Ravonet) {
      ASSERT_EQ(W->Fw->LoadImageByName("Ravonet", &W->RavonetImage), EFI_SUCCESS);
      ASSERT_EQ(BS()->StartImage(W->RavonetImage, nullptr, nullptr), EFI_SUCCESS);
      ASSERT_EQ(BS()->ConnectController(Nic(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    } else {
      ASSERT_EQ(hostfw::StartNetworkStack(*W->Fw, &W->StackImage), EFI_SUCCESS);
    }
    ASSERT_EQ(BS()->HandleProtocol(Nic(), &gEfiDhcp4ServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
    // The old interface went with the unloaded image. The next round creates its children through
    // this one.
    Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
    VOID *Udp = nullptr;
    ASSERT_EQ(BS()->HandleProtocol(Nic(), &gEfiUdp4ServiceBindingProtocolGuid, &Udp), EFI_SUCCESS);
    // The world keeps its own pointer to the UDP4 binding, which the unload made stale in the same
    // way.
    W->Hosts[0].Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Udp);
  }
}

// Pool memory freed at once, so that a write after free meets the
// sanitizer of the host-asan build.
class Dhcp4DriverTeardownTest : public Dhcp4DriverTest {
 protected:
  hostfw::Options WorldOptions() override {
    hostfw::Options Opts;
    Opts.QuarantineBytes = 0;
    return Opts;
  }
};

TEST_F(Dhcp4DriverTeardownTest, TokensUdp4StillHoldsOutliveTheService) {
  struct Case {
    const char *Name;
    bool Bound;  // a unicast renewal waiting for an ARP answer, else a DISCOVER on its way out
  };
  for (const Case &K : {Case{"a discover still to leave", false}, Case{"a renewal waiting for ARP", true}}) {
    SCOPED_TRACE(K.Name);
    EFI_DHCP4_PROTOCOL *Dhcp = K.Bound ? Bound() : NewChild();
    ASSERT_NE(Dhcp, nullptr);
    Counter *Done = NewCounter();
    if (K.Bound) {
      // Binding used only broadcasts from this host, so the renewal is its first unicast to the
      // server and has to wait for an ARP answer that never comes.
      Server->Host().SetAnswerArp(false);
      ASSERT_EQ(Dhcp->RenewRebind(Dhcp, FALSE, Done->Event), EFI_SUCCESS);
      W->Run(milliseconds(10));
    } else {
      ASSERT_EQ(Configure(Dhcp), EFI_SUCCESS);
      // No time is run after this, unlike in the renewal case, so the DISCOVER has not left when
      // the image is unloaded.
      ASSERT_EQ(Dhcp->Start(Dhcp, Done->Event), EFI_SUCCESS);
    }
    // Ravonet goes at once: UDP4 destroys the DHCP4 driver's children, and
    // the tokens they held come back only afterwards.
    ASSERT_EQ(BS()->UnloadImage(W->RavonetImage), EFI_SUCCESS);
    W->Children.clear();
    VOID *Interface = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(Nic(), &gEfiDhcp4ServiceBindingProtocolGuid, &Interface), EFI_UNSUPPORTED);
    // Gives the tokens still out time to come back. A write into the freed child would happen in
    // this window.
    W->Run(seconds(5));
    EXPECT_EQ(Done->Signals, 0);  // a destroyed child completes nothing
    // Checked only after the run above, when every token left behind must have been returned and
    // freed.
    EXPECT_EQ(Dhcp4IoOrphans(), 0u);
    ASSERT_EQ(W->Fw->LoadImageByName("Ravonet", &W->RavonetImage), EFI_SUCCESS);
    ASSERT_EQ(BS()->StartImage(W->RavonetImage, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(BS()->ConnectController(Nic(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    ASSERT_EQ(BS()->HandleProtocol(Nic(), &gEfiDhcp4ServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
    Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
    // Undoes what the renewal case switched off; after the discover case it changes nothing.
    Server->Host().SetAnswerArp(true);
  }
}

}  // namespace
