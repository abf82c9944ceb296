// Packet buffers: creation, head room, sharing and release order, fragments,
// trims, copies, wrapping foreign memory and fragment tables.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "netlib/NetBuffer.h"
#include "netlib/NetBufferBuild.h"
#include "netlib/NetBufferOps.h"
#include "runtime/List.h"
#include "tests/netlib/NetlibTestSupport.h"

namespace netlib_test {
namespace {

using NetBufferTest = NetlibTest;

// Exercises packet buffers as views over shared storage: the block ops of a buffer mark which
// bytes of each block are data, and a reference-counted vector keeps the blocks alive. Most tests
// wrap the blocks of an ExternalData and pass CountingFree with a FreeRecord, so that the
// hand-back of the caller's memory can be counted. Clones and fragments add holds on the source's
// vector, and the release function runs when the last hold goes. Later tests build the same
// records in memory lent by the caller, and compare the result with the allocating path.
UINTN HeadRoom(const NetBlockOp &Op) {
  return (UINTN)(Op.Head - Op.BlockHead);
}
// Like HeadRoom, this needs both pointers in one block and in order; a negative distance would
// turn into a huge unsigned number.
UINTN TailRoom(const NetBlockOp &Op) {
  return (UINTN)(Op.BlockTail - Op.Tail);
}

bool IsLive(hostfw::Firmware &Fw, const void *Address) {
  for (const hostfw::LiveAllocation &A : Fw.LiveAllocations()) {
    // Matches only the start of an allocation. A pointer into the middle of one is not found, so
    // callers pass the address that was allocated.
    if (A.Address == (UINT64)(uintptr_t)Address) {
      return true;
    }
  }
  return false;
}

TEST_F(NetBufferTest, AllocateReserveAndGrowAtBothEnds) {
  NetBuffer *Nbuf = NetBufferAllocate(100);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(Nbuf->RefCnt, 1);
  EXPECT_EQ(Nbuf->Vector->RefCnt, 1);
  EXPECT_TRUE(IsListEmpty(&Nbuf->Link));
  EXPECT_EQ(Nbuf->Ip.Ip4, nullptr);
  EXPECT_EQ(Nbuf->TotalSize, 0u);
  EXPECT_EQ(HeadRoom(Nbuf->BlockOp[0]), 0u);
  EXPECT_EQ(TailRoom(Nbuf->BlockOp[0]), 100u);

  // Reserving on an empty buffer moves head and tail together, which splits the 100 bytes into 60
  // in front and 40 behind.
  NetBufferReserve(Nbuf, 60);
  EXPECT_EQ(HeadRoom(Nbuf->BlockOp[0]), 60u);
  EXPECT_EQ(TailRoom(Nbuf->BlockOp[0]), 40u);

  // More than the room at either end: null, nothing moves.
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 61, TRUE), nullptr);
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 41, FALSE), nullptr);
  EXPECT_EQ(Nbuf->TotalSize, 0u);
  EXPECT_EQ(HeadRoom(Nbuf->BlockOp[0]), 60u);

  UINT8 *Tail = NetBufferAllocateSpace(Nbuf, 40, FALSE);
  ASSERT_NE(Tail, nullptr);
  // Space at the tail starts where the old tail was, right behind the 60 reserved bytes.
  EXPECT_EQ(Tail, Nbuf->BlockOp[0].BlockHead + 60);
  std::memset(Tail, 0xBB, 40);
  UINT8 *Head = NetBufferAllocateSpace(Nbuf, 20, TRUE);
  ASSERT_NE(Head, nullptr);
  // Space at the head grows downwards from 60 to 40, and the pointer returned is the new first
  // data byte.
  EXPECT_EQ(Head, Nbuf->BlockOp[0].BlockHead + 40);
  std::memset(Head, 0xAA, 20);
  EXPECT_EQ(Nbuf->TotalSize, 60u);
  EXPECT_EQ(NetBufferGetByte(Nbuf, 0, nullptr), Head);
  EXPECT_EQ(*NetBufferGetByte(Nbuf, 20, nullptr), 0xBB);
  // 60 + 40 has used up the tail. The 40 bytes still free in front do not help a request at the
  // end.
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 1, FALSE), nullptr);
  EXPECT_CONSISTENT(Nbuf);
  NetBufferRelease(Nbuf);
}

// Where the front grows: in the block op of the first data byte when it has
// the room, else in the empty block op in front of it (a buffer to send
// has its head room there); with no data, in block op 0 only, even when a
// later block op has the room.
TEST_F(NetBufferTest, FrontGrowsIntoTheFirstDataOrTheBlockOpBeforeIt) {
  // The steps of one case run on the same buffer, so each starts from the room the one before it
  // left.
  struct Step {
    UINT32 Len;
    INTN Op;  // the block op that grows, -1 when none can
  };
  struct Case {
    const char *Name;
    std::vector<uint32_t> Sizes;
    // A nonzero head space adds an empty block op in front, so the fragments in Sizes then start
    // at block op 1.
    UINT32 HeadSpace;
    UINT32 Trimmed;  // off the front first
    std::vector<Step> Steps;
  };
  // In the last case, trimming 4 of the 8 bytes leaves 4 bytes of room in block op 1. The first
  // step fills exactly that, and the next one, for 5 bytes, has to go to block op 0. In the first
  // case block op 1 has 30 free bytes after the trim, yet 20 are refused because block op 0 has
  // only 10.
  const Case Cases[] = {
      {"no data left", {10, 30}, 0, 40, {{20, -1}, {10, 0}}},
      {"a buffer to send", {8, 100}, 60, 0, {{20, 0}, {40, 0}, {1, -1}}},
      {"data with room of its own", {8, 100}, 60, 4, {{4, 1}, {5, 0}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ExternalData Ext(C.Sizes);
    FreeRecord Record;
    NetBuffer *Nbuf = NetBufferFromFragments(Ext.Table.data(), (UINT32)C.Sizes.size(), C.HeadSpace, 0,
                                             CountingFree, &Record);
    ASSERT_NE(Nbuf, nullptr);
    ASSERT_EQ(NetBufferTrim(Nbuf, C.Trimmed, TRUE), C.Trimmed);
    for (const Step &S : C.Steps) {
      SCOPED_TRACE(S.Len);
      // The sizes before the step; only the entry of the block op expected to grow is raised, so
      // the loop below also catches growth in the wrong place.
      std::vector<UINT32> Sizes;
      for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
        Sizes.push_back(Nbuf->BlockOp[Index].Size);
      }
      UINT32 Total = Nbuf->TotalSize;
      UINT8 *Space = NetBufferAllocateSpace(Nbuf, S.Len, TRUE);
      if (S.Op < 0) {
        EXPECT_EQ(Space, nullptr);
        EXPECT_EQ(Nbuf->TotalSize, Total);
        continue;
      }
      Sizes[(UINTN)S.Op] += S.Len;
      EXPECT_EQ(Space, Nbuf->BlockOp[S.Op].Head);
      EXPECT_EQ(Nbuf->TotalSize, Total + S.Len);
      for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
        EXPECT_EQ(Nbuf->BlockOp[Index].Size, Sizes[Index]) << Index;
      }
      EXPECT_CONSISTENT(Nbuf);
    }
    // The data behind the new front is still the caller's, in order.
    std::vector<uint8_t> Bytes = BufferBytes(Nbuf);
    // What the trim left of the caller's bytes, 8 + 100 - 4 = 104 in the last case. The space
    // grown in front has no defined content, so only the end of the buffer is compared.
    size_t Data = C.Sizes[0] + C.Sizes[1] - C.Trimmed;
    ASSERT_GE(Bytes.size(), Data);
    EXPECT_EQ(std::vector<uint8_t>(Bytes.end() - (long)Data, Bytes.end()), Ext.Expected(C.Trimmed, Data));
    NetBufferRelease(Nbuf);
    EXPECT_EQ(Record.Calls, 1);
  }
}

