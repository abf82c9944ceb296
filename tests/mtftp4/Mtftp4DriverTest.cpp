// The MTFTP4 driver in the simulator, over the stack's UDP4 driver and
// Ravonet, both images started through the driver model, against the
// scripted TFTP server on the same segment: binding, configuration, every
// protocol function, blocking and event tokens, faults of the server, and
// the driver's life while a transfer runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/tftp/TftpServer.h"
#include "mtftp4/Mtftp4Instance.h"
#include "tests/mtftp4/TftpTestPackets.h"
#include "tests/udp4/Udp4World.h"
#include "uefi/Mtftp4.h"

namespace {

using namespace udp4world;
using hostfw::tftp::TftpServer;
using tftptest::Bytes;
using tftptest::OptionList;
using tftptest::Pattern;

// Runs the MTFTP4 driver on a one-host simulated world and compares what its callers get with what
// the scripted TFTP server recorded. The fixture finds the driver's service binding on the network
// controller's handle, creates children through it and lists them, so that TearDown can destroy
// them before the server and the world go and the leak check runs. A token without an event makes
// the call block while simulated time passes inside it; one with an event returns at once and
// needs Run, RunUntil or Poll to get on. Tests with a table of cases often call TearDown and SetUp
// themselves, so that each case starts with a new world and server counters at zero. Tokens hold
// plain pointers to the buffer, options and callback record, which must stay in place until the
// transfer ends.
constexpr Ipv4 kServerIp = {10, 0, 0, 1};
constexpr Mac kServerMac = {0x02, 0, 0, 0, 0x50, 1};
constexpr Ipv4 kHostIp = {10, 0, 0, 2};
constexpr Ipv4 kMask = {255, 255, 255, 0};

// Fields not set here stay zero: no gateway, no fixed local port and no default address. With the
// default arguments a silent server costs 3 tries of 2 s each, 6 s of simulated time.
EFI_MTFTP4_CONFIG_DATA StaticConfig(uint16_t Tries = 3, uint16_t Seconds = 2) {
  EFI_MTFTP4_CONFIG_DATA C{};
  C.StationIp = Addr(kHostIp);
  C.SubnetMask = Addr(kMask);
  C.ServerIp = Addr(kServerIp);
  C.TryCount = Tries;
  C.TimeoutValue = Seconds;
  return C;
}

// What a token's callbacks saw.
struct Seen {
  // Copies of the packets, so that a test can look at them after the transfer has ended.
  std::vector<Bytes> Packets;
  int Timeouts = 0;
  // What Check hands back to the driver for each packet; success lets the transfer go on.
  EFI_STATUS CheckResult = EFI_SUCCESS;
  // Runs inside the driver's callback, with the transfer still on the stack, so a test can try
  // calls from there.
  std::function<void()> OnPacket;
};

// Finds its record through the token's Context, so a token using it must point Context at a Seen.
// The packet is stored whole, header included, which lets tests tell its kind from the opcode in
// the first two bytes. It is stored before the hook runs, so the hook already sees it counted.
EFI_STATUS EFIAPI Check(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token, UINT16 Length, EFI_MTFTP4_PACKET *Packet) {
  auto *S = static_cast<Seen *>(Token->Context);
  auto *P = reinterpret_cast<const uint8_t *>(Packet);
  S->Packets.emplace_back(P, P + Length);
  if (S->OnPacket) S->OnPacket();
  return S->CheckResult;
}

EFI_STATUS EFIAPI Timeout(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token) {
  static_cast<Seen *>(Token->Context)->Timeouts++;
  return EFI_SUCCESS;
}

// A plain pair that can be copied freely and owns nothing: the child lives until the service
// binding destroys it or the driver stops. A null Handle means that it could not be created.
struct Mtftp4Child {
  EFI_HANDLE Handle = nullptr;
  EFI_MTFTP4_PROTOCOL *Mtftp = nullptr;
};

class Mtftp4Test : public ::testing::Test {
 protected:
  // Also called by tests between cases, so it sets W, Server and Binding anew. The failure handler
  // turns complaints of the simulated firmware into test failures, even when the driver's own
  // results look right.
  void SetUp() override {
    W = std::make_unique<World>(1);
    W->Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
    ASSERT_TRUE(W->Ok);
    Server = std::make_unique<TftpServer>(*W->Seg, kServerMac, kServerIp);
    VOID *Sb = nullptr;
    ASSERT_EQ(EFI_SUCCESS, W->BS()->HandleProtocol(W->Hosts[0].Nic->Handle(), &gEfiMtftp4ServiceBindingProtocolGuid,
                                                   &Sb));
    Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Sb);
  }

  // The order matters. Children go first, while the driver behind Binding is still loaded, then
  // the server, which was built on the world's segment, then the world. The leak check comes after
  // Shutdown has unloaded both images, since until then their memory is rightly in use, and before
  // W is reset, since the firmware keeps the account.
  void TearDown() override {
    for (Mtftp4Child &C : Children) {
      // A test may have destroyed the child already or unloaded the driver, so the firmware is
      // asked whether the handle still exists.
      if (C.Handle != nullptr && W->Fw->IsHandle(C.Handle)) {
        EXPECT_EQ(EFI_SUCCESS, Binding->DestroyChild(Binding, C.Handle));
      }
    }
    Children.clear();
    Server.reset();
    W->Shutdown();
    EXPECT_EQ(EFI_SUCCESS, W->StackUnloaded);
    EXPECT_EQ(EFI_SUCCESS, W->RavonetUnloaded);
    EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
    W.reset();
  }

