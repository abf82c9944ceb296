/*
 * Checks the byte-order macros, the swap functions and the unaligned big-endian loads and stores,
 * with the C library's htons, htonl, ntohs and ntohl as the independent reference.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/ByteOrder.h"

TEST(ByteOrder, MatchesHostNetworkOrder) {
  EXPECT_EQ(HTONS(0x1234), htons(0x1234));
  EXPECT_EQ(HTONL(0xC0A80A0Cu), htonl(0xC0A80A0Cu));
  EXPECT_EQ(NTOHL(HTONL(0x01020304u)), 0x01020304u);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(SwapBytes16(0x00FF), 0xFF00);
}

TEST(ByteOrder, BigEndianLoadsAndStoresAtAnyOffset) {
  for (size_t Offset = 0; Offset < 4; Offset++) {
    SCOPED_TRACE(Offset);
    uint8_t Bytes[8];
    std::memset(Bytes, 0x5A, sizeof(Bytes));
    StoreBe32(Bytes + Offset, 0xC0A80A0Cu);
    uint32_t Wire;
    std::memcpy(&Wire, Bytes + Offset, 4);
    EXPECT_EQ(ntohl(Wire), 0xC0A80A0Cu);
    EXPECT_EQ(LoadBe32(Bytes + Offset), 0xC0A80A0Cu);
    // The 16-bit store lands on the two middle bytes of the field, one past its start: C0 A8 0A 0C
    // becomes C0 81 00 0C, which the last 32-bit load reads back.
    StoreBe16(Bytes + Offset + 1, 0x8100);
    uint16_t Wire16;
    std::memcpy(&Wire16, Bytes + Offset + 1, 2);
    EXPECT_EQ(ntohs(Wire16), 0x8100);
    EXPECT_EQ(LoadBe16(Bytes + Offset + 1), 0x8100);
    EXPECT_EQ(LoadBe32(Bytes + Offset), 0xC081000Cu);
    // Neither store reaches past its field.
    for (size_t Index = 0; Index < sizeof(Bytes); Index++) {
      if (Index < Offset || Index >= Offset + 4) {
        EXPECT_EQ(Bytes[Index], 0x5A) << Index;
      }
    }
  }
}