// A fragment with head room grows into its empty first block op; it cannot
// grow at its tail, where its block ops cover data only.
TEST_F(NetBufferTest, FragmentGrowsIntoHeadRoomBlock) {
  ExternalData Ext({100});
  FreeRecord Record;
  NetBuffer *Source = NetBufferFromFragments(Ext.Table.data(), 1, 0, 0, CountingFree, &Record);
  ASSERT_NE(Source, nullptr);
  // Asking for head room gives the fragment an empty block op 0 with 20 bytes of its own, in front
  // of the one that covers the source's bytes 10 to 59.
  NetBuffer *Child = NetBufferGetFragment(Source, 10, 50, 20);
  ASSERT_NE(Child, nullptr);
  ASSERT_EQ(Child->BlockOpNum, 2u);

  UINT8 *Header = NetBufferAllocateSpace(Child, 20, TRUE);
  ASSERT_NE(Header, nullptr);
  EXPECT_EQ(Header, Child->BlockOp[0].BlockHead);
  EXPECT_EQ(Child->TotalSize, 70u);
  EXPECT_EQ(NetBufferAllocateSpace(Child, 1, TRUE), nullptr);
  // The source's block goes on for 40 bytes behind the fragment, but those are the source's data
  // and must not be handed out as free space.
  EXPECT_EQ(NetBufferAllocateSpace(Child, 1, FALSE), nullptr);
  // The data behind the header is still the caller's own memory, not a copy.
  EXPECT_EQ(NetBufferGetByte(Child, 20, nullptr), Ext.Blocks[0].data() + 10);
  EXPECT_CONSISTENT(Child);
  NetBufferRelease(Child);
  NetBufferRelease(Source);
  EXPECT_EQ(Record.Calls, 1);
}

TEST_F(NetBufferTest, GetByteSkipsEmptyBlockOps) {
  ExternalData Ext({0, 3, 0, 5});
  FreeRecord Record;
  NetBuffer *Nbuf = NetBufferFromFragments(Ext.Table.data(), 4, 0, 0, CountingFree, &Record);
  ASSERT_NE(Nbuf, nullptr);
  struct Case {
    UINT32 Offset;
    UINT8 *Expected;
    UINT32 Index;
  };
  // With sizes 0, 3, 0, 5 the data starts in block op 1, and offset 3 is the first byte of block
  // op 3 because the empty one between them holds no offset.
  const Case Cases[] = {
      {0, Ext.Blocks[1].data(), 1},
      {2, Ext.Blocks[1].data() + 2, 1},
      {3, Ext.Blocks[3].data(), 3},
      {7, Ext.Blocks[3].data() + 4, 3},
  };
  for (const Case &C : Cases) {
    UINT32 Index = 99;
    EXPECT_EQ(NetBufferGetByte(Nbuf, C.Offset, &Index), C.Expected) << "offset " << C.Offset;
    EXPECT_EQ(Index, C.Index) << "offset " << C.Offset;
  }
  UINT32 Untouched = 99;
  // Offset 8 equals the total size and so lies just past the end: the result is null and the index
  // is not written.
  EXPECT_EQ(NetBufferGetByte(Nbuf, 8, &Untouched), nullptr);
  EXPECT_EQ(Untouched, 99u);
  NetBufferRelease(Nbuf);
}

// Source, clone and fragment released in every order: the data stays valid
// until the last holder goes, and Free runs exactly once, then.
TEST_F(NetBufferTest, SharingSurvivesEveryReleaseOrder) {
  // Must start sorted: next_permutation returns false after the last ordering, so only a sorted
  // start goes through all six.
  std::array<int, 3> Order = {0, 1, 2};
  do {
    ExternalData Ext({40, 60});
    FreeRecord Record;
    NetBuffer *Source = NetBufferFromFragments(Ext.Table.data(), 2, 0, 0, CountingFree, &Record);
    ASSERT_NE(Source, nullptr);
    // The fragment asks for head room and therefore gets a vector of its own, which takes one hold
    // on the source's vector. With the source and the clone that makes three.
    NetBuffer *Holders[3] = {Source, NetBufferClone(Source), NetBufferGetFragment(Source, 30, 40, 60)};
    ASSERT_NE(Holders[1], nullptr);
    ASSERT_NE(Holders[2], nullptr);
    EXPECT_EQ(Source->Vector->RefCnt, 3);  // source, clone, and the fragment's vector
    // The source lives in its vector's allocation, which every holder keeps.
    const void *Storage = Source->Vector;
    EXPECT_EQ(Source->Vector->Flag & NET_VECTOR_HOSTS_BUFFER, NET_VECTOR_HOSTS_BUFFER);

    for (size_t Step = 0; Step < 3; Step++) {
      // Checked before every release, the last one included, so Free can only have run inside the
      // final one.
      EXPECT_EQ(Record.Calls, 0);
      EXPECT_TRUE(IsLive(Fw(), Storage));
      NetBuffer *Victim = Holders[Order[Step]];
      // Cleared so that the checks below read only the holders that are still alive.
      Holders[Order[Step]] = nullptr;
      NetBufferRelease(Victim);
      if (Holders[1] != nullptr) {
        EXPECT_EQ(BufferBytes(Holders[1]), Ext.Expected(0, 100));
      }
      if (Holders[2] != nullptr) {
        EXPECT_EQ(BufferBytes(Holders[2]), Ext.Expected(30, 40));
      }
    }
    EXPECT_EQ(Record.Calls, 1) << "order " << Order[0] << Order[1] << Order[2];
    EXPECT_EQ(Record.LastArg, &Record);
    // Checked for each order here, so that a leak is reported with the order that caused it.
    EXPECT_TRUE(Fw().LeakFree()) << Fw().LeakReport();
  } while (std::next_permutation(Order.begin(), Order.end()));
}

