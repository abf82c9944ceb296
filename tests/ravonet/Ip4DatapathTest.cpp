// The IPv4 datapath through EFI_IP4_PROTOCOL on simulated hosts: child
// life, configuration, transmit with fragmentation, reception with
// validation and reassembly, delivery to several instances, the IPsec step
// and allocation-failure sweeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "netlib/NetBufferOps.h"
#include "netlib/NetChecksum.h"
#include "ravonet/Ip4Option.h"
#include "runtime/ByteOrder.h"
#include "runtime/List.h"
#include "tests/ravonet/Ip4World.h"

namespace {

using namespace ip4world;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr UINT32 kA = Ip(10, 0, 0, 1);
constexpr UINT32 kB = Ip(10, 0, 0, 2);
constexpr UINT32 kPeer = Ip(10, 0, 0, 9);
constexpr UINT32 kMask = Ip(255, 255, 255, 0);

// Fields of one IPv4 frame seen on the wire.
struct WireIp {
  uint16_t Id = 0;
  // The raw 16-bit field in host order: the low 13 bits are the offset in units of 8 bytes, 0x2000
  // is more-fragments and 0x4000 don't-fragment. 0x2000 | 185, for example, is a piece at byte
  // 1480 with more to follow.
  uint16_t Fragmentation = 0;
  // In bytes, not in the 4-byte words of the header: a first byte of 0x46 gives 24.
  unsigned HeaderLength = 0;
  uint16_t TotalLength = 0;
  uint8_t Protocol = 0;
  bool ChecksumOk = false;
  std::vector<uint8_t> Payload;
};

// Expects a frame that IsIpv4 accepted and whose header and total lengths fit its payload; the
// lengths are taken as they stand in the header. The results are copies, so they stay usable after
// the peer's frame list is cleared.
WireIp ParseIp(const hostfw::net::Frame &F) {
  std::vector<uint8_t> P = F.Payload();
  WireIp Ip;
  Ip.HeaderLength = (P[0] & 0x0F) * 4u;
  Ip.TotalLength = LoadBe16(&P[2]);
  Ip.Id = LoadBe16(&P[4]);
  Ip.Fragmentation = LoadBe16(&P[6]);
  Ip.Protocol = P[9];
  // Summed over the header with its checksum field included, an intact header comes out as 0, so
  // the field need not be cut out or compared.
  Ip.ChecksumOk = hostfw::net::InternetChecksum(P.data(), Ip.HeaderLength) == 0;
  // The end comes from the total length, not from the end of the frame: a short Ethernet payload
  // is padded, and the padding must not count as data.
  Ip.Payload.assign(P.begin() + Ip.HeaderLength, P.begin() + Ip.TotalLength);
  return Ip;
}

bool IsIpv4(const hostfw::net::Frame &F) { return F.EtherType() == hostfw::net::kEtherTypeIpv4; }

class Ip4DatapathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are globals outside the World, so a value left by another test in the process would
    // still hold here. They are cleared before the first world is built and once more in TearDown.
    IpSecPresent = FALSE;
    Ip4IpSecProtocol = nullptr;
    Make(1500);
  }

  // SetUp has already built a world at 1500, so a test that wants another MTU calls this again.
  // The earlier world is then finished first, with its own unload and leak checks, before its
  // replacement is built.
  void Make(uint32_t Mtu) {
    if (W != nullptr) {
      Finish();
    }
    W = std::make_unique<World>(Mtu);
    // An ASSERT in a helper leaves only the helper: the test that called Make goes on after a
    // failure here, with the failure recorded.
    ASSERT_TRUE(W->Ok);
    // From here on a complaint of the simulated firmware fails the running test at whatever point
    // it comes up, also during Finish, so the tests need not look for it themselves.
    W->Fw->SetFailureHandler([](const std::string &Message) { ADD_FAILURE() << "hostfw: " << Message; });
  }

  // B configured, and a peer on its segment with a datagram to it.
  struct PeerToB {
    hostfw::net::Peer *Remote;
    Mac To;
    RawIp Datagram;
    void Send(const RawIp &Ip, const std::vector<uint8_t> &Payload) const {
      Remote->SendEthernet(To, 0x0800, Ip.Build(Payload));
    }
  };
  // Fills the fixture's B on host 1 and leaves A unset. The returned datagram is a template with
  // source and destination filled in; a test copies it and changes the id or the options for its
  // own case.
  PeerToB ConfigureBWithPeer() {
    B = W->Configured(1, kB);
    PeerToB Link{W->AddPeer(kPeer), W->Hosts[1].Nic->Address(), {}};
    Link.Datagram.Source = kPeer;
    Link.Datagram.Destination = kB;
    return Link;
  }

  // Everything released, the driver unloaded, nothing leaked.
  void Finish() {
    // The order matters: Shutdown produces the unload status, the leak report is read from the
    // firmware while the World still exists, and only then is the World destroyed.
    W->Shutdown();
    EXPECT_EQ(W->Unloaded, EFI_SUCCESS);
    EXPECT_TRUE(W->Fw->LeakFree()) << W->Fw->LeakReport();
    W.reset();
  }

  void TearDown() override {
    if (W != nullptr) {
      Finish();
    }
    IpSecPresent = FALSE;
    Ip4IpSecProtocol = nullptr;
  }

  // Host A (10.0.0.1) and host B (10.0.0.2), one child each.
  void Pair() {
    // Both children are configured before either is checked, and each sits alone on its host, so a
    // test that needs several instances at one address adds them itself with Configured.
    A = W->Configured(0, kA);
    B = W->Configured(1, kB);
    ASSERT_NE(A.Ip4, nullptr);
    ASSERT_NE(B.Ip4, nullptr);
  }

  // Transmits from C and returns the token (Status holds Transmit's result).
  Token *Send(const Child &C, TxBuffer &Tx, EFI_STATUS *Status) {
    // The token stores a pointer to Tx.Tx, so Tx has to stay alive and unchanged until the token
    // is signalled. Send does not wait: the caller runs the world and then looks at Signals and
    // the token's own status.
    Token *T = W->NewToken();
    T->T.Packet.TxData = &Tx.Tx;
    *Status = C.Ip4->Transmit(C.Ip4, &T->T);
    return T;
  }

  // Sends Data from From to Destination and waits for the receive on To;
  // the received data, or empty on a failure.
  std::vector<uint8_t> Exchange(const Child &From, UINT32 Destination, const Child &To,
                                const std::vector<uint8_t> &Data) {
    // The receive is posted before the transmit, so the datagram finds a waiting token and does
    // not depend on the instance's queue or on its receive lifetime.
    Token *Rx = PostReceive(*W, To);
    TxBuffer Tx;
    // Larger data is handed over in three buffers, so that gathering across buffer borders is
    // covered together with fragmentation; of the sizes in the exchange test, 4000, 9000 and 65515
    // take this way.
    Tx.Set(Destination, Data, Data.size() > 3000 ? 3 : 1);
    EFI_STATUS Status;
    Token *T = Send(From, Tx, &Status);
    EXPECT_EQ(Status, EFI_SUCCESS) << Data.size();
    EXPECT_TRUE(W->RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; })) << Data.size();
    EXPECT_EQ(T->Signals, 1);
    EXPECT_EQ(T->T.Status, EFI_SUCCESS);
    std::vector<uint8_t> Got;
    // The EXPECTs above do not stop the function, and RxData may be read only after a successful
    // receive. A failed one falls through and returns an empty vector, which then differs from the
    // data the caller sent.
    if (Rx->Signals == 1 && Rx->T.Status == EFI_SUCCESS) {
      const EFI_IP4_RECEIVE_DATA *RxData = Rx->T.Packet.RxData;
      EXPECT_EQ(RxData->DataLength, Data.size());
      EXPECT_EQ(RxData->HeaderLength, 20u);
      EXPECT_EQ(RxData->Header->Protocol, 17);
      // Copied out before Recycle, since recycling gives the receive storage back and the fragment
      // table must not be read afterwards.
      Got = DataOf(RxData);
      Recycle(*W, Rx);
    }
    return Got;
  }

  std::unique_ptr<World> W;
  // Both belong to the current World. After Make has built another one they are stale until Pair
  // or Configured assigns them again.
  Child A, B;
};

// ---- Header and options ------------------------------------------------------

TEST_F(Ip4DatapathTest, OptionChecksFollowTheRouteAndLengthRules) {
  struct Case {
    std::vector<uint8_t> Options;
    // The expected answers for the same bytes with the last argument TRUE (a received header) and
    // FALSE (options to be sent). Only the source routes differ between the two directions.
    bool Received, Sent;
  };
  // Route options are type, length, pointer, addresses, with a pointer that counts from 1. Length
  // 7 holds one address; pointer 4 is its first byte and pointer 8, length + 1, means used up. A
  // source route is therefore fit for sending at pointer 4 and fit for reception at pointer 8,
  // while record route passes both ways at pointer 4. Pointer 12 goes past 8 and is refused.
  const Case Cases[] = {
      {{7, 7, 4, 0, 0, 0, 0, 0}, true, true},           // record route, pointer at the first address
      {{0x83, 7, 8, 0, 0, 0, 0, 0}, true, false},       // loose source route used up
      {{0x83, 7, 4, 0, 0, 0, 0, 0}, false, true},       // loose source route to send
      {{0x89, 7, 8, 0, 0, 0, 0, 0}, true, false},       // strict source route used up
      {{7, 6, 4, 0, 0, 0}, false, false},               // length - 3 not a multiple of 4
      {{7, 7, 5, 0, 0, 0, 0, 0}, false, false},         // pointer not a multiple of 4
      {{7, 7, 12, 0, 0, 0, 0, 0}, false, false},        // pointer beyond length + 1
      {{7, 2}, false, false},                           // fewer than 3 bytes
      {{0x94, 1, 0, 0}, false, false},                  // opaque length 1
      {{0x94, 9, 0, 0}, false, false},                  // opaque length past the bytes
      {{1, 1, 1, 0x94}, false, false},                  // opaque type as the last byte
      {{0x94, 4, 0, 0}, true, true},                    // opaque, well formed
      {{0, 0xFF, 0xFF, 0xFF}, true, true},              // end of options: the rest is not read
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Ip4ValidateOptions(C.Options.data(), (UINT32)C.Options.size(), TRUE), C.Received) << (int)C.Options[0];
    EXPECT_EQ(Ip4ValidateOptions(C.Options.data(), (UINT32)C.Options.size(), FALSE), C.Sent) << (int)C.Options[0];
  }
}

TEST_F(Ip4DatapathTest, CopyOptionsKeepsCopiedOptionsInLaterFragmentsAndPads) {
  // 40 bytes is the most an IPv4 header has room for: 60 bytes at its largest, less the 20 fixed
  // ones.
  UINT8 Buf[40];
  UINT32 Len = sizeof(Buf);
  const UINT8 OnlyEnd[] = {0, 0, 0, 0};
  EXPECT_EQ(Ip4CopyOptions(OnlyEnd, 4, TRUE, Buf, &Len), EFI_SUCCESS);
  EXPECT_EQ(Len, 0u);

  const UINT8 Nops[] = {1, 1, 1};
  // Len carries the capacity in and the needed size out, so it is set again before each call; left
  // at 0 from the call above, it would offer no room.
  Len = sizeof(Buf);
  // Three bytes are padded with a zero, which is the end-of-options byte, because the header
  // length counts in words of 4.
  EXPECT_EQ(Ip4CopyOptions(Nops, 3, TRUE, Buf, &Len), EFI_SUCCESS);
  EXPECT_EQ(Len, 4u);
  EXPECT_EQ(std::vector<UINT8>(Buf, Buf + 4), (std::vector<UINT8>{1, 1, 1, 0}));

  // Record route (no copy flag) then loose source route (copy flag).
  const UINT8 Both[] = {7, 7, 4, 1, 2, 3, 4, 0x83, 7, 4, 5, 6, 7, 8};
  // No buffer and a zero length ask for the size alone. With TRUE, the first fragment, both
  // options count: 7 + 7 = 14 bytes, rounded up to 16.
  Len = 0;
  EXPECT_EQ(Ip4CopyOptions(Both, sizeof(Both), TRUE, nullptr, &Len), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Len, 16u);
  Len = sizeof(Buf);
  // With FALSE, a later fragment, an option is kept only if its type has the copy flag 0x80. Type
  // 7 is left out and 0x83 stays: 7 bytes, padded to 8.
  ASSERT_EQ(Ip4CopyOptions(Both, sizeof(Both), FALSE, Buf, &Len), EFI_SUCCESS);
  EXPECT_EQ(Len, 8u);
  EXPECT_EQ(std::vector<UINT8>(Buf, Buf + 8), (std::vector<UINT8>{0x83, 7, 4, 5, 6, 7, 8, 0}));
  // The too-small answer still reports the needed 8, so a caller can allocate and call again.
  Len = 4;
  EXPECT_EQ(Ip4CopyOptions(Both, sizeof(Both), FALSE, Buf, &Len), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Len, 8u);
}

