// The one-second tick: the three lifetimes (reassembly entries, datagrams
// waiting for a receive token, transmit tokens) end at the right tick, and
// a medium that comes back restarts automatic configuration.

#include "tests/ravonet/DpcRefusal.h"
#include "tests/ravonet/Ip4HostFixture.h"

namespace {

using namespace ip4test;

class Ip4TimerTest : public Ip4HostTest {
 protected:
  void SetUp() override {
    Ip4HostTest::SetUp();
    // Half way between two ticks: a whole second run crosses one tick.
    Run(std::chrono::milliseconds(500));
  }
  void Tick(int Count = 1) { Run(std::chrono::seconds(Count)); }

  size_t ReassemblyEntries() {
    size_t N = 0;
    for (LIST_ENTRY &Bucket : Service->ReassemblyTable.Bucket) N += ListLength(&Bucket);
    return N;
  }
  void SendUdpFromPeer(size_t Size = 20) {
    Remote->SendUdp(kNicMac, Wire(kOurIp), 4000, 5000, std::vector<uint8_t>(Size, 0x5A));
    Run(std::chrono::milliseconds(10));
  }

  static VOID EFIAPI Count(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }
  EFI_EVENT NewEvent() {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &Signals, &E), EFI_SUCCESS);
    Events.push_back(E);
    return E;
  }
  void TearDown() override {
    DestroyChildren();
    for (EFI_EVENT E : Events) BS()->CloseEvent(E);
    Ip4HostTest::TearDown();
  }

  std::vector<EFI_EVENT> Events;
  int Signals = 0;  // notifications of the events made by NewEvent
};

TEST_F(Ip4TimerTest, IncompleteDatagramIsDroppedAtTick120) {
  FixedChild();
  // The first 16 bytes of a datagram whose rest never comes.
  std::vector<uint8_t> Piece = BuildDatagram(kPeerIp, kOurIp, 17, std::vector<uint8_t>(16, 1), 64, {}, 0x4242,
                                             kIp4MoreFragments);
  Remote->SendEthernet(kNicMac, hostfw::net::kEtherTypeIpv4, Piece);
  Run(std::chrono::milliseconds(10));
  ASSERT_EQ(ReassemblyEntries(), 1u);
  Tick(119);
  EXPECT_EQ(ReassemblyEntries(), 1u);
  EXPECT_EQ(Service->ReassemblyTable.Count, 1u);
  Tick();
  EXPECT_EQ(ReassemblyEntries(), 0u);
  EXPECT_EQ(Service->ReassemblyTable.Count, 0u);
  EXPECT_EQ(Service->ReassemblyTable.Bytes, 0u);
}

TEST_F(Ip4TimerTest, QueuedDatagramLivesItsReceiveTimeout) {
  struct Case {
    UINT32 ReceiveTimeout;  // microseconds
    int Ticks;              // after which the datagram is gone; 0 = never
  } Cases[] = {{1, 1}, {1000000, 1}, {1000001, 2}, {3000000, 3}, {0, 0}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.ReceiveTimeout);
    EFI_IP4_PROTOCOL *Ip4 = NewChild();
    EFI_IP4_CONFIG_DATA Config = FixedConfig();
    Config.ReceiveTimeout = C.ReceiveTimeout;
    ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
    Ip4Instance *Instance = InstanceOf(Ip4);
    SendUdpFromPeer();
    ASSERT_EQ(ListLength(&Instance->ReceivedPackets), 1u);
    int Lived = C.Ticks > 0 ? C.Ticks - 1 : 200;
    Tick(Lived);
    EXPECT_EQ(ListLength(&Instance->ReceivedPackets), 1u);
    if (C.Ticks > 0) {
      Tick();
      EXPECT_EQ(ListLength(&Instance->ReceivedPackets), 0u);
      EXPECT_EQ(Instance->ReceivedCount, 0u);
    } else {
      // Still there for the next receive token.
      EFI_IP4_COMPLETION_TOKEN Token = {};
      Token.Event = NewEvent();
      ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
      ASSERT_EQ(Token.Status, EFI_SUCCESS);
      ASSERT_NE(Token.Packet.RxData, nullptr);
      EXPECT_EQ(Token.Packet.RxData->DataLength, 28u);
      BS()->SignalEvent(Token.Packet.RxData->RecycleSignal);
    }
    DestroyChildren();
  }
}

