// The device-path text form (both directions) and the system-memory list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostfw/Fixture.h"
#include "hostfw/HobList.h"
#include "runtime/DevicePathText.h"
#include "runtime/Globals.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "tarnboot/SystemMemory.h"

namespace {

// Widens byte by byte, so it is right for ASCII text, which is what the tests below pass in.
std::u16string U16(const std::string &S) { return std::u16string(S.begin(), S.end()); }

class DevicePathTextTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    // The base class comes first because the system table handed to the runtime on the next line
    // is the fixture's.
    FirmwareTest::SetUp();
    RuntimeInitialize(ST());
  }
  // Text -> bytes (end node included); empty when it does not parse.
  std::vector<uint8_t> Parse(const std::string &Text) {
    std::u16string Wide = U16(Text);
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromText(Wide.c_str());
    if (Path == nullptr) {
      return {};
    }
    // The size covers the end node, so whole paths can be compared byte for byte. The bytes are
    // copied out before the path goes back to the pool.
    std::vector<uint8_t> Bytes(reinterpret_cast<uint8_t *>(Path),
                               reinterpret_cast<uint8_t *>(Path) + hostfw::DevicePathSize(Path));
    FreePool(Path);
    return Bytes;
  }
  std::string Print(const std::vector<uint8_t> &Bytes, bool DisplayOnly = false) {
    CHAR16 *Text =
        DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data()), DisplayOnly, FALSE);
    // A refused path gets a marker of its own, so that it can't be mistaken for a path that prints
    // as empty text.
    if (Text == nullptr) {
      return "<null>";
    }
    std::string Out;
    for (CHAR16 *C = Text; *C != 0; C++) {
      Out.push_back(char(*C));
    }
    FreePool(Text);
    return Out;
  }
};

// The same GUID as in the VenHw texts. The first three fields are numbers, the last eight bytes
// follow the order of the text.
constexpr EFI_GUID kVenGuid = {0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};

TEST_F(DevicePathTextTest, CanonicalTextsRoundTrip) {
  // Each text is already in the form the printer chooses, so parsing and printing must give it
  // back unchanged. Path(1,9,0102) is the generic form: type 1, subtype 9, data bytes 01 02. A
  // part without parentheses, such as /Image, is a file node, and the comma between the two Pci
  // nodes of the last text separates two path instances.
  const char *Texts[] = {
      "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image",
      "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59,01AB)",
      "PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400123456,0x1)/IPv4(192.168.1.10,UDP,Static,192.168.1.2,192.168.1.1,"
      "255.255.255.0)",
      "IPv4(10.0.0.1:69,TCP,DHCP,10.0.0.2:1024,0.0.0.0,0.0.0.0)",
      "PcieRoot(0x1)/Pci(0x1F,0x7)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,0E57DD45-2D4E-4CDE-8D53-0E86A5E1C8F3,0x800,"
      "0x100000)/\\EFI\\Linux\\Image",
      "HD(2,MBR,0x12345678,0x800,0x1000)/Offset(0x0,0x1FF)",
      "MemoryMapped(0xB,0x80000000,0x80FFFFFF)",
      "PciRoot(0x0)/Pci(0x2,0x0)/USB(0x1,0x0)/UsbClass(0x46F4,0x1,0x8,0x6,0x50)",
      "USB(0x3,0x0)/UsbWwid(0x1234,0x5678,0x0,\"SN-42\")",
      "Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(B1DA0ADF-4F77-4070-A88E-BFFE1C60529A)",
      "Acpi(PNP0501,0x1)",
      "Pci(0x0,0x0)/Vlan(100)/Uri(http://10.0.0.1/boot.efi)",
      "Scsi(0x1,0x2)/Unit(0x3)/CDROM(0x1,0x10,0x20)/VenMedia(E7223039-5836-41E1-B542-D7EC736C5E59)",
      "Ctrl(0x2)/PcCard(0x1)/Media(E7223039-5836-41E1-B542-D7EC736C5E59)/VenMsg(E7223039-5836-41E1-B542-"
      "D7EC736C5E59,00)",
      "Path(1,9,0102)",
      "Pci(0x0,0x0),Pci(0x1,0x0)/fdt.dtb",
  };
  for (const char *Text : Texts) {
    SCOPED_TRACE(Text);
    std::vector<uint8_t> Bytes = Parse(Text);
    // Stops the test here, because an empty vector has no node for Print to walk.
    ASSERT_FALSE(Bytes.empty());
    EXPECT_EQ(Print(Bytes), Text);
  }
}