TEST_F(Ip4DatapathTest, PrependedHeaderHasTotalLengthAndAValidChecksum) {
  NetBuffer *Packet = NetBufferAllocate(160);
  // 60 bytes of head room is what the largest IPv4 header needs. The buffer of 160 is thus 60 in
  // front and 100 of data, and the header is later written into the room without moving the data.
  NetBufferReserve(Packet, 60);
  std::memset(NetBufferAllocateSpace(Packet, 100, FALSE), 0xAB, 100);
  Ip4Head Head{};
  Head.TypeOfService = 0x10;
  Head.TimeToLive = 33;
  Head.Protocol = 17;
  Head.Identification = 0xBEEF;
  Head.Fragmentation = kIp4DontFragment;
  Head.SourceAddress = kA;
  Head.DestinationAddress = kB;
  const UINT8 Nops[] = {1, 1, 1};
  // The fields above are in host order and the call puts them on the wire in network order. Three
  // option bytes are padded to 4, so the header has 24 bytes, the packet 124, and the first byte
  // is 0x46: version 4, 6 words.
  ASSERT_EQ(Ip4PrependHeader(Packet, &Head, Nops, 3), EFI_SUCCESS);
  EXPECT_EQ(Packet->TotalSize, 124u);
  UINT8 Bytes[24];
  ASSERT_EQ(NetBufferCopy(Packet, 0, 24, Bytes), 24u);
  EXPECT_EQ(Bytes[0], 0x46);
  EXPECT_EQ(Bytes[2] << 8 | Bytes[3], 124);
  EXPECT_EQ(Bytes[4] << 8 | Bytes[5], 0xBEEF);
  EXPECT_EQ(Bytes[6] << 8 | Bytes[7], 0x4000);
  EXPECT_EQ(Bytes[12], 10);
  EXPECT_EQ(Bytes[19], 2);
  // NetBlockChecksum returns the sum without the final complement. A header with a right checksum
  // sums to 0xFFFF, whose complement is 0.
  EXPECT_EQ((UINT16)~NetBlockChecksum(Bytes, 24), 0);
  // The packet's header pointer refers to the bytes inside the packet, which are in network order
  // by now, not to the caller's Head.
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Packet->Ip.Ip4), NetBufferGetByte(Packet, 0, nullptr));

  // Converting twice gives the same bytes back.
  Ip4Head Copy = *Packet->Ip.Ip4;
  Ip4ConvertHeadByteOrder(Ip4ConvertHeadByteOrder(&Copy));
  EXPECT_EQ(std::memcmp(&Copy, Bytes, 20), 0);

  // Without head room the packet stays as it was.
  NetBuffer *Full = NetBufferAllocate(100);
  // Taking all 100 bytes from the front leaves no head room. The refusal has to come before the
  // packet is touched, hence the check of TotalSize after it.
  NetBufferAllocateSpace(Full, 100, FALSE);
  EXPECT_EQ(Ip4PrependHeader(Full, &Head, nullptr, 0), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Full->TotalSize, 100u);
  NetBufferRelease(Full);
  NetBufferRelease(Packet);
}

// The fixed-header sum agrees with the general checksum at every alignment
// and at the edges of the ones'-complement sum.
TEST_F(Ip4DatapathTest, FixedHeaderSumMatchesTheChecksum) {
  // Aligned to 8, so that Offset 0 to 7 really gives each alignment once. The farthest header ends
  // at 7 + 20 = 27, within the 32 bytes.
  alignas(8) UINT8 Area[32];
  uint32_t State = 12345;
  for (int Round = 0; Round < 200; Round++) {
    for (size_t Offset = 0; Offset < 8; Offset++) {
      for (size_t Index = 0; Index < 20; Index++) {
        // A fixed-seed generator, so a failure comes back at the same round and offset. The byte
        // is taken from bit 16 upward because the low bits of such a generator repeat after a
        // short period.
        State = State * 1103515245u + 12345u;
        UINT8 Byte = (UINT8)(State >> 16);
        // Rounds take turns. All 0xFF is the edge: ten words of 0xFFFF make 0x9FFF6, which folds
        // to 0xFFF6 + 9 = 0xFFFF. With the high nibble set nearly every addition carries; the
        // third kind is plain pseudo-random bytes.
        Area[Offset + Index] = Round % 3 == 0 ? 0xFF : (Round % 3 == 1 ? (UINT8)(Byte | 0xF0) : Byte);
      }
      const auto *Head = reinterpret_cast<const Ip4Head *>(Area + Offset);
      ASSERT_EQ(Ip4FixedHeaderSum(Head), NetBlockChecksum(Area + Offset, 20)) << Round << " at " << Offset;
    }
  }
}

// ---- Exchange between two hosts ------------------------------------------------

class Ip4ExchangeTest : public Ip4DatapathTest, public ::testing::WithParamInterface<uint32_t> {};

// Runs once for each MTU of the instantiation below; Make replaces the world that SetUp built at
// 1500.
TEST_P(Ip4ExchangeTest, DatagramsOfEverySizeCrossBothWays) {
  Make(GetParam());
  Pair();
  // The sizes sit at the borders of both MTUs. At 1500 one frame carries 1480 bytes, so 1481 needs
  // two; at 576 it carries 556, so 557 needs two. 65515 is the largest payload there is, since 20
  // bytes of header bring it to 65535.
  const size_t Sizes[] = {1, 100, 548, 556, 557, 1472, 1480, 1481, 4000, 9000, 65515};
  uint32_t Seed = 1;
  for (size_t Size : Sizes) {
    // Each transfer has its own seed, so data left over from an earlier datagram of the same size
    // could not pass for the new one.
    std::vector<uint8_t> Data = Pattern(Size, Seed++);
    EXPECT_EQ(Exchange(A, kB, B, Data), Data) << "A to B, " << Size;
    Data = Pattern(Size, Seed++);
    EXPECT_EQ(Exchange(B, kA, A, Data), Data) << "B to A, " << Size;
  }
  // Everything was recycled: the frames went back to the link.
  EXPECT_EQ(W->Hosts[0].Nic->OutstandingRxBuffers(), 0u);
  EXPECT_EQ(W->Hosts[1].Nic->OutstandingRxBuffers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mtu, Ip4ExchangeTest, ::testing::Values(1500u, 576u));

// Sends Count datagrams of growing size from From to To over the current
// impairment; the datagrams as sent, and the receive tokens.
struct Burst {
  // Held by pointer, because each token points into its TxBuffer: the vector may grow and move its
  // elements, but the buffers stay where they are.
  std::vector<std::unique_ptr<TxBuffer>> Sent;
  // TxTokens run parallel to Sent. RxTokens do not: a token gets whichever datagram completes
  // next, so the sender's index has to travel in the data.
  std::vector<Token *> TxTokens, RxTokens;
};

TEST_F(Ip4DatapathTest, ReorderedFragmentsReassembleAndLossLosesOnlyWholeDatagrams) {
  Make(576);
  Pair();
  // Resolve both ways before the segment starts dropping ARP as well.
  EXPECT_EQ(Exchange(A, kB, B, Pattern(10, 0)).size(), 10u);
  EXPECT_EQ(Exchange(B, kA, A, Pattern(10, 0)).size(), 10u);

  constexpr int kCount = 30;
  // One round of kCount datagrams from A to B under the given loss and reordering. The indices
  // that arrived whole go into Seen, and no receive is left pending at the end, so the rounds do
  // not mix.
  auto Run = [&](double Loss, uint32_t Seed, std::set<int> *Seen) {
    hostfw::net::Impairment Bad;
    Bad.Loss = Loss;
    Bad.Reorder = 0.3;
    Bad.ReorderDelay = 2 * 10000;
    Bad.Seed = Seed;
    W->Seg->SetImpairment(Bad);
    Burst Out;
    // As many receives as datagrams are posted up front, so each completed datagram finds a token
    // and none is lost to the bound on the instance's queue.
    for (int Index = 0; Index < kCount; Index++) {
      Out.RxTokens.push_back(PostReceive(*W, B));
    }
    for (int Index = 0; Index < kCount; Index++) {
      // Sizes run from 100 to 100 + 29 * 601 = 17529 bytes. At MTU 576 a piece carries 552 bytes,
      // 556 rounded down to a multiple of 8, so the largest datagram goes in 32 pieces and has as
      // many chances to be hit by a loss.
      size_t Size = 100 + (size_t)Index * 601;
      std::vector<uint8_t> Data = Pattern(Size, Seed * 100 + Index);
      // The first byte names the datagram, since completion may not follow the sending order.
      // kCount is 30, so the index fits in a byte.
      Data[0] = (uint8_t)Index;
      Out.Sent.push_back(std::make_unique<TxBuffer>());
      Out.Sent.back()->Set(kB, Data, 2);
      EFI_STATUS Status;
      Out.TxTokens.push_back(Send(A, *Out.Sent.back(), &Status));
      EXPECT_EQ(Status, EFI_SUCCESS);
      // Paced, so that a burst stays below the link's receive queue.
      W->Run(milliseconds(1));
    }
    // A transmit is done when its frames have left; what the segment loses afterwards does not
    // show in its status. All tokens must therefore succeed in the lossy round too.
    EXPECT_TRUE(W->RunUntil([&] {
      return std::all_of(Out.TxTokens.begin(), Out.TxTokens.end(), [](Token *T) { return T->Signals > 0; });
    }));
    // Delayed frames may still be under way after the last transmit token is signalled; this gives
    // them time to arrive before the receives are judged.
    W->Run(milliseconds(100));
    for (Token *T : Out.TxTokens) {
      EXPECT_EQ(T->Signals, 1);
      EXPECT_EQ(T->T.Status, EFI_SUCCESS);
    }
    for (Token *T : Out.RxTokens) {
      // A receive without signal stands for a datagram that did not complete. It is cancelled so
      // that it cannot take a datagram of the next round.
      if (T->Signals == 0) {
        EXPECT_EQ(B.Ip4->Cancel(B.Ip4, &T->T), EFI_SUCCESS);
        continue;
      }
      EXPECT_EQ(T->Signals, 1);
      ASSERT_EQ(T->T.Status, EFI_SUCCESS);
      std::vector<uint8_t> Got = DataOf(T->T.Packet.RxData);
      ASSERT_FALSE(Got.empty());
      int Index = Got[0];
      ASSERT_LT(Index, kCount);
      EXPECT_EQ(Got, Out.Sent[Index]->Bytes) << Index;
      // The insertion fails if the same index is already there, so this also catches a datagram
      // delivered twice.
      EXPECT_TRUE(Seen->insert(Index).second);
      Recycle(*W, T);
    }
  };

  std::set<int> AllOfThem;
  Run(0, 3, &AllOfThem);
  EXPECT_EQ(AllOfThem.size(), (size_t)kCount);  // reordering alone loses nothing

  std::set<int> Survivors;
  // One lost frame is enough to lose its whole datagram, yet what does arrive is compared byte for
  // byte above. Some must survive and some must not, or the round would show nothing.
  Run(0.02, 5, &Survivors);
  EXPECT_GT(Survivors.size(), 0u);
  EXPECT_LT(Survivors.size(), (size_t)kCount);
  EXPECT_GT(W->Seg->FramesLost(), 0u);

  // The incomplete ones are held for 120 seconds, then dropped.
  auto Held = [&] {
    // Counts the unfinished datagrams on host B over all hash buckets of its table.
    size_t Entries = 0;
    for (LIST_ENTRY &Bucket : W->Hosts[1].Service->ReassemblyTable.Bucket) {
      Entries += ListLength(&Bucket);
    }
    return Entries;
  };
  EXPECT_GT(Held(), 0u);
  // The lossy round lasted well under a second before its closing 100 ms, so 118 seconds later
  // even the oldest entry is short of its limit. Another 3 seconds take the youngest past it.
  W->Run(milliseconds(118 * 1000));
  EXPECT_GT(Held(), 0u);
  W->Run(milliseconds(3000));
  EXPECT_EQ(Held(), 0u);
  // A held fragment keeps its receive buffer from the link. Dropping the entries must give those
  // back as well, not just empty the table.
  EXPECT_EQ(W->Hosts[1].Nic->OutstandingRxBuffers(), 0u);
}

// ---- Output: fragments on the wire ---------------------------------------------

TEST_F(Ip4DatapathTest, FragmentsLeaveLastPieceFirstWithCopiedOptionsOnly) {
  A = W->Configured(0, kA);
  hostfw::net::Peer *Remote = W->AddPeer(kPeer);
  struct Case {
    size_t Size;
    std::vector<uint8_t> Options;
    std::vector<std::pair<unsigned, uint16_t>> Expected;  // (payload bytes, fragment field) in wire order
    std::vector<unsigned> HeaderLengths;
  };
  // Only the last piece may have a length that is not a multiple of 8. Without options a piece
  // takes 1480 bytes, so 4000 leaves 1040 at offset 370 * 8 = 2960. With options the size follows
  // the first header: 1500 - 28 = 1472, and 1500 - 24 = 1476 rounds down to 1472, leaving 1056 at
  // 368 * 8 = 2944. Later pieces keep this size even where their own header is only 20 bytes.
  const Case Cases[] = {
      {1480, {}, {{1480, 0}}, {20}},
      {1481, {}, {{1, 185}, {1480, 0x2000}}, {20, 20}},
      {4000, {}, {{1040, 370}, {1480, 0x2000 | 185}, {1480, 0x2000}}, {20, 20, 20}},
      // Router alert (copy flag): every piece has it; piece of 1472.
      {4000, {0x94, 4, 0, 0}, {{1056, 368}, {1472, 0x2000 | 184}, {1472, 0x2000}}, {24, 24, 24}},
      // Record route (no copy flag): only the first piece has it.
      {4000, {7, 7, 4, 0, 0, 0, 0, 0}, {{1056, 368}, {1472, 0x2000 | 184}, {1472, 0x2000}}, {20, 20, 28}},
      // A no-operation byte is copied into every piece (padded to 4).
      {4000, {1, 7, 7, 4, 0, 0, 0, 0}, {{1056, 368}, {1472, 0x2000 | 184}, {1472, 0x2000}}, {24, 24, 28}},
  };
  uint16_t LastId = 0;
  bool First = true;
  for (const Case &C : Cases) {
    // The peer still has the frames of the case before, and the pieces are counted and compared by
    // position below.
    Remote->Clear();
    TxBuffer Tx;
    Tx.Set(kPeer, Pattern(C.Size, (uint32_t)C.Size), 2);
    if (!C.Options.empty()) {
      Tx.SetOptions(C.Options);
    }
    EFI_STATUS Status;
    Token *T = Send(A, Tx, &Status);
    ASSERT_EQ(Status, EFI_SUCCESS);
    ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0; }));
    EXPECT_EQ(T->T.Status, EFI_SUCCESS);
    std::vector<WireIp> Frames;
    for (const hostfw::net::Frame &F : Remote->Received()) {
      if (IsIpv4(F)) {
        Frames.push_back(ParseIp(F));
      }
    }
    // An ASSERT, since the loop below uses the frame's index in Expected and HeaderLengths.
    ASSERT_EQ(Frames.size(), C.Expected.size()) << C.Size;
    std::vector<uint8_t> Whole(C.Size);
    for (size_t Index = 0; Index < Frames.size(); Index++) {
      EXPECT_EQ(Frames[Index].Payload.size(), C.Expected[Index].first) << C.Size << " piece " << Index;
      EXPECT_EQ(Frames[Index].Fragmentation, C.Expected[Index].second) << C.Size << " piece " << Index;
      EXPECT_EQ(Frames[Index].HeaderLength, C.HeaderLengths[Index]) << C.Size << " piece " << Index;
      EXPECT_TRUE(Frames[Index].ChecksumOk);
      EXPECT_EQ(Frames[Index].Id, Frames[0].Id);
      // The mask takes off the flags and the factor 8 turns the field into bytes. Putting each
      // piece at its own offset makes the result independent of the order on the wire.
      size_t Offset = (Frames[Index].Fragmentation & 0x1FFF) * 8u;
      std::copy(Frames[Index].Payload.begin(), Frames[Index].Payload.end(), Whole.begin() + Offset);
    }
    EXPECT_EQ(Whole, Tx.Bytes);
    if (!First) {
      // The cast lets the counter wrap: after 65535 the next identification is 0, and the
      // comparison still holds. The first case has no predecessor and is left out.
      EXPECT_EQ((uint16_t)(LastId + 1), Frames[0].Id);  // one identification per datagram
    }
    LastId = Frames[0].Id;
    First = false;
  }
}