// A vector that owns its first block returns it (with the vector's own
// allocation, which holds it) before calling Free.
struct OwnFirstProbe {
  hostfw::Firmware *Fw;
  const UINT8 *FirstBlock;
  int Calls = 0;
  // Starts as true, so the test also fails if ProbeFree never gets to look.
  bool FirstBlockLive = true;
};

// Runs in the middle of the release and notes whether the vector's allocation is still listed at
// that moment, which fixes the order of the two frees.
VOID EFIAPI ProbeFree(VOID *Arg) {
  auto *Probe = static_cast<OwnFirstProbe *>(Arg);
  Probe->Calls++;
  Probe->FirstBlockLive = IsLive(*Probe->Fw, Probe->FirstBlock);
}

TEST_F(NetBufferTest, OwnedFirstBlockIsFreedBeforeExternalFree) {
  ExternalData Ext({200});
  OwnFirstProbe Probe{&Fw(), nullptr};
  NetBuffer *Nbuf = NetBufferFromFragments(Ext.Table.data(), 1, 60, 0, ProbeFree, &Probe);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(Nbuf->Vector->Flag & NET_VECTOR_OWN_FIRST, NET_VECTOR_OWN_FIRST);
  // Block 0 lies inside the vector's allocation.
  const UINT8 *Block0 = Nbuf->Vector->Block[0].Bulk;
  // IsLive knows allocations by their start, so the probe watches the vector's address, not that
  // of the block inside it. It can be set only now, after the buffer exists.
  Probe.FirstBlock = reinterpret_cast<const UINT8 *>(Nbuf->Vector);
  EXPECT_GT(Block0, Probe.FirstBlock);
  ASSERT_TRUE(IsLive(Fw(), Probe.FirstBlock));
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Probe.Calls, 1);
  EXPECT_FALSE(Probe.FirstBlockLive);
}

TEST_F(NetBufferTest, ReleaseKeepExternalNeverCallsFree) {
  ExternalData Ext({200});
  FreeRecord Record;
  NetBuffer *Nbuf = NetBufferFromFragments(Ext.Table.data(), 1, 60, 0, CountingFree, &Record);
  ASSERT_NE(Nbuf, nullptr);
  NetBuffer *Clone = NetBufferClone(Nbuf);
  ASSERT_NE(Clone, nullptr);
  NetBufferReleaseKeepExternal(Clone);  // not the last holder: only a count drops
  EXPECT_EQ(Nbuf->Vector->RefCnt, 1);
  // The last holder frees the buffer's own records, but the 200 external bytes stay with the
  // caller without any callback.
  NetBufferReleaseKeepExternal(Nbuf);
  EXPECT_EQ(Record.Calls, 0);
  // Leak-free at tear-down: structure, vector and the owned first block are gone.
}

TEST_F(NetBufferTest, ReleaseKeepExternalOfOwnStorageFreesIt) {
  NetBuffer *Nbuf = NetBufferAllocate(64);
  ASSERT_NE(Nbuf, nullptr);
  // There is no external memory here, so this has to act as a plain release; the fixture's leak
  // check is what would show a block left behind.
  NetBufferReleaseKeepExternal(Nbuf);
}

TEST_F(NetBufferTest, CloneCopiesHeaderPointersButNotUdpHeader) {
  NetBuffer *Nbuf = NetBufferAllocate(64);
  ASSERT_NE(Nbuf, nullptr);
  NetBufferReserve(Nbuf, 20);
  ASSERT_NE(NetBufferAllocateSpace(Nbuf, 30, FALSE), nullptr);
  // These pointers aim into the shared block, so the same values remain valid in a clone.
  Nbuf->Ip.Raw = Nbuf->BlockOp[0].Head;
  Nbuf->Transport = Nbuf->BlockOp[0].Head + 20;
  // A pattern that a fresh clone would not hold by chance, so the unequal comparison below means
  // the header was not copied.
  std::memset(&Nbuf->UdpHeader, 0x5A, sizeof(Nbuf->UdpHeader));
  for (int Index = 0; Index < NET_PROTO_DATA; Index++) {
    Nbuf->ProtocolData[Index] = (UINT8)Index;
  }
  NetBuffer *Clone = NetBufferClone(Nbuf);
  ASSERT_NE(Clone, nullptr);
  EXPECT_EQ(Clone->RefCnt, 1);
  EXPECT_TRUE(IsListEmpty(&Clone->Link));
  EXPECT_EQ(Clone->Vector, Nbuf->Vector);
  EXPECT_EQ(Clone->Ip.Raw, Nbuf->Ip.Raw);
  EXPECT_EQ(Clone->Transport, Nbuf->Transport);
  EXPECT_EQ(std::memcmp(Clone->ProtocolData, Nbuf->ProtocolData, NET_PROTO_DATA), 0);
  EXPECT_NE(std::memcmp(&Clone->UdpHeader, &Nbuf->UdpHeader, sizeof(NetUdpHeader)), 0);
  // The clone has its own block op but with the same pointers, so both start out describing the
  // same 30 bytes.
  EXPECT_EQ(std::memcmp(Clone->BlockOp, Nbuf->BlockOp, sizeof(NetBlockOp)), 0);
  EXPECT_EQ(Clone->TotalSize, 30u);
  NetBufferRelease(Nbuf);
  NetBufferRelease(Clone);
}

TEST_F(NetBufferTest, GetFragmentRangeBounds) {
  ExternalData Ext({30, 70});
  FreeRecord Record;
  NetBuffer *Nbuf = NetBufferFromFragments(Ext.Table.data(), 2, 0, 0, CountingFree, &Record);
  ASSERT_NE(Nbuf, nullptr);
  struct Case {
    UINT32 Offset;
    UINT32 Len;
    bool Ok;
  };
  // The last two ranges wrap in 32 bits: 0xFFFFFFFF + 2 becomes 1 and 1 + 0xFFFFFFFF becomes 0. A
  // bounds check on the plain sum would let them through. A length of 0 is refused too.
  const Case Cases[] = {
      {0, 100, true},  {95, 5, true}, {95, 6, false},         {0, 0, false},
      {100, 1, false}, {30, 1, true}, {0xFFFFFFFF, 2, false}, {1, 0xFFFFFFFF, false},
  };
  for (const Case &C : Cases) {
    NetBuffer *Child = NetBufferGetFragment(Nbuf, C.Offset, C.Len, 0);
    EXPECT_EQ(Child != nullptr, C.Ok) << C.Offset << "+" << C.Len;
    if (Child != nullptr) {
      EXPECT_EQ(BufferBytes(Child), Ext.Expected(C.Offset, C.Len));
      EXPECT_CONSISTENT(Child);
      NetBufferRelease(Child);
    }
  }
  // Every child's release gave back its hold, and the refused ranges took none.
  EXPECT_EQ(Nbuf->Vector->RefCnt, 1);
  NetBufferRelease(Nbuf);
}

