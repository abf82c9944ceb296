// The UDP4 driver above Ravonet in the simulator: binding, configuration,
// transmit and receive against scripted peers, demultiplexing, the all-zero
// station of a DHCP client, and the status codes of each function.
#include <gtest/gtest.h>

#include "tests/udp4/Udp4World.h"

namespace {

using namespace udp4world;
using hostfw::net::Peer;

constexpr Ipv4 kPeerIp = {10, 0, 0, 9};
constexpr Ipv4 kHostIp = {10, 0, 0, 2};
constexpr Ipv4 kMask = {255, 255, 255, 0};

// SetUp asks the virtual HostCount and FirmwareOptions before it builds the world, so a derived
// fixture can change either one. This works because SetUp runs on the finished object, where
// overrides apply, and would not from a constructor.
class Udp4Test : public ::testing::Test {
 protected:
  virtual size_t HostCount() { return 1; }
  virtual hostfw::Options FirmwareOptions() { return hostfw::Options(); }

  // The failure handler turns what the simulator reports into a test failure. If the world did not
  // come up, gtest skips the body and P stays null.
  void SetUp() override {
    W = std::make_unique<World>(HostCount(), 1500, FirmwareOptions());
    W->Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
    ASSERT_TRUE(W->Ok);
    P = W->AddPeer(kPeerIp);
  }

  // The statuses are read after Shutdown, and the leak report before W is released, because the
  // simulator belongs to W.
  void TearDown() override {
    W->Shutdown();
    EXPECT_EQ(W->StackUnloaded, EFI_SUCCESS);
    EXPECT_EQ(W->RavonetUnloaded, EFI_SUCCESS);
    EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
    W.reset();
  }

  // The peer sends a UDP datagram (built by hand) to the host.
  void PeerSends(const std::vector<uint8_t> &Udp, const Ipv4 &To = kHostIp, const Mac *ToMac = nullptr) {
    // The destination MAC does not follow from the IPv4 address here. A broadcast or multicast
    // datagram needs ToMac as well, or it goes out as a unicast frame to the first host's NIC.
    Mac Destination = ToMac != nullptr ? *ToMac : W->Hosts[0].Nic->Address();
    P->SendEthernet(Destination, hostfw::net::kEtherTypeIpv4, BuildIp4(kPeerIp, To, 17, Udp));
  }

  std::vector<UdpView> PeerDatagrams() { return UdpDatagrams(P->Received()); }

  // Counts the handles that carry a protocol, which lets the tests see children and services come
  // and go without a pointer to them. A failed lookup counts as 0, as when no handle has the
  // protocol.
  size_t HandlesWith(const EFI_GUID &Guid) {
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    if (W->BS()->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&Guid), nullptr, &Count, &Handles) !=
        EFI_SUCCESS) {
      return 0;
    }
    // LocateHandleBuffer allocates the array for its caller, so leaving it would show up as a leak
    // in TearDown.
    W->BS()->FreePool(Handles);
    return Count;
  }

  std::unique_ptr<World> W;
  Peer *P = nullptr;
};

// ---- Binding ----------------------------------------------------------------------

class Udp4TwoHostTest : public Udp4Test {
  size_t HostCount() override { return 2; }
};

// Both controllers are served by one driver image, so their services must be separate and a single
// unload has to remove both.
TEST_F(Udp4TwoHostTest, EveryControllerGetsItsServiceAndUnloadTakesThemAway) {
  EXPECT_EQ(HandlesWith(gEfiUdp4ServiceBindingProtocolGuid), 2u);
  EXPECT_NE(W->Hosts[0].Service(), W->Hosts[1].Service());
  Child A = W->Configured(0, 5000);
  // Port 5000 is used on each host at the same time without duplicates being asked for, because
  // ports are kept by each service on its own.
  Child B = W->Configured(1, 5000, nullptr);
  ASSERT_NE(A.Udp4, nullptr);
  ASSERT_NE(B.Udp4, nullptr);
  // Anchor and one shared IPv4 child per service.
  EXPECT_EQ(HandlesWith(gEfiIp4ProtocolGuid), 4u);
  // The four IPv4 children are an anchor and a shared child for each of two services. After the
  // unload, zero handles with IPv4 shows that the driver destroyed the children it had made below
  // itself.
  ASSERT_EQ(W->BS()->UnloadImage(W->StackImage), EFI_SUCCESS);
  W->StackImage = nullptr;
  W->Children.clear();  // destroyed by the unload
  EXPECT_EQ(HandlesWith(gEfiUdp4ServiceBindingProtocolGuid), 0u);
  EXPECT_EQ(HandlesWith(gEfiUdp4ProtocolGuid), 0u);
  EXPECT_EQ(HandlesWith(gEfiIp4ProtocolGuid), 0u);
}

