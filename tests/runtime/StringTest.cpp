/*
 * Checks the string routines for 16-bit and 8-bit strings: length, comparison, search,
 * size-checked copy and concatenation, number parsing and conversion between the widths. The
 * size-checked functions are driven to exactly full and one past it, and after several failures
 * the destination is compared to see that it was left alone. Only the duplicating functions need
 * the pool, so they alone run on the firmware fixture.
 */
#include <gtest/gtest.h>

#include "runtime/Pool.h"
#include "runtime/String.h"
#include "tests/runtime/FakeFirmware.h"

namespace {

TEST(String, LengthSizeAndCompare) {
  EXPECT_EQ(StrLen(u""), 0u);
  EXPECT_EQ(StrLen(u"abc"), 3u);
  // Three characters and the NUL at two bytes each: 4 * 2 = 8.
  EXPECT_EQ(StrSize(u"abc"), 8u);
  EXPECT_EQ(AsciiStrSize("abc"), 4u);
  EXPECT_EQ(StrnLenS(u"abcdef", 4), 4u);
  EXPECT_EQ(StrnLenS(nullptr, 4), 0u);

  struct Case {
    const CHAR16 *A, *B;
    int Sign;
    int SignNoCase;
  } Cases[] = {
      {u"abc", u"abc", 0, 0}, {u"abc", u"abd", -1, -1}, {u"abd", u"abc", 1, 1}, {u"ab", u"abc", -1, -1},
      {u"abc", u"ab", 1, 1},  {u"ABC", u"abc", -1, 0},  {u"", u"", 0, 0},       {u"\xFFFF", u"a", 1, 1},
  };
  // Only the direction is compared, so the rows hold whatever difference the functions return.
  auto Sign = [](INTN Value) { return Value < 0 ? -1 : Value > 0 ? 1 : 0; };
  // The 0xFFFF row needs an unsigned comparison: as a signed 16-bit value it would be -1 and sort
  // below 'a'.
  for (const Case &C : Cases) {
    EXPECT_EQ(Sign(StrCmp(C.A, C.B)), C.Sign) << Narrow(C.A) << " vs " << Narrow(C.B);
    EXPECT_EQ(Sign(StriCmp(C.A, C.B)), C.SignNoCase) << Narrow(C.A) << " vs " << Narrow(C.B);
  }
  // The strings differ at index 3, outside the first three characters but inside the first four.
  EXPECT_EQ(StrnCmp(u"abcX", u"abcY", 3), 0);
  EXPECT_LT(StrnCmp(u"abcX", u"abcY", 4), 0);
  EXPECT_EQ(StrnCmp(u"ab", u"ab", 10), 0);
  EXPECT_GT(AsciiStrCmp("\xF0", "a"), 0) << "ASCII compares as unsigned bytes";
  EXPECT_EQ(AsciiStriCmp("Content-Length", "content-LENGTH"), 0);
  EXPECT_EQ(CharToUpper(u'q'), u'Q');
  EXPECT_EQ(CharToUpper(u'\x00E9'), u'\x00E9');
  // '{' directly follows 'z', so a range check that is one too wide shows here.
  EXPECT_EQ(AsciiCharToUpper('{'), '{');
}

TEST(String, Search) {
  const CHAR16 *Text = u"GUID=1&NAME=2&OFFSET=0";
  // "GUID=1&NAME=2" is 13 characters long, so the match starts at index 13.
  EXPECT_EQ(StrStr(Text, u"&OFFSET"), Text + 13);
  EXPECT_EQ(StrStr(Text, u"OFFSETX"), nullptr);
  EXPECT_EQ(StrStr(Text, u""), Text);
  // The attempt at index 0 matches one 'a' and fails on the next; the search has to resume at
  // index 1, inside what it already compared.
  const CHAR16 *Overlapping = u"aab";
  EXPECT_EQ(StrStr(Overlapping, u"ab"), Overlapping + 1);
  const CHAR8 *Ascii = "console=ttyAMA0 root=/dev/vda";
  EXPECT_EQ(AsciiStrStr(Ascii, "root="), Ascii + 16);
  EXPECT_EQ(AsciiStrStr(Ascii, "initrd="), nullptr);
  const CHAR8 *Repeat = "aaab";
  EXPECT_EQ(AsciiStrStr(Repeat, "aab"), Repeat + 1);
}

TEST(String, SizeCheckedCopyAndConcatenate) {
  // Room for five characters and the NUL: "hello" fits exactly, "hello!" would need 7.
  CHAR16 Buffer[6];
  EXPECT_EQ(StrCpyS(Buffer, 6, u"hello"), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Buffer), "hello");
  EXPECT_EQ(StrCpyS(Buffer, 6, u"hello!"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Narrow(Buffer), "hello") << "a failed copy must leave the destination";
  EXPECT_EQ(StrCpyS(Buffer, 0, u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(nullptr, 6, u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Buffer, 6, nullptr), EFI_INVALID_PARAMETER);
  // The source lies inside the destination, and overlap is refused.
  EXPECT_EQ(StrCpyS(Buffer, 6, Buffer + 1), EFI_ACCESS_DENIED);

  EXPECT_EQ(StrnCpyS(Buffer, 6, u"abcdefgh", 3), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Buffer), "abc");
  EXPECT_EQ(StrCatS(Buffer, 6, u"de"), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Buffer), "abcde");
  EXPECT_EQ(StrCatS(Buffer, 6, u"f"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Narrow(Buffer), "abcde");
  // Appending nothing succeeds even though the buffer is full.
  EXPECT_EQ(StrnCatS(Buffer, 6, u"xyz", 0), EFI_SUCCESS);

  CHAR8 Ascii[4] = {'a', 'b', 'c', 'd'};  // not terminated within DestMax
  EXPECT_EQ(AsciiStrCatS(Ascii, 4, "x"), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(AsciiStrCpyS(Ascii, 4, "abc"), EFI_SUCCESS);
  EXPECT_STREQ(Ascii, "abc");
  EXPECT_EQ(AsciiStrnCpyS(Ascii, 4, "wxyz", 2), EFI_SUCCESS);
  EXPECT_STREQ(Ascii, "wx");
  // The count of 5 is more than "yz" has, so both characters would be added: 2 + 2 + 1 = 5 bytes
  // for a buffer of 4. With a count of 1 the result needs exactly 4.
  EXPECT_EQ(AsciiStrnCatS(Ascii, 4, "yz", 5), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(AsciiStrnCatS(Ascii, 4, "yz", 1), EFI_SUCCESS);
  EXPECT_STREQ(Ascii, "wxy");
}

TEST(String, NumberConversion) {
  // Consumed is the distance from Text to the returned end, leading blanks included: "  \t42abc"
  // skips 3 and reads 2 digits, giving 5. In "0x" without a digit after it only the 0 is taken, so
  // the end stays on the x.
  struct Case {
    const CHAR16 *Text;
    bool Hex;
    EFI_STATUS Status;
    UINTN Value;
    UINTN Consumed;
  } Cases[] = {
      {u"2272", false, EFI_SUCCESS, 2272, 4},
      {u"  \t42abc", false, EFI_SUCCESS, 42, 5},
      {u"007", false, EFI_SUCCESS, 7, 3},
      {u"abc", false, EFI_SUCCESS, 0, 0},
      {u"", false, EFI_SUCCESS, 0, 0},
      {u"-5", false, EFI_SUCCESS, 0, 0},
      {u"18446744073709551615", false, EFI_SUCCESS, MAX_UINTN, 20},
      {u"18446744073709551616", false, EFI_UNSUPPORTED, MAX_UINTN, 20},
      {u"99999999999999999999999", false, EFI_UNSUPPORTED, MAX_UINTN, 23},
      {u"0x1F", true, EFI_SUCCESS, 0x1F, 4},
      {u"0XaBc", true, EFI_SUCCESS, 0xABC, 5},
      {u"deadBEEF ", true, EFI_SUCCESS, 0xDEADBEEF, 8},
      {u"0x", true, EFI_SUCCESS, 0, 1},
      {u"0xg", true, EFI_SUCCESS, 0, 1},
      {u"ffffffffffffffff", true, EFI_SUCCESS, MAX_UINTN, 16},
      {u"10000000000000000", true, EFI_UNSUPPORTED, MAX_UINTN, 17},
  };
  // Overflow saturates the value at MAX_UINTN, yet the end still moves past every digit: 20 for 2
  // to the power of 64.
  for (const Case &C : Cases) {
    // No row expects 12345, so a conversion that leaves Value unset shows.
    UINTN Value = 12345;
    const CHAR16 *End = nullptr;
    EFI_STATUS Status =
        C.Hex ? StrHexToUintnS(C.Text, &End, &Value) : StrDecimalToUintnS(C.Text, &End, &Value);
    EXPECT_EQ(Status, C.Status) << Narrow(C.Text);
    EXPECT_EQ(Value, C.Value) << Narrow(C.Text);
    EXPECT_EQ((UINTN)(End - C.Text), C.Consumed) << Narrow(C.Text);
    EXPECT_EQ(C.Hex ? StrHexToUintn(C.Text) : StrDecimalToUintn(C.Text), C.Value) << Narrow(C.Text);

    // The ASCII twins agree.
    std::string Narrowed = Narrow(C.Text);
    const CHAR8 *AsciiEnd = nullptr;
    EXPECT_EQ(C.Hex ? AsciiStrHexToUintnS(Narrowed.c_str(), &AsciiEnd, &Value)
                    : AsciiStrDecimalToUintnS(Narrowed.c_str(), &AsciiEnd, &Value),
              C.Status);
    EXPECT_EQ(Value, C.Value) << Narrowed;
    EXPECT_EQ((UINTN)(AsciiEnd - Narrowed.c_str()), C.Consumed) << Narrowed;
  }
  UINTN Value;
  EXPECT_EQ(StrDecimalToUintnS(nullptr, nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrDecimalToUintnS(u"1", nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrDecimalToUintn(nullptr), 0u);
  EXPECT_EQ(AsciiStrDecimalToUintn("12"), 12u);
}

TEST(String, WidthConversion) {
  CHAR8 Ascii[8];
  // A character up to 0xFF becomes the byte of the same value; U+263A does not fit in a byte and
  // is refused.
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"root=\x00E9", Ascii, sizeof(Ascii)), EFI_SUCCESS);
  EXPECT_STREQ(Ascii, "root=\xE9");
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"a\x263A", Ascii, sizeof(Ascii)), EFI_INVALID_PARAMETER);
  EXPECT_STREQ(Ascii, "root=\xE9") << "nothing written on failure";
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"12345678", Ascii, sizeof(Ascii)), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"1234567", Ascii, sizeof(Ascii)), EFI_SUCCESS);
  CHAR16 Wide16[4];
  EXPECT_EQ(AsciiStrToUnicodeStrS("a\xE9z", Wide16, 4), EFI_SUCCESS);
  // The byte has to widen without its sign, or 0xE9 would become 0xFFE9.
  EXPECT_EQ(Wide16[1], 0x00E9);
  EXPECT_EQ(Wide16[3], 0);
  EXPECT_EQ(AsciiStrToUnicodeStrS("abcd", Wide16, 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(AsciiStrToUnicodeStrS(nullptr, Wide16, 4), EFI_INVALID_PARAMETER);
}

class StringPool : public RuntimeTest {};

TEST_F(StringPool, DuplicateCopiesIntoPool) {
  CHAR16 *Copy = StrDuplicate(u"kernel");
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(Narrow(Copy), "kernel");
  // Six characters and the NUL at two bytes each are 14 bytes.
  EXPECT_EQ(Fw.Pool.at(Copy), 14u);
  FreePool(Copy);
  CHAR8 *AsciiCopy = AsciiStrDuplicate("x");
  ASSERT_NE(AsciiCopy, nullptr);
  EXPECT_STREQ(AsciiCopy, "x");
  FreePool(AsciiCopy);
  EXPECT_EQ(StrDuplicate(nullptr), nullptr);
  Fw.FailPoolAfter = 0;
  EXPECT_EQ(StrDuplicate(u"x"), nullptr);
}

}  // namespace
