// Device-tree preparation on the simulator: trees written as source,
// compiled and dumped with the device-tree compiler, edits read back
// through libfdt, the simulator's page accounting behind every fallback.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostfw/Fixture.h"
#include "hostfw/HobList.h"
#include "hostfw/platform/Platform.h"
#include "runtime/Debug.h"
#include "tarnboot/TarnbootFdt.h"
#include "tarnboot/TarnbootSettings.h"
#include "tests/tarnboot/TestFiles.h"

namespace {

constexpr EFI_PHYSICAL_ADDRESS kBase = 0x40000000;
// 256 << 20 is 0x10000000, so the board's memory runs from 0x40000000 up to 0x50000000; the same
// number returns as the size in the added memory node's "reg".
constexpr UINT64 kMemorySize = 256ull << 20;

// Text piles up over the Prepare calls of one test. SetUp empties it, and a test that wants to see
// later messages by themselves has to clear it in between.
std::string gDebugLog;
VOID CaptureDebug(UINTN Level, const CHAR8 *Text) {
  gDebugLog += Text;
}

// Trees from source and back, through the device-tree compiler.
std::vector<uint8_t> Compile(const std::string &Source) { return tarnboot_test::CompileTree(Source); }
std::string Dump(const void *Tree) { return tarnboot_test::DumpTree(Tree); }

// Returns the raw property bytes, so a string value keeps its closing NUL. A missing node and a
// missing property both give "<absent>", while a property that is present but empty gives an empty
// string.
std::string Prop(const void *Tree, const char *Path, const char *Name) {
  int Node = fdt_path_offset(Tree, Path);
  int Length = 0;
  const void *Value = Node < 0 ? nullptr : fdt_getprop(Tree, Node, Name, &Length);
  return Value == nullptr ? std::string("<absent>") : std::string(static_cast<const char *>(Value), Length);
}

// Reads the property as big-endian 64-bit numbers, that is, pairs of cells; a tail shorter than 8
// bytes is dropped.
std::vector<uint64_t> Prop64(const void *Tree, const char *Path, const char *Name) {
  std::string Raw = Prop(Tree, Path, Name);
  std::vector<uint64_t> Cells;
  // "<absent>" is itself 8 characters long, so without the second condition a missing property
  // would decode as one number instead of an empty list.
  for (size_t At = 0; At + 8 <= Raw.size() && Raw != "<absent>"; At += 8) {
    uint64_t Cell;
    // Copied out because the bytes of a std::string need not be aligned for a 64-bit read.
    std::memcpy(&Cell, Raw.data() + At, 8);
    Cells.push_back(fdt64_to_cpu(Cell));
  }
  return Cells;
}

// Device-tree strings are stored with their NUL, so the expected value needs it too: Str("memory")
// is 7 bytes, as Prop returns them.
std::string Str(const char *Text) {
  return std::string(Text, std::strlen(Text) + 1);
}

class FdtTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    Board = std::make_unique<hostfw::Platform>(*Fw);
    // PrepareDeviceTree is not told the memory size; the tests expect this resource's base and
    // length in the memory node it adds.
    Hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kBase, kMemorySize);
    ASSERT_EQ(Hobs.Install(*Fw), EFI_SUCCESS);
    // The settings are a global that several tests change, so they are kept here and put back in
    // TearDown; otherwise one test's ceiling or spacing would leak into the next.
    Saved = gTarnbootSettings;
    gDebugLog.clear();
    gDebugLogHook = CaptureDebug;
  }
  void TearDown() override {
    gDebugLogHook = nullptr;
    gTarnbootSettings = Saved;
    // A test may end with allocation faults still armed; they are dropped before the rest of the
    // tear-down runs.
    Fw->ClearAllocationFaults();
    // Freeing doubles as a check: if the preparation already released one of these ranges,
    // FreePages fails here and so does the test.
    for (auto &[Address, Pages] : Owned) {
      EXPECT_EQ(BS()->FreePages(Address, Pages), EFI_SUCCESS);
    }
    Board.reset();
    FirmwareTest::TearDown();
  }

  // The blob in pages as the file loader leaves it.
  EFI_PHYSICAL_ADDRESS Load(const std::vector<uint8_t> &Blob, UINTN Size = 0) {
    // Size overrides the length reported to the preparation, and 0 means the blob's own. The page
    // count comes from the blob either way, so 100 bytes still occupy one whole page.
    EFI_PHYSICAL_ADDRESS Address = 0;
    UINTN Pages = EFI_SIZE_TO_PAGES(Blob.size());
    EXPECT_EQ(BS()->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Pages, &Address), EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void *>(Address), Blob.data(), Blob.size());
    LoadedAddress = Address;
    LoadedSize = Size != 0 ? Size : Blob.size();
    return Address;
  }

  // Runs the preparation on the loaded tree; every page it leaves is
  // freed at tear-down, so a page released twice or never shows.
  EFI_STATUS Prepare(const CHAR8 *CommandLine, EFI_PHYSICAL_ADDRESS InitrdStart = 0, UINTN InitrdSize = 0,
                     BOOLEAN OwnedByLoader = TRUE) {
    // Copies go in because the call writes through both pointers; LoadedAddress and LoadedSize
    // must keep the original values for the comparison below and for the tests.
    EFI_PHYSICAL_ADDRESS Address = LoadedAddress;
    UINTN Size = LoadedSize;
    EFI_STATUS Status =
        PrepareDeviceTree(kBase, CommandLine, InitrdStart, InitrdSize, &Address, &Size, OwnedByLoader);
    Tree = reinterpret_cast<const void *>(Address);
    ResultSize = Size;
    // A successful status does not prove that a new tree was made, since the fallback also returns
    // success with the loaded address. The address has to differ as well.
    bool Replaced = Status == EFI_SUCCESS && Address != LoadedAddress;
    // The new tree's address says nothing about how many pages stand behind it, so the live
    // allocation containing it is looked up and its own base and length are recorded for
    // FreePages.
    if (Replaced) {
      for (const auto &A : Fw->LiveAllocations()) {
        if (A.Pages && A.Address <= Address && Address < A.Address + A.Size) {
          Owned.push_back({A.Address, A.Size / EFI_PAGE_SIZE});
        }
      }
    }
    // The loaded pages are still the test's to free if the tree was not replaced or was not the
    // loader's. In the remaining case the preparation has released them, and listing them would
    // free them twice.
    if (!Replaced || !OwnedByLoader) {
      Owned.push_back({LoadedAddress, EFI_SIZE_TO_PAGES(LoadedSize)});
    }
    return Status;
  }

  // Counts page allocations, not pages: a three-page range adds 1. Entries without the Pages flag
  // are left out. Tests that care about the amount of memory use Fw->LivePages() instead.
  size_t PageAllocations() const {
    size_t Count = 0;
    for (const auto &A : Fw->LiveAllocations()) {
      Count += A.Pages ? 1 : 0;
    }
    return Count;
  }

  std::unique_ptr<hostfw::Platform> Board;
  hostfw::HobList Hobs;
  TarnbootSettings Saved{};
  EFI_PHYSICAL_ADDRESS LoadedAddress = 0;
  UINTN LoadedSize = 0;
  // Result of the latest Prepare. On refusal or fallback it points at the loaded blob itself, and
  // its pages stay allocated until tear-down, so reading it after Prepare is fine.
  const void *Tree = nullptr;
  UINTN ResultSize = 0;
  // Base and page count of the ranges to free at tear-down. Tests that loop over cases add to it
  // on each pass, and tests that allocate ranges themselves add those too.
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> Owned;
};

