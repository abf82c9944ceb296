// The kernel start on the simulator: files come through memory-mapped
// device paths and the real file loaders, the jump comes back to the test
// with its registers, the board models show what reached the hardware
// (and fail the test on a write where the board has no device), and the
// page accounting shows what every failure left behind.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostfw/DevicePathBuilder.h"
#include "hostfw/Fixture.h"
#include "hostfw/HobList.h"
#include "hostfw/platform/Platform.h"
#include "hostfw/storage/FileSystem.h"
#include "runtime/Globals.h"
#include "tarnboot/AArch64/DeviceTreeBoot.h"
#include "tarnboot/SpinTable.h"
#include "tarnboot/Tarnboot.h"
#include "tarnboot/TarnbootSettings.h"
#include "tests/tarnboot/TestFiles.h"

namespace {

using namespace tarnboot_test;

constexpr EFI_PHYSICAL_ADDRESS kBase = 0x40000000;
constexpr UINT64 kMemorySize = 256ull << 20;
constexpr UINT64 kCeiling = kBase + 0x08000000;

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

// The "virt" board's GIC distributor and PL011 as its tree names them.
const char kVirtDevices[] = R"(intc@8000000 { compatible = "arm,cortex-a15-gic"; reg = <0 0x8000000 0 0x10000>,
  <0 0x8010000 0 0x10000>; }; pl011@9000000 { compatible = "arm,pl011", "arm,primecell";
  reg = <0 0x9000000 0 0x1000>; }; chosen { stdout-path = "/pl011@9000000"; };)";

std::string TreeWith(const std::string &Nodes) {
  return R"(/ { #address-cells = <2>; #size-cells = <2>; memory@40000000 { device_type = "memory";
  reg = <0 0x40000000 0 0x10000000>; }; )" +
         Nodes + " };";
}

class LinuxStarterTest : public hostfw::FirmwareTest {
 protected:
  // Where the board's memory starts.
  virtual EFI_PHYSICAL_ADDRESS Base() const { return kBase; }
  hostfw::Options FirmwareOptions() override {
    hostfw::Options Options;
    Options.MemoryBase = Base();
    Options.MemorySize = kMemorySize;
    return Options;
  }
  void SetUp() override {
    FirmwareTest::SetUp();
    Board = std::make_unique<hostfw::Platform>(*Fw, DefaultDevicesInMap);
    Hobs = hostfw::HobList();
    Hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, Base(), kMemorySize);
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
    return Board->RunUntilJump([&] { return BootWithDeviceTree(Base(), Kernel, Initrd, Fdt, CommandLine); },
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

  bool DefaultDevicesInMap = true;  // the board's devices where the default profile has them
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
  std::vector<uint8_t> Kernel = DefaultKernel(0x5123, 1);
  std::vector<uint8_t> Initrd = Pattern(0x3000, 2);
  ASSERT_TRUE(Boot(File(Kernel), File(WithUbootHeader(Initrd)), File(CompileTree(kTree)), "console=ttyAMA0"));

  const hostfw::KernelJump &Jump = *Board->Jump;
  // Its header asks for text offset 0 anywhere: the first 2 MiB block.
  EXPECT_EQ(Jump.Entry, kBase);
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

  // The tree names no GIC: the profile's, device memory on this board.
  // The other cores were woken once, when nothing could fail any more.
  ASSERT_EQ(Board->SgiWrites.size(), 1u);
  EXPECT_EQ(Board->SgiWrites[0].Address, 0xF6801000u + 0xF00);
  EXPECT_EQ(Board->SgiWrites[0].Value, 0x010E0000u);
  EXPECT_TRUE(Board->SgiWrites[0].BootServicesExited);
  EXPECT_TRUE(Board->OtherWrites.empty());

  // Kept: the kernel's footprint, the RAM disk (its loaded pages), the
  // prepared tree and the memory map; the kernel file and the loaded tree
  // went back.
  std::map<UINT64, std::pair<UINT64, UINT32>> Kept = NewPages();
  ASSERT_EQ(Kept.size(), 4u);
  EXPECT_EQ(Kept[kBase], std::make_pair(UINT64(EFI_SIZE_TO_PAGES(0x5123 + 0x3000)), UINT32(EfiBootServicesCode)));
  EXPECT_EQ(Kept[Start[0] - 64], std::make_pair(UINT64(4), UINT32(EfiBootServicesCode)));
  auto TreePages = std::prev(Kept.upper_bound(Jump.X0));
  EXPECT_LT(Jump.X0, TreePages->first + TreePages->second.first * EFI_PAGE_SIZE);
  EXPECT_EQ(TreePages->second.second, UINT32(EfiBootServicesData));
  EXPECT_EQ(Fw->LiveBlocks(), 0u) << "no pool left behind";
  EXPECT_EQ(Fw->ConsoleUtf8(), "");
}

// The kernel's header decides what is reserved: a kernel whose footprint is
// 15 times its file gets its RAM disk outside that footprint, compressed
// or not.
TEST_F(LinuxStarterTest, FootprintFromTheHeaderKeepsTheRamDiskOut) {
  std::vector<uint8_t> Kernel = Arm64Image(8 << 20, 0, 120 << 20, kLittleEndian4K | kAnywhere, 3);
  for (bool Compressed : {false, true}) {
    SCOPED_TRACE(Compressed ? "gzip" : "plain");
    TearDown();
    SetUp();
    ASSERT_TRUE(Boot(File(Compressed ? Gzip(Kernel) : Kernel), File(Pattern(0x3000, 2)), File(CompileTree(kTree)),
                     nullptr))
        << Fw->ConsoleUtf8();
    EXPECT_EQ(Board->Jump->Entry, kBase);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(kBase), Kernel.data(), Kernel.size()), 0);
    std::vector<uint64_t> Start = Prop64(JumpTree(), "/chosen", "linux,initrd-start");
    ASSERT_EQ(Start.size(), 1u);
    EXPECT_GE(Start[0], kBase + (120 << 20)) << "RAM disk inside the kernel's footprint";
    EXPECT_GE(Board->Jump->X0, kBase + (120 << 20)) << "tree inside the kernel's footprint";
    // The whole footprint is the kernel's code pages (one or more ranges).
    UINT64 Covered = 0;
    for (const auto &[Address, Range] : NewPages()) {
      if (Address >= kBase && Address < kBase + (120 << 20)) {
        EXPECT_EQ(Range.second, UINT32(EfiBootServicesCode));
        Covered += Range.first;
      }
    }
    EXPECT_EQ(Covered, EFI_SIZE_TO_PAGES(120 << 20));
  }
}

