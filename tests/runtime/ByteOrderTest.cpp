/*
 * Checks the runtime's byte-order helpers against the host's own htons and htonl and against byte
 * patterns written out by hand.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "runtime/ByteOrder.h"

TEST(ByteOrder, MatchesHostNetworkOrder) {
  EXPECT_EQ(HTONS(0x1234), htons(0x1234));
  EXPECT_EQ(HTONL(0xC0A80A0Cu), htonl(0xC0A80A0Cu));
  EXPECT_EQ(NTOHL(HTONL(0x01020304u)), 0x01020304u);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(SwapBytes16(0x00FF), 0xFF00);
}