TEST_F(NetBufferTest, FragmentAcrossBlocksSharesStorage) {
  ExternalData Ext({10, 20, 0, 30});
  FreeRecord Record;
  NetBuffer *Source = NetBufferFromFragments(Ext.Table.data(), 4, 0, 0, CountingFree, &Record);
  ASSERT_NE(Source, nullptr);
  for (int Step = 0; Step < 100; Step++) {
    Source->ProtocolData[Step % NET_PROTO_DATA] = (UINT8)Step;
  }

  NetBuffer *Plain = NetBufferGetFragment(Source, 5, 50, 0);
  ASSERT_NE(Plain, nullptr);
  // 5 from the first, all 20, the empty one, 25 of the last.
  ASSERT_EQ(Plain->BlockOpNum, 4u);
  EXPECT_EQ(Plain->BlockOp[0].Size, 5u);
  EXPECT_EQ(Plain->BlockOp[1].Size, 20u);
  EXPECT_EQ(Plain->BlockOp[2].Size, 0u);
  EXPECT_EQ(Plain->BlockOp[3].Size, 25u);
  EXPECT_EQ(Plain->BlockOp[0].Head, Ext.Blocks[0].data() + 5);
  // Without head room a fragment needs no block of its own and simply shares the source's vector.
  EXPECT_EQ(Plain->Vector, Source->Vector);
  // Header pointers are not carried over, unlike in a clone, while the protocol data is.
  EXPECT_EQ(Plain->Ip.Ip4, nullptr);
  EXPECT_EQ(std::memcmp(Plain->ProtocolData, Source->ProtocolData, NET_PROTO_DATA), 0);

  NetBuffer *Roomy = NetBufferGetFragment(Source, 5, 50, 60);
  ASSERT_NE(Roomy, nullptr);
  ASSERT_EQ(Roomy->BlockOpNum, 5u);
  EXPECT_EQ(Roomy->BlockOp[0].Size, 0u);
  EXPECT_EQ(HeadRoom(Roomy->BlockOp[0]), 60u);
  // With head room the fragment has its own vector, whose release argument is the source's vector:
  // letting the fragment go drops that hold.
  EXPECT_EQ(Roomy->Vector->Arg, Source->Vector);
  // The source, Plain sharing the vector, and the hold of Roomy's own vector.
  EXPECT_EQ(Source->Vector->RefCnt, 3);

  NetBufferRelease(Source);
  EXPECT_EQ(Record.Calls, 0);
  EXPECT_EQ(BufferBytes(Plain), Ext.Expected(5, 50));
  EXPECT_EQ(BufferBytes(Roomy), Ext.Expected(5, 50));
  EXPECT_CONSISTENT(Roomy);
  NetBufferRelease(Plain);
  EXPECT_EQ(Record.Calls, 0);
  NetBufferRelease(Roomy);
  EXPECT_EQ(Record.Calls, 1);
}

TEST_F(NetBufferTest, TrimAcrossBlockOps) {
  struct Case {
    UINT32 Len;
    BOOLEAN FromHead;
    UINT32 Removed;
    std::vector<UINT32> Sizes;  // sizes left in the block ops
  };
  // The blocks hold 16, 0 and 4 bytes. Block ops that run empty stay in the table with size 0, so
  // a trim does not shift the indexes of the others.
  const Case Cases[] = {
      {10, FALSE, 10, {10, 0, 0}},  // the last 4, then 6 of the data block op before
      {10, TRUE, 10, {6, 0, 4}},   {4, FALSE, 4, {16, 0, 0}},   {16, TRUE, 16, {0, 0, 4}},
      {20, TRUE, 20, {0, 0, 0}},   {100, FALSE, 20, {0, 0, 0}},  // more than there is: everything
      {0, TRUE, 0, {16, 0, 4}},
  };
  for (const Case &C : Cases) {
    ExternalData Ext({16, 0, 4});
    FreeRecord Record;
    NetBuffer *Nbuf = NetBufferFromFragments(Ext.Table.data(), 3, 0, 0, CountingFree, &Record);
    ASSERT_NE(Nbuf, nullptr);
    ASSERT_EQ(Nbuf->TotalSize, 20u);
    EXPECT_EQ(NetBufferTrim(Nbuf, C.Len, C.FromHead), C.Removed) << C.Len;
    std::vector<UINT32> Sizes;
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
      Sizes.push_back(Nbuf->BlockOp[Index].Size);
    }
    EXPECT_EQ(Sizes, C.Sizes) << "trim " << C.Len << (C.FromHead ? " from head" : " from tail");
    EXPECT_CONSISTENT(Nbuf);
    NetBufferRelease(Nbuf);
  }

  // Bytes trimmed off the front stay readable as head room.
  NetBuffer *Nbuf = NetBufferAllocate(40);
  ASSERT_NE(Nbuf, nullptr);
  UINT8 *Data = NetBufferAllocateSpace(Nbuf, 40, FALSE);
  ASSERT_NE(Data, nullptr);
  // Only the first 20 bytes are set, because those are the ones trimmed off and looked at again.
  std::memset(Data, 0x11, 20);
  ASSERT_EQ(NetBufferTrim(Nbuf, 20, TRUE), 20u);
  EXPECT_EQ(Nbuf->BlockOp[0].Head - 20, Data);
  EXPECT_EQ(Data[0], 0x11);
  EXPECT_EQ(NetBufferTrim(Nbuf, 20, FALSE), 20u);
  // Trimming an empty buffer removes nothing and reports 0; it is not an error.
  EXPECT_EQ(NetBufferTrim(Nbuf, 5, TRUE), 0u);  // empty buffer
  NetBufferRelease(Nbuf);
}

TEST_F(NetBufferTest, CopyIsBoundedByData) {
  ExternalData Ext({7, 0, 9, 4});
  FreeRecord Record;
  NetBuffer *Nbuf = NetBufferFromFragments(Ext.Table.data(), 4, 0, 0, CountingFree, &Record);
  ASSERT_NE(Nbuf, nullptr);
  struct Case {
    UINT32 Offset;
    UINT32 Len;
    UINT32 Copied;
  };
  // The data is 20 bytes long. Offset 17 leaves 3 of the 10 asked for, and 16 + 0xFFFFFFFF wraps
  // to 15, so the length must be clipped to the 4 bytes left and not checked through the sum.
  const Case Cases[] = {{17, 10, 3}, {0, 20, 20}, {0, 0, 0},          {20, 1, 0},
                        {5, 6, 6},   {7, 9, 9},   {16, 0xFFFFFFFF, 4}};
  for (const Case &C : Cases) {
    // The filler shows a write past the copied count: the expected bytes are padded with the same
    // value to the full 32 and everything is compared.
    std::vector<UINT8> Dest(32, 0xEE);
    EXPECT_EQ(NetBufferCopy(Nbuf, C.Offset, C.Len, Dest.data()), C.Copied) << C.Offset << "+" << C.Len;
    std::vector<UINT8> Want = Ext.Expected(C.Offset, C.Copied);
    Want.resize(32, 0xEE);
    EXPECT_EQ(Dest, Want) << C.Offset << "+" << C.Len;
  }
  NetBufferRelease(Nbuf);
}

