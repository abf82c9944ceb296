// The ledger's address table against a reference map, through enough adds,
// quarantines and releases to grow it and to wrap probe runs around.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "hostfw/PoolLedger.h"

namespace hostfw {
namespace {

TEST(PoolLedger, FindsEveryBlockThroughGrowthAndDeletion) {
  PoolLedger Ledger;
  std::map<void *, uint64_t> Live;  // block -> sequence
  std::vector<void *> Order;        // quarantined, oldest first
  std::mt19937_64 Random(7);
  // Addresses 16 bytes apart collide in runs, as heap blocks do.
  auto Address = [](uint64_t N) { return reinterpret_cast<void *>(0x100000 + 16 * N); };
  uint64_t Sequence = 0;
  for (int Step = 0; Step < 20000; Step++) {
    uint64_t Pick = Random() % 4096;
    void *Block = Address(Pick);
    PoolLedger::Record *R = Ledger.Find(Block);
    bool Known = Live.count(Block) != 0;
    bool Held = std::find(Order.begin(), Order.end(), Block) != Order.end();
    ASSERT_EQ(R != nullptr, Known || Held) << "step " << Step;
    if (R == nullptr) {
      Ledger.Add(Block, 8, 4, ++Sequence, 0, nullptr, nullptr);
      Live[Block] = Sequence;
    } else if (!R->Freed) {
      ASSERT_EQ(R->Sequence, Live[Block]);
      if (Random() % 2 == 0) {
        Ledger.Quarantine(R);
        Order.push_back(Block);
      } else {
        Ledger.Release(R);
      }
      Live.erase(Block);
    }
    if (Order.size() > 64) {
      PoolLedger::Record *Oldest = Ledger.OldestQuarantined();
      ASSERT_NE(Oldest, nullptr);
      ASSERT_EQ(Oldest->Block, Order.front());
      Ledger.Release(Oldest);
      Order.erase(Order.begin());
    }
    ASSERT_EQ(Ledger.LiveCount(), Live.size());
    ASSERT_EQ(Ledger.QuarantinedBytes(), 8 * Order.size());
  }
  for (const auto &[Block, Seq] : Live) {
    PoolLedger::Record *R = Ledger.Find(Block);
    ASSERT_NE(R, nullptr);
    EXPECT_EQ(R->Sequence, Seq);
  }
  EXPECT_EQ(Ledger.Find(Address(5000)), nullptr);
}

}  // namespace
}  // namespace hostfw
