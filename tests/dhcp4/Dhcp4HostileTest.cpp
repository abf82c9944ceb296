// The DHCP4 driver over the simulator's stack against a hostile scripted
// server whose offers are malformed or unusable, beside an honest one: the
// client refuses each bad offer and the exchange goes on with the next
// one. Offers whose router alone is wrong are taken without the router.
#include <gtest/gtest.h>

#include <functional>

#include "dhcp4/Dhcp4Driver.h"
#include "hostfw/dhcp/DhcpServer.h"
#include "tests/udp4/Udp4World.h"

namespace {

using namespace udp4world;
using Message = std::vector<uint8_t>;
using std::chrono::seconds;

// Runs whole DHCP exchanges of the client driver on a simulated segment where two scripted servers
// answer. The fixture starts both servers and finds the driver's service binding; a test then
// gives the hostile server a Shape callback that edits its outgoing messages, and Exchange() runs
// a new child and returns its mode data. The servers offer different addresses, so the bound
// address tells whose offer was taken. The helpers below work on raw BOOTP bytes, and those that
// change an option need it to be present.
constexpr Ipv4 kHostileIp = {192, 168, 10, 1};
constexpr Ipv4 kHonestIp = {192, 168, 10, 2};

// Offset of the end option in a BOOTP message (options from 240 on).
size_t EndAt(const Message &M) {
  size_t At = 240;
  while (At < M.size() && M[At] != 255) {
    // A pad is a lone byte; any other option is a code, a length and that many bytes. From {53, 1,
    // 2} at 240 the walk goes to 243.
    At += M[At] == 0 ? 1 : 2 + M[At + 1];
  }
  return At;
}
// Inserts raw option bytes before the end option.
void Insert(Message &M, const Message &Bytes) { M.insert(M.begin() + EndAt(M), Bytes.begin(), Bytes.end()); }
// The value of the first option Code (its first byte's offset), or 0.
size_t ValueAt(const Message &M, uint8_t Code) {
  // Steps exactly as EndAt() does. Options start at 240, so 0 can't be the offset of a real value.
  for (size_t At = 240; At < M.size() && M[At] != 255; At += M[At] == 0 ? 1 : 2 + M[At + 1]) {
    if (M[At] == Code) return At + 2;
  }
  return 0;
}
void SetYourAddress(Message &M, const Ipv4 &A) { std::copy(A.begin(), A.end(), M.begin() + 16); }
// Overwrites four bytes and leaves the length byte alone. With the option absent ValueAt() gives 0
// and the header's first bytes would be overwritten.
void SetOption(Message &M, uint8_t Code, const Ipv4 &A) { std::copy(A.begin(), A.end(), M.begin() + ValueAt(M, Code)); }
void Remove(Message &M, uint8_t Code) {
  // The value lies two bytes after the option's code, so this is where the whole option starts;
  // the option must exist.
  size_t At = ValueAt(M, Code) - 2;
  M.erase(M.begin() + At, M.begin() + At + 2 + M[At + 1]);
}

class Dhcp4HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    W = std::make_unique<World>(1);
    W->Fw->SetFailureHandler([](const std::string &Text) { ADD_FAILURE() << "hostfw: " << Text; });
    ASSERT_TRUE(W->Ok);
    hostfw::dhcp::ServerScript Hostile;
    Hostile.Offered = {192, 168, 10, 50};
    Hostile.Router = kHostileIp;
    hostfw::dhcp::ServerScript Honest;
    Honest.Offered = {192, 168, 10, 60};
    Honest.Router = kHonestIp;
    // The hostile server is first on the segment, so its offer comes first.
    Bad = std::make_unique<hostfw::dhcp::DhcpServer>(*W->Seg, Mac{2, 0, 0, 0, 0, 0x66}, kHostileIp, Hostile);
    Good = std::make_unique<hostfw::dhcp::DhcpServer>(*W->Seg, Mac{2, 0, 0, 0, 0, 0x67}, kHonestIp, Honest);
    VOID *Interface = nullptr;
    ASSERT_EQ(W->BS()->HandleProtocol(W->Hosts[0].Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, &Interface),
              EFI_SUCCESS);
    Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
  }
  void TearDown() override {
    // Both servers were built on the world's segment, so they go before the world shuts down;
    // leaks are counted only after that.
    Bad.reset();
    Good.reset();
    W->Shutdown();
    EXPECT_EQ(W->StackUnloaded, EFI_SUCCESS);
    EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
  }

  // One exchange of a fresh child; the mode data it ended in.
  EFI_DHCP4_MODE_DATA Exchange() {
    EFI_HANDLE Child = nullptr;
    EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
    EFI_DHCP4_MODE_DATA Mode{};
    if (Binding->CreateChild(Binding, &Child) != EFI_SUCCESS ||
        W->BS()->HandleProtocol(Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp)) != EFI_SUCCESS) {
      // The caller then gets zeroed mode data, which fails its check for Dhcp4Bound.
      ADD_FAILURE() << "no DHCP4 child";
      return Mode;
    }
    UINT32 Tries[] = {2};
    EFI_DHCP4_CONFIG_DATA Config{};
    // A single try each for discover and request, so a client that gave up its exchange over a bad
    // offer has no second try to hide it.
    Config.DiscoverTryCount = Config.RequestTryCount = 1;
    Config.DiscoverTimeout = Config.RequestTimeout = Tries;
    EXPECT_EQ(Dhcp->Configure(Dhcp, &Config), EFI_SUCCESS);
    // Without a completion event Start() returns only when the exchange is over, so the mode data
    // read next is final.
    EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Dhcp->GetModeData(Dhcp, &Mode), EFI_SUCCESS);
    Mode.ReplyPacket = nullptr;  // goes with the child
    EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
    return Mode;
  }

  std::unique_ptr<World> W;
  std::unique_ptr<hostfw::dhcp::DhcpServer> Bad, Good;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
};

