// Route tables and the route cache: longest prefix over the chain, the
// cache's ownership and eviction, deletion purges, the EFI route array.

#include <gtest/gtest.h>

#include <vector>

#include "hostfw/Fixture.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Route.h"
#include "runtime/List.h"

namespace {

// Addresses are plain numbers with the first octet on top, so Ip(10, 0, 0, 1) is 0x0A000001 and
// masks, XOR and the modulo below work on them directly.
constexpr UINT32 Ip(unsigned A, unsigned B, unsigned C, unsigned D) {
  return (A << 24) | (B << 16) | (C << 8) | D;
}

class Ip4RouteTest : public hostfw::FirmwareTest {
 protected:
  void TearDown() override {
    // Creation order puts a chained default table before the table whose Next still points to it,
    // so a release that followed Next would meet a table already released here.
    for (Ip4RouteTable *Table : Tables) {
      Ip4RouteTableRelease(Table);
    }
    FirmwareTest::TearDown();
  }

  Ip4RouteTable *NewTable() {
    Ip4RouteTable *Table = Ip4RouteTableCreate();
    EXPECT_NE(Table, nullptr);
    Tables.push_back(Table);
    return Table;
  }

  // The next hop of a lookup, 0 when none; the caller's reference is dropped.
  UINT32 NextHop(Ip4RouteTable *Table, UINT32 Dest, UINT32 Src = 0) {
    Ip4RouteCacheEntry *Entry = Ip4RouteLookup(Table, Dest, Src, nullptr);
    if (Entry == nullptr) {
      return 0;
    }
    UINT32 Hop = Entry->NextHop;
    Ip4RouteCacheEntryRelease(Entry);
    return Hop;
  }

  // Repeats the cache's hash, so it must change together with it. It counts whatever is in the
  // bucket, including other address pairs that land there, and leaves the order of the entries
  // alone.
  static size_t BucketLength(Ip4RouteTable *Table, UINT32 Dest, UINT32 Src) {
    return ListLength(&Table->Cache.Buckets[(Dest ^ Src) % kIp4RouteCacheBuckets]);
  }

  std::vector<Ip4RouteTable *> Tables;
};

// A lookup tells a missing route from a cache entry it could not make.
TEST_F(Ip4RouteTest, LookupSaysWhetherNoRouteOrNoMemory) {
  Ip4RouteTable *Table = NewTable();
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0), EFI_SUCCESS);
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(Ip4RouteLookup(Table, Ip(11, 0, 0, 1), 0, &Status), nullptr);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  Fw->FailAllocation(1);
  EXPECT_EQ(Ip4RouteLookup(Table, Ip(10, 0, 0, 1), 0, &Status), nullptr);
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  Ip4RouteCacheEntry *Entry = Ip4RouteLookup(Table, Ip(10, 0, 0, 1), 0, &Status);
  ASSERT_NE(Entry, nullptr);
  EXPECT_EQ(Status, EFI_SUCCESS);
  Ip4RouteCacheEntryRelease(Entry);
}

TEST_F(Ip4RouteTest, LongestPrefixWinsAndDirectRoutesGiveTheDestination) {
  Ip4RouteTable *Table = NewTable();
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), 0), EFI_SUCCESS);
  EXPECT_EQ(Table->EntryCount, 2u);
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 2, 3)), Ip(10, 1, 2, 3));
  EXPECT_EQ(NextHop(Table, Ip(10, 2, 0, 1)), Ip(10, 0, 0, 1));
  EXPECT_EQ(NextHop(Table, Ip(11, 0, 0, 1)), 0u);  // no route
}