// A RAM disk larger than the room below the ceiling goes above it; one
// larger than free memory fails with its size and the ceiling named.
TEST_F(LinuxStarterTest, RamDiskBeyondTheCeilingOrBeyondMemory) {
  std::vector<uint8_t> Large = Pattern(130 << 20, 4);
  ASSERT_TRUE(Boot(File(DefaultKernel()), File(Large), File(CompileTree(kTree)), nullptr)) << Fw->ConsoleUtf8();
  std::vector<uint64_t> Start = Prop64(JumpTree(), "/chosen", "linux,initrd-start");
  ASSERT_EQ(Start.size(), 1u);
  EXPECT_GE(Start[0] + Large.size(), kCeiling) << "not above the ceiling";
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Start[0]), Large.data(), Large.size()), 0);

  TearDown();
  SetUp();
  Occupy(kBase + (16 << 20), (kMemorySize - (20 << 20)) / EFI_PAGE_SIZE);
  ASSERT_FALSE(Boot(File(DefaultKernel()), File(Pattern(20 << 20, 5)), File(CompileTree(kTree)), nullptr));
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fw->ConsoleUtf8(),
            "ERROR: The RAM disk is 20971520 bytes: it fits neither below 0x48000000 (SystemMemoryBase + "
            "ImageCeilingOffset 0x8000000) nor anywhere else in free memory.\n");
  EXPECT_TRUE(NewPages().empty());
}

// A legacy image as mkimage makes it of a kernel Image, as U-Boot's bootm
// boots it: the Image it carries is placed by its own header and entered
// at its first byte.
TEST_F(LinuxStarterTest, LegacyKernelIsEnteredAtTheImageItCarries) {
  std::vector<uint8_t> Kernel = DefaultKernel(0x2000, 3);
  ASSERT_TRUE(Boot(File(Mkimage(Kernel)), nullptr, File(CompileTree(kTree)), nullptr)) << Fw->ConsoleUtf8();
  EXPECT_EQ(Board->Jump->Entry, kBase);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(kBase), Kernel.data(), Kernel.size()), 0);
  EXPECT_EQ(Prop64(JumpTree(), "/chosen", "linux,initrd-start"), std::vector<uint64_t>{}) << "no RAM disk";
}

// A kernel on a file system is read once, straight into its footprint:
// at no time does the board hold more than what the kernel gets (its
// footprint, RAM disk and tree, and the memory map) and the tree file.
TEST_F(LinuxStarterTest, KernelOnAFileSystemIsReadOnceIntoItsPlace) {
  constexpr EFI_GUID kVolume = {0x5461726E, 0x6673, 0x4830, {0x9A, 0x11, 0x73, 0x69, 0x6D, 0x66, 0x73, 0x30}};
  std::vector<uint8_t> Kernel = Arm64Image(24 << 20, 0, 26 << 20, kLittleEndian4K | kAnywhere, 6);
  std::vector<uint8_t> Tree = CompileTree(kTree);
  const std::map<std::string, std::vector<uint8_t>> Files = {
      {"Image", Kernel}, {"uImage", Mkimage(Kernel)}, {"initrd", Pattern(3 << 20, 7)}, {"tree.dtb", Tree}};
  auto PathOf = [&](const char16_t *Name) {
    Paths.push_back(hostfw::DevicePathBuilder().Vendor(kVolume).File(Name).Bytes());
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Paths.back().data());
  };
  for (const char16_t *Name : {u"\\Image", u"\\uImage"}) {
    SCOPED_TRACE(std::u16string(Name) == u"\\Image" ? "Image" : "uImage");
    TearDown();
    SetUp();
    auto Volume = hostfw::storage::HostFileSystem::InstallInMemory(
        *Fw, Fw->AddController(hostfw::DevicePathBuilder().Vendor(kVolume)));
    ASSERT_NE(Volume, nullptr);
    for (const auto &[File, Bytes] : Files) {
      Volume->AddFile(File, Bytes);
    }
    Fw->ResetPagePeak();
    const size_t PagesBefore = Fw->LivePages();
    ASSERT_TRUE(Boot(PathOf(Name), PathOf(u"\\initrd"), PathOf(u"\\tree.dtb"), nullptr)) << Fw->ConsoleUtf8();
    EXPECT_EQ(Board->Jump->Entry, kBase);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(kBase), Kernel.data(), Kernel.size()), 0);
    UINT64 Kept = 0;
    for (const auto &[Address, Range] : NewPages()) {
      Kept += Range.first;
    }
    EXPECT_EQ(Kept, Fw->LivePages() - PagesBefore);
    EXPECT_LE(Fw->PeakPages() - PagesBefore, Kept + EFI_SIZE_TO_PAGES(Tree.size()))
        << "more than one copy of the kernel was live";
    EXPECT_EQ(Volume->OpenFiles(), 0u);
  }
}

// The memory map's buffer is the boot's last allocation: when it cannot be
// had, the boot ends cleanly instead of trying for ever.
TEST_F(LinuxStarterTest, NoBufferForTheMemoryMapEndsTheBootCleanly) {
  std::vector<uint8_t> Tree = CompileTree(kTree);
  uint64_t Start = Fw->AllocationCount();
  ASSERT_TRUE(Boot(File(DefaultKernel(0x2000, 13)), nullptr, File(Tree), nullptr));
  uint64_t Allocations = Fw->AllocationCount() - Start;

  TearDown();
  SetUp();
  Fw->FailAllocation(Allocations);
  ASSERT_FALSE(Boot(File(DefaultKernel(0x2000, 13)), nullptr, File(Tree), nullptr));
  EXPECT_EQ(Fw->InjectedFailures(), 1u);
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fw->ConsoleUtf8(), "ERROR: Can not leave the boot services (Out of Resources).\n");
  EXPECT_FALSE(Fw->BootServicesExited());
  EXPECT_TRUE(NewPages().empty()) << "pages of the boot left behind";
  EXPECT_TRUE(Board->SgiWrites.empty());
}

