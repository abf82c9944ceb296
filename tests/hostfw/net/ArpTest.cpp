// The simulated ARP service between two simulated hosts and scripted
// peers: resolution, retries and failure, cancel, cache time-outs,
// answers for the station address and the cache functions.
#include "NetTestSupport.h"
#include "netdrv/LinkService.h"

namespace hostfw::net {
namespace {

using std::chrono::milliseconds;

// Drives the simulated ARP service through its protocol functions and checks it from several
// sides: the returned status, the caller's buffer and event counter, the controller's cache and
// counters, and the frames a scripted peer saw. A miss returns EFI_NOT_READY and the answer
// arrives while Run moves the simulation on, so checks before Run see the request as started and
// checks after it see the outcome. The address buffers and signal counters are locals of the test
// and have to outlive the Run that completes the request. Several tests reuse one controller from
// step to step, so cache entries and signal counts carry over and the order of the steps matters.
class ArpTest : public NetTest {};

// 5,000,000 x 100 ns = 500 ms, which is why the tests using it step the clock by 500 ms or a
// little more than a multiple of it.
constexpr UINT32 kHalfSecond = 5000000;  // 100 ns units

TEST_F(ArpTest, ResolvesBetweenTwoSimulatedHosts) {
  Controller &A = AddNic(kMacA);
  Controller &B = AddNic(kMacB);
  auto *ArpA = NewArpChild(A, kIpA);
  NewArpChild(B, kIpB);
  SignalCounter Done;
  EFI_EVENT Resolved = CountingEvent(&Done);
  Mac Hw{};
  ASSERT_EQ(ArpA->Request(ArpA, kIpB.data(), Resolved, Hw.data()), EFI_NOT_READY);
  // The buffer is filled on completion, not by the call, and nothing has travelled yet because Run
  // has not been called.
  EXPECT_EQ(Hw, kZeroMac);
  Mac Second{};
  SignalCounter Done2;
  ASSERT_EQ(ArpA->Request(ArpA, kIpB.data(), CountingEvent(&Done2), Second.data()), EFI_NOT_READY);
  EXPECT_EQ(A.ArpRequestsSent(), 1u);  // one resolution serves both callers
  Run(milliseconds(5));
  ASSERT_EQ(Done.Signals, 1);
  EXPECT_EQ(Done2.Signals, 1);
  EXPECT_EQ(Hw, kMacB);
  EXPECT_EQ(Second, kMacB);
  EXPECT_EQ(A.PendingArpResolutions(), 0u);

  // Now from the cache: at once without an event, and with one the event
  // is signalled too.
  Mac Cached{};
  EXPECT_EQ(ArpA->Request(ArpA, kIpB.data(), nullptr, Cached.data()), EFI_SUCCESS);
  EXPECT_EQ(Cached, kMacB);
  SignalCounter Done3;
  // Cleared so that the next comparison proves this call wrote the address, and not the one before
  // it.
  Cached = {};
  EXPECT_EQ(ArpA->Request(ArpA, kIpB.data(), CountingEvent(&Done3), Cached.data()), EFI_SUCCESS);
  EXPECT_EQ(Cached, kMacB);
  EXPECT_EQ(Done3.Signals, 1);
  // Still the count from the first resolution: neither cached answer put a request on the wire.
  EXPECT_EQ(A.ArpRequestsSent(), 1u);
  // B learned A from the request aimed at it.
  EXPECT_EQ(B.ArpCacheLookup(kIpA), kMacA);

  // Without an event a miss starts the resolution and fills the cache.
  Controller &C = AddNic({0x02, 0, 0, 0, 0, 0x0C});
  auto *ArpC = NewArpChild(C, {10, 77, 0, 3});
  Mac Ignored{};
  EXPECT_EQ(ArpC->Request(ArpC, kIpB.data(), nullptr, Ignored.data()), EFI_NOT_READY);
  Run(milliseconds(5));
  EXPECT_EQ(Ignored, kZeroMac);  // nobody asked to be told
  EXPECT_EQ(C.ArpCacheLookup(kIpB), kMacB);
}

TEST_F(ArpTest, FailedResolutionRetriesThenSignalsWithZeroMac) {
  Controller &A = AddNic(kMacA);
  Peer &Watcher = AddPeer(kPeerMac);  // has no address: answers nothing
  // Two retries half a second apart: requests leave at 0, 0.5 and 1.0 s, and the failure is
  // reported at 1.5 s, one more interval after the last retry. The first Run of 1 ms puts the
  // checks at 1, 501, 1001 and 1501 ms, just past each of these moments.
  auto *Arp = NewArpChild(A, kIpA, 2, kHalfSecond);
  const Ipv4 Absent = {10, 77, 0, 99};
  SignalCounter Done;
  Mac Hw{};
  ASSERT_EQ(Arp->Request(Arp, Absent.data(), CountingEvent(&Done), Hw.data()), EFI_NOT_READY);
  Run(milliseconds(1));
  EXPECT_EQ(Watcher.Count(IsArpRequestFor(Absent)), 1u);
  Run(milliseconds(500));
  EXPECT_EQ(Watcher.Count(IsArpRequestFor(Absent)), 2u);
  Run(milliseconds(500));
  EXPECT_EQ(Watcher.Count(IsArpRequestFor(Absent)), 3u);  // the first and two retries
  EXPECT_EQ(Done.Signals, 0);
  Run(milliseconds(500));
  EXPECT_EQ(Done.Signals, 1);
  EXPECT_EQ(Hw, kZeroMac);
  // The final time-out ends the resolution without a fourth request.
  EXPECT_EQ(Watcher.Count(IsArpRequestFor(Absent)), 3u);
  EXPECT_EQ(A.PendingArpResolutions(), 0u);
  // Even a request that fails has to carry the child's station address and the controller's MAC,
  // as these are what an answer would be sent to.
  auto Request = ParseArp(*Watcher.Take(IsArpRequestFor(Absent)));
  EXPECT_EQ(Request->SenderIp, kIpA);
  EXPECT_EQ(Request->SenderMac, kMacA);
}

TEST_F(ArpTest, CancelSignalsAndLeavesTheCallerBufferAlone) {
  Controller &A = AddNic(kMacA);
  Controller &B = AddNic(kMacB);
  auto *Arp = NewArpChild(A, kIpA);
  NewArpChild(B, kIpB);
  SignalCounter Done;
  EFI_EVENT Resolved = CountingEvent(&Done);
  Mac Hw{};
  ASSERT_EQ(Arp->Request(Arp, kIpB.data(), Resolved, Hw.data()), EFI_NOT_READY);
  EXPECT_EQ(Arp->Cancel(Arp, kIpB.data(), Resolved), EFI_SUCCESS);
  EXPECT_EQ(Done.Signals, 1);
  // The first Cancel removed the request, so the same address and event match nothing now, and the
  // event is not signalled a second time.
  EXPECT_EQ(Arp->Cancel(Arp, kIpB.data(), Resolved), EFI_NOT_FOUND);
  Run(milliseconds(5));
  EXPECT_EQ(Hw, kZeroMac);  // the late answer only fills the cache
  EXPECT_EQ(Done.Signals, 1);
  EXPECT_EQ(A.ArpCacheLookup(kIpB), kMacB);

  // Unconfiguring a child ends its requests the same way.
  SignalCounter Gone;
  // Nobody holds this address and it is not cached, so the request is certain to be pending when
  // the child is unconfigured. With kIpB the cache would answer at once.
  const Ipv4 Absent = {10, 77, 0, 98};
  ASSERT_EQ(Arp->Request(Arp, Absent.data(), CountingEvent(&Gone), Hw.data()), EFI_NOT_READY);
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Gone.Signals, 1);
  EXPECT_EQ(Arp->Request(Arp, Absent.data(), nullptr, Hw.data()), EFI_NOT_STARTED);
}

TEST_F(ArpTest, CacheEntriesTimeOut) {
  Controller &A = AddNic(kMacA);
  Peer &B = AddPeer(kMacB, kIpB);
  // No retries, and a life of 2 x 10,000,000 x 100 ns = 2 s for a cache entry.
  auto *Arp = NewArpChild(A, kIpA, 0, 0, 2 * 10000000);
  Mac Hw{};
  EXPECT_EQ(Arp->Request(Arp, kIpB.data(), nullptr, Hw.data()), EFI_NOT_READY);
  Run(milliseconds(5));
  EXPECT_EQ(Arp->Request(Arp, kIpB.data(), nullptr, Hw.data()), EFI_SUCCESS);
  EXPECT_EQ(Hw, kMacB);
  // The entry was learned within the first 5 ms. At 1905 ms it is younger than 2 s and still
  // answers; at 2105 ms it is at least 2.1 s old. The hit in between must not renew it, or it
  // would last until about 3.9 s and the last request would succeed.
  Run(milliseconds(1900));
  EXPECT_EQ(Arp->Request(Arp, kIpB.data(), nullptr, Hw.data()), EFI_SUCCESS);
  Run(milliseconds(200));
  // Forgets the request that filled the cache, so the count of one below is the renewed resolution
  // alone.
  B.Clear();
  EXPECT_EQ(Arp->Request(Arp, kIpB.data(), nullptr, Hw.data()), EFI_NOT_READY);  // expired
  Run(milliseconds(1));
  EXPECT_EQ(B.Count(IsArpRequestFor(kIpB)), 1u);
}

TEST_F(ArpTest, AnswersRequestsForItsStationOnly) {
  Controller &A = AddNic(kMacA);
  Peer &Asker = AddPeer(kPeerMac, kPeerIp);
  auto *Arp = NewArpChild(A, kIpA);
  Asker.SendArpRequest(kIpA);
  auto Reply = Asker.WaitFor(IsArpReplyFrom(kIpA), milliseconds(10));
  ASSERT_TRUE(Reply);
  EXPECT_EQ(Reply->Destination(), kPeerMac);
  auto P = ParseArp(*Reply);
  EXPECT_EQ(P->SenderMac, kMacA);
  EXPECT_EQ(P->TargetMac, kPeerMac);
  EXPECT_EQ(P->TargetIp, kPeerIp);
  EXPECT_EQ(A.ArpCacheLookup(kPeerIp), kPeerMac);  // the asker is learned

  Asker.SendArpRequest(kIpB);  // not ours
  // Matches on the sender's MAC and not on ARP replies, so a frame of another kind from A would
  // fail the test too.
  EXPECT_FALSE(Asker.WaitFor(IsFrom(kMacA), milliseconds(10)));
  ASSERT_EQ(Arp->Configure(Arp, nullptr), EFI_SUCCESS);
  Asker.SendArpRequest(kIpA);  // no longer ours
  EXPECT_FALSE(Asker.WaitFor(IsFrom(kMacA), milliseconds(10)));
}

// A packet aimed at a station teaches the cache only about a unicast host
// other than our stations; one claiming a station's address is a conflict.
// A request is answered for such a host and for a probe (sender 0.0.0.0),
// never to a sender no host can be.
TEST_F(ArpTest, LearnsAndAnswersOnlyUnicastHostsAndCountsConflicts) {
  Controller &A = AddNic(kMacA);
  NewArpChild(A, kIpA);
  NewArpChild(A, kIpB);
  // The rows share one controller and build on each other: Conflicts is a running total, and the
  // row that is learned has to stay last, because its entry would remain in the cache and break
  // the zero ArpEntries expected of the rows before it.
  struct Case {
    Ipv4 Sender;
    bool Learned;
    bool Answered;
    uint64_t Conflicts;  // so far
  } Cases[] = {
      {{255, 255, 255, 255}, false, false, 0}, {{224, 0, 0, 1}, false, false, 0},
      {{240, 0, 0, 1}, false, false, 0},       {{127, 0, 0, 1}, false, false, 0},
      {{0, 1, 2, 3}, false, false, 0},         {kIpA, false, false, 1},
      {kIpB, false, false, 2},                 {{0, 0, 0, 0}, false, true, 2},
      {kPeerIp, true, true, 2},
  };
  uint8_t Host = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << int(C.Sender[0]) << "." << int(C.Sender[1]) << "." << int(C.Sender[2])
                                    << "." << int(C.Sender[3]));
    // A new MAC per row, ending in 01:01, 01:02 and so on, gives each sender its own reply count.
    Peer &Sender = AddPeer({0x02, 0, 0, 0, 1, ++Host}, C.Sender);
    // Otherwise a peer given kIpA as its own address could answer a request for it, and that reply
    // would be counted as the controller's.
    Sender.SetAnswerArp(false);
    Sender.SendArpRequest(kIpA);
    Run(milliseconds(5));
    EXPECT_EQ(A.ArpCacheLookup(C.Sender).has_value(), C.Learned);
    EXPECT_EQ(Sender.Count(IsArpReplyFrom(kIpA)), C.Answered ? 1u : 0u);
    LinkCounters Counters{};
    LinkGetCounters(A.Link(), &Counters);
    EXPECT_EQ(Counters.ArpEntries, C.Learned ? 1u : 0u);
    EXPECT_EQ(Counters.ArpConflicts, C.Conflicts);
  }
}