  // Creates a child without configuring it and lists it for TearDown. On failure it records a test
  // failure and returns null pointers.
  Mtftp4Child NewChild() {
    Mtftp4Child C;
    if (Binding->CreateChild(Binding, &C.Handle) != EFI_SUCCESS ||
        W->BS()->HandleProtocol(C.Handle, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&C.Mtftp)) !=
            EFI_SUCCESS) {
      ADD_FAILURE() << "no MTFTP4 child";
      return {};
    }
    Children.push_back(C);
    return C;
  }

  // The default configuration is a temporary that lasts through the Configure call, so the driver
  // is not given a pointer to keep.
  Mtftp4Child Configured(const EFI_MTFTP4_CONFIG_DATA &Config = StaticConfig()) {
    Mtftp4Child C = NewChild();
    EXPECT_EQ(EFI_SUCCESS, C.Mtftp->Configure(C.Mtftp, &Config));
    return C;
  }

  // A token for File into Buffer (Size bytes) with the callbacks reporting
  // to S.
  EFI_MTFTP4_TOKEN TokenFor(const char *File, Bytes &Buffer, Seen &S, OptionList *Options = nullptr) {
    // Event stays null, which makes the call block unless StartRead sets one. An empty Buffer
    // gives a null pointer and size 0. BufferSize is the room on the way in and the number of
    // bytes received on the way out, so a token has to be built again before it is reused.
    EFI_MTFTP4_TOKEN T{};
    T.Filename = reinterpret_cast<UINT8 *>(const_cast<char *>(File));
    T.Buffer = Buffer.empty() ? nullptr : Buffer.data();
    T.BufferSize = Buffer.size();
    T.Context = &S;
    T.CheckPacket = Check;
    T.TimeoutCallback = Timeout;
    if (Options != nullptr) {
      T.OptionCount = Options->Count();
      T.OptionList = Options->Data();
    }
    return T;
  }

  // Starts a read with an event token; the token whose event it signals.
  Token *StartRead(const Mtftp4Child &C, EFI_MTFTP4_TOKEN &T) {
    // T is taken by reference because the driver writes its status and size there at the end, long
    // after this function has returned.
    Token *Done = W->NewToken();
    T.Event = Done->T.Event;
    EXPECT_EQ(EFI_SUCCESS, C.Mtftp->ReadFile(C.Mtftp, &T));
    return Done;
  }

  // A read of a file of Size bytes, "k" on the server, by a configured
  // child with an event token, started.
  struct Download {
    // Kept on the heap by StartDownload, because T points at Buffer and S inside the same object
    // and the driver holds on to T; a copy or a move would leave those pointers behind.
    Mtftp4Child C;
    Bytes Buffer;
    Seen S;
    EFI_MTFTP4_TOKEN T{};
    Token *Done = nullptr;
  };
  std::unique_ptr<Download> StartDownload(size_t Size) {
    Server->AddFile("k", Pattern(Size, 3));
    auto D = std::make_unique<Download>();
    D->C = Configured();
    // 10,000 bytes more than the file, so that the size reported at the end can be told from the
    // room offered.
    D->Buffer.resize(Size + 10000);
    D->T = TokenFor("k", D->Buffer, D->S);
    D->Done = StartRead(D->C, D->T);
    return D;
  }

  // Time on the firmware's simulated clock, so results do not depend on how fast the machine runs
  // the test.
  double Seconds(hostfw::Ticks Since) const { return double(W->Fw->Now() - Since) / hostfw::kTicksPerSecond; }

  Mtftp4Instance *Record(const Mtftp4Child &C) { return MTFTP4_INSTANCE_FROM_PROTOCOL(C.Mtftp); }

  std::unique_ptr<World> W;
  std::unique_ptr<TftpServer> Server;
  // Belongs to the driver and is good only while the driver is bound to the controller; SetUp
  // looks it up again for each new world.
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  std::vector<Mtftp4Child> Children;
};

// ---- Binding and configuration ---------------------------------------------------

TEST_F(Mtftp4Test, ModeDataListsTheOptionsAndTheConfiguration) {
  Mtftp4Child C = NewChild();
  EFI_MTFTP4_MODE_DATA Mode{};
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->GetModeData(C.Mtftp, &Mode));
  std::vector<std::string> Supported, Unsupported;
  for (UINT8 N = 0; N < Mode.SupportedOptionCount; N++) {
    Supported.emplace_back(reinterpret_cast<const char *>(Mode.SupportedOptions[N]));
  }
  for (UINT8 N = 0; N < Mode.UnsupportedOptionCount; N++) {
    Unsupported.emplace_back(reinterpret_cast<const char *>(Mode.UnsupportedOptions[N]));
  }
  // Compared as vectors, so the order of the names counts as well as the names.
  EXPECT_EQ((std::vector<std::string>{"blksize", "timeout", "tsize", "windowsize"}), Supported);
  EXPECT_EQ(std::vector<std::string>{"multicast"}, Unsupported);
  EFI_MTFTP4_CONFIG_DATA Config = StaticConfig(5, 7);
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->Configure(C.Mtftp, &Config));
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->GetModeData(C.Mtftp, &Mode));
  EXPECT_EQ(0, std::memcmp(&Config, &Mode.ConfigData, sizeof(Config)));
  EXPECT_EQ(EFI_INVALID_PARAMETER, C.Mtftp->GetModeData(C.Mtftp, nullptr));
  EXPECT_EQ(EFI_INVALID_PARAMETER, C.Mtftp->GetModeData(nullptr, &Mode));
}