// ExitBootServices as the firmware answers it, through a stand-in that
// gives the answers of the table first and then calls the real service.
// A scripted refusal is a real one to the simulator too (the real service
// is called with a key it refuses), so that it reports any boot service
// the boot calls after it.
std::deque<EFI_STATUS> gExitAnswers;
std::vector<uint64_t> gExitCallAllocations;
decltype(EFI_BOOT_SERVICES::ExitBootServices) gRealExit = nullptr;
hostfw::Firmware *gExitFirmware = nullptr;

EFI_STATUS EFIAPI ScriptedExit(EFI_HANDLE Image, UINTN MapKey) {
  gExitCallAllocations.push_back(gExitFirmware->AllocationCount());
  if (gExitAnswers.empty()) {
    return gRealExit(Image, MapKey);
  }
  EXPECT_EQ(gRealExit(Image, MapKey + 1), EFI_INVALID_PARAMETER);
  EFI_STATUS Answer = gExitAnswers.front();
  gExitAnswers.pop_front();
  return Answer;
}

// A stale key is tried again a few times, anything else not at all. Once
// the firmware has refused, the boot calls nothing but GetMemoryMap and
// ExitBootServices: it prints nothing, releases nothing, does not return,
// and resets the board after a line on the serial port.
TEST_F(LinuxStarterTest, AfterTheFirstExitCallOnlyTheMapAndAnotherTryFollow) {
  const std::u16string Reason = u"Tarnboot could not leave the boot services";
  struct Case {
    const char *Name;
    std::deque<EFI_STATUS> Answers;
    bool ExitNotifyFrees;  // an exit notification frees pool: the first key goes stale
    bool Jumps;
    size_t Calls;
    EFI_STATUS Reset;
  } Cases[] = {
      {"stale twice, then right", {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, false, true, 3, EFI_SUCCESS},
      {"a notification makes the key stale", {}, true, true, 2, EFI_SUCCESS},
      {"stale every time",
       {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, false, false, 4,
       EFI_INVALID_PARAMETER},
      {"another failure", {EFI_DEVICE_ERROR}, false, false, 1, EFI_DEVICE_ERROR},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    gExitAnswers = C.Answers;
    gExitCallAllocations.clear();
    gExitFirmware = Fw.get();
    gRealExit = BS()->ExitBootServices;
    BS()->ExitBootServices = ScriptedExit;
    VOID *Held = nullptr;
    EFI_EVENT Notify = nullptr;
    if (C.ExitNotifyFrees) {
      ASSERT_EQ(BS()->AllocatePool(EfiBootServicesData, 64, &Held), EFI_SUCCESS);
      ASSERT_EQ(BS()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY,
                                  [](EFI_EVENT, VOID *Block) { gBS->FreePool(Block); }, Held, &Notify),
                EFI_SUCCESS);
    }
    bool Jumped = Boot(File(DefaultKernel(0x2000, 14)), nullptr, File(CompileTree(kTree)), nullptr);
    BS()->ExitBootServices = gRealExit;
    EXPECT_EQ(Jumped, C.Jumps);
    EXPECT_EQ(gExitCallAllocations.size(), C.Calls);
    EXPECT_EQ(gExitCallAllocations.front(), gExitCallAllocations.back()) << "allocated between the tries";
    EXPECT_EQ(Fw->ConsoleUtf8(), "");
    if (C.Jumps) {
      EXPECT_TRUE(Fw->Resets().empty());
      EXPECT_EQ(Board->SerialText, "") << "no measurement, no summary";
      continue;
    }
    EXPECT_TRUE(Board->Parked) << "returned to its caller";
    EXPECT_FALSE(Fw->BootServicesExited());
    ASSERT_EQ(Fw->Resets().size(), 1u);
    EXPECT_EQ(Fw->Resets()[0].Type, EfiResetCold);
    EXPECT_EQ(Fw->Resets()[0].Status, C.Reset);
    const std::vector<uint8_t> &Data = Fw->Resets()[0].Data;
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Data.data()), Data.size() / 2),
              Reason + std::u16string(1, u'\0'));
    EXPECT_EQ(Board->SerialText, "ERROR: Can not leave the boot services (" +
                                     std::string(C.Reset == EFI_DEVICE_ERROR ? "Device Error" : "Invalid Parameter") +
                                     "): resetting.\n");
    EXPECT_FALSE(NewPages().empty()) << "pages released after the firmware refused";
    EXPECT_TRUE(Board->SgiWrites.empty());
    // What a reset leaves is the board's; the fixture does not free it.
    CheckLeaks = false;
    Owned.clear();
  }
}