TEST_F(Ip4RouteTest, ChainedDefaultTableAnswersIntoTheFirstTablesCache) {
  Ip4RouteTable *Default = NewTable();
  Ip4RouteTable *Instance = NewTable();
  Instance->Next = Default;
  ASSERT_EQ(Ip4RouteAdd(Default, 0, 0, Ip(192, 168, 1, 1)), EFI_SUCCESS);

  for (UINT32 Dest : {Ip(8, 8, 8, 8), Ip(172, 16, 0, 1), Ip(192, 168, 1, 77)}) {
    EXPECT_EQ(NextHop(Instance, Dest, Ip(192, 168, 1, 10)), Ip(192, 168, 1, 1));
    EXPECT_EQ(BucketLength(Instance, Dest, Ip(192, 168, 1, 10)), 1u);
    EXPECT_EQ(BucketLength(Default, Dest, Ip(192, 168, 1, 10)), 0u);
  }
  // The cached answer is held once by the bucket, once by a caller.
  Ip4RouteCacheEntry *Entry = Ip4RouteLookup(Instance, Ip(8, 8, 8, 8), Ip(192, 168, 1, 10), nullptr);
  ASSERT_NE(Entry, nullptr);
  EXPECT_EQ(Entry->RefCnt, 2);
  Ip4RouteCacheEntryRelease(Entry);
}

TEST_F(Ip4RouteTest, DuplicateRefusedAnotherGatewayAddedAndNewestWins) {
  Ip4RouteTable *Table = NewTable();
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)), EFI_SUCCESS);
  // Same network under the mask (host bits differ), same gateway.
  EXPECT_EQ(Ip4RouteAdd(Table, Ip(10, 9, 9, 9), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)), EFI_ACCESS_DENIED);
  // Network, mask and gateway together identify a route, so a new gateway makes a second entry.
  // Both are /8, and the tie goes to the one added last.
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 2)), EFI_SUCCESS);
  EXPECT_EQ(Table->EntryCount, 2u);
  EXPECT_EQ(NextHop(Table, Ip(10, 5, 5, 5)), Ip(10, 0, 0, 2));
}

TEST_F(Ip4RouteTest, DeletePurgesItsCachedAnswersButANewRouteDoesNot) {
  Ip4RouteTable *Table = NewTable();
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Table, 0, 0, Ip(192, 168, 1, 1)), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 1, 1)), Ip(10, 0, 0, 1));
  EXPECT_EQ(NextHop(Table, Ip(8, 8, 8, 8)), Ip(192, 168, 1, 1));

  // A more specific route leaves the cached destination alone.
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), Ip(10, 1, 0, 1)), EFI_SUCCESS);
  // The cache answers before the routes are searched, so the old /8 gateway is still returned
  // although the new /16 fits better.
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 1, 1)), Ip(10, 0, 0, 1));

  // Deleting the /8 purges 10.1.1.1 only; the next lookup searches again.
  ASSERT_EQ(Ip4RouteDelete(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)), EFI_SUCCESS);
  // Both lengths are taken before the next lookup, which would fill the purged bucket again.
  EXPECT_EQ(BucketLength(Table, Ip(10, 1, 1, 1), 0), 0u);
  EXPECT_EQ(BucketLength(Table, Ip(8, 8, 8, 8), 0), 1u);
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 1, 1)), Ip(10, 1, 0, 1));
  EXPECT_EQ(Ip4RouteDelete(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(10, 0, 0, 1)), EFI_NOT_FOUND);
  EXPECT_EQ(Table->EntryCount, 2u);
}

TEST_F(Ip4RouteTest, ACallersReferenceOutlivesTheCacheEntrysRemoval) {
  Ip4RouteTable *Table = NewTable();
  ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0), EFI_SUCCESS);
  Ip4RouteCacheEntry *Held = Ip4RouteLookup(Table, Ip(10, 3, 3, 3), 0, nullptr);
  ASSERT_NE(Held, nullptr);
  ASSERT_EQ(Ip4RouteDelete(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0), EFI_SUCCESS);
  EXPECT_EQ(Held->RefCnt, 1);
  EXPECT_EQ(Held->NextHop, Ip(10, 3, 3, 3));
  Ip4RouteCacheEntryRelease(Held);  // the leak check proves it went
}

