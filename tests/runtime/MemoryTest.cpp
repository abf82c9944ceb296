#include <gtest/gtest.h>

#include "runtime/Memory.h"

TEST(Memory, CopyHandlesOverlapBothWays) {
  struct Case {
    int Source, Destination, Length;
  } Cases[] = {{0, 4, 10}, {4, 0, 10}, {3, 3, 5}, {0, 16, 16}, {2, 3, 0}};
  for (const Case &C : Cases) {
    UINT8 Buffer[32], Expected[32];
    for (int Index = 0; Index < 32; Index++) {
      Buffer[Index] = Expected[Index] = (UINT8)(Index * 7 + 1);
    }
    memmove(Expected + C.Destination, Expected + C.Source, C.Length);
    CopyMem(Buffer + C.Destination, Buffer + C.Source, C.Length);
    EXPECT_EQ(0, memcmp(Buffer, Expected, sizeof(Buffer))) << C.Source << "->" << C.Destination;
  }
}

TEST(Memory, CompareOrdersByFirstDifference) {
  const UINT8 A[] = {1, 2, 3}, B[] = {1, 2, 4};
  EXPECT_LT(CompareMem(A, B, 3), 0);
  EXPECT_GT(CompareMem(B, A, 3), 0);
  EXPECT_EQ(CompareMem(A, B, 2), 0);
  EXPECT_EQ(CompareMem(A, B, 0), 0);
}
