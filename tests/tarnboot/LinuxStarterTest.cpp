// The kernel start on the simulator: files come through memory-mapped
// device paths and the real file loaders, the jump comes back to the test
// with its registers, the board models show what reached the hardware and
// the page accounting shows what every failure left behind.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hostfw/DevicePathBuilder.h"
#include "hostfw/Fixture.h"
#include "hostfw/HobList.h"
#include "hostfw/platform/Platform.h"
#include "tarnboot/AArch64/LinuxStarterImpl.h"
#include "tarnboot/LinuxStarter.h"
#include "tarnboot/Tarnboot.h"
#include "tarnboot/TarnbootSettings.h"

namespace {

constexpr EFI_PHYSICAL_ADDRESS kBase = 0x40000000;
constexpr UINT64 kMemorySize = 256ull << 20;
constexpr UINT64 kCeiling = kBase + 0x08000000;

std::vector<uint8_t> Compile(const std::string &Source) {
  std::string In = testing::TempDir() + "tarnboot_boot_" + std::to_string(getpid()) + ".dts";
  std::ofstream(In) << "/dts-v1/;\n" << Source;
  std::string Blob;
  FILE *Pipe = popen((std::string(RAVO_DTC) + " -q -I dts -O dtb " + In).c_str(), "r");
  char Buffer[4096];
  size_t Got;
  while (Pipe != nullptr && (Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) {
    Blob.append(Buffer, Got);
  }
  EXPECT_EQ(Pipe != nullptr ? pclose(Pipe) : -1, 0);
  std::remove(In.c_str());
  return std::vector<uint8_t>(Blob.begin(), Blob.end());
}

// Bytes no two files share, so a misplaced copy shows.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<uint8_t>(Seed + Index * 7 + (Index >> 9));
  }
  return Bytes;
}

std::vector<uint8_t> WithUbootHeader(std::vector<uint8_t> Payload) {
  std::vector<uint8_t> Image(64, 0);
  Image[0] = 0x27;
  Image[1] = 0x05;
  Image[2] = 0x19;
  Image[3] = 0x56;
  Image.insert(Image.end(), Payload.begin(), Payload.end());
  return Image;
}

std::vector<uint64_t> Prop64(const void *Tree, const char *Path, const char *Name) {
  int Node = fdt_path_offset(Tree, Path);
  int Length = 0;
  const uint8_t *Value =
      Node < 0 ? nullptr : static_cast<const uint8_t *>(fdt_getprop(Tree, Node, Name, &Length));
  std::vector<uint64_t> Cells;
  for (int At = 0; Value != nullptr && At + 8 <= Length; At += 8) {
    uint64_t Cell;
    std::memcpy(&Cell, Value + At, 8);
    Cells.push_back(fdt64_to_cpu(Cell));
  }
  return Cells;
}

const char kTree[] = R"(/ { #address-cells = <2>; #size-cells = <2>; memory@40000000 { device_type = "memory";
  reg = <0 0x40000000 0 0x10000000>; }; chosen { }; };)";

class LinuxStarterTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    Board = std::make_unique<hostfw::Platform>(*Fw);
    Hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kBase, kMemorySize);
    ASSERT_EQ(Hobs.Install(*Fw), EFI_SUCCESS);
    Saved = gTarnbootSettings;
    gTarnbootImageHandle = Fw->CoreImage();
    CheckLeaks = true;
  }
  void TearDown() override {
    gTarnbootSettings = Saved;
    if (!Fw->BootServicesExited()) {
      for (auto &[Address, Pages] : Owned) {
        EXPECT_EQ(BS()->FreePages(Address, Pages), EFI_SUCCESS);
      }
    } else {
      CheckLeaks = false;  // everything belongs to the kernel now
    }
    Owned.clear();
    Board.reset();
    FirmwareTest::TearDown();
  }

  // A memory-mapped device path naming Bytes (kept alive by the fixture).
  const EFI_DEVICE_PATH_PROTOCOL *File(const std::vector<uint8_t> &Bytes) {
    Files.push_back(Bytes);
    const std::vector<uint8_t> &Data = Files.back();
    UINT64 Start = reinterpret_cast<UINT64>(Data.data());
    Paths.push_back(
        hostfw::DevicePathBuilder().MemoryMapped(EfiLoaderData, Start, Start + Data.size()).Bytes());
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Paths.back().data());
  }

  // Pages the test takes from the board (freed at tear-down).
  EFI_PHYSICAL_ADDRESS Occupy(EFI_PHYSICAL_ADDRESS Address, UINTN Pages,
                              EFI_MEMORY_TYPE Type = EfiBootServicesData) {
    EXPECT_EQ(BS()->AllocatePages(AllocateAddress, Type, Pages, &Address), EFI_SUCCESS);
    Owned.push_back({Address, Pages});
    return Address;
  }

  // Runs the boot; true when it jumped.
  bool Boot(const EFI_DEVICE_PATH_PROTOCOL *Kernel, const EFI_DEVICE_PATH_PROTOCOL *Initrd,
            const EFI_DEVICE_PATH_PROTOCOL *Fdt, const CHAR8 *CommandLine) {
    Before = PageMap();
    return Board->RunUntilJump([&] { return BootWithDeviceTree(kBase, Kernel, Initrd, Fdt, CommandLine); },
                               &Status);
  }

  // Live page allocations: address to (pages, memory type).
  std::map<UINT64, std::pair<UINT64, UINT32>> PageMap() const {
    std::map<UINT64, std::pair<UINT64, UINT32>> Map;
    for (const auto &A : Fw->LiveAllocations()) {
      if (A.Pages) {
        Map[A.Address] = {A.Size / EFI_PAGE_SIZE, A.MemoryType};
      }
    }
    return Map;
  }

  // What the boot allocated and kept.
  std::map<UINT64, std::pair<UINT64, UINT32>> NewPages() const {
    std::map<UINT64, std::pair<UINT64, UINT32>> Map = PageMap();
    for (const auto &[Address, Range] : Before) {
      if (Map.count(Address) != 0 && Map[Address] == Range) {
        Map.erase(Address);
      }
    }
    return Map;
  }

  const void *JumpTree() const { return reinterpret_cast<const void *>(Board->Jump->X0); }

  std::unique_ptr<hostfw::Platform> Board;
  hostfw::HobList Hobs;
  TarnbootSettings Saved{};
  std::deque<std::vector<uint8_t>> Files;
  std::deque<std::vector<uint8_t>> Paths;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> Owned;
  std::map<UINT64, std::pair<UINT64, UINT32>> Before;
  EFI_STATUS Status = EFI_SUCCESS;
};

TEST_F(LinuxStarterTest, LoadsPreparesAndJumps) {
  std::vector<uint8_t> Kernel = Pattern(0x5123, 1);
  std::vector<uint8_t> Initrd = Pattern(0x3000, 2);
  ASSERT_TRUE(Boot(File(Kernel), File(WithUbootHeader(Initrd)), File(Compile(kTree)), "console=ttyAMA0"));

  const hostfw::KernelJump &Jump = *Board->Jump;
  // Loaded where the boot protocol wants it: not moved.
  EXPECT_EQ(Jump.Entry, kBase + 0x80000);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Jump.Entry), Kernel.data(), Kernel.size()), 0);
  EXPECT_EQ(Jump.X0 % 0x200000, 0u);
  EXPECT_EQ(Jump.X1, 0u);
  EXPECT_EQ(Jump.X2, 0u);
  EXPECT_EQ(Jump.X3, 0u);
  EXPECT_TRUE(Jump.BootServicesExited);
  EXPECT_FALSE(Jump.MmuOn);
  EXPECT_FALSE(Jump.DataCacheOn);
  EXPECT_FALSE(Jump.InstructionCacheOn);

  ASSERT_EQ(fdt_check_header(JumpTree()), 0);
  int Chosen = fdt_path_offset(JumpTree(), "/chosen");
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(JumpTree(), Chosen, "bootargs", nullptr)),
               "console=ttyAMA0");
  // The RAM disk is reported without its U-Boot header.
  std::vector<uint64_t> Start = Prop64(JumpTree(), "/chosen", "linux,initrd-start");
  ASSERT_EQ(Start.size(), 1u);
  EXPECT_EQ(Prop64(JumpTree(), "/chosen", "linux,initrd-end"),
            std::vector<uint64_t>{Start[0] + Initrd.size()});
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Start[0]), Initrd.data(), Initrd.size()), 0);
  EXPECT_LT(Start[0], kCeiling);

  // The other cores were woken once, before the boot services were left.
  ASSERT_EQ(Board->SgiWrites.size(), 1u);
  EXPECT_EQ(Board->SgiWrites[0].Address, 0xF6801000u + 0xF00);
  EXPECT_EQ(Board->SgiWrites[0].Value, 0x010E0000u);
  EXPECT_FALSE(Board->SgiWrites[0].BootServicesExited);
  EXPECT_TRUE(Board->OtherWrites.empty());

  // Kept: kernel, RAM disk (its loaded pages), the prepared tree and the
  // memory map; the loaded tree went back.
  std::map<UINT64, std::pair<UINT64, UINT32>> Kept = NewPages();
  ASSERT_EQ(Kept.size(), 4u);
  EXPECT_EQ(Kept[kBase + 0x80000], std::make_pair(UINT64(6), UINT32(EfiBootServicesCode)));
  EXPECT_EQ(Kept[Start[0] - 64], std::make_pair(UINT64(4), UINT32(EfiBootServicesCode)));
  auto TreePages = std::prev(Kept.upper_bound(Jump.X0));
  EXPECT_LT(Jump.X0, TreePages->first + TreePages->second.first * EFI_PAGE_SIZE);
  EXPECT_EQ(TreePages->second.second, UINT32(EfiBootServicesData));
  EXPECT_EQ(Fw->LiveBlocks(), 0u) << "no pool left behind";
  EXPECT_EQ(Fw->ConsoleUtf8(), "");
}