TEST_F(Ip4RouteTest, ABucketKeepsThe63MostRecentlyLookedUp) {
  Ip4RouteTable *Table = NewTable();
  ASSERT_EQ(Ip4RouteAdd(Table, 0, 0, Ip(192, 168, 1, 1)), EFI_SUCCESS);
  // Dest ^ Src is the same for every pair: all 70 go to one bucket.
  const UINT32 Key = Ip(10, 0, 0, 0);
  for (UINT32 Index = 1; Index <= 70; Index++) {
    // The pair is (Key ^ Index, Index), whose XOR is always Key, so BucketLength(Table, Key, 0)
    // looks at the same bucket. Each Index is still a distinct pair and adds its own entry.
    EXPECT_EQ(NextHop(Table, Key ^ Index, Index), Ip(192, 168, 1, 1));
  }
  EXPECT_EQ(BucketLength(Table, Key, 0), 63u);
  // The oldest seven are gone, the rest are there.
  for (UINT32 Index = 1; Index <= 70; Index++) {
    // A find only searches the cache; a full lookup would recreate the evicted entries from the
    // default route. Going upwards keeps 8 the oldest and 9 the next, even when each hit moves its
    // entry to the front.
    Ip4RouteCacheEntry *Entry = Ip4RouteCacheFind(Table, Key ^ Index, Index);
    EXPECT_EQ(Entry != nullptr, Index > 7) << Index;
    if (Entry != nullptr) {
      Ip4RouteCacheEntryRelease(Entry);
    }
  }
  // A hit moves its entry to the front, so it survives the next eviction.
  EXPECT_EQ(NextHop(Table, Key ^ 8, 8), Ip(192, 168, 1, 1));
  // The bucket is full at 63, so this new entry pushes out the least recently used one. That is 9,
  // since 8 was just looked up.
  EXPECT_EQ(NextHop(Table, Key ^ 71, 71), Ip(192, 168, 1, 1));
  Ip4RouteCacheEntry *Kept = Ip4RouteCacheFind(Table, Key ^ 8, 8);
  EXPECT_NE(Kept, nullptr);
  if (Kept != nullptr) {
    Ip4RouteCacheEntryRelease(Kept);
  }
  Ip4RouteCacheEntry *Evicted = Ip4RouteCacheFind(Table, Key ^ 9, 9);
  EXPECT_EQ(Evicted, nullptr);
}

// The next hop as output asks for it (no reference, the front of a bucket
// answered inline) matches a lookup's, and leaves each bucket in the order
// lookups would: the same entries, most recently used first.
TEST_F(Ip4RouteTest, NextHopAnswersAsALookupAndKeepsTheSameOrder) {
  Ip4RouteTable *ByLookup = NewTable();
  Ip4RouteTable *ByNextHop = NewTable();
  for (Ip4RouteTable *Table : {ByLookup, ByNextHop}) {
    ASSERT_EQ(Ip4RouteAdd(Table, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 0), EFI_SUCCESS);
    ASSERT_EQ(Ip4RouteAdd(Table, Ip(172, 16, 0, 0), Ip(255, 240, 0, 0), Ip(10, 0, 0, 254)), EFI_SUCCESS);
  }
  auto Order = [](Ip4RouteTable *Table, UINT32 Dest, UINT32 Src) {
    std::vector<std::pair<UINT32, UINT32>> Keys;
    LIST_FOR_EACH(Entry, &Table->Cache.Buckets[Ip4RouteCacheHash(Dest, Src)]) {
      const Ip4RouteCacheEntry *Cached = BASE_CR(Entry, Ip4RouteCacheEntry, Link);
      Keys.emplace_back(Cached->Dest, Cached->Src);
    }
    return Keys;
  };
  // One bucket (Dest ^ Src alike) past its bound, with hits at the front,
  // in the middle and of evicted entries, then a destination with no route.
  const UINT32 Key = Ip(10, 0, 0, 0);
  std::vector<UINT32> Steps;
  for (UINT32 Index = 1; Index <= 66; Index++) {
    Steps.push_back(Index);
  }
  for (UINT32 Index : {66u, 66u, 30u, 2u, 1u, 66u, 40u}) {
    Steps.push_back(Index);
  }
  for (UINT32 Index : Steps) {
    SCOPED_TRACE(Index);
    UINT32 Dest = Key ^ Index;
    UINT32 Hop = 0;
    ASSERT_EQ(Ip4RouteNextHop(ByNextHop, Dest, Index, &Hop), EFI_SUCCESS);
    EXPECT_EQ(Hop, NextHop(ByLookup, Dest, Index));
    EXPECT_EQ(Order(ByNextHop, Dest, Index), Order(ByLookup, Dest, Index));
  }
  UINT32 Hop = 0;
  EXPECT_EQ(Ip4RouteNextHop(ByNextHop, Ip(172, 20, 1, 1), 0, &Hop), EFI_SUCCESS);
  EXPECT_EQ(Hop, Ip(10, 0, 0, 254));
  EXPECT_EQ(Ip4RouteNextHop(ByNextHop, Ip(11, 0, 0, 1), 0, &Hop), EFI_NOT_FOUND);
  Fw->FailAllocation(1);
  EXPECT_EQ(Ip4RouteNextHop(ByNextHop, Ip(10, 9, 9, 9), 0, &Hop), EFI_OUT_OF_RESOURCES);
}