// The old values differ from those the tests pass in (0x1000 against 0x48000000 for the RAM disk),
// so a kept value can be told from a rewritten one. It has no memory node, so one gets added.
const char kPlainTree[] = R"(/ {
  #address-cells = <2>;
  #size-cells = <2>;
  compatible = "test,board";
  chosen { bootargs = "old args"; linux,initrd-start = <0 0x1000>; linux,initrd-end = <0 0x2000>; };
};
)";

TEST_F(FdtTest, EditsChosenAndAddsMemoryNode) {
  Load(Compile(R"(/ { #address-cells = <2>; #size-cells = <2>; chosen { bootargs = "old args"; }; };)"));
  // The end address is start plus size, 0x48000000 + 0x123456 = 0x48123456, which is checked below
  // both as a number and as two cells in the dumped source.
  ASSERT_EQ(Prepare("console=ttyAMA0 root=/dev/vda", 0x48000000, 0x123456), EFI_SUCCESS);

  EXPECT_NE(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Tree), LoadedAddress);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Tree) % 0x200000, 0u) << "the new tree starts on a 2 MiB boundary";
  EXPECT_LT(reinterpret_cast<uintptr_t>(Tree), kBase + gTarnbootSettings.FdtCeilingOffset);
  ASSERT_EQ(fdt_check_header(Tree), 0);
  // Packed: the header's size is what the blocks occupy.
  EXPECT_EQ(ResultSize, fdt_totalsize(Tree));
  // The strings block comes last in the blob, so its end equals the total size only if no spare
  // room is left behind it.
  EXPECT_EQ(fdt_totalsize(Tree), fdt_off_dt_strings(Tree) + fdt_size_dt_strings(Tree));

  EXPECT_EQ(Prop(Tree, "/chosen", "bootargs"), Str("console=ttyAMA0 root=/dev/vda"));
  EXPECT_EQ(Prop64(Tree, "/chosen", "linux,initrd-start"), std::vector<uint64_t>{0x48000000});
  EXPECT_EQ(Prop64(Tree, "/chosen", "linux,initrd-end"), std::vector<uint64_t>{0x48000000 + 0x123456});
  EXPECT_EQ(Prop(Tree, "/memory", "name"), Str("memory"));
  EXPECT_EQ(Prop(Tree, "/memory", "device_type"), Str("memory"));
  EXPECT_EQ(Prop64(Tree, "/memory", "reg"), (std::vector<uint64_t>{kBase, kMemorySize}));

  // The same edits as the device-tree compiler reads them.
  std::string Source = Dump(Tree);
  EXPECT_NE(Source.find("bootargs = \"console=ttyAMA0 root=/dev/vda\";"), std::string::npos) << Source;
  EXPECT_NE(Source.find("linux,initrd-start = <0x00 0x48000000>;"), std::string::npos) << Source;
  EXPECT_NE(Source.find("linux,initrd-end = <0x00 0x48123456>;"), std::string::npos) << Source;
  EXPECT_NE(Source.find("reg = <0x00 0x40000000 0x00 0x10000000>;"), std::string::npos) << Source;

  // The loaded tree's pages went back; only the new tree's remain.
  EXPECT_EQ(PageAllocations(), 1u);
  EXPECT_EQ(Fw->ConsoleUtf8(), "");
}