TEST_F(Mtftp4Test, ConfigureRefusesWhatNoTransferCouldUse) {
  struct Case {
    const char *Name;
    std::function<void(EFI_MTFTP4_CONFIG_DATA &)> Change;
    EFI_STATUS Status;
  } Cases[] = {
      {"as given", [](EFI_MTFTP4_CONFIG_DATA &) {}, EFI_SUCCESS},
      {"a gateway in the subnet", [](EFI_MTFTP4_CONFIG_DATA &C) { C.GatewayIp = Addr({10, 0, 0, 254}); }, EFI_SUCCESS},
      {"no station", [](EFI_MTFTP4_CONFIG_DATA &C) { C.StationIp = Addr({0, 0, 0, 0}); }, EFI_INVALID_PARAMETER},
      {"the subnet's broadcast", [](EFI_MTFTP4_CONFIG_DATA &C) { C.StationIp = Addr({10, 0, 0, 255}); },
       EFI_INVALID_PARAMETER},
      {"a mask with a hole", [](EFI_MTFTP4_CONFIG_DATA &C) { C.SubnetMask = Addr({255, 0, 255, 0}); },
       EFI_INVALID_PARAMETER},
      {"no mask", [](EFI_MTFTP4_CONFIG_DATA &C) { C.SubnetMask = Addr({0, 0, 0, 0}); }, EFI_INVALID_PARAMETER},
      {"a gateway off the subnet", [](EFI_MTFTP4_CONFIG_DATA &C) { C.GatewayIp = Addr({10, 0, 1, 1}); },
       EFI_INVALID_PARAMETER},
      {"a multicast server", [](EFI_MTFTP4_CONFIG_DATA &C) { C.ServerIp = Addr({224, 0, 0, 1}); },
       EFI_INVALID_PARAMETER},
      {"no server", [](EFI_MTFTP4_CONFIG_DATA &C) { C.ServerIp = Addr({0, 0, 0, 0}); }, EFI_INVALID_PARAMETER},
      {"the default address, none there yet", [](EFI_MTFTP4_CONFIG_DATA &C) { C.UseDefaultSetting = TRUE; },
       EFI_NO_MAPPING},
  };
  // A static policy without an address: the default address is not there.
  VOID *Config2 = nullptr;
  ASSERT_EQ(EFI_SUCCESS, W->BS()->HandleProtocol(W->Hosts[0].Nic->Handle(), &gEfiIp4Config2ProtocolGuid, &Config2));
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  ASSERT_EQ(EFI_SUCCESS, static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Config2)->SetData(
                             static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Config2), Ip4Config2DataTypePolicy,
                             sizeof(Policy), &Policy));
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new child for each row, so that the mode data below cannot come from the configuration of
    // an earlier row.
    Mtftp4Child Child = NewChild();
    EFI_MTFTP4_CONFIG_DATA Config = StaticConfig();
    C.Change(Config);
    EXPECT_EQ(C.Status, Child.Mtftp->Configure(Child.Mtftp, &Config));
    EFI_MTFTP4_MODE_DATA Mode{};
    ASSERT_EQ(EFI_SUCCESS, Child.Mtftp->GetModeData(Child.Mtftp, &Mode));
    EFI_MTFTP4_CONFIG_DATA Zero{};
    EXPECT_EQ(0, std::memcmp(C.Status == EFI_SUCCESS ? &Config : &Zero, &Mode.ConfigData, sizeof(Config)))
        << "a refused configuration leaves the child unconfigured";
    // Poll needs a configured child and so tells from outside whether Configure took effect.
    EXPECT_EQ(C.Status == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_STARTED, Child.Mtftp->Poll(Child.Mtftp));
  }
  EXPECT_EQ(EFI_INVALID_PARAMETER, Children[0].Mtftp->Configure(nullptr, nullptr));
}

