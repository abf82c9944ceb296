/*
 * Builds a list of three stack items and checks its order, its length and a removal made during a
 * walk.
 */
#include <gtest/gtest.h>

#include "runtime/List.h"

namespace {
// Link is not the first member, so BASE_CR has to subtract its offset.
struct Item {
  int Value;
  LIST_ENTRY Link;
};
}  // namespace

TEST(List, InsertRemoveAndWalk) {
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  EXPECT_TRUE(IsListEmpty(&Head));
  Item Items[3] = {{1, {}}, {2, {}}, {3, {}}};
  InsertTailList(&Head, &Items[1].Link);
  InsertHeadList(&Head, &Items[0].Link);
  InsertTailList(&Head, &Items[2].Link);
  EXPECT_EQ(ListLength(&Head), 3u);

  int Expected = 1;
  LIST_FOR_EACH(Entry, &Head) { EXPECT_EQ(BASE_CR(Entry, Item, Link)->Value, Expected++); }

  // Next must be fetched before the removal, because the removed entry then points to itself.
  LIST_FOR_EACH_SAFE(Entry, Next, &Head) {
    if (BASE_CR(Entry, Item, Link)->Value == 2) {
      RemoveEntryList(Entry);
    }
  }
  // The removed entry is left self-linked: an empty list of its own.
  EXPECT_TRUE(IsListEmpty(&Items[1].Link));
  EXPECT_EQ(Items[1].Link.BackLink, &Items[1].Link);
  EXPECT_EQ(NET_LIST_HEAD(&Head, Item, Link)->Value, 1);
  EXPECT_EQ(NET_LIST_TAIL(&Head, Item, Link)->Value, 3);
}