// One tree, one set of inputs and one property to compare afterwards. Expected is a std::string
// because cell values contain NUL bytes, which would end a plain C string early.
struct KeepCase {
  const char *Name;
  const char *Source;
  const CHAR8 *CommandLine;
  UINTN InitrdSize;
  const char *Path;  // node and property to look at, and what they must hold
  const char *Property;
  std::string Expected;
};

TEST_F(FdtTest, LeavesWhatItHasNoNewValueFor) {
  // The explicit lengths matter for the same reason: the bytes 00 00 00 00 00 00 10 00 are the old
  // start 0x1000 in big-endian order, and without the 8 the literal would be cut at its first
  // byte.
  const KeepCase Cases[] = {
      {"empty command line keeps bootargs", kPlainTree, "", 0, "/chosen", "bootargs", Str("old args")},
      {"absent command line keeps bootargs", kPlainTree, nullptr, 0, "/chosen", "bootargs", Str("old args")},
      {"no RAM disk keeps initrd-start", kPlainTree, nullptr, 0, "/chosen", "linux,initrd-start",
       std::string("\0\0\0\0\0\0\x10\0", 8)},
      {"no RAM disk writes no initrd-end", R"(/ { chosen { }; };)", nullptr, 0, "/chosen", "linux,initrd-end",
       "<absent>"},
      {"missing chosen is created", R"(/ { };)", "quiet", 0, "/chosen", "bootargs", Str("quiet")},
      {"memory node with unit address is kept",
       R"(/ { memory@80000000 { device_type = "memory"; reg = <0 0x80000000 0 0x1000>; }; };)", nullptr, 0,
       "/memory@80000000", "reg", std::string("\0\0\0\0\x80\0\0\0\0\0\0\0\0\0\x10\0", 16)},
  };
  for (const KeepCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Load(Compile(Case.Source));
    // The RAM disk address is non-zero although InitrdSize is 0 in these cases, which shows that
    // the size decides whether the two initrd properties are written.
    ASSERT_EQ(Prepare(Case.CommandLine, 0x48000000, Case.InitrdSize), EFI_SUCCESS);
    EXPECT_EQ(Prop(Tree, Case.Path, Case.Property), Case.Expected);
    // One memory node at most: none added beside one with a unit address.
    int Memories = 0;
    int Node;
    fdt_for_each_subnode(Node, Tree, 0) {
      // Comparing six characters counts both "memory" and "memory@80000000".
      Memories += std::strncmp(fdt_get_name(Tree, Node, nullptr), "memory", 6) == 0;
    }
    EXPECT_EQ(Memories, 1);
  }
}

TEST_F(FdtTest, RefusesInvalidAndIncompleteTrees) {
  std::vector<uint8_t> Blob = Compile(R"(/ { };)");
  std::vector<uint8_t> Truncated(Blob);
  // The total size is the second 32-bit word of the header, hence offset 4, and is stored
  // big-endian. The tree now claims 4096 bytes.
  uint32_t Declared = cpu_to_fdt32(4096);
  std::memcpy(Truncated.data() + 4, &Declared, 4);
  // Sets the length to exactly 100 bytes whatever the compiler produced, so that the message can
  // quote 100/4096.
  Truncated.resize(100);
  // 64 bytes are more than a header needs, so this input fails on its magic number and not for
  // being too short, as the 8-byte case does.
  std::vector<uint8_t> Garbage(64, 0x5A);
  std::vector<uint8_t> Edited = Compile(R"(/ { chosen { kaslr-seed = <0 1>; bootargs = "old"; }; };)");

  struct {
    std::vector<uint8_t> Bytes;
    const char *Message;
  } Cases[] = {
      {Truncated, "ERROR: Incomplete FDT. Only 100/4096 bytes have been loaded.\n"},
      {Garbage, "ERROR: Device Tree header not valid (FDT_ERR_BADMAGIC)\n"},
      {std::vector<uint8_t>(Blob.begin(), Blob.begin() + 8),
       "ERROR: Device Tree header not valid (FDT_ERR_TRUNCATED)\n"},
      // Valid headers over blocks libfdt would copy with a negative length
      // or walk forever while editing /chosen.
      {tarnboot_test::WithUnterminatedReservations(Blob),
       "ERROR: Device Tree damaged (FDT_ERR_TRUNCATED): it is not used.\n"},
      {tarnboot_test::WithPropertyLength(Edited, "/chosen", 0xFFFFFFF4),
       "ERROR: Device Tree damaged (FDT_ERR_BADSTRUCTURE): it is not used.\n"},
  };
  for (auto &Case : Cases) {
    SCOPED_TRACE(Case.Message);
    Fw->ClearConsole();
    EFI_PHYSICAL_ADDRESS Address = Load(Case.Bytes);
    // Taken after Load, so the loaded tree is counted; an equal number afterwards means that it
    // was neither released nor joined by a new allocation.
    size_t Before = PageAllocations();
    EXPECT_EQ(Prepare("args"), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Fw->ConsoleUtf8(), Case.Message);
    EXPECT_EQ(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Tree), Address);
    EXPECT_EQ(ResultSize, Case.Bytes.size()) << "outputs unchanged";
    EXPECT_EQ(PageAllocations(), Before) << "nothing allocated, the loaded tree not released";
  }
}

