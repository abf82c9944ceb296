// The Internet checksum: the fixed examples, and the fast sum against a plain
// 16-bit reference over random lengths, alignments and contents.
#include <cstring>
#include <random>

#include "netlib/NetBufferOps.h"
#include "netlib/NetChecksum.h"
#include "tests/netlib/NetlibTestSupport.h"

namespace netlib_test {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the examples are written for a little-endian host");

// The plain definition: 16-bit words in memory order into a 32-bit
// accumulator, a trailing byte padded with zero, folded at the end.
UINT16 Reference32(const UINT8 *Bulk, size_t Len) {
  uint32_t Sum = 0;
  size_t Index = 0;
  for (; Index + 1 < Len; Index += 2) {
    uint16_t Word;
    std::memcpy(&Word, Bulk + Index, 2);
    Sum += Word;
  }
  if (Index < Len) {
    const UINT8 Last[2] = {Bulk[Index], 0};
    uint16_t Word;
    std::memcpy(&Word, Last, 2);
    Sum += Word;
  }
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return (UINT16)Sum;
}

// The same with an accumulator that cannot overflow.
UINT16 Reference64(const UINT8 *Bulk, size_t Len) {
  uint64_t Sum = 0;
  for (size_t Index = 0; Index < Len; Index += 2) {
    const UINT8 Word[2] = {Bulk[Index], Index + 1 < Len ? Bulk[Index + 1] : (UINT8)0};
    uint16_t Value;
    std::memcpy(&Value, Word, 2);
    Sum += Value;
  }
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return (UINT16)Sum;
}

using NetChecksumTest = NetlibTest;

TEST_F(NetChecksumTest, Examples) {
  const UINT8 Header[] = {0x45, 0x00, 0x00, 0x1C};
  EXPECT_EQ(NetBlockChecksum(Header, 4), 0x1C45);
  const UINT8 Odd[] = {0xAB};
  EXPECT_EQ(NetBlockChecksum(Odd, 1), 0x00AB);
  EXPECT_EQ(NetBlockChecksum(Odd, 0), 0x0000);

  // An IPv4 header with a correct checksum field sums to 0xFFFF.
  const UINT8 Ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                      0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  EXPECT_EQ(NetBlockChecksum(Ip, sizeof(Ip)), 0xFFFF);

  struct AddCase {
    UINT16 A, B, Sum;
  };
  const AddCase Adds[] = {{0xFFFF, 0x0001, 0x0001}, {0, 0, 0},
                          {0xFFFF, 0, 0xFFFF},      {0x8000, 0x8000, 0x0001},
                          {0xFFFF, 0xFFFF, 0xFFFF}, {0x1234, 0x0101, 0x1335}};
  for (const AddCase &C : Adds) {
    EXPECT_EQ(NetChecksumAdd(C.A, C.B), C.Sum) << std::hex << C.A << "+" << C.B;
  }
}

// Zero only for all-zero data, 0xFFFF for any other multiple of 0xFFFF.
TEST_F(NetChecksumTest, ZeroAndAllOnesStayDistinct) {
  std::vector<UINT8> Data(1031, 0);
  for (size_t Offset = 0; Offset < 8; Offset++) {
    EXPECT_EQ(NetBlockChecksum(Data.data() + Offset, 1000), 0x0000);
  }
  std::fill(Data.begin(), Data.end(), 0xFF);
  for (size_t Offset = 0; Offset < 8; Offset++) {
    EXPECT_EQ(NetBlockChecksum(Data.data() + Offset, 1000), 0xFFFF);
    EXPECT_EQ(NetBlockChecksum(Data.data() + Offset, 1001), 0x00FF);  // the padded last byte
  }
}

TEST_F(NetChecksumTest, MatchesReferenceOverRandomInput) {
  std::mt19937 Random(20240607);
  std::vector<UINT8> Data(70000 + 16);
  for (int Round = 0; Round < 3000; Round++) {
    size_t Len = (Round % 50 == 0) ? Random() % 70000 : Random() % 2100;
    size_t Offset = Random() % 16;
    // Mostly random bytes; some rounds of runs of 0x00 or 0xFF that push
    // the sum to its edges.
    int Kind = Random() % 4;
    for (size_t Index = 0; Index < Len + Offset; Index++) {
      UINT8 Byte = (UINT8)Random();
      if (Kind == 1) {
        Byte = (Random() % 64 == 0) ? Byte : 0xFF;
      } else if (Kind == 2) {
        Byte = (Random() % 64 == 0) ? Byte : 0x00;
      }
      Data[Index] = Byte;
    }
    const UINT8 *Bulk = Data.data() + Offset;
    ASSERT_EQ(NetBlockChecksum(Bulk, (UINT32)Len), Reference32(Bulk, Len))
        << "round " << Round << " length " << Len << " offset " << Offset;
  }
}

// Past 128 KiB a 32-bit accumulator loses carries; the sum must not.
TEST_F(NetChecksumTest, LongBlocksKeepEveryCarry) {
  std::vector<UINT8> Data(300001, 0xFF);
  Data[5] = 0x12;
  for (size_t Offset = 0; Offset < 2; Offset++) {
    const UINT8 *Bulk = Data.data() + Offset;
    size_t Len = Data.size() - Offset;
    ASSERT_NE(Reference32(Bulk, Len), Reference64(Bulk, Len)) << "the case must overflow 32 bits";
    EXPECT_EQ(NetBlockChecksum(Bulk, (UINT32)Len), Reference64(Bulk, Len));
  }
}

// A buffer split anywhere, odd places and empty blocks included, sums as
// the same bytes in one block.
TEST_F(NetChecksumTest, BufferSumEqualsBlockSum) {
  std::mt19937 Random(77);
  for (int Round = 0; Round < 300; Round++) {
    std::vector<uint32_t> Sizes;
    size_t Blocks = 1 + Random() % 6;
    for (size_t Index = 0; Index < Blocks; Index++) {
      Sizes.push_back(Random() % 5 == 0 ? 0 : Random() % 400);
    }
    ExternalData Ext(Sizes);
    for (auto &Block : Ext.Blocks) {
      for (auto &Byte : Block) {
        Byte = (UINT8)Random();
      }
    }
    std::vector<UINT8> Flat;
    for (size_t Index = 0; Index < Sizes.size(); Index++) {
      Flat.insert(Flat.end(), Ext.Blocks[Index].begin(), Ext.Blocks[Index].begin() + Sizes[Index]);
    }
    FreeRecord Record;
    NetBuffer *Nbuf =
        NetBufferFromFragments(Ext.Table.data(), (UINT32)Ext.Table.size(), 60, 0, CountingFree, &Record);
    ASSERT_NE(Nbuf, nullptr);
    EXPECT_EQ(NetBufferChecksum(Nbuf), Reference32(Flat.data(), Flat.size())) << "round " << Round;
    NetBufferRelease(Nbuf);
  }
}

}  // namespace
}  // namespace netlib_test