// The memory map's buffer is the boot's last allocation; when it cannot be
// had the exit is simply tried again.
TEST_F(LinuxStarterTest, LeavingRetriesWhenTheMapBufferFails) {
  std::vector<uint8_t> Tree = Compile(kTree);
  uint64_t Start = Fw->AllocationCount();
  ASSERT_TRUE(Boot(File(Pattern(0x2000, 13)), nullptr, File(Tree), nullptr));
  uint64_t Allocations = Fw->AllocationCount() - Start;

  TearDown();
  SetUp();
  Fw->FailAllocation(Allocations);
  ASSERT_TRUE(Boot(File(Pattern(0x2000, 13)), nullptr, File(Tree), nullptr));
  EXPECT_EQ(Fw->InjectedFailures(), 1u);
  EXPECT_TRUE(Board->Jump->BootServicesExited);
  EXPECT_EQ(NewPages().size(), 3u) << "kernel, prepared tree and one map buffer";
}

TEST_F(LinuxStarterTest, KernelWithUbootHeaderIsEnteredAfterIt) {
  ASSERT_TRUE(Boot(File(WithUbootHeader(Pattern(0x2000, 3))), nullptr, File(Compile(kTree)), nullptr));
  EXPECT_EQ(Board->Jump->Entry, kBase + 0x80000 + 64);
  EXPECT_EQ(Prop64(JumpTree(), "/chosen", "linux,initrd-start"), std::vector<uint64_t>{}) << "no RAM disk";
}

TEST_F(LinuxStarterTest, KernelLoadedElsewhereMovesToItsBlock) {
  struct Case {
    const char *Name;
    size_t Size;
    UINT64 Target;  // where the kernel must end up
  } Cases[] = {
      // Loaded top-down below the ceiling, then moved up.
      {"small, apart from its new place", 0x5000, kCeiling + 0x80000},
      {"larger than the gap: the ranges overlap", 0x300000, kCeiling - 0x200000 + 0x80000},
      {"loaded on a 2 MiB boundary moves by 0x80000", 0x200000, kCeiling - 0x200000 + 0x80000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    Occupy(kBase + 0x80000, 1);  // the preferred place is taken
    std::vector<uint8_t> Kernel = Pattern(C.Size, 4);
    ASSERT_TRUE(Boot(File(Kernel), nullptr, File(Compile(kTree)), nullptr));
    EXPECT_EQ(Board->Jump->Entry, C.Target);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(C.Target), Kernel.data(), Kernel.size()), 0);
    // Exactly the kernel's pages at the new place; no code pages elsewhere.
    UINT64 KernelPages = EFI_SIZE_TO_PAGES(C.Size);
    UINT64 Covered = 0;
    for (const auto &[Address, Range] : NewPages()) {
      if (Address >= C.Target && Address < C.Target + KernelPages * EFI_PAGE_SIZE) {
        EXPECT_EQ(Range.second, UINT32(EfiBootServicesCode));
        Covered += Range.first;
      } else {
        EXPECT_NE(Range.second, UINT32(EfiBootServicesCode))
            << "stale kernel pages at 0x" << std::hex << Address;
      }
    }
    EXPECT_EQ(Covered, KernelPages);
  }
}