TEST_F(LinuxStarterTest, EveryFailureReleasesTheBootsPages) {
  std::vector<uint8_t> Tree = CompileTree(kTree);
  // Memory the tree describes ends where the RAM disk goes.
  std::vector<uint8_t> SmallMemory = CompileTree(R"(/ { #address-cells = <2>; #size-cells = <2>;
      memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x1000000>; }; };)");
  std::vector<uint8_t> Kernel = DefaultKernel(0x3000, 5);
  std::vector<uint8_t> Empty;
  std::vector<uint8_t> HeaderOnly = WithUbootHeader({});
  std::vector<uint8_t> NoReservationEnd = WithUnterminatedReservations(Tree);
  std::vector<uint8_t> StandingWalk = WithPropertyLength(
      CompileTree(TreeWith(R"(cpus { #address-cells = <2>; #size-cells = <0>;
          cpu@0 { device_type = "cpu"; reg = <0 0>; enable-method = "spin-table"; };
          cpu@1 { enable-method = "spin-table"; device_type = "cpu"; reg = <0 1>; }; };)")),
      "/cpus/cpu@1", 0xFFFFFFF4);
  std::vector<CpuCoreRecord> Cores = {{0, 0, 0xE0000000, 0, 0, 0}, {0, 1, 0xE0000010, 0, 0, 0}};
  struct Case {
    const char *Name;
    std::function<void()> Arrange;
    const std::vector<uint8_t> *KernelFile, *InitrdFile, *TreeFile;
    EFI_STATUS Expected;
    std::string Message;
  } Cases[] = {
      {"no kernel", nullptr, &Empty, &Kernel, &Tree, EFI_INVALID_PARAMETER,
       "ERROR: Could not load the kernel MemoryMapped(0x2,0x0,0x0) (Invalid Parameter).\n"},
      {"random bytes for a kernel", nullptr, &Tree, &Kernel, &Tree, EFI_LOAD_ERROR,
       "ERROR: The kernel file (" + std::to_string(Tree.size()) +
           " bytes) is neither an arm64 Image, gzip-compressed or not, nor a U-Boot legacy image.\n"},
      {"no RAM disk", nullptr, &Kernel, &Empty, &Tree, EFI_INVALID_PARAMETER,
       "ERROR: Could not load the RAM disk MemoryMapped(0x2,0x0,0x0) (Invalid Parameter).\n"},
      {"no tree file", nullptr, &Kernel, &Kernel, &Empty, EFI_INVALID_PARAMETER,
       "ERROR: Could not load the device tree MemoryMapped(0x2,0x0,0x0) (Invalid Parameter).\n"},
      {"damaged tree, spin table on", [] { gTarnbootSettings.SpinTableStart = TRUE; }, &Kernel, &Kernel, &Kernel,
       EFI_INVALID_PARAMETER,
       "ERROR: Device Tree header not valid (FDT_ERR_BADMAGIC)\n"
       "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\n"},
      // A legacy kernel is entered past its header, a legacy RAM disk
      // announced without it: a header alone is neither.
      {"legacy header without a kernel", nullptr, &HeaderOnly, &Kernel, &Tree, EFI_LOAD_ERROR,
       "ERROR: The kernel file is a U-Boot legacy header with nothing after it.\n"},
      {"legacy header without a RAM disk", nullptr, &Kernel, &HeaderOnly, &Tree, EFI_LOAD_ERROR,
       "ERROR: The initrd image is a U-Boot legacy header with nothing after it.\n"},
      // Valid headers over what libfdt's edits do not survive: a copy with a
      // negative length, a walk that stands still in the CPU-node step.
      {"tree whose reservation map has no end", nullptr, &Kernel, &Kernel, &NoReservationEnd,
       EFI_INVALID_PARAMETER,
       "ERROR: Device Tree damaged (FDT_ERR_TRUNCATED): it is not used.\n"
       "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\n"},
      {"tree a walk stands still in, spin table on",
       [&] {
         gTarnbootSettings.SpinTableStart = TRUE;
         ASSERT_EQ(Board->PublishCoreTable(Cores), EFI_SUCCESS);
       },
       &Kernel, &Kernel, &StandingWalk, EFI_INVALID_PARAMETER,
       "ERROR: Device Tree damaged (FDT_ERR_BADSTRUCTURE): it is not used.\n"
       "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\n"},
      // After the tree step: the core table stays as published, no mailbox
      // was written and nothing points at the stub's freed page.
      {"RAM disk outside the tree's memory, spin table on",
       [&] {
         gTarnbootSettings.SpinTableStart = TRUE;
         ASSERT_EQ(Board->PublishCoreTable(Cores), EFI_SUCCESS);
       },
       &Kernel, &Kernel, &SmallMemory, EFI_LOAD_ERROR, ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    if (C.Arrange) {
      C.Arrange();
    }
    ASSERT_FALSE(Boot(File(*C.KernelFile), File(*C.InitrdFile), File(*C.TreeFile), "args"));
    EXPECT_EQ(Status, C.Expected);
    if (!C.Message.empty()) {
      EXPECT_EQ(Fw->ConsoleUtf8(), C.Message);
    } else {
      EXPECT_NE(Fw->ConsoleUtf8().find("lies outside the system memory of the device tree"), std::string::npos)
          << Fw->ConsoleUtf8();
      EXPECT_EQ(Board->Cores()[0].MailboxSetAddress, 0xE0000000u);
      EXPECT_EQ(Board->Cores()[1].MailboxSetAddress, 0xE0000010u);
      EXPECT_TRUE(Board->OtherWrites.empty()) << "a mailbox was written";
    }
    EXPECT_TRUE(NewPages().empty()) << "pages of the boot left behind";
    EXPECT_EQ(PageMap(), Before);
    EXPECT_FALSE(Fw->BootServicesExited());
    EXPECT_TRUE(Board->SgiWrites.empty());
    EXPECT_EQ(Board->SerialText, "");
  }
}

TEST_F(LinuxStarterTest, FirmwareTreeIsUsedAndNeverReleased) {
  std::vector<uint8_t> Blob = CompileTree(kTree);
  EFI_PHYSICAL_ADDRESS Table = Occupy(kBase + 0x04000000, 1, EfiBootServicesData);
  std::memcpy(reinterpret_cast<void *>(Table), Blob.data(), Blob.size());

  // Without the table the boot stops.
  ASSERT_FALSE(Boot(File(DefaultKernel(0x2000, 7)), nullptr, nullptr, "a"));
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(Fw->ConsoleUtf8(), "ERROR: Did not get the Device Tree blob (Not Found).\n");
  EXPECT_EQ(PageMap(), Before);

  // A failure after it was taken leaves it alone.
  ASSERT_EQ(Board->PublishDeviceTree(reinterpret_cast<void *>(Table)), EFI_SUCCESS);
  Fw->ClearConsole();
  ASSERT_FALSE(Boot(File(DefaultKernel(0x2000, 7)), File({}), nullptr, "a"));
  EXPECT_EQ(PageMap(), Before);

  ASSERT_TRUE(Boot(File(DefaultKernel(0x2000, 7)), nullptr, nullptr, "from the table"));
  EXPECT_NE(Board->Jump->X0, Table);
  int Chosen = fdt_path_offset(JumpTree(), "/chosen");
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(JumpTree(), Chosen, "bootargs", nullptr)),
               "from the table");
  EXPECT_EQ(PageMap().count(Table), 1u) << "the firmware's tree stays allocated";
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Table), Blob.data(), Blob.size()), 0);
}