TEST_F(NetBufferTest, DuplicateIsPrivateAndContiguous) {
  ExternalData Ext({15, 25});
  FreeRecord Record;
  NetBuffer *Nbuf = NetBufferFromFragments(Ext.Table.data(), 2, 0, 0, CountingFree, &Record);
  ASSERT_NE(Nbuf, nullptr);
  Nbuf->Ip.Raw = Ext.Blocks[0].data();
  Nbuf->ProtocolData[3] = 0x77;
  // With a null target the duplicate allocates its own buffer, sized for exactly 60 bytes of head
  // room and 40 of data, hence no tail room.
  NetBuffer *Copy = NetBufferDuplicate(Nbuf, nullptr, 60);
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(Copy->BlockOpNum, 1u);
  EXPECT_EQ(Copy->Vector->RefCnt, 1);
  EXPECT_EQ(Copy->Vector->Free, nullptr);
  EXPECT_EQ(HeadRoom(Copy->BlockOp[0]), 60u);
  EXPECT_EQ(TailRoom(Copy->BlockOp[0]), 0u);
  EXPECT_EQ(BufferBytes(Copy), Ext.Expected(0, 40));
  EXPECT_EQ(Copy->ProtocolData[3], 0x77);
  // The source's pointer refers to the source's memory, which the duplicate does not hold, so it
  // is left out.
  EXPECT_EQ(Copy->Ip.Raw, nullptr);
  EXPECT_EQ(Nbuf->Vector->RefCnt, 1);
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Record.Calls, 1);
  EXPECT_EQ(BufferBytes(Copy), Ext.Expected(0, 40));
  NetBufferRelease(Copy);

  // A size that wraps around 32 bits is refused rather than under-allocated.
  NetBuffer *Small = NetBufferAllocate(8);
  ASSERT_NE(Small, nullptr);
  ASSERT_NE(NetBufferAllocateSpace(Small, 8, FALSE), nullptr);
  // The head space is 0xFFFFFFF9; adding the 8 data bytes wraps to 1.
  EXPECT_EQ(NetBufferDuplicate(Small, nullptr, 0xFFFFFFF8u + 1), nullptr);
  NetBufferRelease(Small);
}

TEST_F(NetBufferTest, FromFragmentsGathersHeaderAndLeavesTableAlone) {
  struct Case {
    std::vector<uint32_t> Sizes;
    UINT32 HeadSpace;
    UINT32 HeadLen;
    std::vector<UINT32> OpSizes;  // data bytes of each block op
    bool OwnFirst;
  };
  // The header bytes must end up contiguous. For 14 and 100 with a header of 20, block op 0
  // becomes a gathered copy of 14 + 6 bytes and 94 stay in place. When the first fragment already
  // holds the header, or is the only one, nothing is gathered and an own first block appears only
  // for head room.
  const Case Cases[] = {
      {{14, 100}, 0, 20, {20, 94}, true},      // all of the first and 6 of the second gathered
      {{14, 100}, 60, 20, {20, 94}, true},     // same, after 60 bytes of head room
      {{120}, 0, 60, {120}, false},            // a single fragment ignores HeadLen
      {{120}, 60, 60, {0, 120}, true},         // only head room in front
      {{14, 6, 100}, 0, 20, {20, 100}, true},  // a fragment ending the header exactly
      {{14, 0, 6, 0, 9}, 0, 20, {20, 0, 9}, true},
      {{30, 100}, 0, 20, {30, 100}, false},  // the first fragment already holds the header
      {{4, 4}, 0, 60, {8}, true},            // less data than the header: all gathered
      {{0, 10}, 0, 0, {0, 10}, false},
  };
  for (const Case &C : Cases) {
    ExternalData Ext(C.Sizes);
    // Gathering takes bytes off the front of a later fragment, but that may change only the block
    // ops. This copy proves that the caller's table keeps its lengths and pointers.
    const std::vector<NetFragment> Before = Ext.Table;
    FreeRecord Record;
    NetBuffer *Nbuf = NetBufferFromFragments(Ext.Table.data(), (UINT32)Ext.Table.size(), C.HeadSpace,
                                             C.HeadLen, CountingFree, &Record);
    ASSERT_NE(Nbuf, nullptr);
    std::vector<UINT32> OpSizes;
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
      OpSizes.push_back(Nbuf->BlockOp[Index].Size);
    }
    EXPECT_EQ(OpSizes, C.OpSizes);
    EXPECT_EQ(Nbuf->Vector->BlockNum, Nbuf->BlockOpNum);
    EXPECT_EQ((Nbuf->Vector->Flag & NET_VECTOR_OWN_FIRST) != 0, C.OwnFirst);
    EXPECT_EQ(HeadRoom(Nbuf->BlockOp[0]), C.HeadSpace);
    // The vector's length covers the storage with the head room, while TotalSize counts data
    // alone.
    EXPECT_EQ(Nbuf->Vector->Len, Nbuf->TotalSize + C.HeadSpace);
    size_t Total = 0;
    for (uint32_t Size : C.Sizes) {
      Total += Size;
    }
    EXPECT_EQ(BufferBytes(Nbuf), Ext.Expected(0, Total));
    // The last block op is the caller's memory, never a copy.
    const NetBlockOp &Last = Nbuf->BlockOp[Nbuf->BlockOpNum - 1];
    // An own first block that is also the only one means that everything was gathered, as with 4 +
    // 4 bytes, so none of the caller's memory is left to compare with.
    if (!C.OwnFirst || Nbuf->BlockOpNum > 1) {
      EXPECT_EQ(Last.Tail, Ext.Blocks.back().data() + C.Sizes.back());
    }
    EXPECT_CONSISTENT(Nbuf);
    for (size_t Index = 0; Index < Before.size(); Index++) {
      EXPECT_EQ(Ext.Table[Index].Len, Before[Index].Len);
      EXPECT_EQ(Ext.Table[Index].Bulk, Before[Index].Bulk);
    }
    NetBufferRelease(Nbuf);
    EXPECT_EQ(Record.Calls, 1);
  }
}

