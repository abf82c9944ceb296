/*
 * Exercises pool reallocation and page allocation on the fake firmware, whose counts of live
 * blocks and pages reveal leaks and early frees. A test can also make pool allocation fail through
 * FailPoolAfter.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/Pool.h"
#include "tests/runtime/FakeFirmware.h"

namespace {

class Pool : public RuntimeTest {};

TEST_F(Pool, ReallocateKeepsContentAndOldBufferOnFailure) {
  auto *Buffer = static_cast<UINT8 *>(AllocatePool(4));
  ASSERT_NE(Buffer, nullptr);
  memcpy(Buffer, "abcd", 4);
  auto *Grown = static_cast<UINT8 *>(ReallocatePool(4, 8, Buffer));
  ASSERT_NE(Grown, nullptr);
  EXPECT_EQ(memcmp(Grown, "abcd\0\0\0\0", 8), 0);
  EXPECT_EQ(Fw.LivePool(), 1u) << "old buffer freed";

  // Zero makes the next pool allocation fail; -1 lifts that again.
  Fw.FailPoolAfter = 0;
  EXPECT_EQ(ReallocatePool(8, 16, Grown), nullptr);
  Fw.FailPoolAfter = -1;
  EXPECT_EQ(Fw.Pool.count(Grown), 1u) << "old buffer kept on failure";
  auto *Shrunk = static_cast<UINT8 *>(ReallocatePool(8, 2, Grown));
  ASSERT_NE(Shrunk, nullptr);
  EXPECT_EQ(memcmp(Shrunk, "ab", 2), 0);
  FreePool(Shrunk);
  // A null old buffer makes this a plain allocation.
  void *Fresh = ReallocatePool(0, 3, nullptr);
  ASSERT_NE(Fresh, nullptr);
  FreePool(Fresh);
}

TEST_F(Pool, PagesByTypeAndAlignment) {
  // Occupy the first page so that the arena start is not a lucky fit.
  VOID *Blocker = AllocatePages(1);
  ASSERT_NE(Blocker, nullptr);
  for (UINTN Alignment : {0x1000ull, 0x4000ull, 0x10000ull}) {
    VOID *Pages = AllocateAlignedPages(3, Alignment);
    ASSERT_NE(Pages, nullptr) << Alignment;
    EXPECT_EQ((UINTN)Pages % Alignment, 0u) << Alignment;
    // Four pages are the blocker plus the three requested, so whatever was taken to reach the
    // alignment has gone back.
    EXPECT_EQ(Fw.LivePages(), 4u) << "slack returned for " << Alignment;
    FreePages(Pages, 3);
  }
  // Refused in turn: an alignment that is not a power of two, one smaller than a page, and a
  // request for no pages.
  EXPECT_EQ(AllocateAlignedPages(1, 0x3000), nullptr);
  EXPECT_EQ(AllocateAlignedPages(1, 0x800), nullptr);
  EXPECT_EQ(AllocateAlignedPages(0, 0x1000), nullptr);

  // Two pages past the blocker is free again, since the loop returned its pages.
  EFI_PHYSICAL_ADDRESS Wanted = (UINTN)Blocker + 2 * EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS Address = Wanted;
  ASSERT_EQ(AllocatePagesOfType(AllocateAddress, EfiLoaderData, 2, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address, Wanted);
  EFI_PHYSICAL_ADDRESS Taken = Wanted;
  EXPECT_EQ(AllocatePagesOfType(AllocateAddress, EfiLoaderData, 1, &Taken), EFI_NOT_FOUND);
  EXPECT_EQ(Taken, Wanted) << "unchanged on failure";
  EXPECT_EQ(AllocatePagesOfType(AllocateAnyPages, EfiLoaderData, 1, nullptr), EFI_INVALID_PARAMETER);
  FreePages((VOID *)(UINTN)Address, 2);
  FreePages(Blocker, 1);
}

}  // namespace
