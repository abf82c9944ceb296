// runtime/Libc.cpp is built for the delivered image only; here it is
// compiled for the host with its symbols renamed (see CMakeLists.txt), so
// it can be compared with the host's C library.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {
// C linkage carries no parameter types, so a prototype that differs from the renamed definition
// would still link and then misbehave at run time. Keep these in step with the standard
// signatures.
void *TestLibc_memchr(const void *, int, size_t);
int TestLibc_memcmp(const void *, const void *, size_t);
void *TestLibc_memcpy(void *, const void *, size_t);
void *TestLibc_memmove(void *, const void *, size_t);
void *TestLibc_memset(void *, int, size_t);
char *TestLibc_strchr(const char *, int);
size_t TestLibc_strlen(const char *);
size_t TestLibc_strnlen(const char *, size_t);
char *TestLibc_strrchr(const char *, int);
unsigned long TestLibc_strtoul(const char *, char **, int);
}

namespace {

TEST(Libc, StrtoulAgreesWithHost) {
  // The texts probe where parsing stops as much as the value. "0x" without a hex digit reads just
  // the 0 and ends at offset 1, "08" in base 0 is octal and also stops after the 0, and "019" in
  // base 8 gives 1 with the end at offset 2. The text 18446744073709551616 is 2 to the power 64,
  // one more than 64 bits hold.
  struct Case {
    const char *Text;
    int Base;
  } Cases[] = {
      {"42", 10},
      {"  +42x", 10},
      {"-1", 10},
      {"0x1f", 16},
      {"0X1F", 0},
      {"0x", 16},
      {"0x", 0},
      {"0xg", 0},
      {"017", 0},
      {"08", 0},
      {"019", 8},
      {"z", 36},
      {"", 10},
      {"   ", 0},
      {"ffffffffffffffff", 16},
      {"18446744073709551616", 10},
      {"99999999999999999999999", 0},
      {"\t\n 7", 0},
      {"101", 2},
      {"-0x10", 0},
  };
  for (const Case &C : Cases) {
    char *OurEnd = nullptr, *HostEnd = nullptr;
    unsigned long Ours = TestLibc_strtoul(C.Text, &OurEnd, C.Base);
    unsigned long Host = strtoul(C.Text, &HostEnd, C.Base);
    EXPECT_EQ(Ours, Host) << '"' << C.Text << "\" base " << C.Base;
    EXPECT_EQ(OurEnd - C.Text, HostEnd - C.Text) << '"' << C.Text << "\" base " << C.Base;
  }
  // The end pointer is optional.
  EXPECT_EQ(TestLibc_strtoul("5", nullptr, 10), 5ul);
  // A base outside 2..36 reads nothing (the host leaves the end pointer
  // unset there, so compare with the C rule instead).
  for (int Base : {1, 37, -2}) {
    const char *Text = "12";
    char *End = nullptr;
    EXPECT_EQ(TestLibc_strtoul(Text, &End, Base), 0ul) << Base;
    EXPECT_EQ(End, Text) << Base;
  }
}

TEST(Libc, MemoryAndStringFunctions) {
  char Buffer[16] = "abcdefghij";
  // Overlapping moves in both directions: the first must not overwrite source bytes 2 to 4 before
  // reading them, the second has the mirrored problem.
  TestLibc_memmove(Buffer + 2, Buffer, 5);
  EXPECT_STREQ(Buffer, "ababcdehij");
  TestLibc_memmove(Buffer, Buffer + 2, 5);
  EXPECT_STREQ(Buffer, "abcdedehij");
  EXPECT_EQ(TestLibc_memcpy(Buffer, "xy", 2), Buffer);
  EXPECT_EQ(TestLibc_memset(Buffer + 8, 'z', 2), Buffer + 8);
  EXPECT_STREQ(Buffer, "xycdedehzz");
  EXPECT_EQ(TestLibc_memchr(Buffer, 'd', 10), Buffer + 3);
  // The match is at index 3, just outside a limit of 3.
  EXPECT_EQ(TestLibc_memchr(Buffer, 'd', 3), nullptr);
  EXPECT_EQ(TestLibc_memchr("\xFF", 0xFF, 1) != nullptr, true);
  // With signed chars 0xFF would be -1 and sort below 1, turning the result around.
  EXPECT_LT(TestLibc_memcmp("a\x01", "a\xFF", 2), 0) << "bytes compare unsigned";
  EXPECT_EQ(TestLibc_memcmp("ab", "ac", 1), 0);
  EXPECT_EQ(TestLibc_strlen(Buffer), 10u);
  EXPECT_EQ(TestLibc_strnlen(Buffer, 4), 4u);
  EXPECT_EQ(TestLibc_strnlen("ab", 4), 2u);
  const char *Path = "/chosen/linux,initrd-start";
  EXPECT_EQ(TestLibc_strchr(Path, '/'), Path);
  EXPECT_EQ(TestLibc_strrchr(Path, '/'), Path + 7);
  // The terminator counts as part of the string for a search.
  EXPECT_EQ(TestLibc_strchr(Path, '\0'), Path + strlen(Path));
  EXPECT_EQ(TestLibc_strchr(Path, 'q'), nullptr);
  EXPECT_EQ(TestLibc_strrchr(Path, 'q'), nullptr);
}

}  // namespace