TEST_F(Ip4RouteTest, EfiRouteArrayIsLongestPrefixFirstInstanceBeforeDefault) {
  Ip4RouteTable *Default = NewTable();
  Ip4RouteTable *Own = NewTable();
  Own->Next = Default;
  ASSERT_EQ(Ip4RouteAdd(Default, Ip(192, 168, 1, 0), Ip(255, 255, 255, 0), 0), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Default, 0, 0, Ip(192, 168, 1, 1)), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Own, Ip(10, 1, 2, 3), Ip(255, 255, 255, 0), Ip(192, 168, 1, 2)), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteAdd(Own, Ip(10, 9, 9, 9), 0xFFFFFFFF, 0), EFI_SUCCESS);

  // Zeroed, so the first build finds no earlier array to replace.
  Ip4Instance Instance = {};
  Instance.InstanceRoutes = Own;
  ASSERT_EQ(Ip4RouteBuildEfiTable(&Instance), EFI_SUCCESS);
  ASSERT_EQ(Instance.RouteSnapshotCount, 4u);
  struct Row {
    UINT8 Subnet[4], Mask[4], Gateway[4];
  };
  const Row Expected[] = {
      {{10, 9, 9, 9}, {255, 255, 255, 255}, {0, 0, 0, 0}},
      {{10, 1, 2, 0}, {255, 255, 255, 0}, {192, 168, 1, 2}},  // masked, network order
      {{192, 168, 1, 0}, {255, 255, 255, 0}, {0, 0, 0, 0}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {192, 168, 1, 1}},
  };
  for (UINT32 Index = 0; Index < 4; Index++) {
    const EFI_IP4_ROUTE_TABLE &Got = Instance.RouteSnapshot[Index];
    EXPECT_EQ(0, memcmp(Got.SubnetAddress.Addr, Expected[Index].Subnet, 4)) << Index;
    EXPECT_EQ(0, memcmp(Got.SubnetMask.Addr, Expected[Index].Mask, 4)) << Index;
    EXPECT_EQ(0, memcmp(Got.GatewayAddress.Addr, Expected[Index].Gateway, 4)) << Index;
  }
  // A rebuild replaces the array; with no routes there is none.
  ASSERT_EQ(Ip4RouteDelete(Own, Ip(10, 9, 9, 9), 0xFFFFFFFF, 0), EFI_SUCCESS);
  ASSERT_EQ(Ip4RouteDelete(Own, Ip(10, 1, 2, 0), Ip(255, 255, 255, 0), Ip(192, 168, 1, 2)), EFI_SUCCESS);
  // Default's two routes would otherwise still be listed, and the array would not be empty.
  Own->Next = nullptr;
  ASSERT_EQ(Ip4RouteBuildEfiTable(&Instance), EFI_SUCCESS);
  EXPECT_EQ(Instance.RouteSnapshot, nullptr);
  EXPECT_EQ(Instance.RouteSnapshotCount, 0u);

  // Out of memory leaves the instance with no array.
  Own->Next = Default;
  // The chain is joined again first, because without routes there is no array to allocate and
  // nothing that could fail.
  Fw->FailAllocation(1);
  EXPECT_EQ(Ip4RouteBuildEfiTable(&Instance), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Instance.RouteSnapshot, nullptr);
}

}  // namespace