TEST_F(LinuxStarterTest, EveryFailureReleasesTheBootsPages) {
  std::vector<uint8_t> Tree = Compile(kTree);
  std::vector<uint8_t> Empty;
  struct Case {
    const char *Name;
    std::function<void()> Arrange;
    bool KernelOk, InitrdOk, TreeOk;
    EFI_STATUS Expected;
    const char *Message;
  } Cases[] = {
      {"no kernel", nullptr, false, true, true, EFI_INVALID_PARAMETER,
       "ERROR: Did not find Linux kernel (Invalid Parameter).\n"},
      {"no RAM disk", nullptr, true, false, true, EFI_INVALID_PARAMETER,
       "ERROR: Did not find initrd image (Invalid Parameter).\n"},
      {"no tree file", nullptr, true, true, false, EFI_INVALID_PARAMETER,
       "ERROR: Did not find Device Tree blob (Invalid Parameter).\n"},
      {"damaged tree, spin table on", [] { gTarnbootSettings.SpinTableStart = TRUE; }, true, true, true,
       EFI_INVALID_PARAMETER,
       "ERROR: Device Tree header not valid (err:-9)\n"
       "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\n"},
      {"kernel cannot be moved",
       [this] {
         Occupy(kBase + 0x80000, 1);
         Occupy(kCeiling + 0x80000, 1);
       },
       true, true, true, EFI_NOT_FOUND, "ERROR: Can not move the Linux kernel to 0x48080000 (Not Found).\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    if (C.Arrange) {
      C.Arrange();
    }
    std::vector<uint8_t> BadTree(Tree);
    if (std::strstr(C.Name, "damaged") != nullptr) {
      BadTree[0] ^= 0xFF;
    }
    ASSERT_FALSE(Boot(File(C.KernelOk ? Pattern(0x3000, 5) : Empty),
                      File(C.InitrdOk ? Pattern(0x1000, 6) : Empty), File(C.TreeOk ? BadTree : Empty),
                      "args"));
    EXPECT_EQ(Status, C.Expected);
    EXPECT_EQ(Fw->ConsoleUtf8(), C.Message);
    EXPECT_TRUE(NewPages().empty()) << "pages of the boot left behind";
    EXPECT_EQ(PageMap(), Before);
    EXPECT_FALSE(Fw->BootServicesExited());
    EXPECT_TRUE(Board->SgiWrites.empty());
    EXPECT_EQ(Board->SerialText, "");
  }
}

TEST_F(LinuxStarterTest, FirmwareTreeIsUsedAndNeverReleased) {
  std::vector<uint8_t> Blob = Compile(kTree);
  EFI_PHYSICAL_ADDRESS Table = Occupy(kBase + 0x04000000, 1, EfiBootServicesData);
  std::memcpy(reinterpret_cast<void *>(Table), Blob.data(), Blob.size());

  // Without the table the boot stops.
  ASSERT_FALSE(Boot(File(Pattern(0x2000, 7)), nullptr, nullptr, "a"));
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(Fw->ConsoleUtf8(), "ERROR: Did not get the Device Tree blob (Not Found).\n");
  EXPECT_EQ(PageMap(), Before);

  // A failure after it was taken leaves it alone.
  ASSERT_EQ(Board->PublishDeviceTree(reinterpret_cast<void *>(Table)), EFI_SUCCESS);
  Fw->ClearConsole();
  ASSERT_FALSE(Boot(File(Pattern(0x2000, 7)), File({}), nullptr, "a"));
  EXPECT_EQ(PageMap(), Before);

  ASSERT_TRUE(Boot(File(Pattern(0x2000, 7)), nullptr, nullptr, "from the table"));
  EXPECT_NE(Board->Jump->X0, Table);
  int Chosen = fdt_path_offset(JumpTree(), "/chosen");
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(JumpTree(), Chosen, "bootargs", nullptr)),
               "from the table");
  EXPECT_EQ(PageMap().count(Table), 1u) << "the firmware's tree stays allocated";
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Table), Blob.data(), Blob.size()), 0);
}