TEST_F(Ip4TimerTest, TransmitWaitingForArpIsAbortedAtItsTimeout) {
  Remote->SetAnswerArp(false);
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA Config = FixedConfig();
  Config.TransmitTimeout = 3000000;  // three seconds
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);

  std::vector<uint8_t> Data(32, 0xA5);
  EFI_IP4_TRANSMIT_DATA TxData = {};
  TxData.DestinationAddress = Efi(kPeerIp);
  TxData.TotalDataLength = UINT32(Data.size());
  TxData.FragmentCount = 1;
  TxData.FragmentTable[0].FragmentLength = UINT32(Data.size());
  TxData.FragmentTable[0].FragmentBuffer = Data.data();
  EFI_IP4_COMPLETION_TOKEN Token = {};
  Token.Event = NewEvent();
  Token.Status = EFI_NOT_READY;
  Token.Packet.TxData = &TxData;
  ASSERT_EQ(Ip4->Transmit(Ip4, &Token), EFI_SUCCESS);
  Tick(2);
  EXPECT_EQ(Token.Status, EFI_NOT_READY);
  EXPECT_EQ(Signals, 0);
  EXPECT_EQ(NetMapGetCount(&InstanceOf(Ip4)->TransmitTokens), 1u);
  Tick();
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  EXPECT_EQ(Signals, 1);
  EXPECT_EQ(NetMapGetCount(&InstanceOf(Ip4)->TransmitTokens), 0u);
}

TEST_F(Ip4TimerTest, MediaComingBackRestartsAutomaticConfiguration) {
  InstallDhcp();
  // A default-address child while the service is unstarted makes the
  // service wait for an automatic address.
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA Config = FixedConfig();
  Config.UseDefaultAddress = TRUE;
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_NO_MAPPING);  // configured, waiting for the address
  ASSERT_NE(Service->ReconfigureEvent, nullptr);
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Service->Config2.Config2Protocol;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy), EFI_SUCCESS);
  ASSERT_EQ(Service->State, ServiceStarted);
  ASSERT_EQ(DhcpChildren(), 1u);
  // No server answers; the exchange is dropped so that a restart shows.
  ASSERT_EQ(ReleaseDhcpChild(&Service->Config2), EFI_SUCCESS);
  ASSERT_EQ(DhcpChildren(), 0u);
  Service->RebuildPending = FALSE;

  // A medium that stays present does nothing.
  Tick(3);
  EXPECT_EQ(DhcpChildren(), 0u);
  EXPECT_FALSE(Service->RebuildPending);

  Nic->SetMediaPresent(false);
  Tick();
  EXPECT_FALSE(Service->MediaPresent);
  EXPECT_EQ(Service->State, ServiceStarted);
  Tick(5);
  Nic->SetMediaPresent(true);
  Tick();
  EXPECT_TRUE(Service->MediaPresent);
  EXPECT_TRUE(Service->RebuildPending);
  // Back to unstarted, and DHCP began again at once.
  EXPECT_EQ(DhcpChildren(), 1u);
  EXPECT_EQ(Service->State, ServiceStarted);

  // Once only.
  Service->RebuildPending = FALSE;
  Tick(3);
  EXPECT_FALSE(Service->RebuildPending);

  // The medium comes back while the DPC service refuses the deferred
  // reconfiguration: the next tick tries again instead of forgetting it.
  ASSERT_EQ(ReleaseDhcpChild(&Service->Config2), EFI_SUCCESS);
  Nic->SetMediaPresent(false);
  Tick();
  Nic->SetMediaPresent(true);
  {
    DpcRefusal Refuse(BS(), 1);
    Tick();
    EXPECT_EQ(DpcRefusal::Refused, 1);
  }
  EXPECT_FALSE(Service->RebuildPending);
  EXPECT_EQ(DhcpChildren(), 0u);
  Tick();
  EXPECT_TRUE(Service->RebuildPending);
  EXPECT_EQ(DhcpChildren(), 1u);
}

// Media presence follows GetModeData also while MNP is not started; any
// other failure leaves it alone.
TEST_F(Ip4TimerTest, MediaPresenceFollowsTheModeOfMnp) {
  static EFI_STATUS Returned;
  static BOOLEAN Present;
  Service->Mnp->GetModeData = [](EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_CONFIG_DATA *,
                                 EFI_SIMPLE_NETWORK_MODE *Mode) -> EFI_STATUS {
    std::memset(Mode, 0, sizeof(*Mode));
    Mode->MediaPresent = Present;
    return Returned;
  };
  struct Case {
    EFI_STATUS Status;
    BOOLEAN Present;
    BOOLEAN Expected;
  } Cases[] = {
      {EFI_SUCCESS, FALSE, FALSE},      {EFI_NOT_STARTED, TRUE, TRUE},      {EFI_NOT_STARTED, FALSE, FALSE},
      {EFI_DEVICE_ERROR, TRUE, FALSE}, {EFI_SUCCESS, TRUE, TRUE},          {EFI_INVALID_PARAMETER, FALSE, TRUE},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Status);
    Returned = C.Status;
    Present = C.Present;
    Tick();
    EXPECT_EQ(Service->MediaPresent, C.Expected);
  }
}

}  // namespace
