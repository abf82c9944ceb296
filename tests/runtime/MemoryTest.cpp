/*
 * Compares the copy, fill and compare primitives with the host's C library or with a byte-by-byte
 * expectation. The broad sweeps run over alignments and lengths with guard bytes around the
 * target, while the exact-size heap blocks let a sanitizer see accesses that guard bytes cannot
 * reveal, such as stray reads. PatternByte supplies the data for most of the sweeps, so a byte
 * that lands in the wrong place shows up as a wrong value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/Memory.h"

// The case 0 to 4 needs a copy that runs from the end, 4 to 0 one that runs from the start. The
// others cover identical ranges, adjacent ranges that finish exactly at byte 32, and an empty
// copy.
TEST(Memory, CopyHandlesOverlapBothWays) {
  struct Case {
    int Source, Destination, Length;
  } Cases[] = {{0, 4, 10}, {4, 0, 10}, {3, 3, 5}, {0, 16, 16}, {2, 3, 0}};
  for (const Case &C : Cases) {
    UINT8 Buffer[32], Expected[32];
    for (int Index = 0; Index < 32; Index++) {
      // The largest value is 31 * 7 + 1 = 218, so the 32 bytes are distinct and no shift goes
      // unnoticed.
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
  // The arrays differ only at index 2, which a length of 2 leaves out.
  EXPECT_EQ(CompareMem(A, B, 2), 0);
  EXPECT_EQ(CompareMem(A, B, 0), 0);
}

namespace {

// Every alignment of both ends (two words' worth) and lengths across the
// byte, word and unrolled paths of each primitive.
constexpr int kOffsets = 16;
constexpr int kMaxLength = 80;

// The factor 13 is odd, so values repeat only after 256 indexes. The largest buffer filled here
// has 128 bytes, which makes its bytes distinct.
UINT8 PatternByte(int Index) { return (UINT8)(Index * 13 + 5); }

}  // namespace

TEST(Memory, CopyMatchesMemmoveForEveryAlignmentAndOverlap) {
  // This is 128 bytes. The furthest range starts at 31 and is 80 long, ending before byte 111, so
  // at least 17 bytes behind it act as a guard.
  constexpr int kSpan = 2 * kOffsets + kMaxLength + 16;
  for (int From = 0; From < 2 * kOffsets; From++) {
    for (int To = 0; To < 2 * kOffsets; To++) {
      for (int Length = 0; Length <= kMaxLength; Length++) {
        // Within one buffer: overlapping either way, or apart.
        alignas(16) UINT8 Buffer[kSpan], Expected[kSpan];
        for (int Index = 0; Index < kSpan; Index++) {
          Buffer[Index] = Expected[Index] = PatternByte(Index);
        }
        memmove(Expected + To, Expected + From, Length);
        EXPECT_EQ(Buffer + To, CopyMem(Buffer + To, Buffer + From, Length));
        // The whole buffer is compared, not just the target range, so stray writes count too. The
        // assertion stops at the first mismatch instead of reporting up to 82944 combinations.
        ASSERT_EQ(0, memcmp(Buffer, Expected, kSpan)) << From << " -> " << To << ", " << Length << " bytes";
        // Between two buffers, neighbours untouched.
        alignas(16) UINT8 Source[kSpan], Target[kSpan];
        for (int Index = 0; Index < kSpan; Index++) {
          Source[Index] = PatternByte(Index);
          Target[Index] = 0xEE;
        }
        CopyMem(Target + To, Source + From, Length);
        for (int Index = 0; Index < kSpan; Index++) {
          // Maps a target index back to its source index: with From 3 and To 5, target byte 6 must
          // hold source byte 4.
          UINT8 Want = (Index >= To && Index < To + Length) ? PatternByte(From + Index - To) : 0xEE;
          ASSERT_EQ(Want, Target[Index]) << From << " -> " << To << ", " << Length << " bytes, at " << Index;
        }
      }
    }
  }
}

// Sources and destinations that end (or start) exactly at the end (start)
// of their allocation: a sanitizer build reports any access past either
// edge, which the aligned word loads must never make.
TEST(Memory, CopyReadsAndWritesOnlyItsRanges) {
  for (int Skew = 0; Skew < 8; Skew++) {
    for (int Length = 1; Length <= 64; Length++) {
      std::vector<UINT8> Reference(Length);
      for (int Index = 0; Index < Length; Index++) {
        Reference[Index] = PatternByte(Index);
      }
      // Source at the end of its block, destination at the start of its own.
      auto *SourceBlock = static_cast<UINT8 *>(malloc(Length + Skew));
      // The 8 extra bytes let the second copy start at offset 8 and finish exactly at the block's
      // end.
      auto *TargetBlock = static_cast<UINT8 *>(malloc(Length + 8));
      // Skew shifts the source's alignment while its last byte stays the last byte of the block.
      UINT8 *Source = SourceBlock + Skew;
      memcpy(Source, Reference.data(), Length);
      CopyMem(TargetBlock, Source, Length);
      // A non-fatal check, so the blocks are still freed after a mismatch.
      EXPECT_EQ(0, memcmp(TargetBlock, Reference.data(), Length)) << Skew << ", " << Length;
      // Source at the start, destination at the end of its block.
      memcpy(SourceBlock, Reference.data(), Length);
      CopyMem(TargetBlock + 8, SourceBlock, Length);
      EXPECT_EQ(0, memcmp(TargetBlock + 8, Reference.data(), Length)) << Skew << ", " << Length;
      free(SourceBlock);
      free(TargetBlock);
      // Overlapping moves inside one exact block, both ways.
      auto *Block = static_cast<UINT8 *>(malloc(Length + Skew));
      std::vector<UINT8> Expected(Length + Skew);
      for (int Index = 0; Index < Length + Skew; Index++) {
        Block[Index] = Expected[Index] = PatternByte(Index);
      }
      // The ranges overlap only while Skew is below Length; a Skew of 0 copies a block onto
      // itself.
      memmove(Expected.data() + Skew, Expected.data(), Length);
      CopyMem(Block + Skew, Block, Length);
      EXPECT_EQ(0, memcmp(Block, Expected.data(), Length + Skew)) << "up " << Skew << ", " << Length;
      // Continues from the result of the upward move, which both buffers have had applied.
      memmove(Expected.data(), Expected.data() + Skew, Length);
      CopyMem(Block, Block + Skew, Length);
      EXPECT_EQ(0, memcmp(Block, Expected.data(), Length + Skew)) << "down " << Skew << ", " << Length;
      free(Block);
    }
  }
}

TEST(Memory, SetFillsExactlyItsRange) {
  constexpr int kSpan = kOffsets + kMaxLength + 8;
  for (UINT8 Value : {0x00, 0x5A, 0x80, 0xFF}) {
    for (int Offset = 0; Offset < kOffsets; Offset++) {
      for (int Length = 0; Length <= kMaxLength; Length++) {
        alignas(16) UINT8 Buffer[kSpan];
        // The background 0x11 differs from the four fill values, so both a missed byte and an
        // overrun are visible.
        memset(Buffer, 0x11, kSpan);
        // SetMem takes the length before the value, the reverse of memset.
        EXPECT_EQ(Buffer + Offset, SetMem(Buffer + Offset, Length, Value));
        for (int Index = 0; Index < kSpan; Index++) {
          UINT8 Want = (Index >= Offset && Index < Offset + Length) ? Value : 0x11;
          ASSERT_EQ(Want, Buffer[Index]) << (int)Value << " at " << Offset << ", " << Length << " bytes";
        }
      }
    }
  }
  // An exact block: no store past its end.
  for (int Length = 1; Length <= 40; Length++) {
    auto *Block = static_cast<UINT8 *>(malloc(Length));
    ZeroMem(Block, Length);
    EXPECT_EQ(std::vector<UINT8>(Length, 0), std::vector<UINT8>(Block, Block + Length));
    free(Block);
  }
}

TEST(Memory, CompareFindsTheFirstDifferenceAtEveryAlignment) {
  constexpr int kSpan = kOffsets + kMaxLength;
  for (int OffsetA = 0; OffsetA < kOffsets; OffsetA++) {
    for (int OffsetB = 0; OffsetB < kOffsets; OffsetB++) {
      // Lengths go up by 1 to 24 and then by 7, which lands exactly on 80.
      for (int Length = 0; Length <= kMaxLength; Length += (Length < 24 ? 1 : 7)) {
        alignas(16) UINT8 A[kSpan], B[kSpan];
        for (int Index = 0; Index < Length; Index++) {
          A[OffsetA + Index] = B[OffsetB + Index] = PatternByte(Index);
        }
        ASSERT_EQ(0, CompareMem(A + OffsetA, B + OffsetB, Length)) << OffsetA << "/" << OffsetB << ", " << Length;
        // A difference at each position, with a later one that must not count.
        for (int At = 0; At < Length; At++) {
          UINT8 Saved = B[OffsetB + At];
          B[OffsetB + At] = (UINT8)(Saved + 3);
          if (At + 1 < Length) {
            A[OffsetA + At + 1] ^= 0x40;
          }
          // The exact difference of the unsigned bytes is expected, not just its sign. At position
          // 0 the bytes are 5 and 8, giving -3, and the swapped call must give 3.
          INTN Want = (INTN)A[OffsetA + At] - (INTN)B[OffsetB + At];
          ASSERT_EQ(Want, CompareMem(A + OffsetA, B + OffsetB, Length))
              << OffsetA << "/" << OffsetB << ", " << Length << " bytes, differing at " << At;
          ASSERT_EQ(-Want, CompareMem(B + OffsetB, A + OffsetA, Length));
          if (At + 1 < Length) {
            // Flipping the same bit again restores A, so the next position starts from equal
            // ranges.
            A[OffsetA + At + 1] ^= 0x40;
          }
          B[OffsetB + At] = Saved;
        }
      }
    }
  }
}