TEST_F(ArpTest, ParameterChecksAndSpecialTargets) {
  Controller &A = AddNic(kMacA);
  EFI_HANDLE Child = nullptr;
  // The child is made by hand because the test needs it before it is configured.
  ASSERT_EQ(A.ArpServiceBinding()->CreateChild(A.ArpServiceBinding(), &Child), EFI_SUCCESS);
  EFI_ARP_PROTOCOL *Arp = nullptr;
  ASSERT_EQ(BS()->HandleProtocol(Child, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp)), EFI_SUCCESS);
  Mac Hw{};
  EXPECT_EQ(Arp->Request(Arp, kIpB.data(), nullptr, Hw.data()), EFI_NOT_STARTED);
  Ipv4 Station = kIpA, Other = kIpB;
  EFI_ARP_CONFIG_DATA Config{0x0800, 4, Station.data(), 0, 0, 0};
  // Bad starts again from the good configuration before each change, so one field at a time is
  // wrong.
  EFI_ARP_CONFIG_DATA Bad = Config;
  Bad.SwAddressLength = 0;
  EXPECT_EQ(Arp->Configure(Arp, &Bad), EFI_INVALID_PARAMETER);
  Bad = Config;
  Bad.StationAddress = nullptr;
  EXPECT_EQ(Arp->Configure(Arp, &Bad), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Arp->Configure(Arp, &Config), EFI_SUCCESS);
  EXPECT_EQ(Arp->Configure(Arp, &Config), EFI_SUCCESS);  // the same again is fine
  Bad = Config;
  Bad.StationAddress = Other.data();
  // A configured child does not move to another station address, while repeating its own
  // configuration is accepted.
  EXPECT_EQ(Arp->Configure(Arp, &Bad), EFI_ACCESS_DENIED);
  EXPECT_EQ(Arp->Request(Arp, kIpB.data(), nullptr, nullptr), EFI_INVALID_PARAMETER);
  // These targets need no resolution: Request succeeds at once, although no host on the segment
  // could answer for them.
  const Ipv4 Broadcast = {255, 255, 255, 255}, Group = {224, 0, 0, 251};
  EXPECT_EQ(Arp->Request(Arp, Broadcast.data(), nullptr, Hw.data()), EFI_SUCCESS);
  EXPECT_EQ(Hw, kBroadcastMac);
  EXPECT_EQ(Arp->Request(Arp, Group.data(), nullptr, Hw.data()), EFI_SUCCESS);
  EXPECT_EQ(Hw, (Mac{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}));
  // Null for both address and event names no particular request, and none is pending here: the
  // requests so far were refused or answered at once.
  EXPECT_EQ(Arp->Cancel(Arp, nullptr, nullptr), EFI_NOT_FOUND);

  // Static and deny entries through Add, Find and Delete.
  const Ipv4 Fixed = {10, 77, 0, 50}, Denied = {10, 77, 0, 51};
  const Mac FixedMac = {0x02, 0, 0, 0, 0, 0x50};
  EXPECT_EQ(Arp->Add(Arp, FALSE, Fixed.data(), FixedMac.data(), 0, FALSE), EFI_SUCCESS);
  // The last argument, FALSE, forbids overwriting, so an address that already has an entry is
  // refused.
  EXPECT_EQ(Arp->Add(Arp, FALSE, Fixed.data(), FixedMac.data(), 0, FALSE), EFI_ACCESS_DENIED);
  // A deny entry needs no MAC. It makes Request fail at once instead of starting a resolution.
  EXPECT_EQ(Arp->Add(Arp, TRUE, Denied.data(), nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Arp->Request(Arp, Denied.data(), nullptr, Hw.data()), EFI_ACCESS_DENIED);
  UINT32 Length = 0, Count = 0;
  EFI_ARP_FIND_DATA *Entries = nullptr;
  ASSERT_EQ(Arp->Find(Arp, TRUE, Fixed.data(), &Length, &Count, &Entries, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  // The addresses follow the structure directly: 4 bytes of IPv4, then 6 bytes of MAC, 10 in all.
  // The two comparisons below read them at offsets 0 and 4.
  EXPECT_EQ(Length, sizeof(EFI_ARP_FIND_DATA) + 10);
  EXPECT_TRUE(Entries->StaticFlag);
  EXPECT_EQ(Entries->SwAddressType, 0x0800);
  EXPECT_EQ(std::memcmp(reinterpret_cast<UINT8 *>(Entries + 1), Fixed.data(), 4), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<UINT8 *>(Entries + 1) + 4, FixedMac.data(), 6), 0);
  // Find allocated the result, and the caller has to free it.
  BS()->FreePool(Entries);
  EXPECT_EQ(Arp->Request(Arp, Fixed.data(), nullptr, Hw.data()), EFI_SUCCESS);
  EXPECT_EQ(Hw, FixedMac);
  EXPECT_EQ(Arp->Delete(Arp, TRUE, Fixed.data()), EFI_SUCCESS);
  EXPECT_EQ(Arp->Find(Arp, TRUE, Fixed.data(), &Length, &Count, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(ArpTest, NoResolutionWithoutMedia) {
  Controller &A = AddNic(kMacA);
  Controller &B = AddNic(kMacB);
  // One retry after half a second puts the failure at 1.0 s, inside the 1100 ms run below.
  auto *Arp = NewArpChild(A, kIpA, 1, kHalfSecond);
  NewArpChild(B, kIpB);
  A.SetMediaPresent(false);
  SignalCounter Done;
  Mac Hw{};
  ASSERT_EQ(Arp->Request(Arp, kIpB.data(), CountingEvent(&Done), Hw.data()), EFI_NOT_READY);
  Run(milliseconds(1100));
  EXPECT_EQ(Done.Signals, 1);
  EXPECT_EQ(Hw, kZeroMac);
  // The retries ran on time but put nothing on the wire without media.
  EXPECT_EQ(A.FramesSent(), 0u);
  A.SetMediaPresent(true);
  // The failed attempt must not stand in the way of a new one. Done is reused, so its count goes
  // from 1 to 2.
  ASSERT_EQ(Arp->Request(Arp, kIpB.data(), CountingEvent(&Done), Hw.data()), EFI_NOT_READY);
  Run(milliseconds(5));
  EXPECT_EQ(Done.Signals, 2);
  EXPECT_EQ(Hw, kMacB);
}

}  // namespace
}  // namespace hostfw::net