TEST_F(FdtTest, ReservesFirmwareOwnedRangesOnly) {
  // One range of each type, apart from each other so none merge.
  const UINT32 Types[] = {EfiRuntimeServicesCode, EfiBootServicesData,   EfiACPIMemoryNVS,
                          EfiLoaderData,          EfiReservedMemoryType, EfiBootServicesCode,
                          EfiRuntimeServicesData, EfiUnusableMemory,     EfiACPIReclaimMemory};
  std::vector<std::pair<uint64_t, uint64_t>> Expected;
  // The first range lies at 0x41000000, the address that the dump and the log line are searched
  // for below.
  EFI_PHYSICAL_ADDRESS At = kBase + 0x01000000;
  for (UINT32 Type : Types) {
    // AllocatePages writes through the pointer it gets, so it is given a copy and At stays the
    // loop's own.
    EFI_PHYSICAL_ADDRESS Address = At;
    UINTN Pages = 3;
    ASSERT_EQ(BS()->AllocatePages(AllocateAddress, static_cast<EFI_MEMORY_TYPE>(Type), Pages, &Address),
              EFI_SUCCESS);
    Owned.push_back({Address, Pages});
    // Boot services and loader memory is free for the kernel once boot services have ended, so
    // those three types must not be reserved. The other six are expected, with 3 pages or 0x3000
    // bytes each.
    if (Type != EfiBootServicesData && Type != EfiBootServicesCode && Type != EfiLoaderData) {
      Expected.push_back({Address, Pages * EFI_PAGE_SIZE});
    }
    // A step of 16 pages leaves 13 unallocated between neighbours. Addresses rise in allocation
    // order, so Expected is in ascending order and can be compared with the reservation map entry
    // by entry.
    At += 0x10000;
  }
  Load(Compile(R"(/ { memory { }; };)"));
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);

  std::vector<std::pair<uint64_t, uint64_t>> Reserved;
  for (int Index = 0; Index < fdt_num_mem_rsv(Tree); Index++) {
    uint64_t Address, Size;
    ASSERT_EQ(fdt_get_mem_rsv(Tree, Index, &Address, &Size), 0);
    Reserved.push_back({Address, Size});
  }
  EXPECT_EQ(Reserved, Expected);
  std::string Source = Dump(Tree);
  EXPECT_NE(Source.find("/memreserve/\t0x0000000041000000 0x0000000000003000;"), std::string::npos) << Source;
  // Type 5 is EfiRuntimeServicesCode, the first entry in Types, and the end address in the message
  // is exclusive: 0x41000000 + 0x3000.
  EXPECT_NE(gDebugLog.find("Reserved region of type 5 [0x41000000, 0x41003000]\n"), std::string::npos);
}