// The firmware's own tree is outside input too: a damaged one is neither
// read for the board's devices beside a tree file nor booted without one.
TEST_F(LinuxStarterTest, DamagedFirmwareTreeIsNeitherReadNorBooted) {
  TearDown();
  DefaultDevicesInMap = false;
  SetUp();
  Board->MoveDevices(0x09000000, 0x08000000, false);
  std::vector<uint8_t> Damaged = WithPropertyLength(CompileTree(TreeWith(kVirtDevices)), "/chosen", 0xFFFFFFF4);
  ASSERT_EQ(Board->PublishDeviceTree(Damaged.data()), EFI_SUCCESS);
  const std::string NotDevice = "is not device memory in the firmware's memory map and the device tree names none";

  ASSERT_TRUE(Boot(File(DefaultKernel(0x2000, 4)), nullptr, File(CompileTree(kTree)), nullptr)) << Fw->ConsoleUtf8();
  EXPECT_EQ(Fw->ConsoleUtf8(),
            "Warning: The firmware's Device Tree is damaged (FDT_ERR_BADSTRUCTURE): the board's devices are not "
            "looked up in it.\n"
            "Warning: The GIC distributor at 0xF6801F00 (profile \"default\") " + NotDevice +
                ": the other cores are not woken.\n"
                "Warning: The serial port at 0xF7113000 (profile \"default\") " + NotDevice +
                ": no boot-time summary is written.\n");
  EXPECT_TRUE(Board->SgiWrites.empty()) << "the damaged tree's GIC was woken";
  EXPECT_EQ(Board->SerialText, "");

  TearDown();
  SetUp();
  ASSERT_EQ(Board->PublishDeviceTree(Damaged.data()), EFI_SUCCESS);
  ASSERT_FALSE(Boot(File(DefaultKernel(0x2000, 4)), nullptr, nullptr, nullptr));
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw->ConsoleUtf8(),
            "ERROR: Device Tree damaged (FDT_ERR_BADSTRUCTURE): it is not used.\n"
            "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\n");
  EXPECT_EQ(PageMap(), Before);
}

// What a parked core does, read from the stub's code as the disassembler
// gives it and run on a core whose affinity register is Mpidr: the first
// address it polls, how often it waited (WFE) and where it branched with
// which x0 to x3. The stub's data words come from Page, the stub as
// placed; Slot answers each read of the polled slot (Reads counts them).
struct StubRun {
  UINT64 Polled = 0;
  unsigned Waits = 0;
  UINT64 Branch = 0;
  UINT64 Arguments[4] = {1, 1, 1, 1};
  std::string Error;
};