TEST_F(Ip4DatapathTest, BroadcastAndMulticastGoWithoutArpOrRoute) {
  A = W->Configured(0, kA);
  hostfw::net::Peer *Remote = W->AddPeer(kPeer);
  struct Case {
    UINT32 Destination;
    Mac Expected;
  };
  // Broadcast addresses map to the broadcast MAC, and a multicast MAC is computed from the low 23
  // bits of the group, so these are known without asking. The last case is the unicast one, whose
  // MAC comes from the peer's ARP answer.
  const Case Cases[] = {
      {Ip(255, 255, 255, 255), hostfw::net::kBroadcastMac},
      {Ip(10, 0, 0, 255), hostfw::net::kBroadcastMac},  // the subnet broadcast
      {Ip(224, 0, 0, 22), hostfw::net::MulticastMacOf({224, 0, 0, 22})},
      {Ip(10, 0, 0, 9), W->Peers[0]->Address()},
  };
  for (const Case &C : Cases) {
    Remote->Clear();
    TxBuffer Tx;
    Tx.Set(C.Destination, Pattern(50, 1));
    EFI_STATUS Status;
    Token *T = Send(A, Tx, &Status);
    ASSERT_EQ(Status, EFI_SUCCESS);
    ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0; }));
    EXPECT_EQ(T->T.Status, EFI_SUCCESS);
    std::optional<hostfw::net::Frame> F = Remote->Take(IsIpv4);
    ASSERT_TRUE(F.has_value());
    EXPECT_EQ(F->Destination(), C.Expected) << std::hex << C.Destination;
  }
  // Only the unicast one needed ARP.
  EXPECT_EQ(W->Hosts[0].Nic->ArpRequestsSent(), 1u);
  // Off the subnet there is no route.
  TxBuffer Far;
  Far.Set(Ip(192, 168, 7, 7), Pattern(50, 1));
  EFI_STATUS Status;
  Token *T = Send(A, Far, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  // A refused token must also stay silent later on, so the world is run for a while before Signals
  // is checked.
  W->Run(milliseconds(5));
  EXPECT_EQ(T->Signals, 0);
}

TEST_F(Ip4DatapathTest, MulticastReachesOnlyInstancesThatJoinedTheGroup) {
  A = W->Configured(0, kA);
  Child Other = W->Configured(0, kA);
  // The groups differ only in the last byte, and Groups takes them in network order. Both children
  // use the same station address, so the group alone decides which of them gets the datagram.
  EFI_IPv4_ADDRESS First = Net(Ip(239, 1, 1, 1)), Second = Net(Ip(239, 1, 1, 2));
  ASSERT_EQ(A.Ip4->Groups(A.Ip4, TRUE, &First), EFI_SUCCESS);
  ASSERT_EQ(Other.Ip4->Groups(Other.Ip4, TRUE, &Second), EFI_SUCCESS);
  hostfw::net::Peer *Remote = W->AddPeer(kPeer);
  RawIp Datagram;
  Datagram.Source = kPeer;
  Datagram.Destination = Ip(239, 1, 1, 1);
  Datagram.Ttl = 1;
  Token *RxA = PostReceive(*W, A);
  Token *RxOther = PostReceive(*W, Other);
  // The frame goes to the group's MAC, as a real sender would address it. It is sent once, and
  // both receives are pending at that moment.
  Remote->SendEthernet(hostfw::net::MulticastMacOf({239, 1, 1, 1}), 0x0800, Datagram.Build(Pattern(40, 1)));
  W->Run(milliseconds(20));
  EXPECT_EQ(RxA->Signals, 1);
  EXPECT_EQ(RxOther->Signals, 0);
  Recycle(*W, RxA);
}

TEST_F(Ip4DatapathTest, TransmitRefusesBadTokensWithTheirStatuses) {
  A = W->Configured(0, kA);
  W->AddPeer(kPeer);
  Child Idle = W->NewChild(0);
  std::vector<uint8_t> Data(100, 1);

  struct Case {
    const char *Name;
    // Applied to a token that would otherwise be accepted, so that the status can only come from
    // the one thing it changes.
    std::function<void(TxBuffer &, Token *)> Spoil;
    EFI_STATUS Expected;
  };
  // Some limits in numbers: 65516 bytes and a 20-byte header make 65536, one too many; 41 option
  // bytes pass the 40 a header can hold; the length case announces 101 bytes over buffers that
  // hold 100. The gateway cases set a valid override source, so that only the gateway is at fault.
  const Case Cases[] = {
      {"no event",
       [this](TxBuffer &, Token *T) {
         // The event is closed before the pointer is cleared; without that nobody could close it
         // any more and the leak check in Finish would report it.
         W->BS()->CloseEvent(T->T.Event);
         T->T.Event = nullptr;
       },
       EFI_INVALID_PARAMETER},
      {"no data", [](TxBuffer &, Token *T) { T->T.Packet.TxData = nullptr; }, EFI_INVALID_PARAMETER},
      {"zero length", [](TxBuffer &Tx, Token *) { Tx.Tx.TotalDataLength = 0; }, EFI_INVALID_PARAMETER},
      {"no fragments", [](TxBuffer &Tx, Token *) { Tx.Tx.FragmentCount = 0; }, EFI_INVALID_PARAMETER},
      {"lengths one short", [](TxBuffer &Tx, Token *) { Tx.Tx.TotalDataLength = 101; }, EFI_INVALID_PARAMETER},
      {"empty fragment", [](TxBuffer &Tx, Token *) { Tx.Tx.FragmentTable[0].FragmentLength = 0; },
       EFI_INVALID_PARAMETER},
      {"null buffer", [](TxBuffer &Tx, Token *) { Tx.Tx.FragmentTable[0].FragmentBuffer = nullptr; },
       EFI_INVALID_PARAMETER},
      {"above 65535", [](TxBuffer &Tx, Token *) { Tx.Set(kPeer, std::vector<uint8_t>(65536, 0)); },
       EFI_BAD_BUFFER_SIZE},
      {"header plus data above 65535", [](TxBuffer &Tx, Token *) { Tx.Set(kPeer, std::vector<uint8_t>(65516, 0)); },
       EFI_BAD_BUFFER_SIZE},
      {"41 option bytes", [](TxBuffer &Tx, Token *) { Tx.SetOptions(std::vector<uint8_t>(41, 1)); },
       EFI_INVALID_PARAMETER},
      {"options without buffer",
       [](TxBuffer &Tx, Token *) {
         Tx.Tx.OptionsLength = 4;
         Tx.Tx.OptionsBuffer = nullptr;
       },
       EFI_INVALID_PARAMETER},
      {"source route to send not at its start",
       [](TxBuffer &Tx, Token *) { Tx.SetOptions({0x83, 7, 8, 0, 0, 0, 0, 0}); }, EFI_INVALID_PARAMETER},
      {"override source is a broadcast",
       [](TxBuffer &Tx, Token *) {
         Tx.Override.SourceAddress = Net(Ip(10, 0, 0, 255));
         Tx.Tx.OverrideData = &Tx.Override;
       },
       EFI_INVALID_PARAMETER},
      {"override gateway off the subnet",
       [](TxBuffer &Tx, Token *) {
         Tx.Override.SourceAddress = Net(kA);
         Tx.Override.GatewayAddress = Net(Ip(10, 0, 1, 1));
         Tx.Tx.OverrideData = &Tx.Override;
       },
       EFI_INVALID_PARAMETER},
      {"override gateway multicast",
       [](TxBuffer &Tx, Token *) {
         Tx.Override.SourceAddress = Net(kA);
         Tx.Override.GatewayAddress = Net(Ip(224, 0, 0, 1));
         Tx.Tx.OverrideData = &Tx.Override;
       },
       EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    TxBuffer Tx;
    Tx.Set(kPeer, Data);
    Token *T = W->NewToken();
    T->T.Packet.TxData = &Tx.Tx;
    C.Spoil(Tx, T);
    EXPECT_EQ(A.Ip4->Transmit(A.Ip4, &T->T), C.Expected) << C.Name;
    // Time for a late signal: a refused token must not be completed by the driver afterwards.
    W->Run(milliseconds(5));
    EXPECT_EQ(T->Signals, 0) << C.Name;
  }
  EXPECT_EQ(A.Ip4->Transmit(A.Ip4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(A.Ip4->Transmit(nullptr, nullptr), EFI_INVALID_PARAMETER);
  TxBuffer Tx;
  Tx.Set(kPeer, Data);
  Token *T = W->NewToken();
  T->T.Packet.TxData = &Tx.Tx;
  EXPECT_EQ(Idle.Ip4->Transmit(Idle.Ip4, &T->T), EFI_NOT_STARTED);

  // 40 bytes of valid options: a 60-byte header.
  TxBuffer Forty;
  Forty.Set(kPeer, Data);
  // The first four bytes become one option of type 0x94 and length 4; the other 36 stay
  // no-operation bytes. All 40 are in use, which is the largest header there is.
  std::vector<uint8_t> Options(40, 1);
  Options[0] = 0x94;
  Options[1] = 4;
  Forty.SetOptions(Options);
  EFI_STATUS Status;
  Token *Ok = Send(A, Forty, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);

  // A pending token, or another token with its event, is refused.
  Token *Same = W->NewToken();
  // The token's own event is closed before Ok's takes its place, or it would be leaked. The world
  // has not run since Ok was sent, so Ok is still pending here.
  W->BS()->CloseEvent(Same->T.Event);
  Same->T.Event = Ok->T.Event;
  Same->T.Packet.TxData = &Forty.Tx;
  EXPECT_EQ(A.Ip4->Transmit(A.Ip4, &Same->T), EFI_ACCESS_DENIED);
  // Takes the borrowed event out of Same again, so that Ok is the only token holding it.
  Same->T.Event = nullptr;
  EXPECT_EQ(A.Ip4->Transmit(A.Ip4, &Ok->T), EFI_ACCESS_DENIED);
  ASSERT_TRUE(W->RunUntil([&] { return Ok->Signals > 0; }));
  EXPECT_EQ(Ok->Signals, 1);
  EXPECT_EQ(Ok->T.Status, EFI_SUCCESS);
}

TEST_F(Ip4DatapathTest, DontFragmentLimitsTheDataToMaxPacketSize) {
  EFI_IP4_CONFIG_DATA Config = FixedConfig(kA);
  Config.DoNotFragment = TRUE;
  A = W->Configured(0, kA, &Config);
  hostfw::net::Peer *Remote = W->AddPeer(kPeer);
  // The MTU of 1500 less the fixed 20-byte header. Options are not taken off here, so they count
  // against this limit together with the data.
  EXPECT_EQ(W->Hosts[0].Service->MaxPacketSize, 1480u);

  TxBuffer Fits, TooBig, WithOptions;
  Fits.Set(kPeer, Pattern(1480, 1));
  TooBig.Set(kPeer, Pattern(1481, 2));
  // 1477 bytes alone would fit; it is the padded options that bring the sum to 1481, one over the
  // limit.
  WithOptions.Set(kPeer, Pattern(1477, 3));
  WithOptions.SetOptions({1, 1, 1});  // rounded up to 4: 1481 in all
  EFI_STATUS Status;
  Token *T = Send(A, Fits, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  Send(A, TooBig, &Status);
  EXPECT_EQ(Status, EFI_BAD_BUFFER_SIZE);
  Send(A, WithOptions, &Status);
  EXPECT_EQ(Status, EFI_BAD_BUFFER_SIZE);
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0; }));
  ASSERT_EQ(Remote->Count(IsIpv4), 1u);
  // Just the don't-fragment bit, with no offset and no more-fragments. Take also removes the frame
  // from the peer, so the count further down starts from nothing.
  EXPECT_EQ(ParseIp(*Remote->Take(IsIpv4)).Fragmentation, 0x4000);

  // Without it the larger one goes in two fragments.
  Config.DoNotFragment = FALSE;
  // Changing this setting needs no reset, as the station address stays the same. The same buffer
  // that was refused above is then sent as 1480 + 1 bytes.
  ASSERT_EQ(A.Ip4->Configure(A.Ip4, &Config), EFI_SUCCESS);
  T = Send(A, TooBig, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0; }));
  EXPECT_EQ(Remote->Count(IsIpv4), 2u);
}