TEST_F(FdtTest, ReservationsThatDoNotFitAreSkippedWithAWarning) {
  // With no extra space and no alignment, the room for edits is just what rounding up to a page
  // leaves over.
  gTarnbootSettings.FdtExtraSpace = 0;
  gTarnbootSettings.FdtBufferAlignment = 0;
  // A tree that ends 32 bytes before a page boundary: two reservations
  // (16 bytes each) fit into the buffer, the rest cannot.
  std::vector<uint8_t> Blob;
  // Property values are padded to 4 bytes, so steps of 4 bytes grow the blob evenly until it
  // reaches 4064. The pad length that gets there depends on the compiler, which is why it is
  // searched for and then asserted.
  for (int Pad = 3900; Pad < 4096 && Blob.size() < 4096 - 32; Pad += 4) {
    std::string Source = "/ { pad = [";
    for (int Byte = 0; Byte < Pad; Byte++) {
      Source += "00 ";
    }
    Blob = Compile(Source + "]; memory { }; chosen { }; };");
  }
  ASSERT_EQ(Blob.size(), 4096u - 32);
  EFI_PHYSICAL_ADDRESS At = kBase + 0x01000000;
  for (int Index = 0; Index < 4; Index++, At += 0x10000) {
    EFI_PHYSICAL_ADDRESS Address = At;
    ASSERT_EQ(BS()->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &Address), EFI_SUCCESS);
    Owned.push_back({Address, 1});
  }
  Load(Blob);
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);
  EXPECT_NE(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Tree), LoadedAddress) << "no fallback";
  // 2 * 16 bytes use up the 32 free ones, so of the four runtime ranges two are left over, and the
  // console shows one warning for each of them.
  EXPECT_EQ(fdt_num_mem_rsv(Tree), 2);
  EXPECT_EQ(Fw->ConsoleUtf8(),
            "Warning: Fail to add 'memreserve' (FDT_ERR_NOSPACE)\n"
            "Warning: Fail to add 'memreserve' (FDT_ERR_NOSPACE)\n");
}

// The added memory node speaks the root's cells, as the kernel reads them
// (one and one when the root says nothing): otherwise it reads another
// memory than the firmware's.
TEST_F(FdtTest, AddedMemoryNodeUsesTheRootsCells) {
  struct Case {
    const char *Name;
    const char *Root;
    std::string Reg;
  } Cases[] = {
      {"two and two", "#address-cells = <2>; #size-cells = <2>;", std::string("\0\0\0\0\x40\0\0\0\0\0\0\0\x10\0\0\0", 16)},
      {"one and one", "#address-cells = <1>; #size-cells = <1>;", std::string("\x40\0\0\0\x10\0\0\0", 8)},
      {"two and one", "#address-cells = <2>; #size-cells = <1>;", std::string("\0\0\0\0\x40\0\0\0\x10\0\0\0", 12)},
      {"none said: the kernel's one and one", "", std::string("\x40\0\0\0\x10\0\0\0", 8)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Load(Compile(std::string("/ { ") + C.Root + " };"));
    ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);
    EXPECT_EQ(Prop(Tree, "/memory", "reg"), C.Reg);
  }
  // Memory above 4 GiB in one-cell addresses cannot be said: no "reg".
  hostfw::HobList High;
  // 0x880000000 needs 36 bits and one cell holds 32. The size 0x10000000 would fit, so it is the
  // address that rules out "reg" here.
  High.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 0x880000000, 0x10000000);
  ASSERT_EQ(High.Install(*Fw), EFI_SUCCESS);
  Load(Compile("/ { #address-cells = <1>; #size-cells = <1>; };"));
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);
  EXPECT_EQ(Prop(Tree, "/memory", "reg"), "<absent>");
  // Prop gives the same answer for a missing node, so the log line is what shows that the range
  // was looked at and turned down.
  EXPECT_NE(gDebugLog.find("0x880000000+0x10000000 does not fit the root's cells"), std::string::npos) << gDebugLog;
}

TEST_F(FdtTest, MemoryNodePropertiesThatDoNotFitAreSkippedOneByOne) {
  gTarnbootSettings.FdtExtraSpace = 0;
  gTarnbootSettings.FdtBufferAlignment = 0;
  // 40 bytes free: the node takes 16; "name" (its name string is new, 25
  // bytes) does not fit, "device_type" (string already there, 20) does,
  // "reg" (28) no longer does.
  std::vector<uint8_t> Blob;
  // Same search as for the reservations, here for 4056 bytes. After the node 24 bytes are left,
  // one too few for "name"; after "device_type" 4 are left, less than the 12-byte head of a
  // property.
  for (int Pad = 3800; Pad < 4096 && Blob.size() < 4096 - 40; Pad += 4) {
    std::string Source = "/ { pad = [";
    for (int Byte = 0; Byte < Pad; Byte++) {
      Source += "00 ";
    }
    // The cpu node is there for its property names: it puts "device_type" and "reg" into the
    // strings block, so that adding them to the memory node costs no new string. "name" does not
    // occur and has to be paid for.
    Blob = Compile(Source + R"(]; chosen { }; cpus { cpu@0 { device_type = "cpu"; reg = <0>; }; }; };)");
  }
  ASSERT_EQ(Blob.size(), 4096u - 40);
  Load(Blob);
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);
  EXPECT_NE(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Tree), LoadedAddress) << "no fallback";
  EXPECT_EQ(Prop(Tree, "/memory", "name"), "<absent>");
  EXPECT_EQ(Prop(Tree, "/memory", "device_type"), Str("memory"));
  EXPECT_EQ(Prop(Tree, "/memory", "reg"), "<absent>");
  EXPECT_EQ(gDebugLog,
            "Fail to set new 'memory region' (FDT_ERR_NOSPACE)\n"
            "Fail to set new 'memory region' (FDT_ERR_NOSPACE)\n");
}

