/*
 * Checks the formatted-print routines in their 16-bit and 8-bit forms. The conversions and flags
 * run from one table of small functions, each formatting into a buffer that a loop compares with
 * UTF-8 text. Status names, truncation, mixed character widths and length counting follow, without
 * any firmware. The console and pool tests run on a FakeFirmware, whose teardown check fails a
 * test that leaves a pool block or page behind. Buffer sizes are given in bytes, while results
 * count characters without the NUL.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/Pool.h"
#include "runtime/Print.h"
#include "tests/runtime/FakeFirmware.h"

namespace {

// One row of the conversion table. Format hides the whole call behind a common signature, because
// the rows differ in the number and types of their arguments. Line is the row's own source line,
// printed on failure since all rows are compared by the same two checks.
struct UnicodeCase {
  const char *Expected;
  UINTN (*Format)(CHAR16 *Buffer, UINTN Size);
  int Line;
};

// The lambda captures nothing, so it converts to the plain function pointer in UnicodeCase.
// Arguments must therefore be constants or names at namespace scope, as kGuid is. __LINE__ gives
// the line of the row that uses the macro.
#define UCASE(Expected, ...)                                                                \
  UnicodeCase {                                                                             \
    Expected, [](CHAR16 *B, UINTN S) { return UnicodeSPrint(B, S, __VA_ARGS__); }, __LINE__ \
  }

// The first three fields print as numbers and the last eight bytes in array order, giving
// 12345678-9ABC-DEF0-0102-0304A5B6C7D8.
constexpr EFI_GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0xA5, 0xB6, 0xC7, 0xD8}};

// Some rows fix less obvious rules. Zero padding goes after the sign, so -42 under %05d is -0042,
// and a minus flag cancels it. A status without a name prints as hex digits, 80000000000000C8 for
// error 200 and 42 for 0x42. An unknown conversion such as %q, and a lone % at the end, are copied
// through.
TEST(Print, EachConversionAndFlag) {
  const UnicodeCase Cases[] = {
      UCASE("0", u"%d", 0),
      UCASE("-42", u"%d", -42),
      UCASE("-2147483648", u"%d", (INT32)0x80000000),
      UCASE("-1", u"%i", -1),
      UCASE("4294967295", u"%u", 0xFFFFFFFFu),
      UCASE("beef", u"%x", 0xBEEFu),
      UCASE("BEEF", u"%X", 0xBEEFu),
      UCASE("ffffffff", u"%x", -1),
      UCASE("123456789abcdef", u"%lx", 0x123456789ABCDEFull),
      UCASE("123456789ABCDEF", u"%lX", 0x123456789ABCDEFull),
      UCASE("-9223372036854775808", u"%ld", (INT64)0x8000000000000000ull),
      UCASE("18446744073709551615", u"%lu", ~0ull),
      UCASE("0000000000000ABC", u"%016LX", 0xABCull),
      UCASE("00000260", u"%08x", 0x260),
      UCASE("   42|", u"%5d|", 42),
      UCASE("42   |", u"%-5d|", 42),
      UCASE("-0042", u"%05d", -42),
      UCASE("42   |", u"%-05d|", 42),
      UCASE("+7 |  7", u"%+d | % d", 7, 7),
      UCASE("     7", u"%*d", 6, 7),
      UCASE("ab   |", u"%-*s|", 5, u"ab"),
      UCASE("00042", u"%.5d", 42),
      UCASE("1,234,567", u"%,d", 1234567),
      UCASE("999", u"%,d", 999),
      UCASE("-1,234", u"%,d", -1234),
      UCASE("18,446,744,073,709,551,615", u"%,lu", ~0ull),
      UCASE("0000000000001234", u"%p", (void *)0x1234),
      UCASE("A", u"%c", u'A'),
      UCASE("\xE2\x98\xBA", u"%c", (CHAR16)0x263A),
      UCASE("  x", u"%3c", u'x'),
      UCASE("abc", u"%s", u"abc"),
      UCASE("abc", u"%S", u"abc"),
      UCASE("  abc|abc  |", u"%5s|%-5s|", u"abc", u"abc"),
      UCASE("ab", u"%.2s", u"abc"),
      UCASE("<null string>", u"%s", (const CHAR16 *)nullptr),
      UCASE("ascii", u"%a", "ascii"),
      UCASE("  hi", u"%4a", "hi"),
      UCASE("12345678-9ABC-DEF0-0102-0304A5B6C7D8", u"%g", &kGuid),
      UCASE("<null guid>", u"%g", (const EFI_GUID *)nullptr),
      UCASE("Success", u"%r", EFI_SUCCESS),
      UCASE("Volume Corrupt", u"%r", EFI_VOLUME_CORRUPTED),
      UCASE("80000000000000C8", u"%r", ENCODE_ERROR(200)),
      UCASE("42", u"%r", (EFI_STATUS)0x42),
      UCASE("Not Found           |", u"%-20r|", EFI_NOT_FOUND),
      UCASE("100%", u"%d%%", 100),
      UCASE("10.0.0.1", u"%d.%d.%d.%d", 10, 0, 0, 1),
      UCASE("%q%", u"%q%"),
      UCASE("a 5 b 6 c ff", u"a %d b %ld c %x", 5, (INT64)6, 255u),
  };
  for (const UnicodeCase &Case : Cases) {
    CHAR16 Buffer[128];
    UINTN Count = Case.Format(Buffer, sizeof(Buffer));
    EXPECT_EQ(Narrow(Buffer), Case.Expected) << "case at line " << Case.Line;
    // The returned count must match the characters before the first NUL, so a NUL written inside
    // the text would show here too.
    EXPECT_EQ(Count, std::u16string(Buffer).size()) << "case at line " << Case.Line;
  }
}

TEST(Print, StatusNames) {
  const std::pair<EFI_STATUS, const char *> Names[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WRITE_PROTECTED, "Write Protected"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
      {EFI_VOLUME_FULL, "Volume Full"},
      {EFI_NO_MEDIA, "No Media"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_NO_RESPONSE, "No Response"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_ABORTED, "Aborted"},
      {EFI_ICMP_ERROR, "ICMP Error"},
      {EFI_TFTP_ERROR, "TFTP Error"},
      {EFI_PROTOCOL_ERROR, "Protocol Error"},
      {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
      {EFI_SECURITY_VIOLATION, "Security Violation"},
      {EFI_CRC_ERROR, "CRC Error"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_INVALID_LANGUAGE, "Invalid Language"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EFI_IP_ADDRESS_CONFLICT, "IP Address Conflict"},
      {EFI_HTTP_ERROR, "HTTP Error"},
      {EFI_NETWORK_UNREACHABLE, "Network Unreachable"},
      {EFI_PORT_UNREACHABLE, "Port Unreachable"},
      {EFI_CONNECTION_REFUSED, "Connection Refused"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
      {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_WARN_FILE_SYSTEM, "Warning File System"},
      {EFI_WARN_RESET_REQUIRED, "Warning Reset Required"},
  };
  for (const auto &[Status, Name] : Names) {
    CHAR8 Buffer[64];
    AsciiSPrint(Buffer, sizeof(Buffer), "%r", Status);
    EXPECT_STREQ(Buffer, Name) << std::hex << Status;
  }
  // The codes between the named ones have no name.
  CHAR8 Buffer[64];
  // 29 is 0x1D, and ENCODE_ERROR sets the top bit, so the fallback text has all 16 digits.
  AsciiSPrint(Buffer, sizeof(Buffer), "%r", ENCODE_ERROR(29));
  EXPECT_STREQ(Buffer, "800000000000001D");
}

TEST(Print, TruncatesAtBufferSizeAndTerminates) {
  CHAR16 Buffer[16];
  // A filler that no expected text contains, so that a write past the given size can be told from
  // output.
  for (CHAR16 &C : Buffer) C = u'#';
  EXPECT_EQ(UnicodeSPrint(Buffer, 8, u"abcdefgh"), 3u);  // 4 characters: 3 and the NUL
  EXPECT_EQ(Narrow(Buffer), "abc");
  EXPECT_EQ(Buffer[4], u'#') << "wrote past the buffer";

  EXPECT_EQ(UnicodeSPrint(Buffer, 7, u"%d", 123456), 2u);  // an odd size rounds down
  EXPECT_EQ(Narrow(Buffer), "12");

  // Two bytes hold one character, and that one goes to the NUL.
  EXPECT_EQ(UnicodeSPrint(Buffer, 2, u"%s", u"xyz"), 0u);
  EXPECT_EQ(Buffer[0], 0);

  Buffer[0] = u'#';
  EXPECT_EQ(UnicodeSPrint(Buffer, 1, u"x"), 0u);  // no room even for the NUL
  EXPECT_EQ(Buffer[0], u'#');
  EXPECT_EQ(UnicodeSPrint(nullptr, 100, u"x"), 0u);

  CHAR8 Ascii[8];
  for (CHAR8 &C : Ascii) C = '#';
  // The output stops inside %a after three characters. The result is what was stored, not the
  // length the full text would have needed.
  EXPECT_EQ(AsciiSPrint(Ascii, 4, "%a-%g", "hello", &kGuid), 3u);
  EXPECT_STREQ(Ascii, "hel");
  EXPECT_EQ(Ascii[4], '#');
  // Width padding is cut as well.
  EXPECT_EQ(AsciiSPrint(Ascii, 6, "%10d", 1), 5u);
  // The full text is nine spaces and the digit; the five characters that fit are all padding.
  EXPECT_STREQ(Ascii, "     ");
}

TEST(Print, AsciiAndMixedForms) {
  CHAR8 Ascii[64];
  // Wide, narrow and single-character arguments meet in an 8-bit buffer. The parts are 5 + 1 + 6 +
  // 1 + 1 + 1 + 8 = 23 characters.
  EXPECT_EQ(AsciiSPrint(Ascii, sizeof(Ascii), "%s|%a|%c|%08X", u"wide\x263A", "narrow", u'z', 0xC0FFEEu),
            23u);
  EXPECT_STREQ(Ascii, "wide?|narrow|z|00C0FFEE");  // no ASCII form for U+263A
  CHAR16 Wide16[64];
  EXPECT_EQ(UnicodeSPrintAsciiFormat(Wide16, sizeof(Wide16), "%a=%d", "x", 3), 3u);
  EXPECT_EQ(Narrow(Wide16), "x=3");
  EXPECT_EQ(AsciiSPrintUnicodeFormat(Ascii, sizeof(Ascii), u"%s %r", u"status", EFI_ABORTED), 14u);
  EXPECT_STREQ(Ascii, "status Aborted");
}

// SPrintLength takes a va_list, so this wrapper starts and ends one around the call and lets the
// test pass plain arguments.
UINTN LengthOf(const CHAR16 *Format, ...) {
  va_list Marker;
  va_start(Marker, Format);
  UINTN Length = SPrintLength(Format, Marker);
  va_end(Marker);
  return Length;
}

TEST(Print, LengthCountsWithoutWriting) {
  // 29 characters of text, 6 for the space, parenthesis and "MAC:", 12 digits and the closing
  // parenthesis make 48.
  EXPECT_EQ(LengthOf(u"%s (MAC:%s)", u"Configure network parameters.", u"020000AB12CD"), 48u);
  EXPECT_EQ(LengthOf(u"%016LX", 1ull), 16u);
}

class PrintConsole : public RuntimeTest {};

TEST_F(PrintConsole, PrintWritesWholeTextToConsole) {
  std::u16string Long(600, u'x');  // longer than any fixed buffer
  EXPECT_EQ(Print(u"Linux boot loader error - %r.\r\n", EFI_VOLUME_CORRUPTED), 43u);
  EXPECT_EQ(Print(u"%s", Long.c_str()), 600u);
  EXPECT_EQ(AsciiPrint("%a %d\n", "n", 5), 4u);
  // The three outputs must follow one another in call order with nothing added or cut: 43 + 600 +
  // 4 characters.
  EXPECT_EQ(Fw.Console, u"Linux boot loader error - Volume Corrupt.\r\n" + Long + u"n 5\n");
}

TEST_F(PrintConsole, CatSPrintAppendsIntoNewPool) {
  CHAR16 *First = CatSPrint(nullptr, u"%s", u"abc");
  ASSERT_NE(First, nullptr);
  CHAR16 *Second = CatSPrint(First, u"-%d-%a", 42, "z");
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Narrow(First), "abc");  // left alone
  EXPECT_EQ(Narrow(Second), "abc-42-z");
  // CatSPrint does not free its first argument, so both blocks are the caller's; leaving either
  // would fail the fixture's pool check.
  FreePool(First);
  FreePool(Second);
  // Makes the next pool allocation fail: CatSPrint then returns null and Print reports 0
  // characters.
  Fw.FailPoolAfter = 0;
  EXPECT_EQ(CatSPrint(nullptr, u"x"), nullptr);
  EXPECT_EQ(Print(u"x"), 0u);
}

}  // namespace