TEST_F(NetBufferTest, FromFragmentsRefusesBadParameters) {
  ExternalData Ext({10});
  FreeRecord Record;
  EXPECT_EQ(NetBufferFromFragments(Ext.Table.data(), 0, 0, 0, CountingFree, &Record), nullptr);
  EXPECT_EQ(NetBufferFromFragments(Ext.Table.data(), 1, 0, 0, nullptr, &Record), nullptr);
  EXPECT_EQ(NetBufferFromFragments(nullptr, 1, 0, 0, CountingFree, &Record), nullptr);
  // A head space this large leaves no room in 32 bits for anything beside it, so it is refused
  // instead of wrapping.
  EXPECT_EQ(NetBufferFromFragments(Ext.Table.data(), 1, 0xFFFFFFFF, 0, CountingFree, &Record), nullptr);
  // A failed build does not take over the fragments, so the caller still owns them and no release
  // is signalled.
  EXPECT_EQ(Record.Calls, 0);
}

// Records in memory the caller lends: a heap block that the release
// function frees, so that any use after the hand-back shows under the
// address sanitizer.
struct LentRecords {
  void *Memory = nullptr;
  int Backs = 0;
  // The argument is this object, which lives outside the lent memory, so it can still be written
  // after the block is freed.
  static VOID EFIAPI Back(VOID *Arg) {
    auto *Self = static_cast<LentRecords *>(Arg);
    Self->Backs++;
    std::free(Self->Memory);
    Self->Memory = nullptr;
  }
};

TEST_F(NetBufferTest, FromFragmentsInBuildsInLentMemoryWithoutAllocating) {
  ExternalData Ext({8, 1000, 300});
  // Three fragments and the head room make four blocks and four block ops, with 60 bytes of
  // storage for the room itself.
  UINTN Size = NetBufferRecordsSize(4, 4, 60);
  LentRecords Lent;
  Lent.Memory = std::malloc(Size);
  uint64_t Before = Fw().AllocationCount();
  NetBuffer *Nbuf = NetBufferFromFragmentsIn(Lent.Memory, Size, Ext.Table.data(), 3, 60, 0, LentRecords::Back, &Lent);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(Fw().AllocationCount(), Before);
  EXPECT_EQ(static_cast<void *>(Nbuf->Vector), Lent.Memory);
  EXPECT_NE(Nbuf->Vector->Flag & NET_VECTOR_LENT, 0u);
  EXPECT_EQ(HeadRoom(Nbuf->BlockOp[0]), 60u);
  EXPECT_EQ(BufferBytes(Nbuf), Ext.Expected(0, 1308));
  EXPECT_CONSISTENT(Nbuf);
  // Room for a header in front, as output writes one.
  ASSERT_NE(NetBufferAllocateSpace(Nbuf, 20, TRUE), nullptr);

  // A clone and a fragment keep the lent records; the last release hands
  // them back, once.
  NetBuffer *Clone = NetBufferClone(Nbuf);
  // Offset 500 counts from the new front, so the 20 header bytes just added shift it to byte 480
  // of the caller's data.
  NetBuffer *Piece = NetBufferGetFragment(Nbuf, 500, 100, 60);
  ASSERT_NE(Clone, nullptr);
  ASSERT_NE(Piece, nullptr);
  NetBufferRelease(Nbuf);
  NetBufferRelease(Clone);
  EXPECT_EQ(Lent.Backs, 0);
  EXPECT_EQ(BufferBytes(Piece), Ext.Expected(480, 100));  // behind the 20 header bytes
  NetBufferRelease(Piece);
  EXPECT_EQ(Lent.Backs, 1);
  EXPECT_EQ(Lent.Memory, nullptr);
}

TEST_F(NetBufferTest, FromFragmentsInAllocatesWhatDoesNotFit) {
  ExternalData Ext({40, 40});
  // One byte short of the records for two blocks and the gathered header.
  UINTN Size = NetBufferRecordsSize(2, 2, 60) - 1;
  LentRecords Lent;
  Lent.Memory = std::malloc(Size);
  uint64_t Before = Fw().AllocationCount();
  NetBuffer *Nbuf = NetBufferFromFragmentsIn(Lent.Memory, Size, Ext.Table.data(), 2, 0, 60, LentRecords::Back, &Lent);
  ASSERT_NE(Nbuf, nullptr);
  // The records go into one allocation in place of the lent block. The release function is still
  // owed, and runs on release although the lent memory was not used.
  EXPECT_EQ(Fw().AllocationCount(), Before + 1);
  EXPECT_NE(static_cast<void *>(Nbuf->Vector), Lent.Memory);
  EXPECT_EQ(Nbuf->Vector->Flag & NET_VECTOR_LENT, 0u);
  EXPECT_EQ(BufferBytes(Nbuf), Ext.Expected(0, 80));
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Lent.Backs, 1);

  // Nothing allocatable: what fits is still built, what does not fails
  // without calling the release function.
  Fw().FailAllocationsAfter(0);
  LentRecords Fits;
  Fits.Memory = std::malloc(NetBufferRecordsSize(2, 2, 0));
  NetBuffer *Built = NetBufferFromFragmentsIn(Fits.Memory, NetBufferRecordsSize(2, 2, 0), Ext.Table.data(), 2, 0, 0,
                                              LentRecords::Back, &Fits);
  ASSERT_NE(Built, nullptr);
  NetBufferRelease(Built);
  EXPECT_EQ(Fits.Backs, 1);
  void *Small = std::malloc(16);
  FreeRecord Record;
  EXPECT_EQ(NetBufferFromFragmentsIn(Small, 16, Ext.Table.data(), 2, 0, 0, CountingFree, &Record), nullptr);
  // Null means that nothing was taken over, so the test frees Small itself.
  EXPECT_EQ(Record.Calls, 0);
  Fw().ClearAllocationFaults();
  std::free(Small);
}