TEST_F(DevicePathTextTest, NodesHaveTheirBinaryLayout) {
  hostfw::DevicePathBuilder Expected;
  Expected.Vendor(kVenGuid).File(u"Image");
  EXPECT_EQ(Parse("VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image"), Expected.Bytes());

  hostfw::DevicePathBuilder Net;
  // The builder takes the memory type as decimal 11, which is the 0xB of the text below.
  Net.Pci(0x1F, 0x2).Mac({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, 1).MemoryMapped(11, 0x1000, 0x1FFF);
  EXPECT_EQ(Parse("Pci(0x1F,0x2)/MAC(525400123456,0x1)/MemoryMapped(0xB,0x1000,0x1FFF)"), Net.Bytes());

  // Ports travel in network byte order; the protocol number is host order.
  std::vector<uint8_t> Ip = Parse("IPv4(10.0.0.1:69,UDP,Static,10.0.0.2)");
  // The 4 bytes beyond the record are the end node that Parse keeps.
  ASSERT_EQ(Ip.size(), sizeof(IPv4_DEVICE_PATH) + 4);
  IPv4_DEVICE_PATH Node;
  // Copied into a real record instead of cast, so the alignment of the vector's bytes doesn't
  // matter.
  std::memcpy(&Node, Ip.data(), sizeof(Node));
  EXPECT_EQ(Node.RemoteIpAddress.Addr[0], 10);
  EXPECT_EQ(Node.LocalIpAddress.Addr[3], 2);
  // Offset 14 is the 4-byte node header, two 4-byte addresses and the 2-byte local port. Port 69
  // is 0x0045 and so is stored as 00 45.
  EXPECT_EQ(Ip[14], 0x00);  // RemotePort, high byte first
  EXPECT_EQ(Ip[15], 69);
  // 17 is the IP protocol number of UDP.
  EXPECT_EQ(Node.Protocol, 17);
  EXPECT_EQ(Node.StaticIpAddress, 1);

  std::vector<uint8_t> Wwid = Parse("UsbWwid(0x1234,0x5678,0x2,\"AB\")");
  // "AB" takes two 16-bit characters, 4 bytes with no terminator, and the other 4 bytes are the
  // end node. The node's own length, checked next, leaves the end node out.
  ASSERT_EQ(Wwid.size(), sizeof(USB_WWID_DEVICE_PATH) + 4 + 4);
  EXPECT_EQ(Wwid[2], sizeof(USB_WWID_DEVICE_PATH) + 4);
  EXPECT_EQ(Wwid[4], 0x02);  // InterfaceNumber comes first
  // The serial number starts after the 4-byte header and three 16-bit fields: interface, vendor
  // and product.
  EXPECT_EQ(Wwid[10], 'A');

  std::vector<uint8_t> Hd = Parse("HD(3,GPT,0E57DD45-2D4E-4CDE-8D53-0E86A5E1C8F3,0x22,0x44)");
  ASSERT_EQ(Hd.size(), sizeof(HARDDRIVE_DEVICE_PATH) + 4);
  HARDDRIVE_DEVICE_PATH Disk;
  std::memcpy(&Disk, Hd.data(), sizeof(Disk));
  EXPECT_EQ(Disk.PartitionNumber, 3u);
  EXPECT_EQ(Disk.PartitionStart, 0x22u);
  EXPECT_EQ(Disk.PartitionSize, 0x44u);
  EXPECT_EQ(Disk.MBRType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  EXPECT_EQ(Disk.SignatureType, SIGNATURE_TYPE_GUID);
  // The text's 0E57DD45 is stored as 45 DD 57 0E, while 8D53 and what follows keep their order
  // from byte 8 on.
  EXPECT_EQ(Disk.Signature[0], 0x45);  // Data1 little-endian
  EXPECT_EQ(Disk.Signature[8], 0x8D);  // Data4 in order
}

TEST_F(DevicePathTextTest, AlternativeInputsPrintCanonically) {
  // Pairs of accepted input and printed form. Decimal 31 comes back as 0x1F, omitted arguments
  // come back as their defaults, and surplus slashes vanish. In Path(4,4,41000000) the data is the
  // 16-bit character 0x0041 and a terminator, so it prints as the file name A.
  const std::pair<const char *, const char *> Cases[] = {
      {"Pci(31,2)", "Pci(0x1F,0x2)"},
      {"Acpi(PNP0A03,0)", "PciRoot(0x0)"},
      {"Acpi(0x0A0841D0,3)", "PcieRoot(0x3)"},
      {"IPv4(1.2.3.4)", "IPv4(1.2.3.4,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {"MAC(525400123456)", "MAC(525400123456,0x1)"},
      {"USB(2)", "USB(0x2,0x0)"},
      {"Path(4,4,41000000)", "A"},  // a file node written generically
      {"/Image//x/", "Image/x"},
  };
  for (const auto &[In, Out] : Cases) {
    SCOPED_TRACE(In);
    EXPECT_EQ(Print(Parse(In)), Out);
  }
  // The display form is shorter and loses data: HD drops start and size, IPv4 keeps just the
  // remote address. It can't be used for a round trip.
  EXPECT_EQ(Print(Parse("HD(1,MBR,0xA,0x1,0x2)"), true), "HD(1,MBR,0xA)");
  EXPECT_EQ(Print(Parse("IPv4(1.2.3.4,UDP,Static,5.6.7.8)"), true), "IPv4(1.2.3.4)");
}

TEST_F(DevicePathTextTest, MalformedTextsAreRefused) {
  // Each text breaks one rule: a GUID one digit short, an odd number of hex digits, a value too
  // big for its field (256 in a byte), a range whose end lies below its start, a missing or
  // surplus argument. In the last one a good first node doesn't save the path, since one bad node
  // refuses all of it.
  const char *Texts[] = {
      "VenHw(xyz)",
      "VenHw(E7223039-5836-41E1-B542-D7EC736C5E5)",
      "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59,ABC)",
      "Pci(0x1,0x0",
      "Pci(256,0)",
      "Pci(0x)",
      "Pci(1,2,3)",
      "MemoryMapped(0xB,0x10,0x1)",
      "MemoryMapped(0xB)",
      "MAC(12345)",
      "MAC()",
      "IPv4(1.2.3)",
      "IPv4(1.2.3.4,FOO)",
      "IPv4(1.2.3.4,UDP,Dynamic)",
      "IPv4(256.0.0.1)",
      "HD(1,GPT,notaguid,0,0)",
      "HD(1,MBR,0x1,0x2)",
      "Offset(0x10,0x1)",
      "UsbWwid(1,2)",
      "Vlan(5000)",
      "Fv()",
      "Image/Pci(x,0)",
  };
  for (const char *Text : Texts) {
    SCOPED_TRACE(Text);
    // Empty can only mean refused here, because a path that parses has at least its 4-byte end
    // node.
    EXPECT_TRUE(Parse(Text).empty());
  }
  EXPECT_EQ(DevicePathFromText(nullptr), nullptr);
  // Empty text: just the end node.
  EXPECT_EQ(Parse("").size(), 4u);
}

TEST_F(DevicePathTextTest, NodeConversionsAndMalformedPaths) {
  EFI_DEVICE_PATH_PROTOCOL *Node = DeviceNodeFromText(u"Pci(0x3,0x1)");
  ASSERT_NE(Node, nullptr);
  EXPECT_EQ(Node->Type, HARDWARE_DEVICE_PATH);
  // A single node comes without an end node, so the length is the PCI record alone. The low byte
  // of the length is enough for so small a record.
  EXPECT_EQ(Node->Length[0], sizeof(PCI_DEVICE_PATH));
  CHAR16 *Text = DeviceNodeToText(Node, FALSE, FALSE);
  EXPECT_EQ(std::u16string(Text), u"Pci(0x3,0x1)");
  FreePool(Text);
  FreePool(Node);
  EXPECT_EQ(DeviceNodeFromText(u"Pci(0x3"), nullptr);

  // A node shorter than its header ends nothing: the walk refuses it.
  std::vector<uint8_t> Bad = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0, 0x7F, 0xFF, 4, 0};
  EXPECT_EQ(Print(Bad), "<null>");
  // A node shorter than its record prints generically instead of being
  // read past its end.
  std::vector<uint8_t> Short = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 6, 0, 0xAA, 0xBB, 0x7F, 0xFF, 4, 0};
  // A length of 6 leaves two data bytes after the 4-byte header, too few for a memory type and two
  // 64-bit addresses. Type 1, subtype 3 and the raw bytes AA BB are printed instead.
  EXPECT_EQ(Print(Short), "Path(1,3,AABB)");
}

// ---- System memory from the HOB list ----

class SystemMemoryTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    RuntimeInitialize(ST());
  }
  void TearDown() override {
    // The records are freed while the simulated firmware they were allocated from is still up.
    FreeSystemMemory(&List);
    FirmwareTest::TearDown();
  }
  // (start, length) of the records, head first.
  std::vector<std::pair<UINT64, UINT64>> Collect(EFI_STATUS Expected = EFI_SUCCESS, bool WithHobs = true) {
    // With WithHobs false the configuration table stays as the test left it, so a test can check
    // the case of no list or of a withdrawn one.
    if (WithHobs) {
      EXPECT_EQ(Hobs.Install(*Fw), EFI_SUCCESS);
    }
    // Lets a test collect more than once: each round starts from an empty list instead of adding
    // to the last one.
    FreeSystemMemory(&List);
    EXPECT_EQ(CollectSystemMemory(&List), Expected);
    std::vector<std::pair<UINT64, UINT64>> Out;
    LIST_FOR_EACH(Entry, &List) {
      auto *R = BASE_CR(Entry, SystemMemoryResource, Link);
      Out.emplace_back(R->PhysicalStart, R->ResourceLength);
    }
    return Out;
  }
  hostfw::HobList Hobs;
  // A head linked to itself is an empty list, which makes the first FreeSystemMemory valid even if
  // nothing was collected.
  LIST_ENTRY List = {&List, &List};
};