TEST_F(LinuxStarterTest, SpinTableStartsSecondaryCores) {
  gTarnbootSettings.SpinTableStart = TRUE;
  std::vector<CpuCoreRecord> Cores;
  for (UINT32 Core = 0; Core < 4; Core++) {
    Cores.push_back({0, Core, 0xE0000000 + 0x10 * Core, 0, 0, 0});
  }
  ASSERT_EQ(Board->PublishCoreTable(Cores), EFI_SUCCESS);
  std::string Source = R"(/ { memory { }; cpus { #address-cells = <2>; #size-cells = <0>;)";
  for (int Core = 0; Core < 4; Core++) {
    Source += "cpu@" + std::to_string(Core) + " { device_type = \"cpu\"; reg = <0 " + std::to_string(Core) +
              ">; enable-method = \"spin-table\"; };";
  }
  ASSERT_TRUE(Boot(File(Pattern(0x2000, 8)), nullptr, File(Compile(Source + "}; };")), nullptr));

  // The stub at the start of the kernel's 2 MiB block, then the slots.
  const UINT64 Stub = kBase;
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Stub), SecondaryCoreStub, kStubSlotsWordOffset), 0)
      << "code";
  UINT64 FirstSlot;
  std::memcpy(&FirstSlot, reinterpret_cast<const void *>(Stub + 72), 8);
  EXPECT_EQ(FirstSlot, Stub + 80);
  EXPECT_EQ(NewPages()[Stub], std::make_pair(UINT64(1), UINT32(EfiRuntimeServicesCode)));

  ASSERT_EQ(Board->OtherWrites.size(), 4u);
  for (UINT32 Core = 0; Core < 4; Core++) {
    SCOPED_TRACE(Core);
    // The mailbox register got the stub; the record names the core's slot.
    EXPECT_EQ(Board->OtherWrites[Core].Address, 0xE0000000u + 0x10 * Core);
    EXPECT_EQ(Board->OtherWrites[Core].Value, UINT32(Stub));
    EXPECT_FALSE(Board->OtherWrites[Core].BootServicesExited);
    EXPECT_EQ(Board->Cores()[Core].MailboxSetAddress, FirstSlot + 8 * Core);
    EXPECT_EQ(*reinterpret_cast<const UINT64 *>(FirstSlot + 8 * Core), 0u);
    std::string Node = "/cpus/cpu@" + std::to_string(Core);
    EXPECT_EQ(Prop64(JumpTree(), Node.c_str(), "cpu-release-addr"),
              std::vector<uint64_t>{FirstSlot + 8 * Core});
  }
  // The stub's page is runtime code, so the kernel gets it reserved.
  bool Reserved = false;
  for (int Index = 0; Index < fdt_num_mem_rsv(JumpTree()); Index++) {
    uint64_t Address, Size;
    fdt_get_mem_rsv(JumpTree(), Index, &Address, &Size);
    Reserved |= Address == Stub && Size == EFI_PAGE_SIZE;
  }
  EXPECT_TRUE(Reserved);
}