// ---- Raw data --------------------------------------------------------------------

TEST_F(Ip4DatapathTest, RawDataSendsTheCallersHeaderAndReceivesTheHeaderInFront) {
  EFI_IP4_CONFIG_DATA Raw = FixedConfig(kA);
  Raw.RawData = TRUE;
  A = W->Configured(0, kA, &Raw);
  B = W->Configured(1, kB);
  EFI_IP4_CONFIG_DATA RawB = FixedConfig(kB);
  RawB.RawData = TRUE;
  // A second child at the same address, so that one datagram is delivered both ways and the two
  // forms can be compared.
  Child RawOnB = W->Configured(1, kB, &RawB);
  ASSERT_NE(RawOnB.Ip4, nullptr);
  uint16_t IdBefore = NextDatagramId;

  RawIp Header;
  Header.Source = kA;
  Header.Destination = kB;
  Header.Id = 0x7777;
  // The caller's header needs the don't-fragment bit; the same header without it is refused
  // further down.
  Header.Fragmentation = 0x4000;
  std::vector<uint8_t> Payload = Pattern(300, 5);
  std::vector<uint8_t> Bytes = Header.Build(Payload);

  TxBuffer Tx;
  Tx.Set(kB, Bytes, 2);
  // Kept to show that Transmit leaves the caller's fragment table as it was, although the caller's
  // bytes begin with the header.
  const EFI_IP4_FRAGMENT_DATA FirstBefore = Tx.Tx.FragmentTable[0];
  Token *RxB = PostReceive(*W, B);
  Token *RxRaw = PostReceive(*W, RawOnB);
  EFI_STATUS Status;
  Token *T = Send(A, Tx, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  // Checked before the world runs: the table has to be as it was by the time Transmit returns, not
  // only at completion.
  EXPECT_EQ(Tx.Tx.FragmentTable[0].FragmentBuffer, FirstBefore.FragmentBuffer);
  EXPECT_EQ(Tx.Tx.FragmentTable[0].FragmentLength, FirstBefore.FragmentLength);
  EXPECT_EQ(NextDatagramId, IdBefore);  // raw datagrams take no identification
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0 && RxB->Signals > 0 && RxRaw->Signals > 0; }));

  // The ordinary instance sees the payload with the header apart ...
  const EFI_IP4_RECEIVE_DATA *Plain = RxB->T.Packet.RxData;
  EXPECT_EQ(Plain->HeaderLength, 20u);
  EXPECT_EQ(NTOHS(Plain->Header->Identification), 0x7777);
  EXPECT_EQ(DataOf(Plain), Payload);
  // ... the raw instance the whole datagram, header in front, and no header fields.
  const EFI_IP4_RECEIVE_DATA *Whole = RxRaw->T.Packet.RxData;
  EXPECT_EQ(Whole->HeaderLength, 0u);
  EXPECT_EQ(Whole->Header, nullptr);
  EXPECT_EQ(Whole->DataLength, Bytes.size());
  std::vector<uint8_t> Got = DataOf(Whole);
  EXPECT_EQ(Got, Bytes);
  Recycle(*W, RxB);
  Recycle(*W, RxRaw);

  // A raw header without don't-fragment, or shorter than 20 bytes, is refused.
  RawIp Fragmentable = Header;
  Fragmentable.Fragmentation = 0;
  TxBuffer NoDf;
  NoDf.Set(kB, Fragmentable.Build(Payload));
  Send(A, NoDf, &Status);
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  RawIp Short = Header;
  // Counted in words: 4 means a header of 16 bytes, less than the fixed 20.
  Short.HeaderLengthOverride = 4;
  TxBuffer Tiny;
  Tiny.Set(kB, Short.Build(Payload));
  Send(A, Tiny, &Status);
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  // Above the link MTU it cannot be fragmented.
  TxBuffer Large;
  // The header counts as data for a raw instance: 20 + 1470 = 1490 bytes, against a MaxPacketSize
  // of 1480 at this MTU.
  Large.Set(kB, Header.Build(Pattern(1470, 1)));
  Send(A, Large, &Status);
  EXPECT_EQ(Status, EFI_BAD_BUFFER_SIZE);
}

TEST_F(Ip4DatapathTest, RawInstanceGetsOptionsAndReassembledDatagramsWhole) {
  B = W->Configured(1, kB);
  EFI_IP4_CONFIG_DATA RawB = FixedConfig(kB);
  RawB.RawData = TRUE;
  Child RawOnB = W->Configured(1, kB, &RawB);
  hostfw::net::Peer *Remote = W->AddPeer(kPeer);
  Mac BMac = W->Hosts[1].Nic->Address();

  // Two pieces of one datagram of 40 bytes: the first has options and bytes 0 to 15, the last has
  // no options and bytes 16 to 39. Addresses and id must agree, which is why the last piece starts
  // as a copy of the first.
  RawIp First;
  First.Source = kPeer;
  First.Destination = kB;
  First.Id = 99;
  First.Options = {0x94, 4, 0, 0};
  First.Fragmentation = 0x2000;
  RawIp Last = First;
  Last.Options.clear();
  Last.Fragmentation = 2;  // offset 16
  std::vector<uint8_t> Payload = Pattern(40, 9);

  Token *RxB = PostReceive(*W, B);
  Token *RxRaw = PostReceive(*W, RawOnB);
  // The last piece is sent first. The options can then show up in the result only if the header is
  // taken from the piece at offset 0 and not from the one that came first.
  Remote->SendEthernet(BMac, 0x0800, Last.Build({Payload.begin() + 16, Payload.end()}));
  Remote->SendEthernet(BMac, 0x0800, First.Build({Payload.begin(), Payload.begin() + 16}));
  ASSERT_TRUE(W->RunUntil([&] { return RxB->Signals > 0 && RxRaw->Signals > 0; }));

  const EFI_IP4_RECEIVE_DATA *Plain = RxB->T.Packet.RxData;
  EXPECT_EQ(Plain->HeaderLength, 24u);
  ASSERT_EQ(Plain->OptionsLength, 4u);
  EXPECT_EQ(static_cast<const uint8_t *>(Plain->Options)[0], 0x94);
  EXPECT_EQ(DataOf(Plain), Payload);

  std::vector<uint8_t> Got = DataOf(RxRaw->T.Packet.RxData);
  // The header in front describes the reassembled datagram, not a frame: its total length is 24 +
  // 40 = 64, while the frames had 40 and 44 bytes. Length and fragment field differ from the
  // received ones, so the checksum has to be made anew as well.
  ASSERT_EQ(Got.size(), 24u + 40u);
  EXPECT_EQ(Got[0], 0x46);
  EXPECT_EQ(Got[2] << 8 | Got[3], 64);  // the whole datagram's length
  EXPECT_EQ(Got[6] << 8 | Got[7], 0);   // as one datagram: no fragment fields
  EXPECT_EQ(Got[20], 0x94);
  EXPECT_EQ(hostfw::net::InternetChecksum(Got.data(), 24), 0);
  EXPECT_EQ(std::vector<uint8_t>(Got.begin() + 24, Got.end()), Payload);
  Recycle(*W, RxB);
  Recycle(*W, RxRaw);
}

// ---- Delivery ------------------------------------------------------------------

TEST_F(Ip4DatapathTest, TwoInstancesGetACopyThenTheReceivedPacketItself) {
  // The instances are served in the order First, then Last. What matters is that only the last
  // taker may have the frame's own storage, while the one before it needs bytes of its own.
  Pair();
  Child Second = W->Configured(1, kB);
  Token *First = PostReceive(*W, B);
  Token *Last = PostReceive(*W, Second);
  TxBuffer Tx;
  Tx.Set(kB, Pattern(200, 3));
  EFI_STATUS Status;
  Send(A, Tx, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return First->Signals > 0 && Last->Signals > 0; }));
  EXPECT_EQ(DataOf(First->T.Packet.RxData), Tx.Bytes);
  EXPECT_EQ(DataOf(Last->T.Packet.RxData), Tx.Bytes);

  // The consumer sees only the RxData member; BASE_CR steps back from it to the enclosing delivery
  // record, which knows the packet.
  auto PacketOf = [](Token *T) { return BASE_CR(T->T.Packet.RxData, Ip4RxDataWrap, RxData)->Packet; };
  // The first served got a private copy (owned storage, one block) ...
  EXPECT_EQ(PacketOf(First)->Vector->Free, nullptr);
  EXPECT_EQ(First->T.Packet.RxData->FragmentCount, 1u);
  // ... the last the frame's storage, which goes back to the link.
  VOID *Arg = PacketOf(Last)->Vector->Arg;
  ASSERT_NE(Arg, nullptr);
  // The signature shows that the storage's argument is the link's receive token, so releasing the
  // storage leads back to the link.
  EXPECT_EQ(static_cast<Ip4LinkRxToken *>(Arg)->Signature, kIp4LinkRxSignature);
  EXPECT_EQ(NTOHL(*reinterpret_cast<const UINT32 *>(&First->T.Packet.RxData->Header->SourceAddress)), kA);
  EXPECT_EQ(NTOHL(*reinterpret_cast<const UINT32 *>(&Last->T.Packet.RxData->Header->SourceAddress)), kA);
  // One buffer is out for two deliveries. It comes back with Last although First is still held,
  // which shows that the copy does not pin the frame.
  EXPECT_EQ(W->Hosts[1].Nic->OutstandingRxBuffers(), 1u);
  Recycle(*W, Last);
  EXPECT_EQ(W->Hosts[1].Nic->OutstandingRxBuffers(), 0u);
  Recycle(*W, First);
}