TEST_F(NetBufferTest, FragmentInLentMemoryHoldsTheSourceAndHandsTheMemoryBackAfterIt) {
  ExternalData Ext({8, 3000});
  // Which release came first: the source's storage (1) or the lent memory (2).
  static std::vector<int> Order;
  Order.clear();
  auto SourceGone = [](VOID *) { Order.push_back(1); };
  NetBuffer *Source = NetBufferFromFragments(Ext.Table.data(), 2, 60, 0, SourceGone, nullptr);
  ASSERT_NE(Source, nullptr);
  LentRecords Lent;
  // One block op for the head room and one for each of the two source blocks the range touches: 4
  // bytes of the first and 996 of the second.
  UINTN Size = NetBufferFragmentRecordsSize(3, 60);
  Lent.Memory = std::malloc(Size);
  auto Back = [](VOID *Arg) {
    Order.push_back(2);
    LentRecords::Back(Arg);
  };
  uint64_t Before = Fw().AllocationCount();
  // Bytes 4 to 1004: the end of the first fragment and the start of the second.
  NetBuffer *Piece = NetBufferGetFragmentIn(Lent.Memory, Size, Source, 4, 1000, 60, Back, &Lent);
  ASSERT_NE(Piece, nullptr);
  EXPECT_EQ(Fw().AllocationCount(), Before);
  EXPECT_EQ(static_cast<void *>(Piece->Vector), Lent.Memory);
  EXPECT_EQ(BufferBytes(Piece), Ext.Expected(4, 1000));
  EXPECT_EQ(HeadRoom(Piece->BlockOp[0]), 60u);
  EXPECT_CONSISTENT(Piece);
  ASSERT_NE(NetBufferAllocateSpace(Piece, 20, TRUE), nullptr);  // a header in the head room
  NetBufferRelease(Source);
  EXPECT_TRUE(Order.empty());  // the piece holds the source's storage
  NetBufferRelease(Piece);
  // The piece's records live in the lent memory, so the hold on the source has to be dropped
  // before that memory goes back.
  EXPECT_EQ(Order, (std::vector<int>{1, 2}));
  EXPECT_EQ(Lent.Memory, nullptr);

  // Too small a memory, no head room, or a range past the data: null, and
  // the memory is not touched.
  Source = NetBufferFromFragments(Ext.Table.data(), 2, 60, 0, SourceGone, nullptr);
  // Eight bytes short for three block ops, and filled with a pattern, so that a partial write
  // before the refusal would show.
  std::vector<uint8_t> Small(NetBufferFragmentRecordsSize(3, 60) - 8, 0xC3);
  FreeRecord Record;
  EXPECT_EQ(NetBufferGetFragmentIn(Small.data(), Small.size(), Source, 4, 1000, 60, CountingFree, &Record), nullptr);
  EXPECT_EQ(Small, std::vector<uint8_t>(Small.size(), 0xC3));
  EXPECT_EQ(NetBufferGetFragmentIn(Small.data(), Small.size(), Source, 4, 10, 0, CountingFree, &Record), nullptr);
  // The source holds 3008 bytes, and 3000 + 10 runs 2 past the end.
  EXPECT_EQ(NetBufferGetFragmentIn(Small.data(), Small.size(), Source, 3000, 10, 60, CountingFree, &Record), nullptr);
  EXPECT_EQ(Record.Calls, 0);
  // The refused calls left no hold behind on the source.
  EXPECT_EQ(Source->Vector->RefCnt, 1);
  NetBufferRelease(Source);
}

TEST_F(NetBufferTest, ReleaseKeepExternalOfLentRecordsLeavesThemToTheLender) {
  ExternalData Ext({100});
  UINTN Size = NetBufferRecordsSize(2, 2, 60);
  // A vector of 64-bit words keeps the records aligned to 8 bytes, and the extra word makes up for
  // the rounding down.
  std::vector<uint64_t> Memory(Size / 8 + 1);
  FreeRecord Record;
  NetBuffer *Nbuf = NetBufferFromFragmentsIn(Memory.data(), Size, Ext.Table.data(), 1, 60, 0, CountingFree, &Record);
  ASSERT_NE(Nbuf, nullptr);
  NetBufferReleaseKeepExternal(Nbuf);
  EXPECT_EQ(Record.Calls, 0);
  // The fixture's leak check: nothing was allocated, nothing is left.
}

// The one-pass builders over lent records (a received frame, a datagram
// to send) build what the general path builds over the same fragments.
TEST_F(NetBufferTest, LentBuildersMatchTheGeneralBuild) {
  struct Case {
    const char *Name;
    std::vector<uint32_t> Sizes;
    UINT32 HeadSpace;
  };
  const Case Cases[] = {
      {"a frame", {1472}, 0},
      {"a datagram in two pieces", {8, 1464}, 60},
      {"with an empty fragment", {10, 0, 20}, 20},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ExternalData Ext(C.Sizes);
    UINT32 Count = (UINT32)C.Sizes.size();
    FreeRecord General, Lent;
    NetBuffer *Built =
        NetBufferFromFragments(Ext.Table.data(), Count, C.HeadSpace, 0, CountingFree, &General);
    ASSERT_NE(Built, nullptr);
    // Head room takes a block and a block op of its own in front of the fragments.
    UINT32 Blocks = Count + (C.HeadSpace != 0 ? 1 : 0);
    // Filled with a nonzero pattern, so a field that a builder leaves unset shows up in the checks
    // for null pointers, an empty link and zeroed protocol data. Neither builder is told the size,
    // so the caller has to make it large enough.
    std::vector<uint64_t> Memory(NetBufferRecordsSize(Blocks, Blocks, C.HeadSpace) / 8 + 1,
                                 0xA5A5A5A5A5A5A5A5u);
    uint64_t Before = Fw().AllocationCount();
    NetBuffer *Fast =
        Count == 1 && C.HeadSpace == 0
            ? NetBufferOverBlockIn(Memory.data(), Ext.Table[0].Bulk, Ext.Table[0].Len, CountingFree, &Lent)
            : NetBufferOverFragmentsIn(Memory.data(), Ext.Table.data(), Count, C.HeadSpace, CountingFree,
                                       &Lent);
    EXPECT_EQ(Fw().AllocationCount(), Before);
    EXPECT_EQ(static_cast<void *>(Fast->Vector), Memory.data());
    EXPECT_CONSISTENT(Fast);

    ASSERT_EQ(Fast->BlockOpNum, Built->BlockOpNum);
    EXPECT_EQ(Fast->TotalSize, Built->TotalSize);
    EXPECT_EQ(Fast->RefCnt, 1);
    EXPECT_TRUE(IsListEmpty(&Fast->Link));
    EXPECT_EQ(Fast->Ip.Raw, nullptr);
    EXPECT_EQ(Fast->Transport, nullptr);
    EXPECT_EQ(std::count(Fast->ProtocolData, Fast->ProtocolData + NET_PROTO_DATA, 0), NET_PROTO_DATA);
    EXPECT_EQ(Fast->Vector->BlockNum, Built->Vector->BlockNum);
    EXPECT_EQ(Fast->Vector->Len, Built->Vector->Len);
    // The lent mark is the only flag allowed to differ from the general build.
    EXPECT_EQ(Fast->Vector->Flag & ~NET_VECTOR_LENT, Built->Vector->Flag);
    EXPECT_NE(Fast->Vector->Flag & NET_VECTOR_LENT, 0u);
    for (UINT32 Index = 0; Index < Fast->BlockOpNum; Index++) {
      SCOPED_TRACE(Index);
      const NetBlockOp &F = Fast->BlockOp[Index];
      const NetBlockOp &G = Built->BlockOp[Index];
      EXPECT_EQ(F.Size, G.Size);
      EXPECT_EQ(HeadRoom(F), HeadRoom(G));
      EXPECT_EQ(TailRoom(F), TailRoom(G));
      // With head room, block op 0 lies in each buffer's own records, so its address differs
      // between the two; the other block ops must name the same bytes.
      if (C.HeadSpace == 0 || Index > 0) {
        EXPECT_EQ(F.Head, G.Head);  // the caller's own bytes, not copied
      }
    }
    EXPECT_EQ(BufferBytes(Fast), BufferBytes(Built));
    if (C.HeadSpace != 0) {
      // A header goes in front of both alike.
      UINT8 *FastHeader = NetBufferAllocateSpace(Fast, 20, TRUE);
      UINT8 *Header = NetBufferAllocateSpace(Built, 20, TRUE);
      ASSERT_NE(FastHeader, nullptr);
      ASSERT_NE(Header, nullptr);
      EXPECT_EQ(HeadRoom(Fast->BlockOp[0]), HeadRoom(Built->BlockOp[0]));
      EXPECT_EQ(Fast->TotalSize, Built->TotalSize);
    }
    NetBufferRelease(Fast);
    NetBufferRelease(Built);
    EXPECT_EQ(Lent.Calls, 1);
    EXPECT_EQ(General.Calls, 1);
  }
}

