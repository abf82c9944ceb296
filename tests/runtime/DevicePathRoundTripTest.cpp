// The device-path text form agrees with the binary both ways: a node
// prints in its named form only when that text parses back to the same
// bytes (else generically, as Path(Type,SubType,Data)), and the parser
// refuses text that names what its form cannot hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/DevicePathLib.h"
#include "runtime/DevicePathText.h"
#include "runtime/Pool.h"
#include "tests/runtime/FakeFirmware.h"

namespace {

using Bytes = std::vector<UINT8>;

// Builds one raw node: type, subtype, then a 16-bit length, low byte first, that counts the 4
// header bytes as well. A 2-byte body gives the length bytes 06 00. A body above 65531 bytes would
// not fit the length field.
Bytes Node(UINT8 Type, UINT8 SubType, Bytes Body) {
  UINTN Length = 4 + Body.size();
  Bytes Out = {Type, SubType, (UINT8)Length, (UINT8)(Length >> 8)};
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// Gives the low Size bytes of Value, least significant first: Le(0x200, 4) is 00 02 00 00. Size
// may be at most 8, since a shift by 64 bits is undefined.
Bytes Le(UINT64 Value, UINTN Size) {
  Bytes Out;
  for (UINTN I = 0; I < Size; I++) Out.push_back((UINT8)(Value >> (8 * I)));
  return Out;
}

Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

// Stores each character as two bytes, low byte first, and adds the terminating NUL itself: u"b"
// becomes 62 00 00 00. Cases that need a name without its NUL spell out the bytes instead.
Bytes Ucs2(const std::u16string &Text) {
  Bytes Out;
  for (char16_t C : Text) Out.insert(Out.end(), {(UINT8)C, (UINT8)(C >> 8)});
  return Cat({Out, {0, 0}});
}

// The four bytes 7F FF 04 00. The path functions are given no size, so each path passed to them
// has to finish with this node.
const Bytes kEnd = Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});

// Print and Parse free what the library returns and hand back plain C++ values, so the leak check
// inherited from RuntimeTest also covers the conversions themselves.
class DevicePathRoundTrip : public RuntimeTest {
 protected:
  // A failed conversion comes back as "<null>", which matches none of the expected texts and so
  // shows up as an ordinary mismatch.
  std::string Print(const Bytes &Path) {
    CHAR16 *Text = DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), FALSE, FALSE);
    std::string Out = Text == nullptr ? "<null>" : Narrow(Text);
    FreePool(Text);
    return Out;
  }
  // The path of a text with its end node; empty when refused.
  Bytes Parse(const std::string &Text) {
    // The named string keeps the characters alive while the parser reads them through c_str().
    // Wide turns each byte into one character, so the two UTF-8 bytes of an accented letter arrive
    // as two characters above 0x7F.
    std::u16string Wide16 = Wide(Text);
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromText(reinterpret_cast<const CHAR16 *>(Wide16.c_str()));
    if (Path == nullptr) return {};
    const auto *Data = reinterpret_cast<const UINT8 *>(Path);
    // The size includes the end node, so the result can be compared directly with a path that was
    // built with kEnd.
    Bytes Out(Data, Data + GetDevicePathSize(Path));
    FreePool(Path);
    return Out;
  }
};