// A consumer that posts no receive keeps at most kIp4MaxReceivedDatagrams
// waiting: the first ones, in order; the rest are dropped.
TEST_F(Ip4DatapathTest, UnclaimedDatagramsAreKeptUpToTheInstancesBound) {
  Pair();
  // Six more than the instance keeps. No receive is posted while they arrive, so each has to be
  // queued or dropped.
  const UINT32 Sent = kIp4MaxReceivedDatagrams + 6;
  std::vector<std::unique_ptr<TxBuffer>> Data;
  std::vector<Token *> Tokens;
  for (UINT32 Index = 0; Index < Sent; Index++) {
    Data.push_back(std::make_unique<TxBuffer>());
    Data.back()->Set(kB, Pattern(32, Index));
    EFI_STATUS Status;
    Tokens.push_back(Send(A, *Data.back(), &Status));
    ASSERT_EQ(Status, EFI_SUCCESS);
  }
  ASSERT_TRUE(W->RunUntil([&] {
    return std::all_of(Tokens.begin(), Tokens.end(), [](Token *T) { return T->Signals > 0; });
  }));
  W->Run(milliseconds(20));
  // The counter decides when the bound is reached and the list holds the packets, so the two must
  // agree.
  EXPECT_EQ(B.Instance()->ReceivedCount, kIp4MaxReceivedDatagrams);
  EXPECT_EQ(ListLength(&B.Instance()->ReceivedPackets), kIp4MaxReceivedDatagrams);
  for (UINT32 Index = 0; Index < kIp4MaxReceivedDatagrams; Index++) {
    // With a datagram waiting, the posted receive is signalled within the call, without running
    // the world. The index then proves that the oldest come first and that the overflow did not
    // push them out.
    Token *Rx = PostReceive(*W, B);
    ASSERT_EQ(Rx->Signals, 1) << Index;
    EXPECT_EQ(DataOf(Rx->T.Packet.RxData), Data[Index]->Bytes) << Index;
    Recycle(*W, Rx);
  }
  EXPECT_EQ(B.Instance()->ReceivedCount, 0u);
  // The queue is empty now, so a receive that stays silent shows that the datagrams over the bound
  // are gone and not kept elsewhere.
  Token *None = PostReceive(*W, B);
  W->Run(milliseconds(10));
  EXPECT_EQ(None->Signals, 0);
}

TEST_F(Ip4DatapathTest, QueuedDatagramsWaitForTokensUntilTheirLifetime) {
  Pair();
  EFI_IP4_CONFIG_DATA Short = FixedConfig(kB);
  Short.ReceiveTimeout = 1;  // one microsecond: one second
  Child Brief = W->Configured(1, kB, &Short);
  TxBuffer Tx;
  Tx.Set(kB, Pattern(64, 1));
  EFI_STATUS Status;
  Token *T = Send(A, Tx, &Status);
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0; }));
  // The lifetime is counted down in ticks of a second, so a limit of one second may take until the
  // following tick; 2.1 seconds covers that.
  W->Run(milliseconds(2100));
  // B (no limit) still has it; the brief instance dropped it.
  EXPECT_EQ(ListLength(&B.Instance()->ReceivedPackets), 1u);
  EXPECT_EQ(ListLength(&Brief.Instance()->ReceivedPackets), 0u);
  Token *Late = PostReceive(*W, B);
  EXPECT_EQ(Late->Signals, 1);
  EXPECT_EQ(DataOf(Late->T.Packet.RxData), Tx.Bytes);
  Recycle(*W, Late);
  Token *Never = PostReceive(*W, Brief);
  W->Run(milliseconds(10));
  EXPECT_EQ(Never->Signals, 0);
}