// The stub as the disassembler reads it: registers cleared, the slot of
// Aff0 + 4 * Aff1 from the word at byte 72, a WFE loop until it is set.
TEST(SecondaryCoreStubTest, DisassemblesToTheParkingLoop) {
  std::string Bytes;
  const uint8_t *Code = reinterpret_cast<const uint8_t *>(SecondaryCoreStub);
  for (size_t Index = 0; Index < kStubSlotsWordOffset; Index++) {
    char Hex[8];
    std::snprintf(Hex, sizeof(Hex), "0x%02x ", Code[Index]);
    Bytes += Hex;
  }
  std::string Command = "echo '" + Bytes + "' | " + RAVO_LLVM_MC + " --disassemble -triple=aarch64";
  std::string Listing;
  FILE *Pipe = popen(Command.c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  char Buffer[4096];
  size_t Got;
  while ((Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) {
    Listing.append(Buffer, Got);
  }
  ASSERT_EQ(pclose(Pipe), 0);
  EXPECT_EQ(Listing,
            "\t.text\n"
            "\tmov\tx0, xzr\n\tmov\tx1, xzr\n\tmov\tx2, xzr\n\tmov\tx3, xzr\n"
            "\tmrs\tx4, MPIDR_EL1\n"
            "\tand\tx5, x4, #0xff\n"
            "\tubfx\tx6, x4, #8, #8\n"
            "\tadd\tx5, x5, x6, lsl #2\n"
            "\tldr\tx6, #40\n"  // from byte 32: the word at 72
            "\tadd\tx6, x6, x5, lsl #3\n"
            "\tldr\tx7, [x6]\n"
            "\tcbnz\tx7, #12\n"
            "\twfe\n"
            "\tb\t#-12\n"
            "\tbr\tx7\n"
            "\tnop\n\tnop\n\tnop\n");
}

TEST_F(LinuxStarterTest, SpinTableWithoutStubPageWritesNothing) {
  gTarnbootSettings.SpinTableStart = TRUE;
  ASSERT_EQ(Board->PublishCoreTable({{0, 0, 0xE0000000, 0, 0, 0}, {0, 1, 0xE0000010, 0, 0, 0}}), EFI_SUCCESS);
  Occupy(kBase, 1);
  std::vector<uint8_t> Page(reinterpret_cast<const uint8_t *>(kBase),
                            reinterpret_cast<const uint8_t *>(kBase) + 4096);
  ASSERT_TRUE(Boot(File(Pattern(0x2000, 9)), nullptr,
                   File(Compile(R"(/ { cpus { cpu@1 { enable-method = "spin-table"; }; }; };)")), nullptr));
  EXPECT_EQ(
      Fw->ConsoleUtf8(),
      "Warning: Failed to reserve the memory required for the secondary cores at 0x40000000, Status = Not "
      "Found\n");
  EXPECT_TRUE(Board->OtherWrites.empty()) << "no mailbox points at a stub that is not there";
  EXPECT_EQ(Board->Cores()[1].MailboxSetAddress, 0xE0000010u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(kBase), Page.data(), Page.size()), 0);
  EXPECT_EQ(Prop64(JumpTree(), "/cpus/cpu@1", "cpu-release-addr"), std::vector<uint64_t>{0xE0000010});
}

TEST_F(LinuxStarterTest, BootTimeSummaryOnTheSerialPort) {
  ASSERT_EQ(Board->InstallPerformance(), EFI_SUCCESS);
  Board->AddMeasurement("PEI", 0, 150000);
  Board->AddMeasurement("OS", 10, 20);             // not a boot phase
  Board->AddMeasurement("DXE", 2150000, 1150000);  // a counter counting down
  Board->CounterFrequency = 1000000;
  Board->CounterValue = 5000000;
  Board->CounterStep = 250000;  // the BDS phase spans one step
  Board->SerialBusyReads = 3;
  ASSERT_TRUE(Boot(File(Pattern(0x2000, 10)), nullptr, File(Compile(kTree)), nullptr));
  EXPECT_EQ(Board->SerialText,
            "   PEI    150 ms\n"
            "   DXE   1000 ms\n"
            "   BDS    250 ms\n"
            "Total Time = 1400 ms\n\n");
  ASSERT_EQ(Board->Measurements().size(), 4u);
  EXPECT_EQ(Board->Measurements()[3].Token, "BDS");
  EXPECT_EQ(Board->Measurements()[3].Start, 5000000u);
}

TEST_F(LinuxStarterTest, BootTimeSummaryWithoutMeasurementsOrSwitchedOff) {
  ASSERT_TRUE(Boot(File(Pattern(0x2000, 11)), nullptr, File(Compile(kTree)), nullptr));
  EXPECT_EQ(Board->SerialText, "Total Time = 0 ms\n\n");

  TearDown();
  SetUp();
  gTarnbootSettings.PerformanceReport = FALSE;
  ASSERT_EQ(Board->InstallPerformance(), EFI_SUCCESS);
  ASSERT_TRUE(Boot(File(Pattern(0x2000, 11)), nullptr, File(Compile(kTree)), nullptr));
  EXPECT_EQ(Board->SerialText, "");
  EXPECT_TRUE(Board->Measurements().empty());
}

TEST_F(LinuxStarterTest, QemuVirtProfileTalksToThatBoard) {
  gTarnbootSettings = kTarnbootQemuVirtProfile;
  Board->SerialBase = 0x09000000;
  Board->GicDistributorBase = 0x08000000;
  ASSERT_TRUE(Boot(File(Pattern(0x2000, 12)), nullptr, File(Compile(kTree)), nullptr));
  ASSERT_EQ(Board->SgiWrites.size(), 1u);
  EXPECT_EQ(Board->SgiWrites[0].Address, 0x08000F00u);
  EXPECT_EQ(Board->SerialText, "Total Time = 0 ms\n\n");
}

}  // namespace
