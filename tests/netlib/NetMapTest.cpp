// The keyed map: batch refill, last-in first-out reuse, lookup order,
// removal during ForEach and cleaning.
#include "netlib/NetMap.h"
#include "runtime/List.h"
#include "tests/netlib/NetlibTestSupport.h"

namespace netlib_test {
namespace {

// Fixture that gives each test an initialized map and 200 distinct addresses to use as keys. The
// map matches keys by address, so the ints can all stay zero.
class NetMapTest : public NetlibTest {
 protected:
  void SetUp() override {
    NetlibTest::SetUp();
    NetMapInit(&Map);
  }
  // Undoes SetUp in reverse, emptying the map before the base fixture is torn down.
  // CleanFreesRecycledItems has already cleaned its map by then, so NetMapClean must also accept a
  // cleaned one.
  void TearDown() override {
    NetMapClean(&Map);
    EXPECT_EQ(Map.Count, 0u);
    EXPECT_TRUE(IsListEmpty(&Map.Used));
    EXPECT_TRUE(IsListEmpty(&Map.Recycled));
    NetlibTest::TearDown();
  }
  NetMap Map;
  int Keys[200] = {};
};

TEST_F(NetMapTest, RefillsInBatchesOf64) {
  uint64_t Before = Fw().AllocationCount();
  for (int Index = 0; Index < 65; Index++) {
    ASSERT_EQ(NetMapInsertTail(&Map, &Keys[Index], nullptr), EFI_SUCCESS);
  }
  // Each item is its own allocation: the first insert brings in 64 and the 65th, finding none
  // recycled, another 64. That makes 128, of which 65 are used and 63 wait.
  EXPECT_EQ(Fw().AllocationCount() - Before, 128u);
  EXPECT_EQ(Map.Count, 65u);
  EXPECT_EQ(ListLength(&Map.Used), 65u);
  EXPECT_EQ(ListLength(&Map.Recycled), 63u);
  EXPECT_EQ(NetMapGetCount(&Map), 65u);
}

TEST_F(NetMapTest, RemovedItemIsReusedFirst) {
  ASSERT_EQ(NetMapInsertTail(&Map, &Keys[0], &Keys[10]), EFI_SUCCESS);
  ASSERT_EQ(NetMapInsertTail(&Map, &Keys[1], &Keys[11]), EFI_SUCCESS);
  NetMapItem *Item = NetMapFind(&Map, &Keys[0]);
  ASSERT_NE(Item, nullptr);
  VOID *Value = nullptr;
  EXPECT_EQ(NetMapRemove(&Map, Item, &Value), &Keys[0]);
  EXPECT_EQ(Value, &Keys[10]);
  // Item may still be passed here because removal moves it to the recycled list instead of freeing
  // it.
  EXPECT_FALSE(NetItemInMap(&Map, Item));
  uint64_t Before = Fw().AllocationCount();
  ASSERT_EQ(NetMapInsertTail(&Map, &Keys[2], nullptr), EFI_SUCCESS);
  EXPECT_EQ(Fw().AllocationCount(), Before);
  // The same address shows last-in first-out reuse, since 62 never-used items of the batch were
  // waiting as well.
  EXPECT_EQ(NetMapFind(&Map, &Keys[2]), Item);
  EXPECT_TRUE(NetItemInMap(&Map, Item));
  // Insertion order: the older key comes first.
  EXPECT_EQ(NetMapTakeFirst(&Map, &Value), &Keys[1]);
  EXPECT_EQ(Value, &Keys[11]);
  EXPECT_EQ(NetMapTakeFirst(&Map, nullptr), &Keys[2]);
  EXPECT_TRUE(NetMapIsEmpty(&Map));
}

TEST_F(NetMapTest, DuplicateKeysAreFoundOldestFirst) {
  ASSERT_EQ(NetMapInsertTail(&Map, &Keys[0], &Keys[1]), EFI_SUCCESS);
  ASSERT_EQ(NetMapInsertTail(&Map, &Keys[0], &Keys[2]), EFI_SUCCESS);
  NetMapItem *First = NetMapFind(&Map, &Keys[0]);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First->Value, &Keys[1]);
  NetMapRemove(&Map, First, nullptr);
  NetMapItem *Second = NetMapFind(&Map, &Keys[0]);
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Second->Value, &Keys[2]);
  // Keys[5] holds the same zero as Keys[0], so a lookup comparing pointed-to values would wrongly
  // find the remaining item.
  EXPECT_EQ(NetMapFind(&Map, &Keys[5]), nullptr);
}

struct WalkLog {
  int Calls = 0;
  int FailAt = -1;
};

// Removal relinks the visited item into the recycled list, so NetMapForEach must have its next
// entry before making this call.
EFI_STATUS EFIAPI RemoveEach(NetMap *Map, NetMapItem *Item, VOID *Context) {
  static_cast<WalkLog *>(Context)->Calls++;
  NetMapRemove(Map, Item, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FailOnSecond(NetMap *Map, NetMapItem *Item, VOID *Context) {
  auto *Log = static_cast<WalkLog *>(Context);
  Log->Calls++;
  return Log->Calls == 2 ? EFI_ABORTED : EFI_SUCCESS;
}

TEST_F(NetMapTest, ForEachMayRemoveTheCurrentItem) {
  for (int Index = 0; Index < 5; Index++) {
    ASSERT_EQ(NetMapInsertTail(&Map, &Keys[Index], nullptr), EFI_SUCCESS);
  }
  WalkLog Log;
  EXPECT_EQ(NetMapForEach(&Map, RemoveEach, &Log), EFI_SUCCESS);
  EXPECT_EQ(Log.Calls, 5);
  EXPECT_TRUE(NetMapIsEmpty(&Map));
  EXPECT_TRUE(IsListEmpty(&Map.Used));

  WalkLog Empty;
  EXPECT_EQ(NetMapForEach(&Map, RemoveEach, &Empty), EFI_SUCCESS);
  EXPECT_EQ(Empty.Calls, 0);
}

TEST_F(NetMapTest, ForEachStopsAtFirstError) {
  for (int Index = 0; Index < 4; Index++) {
    ASSERT_EQ(NetMapInsertTail(&Map, &Keys[Index], nullptr), EFI_SUCCESS);
  }
  WalkLog Log;
  EXPECT_EQ(NetMapForEach(&Map, FailOnSecond, &Log), EFI_ABORTED);
  EXPECT_EQ(Log.Calls, 2);
  // The failed walk visited two of the four items, and this callback removes none, so the count is
  // unchanged.
  EXPECT_EQ(Map.Count, 4u);
}

TEST_F(NetMapTest, CleanFreesRecycledItems) {
  for (int Index = 0; Index < 3; Index++) {
    ASSERT_EQ(NetMapInsertTail(&Map, &Keys[Index], nullptr), EFI_SUCCESS);
  }
  while (!NetMapIsEmpty(&Map)) {
    NetMapTakeFirst(&Map, nullptr);
  }
  // The 61 items never used plus the 3 taken back make up the whole batch.
  EXPECT_EQ(ListLength(&Map.Recycled), 64u);
  NetMapClean(&Map);
  EXPECT_EQ(Map.Count, 0u);
  EXPECT_TRUE(Fw().LeakFree()) << Fw().LeakReport();
}

}  // namespace
}  // namespace netlib_test