using Ranges = std::vector<std::pair<UINT64, UINT64>>;

TEST_F(SystemMemoryTest, TouchingRangesAreMerged) {
  Hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x1000000)
      .AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x41000000, 0x2000000);
  // 0x40000000 + 0x1000000 is 0x41000000, the start of the second range, so one record of
  // 0x1000000 + 0x2000000 bytes remains.
  EXPECT_EQ(Collect(), (Ranges{{0x40000000, 0x3000000}}));
  EXPECT_EQ(LowestSystemMemory(&List), 0x40000000u);
}

TEST_F(SystemMemoryTest, GapFillerJoinsBothNeighboursAtTheTail) {
  // Untouched U stays at the head; A and C are joined by B and move last.
  Hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x90000000, 0x1000)    // U
      .AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x1000)    // A
      .AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x40001000, 0x1000)  // ignored
      .AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40003000, 0x1000)    // C
      .AddResource(EFI_RESOURCE_MEMORY_RESERVED, 0x50000000, 0x1000)  // ignored
      .AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40001000, 0x2000);   // B
  // A ends at 0x40001000 where B starts, and B ends at 0x40003000 where C starts, giving 0x1000 +
  // 0x2000 + 0x1000. The list isn't sorted by address, so the lowest start has to be found at the
  // tail here.
  EXPECT_EQ(Collect(), (Ranges{{0x90000000, 0x1000}, {0x40000000, 0x4000}}));
  EXPECT_EQ(LowestSystemMemory(&List), 0x40000000u);
}

