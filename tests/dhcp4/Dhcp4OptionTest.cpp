// The packet layer: the option walk with its bounds and the overload of
// the file and server-name fields, Parse's counts, and Build.
#include <gtest/gtest.h>

#include "dhcp4/Dhcp4Option.h"
#include "hostfw/Fixture.h"
#include "runtime/Pool.h"
#include "tests/dhcp4/Dhcp4Packets.h"

namespace dhcp4test {
namespace {

// Exercises the code that reads, copies and writes DHCP options in packets held in memory. Reading
// cases build an image, check it and list its options; sound ones must list exactly the expected
// codes and lengths, broken ones must be refused by both Dhcp4CheckPacket() and
// Dhcp4ParseOptions(). Building cases derive a new packet from a seed with options deleted or
// appended and compare the resulting option bytes. The last test fills an allocated packet option
// by option up to its capacity and then finishes one that has room.
class Dhcp4OptionTest : public hostfw::FirmwareTest {};

// Parses Image; *Status is Parse's result, the listing its options.
std::string ParseListing(Bytes Image, EFI_STATUS *Status) {
  // More room than any case here needs, so a short list can't be the cause of a failure.
  uint32_t Count = 64;
  EFI_DHCP4_PACKET_OPTION *List[64] = {};
  *Status = Dhcp4ParseOptions(AsPacket(Image), &Count, List);
  // The list entries point into Image, this function's own copy, so the text has to be made before
  // returning.
  return *Status == EFI_SUCCESS ? Listing(List, Count) : std::string();
}

TEST_F(Dhcp4OptionTest, WalkReadsEachAreaInOrderAndRefusesWhatRunsPastIt) {
  struct Case {
    const char *Name;
    Bytes Options;
    Bytes File;
    Bytes ServerName;
    // Whether the packet is well formed; if not, Listed is empty, as ParseListing() returns no
    // text on failure.
    bool Sound;
    const char *Listed;
  };
  const Bytes Cut = {DHCP4_TAG_HOSTNAME};  // a code without its length
  // Every area has its own bound. In the cookie case 124 pads and four bytes fill the 128-byte
  // file field, and length 10 reaches eight bytes past it; in the server-name case 60 and four
  // fill the 64 bytes, and length 8 reaches six past. Those bytes still lie inside the packet, so
  // a bound on the whole packet would miss them. The file is read before the server name although
  // it comes later in the header, and an overload option counts only in the options field.
  const Case Cases[] = {
      {"options to the end", Join({Option(53, {2}), Option(1, Addr(255, 255, 255, 0)), {255}}), {}, {}, true,
       "53:1 1:4"},
      {"pads between, bytes after the end ignored", Join({{0, 0}, Option(53, {5}), {0}, {255}, {12, 200, 1}}), {},
       {}, true, "53:1"},
      {"no end option: the field's end ends it", Option(53, {5}), {}, {}, true, "53:1"},
      {"an empty option", Join({Option(80, {}), {255}}), {}, {}, true, "80:0"},
      {"file overloaded", Join({Option(52, {1}), {255}}), Join({Option(3, Addr(10, 0, 0, 1)), {255}}),
       Option(12, {'x'}), true, "52:1 3:4"},
      {"server name overloaded", Join({Option(52, {2}), {255}}), Option(12, {'x'}), Join({Option(6, Addr(1, 2, 3, 4))}),
       true, "52:1 6:4"},
      {"both: options, then file, then server name", Join({Option(53, {2}), Option(52, {3})}),
       Join({Option(3, Addr(10, 0, 0, 1)), {255}}), Join({Option(6, Addr(1, 2, 3, 4)), {255}}), true,
       "53:1 52:1 3:4 6:4"},
      {"no overload: the header fields are not options", Join({Option(53, {2}), {255}}), Option(3, {1, 2}), {}, true,
       "53:1"},
      {"option longer than the options field", Join({Option(53, {2}), {12, 9, 'a'}}), {}, {}, false, ""},
      {"code without length at the end", Join({Option(53, {2}), Cut}), {}, {}, false, ""},
      {"file option running into the cookie", Join({Option(52, {1}), {255}}),
       Join({Bytes(124, 0), {12, 10, 'a', 'b'}}), {}, false, ""},
      {"server-name option running into the file field", Join({Option(52, {2}), {255}}), {},
       Join({Bytes(60, 0), {12, 8, 'a', 'b'}}), false, ""},
      {"overload of value 0", Join({Option(52, {0}), {255}}), {}, {}, false, ""},
      {"overload of value 4", Join({Option(52, {4}), {255}}), {}, {}, false, ""},
      {"overload of two bytes", Join({Option(52, {1, 1}), {255}}), {}, {}, false, ""},
      {"overload twice", Join({Option(52, {1}), Option(52, {1}), {255}}), {}, {}, false, ""},
      {"overload inside the file field", Join({Option(52, {1}), {255}}), Join({Option(52, {2}), {255}}), {}, false,
       ""},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    PacketImage P;
    P.Options = K.Options;
    P.File = K.File;
    P.ServerName = K.ServerName;
    Bytes Image = P.Image();
    EXPECT_EQ(Dhcp4CheckPacket(AsPacket(Image)), K.Sound ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    EFI_STATUS Status;
    std::string Listed = ParseListing(Image, &Status);
    EXPECT_EQ(Status, K.Sound ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    EXPECT_EQ(Listed, K.Listed);
  }
}

TEST_F(Dhcp4OptionTest, CountsAndCookieAreCheckedBeforeAnyOption) {
  struct Case {
    const char *Name;
    // For Size and Length, -1 keeps the value that Image() works out itself.
    int64_t Size;
    int64_t Length;
    uint32_t Magic;
  };
  // Header and cookie take 240 bytes, so Length 239 is one short. Size also covers the 8 bytes of
  // Size and Length: Length 243 needs 251, and 250 is one short. Size 7 doesn't even cover those
  // two fields, where an unsigned Size - 8 would wrap to a huge number.
  const Case Cases[] = {
      {"length below header and cookie", -1, 239, DHCP4_MAGIK},
      {"size below length and counts", 8 + 240 + 2, 240 + 3, DHCP4_MAGIK},
      {"size below the counts", 7, 240, DHCP4_MAGIK},
      {"wrong cookie", -1, -1, 0x63825363},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    PacketImage P;
    P.Options = {53, 1, 2};
    P.SizeOverride = K.Size;
    P.LengthOverride = K.Length;
    P.Magic = K.Magic;
    Bytes Image = P.Image();
    Image.resize(Image.size() + 16, 0);  // the reads stay inside the buffer either way
    EXPECT_EQ(Dhcp4CheckPacket(AsPacket(Image)), EFI_INVALID_PARAMETER);
    uint32_t Count = 0;
    // The option itself is sound, and with no room in the list a good packet would give
    // EFI_BUFFER_TOO_SMALL, so this status shows that the header is checked first.
    EXPECT_EQ(Dhcp4ParseOptions(AsPacket(Image), &Count, nullptr), EFI_INVALID_PARAMETER);
  }
}

TEST_F(Dhcp4OptionTest, ParseReportsTheCountWhenTheListIsShort) {
  PacketImage P;
  P.Options = Join({Option(53, {5}), Option(6, Addr(10, 0, 0, 8)), Option(6, Addr(10, 0, 0, 9)), {255}});
  Bytes Image = P.Image();
  uint32_t Count = 0;
  // A null list is accepted with Count 0, which lets a caller ask for the number of options first.
  EXPECT_EQ(Dhcp4ParseOptions(AsPacket(Image), &Count, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 3u);
  EFI_DHCP4_PACKET_OPTION *List[3] = {};
  // Count holds the list's capacity on the way in and the number of options on the way out.
  Count = 2;
  EXPECT_EQ(Dhcp4ParseOptions(AsPacket(Image), &Count, List), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 3u);
  EXPECT_EQ(List[0], nullptr);  // untouched
  // Count is 3 from the failed call, which is now the true capacity, so the same arguments
  // succeed.
  EXPECT_EQ(Dhcp4ParseOptions(AsPacket(Image), &Count, List), EFI_SUCCESS);
  // The entries point into the packet, repeated options one by one.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(List[0]), Image.data() + 8 + 240);
  EXPECT_EQ(List[2]->Data[3], 9);
  PacketImage Empty;
  Empty.Options = {255};
  Bytes None = Empty.Image();
  Count = 0;
  // No options fit into no room, so this is success and not a short list.
  EXPECT_EQ(Dhcp4ParseOptions(AsPacket(None), &Count, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);
}

TEST_F(Dhcp4OptionTest, BuildDeletesReplacesAppendsAndUnfoldsOverload) {
  struct Case {
    const char *Name;
    Bytes SeedOptions;
    Bytes SeedFile;
    Bytes Delete;
    std::vector<Bytes> Append;
    Bytes Expected;  // the options field of the result
    bool FileCleared;
  };
  const Bytes Mask = Option(1, Addr(255, 255, 255, 0));
  const Bytes Dns = Option(6, Addr(10, 0, 0, 8));
  // A replaced option isn't edited in place: the seed's copy goes and the new one is written after
  // the remaining options. In the overload case the option from the file field follows the seed's
  // own, option 52 disappears, and the file field is cleared, since its bytes would otherwise read
  // as a file name.
  const Case Cases[] = {
      {"copy", Join({Option(53, {1}), Mask, {255}}), {}, {}, {}, Join({Option(53, {1}), Mask, {255}}), false},
      {"delete every occurrence", Join({Option(53, {1}), Dns, Mask, Dns, {255}}), {}, {6}, {},
       Join({Option(53, {1}), Mask, {255}}), false},
      {"append replaces the seed's", Join({Option(53, {1}), Option(55, {1, 3}), {255}}), {}, {},
       {Option(55, {1, 3, 6, 15})}, Join({Option(53, {1}), Option(55, {1, 3, 6, 15}), {255}}), false},
      {"append after the rest, in order", Join({Option(53, {1}), {255}}), {}, {}, {Option(60, {'a'}), Option(61, {1})},
       Join({Option(53, {1}), Option(60, {'a'}), Option(61, {1}), {255}}), false},
      {"overloaded file moves into the options", Join({Option(53, {5}), Option(52, {1}), {255}}),
       Join({Dns, {255}}), {}, {}, Join({Option(53, {5}), Dns, {255}}), true},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    PacketImage P;
    P.Options = K.SeedOptions;
    // A file field that isn't overloaded holds a plain name, which the copy must keep; its first
    // letter is checked below.
    P.File = K.SeedFile.empty() ? Bytes{'b', 'o', 'o', 't'} : K.SeedFile;
    Bytes Seed = P.Image();
    std::vector<Bytes> AppendBytes = K.Append;
    std::vector<EFI_DHCP4_PACKET_OPTION *> Append;
    // The pointers refer to the bytes inside AppendBytes, which must stay unchanged until the
    // build is done.
    for (Bytes &A : AppendBytes) Append.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(A.data()));
    EFI_DHCP4_PACKET *Built = nullptr;
    ASSERT_EQ(Dhcp4BuildPacket(AsPacket(Seed), (uint32_t)K.Delete.size(), K.Delete.data(), (uint32_t)Append.size(),
                               Append.data(), &Built),
              EFI_SUCCESS);
    // An exact comparison, so the build must add no padding after the end option.
    EXPECT_EQ(OptionsOf(Built), K.Expected);
    // Size is the 8 bytes of Size and Length plus the message, with no spare capacity counted.
    EXPECT_EQ(Built->Size, Built->Length + 8);
    EXPECT_EQ(Dhcp4CheckPacket(Built), EFI_SUCCESS);
    EXPECT_EQ(Built->Dhcp4.Header.Xid, AsPacket(Seed)->Dhcp4.Header.Xid);
    EXPECT_EQ(Built->Dhcp4.Header.BootFileName[0], K.FileCleared ? 0 : 'b');
    // The built packet belongs to the caller, who frees it.
    FreePool(Built);
  }
}

TEST_F(Dhcp4OptionTest, BuildRefusesWhatItCannotWrite) {
  PacketImage P;
  P.Options = Join({Option(53, {1}), {255}});
  Bytes Seed = P.Image();
  // Pad and end are single bytes without a length, and an overload option would change how the
  // file and server-name fields are read.
  for (uint8_t Code : {DHCP4_TAG_PAD, DHCP4_TAG_EOP, DHCP4_TAG_OVERLOAD}) {
    SCOPED_TRACE(Code);
    Bytes A = Option(Code, {1});
    EFI_DHCP4_PACKET_OPTION *List[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(A.data())};
    EFI_DHCP4_PACKET *Built = nullptr;
    EXPECT_EQ(Dhcp4BuildPacket(AsPacket(Seed), 0, nullptr, 1, List, &Built), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Built, nullptr);
  }
  EFI_DHCP4_PACKET_OPTION *Null[] = {nullptr};
  EFI_DHCP4_PACKET *Built = nullptr;
  EXPECT_EQ(Dhcp4BuildPacket(AsPacket(Seed), 0, nullptr, 1, Null, &Built), EFI_INVALID_PARAMETER);
  PacketImage Broken;
  // The option claims seven bytes and has one. The seed is checked even when there is nothing to
  // delete or append.
  Broken.Options = {53, 7, 1};
  Bytes Bad = Broken.Image();
  EXPECT_EQ(Dhcp4BuildPacket(AsPacket(Bad), 0, nullptr, 0, nullptr, &Built), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Built, nullptr);
}

TEST_F(Dhcp4OptionTest, AppendStopsAtTheCapacityAndFinishPadsToTheBootpMinimum) {
  // The argument is the capacity for the message without Size and Length, which leaves six bytes
  // for options.
  EFI_DHCP4_PACKET *Packet = Dhcp4AllocatePacket(240 + 6);
  ASSERT_NE(Packet, nullptr);
  uint8_t Type = DHCP4_MSG_DISCOVER;
  EXPECT_EQ(Dhcp4AppendOption(Packet, DHCP4_TAG_MSG_TYPE, 1, &Type), EFI_SUCCESS);
  uint8_t Four[4] = {1, 2, 3, 4};
  // The type option took three of the six bytes; this one needs 2 + 4. The refusal must leave
  // Length at 243, so that a shorter option can still follow.
  EXPECT_EQ(Dhcp4AppendOption(Packet, DHCP4_TAG_NETMASK, 4, Four), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Packet->Length, 243u);
  // Three bytes fit exactly and bring Length to 246, the full capacity.
  EXPECT_EQ(Dhcp4AppendOption(Packet, DHCP4_TAG_NETMASK, 1, Four), EFI_SUCCESS);
  EXPECT_EQ(Dhcp4FinishOptions(Packet), EFI_BUFFER_TOO_SMALL);  // no room for the end option
  FreePool(Packet);

  Packet = Dhcp4AllocatePacket(400);
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(Dhcp4AppendOption(Packet, DHCP4_TAG_MSG_TYPE, 1, &Type), EFI_SUCCESS);
  EXPECT_EQ(Dhcp4FinishOptions(Packet), EFI_SUCCESS);
  // Type and end option reach only 244 bytes; the rest up to the minimum is padding, for which a
  // capacity of 400 leaves room.
  EXPECT_EQ(Packet->Length, kDhcp4MinimumMessage);
  EXPECT_EQ(Dhcp4CheckPacket(Packet), EFI_SUCCESS);
  FreePool(Packet);
}

}  // namespace
}  // namespace dhcp4test