std::string StubListing() {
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
  if (Pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << Command;
    return Listing;
  }
  char Buffer[4096];
  size_t Got;
  while ((Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) {
    Listing.append(Buffer, Got);
  }
  EXPECT_EQ(pclose(Pipe), 0);
  return Listing;
}

StubRun RunStub(const uint8_t *Page, UINT64 Mpidr, const std::function<UINT64(UINT64 Address, unsigned Reads)> &Slot) {
  static const std::string Listing = StubListing();
  std::vector<std::pair<std::string, std::vector<std::string>>> Code;  // mnemonic, operands
  size_t At = 0;
  while (At < Listing.size()) {
    size_t End = Listing.find('\n', At);
    std::string Line = Listing.substr(At, End - At);
    At = End == std::string::npos ? Listing.size() : End + 1;
    if (Line.size() < 2 || Line[0] != '\t' || Line == "\t.text") {
      continue;
    }
    size_t Tab = Line.find('\t', 1);
    std::vector<std::string> Operands;
    std::string Rest = Tab == std::string::npos ? "" : Line.substr(Tab + 1);
    for (size_t From = 0; From < Rest.size();) {
      size_t Comma = Rest.find(", ", From);
      Operands.push_back(Rest.substr(From, Comma - From));
      From = Comma == std::string::npos ? Rest.size() : Comma + 2;
    }
    Code.push_back({Line.substr(1, Tab - 1), Operands});
  }
  StubRun Run;
  UINT64 X[32] = {};
  for (UINT64 &R : X) {
    R = 0x5A5A5A5A5A5A5A5A;  // what a core brings along
  }
  auto Reg = [&](const std::string &Name) -> UINT64 & {
    static UINT64 Zero;
    Zero = 0;
    return Name == "xzr" ? Zero : X[std::stoi(Name.substr(1))];
  };
  auto Imm = [](const std::string &Text) { return std::stoll(Text.substr(Text.find('#') + 1), nullptr, 0); };
  unsigned Reads = 0;
  for (size_t Pc = 0, Steps = 0; Pc / 4 < Code.size() && Steps < 100; Steps++) {
    const auto &[Op, A] = Code[Pc / 4];
    size_t Next = Pc + 4;
    if (Op == "mov" && A.size() == 2) {
      Reg(A[0]) = Reg(A[1]);
    } else if (Op == "mrs" && A.size() == 2 && A[1] == "MPIDR_EL1") {
      Reg(A[0]) = Mpidr;
    } else if (Op == "and" && A.size() == 3) {
      Reg(A[0]) = Reg(A[1]) & Imm(A[2]);
    } else if (Op == "ubfx" && A.size() == 4) {
      Reg(A[0]) = (Reg(A[1]) >> Imm(A[2])) & ((1ull << Imm(A[3])) - 1);
    } else if (Op == "madd" && A.size() == 4) {
      Reg(A[0]) = Reg(A[1]) * Reg(A[2]) + Reg(A[3]);
    } else if (Op == "add" && (A.size() == 3 || (A.size() == 4 && A[3].rfind("lsl #", 0) == 0))) {
      Reg(A[0]) = Reg(A[1]) + (Reg(A[2]) << (A.size() == 4 ? Imm(A[3]) : 0));
    } else if (Op == "ldr" && A.size() == 2 && A[1][0] == '#') {
      std::memcpy(&Reg(A[0]), Page + Pc + Imm(A[1]), 8);  // a literal of the stub
    } else if (Op == "ldr" && A.size() == 2 && A[1].front() == '[' && A[1].back() == ']') {
      UINT64 Address = Reg(A[1].substr(1, A[1].size() - 2));
      if (Reads == 0) {
        Run.Polled = Address;
      } else if (Address != Run.Polled) {
        Run.Error = "polls another slot after waiting";
        return Run;
      }
      Reg(A[0]) = Slot(Address, Reads++);
    } else if ((Op == "cbnz" || Op == "cbz") && A.size() == 2) {
      if ((Reg(A[0]) != 0) == (Op == "cbnz")) {
        Next = Pc + Imm(A[1]);
      }
    } else if (Op == "wfe" && A.empty()) {
      Run.Waits++;
    } else if (Op == "b" && A.size() == 1) {
      Next = Pc + Imm(A[0]);
    } else if (Op == "br" && A.size() == 1) {
      Run.Branch = Reg(A[0]);
      std::copy(X, X + 4, Run.Arguments);
      return Run;
    } else {
      Run.Error = "unexpected instruction " + Op;
      return Run;
    }
    Pc = Next;
  }
  Run.Error = "the stub never branched";
  return Run;
}

// A core that waited once on a slot holding 0 and then branched to the
// entry the kernel wrote there, with x0 to x3 cleared.
void ExpectParked(const StubRun &Run, UINT64 Entry) {
  EXPECT_EQ(Run.Error, "");
  EXPECT_EQ(Run.Waits, 1u) << "the slot did not start 0";
  EXPECT_EQ(Run.Branch, Entry);
  for (UINT64 Argument : Run.Arguments) {
    EXPECT_EQ(Argument, 0u);
  }
}

// The stub with its words filled in: every affinity of the table's shape
// polls the slot SpinTableSlot gives it.
TEST(SecondaryCoreStubTest, ACoreParksOnItsSlotAndBranchesToWhatTheKernelWrites) {
  alignas(8) uint8_t Page[kSecondaryCoreStubSize];
  std::memcpy(Page, SecondaryCoreStub, sizeof(Page));
  SpinTableSlots Slots;
  Slots.First = 0x40001050;
  Slots.Stride = 3;
  std::memcpy(Page + kStubSlotsWordOffset, &Slots.First, 8);
  std::memcpy(Page + kStubStrideWordOffset, &Slots.Stride, 8);
  for (UINT32 Cluster : {0u, 1u, 7u, 255u}) {
    for (UINT32 Core : {0u, 1u, 2u}) {
      SCOPED_TRACE(std::to_string(Cluster) + "." + std::to_string(Core));
      // Aff2, Aff3 and the flag bits do not move the slot.
      UINT64 Mpidr = 0xFF'4000'0000ull | 0x12'0000 | Cluster << 8 | Core;
      CpuCoreRecord Record = {Cluster, Core, 0, 0, 0, 0};
      StubRun Run = RunStub(Page, Mpidr, [](UINT64, unsigned Reads) { return Reads == 0 ? 0 : 0x40280000; });
      EXPECT_EQ(Run.Polled, SpinTableSlot(Slots, Record));
      ExpectParked(Run, 0x40280000);
    }
  }
}

// Spin-table cores of a table of clusters and a kernel 0x80000 above its
// boundary.
class SpinTableTest : public LinuxStarterTest {
 protected:
  void SetUp() override {
    LinuxStarterTest::SetUp();
    gTarnbootSettings.SpinTableStart = TRUE;
  }
  // Clusters x PerCluster cores, each with a mailbox of its own and a
  // spin-table node in the tree.
  bool BootCores(UINT32 Clusters, UINT32 PerCluster) {
    std::vector<CpuCoreRecord> Cores;
    std::string Cpus = R"(cpus { #address-cells = <2>; #size-cells = <0>;)";
    for (UINT32 Cluster = 0; Cluster < Clusters; Cluster++) {
      for (UINT32 Core = 0; Core < PerCluster; Core++) {
        Cores.push_back({Cluster, Core, 0xE0000000 + 0x10 * Cores.size(), 0, 0, 0});
        char Node[128];
        std::snprintf(Node, sizeof(Node), "cpu@%x { device_type = \"cpu\"; reg = <0 0x%x>; enable-method = "
                      "\"spin-table\"; };", Cluster << 8 | Core, Cluster << 8 | Core);
        Cpus += Node;
      }
    }
    EXPECT_EQ(Board->PublishCoreTable(Cores), EFI_SUCCESS);
    Mailboxes.clear();
    for (const CpuCoreRecord &Core : Cores) {
      Mailboxes.push_back(Core.MailboxSetAddress);
    }
    return Boot(File(Arm64Image(0x2000, 0x80000, 0x3000, kLittleEndian4K, 8)), nullptr,
                File(CompileTree(TreeWith(Cpus + "};"))), nullptr);
  }
  // The stub at Stub: its code; for every core, the slot its parked code
  // polls is the one its tree node and its record name, and holds 0;
  // every mailbox points at the stub, written once nothing could fail.
  void ExpectStub(UINT64 Stub) {
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Stub), SecondaryCoreStub, kStubSlotsWordOffset), 0)
        << "code";
    auto Page = NewPages()[Stub];
    EXPECT_EQ(Page.second, UINT32(EfiRuntimeServicesCode));
    ASSERT_EQ(Board->OtherWrites.size(), Mailboxes.size());
    for (size_t Index = 0; Index < Mailboxes.size(); Index++) {
      const CpuCoreRecord &Core = Board->Cores()[Index];
      SCOPED_TRACE("cluster " + std::to_string(Core.ClusterId) + " core " + std::to_string(Core.CoreId));
      EXPECT_EQ(Board->OtherWrites[Index].Address, Mailboxes[Index]);
      EXPECT_EQ(Board->OtherWrites[Index].Value, UINT32(Stub));
      EXPECT_TRUE(Board->OtherWrites[Index].BootServicesExited) << "a mailbox written before the last failure";
      StubRun Run = RunStub(reinterpret_cast<const uint8_t *>(Stub), 0x80000000 | Core.ClusterId << 8 | Core.CoreId,
                            [](UINT64 Address, unsigned Reads) {
                              return Reads == 0 ? *reinterpret_cast<const UINT64 *>(Address) : 0x41000000;
                            });
      ExpectParked(Run, 0x41000000);
      EXPECT_EQ(Core.MailboxSetAddress, Run.Polled);
      char Node[32];
      std::snprintf(Node, sizeof(Node), "/cpus/cpu@%x", Core.ClusterId << 8 | Core.CoreId);
      EXPECT_EQ(Prop64(JumpTree(), Node, "cpu-release-addr"), std::vector<uint64_t>{Run.Polled});
      EXPECT_GE(Run.Polled, Stub + kSecondaryCoreStubSize);
      EXPECT_LE(Run.Polled + 8, Stub + Page.first * EFI_PAGE_SIZE) << "the slot lies outside the stub's pages";
    }
    // The stub's pages are runtime code, so the kernel gets them reserved.
    bool Reserved = false;
    for (int Index = 0; Index < fdt_num_mem_rsv(JumpTree()); Index++) {
      uint64_t Address, Size;
      fdt_get_mem_rsv(JumpTree(), Index, &Address, &Size);
      Reserved |= Address == Stub && Size == Page.first * EFI_PAGE_SIZE;
    }
    EXPECT_TRUE(Reserved);
  }
  std::vector<UINT64> Mailboxes;
};