// With the controller's default address (Config2, static here) once it is
// there; and a configured child can be configured again, for another
// server, as long as no transfer runs.
TEST_F(Mtftp4Test, TheDefaultAddressAndAReconfigurationServeTransfers) {
  // Asked before the address is there, the child is refused (UDP4 keeps
  // its own child configured); asked again after, it serves.
  VOID *Config2 = nullptr;
  ASSERT_EQ(EFI_SUCCESS, W->BS()->HandleProtocol(W->Hosts[0].Nic->Handle(), &gEfiIp4Config2ProtocolGuid, &Config2));
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  ASSERT_EQ(EFI_SUCCESS, static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Config2)->SetData(
                             static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Config2), Ip4Config2DataTypePolicy,
                             sizeof(Policy), &Policy));
  Server->AddFile("a", Pattern(3000, 1));
  // Station, mask, tries and time-out stay zero here, and Configure accepts that once the default
  // address exists.
  EFI_MTFTP4_CONFIG_DATA Config{};
  Config.UseDefaultSetting = TRUE;
  Config.ServerIp = Addr(kServerIp);
  Mtftp4Child C = NewChild();
  EXPECT_EQ(EFI_NO_MAPPING, C.Mtftp->Configure(C.Mtftp, &Config));
  ASSERT_EQ(EFI_SUCCESS, W->SetStaticAddress(0, kHostIp, kMask));
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->Configure(C.Mtftp, &Config));
  Bytes Buffer(4000);
  Seen S;
  EFI_MTFTP4_TOKEN T = TokenFor("a", Buffer, S);
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->ReadFile(C.Mtftp, &T));
  EXPECT_EQ(3000u, T.BufferSize);
  ASSERT_EQ(1u, Server->Requests().size());
  // The request came from the address set through Config2, not from one named in this
  // configuration.
  EXPECT_EQ(kHostIp, Server->Requests()[0].Client);

  // Built on the world's segment and local to the test, so it is gone before TearDown takes the
  // segment down.
  TftpServer Other(*W->Seg, Mac{0x02, 0, 0, 0, 0x50, 2}, Ipv4{10, 0, 0, 3});
  Other.AddFile("a", Pattern(100, 2));
  Config = StaticConfig();
  Config.ServerIp = Addr({10, 0, 0, 3});
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->Configure(C.Mtftp, &Config));
  // Built again because the first read left 3000 in BufferSize, where the room is 4000.
  T = TokenFor("a", Buffer, S);
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->ReadFile(C.Mtftp, &T));
  EXPECT_EQ(Pattern(100, 2), Bytes(Buffer.begin(), Buffer.begin() + 100));
  EXPECT_EQ(1u, Other.Requests().size());
}

// ---- Reads ---------------------------------------------------------------------------

TEST_F(Mtftp4Test, ReadFileArrivesWholeHoweverTheServerNegotiates) {
  struct Case {
    const char *Name;
    std::vector<std::pair<std::string, std::string>> Options;
    bool Block = true, Window = true;
    // 0 means that no block is lost.
    uint32_t DropEvery = 0;
    uint64_t BlockSize, WindowSize;
  } Cases[] = {
      {"RFC 1350 only", {}, true, true, 0, 512, 1},
      {"blksize and windowsize", {{"blksize", "1468"}, {"windowsize", "8"}, {"tsize", "0"}}, true, true, 0, 1468, 8},
      {"every 5th block lost once", {{"blksize", "1468"}, {"windowsize", "8"}}, true, true, 5, 1468, 8},
      // Without a window each loss waits for the time-out (the scripted
      // server keeps no timer): few of them.
      {"lost blocks without a window", {{"blksize", "1000"}}, true, true, 50, 1000, 1},
      {"a server that ignores options", {{"blksize", "1468"}, {"windowsize", "8"}}, false, false, 0, 512, 1},
      {"blocks larger than a frame", {{"blksize", "8192"}}, true, true, 0, 8192, 1},
  };
  Bytes File = Pattern(200000, 7);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The first pass replaces the world that the test framework set up. The rows need servers
    // whose counters start from zero, as the checks below expect exact numbers.
    TearDown();
    SetUp();
    Server->Options().HonourBlockSize = C.Block;
    Server->Options().HonourWindowSize = C.Window;
    Server->Options().DropEveryNthData = C.DropEvery;
    Server->AddFile("initrd", File);
    Mtftp4Child Child = Configured();
    Bytes Buffer(File.size() + 10);
    Seen S;
    OptionList Options(C.Options);
    EFI_MTFTP4_TOKEN T = TokenFor("initrd", Buffer, S, &Options);
    ASSERT_EQ(EFI_SUCCESS, Child.Mtftp->ReadFile(Child.Mtftp, &T));
    EXPECT_EQ(EFI_SUCCESS, T.Status);
    ASSERT_EQ(File.size(), T.BufferSize);
    EXPECT_EQ(File, Bytes(Buffer.begin(), Buffer.begin() + static_cast<long>(File.size())));
    // The last block is always shorter than the others, so one is added even when the size divides
    // evenly. 200,000 bytes in blocks of 512 are 390 whole ones and 320 bytes, 391 blocks; in
    // blocks of 1000 they are 200 whole ones and an empty one, 201.
    size_t Blocks = File.size() / C.BlockSize + 1;
    size_t Data = 0;
    // Opcode 3 is DATA, and byte 1 is its low half. The filter is needed because CheckPacket is
    // also shown packets that carry no data, such as the option acknowledgement.
    for (const Bytes &P : S.Packets) Data += P[1] == 3 ? 1 : 0;
    EXPECT_EQ(Blocks, Data) << "CheckPacket saw each block once";
    W->Run(std::chrono::milliseconds(1));  // what is on the wire arrives
    EXPECT_EQ(1u, Server->TransfersCompleted()) << "the last acknowledgement left before ReadFile returned";
    EXPECT_EQ(0u, Server->DuplicateAcks()) << "no acknowledgement twice";
    if (C.DropEvery != 0) {
      EXPECT_GT(Server->Retransmissions(), 0u);
    }
    ASSERT_EQ(1u, Server->Requests().size());
    // The options went out in the request even where the server then ignored them.
    EXPECT_EQ(C.Options.size(), Server->Requests()[0].Options.size());
  }
}