TEST_F(Dhcp4HostileTest, MalformedAndUnusableOffersAreRefusedAndTheNextOfferIsTaken) {
  struct Case {
    const char *Name;
    std::function<void(Message &)> Break;
  };
  const Case Cases[] = {
      {"an option running past the datagram", [](Message &M) { M.resize(EndAt(M)); M.insert(M.end(), {12, 60, 'a', 'b'}); }},
      {"the file field overloaded with an option running past it",
       [](Message &M) {
         // Overload value 1 makes the file field, 128 bytes at offset 108, hold options. Option 12
         // is put in its last four bytes with length 20, though only two bytes remain before the
         // cookie at 236.
         Insert(M, {52, 1, 1});
         M[108 + 124] = 12;
         M[108 + 125] = 20;
       }},
      {"an overload that is not 1, 2 or 3", [](Message &M) { Insert(M, {52, 1, 7}); }},
      {"two subnet masks", [](Message &M) { Insert(M, {1, 4, 255, 255, 0, 0}); }},
      {"two message types", [](Message &M) { Insert(M, {53, 1, 5}); }},
      {"no server identifier", [](Message &M) { Remove(M, 54); }},
      {"address 0.0.0.0", [](Message &M) { SetYourAddress(M, {0, 0, 0, 0}); }},
      {"the broadcast address", [](Message &M) { SetYourAddress(M, {255, 255, 255, 255}); }},
      {"the subnet's broadcast", [](Message &M) { SetYourAddress(M, {192, 168, 10, 255}); }},
      {"a multicast address", [](Message &M) { SetYourAddress(M, {239, 1, 1, 1}); }},
      {"a class E address", [](Message &M) { SetYourAddress(M, {250, 1, 1, 1}); }},
      {"a mask with holes", [](Message &M) { SetOption(M, 1, {255, 0, 255, 0}); }},
      {"a mask of three bytes", [](Message &M) { SetOption(M, 1, {255, 255, 255, 0}); M[ValueAt(M, 1) - 1] = 3; }},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    Bad->Script().Shape = [&K](uint8_t Type, Message &M) {
      if (Type == DHCP4_MSG_OFFER) K.Break(M);
    };
    // The servers live through all cases and their counters run on, so each case compares against
    // the values before its exchange.
    uint64_t Discovers = Good->Discovers(), Requests = Good->Requests();
    EFI_DHCP4_MODE_DATA Mode = Exchange();
    ASSERT_EQ(Mode.State, Dhcp4Bound);
    EXPECT_EQ(Wire(Mode.ClientAddress), (Ipv4{192, 168, 10, 60}));
    EXPECT_EQ(Wire(Mode.ServerAddress), kHonestIp);
    // Within the first try: the bad offer neither ended nor delayed it.
    EXPECT_EQ(Good->Discovers(), Discovers + 1);
    EXPECT_EQ(Good->Requests(), Requests + 1);
  }
}

TEST_F(Dhcp4HostileTest, AWrongRouterIsIgnoredAndTheOfferTaken) {
  struct Case {
    const char *Name;
    std::function<void(Message &)> Break;
  };
  const Case Cases[] = {
      {"a router outside the subnet", [](Message &M) { SetOption(M, 3, {10, 0, 0, 1}); }},
      {"a router list of six bytes", [](Message &M) { Remove(M, 3); Insert(M, {3, 6, 192, 168, 10, 1, 192, 168}); }},
      {"the client's own address as router", [](Message &M) { SetOption(M, 3, {192, 168, 10, 50}); }},
  };
  // The honest server's offer would be acceptable too; with it silent, the lease can only come
  // from the hostile one.
  Good->Script().Silent = true;
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    Bad->Script().Shape = [&K](uint8_t Type, Message &M) {
      // The acknowledgement is altered as well, since a good router in it could otherwise reach
      // the mode data.
      if (Type == DHCP4_MSG_OFFER || Type == DHCP4_MSG_ACK) K.Break(M);
    };
    EFI_DHCP4_MODE_DATA Mode = Exchange();
    ASSERT_EQ(Mode.State, Dhcp4Bound);
    EXPECT_EQ(Wire(Mode.ClientAddress), (Ipv4{192, 168, 10, 50}));
    EXPECT_EQ(Wire(Mode.RouterAddress), (Ipv4{0, 0, 0, 0}));
  }
}

}  // namespace
