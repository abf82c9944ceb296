// Shared fixture of the simulated-network tests: a firmware, one segment,
// controllers and peers on it, and token helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "hostfw/Fixture.h"
#include "hostfw/net/Controller.h"
#include "hostfw/net/Peer.h"
#include "hostfw/net/Segment.h"

namespace hostfw::net {

// The first byte 0x02 of these addresses marks them as locally administered and unicast, so no
// frame to them counts as multicast.
inline constexpr Mac kMacA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
inline constexpr Mac kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
inline constexpr Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xEE};
inline constexpr Ipv4 kIpA = {10, 77, 0, 1};
inline constexpr Ipv4 kIpB = {10, 77, 0, 2};
inline constexpr Ipv4 kPeerIp = {10, 77, 0, 200};

// A completion token whose event counts its notifications and records the
// TPL they ran at.
struct TestToken {
  // The event's context is the address of the whole struct, so a token must stay where it is until
  // its event is closed.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  int Signals = 0;
  EFI_TPL SeenTpl = 0;
};

// The caller owns the counter and the event holds only its address, so it has to live as long as
// the event can still be signalled.
struct SignalCounter {
  int Signals = 0;
  EFI_TPL SeenTpl = 0;
};

class NetTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    // The segment is built on Fw, so the base SetUp has to run first.
    Seg = std::make_unique<Segment>(*Fw, ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  void TearDown() override {
    // Controllers and peers were built on the segment and go before it. The events and tokens are
    // still alive here, so a token signalled while a controller goes down is still valid.
    Nics.clear();
    Peers.clear();
    for (EFI_EVENT E : Events) {
      BS()->CloseEvent(E);
    }
    // Tokens are freed only after their events are closed, because each event's context points
    // into one of them.
    Tokens.clear();
    Seg.reset();
    FirmwareTest::TearDown();
  }

  Controller &AddNic(const Mac &Address, uint32_t Mtu = 1500, uint16_t Vlan = 0, bool Services = true) {
    // The vector holds pointers, so the returned reference stays valid when later calls make the
    // vector grow. The same holds for AddPeer.
    Nics.push_back(MakeController(*Fw, *Seg, Address, Mtu, Vlan, Services));
    return *Nics.back();
  }

  Peer &AddPeer(const Mac &Address, const Ipv4 &Ip = {}) {
    Peers.push_back(std::make_unique<Peer>(*Seg, Address, Ip));
    return *Peers.back();
  }

  static VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) {
    auto *C = static_cast<SignalCounter *>(Context);
    C->Signals++;
    C->SeenTpl = Firmware::Active().CurrentTpl();
  }

  static VOID EFIAPI TokenNotify(EFI_EVENT, VOID *Context) {
    auto *T = static_cast<TestToken *>(Context);
    T->Signals++;
    T->SeenTpl = Firmware::Active().CurrentTpl();
  }

  EFI_EVENT CountingEvent(SignalCounter *Counter) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, Counter, &E), EFI_SUCCESS);
    // TearDown closes the event, so a test must not close it itself.
    Events.push_back(E);
    return E;
  }

  TestToken &NewToken() {
    Tokens.push_back(std::make_unique<TestToken>());
    // The reference is to the heap object, not to the list entry, so its address can serve as the
    // event's context.
    TestToken &T = *Tokens.back();
    EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TokenNotify, &T, &T.Token.Event), EFI_SUCCESS);
    Events.push_back(T.Token.Event);
    return T;
  }

  // The child comes back unconfigured. Handle is for tests that need to name the child later, for
  // example to destroy it.
  EFI_MANAGED_NETWORK_PROTOCOL *NewMnpChild(Controller &Nic, EFI_HANDLE *Handle = nullptr) {
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Nic.MnpServiceBinding()->CreateChild(Nic.MnpServiceBinding(), &Child), EFI_SUCCESS);
    VOID *If = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, &If), EFI_SUCCESS);
    if (Handle != nullptr) *Handle = Child;
    return static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(If);
  }

  static EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig(UINT16 Type = 0, bool Unicast = true, bool Multicast = true,
                                                   bool Broadcast = true, bool Promiscuous = false) {
    // Starting from zero leaves the timeouts at 0. A Type of 0 sets no protocol filter, so frames
    // of every EtherType pass.
    EFI_MANAGED_NETWORK_CONFIG_DATA C{};
    C.ProtocolTypeFilter = Type;
    C.EnableUnicastReceive = Unicast;
    C.EnableMulticastReceive = Multicast;
    C.EnableBroadcastReceive = Broadcast;
    C.EnablePromiscuousReceive = Promiscuous;
    C.FlushQueuesOnReset = TRUE;
    return C;
  }

  EFI_ARP_PROTOCOL *NewArpChild(Controller &Nic, const Ipv4 &Station, UINT32 RetryCount = 0,
                                UINT32 RetryTimeout = 0, UINT32 EntryTimeout = 0) {
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Nic.ArpServiceBinding()->CreateChild(Nic.ArpServiceBinding(), &Child), EFI_SUCCESS);
    VOID *If = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(Child, &gEfiArpProtocolGuid, &If), EFI_SUCCESS);
    auto *Arp = static_cast<EFI_ARP_PROTOCOL *>(If);
    // The configuration carries a bare pointer to the station address. This heap copy outlives the
    // caller's argument, does not move when Stations grows, and is not touched by TearDown, so it
    // also outlives the controllers.
    Stations.push_back(std::make_unique<Ipv4>(Station));
    EFI_ARP_CONFIG_DATA C{};
    C.SwAddressType = 0x0800;
    C.SwAddressLength = 4;
    C.StationAddress = Stations.back()->data();
    // Both timeouts are in units of 100 ns, so 10000 is 1 ms.
    C.EntryTimeOut = EntryTimeout;
    C.RetryCount = RetryCount;
    C.RetryTimeOut = RetryTimeout;
    EXPECT_EQ(Arp->Configure(Arp, &C), EFI_SUCCESS);
    return Arp;
  }

  void Run(std::chrono::nanoseconds D = std::chrono::milliseconds(1)) { Fw->Advance(D); }

  std::unique_ptr<Segment> Seg;
  std::vector<std::unique_ptr<Controller>> Nics;
  std::vector<std::unique_ptr<Peer>> Peers;
  std::vector<EFI_EVENT> Events;
  std::list<std::unique_ptr<TestToken>> Tokens;
  std::vector<std::unique_ptr<Ipv4>> Stations;
};

inline Mac MacOf(const EFI_MAC_ADDRESS &A) {
  Mac M;
  // An EFI_MAC_ADDRESS has room for 32 bytes, of which an Ethernet address uses the first 6.
  std::memcpy(M.data(), A.Addr, 6);
  return M;
}

inline EFI_MAC_ADDRESS EfiMac(const Mac &M) {
  // Zeroing first gives the 26 bytes behind the address a defined value.
  EFI_MAC_ADDRESS A{};
  std::memcpy(A.Addr, M.data(), 6);
  return A;
}

}  // namespace hostfw::net