// 70,000 blocks of 8 bytes: past block 65535, numbered 0 again.
TEST_F(Mtftp4Test, BlockNumbersWrapThroughTheWholeStack) {
  // 70,000 full blocks and one of 3 bytes make 70,001. The last one carries the number 70,001 -
  // 65,536 = 4465 on the wire.
  Bytes File = Pattern(8 * 70000 + 3, 11);
  Server->AddFile("many", File);
  Mtftp4Child C = Configured();
  // Exactly the size of the file, so a position worked out wrongly after the wrap would show as an
  // error or as wrong bytes.
  Bytes Buffer(File.size());
  Seen S;
  OptionList Options({{"blksize", "8"}, {"windowsize", "64"}});
  EFI_MTFTP4_TOKEN T = TokenFor("many", Buffer, S, &Options);
  // Check would keep a copy of each of the 70,001 packets.
  T.CheckPacket = nullptr;
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->ReadFile(C.Mtftp, &T));
  EXPECT_EQ(File, Buffer);
  EXPECT_EQ(70001u, Server->HighestBlock());
}

TEST_F(Mtftp4Test, AnEventTokenReturnsAtOnceAndIsSignalledAtTheEnd) {
  std::unique_ptr<Download> D = StartDownload(50000);
  Mtftp4Child &C = D->C;
  Bytes &Buffer = D->Buffer;
  Seen &S = D->S;
  EFI_MTFTP4_TOKEN &T = D->T;
  Token *Done = D->Done;
  EXPECT_EQ(EFI_NOT_READY, T.Status);
  EXPECT_FALSE(Done->Done());
  // One transfer at a time.
  EFI_MTFTP4_TOKEN Second = TokenFor("k", Buffer, S);
  // Refused without harm to the transfer that runs, which still has to finish correctly below. The
  // same goes for Configure.
  EXPECT_EQ(EFI_ACCESS_DENIED, C.Mtftp->ReadFile(C.Mtftp, &Second));
  EFI_MTFTP4_CONFIG_DATA Config = StaticConfig();
  EXPECT_EQ(EFI_ACCESS_DENIED, C.Mtftp->Configure(C.Mtftp, &Config));
  // The firmware's timers move it (the link is polled every millisecond).
  ASSERT_TRUE(W->RunUntil([&] { return Done->Done(); }, std::chrono::seconds(5)));
  EXPECT_EQ(1, Done->Signals);
  EXPECT_EQ(EFI_SUCCESS, T.Status);
  EXPECT_EQ(50000u, T.BufferSize);
  EXPECT_EQ(Pattern(50000, 3), Bytes(Buffer.begin(), Buffer.begin() + 50000));
  // Poll drives it without a timer: no time passes, only the wire moves.
  T = TokenFor("k", Buffer, S);
  Token *Again = StartRead(C, T);
  hostfw::Ticks Before = W->Fw->Now();
  // The bound ends the test if polling makes no progress. Two polls are needed per round: the
  // driver's for its own work, and the firmware's to move frames without advancing the clock.
  for (int N = 0; N < 10000 && !Again->Done(); N++) {
    ASSERT_EQ(EFI_SUCCESS, C.Mtftp->Poll(C.Mtftp));
    W->Fw->Poll();
  }
  EXPECT_EQ(Before, W->Fw->Now());
  EXPECT_TRUE(Again->Done());
  EXPECT_EQ(EFI_SUCCESS, T.Status);
}

TEST_F(Mtftp4Test, TheServersRefusalReachesTheCallerWithItsText) {
  // Both rows expect the same packet, so whether the server sent the final NUL must not show in
  // what the caller gets.
  struct Case {
    const char *Name;
    bool Unterminated;
  } Cases[] = {{"terminated", false}, {"without its NUL", true}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    Server->Options().UnterminatedErrors = C.Unterminated;
    Mtftp4Child Child = Configured();
    Bytes Buffer(100);
    Seen S;
    EFI_MTFTP4_TOKEN T = TokenFor("missing", Buffer, S);
    EXPECT_EQ(EFI_TFTP_ERROR, Child.Mtftp->ReadFile(Child.Mtftp, &T));
    EXPECT_EQ(EFI_TFTP_ERROR, T.Status);
    ASSERT_EQ(1u, S.Packets.size());
    EXPECT_EQ(tftptest::Error(1, "File not found"), S.Packets[0]);
    // GetInfo hands the packet itself over.
    UINT32 Length = 0;
    // Handed over although the call returns an error, so the caller has to free it in that case
    // too.
    EFI_MTFTP4_PACKET *Packet = nullptr;
    EXPECT_EQ(EFI_TFTP_ERROR, Child.Mtftp->GetInfo(Child.Mtftp, nullptr, reinterpret_cast<const UINT8 *>("missing"),
                                                  nullptr, 0, nullptr, &Length, &Packet));
    ASSERT_NE(nullptr, Packet);
    auto *P = reinterpret_cast<const uint8_t *>(Packet);
    EXPECT_EQ(tftptest::Error(1, "File not found"), Bytes(P, P + Length));
    W->BS()->FreePool(Packet);
  }
}

