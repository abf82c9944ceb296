// The pool of reused datapath records: the most recent spare first, the
// capacity a taker needs, the bounds on what is kept, a second give
// refused, and a closed pool that goes with its last record.

#include <gtest/gtest.h>

#include <vector>

#include "hostfw/Fixture.h"
#include "ravonet/Ip4Pool.h"
#include "runtime/Pool.h"

namespace {

struct Record {
  Ip4PoolEntry Entry;
  int Id;
};

std::vector<int> Destroyed;

VOID DestroyRecord(Ip4PoolEntry *Entry) {
  Record *R = BASE_CR(Entry, Record, Entry);
  Destroyed.push_back(R->Id);
  FreePool(R);
}

class Ip4PoolTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RuntimeInitialize(Fw->SystemTable());
    Destroyed.clear();
  }

  // A new record holding Capacity, out of Pool.
  static Record *Make(Ip4Pool *Pool, int Id, UINT32 Capacity = 0) {
    auto *R = static_cast<Record *>(AllocatePool(sizeof(Record)));
    EXPECT_NE(R, nullptr);
    R->Id = Id;
    Ip4PoolAdd(Pool, &R->Entry, Capacity);
    return R;
  }
  static int IdOf(Ip4PoolEntry *Entry) { return Entry == nullptr ? 0 : BASE_CR(Entry, Record, Entry)->Id; }
};

TEST_F(Ip4PoolTest, TakesTheMostRecentSpareThatHoldsEnough) {
  Ip4Pool *Pool = Ip4PoolCreate(4, 64, DestroyRecord);
  ASSERT_NE(Pool, nullptr);
  EXPECT_EQ(Ip4PoolTake(Pool, 0), nullptr);
  Record *Small = Make(Pool, 1, 4);
  Record *Large = Make(Pool, 2, 16);
  EXPECT_EQ(Pool->Out, 2u);
  EXPECT_TRUE(Ip4PoolGive(&Large->Entry));
  EXPECT_TRUE(Ip4PoolGive(&Small->Entry));  // first on the list now
  EXPECT_EQ(Pool->FreeCount, 2u);
  EXPECT_EQ(Pool->Out, 0u);

  EXPECT_EQ(IdOf(Ip4PoolTake(Pool, 8)), 2);  // past the first spare, too small
  EXPECT_EQ(IdOf(Ip4PoolTake(Pool, 8)), 0);
  EXPECT_EQ(IdOf(Ip4PoolTake(Pool, 2)), 1);  // the first spare fits
  EXPECT_EQ(Pool->Out, 2u);
  EXPECT_EQ(Pool->FreeCount, 0u);
  // Given back twice: refused, nothing changes.
  EXPECT_TRUE(Ip4PoolGive(&Small->Entry));
  EXPECT_FALSE(Ip4PoolGive(&Small->Entry));
  EXPECT_EQ(Pool->FreeCount, 1u);
  EXPECT_EQ(Pool->Out, 1u);
  EXPECT_TRUE(Ip4PoolGive(&Large->Entry));
  Ip4PoolClose(Pool);
  EXPECT_EQ(Destroyed, (std::vector<int>{2, 1}));
}

TEST_F(Ip4PoolTest, KeepsNoMoreThanItsBoundsAndGoesWithItsLastRecordOnceClosed) {
  Ip4Pool *Pool = Ip4PoolCreate(2, 4, DestroyRecord);
  ASSERT_NE(Pool, nullptr);
  Record *Records[4] = {Make(Pool, 1), Make(Pool, 2), Make(Pool, 3), Make(Pool, 4, 8)};
  EXPECT_TRUE(Ip4PoolGive(&Records[3]->Entry));  // holds more than the pool keeps
  EXPECT_EQ(Destroyed, (std::vector<int>{4}));
  EXPECT_TRUE(Ip4PoolGive(&Records[0]->Entry));
  EXPECT_TRUE(Ip4PoolGive(&Records[1]->Entry));
  EXPECT_TRUE(Ip4PoolGive(&Records[2]->Entry));  // two spares kept already
  EXPECT_EQ(Destroyed, (std::vector<int>{4, 3}));
  EXPECT_EQ(Pool->FreeCount, 2u);

  // Closed with one record out: the spares go now, the pool with that one.
  Record *Held = BASE_CR(Ip4PoolTake(Pool, 0), Record, Entry);
  Ip4PoolClose(Pool);
  EXPECT_EQ(Destroyed.size(), 3u);
  EXPECT_TRUE(Ip4PoolGive(&Held->Entry));  // not kept: destroyed, and the pool freed
  EXPECT_EQ(Destroyed.size(), 4u);
  // The fixture's leak check sees the pool gone.
}

}  // namespace