TEST_F(Ip4DatapathTest, ReceiveFiltersFollowTheConfiguration) {
  A = W->Configured(0, kA);
  hostfw::net::Peer *Remote = W->AddPeer(kPeer);
  Mac AMac = W->Hosts[0].Nic->Address();
  struct Who {
    // The name is also the key that the Reach sets below use for this receiver.
    const char *Name;
    EFI_IP4_CONFIG_DATA Config;
    Child C;
    Token *T;
  };
  // Hides the fixture's Make. Each call adds a child at kA on host 0 that differs from the plain
  // configuration only in what Edit sets, so all of them look at the same frames and a difference
  // comes from the filter.
  auto Make = [&](const char *Name, auto Edit) {
    EFI_IP4_CONFIG_DATA Config = FixedConfig(kA);
    Edit(Config);
    return Who{Name, Config, W->Configured(0, kA, &Config), nullptr};
  };
  std::vector<Who> All;
  All.push_back(Make("udp", [](EFI_IP4_CONFIG_DATA &) {}));
  All.push_back(Make("udp+broadcast", [](EFI_IP4_CONFIG_DATA &C) { C.AcceptBroadcast = TRUE; }));
  All.push_back(Make("udp+icmp errors", [](EFI_IP4_CONFIG_DATA &C) { C.AcceptIcmpErrors = TRUE; }));
  All.push_back(Make("tcp", [](EFI_IP4_CONFIG_DATA &C) { C.DefaultProtocol = 6; }));
  // Appears in none of the Reach sets: this receive timeout turns reception off even for an
  // instance that accepts everything, and its pending receive is cancelled after each case.
  All.push_back(Make("promiscuous, receive off", [](EFI_IP4_CONFIG_DATA &C) {
    C.AcceptPromiscuous = TRUE;
    C.ReceiveTimeout = 0xFFFFFFFF;
  }));
  All.push_back(Make("any protocol", [](EFI_IP4_CONFIG_DATA &C) { C.AcceptAnyProtocol = TRUE; }));
  // Its siblings see no datagram for another host: only it asked for those.
  All.push_back(Make("promiscuous", [](EFI_IP4_CONFIG_DATA &C) { C.AcceptPromiscuous = TRUE; }));

  // Hides the fixture's Send. Reach lists the receivers by name; one that is missing there must
  // get nothing, and its receive must still be pending afterwards.
  struct Send {
    const char *Name;
    std::vector<uint8_t> Frame;
    std::set<std::string> Reach;
    EFI_STATUS Status;
    Mac To;
  };
  // The MAC of no host in this world. A frame sent to it gets as far as the instances only while
  // the link of host 0 takes in frames for others, as a promiscuous instance asks.
  const Mac Elsewhere = {0x02, 0, 0, 0, 0x30, 0x01};
  RawIp Udp;
  Udp.Source = kPeer;
  Udp.Destination = kA;
  RawIp Bcast = Udp;
  // Sent below to A's own MAC, so it is the IP destination that makes it a broadcast and not the
  // frame's address.
  Bcast.Destination = Ip(10, 0, 0, 255);
  RawIp Foreign = Udp;
  Foreign.Destination = Ip(10, 0, 0, 77);
  RawIp Icmp = Udp;
  Icmp.Protocol = 1;
  // Destination unreachable quoting a UDP datagram; and an echo request.
  std::vector<uint8_t> Unreachable = {3, 3, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> Quoted = Udp.Build(std::vector<uint8_t>(8, 0));
  // An ICMP error quotes the IP header and the first 8 bytes behind it: 20 + 8 = 28. With the 8
  // bytes of ICMP header in front this makes 36.
  Unreachable.insert(Unreachable.end(), Quoted.begin(), Quoted.begin() + 28);
  // The checksum field is still zero while the sum is taken, as the rule for ICMP requires, and is
  // filled in afterwards.
  StoreBe16(&Unreachable[2], hostfw::net::InternetChecksum(Unreachable.data(), Unreachable.size()));
  // The ICMP error is matched by the protocol of the quoted datagram, 17, which is why an instance
  // for UDP gets it if it accepts errors. Whoever takes it sees EFI_ICMP_ERROR as status.
  // Accepting any protocol does not include broadcasts; those need AcceptBroadcast or promiscuous
  // reception.
  const Send Cases[] = {
      {"unicast udp", Udp.Build(Pattern(30, 1)),
       {"udp", "udp+broadcast", "udp+icmp errors", "any protocol", "promiscuous"}, EFI_SUCCESS, AMac},
      {"broadcast udp", Bcast.Build(Pattern(30, 2)), {"udp+broadcast", "promiscuous"}, EFI_SUCCESS, AMac},
      {"icmp error quoting udp", Icmp.Build(Unreachable), {"udp+icmp errors", "any protocol", "promiscuous"},
       EFI_ICMP_ERROR, AMac},
      {"udp for another host", Foreign.Build(Pattern(30, 3)), {"promiscuous"}, EFI_SUCCESS, Elsewhere},
  };
  for (const Send &S : Cases) {
    for (Who &X : All) {
      X.T = PostReceive(*W, X.C);
    }
    Remote->SendEthernet(S.To, 0x0800, S.Frame);
    W->Run(milliseconds(20));
    for (Who &X : All) {
      bool Reached = X.T->Signals > 0;
      EXPECT_EQ(Reached, S.Reach.count(X.Name) == 1) << S.Name << " / " << X.Name;
      if (Reached) {
        EXPECT_EQ(X.T->T.Status, S.Status) << S.Name << " / " << X.Name;
        Recycle(*W, X.T);
      } else {
        // Takes back the receive of an instance that got nothing, so that each child enters the
        // next case with just one receive pending.
        EXPECT_EQ(X.C.Ip4->Cancel(X.C.Ip4, &X.T->T), EFI_SUCCESS);
        EXPECT_EQ(X.T->T.Status, EFI_ABORTED);
        EXPECT_EQ(X.T->T.Packet.RxData, nullptr);
      }
    }
  }
}

// ---- Input validation ------------------------------------------------------------

TEST_F(Ip4DatapathTest, MalformedOrForeignFramesAreDroppedAndGoodOnesAccepted) {
  B = W->Configured(1, kB);
  hostfw::net::Peer *Remote = W->AddPeer(kPeer);
  Mac BMac = W->Hosts[1].Nic->Address();
  RawIp Good;
  Good.Source = kPeer;
  Good.Destination = kB;
  std::vector<uint8_t> Payload = Pattern(20, 4);

  struct Case {
    const char *Name;
    std::function<std::vector<uint8_t>()> Build;
    bool Accepted;
  };
  auto With = [&](auto Edit, std::vector<uint8_t> Data) {
    // The returned builder captures by value: With returns before the builder is called, so it
    // needs its own copies of the edit and the data, and each case starts from an unchanged Good.
    return [=] {
      RawIp Ip = Good;
      Edit(Ip);
      return Ip.Build(Data);
    };
  };
  // Some of the numbers: 40 bytes are below Ethernet's minimum payload of 46, so the padding has
  // to be cut off. A header length of 4 words is 16 bytes. Offset 8189 * 8 = 65512 plus 100 bytes
  // ends at 65612, past 65535. A piece that is not the last needs a multiple of 8, which 12 is
  // not. A zero checksum field is accepted, while a wrong one is not.
  const Case Cases[] = {
      {"40-byte datagram (link pads it)", With([](RawIp &) {}, Payload), true},
      {"zero checksum", With([](RawIp &I) { I.ChecksumOverride = 0; }, Payload), true},
      {"total length beyond the frame", With([](RawIp &I) { I.TotalLengthOverride = 80; }, Payload), false},
      {"header length 16", With([](RawIp &I) { I.HeaderLengthOverride = 4; }, Payload), false},
      {"version 6", With([](RawIp &I) { I.Version = 6; }, Payload), false},
      {"wrong checksum", With([](RawIp &I) { I.ChecksumOverride = 0x1234; }, Payload), false},
      {"another network", With([](RawIp &I) { I.Destination = Ip(10, 9, 9, 9); }, Payload), false},
      {"ends beyond 65535", With([](RawIp &I) { I.Fragmentation = 8189; }, Pattern(100, 1)), false},
      {"fragment with don't fragment", With([](RawIp &I) { I.Fragmentation = 0x4000 | 0x2000; }, Pattern(16, 1)),
       false},
      {"non-last fragment of 12 bytes", With([](RawIp &I) { I.Fragmentation = 0x2000; }, Pattern(12, 1)), false},
      {"bad received option", With([](RawIp &I) { I.Options = {0x83, 7, 4, 0, 0, 0, 0, 0}; }, Payload), false},
      {"used-up source route", With([](RawIp &I) { I.Options = {0x83, 7, 8, 0, 0, 0, 0, 0}; }, Payload), true},
  };
  for (const Case &C : Cases) {
    Token *T = PostReceive(*W, B);
    Remote->SendEthernet(BMac, 0x0800, C.Build());
    W->Run(milliseconds(20));
    EXPECT_EQ(T->Signals > 0, C.Accepted) << C.Name;
    // A wrongly accepted datagram is recycled too, so that one failing case does not disturb the
    // ones after it.
    if (T->Signals > 0) {
      EXPECT_EQ(DataOf(T->T.Packet.RxData), Payload) << C.Name;
      Recycle(*W, T);
    } else {
      EXPECT_EQ(B.Ip4->Cancel(B.Ip4, &T->T), EFI_SUCCESS);
    }
  }
  // Nothing is held, and the receive cycle is still running.
  EXPECT_EQ(W->Hosts[1].Nic->OutstandingRxBuffers(), 0u);
  EXPECT_NE(W->Hosts[1].Service->DefaultInterface->ReceiveRequest, nullptr);
}

// ---- Reassembly ------------------------------------------------------------------

// Fragments made by hand for Ip4ReassemblyAdd: payload byte i of the
// datagram is (i * 7) & 0xFF, so clipping errors show in the data.
class ReassemblyTable {
 public:
  ReassemblyTable() { Ip4ReassemblyInit(&Table); }
  ~ReassemblyTable() { Ip4ReassemblyClean(&Table); }

  // Makes a packet in the state in which the receive path hands it to reassembly: data trimmed to
  // the payload, header in host order in front of it, clip info filled in. End is exclusive and
  // Start must be a multiple of 8, since the header can hold only Start / 8. The caller passes the
  // packet on to Ip4ReassemblyAdd, which takes it over.
  NetBuffer *Fragment(INTN Start, INTN End, bool More, UINT16 Id = 5) {
    NetBuffer *Packet = NetBufferAllocate((UINT32)(End - Start) + 60);
    NetBufferReserve(Packet, 60);
    UINT8 *Bytes = NetBufferAllocateSpace(Packet, (UINT32)(End - Start), FALSE);
    for (INTN Index = Start; Index < End; Index++) {
      Bytes[Index - Start] = (UINT8)(Index * 7);
    }
    // The header lies in the reserved 60 bytes and is not part of TotalSize, so the sizes of the
    // pieces add up to the datagram's payload alone.
    auto *Head = reinterpret_cast<Ip4Head *>(Bytes - 20);  // in the head room, as after the trim
    std::memset(Head, 0, 20);
    Head->Version = 4;
    Head->HeaderLength = 5;
    Head->Protocol = 17;
    Head->Identification = Id;
    Head->SourceAddress = kA;
    Head->DestinationAddress = kB;
    Head->Fragmentation = (UINT16)((Start / 8) | (More ? kIp4MoreFragments : 0));
    Packet->Ip.Ip4 = Head;
    Ip4ClipInfo *Info = Ip4GetClipInfo(Packet);
    std::memset(Info, 0, sizeof(*Info));
    // Reassembly relies on Start + Length being End; Held checks that this is still so after
    // clipping.
    Info->Start = Start;
    Info->End = End;
    Info->Length = End - Start;
    Info->CastType = CastLocalHost;
    return Packet;
  }

  // Held ranges of the one entry (empty without entry).
  std::vector<std::pair<INTN, INTN>> Held() {
    // Besides listing the ranges, this checks each fragment on the way: its clip info agrees with
    // itself and with the packet's size, and the lengths of an entry add up to its CurLen.
    // Clipping that changed only one of these would show here.
    std::vector<std::pair<INTN, INTN>> Ranges;
    for (LIST_ENTRY &Bucket : Table.Bucket) {
      LIST_FOR_EACH(Link, &Bucket) {
        Ip4AssembleEntry *Entry = BASE_CR(Link, Ip4AssembleEntry, Link);
        INTN Sum = 0;
        LIST_FOR_EACH(F, &Entry->Fragments) {
          Ip4ClipInfo *Info = Ip4GetClipInfo(NET_BUF_FROM_LINK(F));
          EXPECT_EQ(Info->Start + Info->Length, Info->End);
          EXPECT_EQ(NET_BUF_FROM_LINK(F)->TotalSize, (UINT32)Info->Length);
          Ranges.push_back({Info->Start, Info->End});
          Sum += Info->Length;
        }
        EXPECT_EQ(Sum, Entry->CurLen);
      }
    }
    return Ranges;
  }

  Ip4ReassemblyTable Table;
};

// The table's counts agree with what it holds, within its bounds.
void ExpectReassemblyAccounts(const Ip4ReassemblyTable &Table) {
  // Recounts everything from the fragments and compares it with the stored totals. It walks the
  // age list and not the buckets, so an entry missing in that list would make the counts differ.
  UINT32 Count = 0;
  UINT32 Bytes = 0;
  LIST_FOR_EACH(Link, const_cast<LIST_ENTRY *>(&Table.Entries)) {
    Ip4AssembleEntry *Entry = BASE_CR(Link, Ip4AssembleEntry, AgeLink);
    UINT32 Charged = 0;
    LIST_FOR_EACH(F, &Entry->Fragments) {
      // Charged is the length of the whole storage plus a fixed overhead, not the payload: an
      // 8-byte piece from the helper costs 68 bytes and the overhead. This is the memory that a
      // fragment really holds.
      Charged += NET_BUF_FROM_LINK(F)->Vector->Len + kIp4FragmentOverhead;
    }
    EXPECT_EQ(Entry->Bytes, Charged);
    Bytes += Charged;
    Count++;
  }
  EXPECT_EQ(Table.Count, Count);
  EXPECT_EQ(Table.Bytes, Bytes);
  EXPECT_LE(Table.Count, kIp4ReassemblyMaxDatagrams);
  EXPECT_LE(Table.Bytes, kIp4ReassemblyMaxBytes);
}

// A peer's unfinished datagrams pin at most the table's bounds: past
// kIp4ReassemblyMaxDatagrams or kIp4ReassemblyMaxBytes the oldest go, and
// a datagram that was dropped no longer completes.
TEST_F(Ip4DatapathTest, ReassemblyHoldsAtMostItsBoundsDroppingTheOldest) {
  ReassemblyTable T;
  const UINT16 Extra = 10;
  // Each datagram gets just its first 8 bytes with more to follow, so none can complete and every
  // new id asks for another entry.
  for (UINT16 Id = 0; Id < kIp4ReassemblyMaxDatagrams + Extra; Id++) {
    EXPECT_EQ(Ip4ReassemblyAdd(&T.Table, T.Fragment(0, 8, true, Id)), nullptr);
    ExpectReassemblyAccounts(T.Table);
  }
  EXPECT_EQ(T.Table.Count, kIp4ReassemblyMaxDatagrams);
  EXPECT_EQ(T.Table.Evicted, Extra);
  EXPECT_EQ(T.Table.PeakCount, kIp4ReassemblyMaxDatagrams);
  // The oldest left is the first after those dropped.
  EXPECT_EQ(BASE_CR(T.Table.Entries.ForwardLink, Ip4AssembleEntry, AgeLink)->Id, Extra);
  // A dropped datagram's last piece starts a new entry; a held one completes.
  EXPECT_EQ(Ip4ReassemblyAdd(&T.Table, T.Fragment(8, 16, false, 0)), nullptr);
  // The piece for id 0 has just opened an entry in a full table and so pushed out the oldest one.
  // The datagram completed here is the newest, which that cannot have hit.
  NetBuffer *Whole = Ip4ReassemblyAdd(&T.Table, T.Fragment(8, 16, false, kIp4ReassemblyMaxDatagrams + Extra - 1));
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(Whole->TotalSize, 16u);
  NetBufferRelease(Whole);
  ExpectReassemblyAccounts(T.Table);
  // The table is used again after this, so cleaning has to leave it empty with its counts at zero.
  Ip4ReassemblyClean(&T.Table);
  ExpectReassemblyAccounts(T.Table);
  EXPECT_EQ(T.Table.Count, 0u);

  // Bytes: datagram 1 holds a little, datagram 2 grows until the bound
  // drops datagram 1 first and then itself.
  const INTN Piece = 2048;
  // The charge for one piece, 2048 + 60 = 2108 bytes and the overhead. Each piece costs the same,
  // so the bounds below can be given in whole pieces.
  const UINT32 Charge = Piece + 60 + kIp4FragmentOverhead;  // the helper's buffers have 60 bytes of head room
  EXPECT_EQ(Ip4ReassemblyAdd(&T.Table, T.Fragment(0, Piece, true, 1)), nullptr);
  UINT64 Before = T.Table.Evicted;
  INTN Start = 0;
  // Datagram 1 is the older entry, so the first eviction has to hit it although datagram 2 is the
  // one that grows.
  while (T.Table.Evicted == Before) {
    EXPECT_EQ(Ip4ReassemblyAdd(&T.Table, T.Fragment(Start, Start + Piece, true, 2)), nullptr);
    Start += Piece;
    ExpectReassemblyAccounts(T.Table);
  }
  ASSERT_EQ(T.Table.Count, 1u);
  EXPECT_EQ(BASE_CR(T.Table.Entries.ForwardLink, Ip4AssembleEntry, AgeLink)->Id, 2);
  // Each piece of datagram 2 sent so far is still held and nothing of datagram 1 is charged any
  // more.
  EXPECT_EQ(T.Table.Bytes, (UINT32)(Start / Piece) * Charge);
  EXPECT_GT(T.Table.Bytes, kIp4ReassemblyMaxBytes - Charge);  // not dropped early
  // Now the growing datagram is itself the oldest and only entry. The next piece that does not fit
  // takes it down, and the piece goes with it, leaving count and bytes at zero.
  while (T.Table.Count == 1) {
    EXPECT_EQ(Ip4ReassemblyAdd(&T.Table, T.Fragment(Start, Start + Piece, true, 2)), nullptr);
    Start += Piece;
    ExpectReassemblyAccounts(T.Table);
  }
  EXPECT_EQ(T.Table.Count, 0u);
  EXPECT_EQ(T.Table.Bytes, 0u);
  // The peak never passes the bound, so room is made before a new piece is charged, and it comes
  // within one piece of the bound, so nothing is dropped too soon.
  EXPECT_LE(T.Table.PeakBytes, kIp4ReassemblyMaxBytes);
  EXPECT_GT(T.Table.PeakBytes, kIp4ReassemblyMaxBytes - Charge);
}

TEST_F(Ip4DatapathTest, ReassemblyOverlapRules) {
  struct Piece {
    INTN Start, End;
    bool More;
  };
  struct Case {
    const char *Name;
    std::vector<Piece> Pieces;
    std::vector<std::pair<INTN, INTN>> HeldAfter;
    INTN WholeSize;  // 0: nothing completes
  };
  // Bytes already held win over a newcomer that overlaps them: 8-24 after 0-16 is cut to 16-24,
  // and 0-16 after 8-24 to 0-8. A piece inside a held one is dropped, while one that covers a held
  // piece entirely replaces it. A last piece that ends at 24 although bytes up to 32 are held
  // contradicts them, and the whole entry goes.
  const Case Cases[] = {
      {"in order", {{0, 16, true}, {16, 24, false}}, {}, 24},
      {"reversed", {{16, 24, false}, {0, 16, true}}, {}, 24},
      {"overlapping start clipped", {{0, 16, true}, {8, 24, true}}, {{0, 16}, {16, 24}}, 0},
      {"covered dropped", {{0, 16, true}, {0, 8, true}}, {{0, 16}}, 0},
      {"covering replaces", {{8, 16, true}, {0, 24, false}}, {}, 24},
      {"same start inside dropped", {{8, 24, true}, {8, 16, true}}, {{8, 24}}, 0},
      {"overlapping end clipped", {{8, 24, true}, {0, 16, true}}, {{0, 8}, {8, 24}}, 0},
      {"inconsistent last dropped", {{16, 32, true}, {0, 24, false}}, {}, 0},
      {"duplicate ignored", {{0, 8, true}, {0, 8, true}, {8, 16, false}}, {}, 16},
  };
  for (const Case &C : Cases) {
    ReassemblyTable T;
    NetBuffer *Whole = nullptr;
    // The completed datagram must have the header of the first piece at offset 0. In the duplicate
    // case this tells the kept piece from the one that was ignored.
    NetBuffer *FirstAtZero = nullptr;
    for (const Piece &P : C.Pieces) {
      NetBuffer *Fragment = T.Fragment(P.Start, P.End, P.More);
      if (P.Start == 0 && FirstAtZero == nullptr) {
        FirstAtZero = Fragment;
      }
      Ip4Head *Head = Fragment->Ip.Ip4;
      NetBuffer *Result = Ip4ReassemblyAdd(&T.Table, Fragment);
      if (Result != nullptr) {
        // A datagram may complete only once; a second result would overwrite the first one.
        ASSERT_EQ(Whole, nullptr) << C.Name;
        Whole = Result;
        EXPECT_EQ(Whole->Ip.Ip4, FirstAtZero != nullptr ? FirstAtZero->Ip.Ip4 : Head) << C.Name;
      }
    }
    EXPECT_EQ(T.Held(), C.HeldAfter) << C.Name;
    if (C.WholeSize == 0) {
      EXPECT_EQ(Whole, nullptr) << C.Name;
      continue;
    }
    ASSERT_NE(Whole, nullptr) << C.Name;
    ASSERT_EQ(Whole->TotalSize, (UINT32)C.WholeSize) << C.Name;
    std::vector<UINT8> Data(Whole->TotalSize);
    NetBufferCopy(Whole, 0, Whole->TotalSize, Data.data());
    for (size_t Index = 0; Index < Data.size(); Index++) {
      EXPECT_EQ(Data[Index], (UINT8)(Index * 7)) << C.Name << " byte " << Index;
    }
    EXPECT_EQ(Ip4GetClipInfo(Whole)->Start, 0) << C.Name;
    // Ip4ReassemblyAdd hands the completed packet to its caller, so it is released here and not by
    // the table's destructor.
    NetBufferRelease(Whole);
  }
}

// ---- Configuration ---------------------------------------------------------------

TEST_F(Ip4DatapathTest, StationAddressesAreCheckedAndReconfigurationKeepsTheAddress) {
  struct Case {
    UINT32 Address, Mask;
    bool Valid;
  };
  const Case Cases[] = {
      {0, 0, true},
      {Ip(10, 0, 0, 1), Ip(255, 0, 255, 0), false},
      {Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), false},
      {Ip(10, 255, 255, 255), Ip(255, 0, 0, 0), false},
      {Ip(224, 0, 0, 1), Ip(255, 255, 255, 0), false},
      {Ip(10, 0, 0, 1), 0, false},
      {Ip(10, 0, 0, 1), Ip(255, 255, 255, 254), false},
      {Ip(10, 0, 0, 1), Ip(255, 255, 255, 255), false},
      {Ip(192, 168, 1, 255), Ip(255, 255, 0, 0), true},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(StationAddressValid(C.Address, C.Mask), C.Valid) << std::hex << C.Address << "/" << C.Mask;
    Child X = W->NewChild(0);
    EFI_IP4_CONFIG_DATA Config = FixedConfig(C.Address, C.Mask);
    // The same pair goes through Configure, to show that the rule is applied there and that a
    // refusal leaves the instance unconfigured.
    EFI_STATUS Status = X.Ip4->Configure(X.Ip4, &Config);
    EXPECT_EQ(Status, C.Valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    EXPECT_EQ(X.Instance()->State, C.Valid ? InstanceConfigured : InstanceUnconfigured);
    ASSERT_EQ(W->DestroyChild(X), EFI_SUCCESS);
  }
  EXPECT_EQ(W->Hosts[0].Nic->ArpChildCount(), 0u);  // every interface went with its child

  // The all-zero station gets an interface without ARP child, configured at once.
  Child Zero = W->NewChild(0);
  EFI_IP4_CONFIG_DATA Config = FixedConfig(0, 0);
  ASSERT_EQ(Zero.Ip4->Configure(Zero.Ip4, &Config), EFI_SUCCESS);
  EXPECT_TRUE(Zero.Instance()->Interface->Configured);
  EXPECT_EQ(Zero.Instance()->Interface->ArpChild, nullptr);

  A = W->Configured(0, kA);
  Config = FixedConfig(Ip(10, 0, 0, 3));
  // Station address, mask and the use of the default address are fixed while a child is
  // configured; to change them it has to be reset first. The mode data read below shows that the
  // refused attempts changed nothing.
  EXPECT_EQ(A.Ip4->Configure(A.Ip4, &Config), EFI_ALREADY_STARTED);
  Config = FixedConfig(kA, Ip(255, 255, 0, 0));
  EXPECT_EQ(A.Ip4->Configure(A.Ip4, &Config), EFI_ALREADY_STARTED);
  Config = FixedConfig(kA);
  Config.UseDefaultAddress = TRUE;
  EXPECT_EQ(A.Ip4->Configure(A.Ip4, &Config), EFI_ALREADY_STARTED);

  EFI_IP4_MODE_DATA Mode{};
  ASSERT_EQ(A.Ip4->GetModeData(A.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(Mode.MaxPacketSize, 1480u);
  EXPECT_EQ(Mode.IcmpTypeCount, 23u);
  EXPECT_EQ(Mode.IcmpTypeList[22].Type, 12);
  ASSERT_EQ(Mode.RouteCount, 1u);
  // The only route is the one to the subnet itself, entered when the station was configured. The
  // table is in network order.
  EXPECT_EQ(NTOHL(*reinterpret_cast<UINT32 *>(&Mode.RouteTable[0].SubnetMask)), kMask);
  // The three outputs are optional, so a call that asks for none of them still succeeds.
  EXPECT_EQ(A.Ip4->GetModeData(A.Ip4, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(A.Ip4->GetModeData(nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(A.Ip4->Configure(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Ip4DatapathTest, ReconfigurationAndCancelAbortTokens) {
  A = W->Configured(0, kA);
  // Nobody answers ARP for this one: the transmit waits.
  TxBuffer Tx;
  Tx.Set(Ip(10, 0, 0, 77), Pattern(3000, 1));
  EFI_STATUS Status;
  Token *Waiting = Send(A, Tx, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  Token *Rx1 = PostReceive(*W, A);
  Token *Rx2 = PostReceive(*W, A);
  // The status of a queued token; it is replaced when the token completes or is aborted.
  EXPECT_EQ(Waiting->T.Status, EFI_NOT_READY);

  // A specific receive token, then one that is not pending.
  EXPECT_EQ(A.Ip4->Cancel(A.Ip4, &Rx1->T), EFI_SUCCESS);
  EXPECT_EQ(Rx1->Signals, 1);
  EXPECT_EQ(Rx1->T.Status, EFI_ABORTED);
  EXPECT_EQ(A.Ip4->Cancel(A.Ip4, &Rx1->T), EFI_NOT_FOUND);
  EXPECT_EQ(Rx2->Signals, 0);

  // Changing only the TTL aborts everything pending.
  EFI_IP4_CONFIG_DATA Config = FixedConfig(kA);
  Config.TimeToLive = 7;
  // No run of the world lies between this call and the checks: the pending tokens are aborted
  // before Configure returns.
  EXPECT_EQ(A.Ip4->Configure(A.Ip4, &Config), EFI_SUCCESS);
  EXPECT_EQ(Waiting->Signals, 1);
  EXPECT_EQ(Waiting->T.Status, EFI_ABORTED);
  EXPECT_EQ(Rx2->Signals, 1);
  EXPECT_EQ(Rx2->T.Status, EFI_ABORTED);
  EXPECT_EQ(A.Instance()->ConfigData.TimeToLive, 7);
  // Longer than the 3 seconds after which ARP gives up, so an ARP failure that still knew the
  // aborted token would signal it a second time here.
  W->Run(milliseconds(4000));
  EXPECT_EQ(Waiting->Signals, 1);

  // A reset aborts too and leaves the child unconfigured.
  Token *Rx3 = PostReceive(*W, A);
  EXPECT_EQ(A.Ip4->Configure(A.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Rx3->Signals, 1);
  EXPECT_EQ(A.Instance()->State, InstanceUnconfigured);
  EXPECT_EQ(A.Ip4->Cancel(A.Ip4, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(A.Ip4->Poll(A.Ip4), EFI_NOT_STARTED);
  Token *Rx4 = W->NewToken();
  EXPECT_EQ(A.Ip4->Receive(A.Ip4, &Rx4->T), EFI_NOT_STARTED);
}

TEST_F(Ip4DatapathTest, TransmitLifetimeAbortsAFrameWaitingForArp) {
  EFI_IP4_CONFIG_DATA Config = FixedConfig(kA);
  // In microseconds, so 2 seconds, shorter than the time ARP takes to give up. The abort can
  // therefore only come from the lifetime.
  Config.TransmitTimeout = 2000000;
  A = W->Configured(0, kA, &Config);
  TxBuffer Tx;
  Tx.Set(Ip(10, 0, 0, 77), Pattern(100, 1));
  EFI_STATUS Status;
  Token *T = Send(A, Tx, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(A.Instance()->TransmitTokens.Count, 1u);
  W->Run(milliseconds(900));
  EXPECT_EQ(T->Signals, 0);
  W->Run(milliseconds(1200));  // the second tick has run; ARP would give up only at 3 s
  EXPECT_EQ(T->Signals, 1);
  EXPECT_EQ(T->T.Status, EFI_ABORTED);
  EXPECT_EQ(A.Instance()->TransmitTokens.Count, 0u);

  // Microseconds are rounded up to whole seconds; 0 is no limit.
  const std::pair<UINT32, INTN> Lives[] = {{0, 0}, {1, 1}, {1000000, 1}, {1000001, 2}};
  for (const auto &[Timeout, Seconds] : Lives) {
    Config.TransmitTimeout = Timeout;
    // Reconfiguring also aborts the transmit left waiting by the round before, so the same buffer
    // can be sent again.
    ASSERT_EQ(A.Ip4->Configure(A.Ip4, &Config), EFI_SUCCESS);
    Token *Pending = Send(A, Tx, &Status);
    ASSERT_EQ(Status, EFI_SUCCESS);
    VOID *Value = nullptr;
    // Pending transmits are kept in a map from the caller's token to the driver's own record,
    // where the remaining lifetime in seconds is found.
    NetMapItem *Item = NetMapFind(&A.Instance()->TransmitTokens, &Pending->T);
    ASSERT_NE(Item, nullptr);
    Value = Item->Value;
    EXPECT_EQ(static_cast<Ip4TxTokenWrap *>(Value)->LifeSeconds, Seconds) << Timeout;
  }
}

TEST_F(Ip4DatapathTest, InstancesWithTheSameAddressShareOneInterface) {
  Ip4Service *Service = W->Hosts[0].Service;
  Child First = W->Configured(0, kA);
  Child Second = W->Configured(0, kA);
  B = W->Configured(1, kB);
  ASSERT_EQ(First.Instance()->Interface, Second.Instance()->Interface);
  EXPECT_EQ(First.Instance()->Interface->RefCnt, 2);
  EXPECT_EQ(ListLength(&Service->Interfaces), 2u);  // default + the shared one
  EXPECT_EQ(W->Hosts[0].Nic->ArpChildCount(), 1u);

  // Resetting one user gives back only its own reference. The exchanges that follow, fragmented in
  // both directions, need the shared interface and its ARP child to be still there for Second.
  ASSERT_EQ(First.Ip4->Configure(First.Ip4, nullptr), EFI_SUCCESS);
  std::vector<uint8_t> Data = Pattern(2000, 1);
  EXPECT_EQ(Exchange(Second, kB, B, Data), Data);
  EXPECT_EQ(Exchange(B, kA, Second, Data), Data);

  // With the last user the interface goes, and its ARP child with it; the default one stays with
  // the service.
  ASSERT_EQ(Second.Ip4->Configure(Second.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ListLength(&Service->Interfaces), 1u);
  EXPECT_EQ(W->Hosts[0].Nic->ArpChildCount(), 0u);
}

TEST_F(Ip4DatapathTest, DefaultAddressInstanceWaitsForTheAddress) {
  Ip4Service *Service = W->Hosts[0].Service;
  Service->State = ServiceStarted;  // automatic configuration under way
  Child C = W->NewChild(0);
  EFI_IP4_CONFIG_DATA Config = FixedConfig(0, 0);
  Config.UseDefaultAddress = TRUE;
  // EFI_NO_MAPPING is not a failure here: the instance counts as configured and waits for the
  // address. Calling again gives the same answer for as long as there is none.
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_NO_MAPPING);
  EXPECT_EQ(C.Instance()->State, InstanceConfigured);
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_NO_MAPPING);
  EFI_IP4_MODE_DATA Mode{};
  ASSERT_EQ(C.Ip4->GetModeData(C.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_FALSE(Mode.IsConfigured);

  TxBuffer Tx;
  Tx.Set(kB, Pattern(10, 1));
  EFI_STATUS Status;
  Send(C, Tx, &Status);
  EXPECT_EQ(Status, EFI_NO_MAPPING);
  EXPECT_EQ(C.Ip4->Cancel(C.Ip4, nullptr), EFI_NO_MAPPING);
  Token *Rx = PostReceive(*W, C, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);  // a receive simply waits

  // The address arrives (as the configuration would apply it).
  ASSERT_EQ(InterfaceSetAddress(Service->DefaultInterface, kA, kMask), EFI_SUCCESS);
  // Set by hand together with the address: without a route to the subnet a transmit would answer
  // EFI_NOT_FOUND. The state comes last, so that address and route are in place by the time the
  // service says it is configured.
  ASSERT_EQ(Ip4RouteAdd(Service->DefaultRoutes, kA & kMask, kMask, 0), EFI_SUCCESS);
  Service->State = ServiceConfigured;
  ASSERT_EQ(C.Ip4->GetModeData(C.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(NTOHL(*reinterpret_cast<UINT32 *>(&Mode.ConfigData.StationAddress)), kA);
  B = W->Configured(1, kB);
  std::vector<uint8_t> Data = Pattern(3000, 2);
  EXPECT_EQ(Exchange(C, kB, B, Data), Data);
  TxBuffer Back;
  Back.Set(kA, Data);
  // Answered by the receive that was posted before there was an address, so a waiting token
  // outlives the change of state.
  Token *T = Send(B, Back, &Status);
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; }));
  EXPECT_EQ(DataOf(Rx->T.Packet.RxData), Data);
  Recycle(*W, Rx);
}

// ---- Child life ------------------------------------------------------------------

TEST_F(Ip4DatapathTest, DestroyChildAbortsTokensAndDeliveredDataOutlivesIt) {
  Pair();
  Ip4Service *Service = W->Hosts[1].Service;
  EXPECT_EQ(Service->ChildCount, 1u);
  Token *Held = PostReceive(*W, B);
  TxBuffer Tx;
  // 5000 bytes arrive in four frames, so the delivery holds the buffers of several frames when the
  // child goes.
  Tx.Set(kB, Pattern(5000, 1));
  EFI_STATUS Status;
  Send(A, Tx, &Status);
  ASSERT_TRUE(W->RunUntil([&] { return Held->Signals > 0; }));
  Token *Pending = PostReceive(*W, B);

  // Saved before the child is destroyed, to ask the firmware about the handle afterwards.
  EFI_HANDLE Handle = B.Handle;
  ASSERT_EQ(W->DestroyChild(B), EFI_SUCCESS);
  EXPECT_EQ(Service->ChildCount, 0u);
  EXPECT_EQ(Pending->Signals, 1);
  EXPECT_EQ(Pending->T.Status, EFI_ABORTED);
  VOID *Interface = nullptr;
  EXPECT_NE(W->BS()->HandleProtocol(Handle, &gEfiIp4ProtocolGuid, &Interface), EFI_SUCCESS);

  // The consumer still reads and then recycles what it was given.
  EXPECT_EQ(DataOf(Held->T.Packet.RxData), Tx.Bytes);
  // The recycle event has to work without the instance that delivered the data, and the frames
  // must still find their way back to the link.
  Recycle(*W, Held);
  EXPECT_EQ(W->Hosts[1].Nic->OutstandingRxBuffers(), 0u);

  // Another service's child is refused; an unknown handle is unsupported.
  EXPECT_EQ(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, A.Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, W->Image), EFI_UNSUPPORTED);
  EXPECT_EQ(Service->ServiceBinding.CreateChild(&Service->ServiceBinding, nullptr), EFI_INVALID_PARAMETER);
  // Another driver's protocol, in a record of its own much smaller than an
  // instance: refused without reading around it (the sanitizer build shows it).
  auto Foreign = std::make_unique<EFI_IP4_PROTOCOL>();
  EFI_HANDLE ForeignHandle = nullptr;
  ASSERT_EQ(W->BS()->InstallProtocolInterface(&ForeignHandle, &gEfiIp4ProtocolGuid, EFI_NATIVE_INTERFACE,
                                              Foreign.get()),
            EFI_SUCCESS);
  EXPECT_EQ(Service->ServiceBinding.DestroyChild(&Service->ServiceBinding, ForeignHandle), EFI_INVALID_PARAMETER);
  // Removed from the handle database before Foreign goes out of scope, since the database refers
  // to this memory.
  ASSERT_EQ(W->BS()->UninstallProtocolInterface(ForeignHandle, &gEfiIp4ProtocolGuid, Foreign.get()), EFI_SUCCESS);

  // A child added to an existing handle.
  EFI_HANDLE Existing = A.Handle;
  Ip4Service *ServiceA = W->Hosts[0].Service;
  ASSERT_EQ(ServiceA->ServiceBinding.DestroyChild(&ServiceA->ServiceBinding, Existing), EFI_SUCCESS);
  // The child was destroyed directly through the service and not through the World, whose list
  // still has it. Clearing the list keeps Shutdown from destroying it again.
  W->Children.clear();
  EFI_GUID Marker = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EFI_HANDLE Own = nullptr;
  static int Dummy;
  // The marker interface keeps the handle alive on its own. The handle thus exists before the
  // child is added and is still valid after the child is gone, when the marker is removed.
  ASSERT_EQ(W->BS()->InstallProtocolInterface(&Own, &Marker, EFI_NATIVE_INTERFACE, &Dummy), EFI_SUCCESS);
  EFI_HANDLE Given = Own;
  ASSERT_EQ(ServiceA->ServiceBinding.CreateChild(&ServiceA->ServiceBinding, &Given), EFI_SUCCESS);
  EXPECT_EQ(Given, Own);
  EXPECT_EQ(W->BS()->HandleProtocol(Own, &gEfiIp4ProtocolGuid, &Interface), EFI_SUCCESS);
  ASSERT_EQ(ServiceA->ServiceBinding.DestroyChild(&ServiceA->ServiceBinding, Own), EFI_SUCCESS);
  EXPECT_EQ(W->BS()->UninstallProtocolInterface(Own, &Marker, &Dummy), EFI_SUCCESS);
}

// One instance with a receive posted gets a datagram straight from the
// frame handler; with a sibling it goes through the instances' queues. Both
// ways deliver the same header, options and data, to every taker.
TEST_F(Ip4DatapathTest, TheSoleInstanceGetsWhatTheQueuesWouldDeliver) {
  PeerToB Peer = ConfigureBWithPeer();
  RawIp Datagram = Peer.Datagram;
  Datagram.Id = 0x4242;
  Datagram.Options = {0x94, 4, 0, 0};
  std::vector<uint8_t> Payload = Pattern(300, 7);
  // Holds copies of the bytes and no pointers, so a delivery can still be compared after it has
  // been recycled.
  struct Seen {
    UINT32 HeaderLength;
    std::vector<uint8_t> Header;
    std::vector<uint8_t> Options;
    std::vector<uint8_t> Data;
    EFI_STATUS Status;
  };
  auto SeenBy = [](Token *Rx) {
    const EFI_IP4_RECEIVE_DATA *Data = Rx->T.Packet.RxData;
    const auto *Header = reinterpret_cast<const uint8_t *>(Data->Header);
    const auto *Options = static_cast<const uint8_t *>(Data->Options);
    // HeaderLength includes the options, so the header bytes compared are all 24, and the options
    // are compared once more through their own pointer.
    return Seen{Data->HeaderLength, std::vector<uint8_t>(Header, Header + Data->HeaderLength),
                std::vector<uint8_t>(Options, Options + Data->OptionsLength), DataOf(Data), Rx->T.Status};
  };
  auto Same = [](const Seen &X, const Seen &Y) {
    return X.HeaderLength == Y.HeaderLength && X.Header == Y.Header && X.Options == Y.Options &&
           X.Data == Y.Data && X.Status == Y.Status;
  };

  Token *Alone = PostReceive(*W, B);
  Peer.Send(Datagram, Payload);
  ASSERT_TRUE(W->RunUntil([&] { return Alone->Signals > 0; }));
  Seen Direct = SeenBy(Alone);
  EXPECT_EQ(Direct.Data, Payload);
  EXPECT_EQ(Direct.HeaderLength, 24u);
  Recycle(*W, Alone);

  // From here on host B has two instances. The very same datagram is sent again, so any difference
  // comes from the way of delivery.
  Child Sibling = W->Configured(1, kB);
  Token *First = PostReceive(*W, B);
  Token *Second = PostReceive(*W, Sibling);
  Peer.Send(Datagram, Payload);
  ASSERT_TRUE(W->RunUntil([&] { return First->Signals > 0 && Second->Signals > 0; }));
  EXPECT_TRUE(Same(SeenBy(First), Direct));
  EXPECT_TRUE(Same(SeenBy(Second), Direct));
  Recycle(*W, First);
  Recycle(*W, Second);
}

// A delivery record is rewritten whole for every datagram it carries: one
// with options, then an empty one, then one for a raw-data instance leave
// nothing of the one before, the time stamp zero.
TEST_F(Ip4DatapathTest, AReusedDeliveryRecordCarriesOnlyItsOwnDatagram) {
  PeerToB Peer = ConfigureBWithPeer();
  const RawIp &Datagram = Peer.Datagram;
  // Each call delivers one datagram to B and returns its token unrecycled. The test must recycle
  // it before the next call, or the next datagram would need another record.
  auto Deliver = [&](const RawIp &Ip, const std::vector<uint8_t> &Payload) {
    Token *Rx = PostReceive(*W, B);
    Peer.Send(Ip, Payload);
    EXPECT_TRUE(W->RunUntil([&] { return Rx->Signals > 0; }));
    EXPECT_EQ(Rx->T.Status, EFI_SUCCESS);
    return Rx;
  };
  auto TimeStampIsZero = [](const EFI_IP4_RECEIVE_DATA *Data) {
    const auto *Bytes = reinterpret_cast<const uint8_t *>(&Data->TimeStamp);
    return std::count(Bytes, Bytes + sizeof(Data->TimeStamp), 0) == (long)sizeof(Data->TimeStamp);
  };

  RawIp WithOptions = Datagram;
  WithOptions.Options = {0x94, 4, 0, 0};
  Token *Rx = Deliver(WithOptions, Pattern(100, 1));
  const EFI_IP4_RECEIVE_DATA *Data = Rx->T.Packet.RxData;
  ASSERT_NE(Data, nullptr);
  // The recycle event stands for the record: the same event in a later delivery means the same
  // record was used again.
  EFI_EVENT Record = Data->RecycleSignal;
  EXPECT_EQ(Data->HeaderLength, 24u);
  EXPECT_EQ(Data->OptionsLength, 4u);
  EXPECT_NE(Data->Options, nullptr);
  EXPECT_EQ(Data->FragmentCount, 1u);
  EXPECT_TRUE(TimeStampIsZero(Data));
  Recycle(*W, Rx);

  // No payload at all: the datagram is just its 20-byte header. This makes leftovers of the former
  // delivery visible, as both the options and the fragment entry have to be empty now.
  Rx = Deliver(Datagram, {});
  Data = Rx->T.Packet.RxData;
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Data->RecycleSignal, Record);
  EXPECT_EQ(Data->HeaderLength, 20u);
  EXPECT_EQ(Data->OptionsLength, 0u);
  EXPECT_EQ(Data->Options, nullptr);
  EXPECT_EQ(Data->DataLength, 0u);
  EXPECT_EQ(Data->FragmentCount, 0u);
  EXPECT_EQ(Data->FragmentTable[0].FragmentLength, 0u);
  EXPECT_EQ(Data->FragmentTable[0].FragmentBuffer, nullptr);
  EXPECT_TRUE(TimeStampIsZero(Data));
  Recycle(*W, Rx);

  EFI_IP4_CONFIG_DATA Raw = FixedConfig(kB);
  Raw.RawData = TRUE;
  // Only RawData changes and the address stays, so this is allowed without a reset. The record
  // belongs to the service and not to this configuration, and is reused all the same.
  ASSERT_EQ(B.Ip4->Configure(B.Ip4, &Raw), EFI_SUCCESS);
  std::vector<uint8_t> Payload = Pattern(60, 2);
  Rx = Deliver(Datagram, Payload);
  Data = Rx->T.Packet.RxData;
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Data->RecycleSignal, Record);
  EXPECT_EQ(Data->HeaderLength, 0u);
  EXPECT_EQ(Data->Header, nullptr);
  EXPECT_EQ(Data->OptionsLength, 0u);
  EXPECT_EQ(Data->Options, nullptr);
  // In raw form the 20 header bytes count as data: 20 + 60 = 80.
  EXPECT_EQ(Data->DataLength, 20u + Payload.size());
  EXPECT_TRUE(TimeStampIsZero(Data));
  Recycle(*W, Rx);
}

// Delivery records are reused with the event they were made with; a
// second signal of a recycled delivery finds its record spare and does
// nothing, and one still held when the service goes is recycled later.
TEST_F(Ip4DatapathTest, DeliveryRecordsAreReusedAndOutliveTheirService) {
  Pair();
  Ip4Service *Service = W->Hosts[1].Service;
  TxBuffer Tx;
  Tx.Set(kB, Pattern(700, 4), 2);
  EFI_STATUS Status;
  Token *Rx = PostReceive(*W, B);
  Token *T = Send(A, Tx, &Status);
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0 && Rx->Signals > 0; }));
  // Read before recycling, since the receive data must not be touched afterwards.
  EFI_EVENT Recycled = Rx->T.Packet.RxData->RecycleSignal;
  Recycle(*W, Rx);
  EXPECT_EQ(Service->RxWraps->FreeCount, 1u);
  ASSERT_EQ(W->BS()->SignalEvent(Recycled), EFI_SUCCESS);  // again: nothing to release
  EXPECT_EQ(Service->RxWraps->FreeCount, 1u);
  EXPECT_EQ(W->Hosts[1].Nic->OutstandingRxBuffers(), 0u);

  Tx.Set(kB, Pattern(900, 5), 3);
  // The tokens are made before the events are counted, because each brings an event of its own.
  // Receive and Transmit are then called directly, as PostReceive and Send would make further
  // tokens and spoil the count.
  Token *Again = W->NewToken();
  T = W->NewToken();
  T->T.Packet.TxData = &Tx.Tx;
  size_t Events = W->Fw->LiveEvents();
  ASSERT_EQ(B.Ip4->Receive(B.Ip4, &Again->T), EFI_SUCCESS);
  ASSERT_EQ(A.Ip4->Transmit(A.Ip4, &T->T), EFI_SUCCESS);
  ASSERT_TRUE(W->RunUntil([&] { return T->Signals > 0 && Again->Signals > 0; }));
  EXPECT_EQ(Again->T.Packet.RxData->RecycleSignal, Recycled);  // the same record, no new event
  EXPECT_EQ(W->Fw->LiveEvents(), Events);
  EXPECT_EQ(DataOf(Again->T.Packet.RxData), Tx.Bytes);
  EXPECT_EQ(Service->RxWraps->FreeCount, 0u);

  // The controller is stopped while the consumer holds the delivery.
  EFI_HANDLE Nic = W->Hosts[1].Nic->Handle();
  // The World forgets B and its host before the controller is stopped, so that Shutdown does not
  // reach for a child and a service that are gone. The network card stays in Nics, where it is
  // read at the end.
  W->Children.erase(std::remove_if(W->Children.begin(), W->Children.end(),
                                   [&](const Child &C) { return C.Handle == B.Handle; }),
                    W->Children.end());
  W->Hosts.pop_back();
  ASSERT_EQ(W->BS()->DisconnectController(Nic, W->Image, nullptr), EFI_SUCCESS);
  // The service is gone at this point, and the consumer still holds the record, the packet and the
  // frames' storage; all of them have to last until it recycles.
  EXPECT_EQ(DataOf(Again->T.Packet.RxData), Tx.Bytes);
  Recycle(*W, Again);
  EXPECT_EQ(W->Nics[1]->OutstandingRxBuffers(), 0u);
  // Finish: the closed pools went with their last records, nothing leaked.
}

}  // namespace