TEST_F(Mtftp4Test, GetInfoAndParseOptionsTellTheSizeAndEndTheServersTransfer) {
  Server->AddFile("Image", Pattern(123456, 5));
  Mtftp4Child C = Configured();
  // A tsize of 0 in a read request asks for the size, and the server puts the real one, 123456, in
  // its answer.
  OptionList Ask({{"tsize", "0"}, {"blksize", "1468"}});
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->GetInfo(C.Mtftp, nullptr, reinterpret_cast<const UINT8 *>("Image"), nullptr,
                                         static_cast<UINT8>(Ask.Count()), Ask.Data(), &Length, &Packet));
  ASSERT_NE(nullptr, Packet);
  UINT32 Count = 0;
  EFI_MTFTP4_OPTION *List = nullptr;
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->ParseOptions(C.Mtftp, Length, Packet, &Count, &List));
  ASSERT_EQ(2u, Count);
  std::map<std::string, std::string> Got;
  for (UINT32 N = 0; N < Count; N++) {
    // Copied into strings here, as the list and the packet are both freed before the test ends.
    Got[reinterpret_cast<const char *>(List[N].OptionStr)] = reinterpret_cast<const char *>(List[N].ValueStr);
  }
  EXPECT_EQ((std::map<std::string, std::string>{{"tsize", "123456"}, {"blksize", "1468"}}), Got);
  W->BS()->FreePool(List);
  Count = 0;
  // Asking for the count alone needs no list to be freed afterwards.
  EXPECT_EQ(EFI_SUCCESS, C.Mtftp->ParseOptions(C.Mtftp, Length, Packet, &Count, nullptr)) << "a count alone";
  EXPECT_EQ(2u, Count);
  EXPECT_EQ(EFI_INVALID_PARAMETER, C.Mtftp->ParseOptions(C.Mtftp, 0, Packet, &Count, &List));
  W->BS()->FreePool(Packet);
  // The error packet that ends the server's transfer is still on the wire when GetInfo returns, so
  // it needs time to arrive.
  W->Run(std::chrono::milliseconds(10));
  EXPECT_EQ(1u, Server->ErrorsReceived()) << "the server's transfer was ended";
  EXPECT_EQ("0 information only", Server->LastClientError());

  // Packets that are no OACK, or whose options are not whole.
  struct Case {
    Bytes Packet;
    EFI_STATUS Status;
  } Cases[] = {
      {tftptest::Data(1, {1, 2}), EFI_INVALID_PARAMETER},
      {tftptest::Oack(""), EFI_NOT_FOUND},
      {tftptest::Oack(tftptest::Z("tsize\0" "1")), EFI_PROTOCOL_ERROR},
      {Bytes{0}, EFI_INVALID_PARAMETER},
  };
  for (Case &Pc : Cases) {
    EXPECT_EQ(Pc.Status, C.Mtftp->ParseOptions(C.Mtftp, static_cast<UINT32>(Pc.Packet.size()),
                                              reinterpret_cast<EFI_MTFTP4_PACKET *>(Pc.Packet.data()), &Count, &List));
  }
  // A server without options answers with the first block.
  Server->Options().AnnounceSize = false;
  // With the size not announced either, the server has no option left to acknowledge and starts
  // sending the file.
  Server->Options().HonourBlockSize = false;
  EXPECT_EQ(EFI_PROTOCOL_ERROR, C.Mtftp->GetInfo(C.Mtftp, nullptr, reinterpret_cast<const UINT8 *>("Image"), nullptr,
                                                static_cast<UINT8>(Ask.Count()), Ask.Data(), &Length, &Packet));
  ASSERT_NE(nullptr, Packet);
  // 4 bytes of header and a first block of 512. The packet is handed over with the error, so it is
  // freed here as well.
  EXPECT_EQ(516u, Length);
  W->BS()->FreePool(Packet);
}

TEST_F(Mtftp4Test, EveryTransferLeavesFromANewPort) {
  Server->AddFile("f", Pattern(10, 1));
  Mtftp4Child C = Configured();
  Bytes Buffer(10);
  Seen S;
  for (int N = 0; N < 3; N++) {
    EFI_MTFTP4_TOKEN T = TokenFor("f", Buffer, S);
    ASSERT_EQ(EFI_SUCCESS, C.Mtftp->ReadFile(C.Mtftp, &T));
  }
  ASSERT_EQ(3u, Server->Requests().size());
  // In TFTP the client's port identifies the transfer, so a new one keeps late packets of the last
  // transfer out of the next.
  EXPECT_NE(Server->Requests()[0].ClientPort, Server->Requests()[1].ClientPort);
  EXPECT_NE(Server->Requests()[1].ClientPort, Server->Requests()[2].ClientPort);
  // A configured local port is kept.
  EFI_MTFTP4_CONFIG_DATA Config = StaticConfig();
  Config.LocalPort = 3456;
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->Configure(C.Mtftp, &Config));
  EFI_MTFTP4_TOKEN T = TokenFor("f", Buffer, S);
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->ReadFile(C.Mtftp, &T));
  EXPECT_EQ(3456, Server->Requests().back().ClientPort);
}

// ---- Writes and directories ---------------------------------------------------------

EFI_STATUS EFIAPI Produce(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token, UINT16 *Length, VOID **Buffer) {
  auto *Source = static_cast<std::pair<Bytes, size_t> *>(Token->Context);
  size_t Left = Source->first.size() - Source->second;
  *Length = static_cast<UINT16>(std::min<size_t>(*Length, Left));
  *Buffer = Source->first.data() + Source->second;
  Source->second += *Length;
  return EFI_SUCCESS;
}