TEST_F(FdtTest, CreatesCpuNodesFromTheCoreTable) {
  // The first two numbers of a record form the unit address and "reg": 1 and 2 give (1 << 8) | 2 =
  // 0x102, hence cpu@102. The table has to be published before Prepare.
  ASSERT_EQ(Board->PublishCoreTable({{0, 0, 0x1000, 0, 0, 0}, {1, 2, 0x2000, 0, 0, 0}}), EFI_SUCCESS);
  Load(Compile(R"(/ { };)"));
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);

  EXPECT_EQ(Prop(Tree, "/cpus", "name"), Str("cpus"));
  // Two address cells make "reg" 8 bytes long, so Prop64 returns one number for it; zero size
  // cells mean that no length follows.
  EXPECT_EQ(Prop(Tree, "/cpus", "#address-cells"), std::string("\0\0\0\2", 4));
  EXPECT_EQ(Prop(Tree, "/cpus", "#size-cells"), std::string("\0\0\0\0", 4));
  EXPECT_EQ(Prop(Tree, "/cpus/cpu@0", "device_type"), Str("cpu"));
  EXPECT_EQ(Prop64(Tree, "/cpus/cpu@0", "reg"), std::vector<uint64_t>{0});
  EXPECT_EQ(Prop64(Tree, "/cpus/cpu@102", "reg"), std::vector<uint64_t>{0x102});
  EXPECT_EQ(Prop(Tree, "/cpus/cpu@102", "enable-method"), "<absent>");
  EXPECT_EQ(Prop(Tree, "/cpus/cpu@102", "cpu-release-addr"), "<absent>");
  std::string Source = Dump(Tree);
  EXPECT_NE(Source.find("cpu@102 {"), std::string::npos) << Source;
}

TEST_F(FdtTest, SpinTableNodesGetReleaseAddresses) {
  // The nodes differ in one respect each: cpu@2 names another method, and cpu@100 has a method
  // that merely begins with "spin-table", so a prefix comparison would wrongly accept it.
  const char kCpus[] = R"(/ { cpus { #address-cells = <2>; #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0 0>; enable-method = "spin-table"; };
    cpu@1 { device_type = "cpu"; reg = <0 1>; enable-method = "spin-table"; };
    cpu@2 { device_type = "cpu"; reg = <0 2>; enable-method = "psci"; };
    cpu@100 { device_type = "cpu"; reg = <0 0x100>; enable-method = "spin-table-x"; };
  }; };)";
  // There is a record for each node and one more, core 3 at 0x9018, that has no node. A missing
  // release address below therefore cannot be blamed on a missing record.
  ASSERT_EQ(Board->PublishCoreTable({{0, 0, 0x9000, 0, 0, 0},
                                     {0, 1, 0x9008, 0, 0, 0},
                                     {0, 2, 0x9010, 0, 0, 0},
                                     {0, 3, 0x9018, 0, 0, 0},
                                     {1, 0, 0x9020, 0, 0, 0}}),
            EFI_SUCCESS);
  // Bit 31 is set, as it is when the register is read on a real core, so the boot core is found as
  // cpu@1 only if the affinity bits are compared without it.
  Board->Mpidr = 0x80000001;  // booting on core 1

  // Off: nothing is written into the nodes.
  Load(Compile(kCpus));
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);
  EXPECT_EQ(Prop(Tree, "/cpus/cpu@0", "cpu-release-addr"), "<absent>");
  EXPECT_EQ(Prop(Tree, "/cpus/cpu@0", "status"), "<absent>");

  gTarnbootSettings.SpinTableStart = TRUE;
  Load(Compile(kCpus));
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);
  EXPECT_EQ(Prop64(Tree, "/cpus/cpu@0", "cpu-release-addr"), std::vector<uint64_t>{0x9000});
  // A spin-table core other than the boot core is marked disabled as well as getting its release
  // address.
  EXPECT_EQ(Prop(Tree, "/cpus/cpu@0", "status"), Str("disabled"));
  EXPECT_EQ(Prop64(Tree, "/cpus/cpu@1", "cpu-release-addr"), std::vector<uint64_t>{0x9008});
  EXPECT_EQ(Prop(Tree, "/cpus/cpu@1", "status"), "<absent>") << "the boot core stays enabled";
  EXPECT_EQ(Prop(Tree, "/cpus/cpu@2", "cpu-release-addr"), "<absent>");
  EXPECT_EQ(Prop(Tree, "/cpus/cpu@100", "cpu-release-addr"), "<absent>");
  EXPECT_EQ(fdt_path_offset(Tree, "/cpus/cpu@3"), -FDT_ERR_NOTFOUND)
      << "no node is added to an existing cpus";
}

