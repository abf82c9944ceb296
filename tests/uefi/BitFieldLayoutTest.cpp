// Bit-field records must put their fields exactly where the wire and
// package formats have them; static_assert cannot see bit positions.
#include <gtest/gtest.h>
#include <string.h>

#include "uefi/Hii.h"
#include "uefi/Ip4.h"
#include "uefi/PxeBaseCode.h"

namespace {

// Compares only the first N bytes, with N taken from the braced list, so a test can name just the
// bytes its bit fields occupy.
template <typename T, size_t N>
void ExpectBytes(const T &Record, const UINT8 (&Expected)[N]) {
  static_assert(sizeof(T) >= N);
  EXPECT_EQ(0, memcmp(&Record, Expected, N));
}

TEST(BitFieldLayout, HiiPackageHeaderLengthIsLow24BitsTypeIsTopByte) {
  EFI_HII_PACKAGE_HEADER Header = {};
  Header.Length = 0x123456;
  Header.Type = EFI_HII_PACKAGE_STRINGS;
  ExpectBytes(Header, {0x56, 0x34, 0x12, 0x04});

  // The reverse direction: 10 00 01 read low byte first gives 0x010010, and the fourth byte is the
  // type.
  const UINT8 Wire[] = {0x10, 0x00, 0x01, EFI_HII_PACKAGE_END};
  memcpy(&Header, Wire, sizeof(Wire));
  EXPECT_EQ(0x010010u, Header.Length);
  EXPECT_EQ(EFI_HII_PACKAGE_END, Header.Type);
}

TEST(BitFieldLayout, IfrOpHeaderScopeIsTopBitOfSecondByte) {
  EFI_IFR_OP_HEADER Header = {};
  Header.OpCode = EFI_IFR_FORM_SET_OP;
  Header.Length = sizeof(EFI_IFR_FORM_SET);
  Header.Scope = 1;
  // Length fills the low seven bits and Scope the eighth, so 39 with scope set is 0xA7.
  ExpectBytes(Header, {0x0E, 0x80 | 39});

  const UINT8 Wire[] = {EFI_IFR_END_OP, 0x02};
  memcpy(&Header, Wire, sizeof(Wire));
  EXPECT_EQ(EFI_IFR_END_OP, Header.OpCode);
  EXPECT_EQ(2, Header.Length);
  EXPECT_EQ(0, Header.Scope);
}

TEST(BitFieldLayout, Ip4HeaderVersionIsHighNibble) {
  // 20-byte header, TTL 64, UDP, 10.0.0.1 -> 10.0.0.2.
  const UINT8 Wire[20] = {0x46, 0x00, 0x00, 0x1C, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11,
                          0x00, 0x00, 10,   0,    0,    1,    10,   0,    0,    2};
  EFI_IP4_HEADER Header;
  memcpy(&Header, Wire, sizeof(Wire));
  EXPECT_EQ(6, Header.HeaderLength);
  EXPECT_EQ(4, Header.Version);
  EXPECT_EQ(64, Header.TimeToLive);
  EXPECT_EQ(17, Header.Protocol);
  EXPECT_EQ(2, Header.DestinationAddress.Addr[3]);

  // Rewriting the low nibble must leave the version alone, so 0x46 becomes 0x45.
  Header.HeaderLength = 5;
  ExpectBytes(Header, {0x45});
}

TEST(BitFieldLayout, PxeDhcpv6MessageTypeIsFirstByte) {
  EFI_PXE_BASE_CODE_DHCPV6_PACKET Packet = {};
  Packet.MessageType = 1;
  // The 24-bit ID is stored low byte first behind the type byte, so 0xABCDEF appears as EF CD AB.
  Packet.TransactionId = 0xABCDEF;
  ExpectBytes(Packet, {0x01, 0xEF, 0xCD, 0xAB});
}

}  // namespace