TEST_F(Mtftp4Test, WriteFileSendsTheBufferOrWhatPacketNeededHands) {
  Mtftp4Child C = Configured();
  Bytes File = Pattern(100000, 8);
  // The driver gets a copy, so the comparison with File would also show a change it made to the
  // buffer.
  Bytes Copy = File;
  Seen S;
  OptionList Options({{"blksize", "1400"}, {"windowsize", "4"}, {"tsize", std::to_string(File.size())}});
  EFI_MTFTP4_TOKEN T = TokenFor("up", Copy, S, &Options);
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->WriteFile(C.Mtftp, &T));
  ASSERT_NE(nullptr, Server->File("up"));
  EXPECT_EQ(File, *Server->File("up"));
  EXPECT_EQ(0u, Server->DuplicateData());

  // A whole multiple of 512 is the case where a block without data must follow, as the server
  // could not otherwise tell that the file has ended.
  std::pair<Bytes, size_t> Source{Pattern(512 * 3, 9), 0};
  // No options, so the blocks are the standard 512 bytes, and no buffer, so the data has to come
  // from PacketNeeded.
  EFI_MTFTP4_TOKEN P{};
  P.Filename = reinterpret_cast<UINT8 *>(const_cast<char *>("produced"));
  P.Context = &Source;
  P.PacketNeeded = Produce;
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->WriteFile(C.Mtftp, &P));
  ASSERT_NE(nullptr, Server->File("produced"));
  EXPECT_EQ(Source.first, *Server->File("produced")) << "three whole blocks and an empty one";
  EXPECT_EQ(2u, Server->Requests().size());

  EFI_MTFTP4_TOKEN Neither{};
  Neither.Filename = P.Filename;
  EXPECT_EQ(EFI_INVALID_PARAMETER, C.Mtftp->WriteFile(C.Mtftp, &Neither)) << "no buffer and no PacketNeeded";
}

TEST_F(Mtftp4Test, ReadDirectoryBringsTheServersListing) {
  Server->AddFile("Image", Pattern(10, 1));
  Server->AddFile("initrd", Pattern(20, 1));
  Mtftp4Child C = Configured();
  Bytes Buffer(1000);
  Seen S;
  // The empty name stands for the directory as a whole, and the listing comes back like the data
  // of a file.
  EFI_MTFTP4_TOKEN T = TokenFor("", Buffer, S);
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->ReadDirectory(C.Mtftp, &T));
  EXPECT_EQ("Image 10\ninitrd 20\n", std::string(Buffer.begin(), Buffer.begin() + static_cast<long>(T.BufferSize)));
  ASSERT_EQ(1u, Server->Requests().size());
  // 7 is the opcode of a directory request, where a file read would send 1.
  EXPECT_EQ(7, Server->Requests()[0].Opcode);
}

// ---- Time-outs and a server that goes away ----------------------------------------

TEST_F(Mtftp4Test, ASilentOrVanishingServerCostsItsTriesAndNoMore) {
  // In the second row the server sends 40 blocks of 512 bytes, 20,480 in all, and then falls
  // silent in the middle of the file.
  struct Case {
    const char *Name;
    bool Silent;
    uint64_t StopAfter;
    uint64_t Received;
  } Cases[] = {{"no answer at all", true, 0, 0}, {"gone after 40 blocks", false, 40, 40 * 512}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    Server->Options().Silent = C.Silent;
    Server->Options().StopAfterBlocks = C.StopAfter;
    Server->AddFile("k", Pattern(100000, 2));
    Mtftp4Child Child = Configured(StaticConfig(4, 2));
    Bytes Buffer(100000);
    Seen S;
    EFI_MTFTP4_TOKEN T = TokenFor("k", Buffer, S);
    hostfw::Ticks Start = W->Fw->Now();
    EXPECT_EQ(EFI_TIMEOUT, Child.Mtftp->ReadFile(Child.Mtftp, &T));
    double Spent = Seconds(Start);
    // 4 tries of 2 s are 8 s. The half second above that leaves room for the 40 blocks of the
    // second row, which arrive before the waiting starts: progress must not use up tries.
    EXPECT_GE(Spent, 4 * 2.0);
    EXPECT_LE(Spent, 4 * 2.0 + 0.5);
    EXPECT_EQ(4, S.Timeouts) << "TimeoutCallback before each try and at the end";
    size_t Data = 0;
    // The 4 bytes of header are taken off each DATA packet, which leaves the bytes of the file.
    for (const Bytes &P : S.Packets) Data += P[1] == 3 ? P.size() - 4 : 0;
    EXPECT_EQ(C.Received, Data);
    if (C.Silent) {
      EXPECT_EQ(4u, Server->Requests().size()) << "the request, tried four times";
    }
  }
}

// ---- Life of the driver while a transfer runs --------------------------------------