TEST_F(FdtTest, WithoutCoreTableCpusIsUntouched) {
  // Switched on so that the missing release address is due to the missing core table and not to
  // the setting.
  gTarnbootSettings.SpinTableStart = TRUE;
  Load(Compile(R"(/ { cpus { cpu@0 { enable-method = "spin-table"; }; }; };)"));
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);
  EXPECT_EQ(Prop(Tree, "/cpus", "#address-cells"), "<absent>");
  EXPECT_EQ(Prop(Tree, "/cpus/cpu@0", "cpu-release-addr"), "<absent>");

  Load(Compile(R"(/ { };)"));
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);
  EXPECT_EQ(fdt_path_offset(Tree, "/cpus"), -FDT_ERR_NOTFOUND);
}

TEST_F(FdtTest, FallsBackToTheLoadedTree) {
  // With a memory node the allocations are the new tree's, then the map's.
  std::vector<uint8_t> Blob = Compile(R"(/ { memory { }; chosen { bootargs = "old"; }; };)");
  struct Case {
    const char *Name;
    std::function<void()> Arrange;
  } Cases[] = {
      {"no pages for the new tree", [&] { Fw->FailAllocationsAfter(0); }},
      {"no buffer for the memory map", [&] { Fw->FailAllocation(2); }},
      {"a CPU node cannot be created",
       [&] {
         // No spare space beyond the page, so 256 CPU nodes cannot fit and creating one fails part
         // of the way through.
         gTarnbootSettings.FdtExtraSpace = 0;
         gTarnbootSettings.FdtBufferAlignment = 0;
         std::vector<CpuCoreRecord> Cores;
         for (UINT32 Core = 0; Core < 256; Core++) {
           // Spreads the cores over 16 clusters of 16: core 0x25 becomes cluster 2, core 5.
           Cores.push_back({Core >> 4, Core & 15, 0, 0, 0, 0});
         }
         ASSERT_EQ(Board->PublishCoreTable(Cores), EFI_SUCCESS);
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The third case changes the settings, so each pass starts again from the saved ones.
    gTarnbootSettings = Saved;
    EFI_PHYSICAL_ADDRESS Address = Load(Blob);
    std::vector<uint8_t> Before(Blob);
    // The blob fits in one page, so 4096 still matches the single page that Load allocated, and
    // Prepare records the right count for tear-down.
    LoadedSize = 4096;  // a whole page was loaded: the size reported back is the tree's
    size_t PagesBefore = Fw->LivePages();
    // Has to come after Load, whose own page allocation would otherwise hit the armed fault.
    C.Arrange();
    // Failure to build a new tree is not an error to the caller. Success comes back with the old
    // tree, and the new arguments and RAM disk addresses are not in it.
    EXPECT_EQ(Prepare("new args", 0x48000000, 0x1000), EFI_SUCCESS);
    Fw->ClearAllocationFaults();
    EXPECT_EQ(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Tree), Address);
    EXPECT_EQ(ResultSize, Before.size());
    EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t *>(Tree),
                                   static_cast<const uint8_t *>(Tree) + Before.size()),
              Before)
        << "the kernel gets the tree exactly as loaded";
    EXPECT_EQ(Fw->LivePages(), PagesBefore) << "the new pages went back, the loaded ones stay";
  }
}

TEST_F(FdtTest, TreeBufferPlacement) {
  std::vector<uint8_t> Blob = Compile(R"(/ { memory { }; };)");

  gTarnbootSettings.FdtCeilingOffset = 0x01000000;
  Load(Blob);
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);
  // The end of the tree is checked, not just its start: all of it has to lie below 0x41000000.
  EXPECT_LT(reinterpret_cast<uintptr_t>(Tree) + ResultSize, kBase + 0x01000000);
  EXPECT_EQ(gDebugLog, "");

  // Nothing fits below a ceiling of one page: anywhere, with both warnings.
  gTarnbootSettings.FdtCeilingOffset = 0x1000;
  Load(Blob);
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);
  // Giving up the ceiling does not give up the alignment.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Tree) % 0x200000, 0u);
  EXPECT_NE(
      gDebugLog.find("Warning: Failed to load FDT below address 0x40001000 (Out of Resources). Will try again at a "
                     "random address anywhere.\n"),
      std::string::npos)
      << gDebugLog;
  EXPECT_NE(gDebugLog.find("WARNING: Loaded FDT at random address 0x"), std::string::npos) << gDebugLog;

  // No ceiling and no alignment: anywhere at once.
  gDebugLog.clear();
  gTarnbootSettings.FdtCeilingOffset = 0;
  gTarnbootSettings.FdtBufferAlignment = 0;
  Load(Blob);
  ASSERT_EQ(Prepare(nullptr), EFI_SUCCESS);
  EXPECT_EQ(gDebugLog.find("Warning: Failed"), std::string::npos);
  EXPECT_NE(gDebugLog.find("WARNING: There is a risk of accidental overwriting by other code/data.\n"),
            std::string::npos);
}