TEST_F(SystemMemoryTest, LowerNeighbourAndSeparateRanges) {
  Hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x80000000, 0x1000)
      .AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x20000000, 0x1000)
      .AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x7FFFF000, 0x1000);  // grows the first downwards
  // 0x7FFFF000 + 0x1000 touches 0x80000000. The joined record moves behind 0x20000000, although
  // its first part was added earlier.
  EXPECT_EQ(Collect(), (Ranges{{0x20000000, 0x1000}, {0x7FFFF000, 0x2000}}));
  EXPECT_EQ(LowestSystemMemory(&List), 0x20000000u);
}

// Without system memory in a HOB list (U-Boot has none) the memory map's
// RAM is the system memory: every RAM descriptor, whatever its use, joined
// into one range, and device memory left out.
TEST_F(SystemMemoryTest, WithoutHobMemoryTheMemoryMapTells) {
  Fw->AddDeviceMemory(0x09000000, 0x1000);
  EFI_PHYSICAL_ADDRESS Used = 0x40000000 + (16 << 20);
  // Four pages of runtime data 16 MiB into RAM split the memory map into descriptors of different
  // types, which must still come out as one range.
  ASSERT_EQ(BS()->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 4, &Used), EFI_SUCCESS);
  const Ranges Board = {{0x40000000, 256ull << 20}};
  EXPECT_EQ(Collect(EFI_SUCCESS, false), Board) << "no HOB list";

  Hobs.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x1000, 0x1000)
      .AddRaw(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, std::vector<uint8_t>(8, 0));  // too short to read
  EXPECT_EQ(Collect(), Board) << "a HOB list without system memory";

  // Installing a null table removes the entry for that GUID, so the lookup finds no HOB list
  // afterwards.
  ASSERT_EQ(BS()->InstallConfigurationTable(&gEfiHobListGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Collect(EFI_SUCCESS, false), Board) << "the HOB list withdrawn";
  EXPECT_EQ(BS()->FreePages(Used, 4), EFI_SUCCESS);
}

TEST_F(SystemMemoryTest, RecordThatCannotBeAllocatedIsLeftOut) {
  Hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x1000)
      .AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x60000000, 0x1000);
  // Installed by hand rather than through Collect, so that the failure armed next falls on the
  // first record and not on the installation.
  ASSERT_EQ(Hobs.Install(*Fw), EFI_SUCCESS);
  Fw->FailAllocation(1);
  // A lost record doesn't fail the collection: the status stays success and the second range is
  // still listed.
  EXPECT_EQ(CollectSystemMemory(&List), EFI_SUCCESS);
  ASSERT_EQ(ListLength(&List), 1u);
  EXPECT_EQ(LowestSystemMemory(&List), 0x60000000u);
}

}  // namespace
