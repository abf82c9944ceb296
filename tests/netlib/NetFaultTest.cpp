// Every allocation of the operations that build buffers and maps fails once
// in turn: the result is null (or the stated status), the inputs are as they
// were, and nothing is left allocated.
#include <cstring>
#include <functional>

#include "netlib/NetBufferOps.h"
#include "netlib/NetMap.h"
#include "runtime/List.h"
#include "tests/netlib/NetlibTestSupport.h"

namespace netlib_test {
namespace {

using NetFaultTest = NetlibTest;

// What a buffer looks like from outside: counts, layout and bytes.
struct Snapshot {
  INTN RefCnt;
  INTN VectorRefCnt;
  UINT32 TotalSize;
  std::vector<NetBlockOp> Ops;
  std::vector<uint8_t> Bytes;
  explicit Snapshot(NetBuffer *Nbuf)
      : RefCnt(Nbuf->RefCnt),
        VectorRefCnt(Nbuf->Vector->RefCnt),
        TotalSize(Nbuf->TotalSize),
        Ops(Nbuf->BlockOp, Nbuf->BlockOp + Nbuf->BlockOpNum),
        Bytes(BufferBytes(Nbuf)) {}
  void ExpectSame(NetBuffer *Nbuf) const {
    EXPECT_EQ(Nbuf->RefCnt, RefCnt);
    EXPECT_EQ(Nbuf->Vector->RefCnt, VectorRefCnt);
    EXPECT_EQ(Nbuf->TotalSize, TotalSize);
    ASSERT_EQ(Nbuf->BlockOpNum, Ops.size());
    EXPECT_EQ(std::memcmp(Nbuf->BlockOp, Ops.data(), Ops.size() * sizeof(NetBlockOp)), 0);
    EXPECT_EQ(BufferBytes(Nbuf), Bytes);
  }
};

// Fails allocation attempt 1, 2, ... of Run until a run completes without
// hitting the fault. Run returns whether it produced a result (and releases
// it); Unchanged checks the inputs. Returns the number of attempts failed.
int FailEachAllocation(hostfw::Firmware &Fw, const std::function<bool()> &Run,
                       const std::function<void()> &Unchanged) {
  for (uint64_t Attempt = 1; Attempt < 200; Attempt++) {
    SCOPED_TRACE("failing allocation " + std::to_string(Attempt));
    size_t LiveBefore = Fw.LiveBlocks();
    uint64_t InjectedBefore = Fw.InjectedFailures();
    Fw.FailAllocation(Attempt);
    bool Produced = Run();
    Fw.ClearAllocationFaults();
    if (Fw.InjectedFailures() == InjectedBefore) {
      EXPECT_TRUE(Produced);
      return (int)Attempt - 1;
    }
    EXPECT_FALSE(Produced);
    EXPECT_EQ(Fw.LiveBlocks(), LiveBefore) << Fw.LeakReport();
    Unchanged();
  }
  ADD_FAILURE() << "the operation never completed";
  return -1;
}

bool Keep(NetBuffer *Result) {
  if (Result == nullptr) {
    return false;
  }
  NetBufferRelease(Result);
  return true;
}

TEST_F(NetFaultTest, GetFragmentAndDuplicate) {
  ExternalData Ext({30, 50, 20});
  FreeRecord Record;
  NetBuffer *Source = NetBufferFromFragments(Ext.Table.data(), 3, 0, 0, CountingFree, &Record);
  ASSERT_NE(Source, nullptr);
  Snapshot Before(Source);
  auto Unchanged = [&] {
    Before.ExpectSame(Source);
    EXPECT_EQ(Record.Calls, 0);
  };
  struct Case {
    const char *Name;
    std::function<NetBuffer *()> Make;
    int Allocations;
  };
  const Case Cases[] = {
      {"fragment without head room", [&] { return NetBufferGetFragment(Source, 10, 60, 0); }, 1},
      // Vector, buffer and head room (or the copy's bytes) in one allocation.
      {"fragment with head room", [&] { return NetBufferGetFragment(Source, 10, 60, 60); }, 1},
      {"duplicate", [&] { return NetBufferDuplicate(Source, nullptr, 60); }, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(FailEachAllocation(
                  Fw(), [&] { return Keep(C.Make()); }, Unchanged),
              C.Allocations);
  }
  NetBufferRelease(Source);
  EXPECT_EQ(Record.Calls, 1);
}

TEST_F(NetFaultTest, FromFragmentsWithGathering) {
  ExternalData Ext({14, 100, 30});
  const std::vector<NetFragment> Before = Ext.Table;
  FreeRecord Record;
  auto Unchanged = [&] {
    EXPECT_EQ(Record.Calls, 0);
    for (size_t Index = 0; Index < Before.size(); Index++) {
      EXPECT_EQ(Ext.Table[Index].Len, Before[Index].Len);
      EXPECT_EQ(Ext.Table[Index].Bulk, Before[Index].Bulk);
    }
    EXPECT_EQ(Ext.Blocks[1], [&] {
      std::vector<uint8_t> Want = Ext.Expected(14, 100);
      Want.push_back(0);
      return Want;
    }());
  };
  int Failed = FailEachAllocation(
      Fw(),
      [&] {
        NetBuffer *Nbuf = NetBufferFromFragments(Ext.Table.data(), 3, 60, 20, CountingFree, &Record);
        if (Nbuf == nullptr) {
          return false;
        }
        EXPECT_EQ(BufferBytes(Nbuf), Ext.Expected(0, 144));
        NetBufferRelease(Nbuf);
        EXPECT_EQ(Record.Calls, 1);
        Record.Calls = 0;
        return true;
      },
      Unchanged);
  EXPECT_EQ(Failed, 1);  // vector, buffer and the gathered first block together
}

// Lent records that hold the buffer need no allocation at all; lent memory
// too small for them is passed over and the records are allocated.
TEST_F(NetFaultTest, FromFragmentsInLentMemory) {
  ExternalData Ext({14, 100, 30});
  FreeRecord Record;
  std::vector<uint64_t> Memory(NetBufferRecordsSize(4, 4, 80) / 8 + 1);
  struct Case {
    UINTN Size;
    int Allocations;
  } Cases[] = {{NetBufferRecordsSize(3, 3, 80), 0}, {NetBufferRecordsSize(3, 3, 80) - 8, 1}, {0, 1}};
  for (const Case &C : Cases) {
    SCOPED_TRACE("lent " + std::to_string(C.Size));
    int Failed = FailEachAllocation(
        Fw(),
        [&] {
          NetBuffer *Nbuf = NetBufferFromFragmentsIn(C.Size == 0 ? nullptr : Memory.data(), C.Size,
                                                     Ext.Table.data(), 3, 60, 20, CountingFree, &Record);
          if (Nbuf == nullptr) {
            return false;
          }
          EXPECT_EQ(Nbuf->Vector->Flag & NET_VECTOR_LENT, C.Allocations == 0 ? NET_VECTOR_LENT : 0u);
          EXPECT_EQ(BufferBytes(Nbuf), Ext.Expected(0, 144));
          NetBufferRelease(Nbuf);
          EXPECT_EQ(Record.Calls, 1);
          Record.Calls = 0;
          return true;
        },
        [&] { EXPECT_EQ(Record.Calls, 0); });
    EXPECT_EQ(Failed, C.Allocations);
  }
}

TEST_F(NetFaultTest, FromList) {
  ExternalData Ext({10, 40});
  FreeRecord Records[2];
  NetBuffer *Parts[2] = {NetBufferFromFragments(&Ext.Table[0], 1, 0, 0, CountingFree, &Records[0]),
                         NetBufferFromFragments(&Ext.Table[1], 1, 0, 0, CountingFree, &Records[1])};
  LIST_ENTRY List;
  InitializeListHead(&List);
  for (NetBuffer *Part : Parts) {
    ASSERT_NE(Part, nullptr);
    InsertTailList(&List, &Part->Link);
  }
  Snapshot First(Parts[0]);
  Snapshot Second(Parts[1]);
  FreeRecord Joined;
  auto Unchanged = [&] {
    First.ExpectSame(Parts[0]);
    Second.ExpectSame(Parts[1]);
    EXPECT_EQ(ListLength(&List), 2u);
    EXPECT_EQ(Joined.Calls, 0);
  };
  int Failed = FailEachAllocation(
      Fw(),
      [&] {
        NetBuffer *Whole = NetBufferFromList(&List, 0, 20, CountingFree, &Joined);
        if (Whole == nullptr) {
          return false;
        }
        EXPECT_EQ(BufferBytes(Whole), Ext.Expected(0, 50));
        NetBufferRelease(Whole);
        Joined.Calls = 0;
        return true;
      },
      Unchanged);
  EXPECT_EQ(Failed, 1);  // no fragment table; vector, buffer and first block together
  for (NetBuffer *Part : Parts) {
    RemoveEntryList(&Part->Link);
    NetBufferRelease(Part);
  }
}

TEST_F(NetFaultTest, MapInsertWithoutMemory) {
  NetMap Map;
  NetMapInit(&Map);
  int Key = 0;
  // The first allocation of a batch failing leaves nothing to use.
  Fw().FailAllocation(1);
  EXPECT_EQ(NetMapInsertTail(&Map, &Key, nullptr), EFI_OUT_OF_RESOURCES);
  Fw().ClearAllocationFaults();
  EXPECT_EQ(Map.Count, 0u);
  EXPECT_TRUE(IsListEmpty(&Map.Used));
  EXPECT_TRUE(IsListEmpty(&Map.Recycled));
  EXPECT_TRUE(Fw().LeakFree());

  // A later one failing only shortens the batch.
  Fw().FailAllocation(4);
  EXPECT_EQ(NetMapInsertTail(&Map, &Key, nullptr), EFI_SUCCESS);
  Fw().ClearAllocationFaults();
  EXPECT_EQ(Map.Count, 1u);
  EXPECT_EQ(ListLength(&Map.Recycled), 2u);
  EXPECT_EQ(NetMapFind(&Map, &Key)->Key, &Key);
  NetMapClean(&Map);
}

}  // namespace
}  // namespace netlib_test