// Binary nodes whose named form cannot carry them, and ones it can; every
// printed text reads back as the same path.
TEST_F(DevicePathRoundTrip, NodesPrintNamedOnlyWhenTheTextGivesThemBack) {
  // Six address bytes shared by the ethernet cases. The address field has 32 bytes, so the cases
  // fill it with 26 zeros, or with a seventh byte and 25 zeros, before the one-byte interface
  // type.
  const Bytes Mac6 = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  struct Case {
    const char *Name;
    Bytes Path;
    const char *Text;
  } Cases[] = {
      {"offset start above end", Cat({Node(4, 8, Cat({Le(0, 4), Le(0x200, 8), Le(0x100, 8)})), kEnd}),
       "Path(4,8,0000000000020000000000000001000000000000)"},
      {"offset with reserved bits", Cat({Node(4, 8, Cat({Le(1, 4), Le(0, 8), Le(1, 8)})), kEnd}),
       "Path(4,8,0100000000000000000000000100000000000000)"},
      {"offset", Cat({Node(4, 8, Cat({Le(0, 4), Le(0x100, 8), Le(0x200, 8)})), kEnd}), "Offset(0x100,0x200)"},
      {"memory range start above end", Cat({Node(1, 3, Cat({Le(11, 4), Le(0x2000, 8), Le(0x1000, 8)})), kEnd}),
       "Path(1,3,0B00000000200000000000000010000000000000)"},
      {"vlan 4095", Cat({Node(3, 20, Le(4095, 2)), kEnd}), "Path(3,20,FF0F)"},
      {"vlan 4094", Cat({Node(3, 20, Le(4094, 2)), kEnd}), "Vlan(4094)"},
      {"uri with a byte above 0x7F", Cat({Node(3, 24, {'h', 0xE9}), kEnd}), "Path(3,24,68E9)"},
      {"uri with a closing parenthesis", Cat({Node(3, 24, {'a', ')', '/', 'b'}), kEnd}), "Path(3,24,61292F62)"},
      {"uri", Cat({Node(3, 24, {'t', 'f', 't', 'p', ':', '/', '/', 'h', '/', 'k'}), kEnd}), "Uri(tftp://h/k)"},
      {"ethernet address with a seventh byte", Cat({Node(3, 11, Cat({Mac6, {0x78}, Bytes(25), {1}})), kEnd}),
       "Path(3,11,525400123456780000000000000000000000000000000000000000000000000001)"},
      {"ethernet address", Cat({Node(3, 11, Cat({Mac6, Bytes(26), {1}})), kEnd}), "MAC(525400123456,0x1)"},
      {"ipv4 static flag 2", Cat({Node(3, 12, Cat({Bytes(14), {2}, Bytes(8)})), kEnd}),
       "Path(3,12,0000000000000000000000000000020000000000000000)"},
      {"hard drive numeric type 1 without format", Cat({Node(4, 1, Cat({Le(1, 4), Bytes(32), {0, 1}})), kEnd}),
       "Path(4,1,0100000000000000000000000000000000000000000000000000000000000000000000000001)"},
      {"hard drive numeric type 3", Cat({Node(4, 1, Cat({Le(1, 4), Bytes(16), Le(0xAB, 4), Bytes(12), {0, 3}})), kEnd}),
       "HD(1,3,0xAB,0x0,0x0)"},
      {"hard drive mbr", Cat({Node(4, 1, Cat({Le(1, 4), Bytes(16), Le(0xAB, 4), Bytes(12), {1, 1}})), kEnd}),
       "HD(1,MBR,0xAB,0x0,0x0)"},
      {"pci node one byte long", Cat({Node(1, 1, {0, 1, 2}), kEnd}), "Path(1,1,000102)"},
      {"file name with a slash", Cat({Node(4, 4, Ucs2(u"a/b")), kEnd}), "Path(4,4,61002F0062000000)"},
      {"file name that reads as a form", Cat({Node(4, 4, Ucs2(u"Pci(1)")), kEnd}),
       "Path(4,4,5000630069002800310029000000)"},
      {"file name with an open parenthesis", Cat({Node(4, 4, Ucs2(u"a(")), Node(4, 4, Ucs2(u"b")), kEnd}),
       "Path(4,4,610028000000)/b"},
      {"file name with parentheses", Cat({Node(4, 4, Ucs2(u"kernel(1).img")), kEnd}), "kernel(1).img"},
      {"empty file name", Cat({Node(4, 4, {0, 0}), kEnd}), "Path(4,4,0000)"},
      {"file name without its NUL", Cat({Node(4, 4, {'a', 0}), kEnd}), "Path(4,4,6100)"},
      {"serial number with a quote", Cat({Node(3, 16, Cat({Bytes(6), {'"', 0}})), kEnd}),
       "Path(3,16,0000000000002200)"},
      {"instance end of 5 bytes", Cat({Node(1, 1, {0, 1}), Node(0x7F, 1, {0}), kEnd}), "Pci(0x1,0x0)/Path(127,1,00)"},
      {"other end type", Cat({Node(0x7F, 2, {}), kEnd}), "Path(127,2)"},
  };
  // The generic form shows the body bytes in memory order. VLAN 4095 is 0x0FFF, stored as FF 0F,
  // and therefore prints as Path(3,20,FF0F), while 4094 still gets its named form.
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    EXPECT_EQ(Print(K.Path), K.Text);
    // Parses the expected text rather than the printed one, so a fault in printing does not hide
    // or cause a fault in parsing.
    EXPECT_EQ(Parse(K.Text), K.Path);
  }
}