TEST_F(Udp4Test, ServiceBindingRefusesWhatIsNotItsChild) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = W->Hosts[0].Binding;
  // The count is not assumed to be zero, since other drivers may have UDP4 children of their own.
  // The test compares with it at the end.
  size_t Before = HandlesWith(gEfiUdp4ProtocolGuid);  // the children of the drivers above
  EXPECT_EQ(Binding->CreateChild(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Binding->CreateChild(Binding, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Binding->DestroyChild(Binding, nullptr), EFI_INVALID_PARAMETER);
  // The NIC's handle is a real one but not a UDP4 child, so it gets EFI_UNSUPPORTED, while a null
  // handle is an invalid parameter.
  EXPECT_EQ(Binding->DestroyChild(Binding, W->Hosts[0].Nic->Handle()), EFI_UNSUPPORTED);
  Child C = W->NewChild();
  ASSERT_NE(C.Udp4, nullptr);
  EXPECT_EQ(W->DestroyChild(C), EFI_SUCCESS);
  EXPECT_EQ(HandlesWith(gEfiUdp4ProtocolGuid), Before);
}

// ---- Configure ---------------------------------------------------------------------

TEST_F(Udp4Test, ConfigureRefusesBadAddressesBeforeAnythingChanges) {
  struct Case {
    const char *Name;
    Ipv4 Station, Mask, Remote;
    bool UseDefault;
    EFI_STATUS Expected;
  } Cases[] = {
      {"host of a /24", kHostIp, kMask, {}, false, EFI_SUCCESS},
      {"all-zero station of a DHCP client", {}, {}, {}, false, EFI_SUCCESS},
      {"zero station with a mask", {}, kMask, {}, false, EFI_INVALID_PARAMETER},
      {"station without a mask", kHostIp, {}, {}, false, EFI_INVALID_PARAMETER},
      {"mask with a hole", kHostIp, {255, 0, 255, 0}, {}, false, EFI_INVALID_PARAMETER},
      {"subnet address", {10, 0, 0, 0}, kMask, {}, false, EFI_INVALID_PARAMETER},
      {"subnet broadcast", {10, 0, 0, 255}, kMask, {}, false, EFI_INVALID_PARAMETER},
      {"multicast station", {224, 0, 0, 1}, kMask, {}, false, EFI_INVALID_PARAMETER},
      {"class E station", {240, 0, 0, 1}, kMask, {}, false, EFI_INVALID_PARAMETER},
      {"multicast remote", kHostIp, kMask, {239, 1, 1, 1}, false, EFI_INVALID_PARAMETER},
      {"broadcast remote", kHostIp, kMask, {255, 255, 255, 255}, false, EFI_INVALID_PARAMETER},
      {"unicast remote", kHostIp, kMask, kPeerIp, false, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new child for each row keeps a refused configuration from affecting the next. Destroying
    // it frees port 7000 for the following row.
    Child Ch = W->NewChild();
    ASSERT_NE(Ch.Udp4, nullptr);
    EFI_UDP4_CONFIG_DATA Config = FixedConfig(C.Station, 7000, C.Mask);
    Config.RemoteAddress = Addr(C.Remote);
    Config.UseDefaultAddress = C.UseDefault;
    EXPECT_EQ(Ch.Udp4->Configure(Ch.Udp4, &Config), C.Expected);
    EFI_UDP4_CONFIG_DATA Mode{};
    // GetModeData tells whether the child counts as configured. After a refusal it must answer
    // EFI_NOT_STARTED, so nothing of the bad configuration was kept.
    EFI_STATUS ModeStatus = Ch.Udp4->GetModeData(Ch.Udp4, &Mode, nullptr, nullptr, nullptr);
    if (C.Expected == EFI_SUCCESS || C.Expected == EFI_NO_MAPPING) {
      EXPECT_EQ(ModeStatus, EFI_SUCCESS);
      EXPECT_EQ(Mode.StationPort, 7000);
    } else {
      EXPECT_EQ(ModeStatus, EFI_NOT_STARTED);
    }
    EXPECT_EQ(W->DestroyChild(Ch), EFI_SUCCESS);
  }
  // A list head that points to itself is an empty list. The IPv4 children made for the accepted
  // rows are gone, and the refused rows left none behind.
  EXPECT_EQ(W->Hosts[0].Service()->IpChildren.ForwardLink, &W->Hosts[0].Service()->IpChildren);
}

// A configured child may change values such as its time to live and timeouts in place. Its
// address, port and filters are fixed until it is reset with a null configuration.
TEST_F(Udp4Test, ReconfigurationChangesOnlyTheInputOutputParameters) {
  EFI_UDP4_CONFIG_DATA Config = FixedConfig(kHostIp, 0);
  Child C = W->Configured(0, 0, &Config);
  ASSERT_NE(C.Udp4, nullptr);
  EFI_UDP4_CONFIG_DATA Mode{};
  ASSERT_EQ(C.Udp4->GetModeData(C.Udp4, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_GE(Mode.StationPort, kUdp4EphemeralFirst);

  EFI_UDP4_CONFIG_DATA Same = Config;  // port 0 again means the port in use
  Same.TimeToLive = 9;
  Same.TypeOfService = 0x10;
  Same.ReceiveTimeout = 5;
  // This succeeds without a reset because only the time to live, type of service and receive
  // timeout differ.
  EXPECT_EQ(C.Udp4->Configure(C.Udp4, &Same), EFI_SUCCESS);
  ASSERT_EQ(C.Udp4->GetModeData(C.Udp4, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode.TimeToLive, 9);
  EXPECT_EQ(Mode.ReceiveTimeout, 5u);

  // Each entry changes one field of a copy of Same, so a refusal can be put down to that field
  // alone.
  struct Change {
    const char *Name;
    std::function<void(EFI_UDP4_CONFIG_DATA &)> Apply;
  } Changes[] = {
      {"port", [](EFI_UDP4_CONFIG_DATA &D) { D.StationPort = 1234; }},
      {"station", [](EFI_UDP4_CONFIG_DATA &D) { D.StationAddress = Addr({10, 0, 0, 3}); }},
      {"broadcast filter", [](EFI_UDP4_CONFIG_DATA &D) { D.AcceptBroadcast = TRUE; }},
      {"any port", [](EFI_UDP4_CONFIG_DATA &D) { D.AcceptAnyPort = TRUE; }},
      {"remote", [](EFI_UDP4_CONFIG_DATA &D) { D.RemoteAddress = Addr(kPeerIp); }},
      {"default address", [](EFI_UDP4_CONFIG_DATA &D) { D.UseDefaultAddress = TRUE; }},
  };
  for (const Change &Ch : Changes) {
    SCOPED_TRACE(Ch.Name);
    EFI_UDP4_CONFIG_DATA Other = Same;
    Ch.Apply(Other);
    // The refusal must leave the child as it was, since the next entry again starts from Same and
    // counts on the configuration in force being equal to it.
    EXPECT_EQ(C.Udp4->Configure(C.Udp4, &Other), EFI_ALREADY_STARTED);
  }
  EXPECT_EQ(C.Udp4->Configure(nullptr, &Same), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C.Udp4->Configure(C.Udp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(C.Udp4->GetModeData(C.Udp4, &Mode, nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  // Resetting a child that has no configuration is not an error, so a caller may reset without
  // asking for the state first.
  EXPECT_EQ(C.Udp4->Configure(C.Udp4, nullptr), EFI_SUCCESS);  // already reset
}

// The first part tries a second child on a port already in use. The second part checks that
// automatically chosen ports avoid those held by fixed children and by each other.
TEST_F(Udp4Test, PortsAreSharedOnlyWhenAskedAndEphemeralOnesNeverCollide) {
  Child First = W->Configured(0, 5000);
  ASSERT_NE(First.Udp4, nullptr);
  struct Case {
    const char *Name;
    Ipv4 Station, Mask;
    bool AllowDuplicate;
    EFI_STATUS Expected;
  } Cases[] = {
      {"same address and port", kHostIp, kMask, false, EFI_ACCESS_DENIED},
      {"same port, duplicates allowed", kHostIp, kMask, true, EFI_SUCCESS},
      {"same port on every address", {}, {}, false, EFI_ACCESS_DENIED},
      {"same port on another address", {10, 0, 0, 3}, kMask, false, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Child Ch = W->NewChild();
    EFI_UDP4_CONFIG_DATA Config = FixedConfig(C.Station, 5000, C.Mask);
    Config.AllowDuplicatePort = C.AllowDuplicate;
    EXPECT_EQ(Ch.Udp4->Configure(Ch.Udp4, &Config), C.Expected);
    EXPECT_EQ(W->DestroyChild(Ch), EFI_SUCCESS);
  }

  // The next ephemeral port is taken by a fixed child: it is skipped.
  Udp4Service *Service = W->Hosts[0].Service();
  // The service's own counter is read so that a fixed child can take precisely the port that would
  // be handed out next.
  UINT16 Next = Service->NextEphemeral;
  Child Fixed = W->Configured(0, Next);
  ASSERT_NE(Fixed.Udp4, nullptr);
  // Next is entered beforehand, so an ephemeral child that got the fixed child's port fails the
  // same check as one that repeats an earlier port.
  std::vector<UINT16> Seen = {Next};
  for (int Index = 0; Index < 20; Index++) {
    // Even rounds use the host's address and odd ones the zero station. The children are kept
    // through the loop, so the ports must differ across both kinds and not just within one.
    EFI_UDP4_CONFIG_DATA Config = FixedConfig(Index % 2 == 0 ? kHostIp : Ipv4{}, 0, Index % 2 == 0 ? kMask : Ipv4{});
    Child Ch = W->Configured(0, 0, &Config);
    ASSERT_NE(Ch.Udp4, nullptr);
    UINT16 Port = Ch.Record()->Config.StationPort;
    EXPECT_GE(Port, kUdp4EphemeralFirst);
    EXPECT_EQ(std::count(Seen.begin(), Seen.end(), Port), 0) << Port;
    Seen.push_back(Port);
  }
}

// ---- Transmit -----------------------------------------------------------------------

TEST_F(Udp4Test, DatagramsOfEverySizeLeaveWithTheirHeaderAndChecksum) {
  Child C = W->Configured(0, 5000);
  ASSERT_NE(C.Udp4, nullptr);
  // 1472 bytes with 8 of UDP and 20 of IPv4 header fill one 1500-byte packet, and 1473 needs two.
  // Each fragment carries up to 1480 bytes: 8008 gives 6 frames and 65515 gives 45. 65507 is the
  // most an IPv4 datagram of 65535 bytes can hold.
  struct Case {
    size_t Size;
    unsigned Pieces;
    size_t Frames;
  } Cases[] = {{1, 1, 1}, {1472, 3, 1}, {1473, 1, 2}, {8000, 7, 6}, {65507, 8, 45}};
  uint32_t Seed = 1;
  for (const Case &Cs : Cases) {
    SCOPED_TRACE(Cs.Size);
    // Frames from the previous size are dropped so that exactly one datagram is expected below.
    P->Clear();
    TxBuffer Tx;
    Tx.Set(Pattern(Cs.Size, Seed++), Cs.Pieces);
    Tx.SetSession(kPeerIp, 6000);
    Token *T = W->NewToken();
    T->T.Packet.TxData = &Tx.Tx;
    ASSERT_EQ(C.Udp4->Transmit(C.Udp4, &T->T), EFI_SUCCESS);
    // Tx is local to this iteration and the token points to it, so the loop may go on only after
    // the transmit has completed.
    ASSERT_TRUE(W->RunUntil([&] { return T->Done(); }));
    EXPECT_EQ(T->T.Status, EFI_SUCCESS);
    std::vector<UdpView> Got = PeerDatagrams();
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_TRUE(Got[0].ChecksumGood);
    EXPECT_EQ(Got[0].Source, kHostIp);
    EXPECT_EQ(Got[0].SourcePort, 5000);
    EXPECT_EQ(Got[0].DestinationPort, 6000);
    EXPECT_EQ(Got[0].Frames, Cs.Frames);
    // The payload was handed over in several pieces, so comparing it whole checks that the pieces
    // were joined in order and the fragments put together again.
    EXPECT_EQ(Got[0].Data, Tx.Bytes);
  }
}

TEST_F(Udp4Test, HeaderFieldsFollowTheConfigurationAndTheSession) {
  EFI_UDP4_CONFIG_DATA Config = FixedConfig(kHostIp, 5000);
  Config.TimeToLive = 3;
  Config.TypeOfService = 0xB8;
  Config.DoNotFragment = TRUE;
  // With a remote address and port configured, a transmit may leave out its session data. The
  // first datagram does so and goes to port 7777.
  Config.RemoteAddress = Addr(kPeerIp);
  Config.RemotePort = 7777;
  Child C = W->Configured(0, 0, &Config);
  ASSERT_NE(C.Udp4, nullptr);

  TxBuffer Connected;
  Connected.Set(Pattern(100, 5));
  Token *T = W->NewToken();
  T->T.Packet.TxData = &Connected.Tx;
  ASSERT_EQ(C.Udp4->Transmit(C.Udp4, &T->T), EFI_SUCCESS);
  // The first transmit is finished before the second starts, so the order in Got is known.
  ASSERT_TRUE(W->RunUntil([&] { return T->Done(); }));

  // The session's source port overrides the station's; its address must be ours to be useful.
  TxBuffer Other;
  Other.Set(Pattern(10, 6));
  // The source address is left zero while the source port is 4444. The datagram leaves from 4444
  // and not 5000, and goes to port 8888 in place of the configured 7777.
  Other.SetSession(kPeerIp, 8888, {}, 4444);
  Token *U = W->NewToken();
  U->T.Packet.TxData = &Other.Tx;
  ASSERT_EQ(C.Udp4->Transmit(C.Udp4, &U->T), EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return U->Done(); }));

  std::vector<UdpView> Got = PeerDatagrams();
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[0].DestinationPort, 7777);
  EXPECT_EQ(Got[0].Ttl, 3);
  EXPECT_EQ(Got[0].Tos, 0xB8);
  EXPECT_TRUE(Got[0].DontFragment);
  EXPECT_TRUE(Got[0].ChecksumGood);
  EXPECT_EQ(Got[1].SourcePort, 4444);
  EXPECT_EQ(Got[1].DestinationPort, 8888);
  EXPECT_TRUE(Got[1].ChecksumGood);
}

// Each row spoils or varies one thing in an otherwise valid transmit. A refused one must send
// nothing and leave its event unsignalled, so that the caller may use the token again at once.
TEST_F(Udp4Test, TransmitRefusesBadTokensBeforeAnythingLeaves) {
  EFI_UDP4_CONFIG_DATA Config = FixedConfig(kHostIp, 5000);
  // Without this flag a large datagram would be split into fragments. With it, size has a limit
  // that can be tested.
  Config.DoNotFragment = TRUE;
  Child C = W->Configured(0, 0, &Config);
  Child Unconfigured = W->NewChild();
  ASSERT_NE(C.Udp4, nullptr);
  UINT32 Mtu = C.Record()->IpChild->MaxPacketSize;  // 1480 on Ethernet

  struct Case {
    const char *Name;
    std::function<void(TxBuffer &, Token &)> Apply;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no event", [](TxBuffer &, Token &T) { T.T.Event = nullptr; }, EFI_INVALID_PARAMETER},
      {"no transmit data", [](TxBuffer &, Token &T) { T.T.Packet.TxData = nullptr; }, EFI_INVALID_PARAMETER},
      {"no fragments", [](TxBuffer &B, Token &) { B.Tx.FragmentCount = 0; }, EFI_INVALID_PARAMETER},
      {"empty fragment", [](TxBuffer &B, Token &) { B.Fragment(1).FragmentLength = 0; }, EFI_INVALID_PARAMETER},
      {"null fragment", [](TxBuffer &B, Token &) { B.Fragment(0).FragmentBuffer = nullptr; }, EFI_INVALID_PARAMETER},
      {"length one short", [](TxBuffer &B, Token &) { B.Tx.DataLength--; }, EFI_INVALID_PARAMETER},
      {"no destination", [](TxBuffer &B, Token &) { B.Tx.UdpSessionData = nullptr; }, EFI_INVALID_PARAMETER},
      {"zero destination", [](TxBuffer &B, Token &) { B.Session.DestinationAddress = Addr({}); },
       EFI_INVALID_PARAMETER},
      {"class E destination", [](TxBuffer &B, Token &) { B.Session.DestinationAddress = Addr({250, 0, 0, 1}); },
       EFI_INVALID_PARAMETER},
      {"zero port", [](TxBuffer &B, Token &) { B.Session.DestinationPort = 0; }, EFI_INVALID_PARAMETER},
      {"multicast source", [](TxBuffer &B, Token &) { B.Session.SourceAddress = Addr({224, 0, 0, 5}); },
       EFI_INVALID_PARAMETER},
      {"multicast gateway",
       [](TxBuffer &B, Token &) {
         // The gateway address is stored in the buffer object, so the pointer stays valid during
         // the call.
         B.Gateway = Addr({224, 0, 0, 5});
         B.Tx.GatewayAddress = &B.Gateway;
       },
       EFI_INVALID_PARAMETER},
      {"too large to go unfragmented",
       [Mtu](TxBuffer &B, Token &) {
         // With 1480 bytes for IPv4 payload and 8 for the UDP header, 1473 bytes are one too many.
         // The session pointer is set again after Set, so that size is the only thing wrong.
         B.Set(std::vector<uint8_t>(Mtu - 8 + 1), 2);
         B.Tx.UdpSessionData = &B.Session;
       },
       EFI_BAD_BUFFER_SIZE},
      {"largest unfragmented",
       [Mtu](TxBuffer &B, Token &) {
         // 1472 bytes and the 8-byte header come to exactly 1480, the largest that still goes out
         // in one packet.
         B.Set(std::vector<uint8_t>(Mtu - 8), 2);
         B.Tx.UdpSessionData = &B.Session;
       },
       EFI_SUCCESS},
      {"no payload",
       [](TxBuffer &B, Token &) {
         // An empty datagram is valid when both the fragment count and the length are zero. The
         // earlier row with no fragments keeps its length of 64, and that mismatch is what gets it
         // refused.
         B.Tx.FragmentCount = 0;
         B.Tx.DataLength = 0;
       },
       EFI_SUCCESS},
      {"no route off the subnet", [](TxBuffer &B, Token &) { B.Session.DestinationAddress = Addr({172, 16, 0, 1}); },
       EFI_NOT_FOUND},
      {"broadcast destination", [](TxBuffer &B, Token &) { B.Session.DestinationAddress = Addr({255, 255, 255, 255}); },
       EFI_SUCCESS},
  };
  for (const Case &Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    TxBuffer B;
    B.Set(Pattern(64, 1), 2);
    B.SetSession(kPeerIp, 6000);
    Token *T = W->NewToken();
    T->T.Packet.TxData = &B.Tx;
    // Apply runs after the token and buffer are fully set up, so what it changes is what Transmit
    // sees.
    Cs.Apply(B, *T);
    P->Clear();
    EXPECT_EQ(C.Udp4->Transmit(C.Udp4, &T->T), Cs.Expected);
    // A fixed time is used because a refused token is never signalled and waiting for it would not
    // end. It also gives a datagram sent by mistake the time to reach the peer.
    W->Run(std::chrono::milliseconds(20));
    EXPECT_EQ(PeerDatagrams().size(), Cs.Expected == EFI_SUCCESS ? 1u : 0u);
    EXPECT_EQ(T->Signals, Cs.Expected == EFI_SUCCESS ? 1 : 0);
  }
  TxBuffer B;
  B.Set(Pattern(64, 1));
  B.SetSession(kPeerIp, 6000);
  Token *T = W->NewToken();
  T->T.Packet.TxData = &B.Tx;
  EXPECT_EQ(C.Udp4->Transmit(nullptr, &T->T), EFI_INVALID_PARAMETER);
  EXPECT_EQ(C.Udp4->Transmit(C.Udp4, nullptr), EFI_INVALID_PARAMETER);
  // The token is valid and was not accepted by anyone yet, so the missing configuration is the
  // only reason for the refusal.
  EXPECT_EQ(Unconfigured.Udp4->Transmit(Unconfigured.Udp4, &T->T), EFI_NOT_STARTED);
  // The same event twice while the first is pending.
  ASSERT_EQ(C.Udp4->Transmit(C.Udp4, &T->T), EFI_SUCCESS);
  // The copy has its own address but shares the event. Two pending tokens on one event could not
  // be told apart by the caller, and the refusal must not disturb the first, which still
  // completes.
  EFI_UDP4_COMPLETION_TOKEN Twin = T->T;
  EXPECT_EQ(C.Udp4->Transmit(C.Udp4, &Twin), EFI_ACCESS_DENIED);
  ASSERT_TRUE(W->RunUntil([&] { return T->Done(); }));
}

// ---- Receive ------------------------------------------------------------------------

TEST_F(Udp4Test, ReceivedDatagramsAreCheckedAndHandedOverWithTheirSession) {
  Child C = W->Configured(0, 5000);
  ASSERT_NE(C.Udp4, nullptr);
  // The optional arguments of BuildUdp force a checksum and a length. Zero as checksum means none
  // was computed and is accepted. With 30 bytes of data the real length is 38, so 60 runs past the
  // end, while 7 is less than the 8-byte header.
  struct Case {
    const char *Name;
    std::vector<uint8_t> Udp;
    bool Delivered;
  } Cases[] = {
      {"good", BuildUdp(kPeerIp, kHostIp, 6000, 5000, Pattern(300, 1)), true},
      {"no checksum", BuildUdp(kPeerIp, kHostIp, 6000, 5000, Pattern(300, 2), 0), true},
      {"empty payload", BuildUdp(kPeerIp, kHostIp, 6000, 5000, {}), true},
      {"bad checksum", BuildUdp(kPeerIp, kHostIp, 6000, 5000, Pattern(300, 3), 0x1234), false},
      {"length past the data", BuildUdp(kPeerIp, kHostIp, 6000, 5000, Pattern(30, 4), 0, 60), false},
      {"length below the header", BuildUdp(kPeerIp, kHostIp, 6000, 5000, Pattern(30, 4), 0, 7), false},
      {"shorter than a header", std::vector<uint8_t>{0x17, 0x70, 0x13, 0x88, 0, 7}, false},
      {"other port", BuildUdp(kPeerIp, kHostIp, 6000, 5001, Pattern(30, 5)), false},
  };
  for (const Case &Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    // One receive is posted for each row and is either completed or cancelled before the next, so
    // a datagram cannot land on a token left over from an earlier row.
    Token *T = W->PostReceive(C);
    PeerSends(Cs.Udp);
    W->Run(std::chrono::milliseconds(10));
    EXPECT_EQ(T->Done(), Cs.Delivered);
    if (T->Done()) {
      ASSERT_EQ(T->T.Status, EFI_SUCCESS);
      const EFI_UDP4_RECEIVE_DATA *Rx = T->T.Packet.RxData;
      ASSERT_NE(Rx, nullptr);
      EXPECT_EQ(Wire(Rx->UdpSession.SourceAddress), kPeerIp);
      EXPECT_EQ(Rx->UdpSession.SourcePort, 6000);
      EXPECT_EQ(Wire(Rx->UdpSession.DestinationAddress), kHostIp);
      EXPECT_EQ(Rx->UdpSession.DestinationPort, 5000);
      // The UDP header takes the first 8 bytes and the rest is what the child should see. For the
      // empty payload nothing remains, and the receive still completes with a length of 0.
      std::vector<uint8_t> Expected(Cs.Udp.begin() + 8, Cs.Udp.end());
      EXPECT_EQ(Rx->DataLength, Expected.size());
      EXPECT_EQ(DataOf(Rx), Expected);
      W->Recycle(T);
    } else {
      EXPECT_EQ(C.Udp4->Cancel(C.Udp4, &T->T), EFI_SUCCESS);
      // The status is read with no run in between, so Cancel must have set it by the time it
      // returns.
      EXPECT_EQ(T->T.Status, EFI_ABORTED);
    }
  }
  // The undelivered rows are told apart here: one bad checksum, three malformed (two wrong lengths
  // and one shorter than a header), and one good datagram for port 5001, where nobody listens.
  const Udp4Counters &N = W->Hosts[0].Service()->Counters;
  EXPECT_EQ(N.BadChecksum, 1u);
  EXPECT_EQ(N.Malformed, 3u);
  EXPECT_EQ(N.NoReceiver, 1u);
}

// U-Boot loses a signal raised from within the event's own notification.
// The IPv4 receive UDP4 posts again from its notification is completed at
// once while Ravonet still holds datagrams of a burst: each must be taken.
class Udp4LostResignalTest : public Udp4Test {
  hostfw::Options FirmwareOptions() override {
    hostfw::Options Opts;
    // The simulator then behaves like such firmware: a signal raised during the event's own
    // notification gets no second call.
    Opts.SignalInOwnNotifyLost = true;
    return Opts;
  }
};

TEST_F(Udp4LostResignalTest, ABurstReachesTheChildAndReceptionGoesOn) {
  Child C = W->Configured(0, 5000);
  ASSERT_NE(C.Udp4, nullptr);
  constexpr size_t kBurst = 6;
  std::vector<Token *> Tokens;
  // Seven receives are posted, one for each of the six datagrams in the burst and one for the
  // datagram sent after it, so nothing depends on the child's queue.
  for (size_t Index = 0; Index <= kBurst; Index++) {
    Tokens.push_back(W->PostReceive(C));
  }
  // Time does not run between these sends, so the datagrams pile up and the driver meets several
  // at once. Running in between would hide the case this test is for.
  for (size_t Index = 0; Index < kBurst; Index++) {
    PeerSends(BuildUdp(kPeerIp, kHostIp, 6000, 5000, Pattern(100, static_cast<uint32_t>(Index))));
  }
  W->Run(std::chrono::milliseconds(20));
  // And one more after the burst: a lost signal would have left the IPv4
  // receive pending for good.
  PeerSends(BuildUdp(kPeerIp, kHostIp, 6000, 5000, Pattern(100, kBurst)));
  W->Run(std::chrono::milliseconds(20));
  for (size_t Index = 0; Index <= kBurst; Index++) {
    SCOPED_TRACE(Index);
    ASSERT_TRUE(Tokens[Index]->Done());
    ASSERT_EQ(Tokens[Index]->T.Status, EFI_SUCCESS);
    // The receives complete in the order they were posted: token 0 holds seed 0 and token 6 the
    // late datagram with seed 6.
    EXPECT_EQ(DataOf(Tokens[Index]->T.Packet.RxData), Pattern(100, static_cast<uint32_t>(Index)));
    W->Recycle(Tokens[Index]);
  }
}

// Five children with different filters see the same datagrams. Apart from who gets what, this
// checks that the copies handed out share their payload but nothing the consumer may write to.
TEST_F(Udp4Test, FiltersChooseTheChildrenThatGetADatagram) {
  EFI_UDP4_CONFIG_DATA Plain = FixedConfig(kHostIp, 5000);
  EFI_UDP4_CONFIG_DATA Broadcast = Plain;
  Broadcast.AcceptBroadcast = TRUE;
  Broadcast.AllowDuplicatePort = TRUE;
  // This child is on port 9, which no row sends to, so whatever it receives comes from
  // AcceptAnyPort alone.
  EFI_UDP4_CONFIG_DATA AnyPort = FixedConfig(kHostIp, 9);
  AnyPort.AcceptAnyPort = TRUE;
  EFI_UDP4_CONFIG_DATA Connected = Plain;
  Connected.AllowDuplicatePort = TRUE;
  Connected.RemoteAddress = Addr(kPeerIp);
  Connected.RemotePort = 6001;
  EFI_UDP4_CONFIG_DATA Group = Plain;
  Group.AllowDuplicatePort = TRUE;
  // The order here is the order of the columns in Gets, and index 4 is the child that joins the
  // group below.
  Child Children[] = {W->Configured(0, 0, &Plain), W->Configured(0, 0, &Broadcast), W->Configured(0, 0, &AnyPort),
                      W->Configured(0, 0, &Connected), W->Configured(0, 0, &Group)};
  for (const Child &C : Children) {
    ASSERT_NE(C.Udp4, nullptr);
  }
  EFI_IPv4_ADDRESS Joined = Addr({239, 1, 2, 3});
  ASSERT_EQ(Children[4].Udp4->Groups(Children[4].Udp4, TRUE, &Joined), EFI_SUCCESS);

  Mac Multicast = hostfw::net::MulticastMacOf({239, 1, 2, 3});
  // From port 6000 the connected child gets nothing, because it accepts only 6001. AcceptAnyPort
  // does not bring in broadcasts, so those go to the second child alone, and the group datagram
  // goes only to the child that joined.
  struct Case {
    const char *Name;
    Ipv4 To;
    const Mac *ToMac;
    uint16_t FromPort, ToPort;
    std::vector<bool> Gets;  // plain, broadcast, any port, connected, group
  } Cases[] = {
      {"unicast to 5000", kHostIp, nullptr, 6000, 5000, {true, true, true, false, true}},
      {"unicast from the connected peer port", kHostIp, nullptr, 6001, 5000, {true, true, true, true, true}},
      {"unicast to another port", kHostIp, nullptr, 6000, 5005, {false, false, true, false, false}},
      {"limited broadcast", {255, 255, 255, 255}, &hostfw::net::kBroadcastMac, 6000, 5000,
       {false, true, false, false, false}},
      {"subnet broadcast", {10, 0, 0, 255}, &hostfw::net::kBroadcastMac, 6000, 5000,
       {false, true, false, false, false}},
      {"joined group", {239, 1, 2, 3}, &Multicast, 6000, 5000, {false, false, false, false, true}},
  };
  uint32_t Seed = 10;
  for (const Case &Cs : Cases) {
    SCOPED_TRACE(Cs.Name);
    std::vector<Token *> Tokens;
    for (const Child &C : Children) {
      Tokens.push_back(W->PostReceive(C));
    }
    std::vector<uint8_t> Data = Pattern(50, Seed++);
    PeerSends(BuildUdp(kPeerIp, Cs.To, Cs.FromPort, Cs.ToPort, Data), Cs.To, Cs.ToMac);
    W->Run(std::chrono::milliseconds(10));
    // Holds the payload address given to the previous receiver, so that each further one can be
    // compared with it.
    const void *Shared = nullptr;
    for (size_t Index = 0; Index < Tokens.size(); Index++) {
      SCOPED_TRACE(Index);
      EXPECT_EQ(Tokens[Index]->Done(), Cs.Gets[Index]);
      if (Tokens[Index]->Done()) {
        EFI_UDP4_RECEIVE_DATA *Rx = Tokens[Index]->T.Packet.RxData;
        EXPECT_EQ(DataOf(Rx), Data);
        // The payload is shared, each child's receive data its own.
        if (Shared != nullptr) {
          EXPECT_EQ(Rx->FragmentTable[0].FragmentBuffer, Shared);
        }
        Shared = Rx->FragmentTable[0].FragmentBuffer;
        // The receive data is spoiled on purpose. If it were shared, the next child would show a
        // length of 0 and fail the comparison of its data.
        Rx->FragmentTable[0].FragmentLength = 0;
        Rx->UdpSession.SourcePort = 1;
        // The first child gives its copy back while others have yet to be read, so the shared
        // payload has to live until the last of them is recycled.
        W->Recycle(Tokens[Index]);
      } else {
        // A child that was passed over still has its receive pending. Cancelling it keeps the next
        // row's datagram from completing this row's token.
        EXPECT_EQ(Children[Index].Udp4->Cancel(Children[Index].Udp4, nullptr), EFI_SUCCESS);
      }
    }
  }
}

TEST_F(Udp4Test, ADhcpClientSendsFromNowhereAndHearsEveryAddress) {
  // Station and mask are both zero, which lets the child work before the host has an address.
  // AcceptBroadcast is set as well because the reply further down is sent to 255.255.255.255.
  EFI_UDP4_CONFIG_DATA Config = FixedConfig({}, 68, {});
  Config.AcceptBroadcast = TRUE;
  Child C = W->Configured(0, 0, &Config);
  ASSERT_NE(C.Udp4, nullptr);
  TxBuffer Discover;
  Discover.Set(Pattern(300, 1));
  Discover.SetSession({255, 255, 255, 255}, 67);
  Token *T = W->NewToken();
  T->T.Packet.TxData = &Discover.Tx;
  ASSERT_EQ(C.Udp4->Transmit(C.Udp4, &T->T), EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return T->Done(); }));
  EXPECT_EQ(T->T.Status, EFI_SUCCESS);
  std::vector<UdpView> Got = PeerDatagrams();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Source, (Ipv4{0, 0, 0, 0}));
  EXPECT_EQ(Got[0].Destination, (Ipv4{255, 255, 255, 255}));
  EXPECT_TRUE(Got[0].ChecksumGood);

  // The offer comes broadcast.
  Token *R = W->PostReceive(C);
  const Ipv4 All = {255, 255, 255, 255};
  PeerSends(BuildUdp(kPeerIp, All, 67, 68, Pattern(300, 2)), All, &hostfw::net::kBroadcastMac);
  ASSERT_TRUE(W->RunUntil([&] { return R->Done(); }));
  // The session reports the broadcast address the datagram was sent to and does not replace it
  // with the child's zero station.
  EXPECT_EQ(Wire(R->T.Packet.RxData->UdpSession.DestinationAddress), All);
  EXPECT_EQ(R->T.Packet.RxData->DataLength, 300u);
  W->Recycle(R);
}

TEST_F(Udp4Test, ADefaultAddressChildWaitsForTheAddressAndSendsFromIt) {
  VOID *Interface = nullptr;
  ASSERT_EQ(W->BS()->HandleProtocol(W->Hosts[0].Nic->Handle(), &gEfiIp4Config2ProtocolGuid, &Interface),
            EFI_SUCCESS);
  auto *Config2 = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Interface);
  // With the static policy and no address set, the interface has none and does not obtain one by
  // itself, so the child is sure to find no mapping.
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy), EFI_SUCCESS);

  // A multicast station and this mask would be refused in a fixed configuration. Getting
  // EFI_NO_MAPPING instead shows that UseDefaultAddress makes the driver pass over both.
  EFI_UDP4_CONFIG_DATA Config = FixedConfig({224, 0, 0, 1}, 5000, {1, 2, 3, 4});  // ignored
  Config.UseDefaultAddress = TRUE;
  Child C = W->NewChild();
  // EFI_NO_MAPPING is not a plain failure. The child counts as configured but waiting, so Transmit
  // and Receive below answer EFI_NO_MAPPING and not EFI_NOT_STARTED.
  ASSERT_EQ(C.Udp4->Configure(C.Udp4, &Config), EFI_NO_MAPPING);
  TxBuffer Tx;
  Tx.Set(Pattern(40, 1));
  Tx.SetSession(kPeerIp, 6000);
  Token *T = W->NewToken();
  T->T.Packet.TxData = &Tx.Tx;
  EXPECT_EQ(C.Udp4->Transmit(C.Udp4, &T->T), EFI_NO_MAPPING);
  Token *R = W->NewToken();
  EXPECT_EQ(C.Udp4->Receive(C.Udp4, &R->T), EFI_NO_MAPPING);
  // Repeating the same configuration while waiting gives the same answer again, so a caller may
  // poll with Configure until the address is there.
  EXPECT_EQ(C.Udp4->Configure(C.Udp4, &Config), EFI_NO_MAPPING);

  ASSERT_EQ(C.Udp4->Configure(C.Udp4, nullptr), EFI_SUCCESS);

  // Ravonet applies a manual address on a new default interface, so a
  // child configured before it keeps waiting: configure after it.
  ASSERT_EQ(W->SetStaticAddress(0, {10, 0, 0, 44}, kMask), EFI_SUCCESS);
  ASSERT_EQ(C.Udp4->Configure(C.Udp4, &Config), EFI_SUCCESS);
  EFI_UDP4_CONFIG_DATA Mode{};
  ASSERT_EQ(C.Udp4->GetModeData(C.Udp4, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Wire(Mode.StationAddress), (Ipv4{10, 0, 0, 44}));
  // The token and buffer are the ones refused earlier. That refusal left nothing pending, so the
  // same event is accepted now and the datagram leaves from 10.0.0.44.
  ASSERT_EQ(C.Udp4->Transmit(C.Udp4, &T->T), EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return T->Done(); }));
  std::vector<UdpView> Got = PeerDatagrams();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Source, (Ipv4{10, 0, 0, 44}));
  EXPECT_TRUE(Got[0].ChecksumGood);
}

}  // namespace
