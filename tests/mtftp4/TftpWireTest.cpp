// The TFTP packet layer and option negotiation of the MTFTP4 driver, byte
// by byte: what a server may send and what the driver writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mtftp4/TftpOption.h"
#include "mtftp4/TftpPacket.h"
#include "tests/mtftp4/TftpTestPackets.h"

namespace {

using namespace tftptest;

// Built from the iterator range, so NULs inside a packet are kept; a constructor from a C string
// would stop at the first one, often the high byte of the opcode.
std::string Text(const Bytes &B) { return std::string(B.begin(), B.end()); }

// Each row is a raw packet with what the classifier must read from it: the opcode, the 16-bit
// number after it and the length of the rest. Types without such a number report 0, and their body
// starts right after the opcode, at offset 2 instead of 4.
TEST(TftpPacketTest, ClassifyChecksTheLengthOfEachOpcode) {
  struct Case {
    const char *Name;
    Bytes Packet;
    bool Valid;
    // Rows that must be refused leave these at their defaults, because the loop compares them only
    // for valid packets.
    uint16_t Opcode = 0, Number = 0;
    uint32_t BodyLength = 0;
  } Cases[] = {
      {"empty", {}, false},
      {"one byte", {0}, false},
      {"opcode 0", {0, 0, 0, 1}, false},
      {"opcode 10", {0, 10, 0, 1}, false},
      {"DATA without its block", {0, 3, 0}, false},
      {"DATA, empty block", {0, 3, 0x12, 0x34}, true, 3, 0x1234, 0},
      {"DATA, 3 bytes", {0, 3, 0xFF, 0xFF, 1, 2, 3}, true, 3, 0xFFFF, 3},
      {"ACK", {0, 4, 0, 0}, true, 4, 0, 0},
      {"ACK cut short", {0, 4, 0}, false},
      {"ERROR without text or terminator", {0, 5, 0, 1}, true, 5, 1, 0},
      {"ERROR with text", Packet(5, Z("\0\2no\0")), true, 5, 2, 3},
      {"OACK without options", {0, 6}, true, 6, 0, 0},
      {"RRQ", Packet(1, Z("f\0octet\0")), true, 1, 0, 8},
      {"DIR", {0, 7}, true, 7, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TftpPacketView View{};
    // The first row's data() may be null with a length of 0, so the length has to be judged before
    // a byte is read. Comparing with FALSE turns the BOOLEAN into the bool of the table.
    ASSERT_EQ(C.Valid, TftpClassify(C.Packet.data(), static_cast<UINT32>(C.Packet.size()), &View) != FALSE);
    if (C.Valid) {
      EXPECT_EQ(C.Opcode, View.Opcode);
      EXPECT_EQ(C.Number, View.Number);
      EXPECT_EQ(C.BodyLength, View.BodyLength);
      // The body must run to the packet's last byte, so its start is counted back from the end.
      // The RRQ row has 10 bytes and a body of 8, which gives offset 2; the DATA row with 3 bytes
      // of payload has 7 in all, which gives offset 4.
      EXPECT_EQ(C.Packet.data() + C.Packet.size() - C.BodyLength, View.Body);
    }
  }
}

// A well-formed body is parsed up to three times: without an array to check it and count its
// pairs, with just enough room, and with room for one pair too few. A malformed one must already
// fail in the counting call.
TEST(TftpPacketTest, OptionPairsAreWholeStringsWithNames) {
  struct Case {
    const char *Name;
    std::string Body;
    EFI_STATUS Status;
    std::vector<std::pair<std::string, std::string>> Pairs;
  } Cases[] = {
      {"none", "", EFI_SUCCESS, {}},
      {"two", Z("tsize\0" "42\0" "blksize\0" "1468\0"), EFI_SUCCESS, {{"tsize", "42"}, {"blksize", "1468"}}},
      {"an empty value", Z("x\0\0"), EFI_SUCCESS, {{"x", ""}}},
      {"an empty name", Z("\0" "1\0"), EFI_PROTOCOL_ERROR, {}},
      {"a name without its terminator", "tsize", EFI_PROTOCOL_ERROR, {}},
      {"a name without a value", Z("tsize\0"), EFI_PROTOCOL_ERROR, {}},
      {"a value without its terminator", Z("tsize\0" "42"), EFI_PROTOCOL_ERROR, {}},
      {"a second pair cut short", Z("a\0" "1\0" "b"), EFI_PROTOCOL_ERROR, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Body(C.Body.begin(), C.Body.end());
    // A value no row expects, so that the row without options passes only if the parser writes 0.
    UINT32 Count = 99;
    EXPECT_EQ(C.Status, TftpParseOptionPairs(Body.data(), static_cast<UINT32>(Body.size()), nullptr, 0, &Count));
    if (C.Status != EFI_SUCCESS) {
      continue;
    }
    ASSERT_EQ(C.Pairs.size(), Count);
    // The extra element keeps data() from being null when there are no pairs; the parser is still
    // told of Count elements only.
    std::vector<EFI_MTFTP4_OPTION> Options(Count + 1);
    ASSERT_EQ(EFI_SUCCESS, TftpParseOptionPairs(Body.data(), static_cast<UINT32>(Body.size()), Options.data(),
                                                Count, &Count));
    for (size_t N = 0; N < C.Pairs.size(); N++) {
      EXPECT_EQ(C.Pairs[N].first, reinterpret_cast<const char *>(Options[N].OptionStr));
      EXPECT_EQ(C.Pairs[N].second, reinterpret_cast<const char *>(Options[N].ValueStr));
    }
    // For the row without options, Count - 1 would wrap to the largest UINT32 and offer room that
    // is not there. For the row with two pairs the room passed is 1.
    if (Count != 0) {
      EXPECT_EQ(EFI_BUFFER_TOO_SMALL, TftpParseOptionPairs(Body.data(), static_cast<UINT32>(Body.size()),
                                                           Options.data(), Count - 1, &Count));
    }
  }
}

TEST(TftpPacketTest, ErrorTextIsCutToItsRoomAndTerminated) {
  uint8_t Out[10];
  // With this filler a terminator that was not written would show as 0xEE instead of 0.
  std::memset(Out, 0xEE, sizeof(Out));
  // Ten bytes hold the 4-byte header, five characters and the NUL, so the text is cut after the
  // blank in "file ".
  ASSERT_EQ(10u, TftpBuildError(3, "file larger than the buffer", Out, sizeof(Out)));
  EXPECT_EQ(Text(Packet(5, Z("\0\3" "file \0"))), std::string(reinterpret_cast<char *>(Out), 10));
  // A null text still gives the header and a NUL. Out[4] held the 'f' of the call before, so the 0
  // checked next must have been written by this one.
  ASSERT_EQ(5u, TftpBuildError(0, nullptr, Out, sizeof(Out)));
  EXPECT_EQ(0, Out[4]);
  ASSERT_EQ(4u, TftpBuildAck(0xABCD, Out));
  EXPECT_EQ((Bytes{0, 4, 0xAB, 0xCD}), Bytes(Out, Out + 4));
}

// An unknown name gives EFI_UNSUPPORTED only if the rest of the list is well formed: in the last
// row the bad blksize behind it decides the result.
TEST(TftpOptionTest, RequestListsAreCheckedBeforeAnyIsRefused) {
  struct Case {
    const char *Name;
    std::vector<std::pair<std::string, std::string>> Pairs;
    EFI_STATUS Status;
    // One bit for each option: by the rows below 0x1 is blksize, 0x4 tsize and 0x8 windowsize,
    // which leaves 0x2 for timeout in the 0xF of all four.
    uint32_t Present = 0;
    uint64_t Block = 0, Window = 0;
  } Cases[] = {
      {"all four", {{"blksize", "1468"}, {"timeout", "2"}, {"tsize", "0"}, {"windowsize", "8"}}, EFI_SUCCESS, 0xF, 1468, 8},
      {"names in any case", {{"BlkSize", "8"}, {"WINDOWSIZE", "1"}}, EFI_SUCCESS, 0x9, 8, 1},
      {"the largest block", {{"blksize", "65464"}}, EFI_SUCCESS, 0x1, 65464, 0},
      {"a window above the bound is lowered", {{"windowsize", "65535"}}, EFI_SUCCESS, 0x8, 0, kTftpMaxWindowSize},
      {"tsize of 2^64 - 1", {{"tsize", "18446744073709551615"}}, EFI_SUCCESS, 0x4, 0, 0},
      {"tsize of 2^64", {{"tsize", "18446744073709551616"}}, EFI_INVALID_PARAMETER},
      {"a block of 7", {{"blksize", "7"}}, EFI_INVALID_PARAMETER},
      {"a block of 65465", {{"blksize", "65465"}}, EFI_INVALID_PARAMETER},
      {"a timeout of 0", {{"timeout", "0"}}, EFI_INVALID_PARAMETER},
      {"a timeout of 256", {{"timeout", "256"}}, EFI_INVALID_PARAMETER},
      {"a window of 0", {{"windowsize", "0"}}, EFI_INVALID_PARAMETER},
      {"not a number", {{"blksize", "512k"}}, EFI_INVALID_PARAMETER},
      {"an empty value", {{"tsize", ""}}, EFI_INVALID_PARAMETER},
      {"a sign", {{"tsize", "+1"}}, EFI_INVALID_PARAMETER},
      {"twice in two cases", {{"blksize", "512"}, {"BLKSIZE", "512"}}, EFI_INVALID_PARAMETER},
      {"an empty name", {{"", "1"}}, EFI_INVALID_PARAMETER},
      {"unknown", {{"rollover", "0"}}, EFI_UNSUPPORTED},
      {"recognised, not offered", {{"multicast", ""}}, EFI_UNSUPPORTED},
      {"unknown before a malformed one", {{"rollover", "0"}, {"blksize", "x"}}, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The list's entries point into texts that L owns, so L has to live until the parser has
    // returned.
    OptionList L(C.Pairs);
    TftpOptions Options{};
    EXPECT_EQ(C.Status, TftpParseRequestOptions(L.List.data(), static_cast<UINT32>(L.List.size()), &Options));
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(C.Present, Options.Present);
      EXPECT_EQ(C.Block, Options.Value[TftpOptionBlockSize]);
      // The window is lowered while the list is parsed, so the value stored is already the bound
      // and not the 65535 asked for.
      EXPECT_EQ(C.Window, Options.Value[TftpOptionWindowSize]);
    }
  }
  TftpOptions Options{};
  // Tested apart from the table, since OptionList gives every entry a name pointer that is not
  // null.
  EFI_MTFTP4_OPTION Null = {nullptr, reinterpret_cast<UINT8 *>(const_cast<char *>("1"))};
  EXPECT_EQ(EFI_INVALID_PARAMETER, TftpParseRequestOptions(&Null, 1, &Options));
  EXPECT_EQ(EFI_INVALID_PARAMETER, TftpParseRequestOptions(nullptr, 1, &Options));
  // A null list is accepted only together with a count of 0.
  EXPECT_EQ(EFI_SUCCESS, TftpParseRequestOptions(nullptr, 0, &Options));
  EXPECT_EQ(0u, Options.Present);
}

TEST(TftpOptionTest, RequestsAreWrittenInFullAndNeverPast512Bytes) {
  OptionList L({{"WindowSize", "100"}, {"tsize", "0"}, {"blksize", "01468"}});
  TftpOptions Options{};
  ASSERT_EQ(EFI_SUCCESS, TftpParseRequestOptions(L.List.data(), 3, &Options));
  // Larger than 512 bytes, so that the refusal at the end comes from the builder's own limit and
  // not from the size of this buffer.
  uint8_t Out[600];
  UINT32 Length = 0;
  ASSERT_EQ(EFI_SUCCESS, TftpBuildRequest(EFI_MTFTP4_OPCODE_RRQ, reinterpret_cast<const UINT8 *>("boot/Image"),
                                          nullptr, Options, Out, sizeof(Out), &Length));
  // Known names in the driver's spelling and order, values as numbers.
  EXPECT_EQ(Text(Packet(1, Z("boot/Image\0octet\0blksize\0" "1468\0tsize\0" "0\0windowsize\0" "64\0"))),
            std::string(reinterpret_cast<char *>(Out), Length));

  TftpOptions None{};
  std::string Name(512 - 2 - 1 - 6, 'f');  // opcode, the name's NUL, "octet" and its NUL
  // The name has 503 characters: 2 + 503 + 1 + 6 makes exactly 512 bytes, the longest request
  // allowed.
  ASSERT_EQ(EFI_SUCCESS, TftpBuildRequest(EFI_MTFTP4_OPCODE_WRQ, reinterpret_cast<const UINT8 *>(Name.c_str()),
                                          reinterpret_cast<const UINT8 *>("octet"), None, Out, sizeof(Out), &Length));
  EXPECT_EQ(512u, Length);
  Name.push_back('f');
  // One character more makes 513 bytes. The mode is null here, but it still takes the room of
  // "octet", which the builder writes in its place.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
            TftpBuildRequest(EFI_MTFTP4_OPCODE_WRQ, reinterpret_cast<const UINT8 *>(Name.c_str()), nullptr, None, Out,
                             sizeof(Out), &Length));
}

TEST(TftpOptionTest, AnAcknowledgementGrantsOnlyWhatWasAskedWithinItsTerms) {
  OptionList L({{"blksize", "1468"}, {"timeout", "2"}, {"tsize", "0"}, {"windowsize", "8"}});
  TftpOptions Asked{};
  ASSERT_EQ(EFI_SUCCESS, TftpParseRequestOptions(L.List.data(), 4, &Asked));
  struct Case {
    const char *Name;
    std::string Body;
    // Decides how tsize is judged: for a read the server may answer the 0 asked with any number,
    // such as 9999, while for a write it must repeat the number sent.
    bool Write;
    EFI_STATUS Status;
    uint32_t Present = 0;
  } Cases[] = {
      {"nothing", "", false, EFI_SUCCESS, 0},
      {"all, the block and window lowered",
       Z("blksize\0" "512\0timeout\0" "2\0tsize\0" "9999\0windowsize\0" "4\0"), false, EFI_SUCCESS, 0xF},
      {"names in any case", Z("TSIZE\0" "1\0"), false, EFI_SUCCESS, 0x4},
      {"a larger block", Z("blksize\0" "1469\0"), false, EFI_PROTOCOL_ERROR},
      {"a block below 8", Z("blksize\0" "7\0"), false, EFI_PROTOCOL_ERROR},
      {"a larger window", Z("windowsize\0" "9\0"), false, EFI_PROTOCOL_ERROR},
      {"a window of 0", Z("windowsize\0" "0\0"), false, EFI_PROTOCOL_ERROR},
      {"another timeout", Z("timeout\0" "3\0"), false, EFI_PROTOCOL_ERROR},
      {"a size that is no number", Z("tsize\0" "-1\0"), false, EFI_PROTOCOL_ERROR},
      {"a write's size changed", Z("tsize\0" "5\0"), true, EFI_PROTOCOL_ERROR},
      {"a write's size repeated", Z("tsize\0" "0\0"), true, EFI_SUCCESS, 0x4},
      {"twice", Z("tsize\0" "1\0tsize\0" "1\0"), false, EFI_PROTOCOL_ERROR},
      {"unknown", Z("rollover\0" "1\0"), false, EFI_PROTOCOL_ERROR},
      {"malformed", Z("tsize\0" "1"), false, EFI_PROTOCOL_ERROR},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes Body(C.Body.begin(), C.Body.end());
    TftpOptions Granted{};
    EXPECT_EQ(C.Status, TftpNegotiate(Asked, C.Write, Body.data(), static_cast<UINT32>(Body.size()), &Granted));
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(C.Present, Granted.Present);
    }
  }
  OptionList Some({{"tsize", "0"}});
  TftpOptions OnlySize{};
  ASSERT_EQ(EFI_SUCCESS, TftpParseRequestOptions(Some.List.data(), 1, &OnlySize));
  // A block of 512 is granted in the table above, where 1468 was asked for; here it must fail only
  // because the request held no blksize.
  Bytes Block = {'b', 'l', 'k', 's', 'i', 'z', 'e', 0, '5', '1', '2', 0};
  TftpOptions Granted{};
  EXPECT_EQ(EFI_PROTOCOL_ERROR, TftpNegotiate(OnlySize, FALSE, Block.data(), static_cast<UINT32>(Block.size()), &Granted))
      << "an option that was not asked for";
}

}  // namespace