TEST_F(FdtTest, FirmwareTreeIsNeverReleased) {
  Load(Compile(kPlainTree));
  size_t PagesBefore = PageAllocations();
  // With OwnedByLoader FALSE, Prepare lists both the loaded and the new pages for tear-down, so
  // releasing the firmware's tree would also show there as a second free.
  ASSERT_EQ(Prepare("args", 0, 0, FALSE), EFI_SUCCESS);
  EXPECT_NE(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Tree), LoadedAddress);
  EXPECT_EQ(PageAllocations(), PagesBefore + 1) << "the firmware's tree stays allocated beside the new one";
  EXPECT_EQ(fdt_check_header(reinterpret_cast<void *>(LoadedAddress)), 0);
}

// The check before any read or edit: libfdt's full check, which itself
// stands still on some property lengths near 4 GiB, after a walk of our
// own that refuses them.
TEST(FdtCheckTest, UntrustedTreesAreCheckedWhole) {
  const std::vector<uint8_t> Good =
      Compile(R"(/ { #address-cells = <2>; chosen { kaslr-seed = <0 1>; bootargs = "old"; }; cpus { }; };)");
  // A property's tag, length and name offset take 12 bytes, and 12 + 0xFFFFFFF4 is 2^32, which is
  // 0 in 32 bits: a step over such a property ends where it began. 12 + 0xFFFFFFF0 gives
  // 0xFFFFFFFC instead, so that length does not stand still.
  const struct {
    const char *Name;
    std::vector<uint8_t> Tree;
    size_t BufferSize;  // 0: the tree's own size
    int Expected;
  } Cases[] = {
      {"whole tree", Good, 0, 0},
      {"buffer shorter than the tree", Good, Good.size() - 1, -FDT_ERR_TRUNCATED},
      {"buffer shorter than a header", Good, sizeof(fdt_header) - 1, -FDT_ERR_TRUNCATED},
      {"reservation map without its end", tarnboot_test::WithUnterminatedReservations(Good), 0, -FDT_ERR_TRUNCATED},
      // On these, fdt_check_full alone returns the same offset forever.
      {"length 0xFFFFFFF4", tarnboot_test::WithPropertyLength(Good, "/chosen", 0xFFFFFFF4), 0, -FDT_ERR_BADSTRUCTURE},
      {"length 0xFFFFFFF4, version 3",
       tarnboot_test::WithPropertyLength(tarnboot_test::CompileTree(
                                             R"(/ { chosen { kaslr-seed = <0 1>; bootargs = "old"; }; };)", 3),
                                         "/chosen", 0xFFFFFFF4, 3),
       0, -FDT_ERR_BADSTRUCTURE},
      // Before version 16 names are paths: the full check reads through the
      // name libfdt cannot find in a root named "".
      {"version 3, root without a path", tarnboot_test::WithPropertyLength(Good, "/chosen", 8, 3), 0,
       -FDT_ERR_BADSTRUCTURE},
      // From version 16 libfdt's copy keeps only the strings block the header
      // declares, though its reads find a name past it.
      {"version 16, a name past the strings block", [] {
         std::vector<uint8_t> Tree = tarnboot_test::CompileTree(R"(/ { chosen { bootargs = "old"; }; };)", 16);
         // The one name, "bootargs", takes 9 bytes with its NUL. Declaring 3 fewer puts its end
         // past the block while the bytes themselves stay in the buffer.
         fdt_set_size_dt_strings(Tree.data(), fdt_size_dt_strings(Tree.data()) - 3);
         return Tree;
       }(), 0, -FDT_ERR_TRUNCATED},
      // The full check finds these itself: the walk lets them through to it.
      {"length past the block", tarnboot_test::WithPropertyLength(Good, "/chosen", 0x1000), 0, -FDT_ERR_BADSTRUCTURE},
      {"length 0xFFFFFFF0", tarnboot_test::WithPropertyLength(Good, "/chosen", 0xFFFFFFF0), 0, -FDT_ERR_BADSTRUCTURE},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(FdtCheckUntrusted(Case.Tree.data(), Case.BufferSize != 0 ? Case.BufferSize : Case.Tree.size()),
              Case.Expected);
  }
  // A null tree is reported as truncated whatever size is claimed for it.
  EXPECT_EQ(FdtCheckUntrusted(nullptr, 4096), -FDT_ERR_TRUNCATED);
}

TEST(FdtStatusTest, LibfdtErrorsBecomeStatuses) {
  EXPECT_EQ(FdtErrorToStatus(0), EFI_SUCCESS);
  // libfdt returns offsets and lengths as positive numbers, so they count as success; errors are
  // negative.
  EXPECT_EQ(FdtErrorToStatus(12), EFI_SUCCESS);
  EXPECT_EQ(FdtErrorToStatus(-FDT_ERR_NOSPACE), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(FdtErrorToStatus(-FDT_ERR_NOTFOUND), EFI_NOT_FOUND);
  EXPECT_EQ(FdtErrorToStatus(-FDT_ERR_BADMAGIC), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FdtErrorToStatus(-FDT_ERR_TRUNCATED), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FdtErrorToStatus(-FDT_ERR_BADVERSION), EFI_INVALID_PARAMETER);
}

}  // namespace