TEST_F(SpinTableTest, EveryCoreWaitsOnTheSlotItsTreeNodeNames) {
  struct Case {
    UINT32 Clusters, PerCluster;
  } Cases[] = {{2, 2}, {1, 6}, {2, 4}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::to_string(C.Clusters) + " x " + std::to_string(C.PerCluster));
    TearDown();
    SetUp();
    ASSERT_TRUE(BootCores(C.Clusters, C.PerCluster)) << Fw->ConsoleUtf8();
    EXPECT_EQ(Board->Jump->Entry, kBase + 0x80000);
    ExpectStub(kBase);
  }
}

TEST_F(SpinTableTest, StubGoesBelow4GiBWhenItsPlaceIsTaken) {
  Occupy(kBase, 1);
  ASSERT_TRUE(BootCores(2, 2)) << Fw->ConsoleUtf8();
  UINT64 Stub = Board->OtherWrites.empty() ? 0 : Board->OtherWrites[0].Value;
  EXPECT_NE(Stub, kBase);
  EXPECT_LT(Stub, 0x100000000u);
  ExpectStub(Stub);
  EXPECT_EQ(Fw->ConsoleUtf8(), "");
}

// A board whose memory lies above 4 GiB has no page for the stub, whose
// address goes into 32-bit mailbox registers. (At 32 TiB: the sanitizer
// builds keep the host addresses just above 4 GiB for themselves.)
constexpr EFI_PHYSICAL_ADDRESS kHighBase = 0x200000000000;

class HighMemoryTest : public LinuxStarterTest {
 protected:
  EFI_PHYSICAL_ADDRESS Base() const override { return kHighBase; }
};

TEST_F(HighMemoryTest, SpinTableWithoutStubPageWritesNothing) {
  gTarnbootSettings.SpinTableStart = TRUE;
  ASSERT_EQ(Board->PublishCoreTable({{0, 0, 0xE0000000, 0, 0, 0}, {0, 1, 0xE0000010, 0, 0, 0}}), EFI_SUCCESS);
  ASSERT_TRUE(Boot(File(Arm64Image(0x2000, 0x80000, 0x3000, kLittleEndian4K, 9)), nullptr,
                   File(CompileTree(R"(/ { #address-cells = <2>; #size-cells = <2>;
                       cpus { cpu@1 { enable-method = "spin-table"; }; }; };)")),
                   nullptr))
      << Fw->ConsoleUtf8();
  EXPECT_EQ(Board->Jump->Entry, kHighBase + 0x80000);
  EXPECT_EQ(Fw->ConsoleUtf8(),
            "Warning: Failed to reserve the memory required for the secondary cores at 0x200000000000, Status = "
            "Not Found\n");
  EXPECT_TRUE(Board->OtherWrites.empty()) << "no mailbox points at a stub that is not there";
  EXPECT_EQ(Board->Cores()[1].MailboxSetAddress, 0xE0000010u);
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
  ASSERT_TRUE(Boot(File(DefaultKernel(0x2000, 10)), nullptr, File(CompileTree(kTree)), nullptr));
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
  // Without the facility no figure would be real: nothing is written.
  ASSERT_TRUE(Boot(File(DefaultKernel(0x2000, 11)), nullptr, File(CompileTree(kTree)), nullptr));
  EXPECT_EQ(Board->SerialText, "");

  // Nor with a facility whose counter never moved: a total of 0 ms.
  TearDown();
  SetUp();
  ASSERT_EQ(Board->InstallPerformance(), EFI_SUCCESS);
  Board->CounterFrequency = 1000000;
  ASSERT_TRUE(Boot(File(DefaultKernel(0x2000, 11)), nullptr, File(CompileTree(kTree)), nullptr));
  EXPECT_EQ(Board->SerialText, "");
  ASSERT_EQ(Board->Measurements().size(), 1u) << "BDS is measured all the same";

  TearDown();
  SetUp();
  gTarnbootSettings.PerformanceReport = FALSE;
  ASSERT_EQ(Board->InstallPerformance(), EFI_SUCCESS);
  ASSERT_TRUE(Boot(File(DefaultKernel(0x2000, 11)), nullptr, File(CompileTree(kTree)), nullptr));
  EXPECT_EQ(Board->SerialText, "");
  EXPECT_TRUE(Board->Measurements().empty());
}