TEST_F(DevicePathRoundTrip, TextsThatNoNodeCanHoldAreRefused) {
  const char *Texts[] = {
      "MAC(52540012345678,0x1)",  // 7 bytes for a 6-byte address
      "MAC(52540012345678)",
      "HD(1,1,0x0)",  // the named types go by name
      "HD(1,2,0x0)",
      "Vlan(4095)",
      "Uri(http://a b)",
      "Uri(a\"b\")",
      "Uri(caf\u00e9)",
  };
  // Parse returns an empty vector for a refused text. A parsed path has at least its 4-byte end
  // node, so empty cannot be mistaken for a short path.
  for (const char *Text : Texts) {
    SCOPED_TRACE(Text);
    EXPECT_TRUE(Parse(Text).empty());
  }
  // What the forms can hold still parses.
  EXPECT_EQ(Parse("MAC(5254001234567800,0x6)").size(), sizeof(MAC_ADDR_DEVICE_PATH) + 4);
  // Partition type 0 has no name and is accepted as a number, unlike 1 and 2 above. The 4 added to
  // the structure size is the end node.
  EXPECT_EQ(Parse("HD(1,0,0x0)").size(), sizeof(HARDDRIVE_DEVICE_PATH) + 4);
}

// Alone, a node's text has no separators: a file name with a slash prints
// as itself (a boot loader's TFTP file name), while in a path it cannot.
TEST_F(DevicePathRoundTrip, FileNameWithASlashPrintsAsItselfAlone) {
  // A lone node without an end node: 4 header bytes plus 11 characters of 2 bytes, the NUL
  // included, make 26 bytes.
  Bytes File = Node(4, 4, Ucs2(u"boot/Image"));
  CHAR16 *Text = DeviceNodeToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(File.data()), FALSE, FALSE);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(Narrow(Text), "boot/Image");
  EFI_DEVICE_PATH_PROTOCOL *Back = DeviceNodeFromText(Text);
  ASSERT_NE(Back, nullptr);
  // The compared range starts at the header, so type, subtype and length are checked along with
  // the name.
  EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(Back), reinterpret_cast<UINT8 *>(Back) + File.size()), File);
  FreePool(Back);
  FreePool(Text);
  // The same node inside a path has to fall back to the generic form, because a slash there
  // separates nodes.
  EXPECT_EQ(Print(Cat({File, kEnd})), "Path(4,4,62006F006F0074002F0049006D006100670065000000)");
}

TEST_F(DevicePathRoundTrip, EndNodesAloneReadBackAsThemselves) {
  // Subtypes 1 and 255 give Path(127,1) and Path(127,255). Both must print by number when they
  // stand alone, although an end node inside a path serves as a delimiter.
  for (UINT8 SubType : {END_INSTANCE_DEVICE_PATH_SUBTYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE}) {
    Bytes End = Node(END_DEVICE_PATH_TYPE, SubType, {});
    CHAR16 *Text = DeviceNodeToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(End.data()), FALSE, FALSE);
    ASSERT_NE(Text, nullptr);
    // std::to_string takes the subtype as a number; appending the UINT8 directly would add a
    // single character.
    EXPECT_EQ(Narrow(Text), "Path(127," + std::to_string(SubType) + ")");
    EFI_DEVICE_PATH_PROTOCOL *Back = DeviceNodeFromText(Text);
    ASSERT_NE(Back, nullptr);
    EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(Back), reinterpret_cast<UINT8 *>(Back) + 4), End);
    FreePool(Back);
    FreePool(Text);
  }
}

// The walks refuse paths longer than 64 KiB, so the parser makes none.
TEST_F(DevicePathRoundTrip, TextIsNotParsedIntoAPathTooLongToPrint) {
  // Two hex digits per byte make a body of 0xFF00 = 65280 bytes. With its header the node is 65284
  // bytes long, which still fits the 16-bit length field, and with the end node the path is 65288
  // bytes, below 65536.
  std::string Hex(2 * 0xFF00, 'A');
  std::string Nearly = "Path(1,1," + Hex + ")";
  EXPECT_FALSE(Parse(Nearly).empty());
  // Two such nodes and an end node need 130572 bytes. Each node is valid by itself, so the refusal
  // has to come from the total.
  EXPECT_TRUE(Parse(Nearly + "/" + Nearly).empty());
}

}  // namespace