// A one-block buffer (a received frame) is trimmed inline; the result is
// what the walk over several blocks gives for the same bytes.
TEST_F(NetBufferTest, TrimOfOneBlockMatchesTheWalkOverBlocks) {
  struct Case {
    UINT32 Len;
    BOOLEAN FromHead;
    UINT32 Removed;
  };
  const Case Cases[] = {{0, TRUE, 0}, {20, TRUE, 20}, {20, FALSE, 20}, {100, TRUE, 100}, {150, FALSE, 100}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Len << (C.FromHead ? " from the front" : " from the end"));
    ExternalData One({100});
    ExternalData Two({30, 70});
    FreeRecord Records[2];
    NetBuffer *Frame = NetBufferFromFragments(One.Table.data(), 1, 0, 0, CountingFree, &Records[0]);
    NetBuffer *Split = NetBufferFromFragments(Two.Table.data(), 2, 0, 0, CountingFree, &Records[1]);
    ASSERT_NE(Frame, nullptr);
    ASSERT_NE(Split, nullptr);
    EXPECT_EQ(NetBufferTrim(Frame, C.Len, C.FromHead), C.Removed);
    EXPECT_EQ(NetBufferTrim(Split, C.Len, C.FromHead), C.Removed);
    EXPECT_EQ(Frame->TotalSize, 100 - C.Removed);
    // The two sources split their 100 bytes differently, so this relies on the test data depending
    // on the position in the whole and not on the block.
    EXPECT_EQ(BufferBytes(Frame), BufferBytes(Split));
    EXPECT_CONSISTENT(Frame);
    // Bytes trimmed off the front stay readable as head room.
    EXPECT_EQ(HeadRoom(Frame->BlockOp[0]), C.FromHead ? C.Removed : 0u);
    NetBufferRelease(Frame);
    NetBufferRelease(Split);
  }
}

TEST_F(NetBufferTest, BuildFragmentsCountsOnlyData) {
  ExternalData Ext({10, 0, 20});
  FreeRecord Record;
  NetBuffer *Nbuf = NetBufferFromFragments(Ext.Table.data(), 3, 60, 0, CountingFree, &Record);
  ASSERT_NE(Nbuf, nullptr);
  ASSERT_EQ(Nbuf->BlockOpNum, 4u);  // head room, 10, empty, 20

  // Marker lengths, so that an entry the call should leave alone can be recognised.
  NetFragment Table[3] = {{0xAAAA, nullptr}, {0xAAAA, nullptr}, {0xAAAA, nullptr}};
  // On entry the capacity of the table, on success the entries used. Two pieces hold data, so one
  // entry is too few, and then neither the count nor the table changes.
  UINT32 Count = 1;
  EXPECT_EQ(NetBufferBuildFragments(Nbuf, Table, &Count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(Table[0].Len, 0xAAAAu);

  // Exactly enough: the head room and the empty fragment take no entry, and the third one keeps
  // its marker.
  Count = 2;
  ASSERT_EQ(NetBufferBuildFragments(Nbuf, Table, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 2u);
  EXPECT_EQ(Table[0].Len, 10u);
  EXPECT_EQ(Table[0].Bulk, Ext.Blocks[0].data());
  EXPECT_EQ(Table[1].Len, 20u);
  EXPECT_EQ(Table[1].Bulk, Ext.Blocks[2].data());
  EXPECT_EQ(Table[2].Len, 0xAAAAu);
  NetBufferRelease(Nbuf);
}

TEST_F(NetBufferTest, FromListJoinsBuffersWithoutTakingThem) {
  ExternalData Ext({12, 0, 30, 8});
  FreeRecord Records[3];
  NetBuffer *Parts[3] = {
      NetBufferFromFragments(&Ext.Table[0], 2, 0, 0, CountingFree, &Records[0]),
      NetBufferFromFragments(&Ext.Table[2], 1, 20, 0, CountingFree, &Records[1]),
      NetBufferFromFragments(&Ext.Table[3], 1, 0, 0, CountingFree, &Records[2]),
  };
  LIST_ENTRY List;
  InitializeListHead(&List);
  for (NetBuffer *Part : Parts) {
    ASSERT_NE(Part, nullptr);
    InsertTailList(&List, &Part->Link);
  }
  FreeRecord Joined;
  // Head space 0 and a header of 20: the 12 bytes of the first part and 8 of the second are
  // gathered. Empty block ops and the second part's unused head room add nothing.
  NetBuffer *Whole = NetBufferFromList(&List, 0, 20, CountingFree, &Joined);
  ASSERT_NE(Whole, nullptr);
  EXPECT_EQ(BufferBytes(Whole), Ext.Expected(0, 50));
  EXPECT_EQ(Whole->BlockOpNum, 3u);  // 20 gathered, the other 22 of the 30-byte part, the 8
  // The joined buffer takes no hold on its parts, so the caller has to keep them until the release
  // function reports that it is done.
  for (NetBuffer *Part : Parts) {
    EXPECT_EQ(Part->RefCnt, 1);
    EXPECT_EQ(Part->Vector->RefCnt, 1);
  }
  // Goes before the parts, because its later block ops point into their memory.
  NetBufferRelease(Whole);
  EXPECT_EQ(Joined.Calls, 1);
  for (int Index = 0; Index < 3; Index++) {
    EXPECT_EQ(Records[Index].Calls, 0);
    // The link is a field of the buffer itself, so it has to leave the list before the release.
    RemoveEntryList(&Parts[Index]->Link);
    NetBufferRelease(Parts[Index]);
    EXPECT_EQ(Records[Index].Calls, 1);
  }
}

}  // namespace
}  // namespace netlib_test