TEST_F(Mtftp4Test, AResetOrADestroyedChildEndsItsTransferAndTellsTheServer) {
  for (int Way = 0; Way < 2; Way++) {
    SCOPED_TRACE(Way == 0 ? "Configure(NULL)" : "DestroyChild");
    TearDown();
    SetUp();
    std::unique_ptr<Download> D = StartDownload(500000);
    Mtftp4Child &C = D->C;
    EFI_MTFTP4_TOKEN &T = D->T;
    // The file has 500,000 / 512 = 976 whole blocks and a short one, so after 20 packets the
    // transfer is running and far from its end.
    ASSERT_TRUE(W->RunUntil([&] { return D->S.Packets.size() >= 20; }));
    if (Way == 0) {
      ASSERT_EQ(EFI_SUCCESS, C.Mtftp->Configure(C.Mtftp, nullptr));
      // The refused call must leave the token as it is, since the status of the aborted transfer
      // is checked in it below.
      EXPECT_EQ(EFI_NOT_STARTED, C.Mtftp->ReadFile(C.Mtftp, &T));
    } else {
      ASSERT_EQ(EFI_SUCCESS, Binding->DestroyChild(Binding, C.Handle));
      // The handle is gone, so nothing is left here for TearDown to destroy.
      Children.clear();
    }
    EXPECT_EQ(1, D->Done->Signals);
    EXPECT_EQ(EFI_ABORTED, T.Status);
    // Gives the error packet time to reach the server, which has to learn of the end instead of
    // waiting for acknowledgements.
    W->Run(std::chrono::milliseconds(10));
    EXPECT_EQ(1u, Server->ErrorsReceived());
    EXPECT_EQ("0 transfer aborted", Server->LastClientError());
  }
}

// A callback may not reset its own child: the transfer it runs in is
// still on the stack.
TEST_F(Mtftp4Test, ACallbackCannotResetOrDestroyItsChild) {
  Server->AddFile("k", Pattern(5000, 3));
  Mtftp4Child C = Configured();
  Bytes Buffer(5000);
  Seen S;
  // Both start as success, so the checks at the end also fail if the hook did not run.
  EFI_STATUS Reset = EFI_SUCCESS, Destroy = EFI_SUCCESS;
  S.OnPacket = [&] {
    Reset = C.Mtftp->Configure(C.Mtftp, nullptr);
    Destroy = Binding->DestroyChild(Binding, C.Handle);
  };
  EFI_MTFTP4_TOKEN T = TokenFor("k", Buffer, S);
  // The refused calls must not disturb the transfer, which still completes. The hook runs for each
  // packet, and the last results are the ones kept.
  ASSERT_EQ(EFI_SUCCESS, C.Mtftp->ReadFile(C.Mtftp, &T));
  EXPECT_EQ(EFI_ACCESS_DENIED, Reset);
  EXPECT_EQ(EFI_ACCESS_DENIED, Destroy);
}

// The stack going away under a transfer: unloading the network stack
// stops the driver, which ends the transfer and destroys its child.
TEST_F(Mtftp4Test, UnloadingTheStackEndsATransferInProgress) {
  std::unique_ptr<Download> D = StartDownload(500000);
  ASSERT_TRUE(W->RunUntil([&] { return D->S.Packets.size() >= 20; }));
  ASSERT_EQ(EFI_SUCCESS, W->BS()->UnloadImage(W->StackImage));
  // The image is already unloaded, so the world must not keep its handle for the Shutdown that
  // TearDown calls.
  W->StackImage = nullptr;
  EXPECT_FALSE(W->Fw->IsHandle(D->C.Handle));
  // The driver behind Binding is gone with its children, so TearDown is left with no child to
  // destroy through it.
  Children.clear();
  EXPECT_EQ(1, D->Done->Signals);
  EXPECT_EQ(EFI_ABORTED, D->T.Status);
}

// Every allocation of a transfer failing in turn: each run either succeeds
// or fails with a status; then a transfer without faults goes through and
// nothing is left behind (TearDown).
TEST_F(Mtftp4Test, AnAllocationThatFailsEndsATransferCleanly) {
  Bytes File = Pattern(6000, 4);
  Server->AddFile("k", File);
  // One child serves the whole sweep, so each failed transfer has to leave it configured and free
  // for the next.
  Mtftp4Child C = Configured();
  OptionList Options({{"blksize", "1468"}, {"windowsize", "4"}, {"tsize", "0"}});
  int Injected = 0;
  // There is no upper bound: the loop ends at the first N beyond the number of allocations a
  // transfer makes, when nothing was refused and the read has to succeed.
  for (int N = 1;; N++) {
    SCOPED_TRACE("allocation " + std::to_string(N));
    // New for each pass, so data left by an earlier one cannot make the comparison succeed.
    Bytes Buffer(File.size());
    Seen S;
    EFI_MTFTP4_TOKEN T = TokenFor("k", Buffer, S, &Options);
    uint64_t Before = W->Fw->InjectedFailures();
    W->Fw->FailAllocation(N);
    EFI_STATUS Status = C.Mtftp->ReadFile(C.Mtftp, &T);
    // Tells a pass whose allocation was refused from one that never got as far as the Nth, which
    // the status alone cannot do.
    bool Failed = W->Fw->InjectedFailures() != Before;
    // A fault that was not reached would otherwise still be armed and hit a later allocation
    // outside the transfer.
    W->Fw->ClearAllocationFaults();
    if (!Failed) {
      ASSERT_EQ(EFI_SUCCESS, Status);
      EXPECT_EQ(File, Buffer);
      break;
    }
    Injected++;
    // The driver may get over a refused allocation, for example when a lost packet is sent again,
    // but success then has to mean the whole file.
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(File, Buffer);
    }
    // A completion whose deferred call was refused runs on Ravonet's next
    // tick: the firmware runs on for it.
    W->Run(std::chrono::milliseconds(1100));
  }
  EXPECT_GT(Injected, 3) << "the sweep reached the transfer";
}

}  // namespace