// The GIC distributor and the PL011 as the board's tree names them, the
// profile's addresses where it does not (and only where the memory map
// calls them device memory). A write anywhere else fails the test through
// the board model, as it would abort on hardware.
TEST_F(LinuxStarterTest, BoardDevicesComeFromTheTreeOrAProfileTheMapConfirms) {
  const std::string NotDevice = "is not device memory in the firmware's memory map and the device tree names none";
  struct Case {
    const char *Name;
    const TarnbootSettings *Profile;
    bool DevicesInMap;  // the board's GIC and PL011 at the virt board's addresses
    std::string Nodes;
    std::optional<UINT64> Sgi;     // the SGI register written, if any
    bool Summary;                  // the summary on the virt board's PL011
    std::vector<std::string> Warnings;
  } Cases[] = {
      {"named by the tree, default profile", &kTarnbootDefaultProfile, false, kVirtDevices, 0x08000F00, true, {}},
      {"named nowhere, qemu-virt profile confirmed by the map", &kTarnbootQemuVirtProfile, true, "", 0x08000F00,
       true, {}},
      {"a GICv3 has no SGI register to write", &kTarnbootDefaultProfile, false,
       R"(gic@8000000 { compatible = "arm,gic-v3"; reg = <0 0x8000000 0 0x10000>; };
          uart@9000000 { compatible = "arm,pl011"; reg = <0 0x9000000 0 0x1000>; };)",
       std::nullopt, true, {}},
      {"behind a bus with ranges", &kTarnbootDefaultProfile, false,
       R"(soc { #address-cells = <1>; #size-cells = <1>; compatible = "simple-bus";
            ranges = <0x0 0x0 0x8000000 0x2000000>;
            gic@0 { compatible = "arm,gic-400"; reg = <0x0 0x1000>, <0x10000 0x2000>; };
            serial@1000000 { compatible = "arm,pl011"; reg = <0x1000000 0x1000>; }; };)",
       0x08000F00, true, {}},
      {"named nowhere, default profile not device memory", &kTarnbootDefaultProfile, false, "", std::nullopt, false,
       {"Warning: The GIC distributor at 0xF6801F00 (profile \"default\") " + NotDevice +
            ": the other cores are not woken.\n",
        "Warning: The serial port at 0xF7113000 (profile \"default\") " + NotDevice +
            ": no boot-time summary is written.\n"}},
      {"named by the tree inside system memory", &kTarnbootQemuVirtProfile, true,
       R"(intc@40000000 { compatible = "arm,cortex-a15-gic"; reg = <0 0x40000000 0 0x10000>; };
          pl011@40100000 { compatible = "arm,pl011"; reg = <0 0x40100000 0 0x1000>; };)",
       std::nullopt, false,
       {"Warning: The GIC distributor at 0x40000000 that the device tree names is memory in the firmware's "
        "memory map: the other cores are not woken.\n",
        "Warning: The serial port at 0x40100000 that the device tree names is memory in the firmware's "
        "memory map: no boot-time summary is written.\n"}},
      // Registers at an odd address fault on a board; a window that ends
      // inside system memory reaches it, and one past the end wraps.
      {"named by the tree unaligned, into memory or past the top", &kTarnbootQemuVirtProfile, true,
       R"(intc@3ffff800 { compatible = "arm,cortex-a15-gic"; reg = <0 0x3ffff800 0 0x10000>; };
          pl011@3fffffff { compatible = "arm,pl011"; reg = <0 0x3fffffff 0 0x1000>; };)",
       std::nullopt, false,
       {"Warning: The GIC distributor at 0x3FFFF800 that the device tree names is memory in the firmware's "
        "memory map: the other cores are not woken.\n",
        "Warning: The serial port at 0x3FFFFFFF that the device tree names is not aligned to a word: "
        "no boot-time summary is written.\n"}},
      {"named by the tree at the top of the address space", &kTarnbootQemuVirtProfile, true,
       R"(pl011@fffffffffffffff0 { compatible = "arm,pl011"; reg = <0xffffffff 0xfffffff0 0 0x1000>; };)" +
           std::string(kVirtDevices).substr(0, std::string(kVirtDevices).find("pl011@")),
       0x08000F00, false,
       {"Warning: The serial port at 0xFFFFFFFFFFFFFFF0 that the device tree names runs past the end of the "
        "address space: no boot-time summary is written.\n"}},
      {"a bus without ranges hides its devices", &kTarnbootDefaultProfile, false,
       R"(soc { #address-cells = <1>; #size-cells = <1>;
            serial@1000000 { compatible = "arm,pl011"; reg = <0x1000000 0x1000>; }; };)" +
           std::string(kVirtDevices).substr(0, std::string(kVirtDevices).find("pl011@")),
       0x08000F00, false,
       {"Warning: The serial port at 0xF7113000 (profile \"default\") " + NotDevice +
        ": no boot-time summary is written.\n"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    DefaultDevicesInMap = false;
    SetUp();
    gTarnbootSettings = *C.Profile;
    // The board: the virt board's devices instead of the default ones.
    Board->MoveDevices(0x09000000, 0x08000000, C.DevicesInMap);
    // A measurement, so that the summary shows which serial port is used.
    ASSERT_EQ(Board->InstallPerformance(), EFI_SUCCESS);
    Board->AddMeasurement("PEI", 0, 1000);
    Board->CounterFrequency = 1000000;
    ASSERT_TRUE(Boot(File(DefaultKernel(0x2000, 12)), nullptr, File(CompileTree(TreeWith(C.Nodes))), nullptr))
        << Fw->ConsoleUtf8();
    if (C.Sgi) {
      ASSERT_EQ(Board->SgiWrites.size(), 1u);
      EXPECT_EQ(Board->SgiWrites[0].Address, *C.Sgi);
    } else {
      EXPECT_TRUE(Board->SgiWrites.empty());
    }
    EXPECT_EQ(Board->SerialText, C.Summary ? "   PEI      1 ms\n   BDS      0 ms\nTotal Time = 1 ms\n\n" : "");
    std::string Warnings;
    for (const std::string &Line : C.Warnings) {
      Warnings += Line;
    }
    EXPECT_EQ(Fw->ConsoleUtf8(), Warnings);
  }
}

}  // namespace
