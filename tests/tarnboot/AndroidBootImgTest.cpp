// Android boot images on a partition and the Boot#### options that name
// them, on the simulator. Good images come from mkbootimg; the bad ones
// are good images with one field rewritten, held in buffers of exactly
// the image's size so that a read past a bound shows in the sanitizer
// build.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/BootOptions.h"
#include "hostfw/Fixture.h"
#include "hostfw/HobList.h"
#include "hostfw/platform/Platform.h"
#include "hostfw/storage/AndroidDisk.h"
#include "hostfw/storage/Disk.h"
#include "runtime/Debug.h"
#include "runtime/Globals.h"
#include "runtime/Pool.h"
#include "tarnboot/AArch64/DeviceTreeBoot.h"
#include "tarnboot/AndroidBootImg.h"
#include "tarnboot/BdsFilePath.h"
#include "tarnboot/BdsLoadOption.h"
#include "tarnboot/Tarnboot.h"
#include "tests/tarnboot/TestFiles.h"
#include "uefi/ConfigTables.h"
#include "uefi/LoadOption.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr UINT32 kKernelAddress = 0x40080000;  // mkbootimg's default base + kernel offset
// The base 0x40000000 plus the RAM-disk offset 0x1000000 that MkBootImg passes to mkbootimg. A
// change there must be made here as well.
constexpr UINT32 kRamdiskAddress = 0x41000000;
constexpr UINT32 kTreeWords[2] = {0x800, 0x48};  // tree at kernel offset 0x848
// MkBootImg puts this between single quotes in a shell command, so it must not contain one.
constexpr char kHeaderCmdline[] = "console=ttyAMA0 androidboot.hardware=tarn";
constexpr EFI_GUID kPartGuid = {0x5A1C3F20, 0x7D41, 0x4E8B, {0x9C, 0x12, 0x33, 0x6A, 0x0B, 0x4D, 0x81, 0xF7}};
// Names the vendor paths that serve as some other boot option, and is the namespace of the test
// variables.
constexpr EFI_GUID kVendorGuid = {
    0x1B2D4C8E, 0x0F37, 0x4A51, {0xA6, 0x90, 0xC2, 0x5E, 0x11, 0x7B, 0x3D, 0x04}};

// Stores the lowest byte first whatever the host's order. The index is not checked, so Offset + 4
// must lie within B.
void PutLe32(Bytes &B, size_t Offset, uint32_t Value) {
  for (int I = 0; I < 4; I++) {
    B[Offset + I] = uint8_t(Value >> (8 * I));
  }
}
uint32_t GetLe32(const uint8_t *P) {
  // The top byte is widened to unsigned first: as a promoted int, a value of 0x80 or more shifted
  // by 24 would run into the sign bit.
  return P[0] | P[1] << 8 | P[2] << 16 | uint32_t(P[3]) << 24;
}

// A small tree with one property to recognise it by.
Bytes MakeTree() {
  // libfdt edits the tree inside the given buffer, so the room is provided up front; packing and
  // the resize then cut it to its real size. Tests rely on Tree.size() being the tree's total
  // size.
  Bytes Tree(512);
  EXPECT_EQ(fdt_create_empty_tree(Tree.data(), int(Tree.size())), 0);
  EXPECT_EQ(fdt_setprop_string(Tree.data(), 0, "model", "tarn-android"), 0);
  EXPECT_EQ(fdt_pack(Tree.data()), 0);
  Tree.resize(fdt_totalsize(Tree.data()));
  return Tree;
}

// A kernel of Size patterned bytes carrying MakeTree() at the offset the
// two tree words give.
// An arm64 Image for the header's kernel address: 0x80000 above its 2 MiB
// base, as low as possible, its footprint its file.
Bytes MakeKernel(size_t Size) {
  Bytes Kernel = tarnboot_test::Arm64Image(Size, 0x80000, Size, tarnboot_test::kLittleEndian4K, 3);
  // The two words are added to find the tree: 0x800 + 0x48 = 0x848. They overwrite part of the
  // generated image, so they go in after it is built.
  PutLe32(Kernel, ANDROID_KERNEL_TREE_WORD0, kTreeWords[0]);
  PutLe32(Kernel, ANDROID_KERNEL_TREE_WORD1, kTreeWords[1]);
  Bytes Tree = MakeTree();
  size_t At = kTreeWords[0] + kTreeWords[1];
  // The smallest kernel the tests ask for is 5000 bytes, which leaves 2880 behind offset 0x848 for
  // the tree.
  EXPECT_LE(At + Tree.size(), Size);
  std::copy(Tree.begin(), Tree.end(), Kernel.begin() + At);
  return Kernel;
}

Bytes Pattern(size_t Size, uint8_t Seed) {
  Bytes B(Size);
  for (size_t I = 0; I < Size; I++) {
    B[I] = uint8_t(Seed + I * 13);
  }
  return B;
}

void WriteFile(const std::string &Path, const Bytes &Data) {
  // The stream is a temporary, closed at the end of the statement, so the data is on file before
  // mkbootimg opens it.
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(Data.data()), Data.size());
}

// An image built by mkbootimg with a version 0 header.
Bytes MkBootImg(const Bytes &Kernel, const Bytes &Ramdisk, unsigned PageSize) {
  // Together with the process ID this gives each image its own directory, also when several test
  // processes run at once.
  static int Serial = 0;
  std::string Dir =
      ::testing::TempDir() + "tarn-android-" + std::to_string(getpid()) + "-" + std::to_string(Serial++);
  std::string Mkdir = "mkdir -p '" + Dir + "'";
  EXPECT_EQ(std::system(Mkdir.c_str()), 0);
  WriteFile(Dir + "/kernel", Kernel);
  WriteFile(Dir + "/ramdisk", Ramdisk);
  char Command[1024];
  // The header fields the tests read come from these options: the kernel address is 0x40000000 +
  // 0x80000 and the RAM disk's 0x40000000 + 0x1000000. The input files are deleted in the same
  // command, which leaves only boot.img for the code below.
  std::snprintf(Command, sizeof(Command),
                "mkbootimg --header_version 0 --kernel '%s/kernel' --ramdisk '%s/ramdisk' --pagesize %u "
                "--base 0x40000000 --kernel_offset 0x80000 --ramdisk_offset 0x1000000 --cmdline '%s' "
                "-o '%s/boot.img' && rm -f '%s/kernel' '%s/ramdisk'",
                Dir.c_str(), Dir.c_str(), PageSize, kHeaderCmdline, Dir.c_str(), Dir.c_str(), Dir.c_str());
  EXPECT_EQ(std::system(Command), 0) << "mkbootimg must be installed (scripts/packages.txt)";
  std::ifstream In(Dir + "/boot.img", std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  Bytes Image((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::remove((Dir + "/boot.img").c_str());
  // Removing a directory this way works only once it is empty, so boot.img has to go first.
  std::remove(Dir.c_str());
  EXPECT_GE(Image.size(), size_t(PageSize));
  return Image;
}

// A 64-bit property (unaligned in the blob); fails the test when absent.
uint64_t Prop64(const void *Tree, int Node, const char *Name) {
  int Len = 0;
  const void *Value = fdt_getprop(Tree, Node, Name, &Len);
  EXPECT_EQ(Len, 8) << Name;
  uint64_t Raw = 0;
  if (Value != nullptr && Len == 8) {
    // Copied out bytewise because a property value need not be eight-byte aligned; the conversion
    // below turns the tree's big-endian order into the host's.
    std::memcpy(&Raw, Value, 8);
  }
  return fdt64_to_cpu(Raw);
}

// Collects the text of all debug messages since the last clear. It is global because the hook is a
// plain function without a context argument.
std::string gDebugLog;
VOID CaptureDebug(UINTN, const CHAR8 *Text) {
  gDebugLog += Text;
}

// Fixture for the boot-option and loader tests: a simulated firmware, the debug log captured in
// gDebugLog, and disks whose single partition holds an image. A test typically builds an image,
// puts it on a partition, adds a Boot#### option with that partition's path, runs the loader and
// gives the pages back with ReleaseBoot.
class AndroidTest : public hostfw::FirmwareTest {
 protected:
  // The base goes first because the lines after it use the system table and Fw.
  void SetUp() override {
    FirmwareTest::SetUp();
    RuntimeInitialize(ST());
    gTarnbootImageHandle = Fw->CoreImage();
    gDebugLog.clear();
    gDebugLogHook = CaptureDebug;
  }
  // The hook is taken out first so that teardown adds nothing to the log. The disks were created
  // on *Fw and must be destroyed before the base's teardown ends the firmware.
  void TearDown() override {
    gDebugLogHook = nullptr;
    Disks.clear();
    FirmwareTest::TearDown();
  }

  // Partition 1 of a new GPT disk holds Contents; its boot path is the
  // partition's path with an offset range over the partition.
  struct Partition {
    EFI_HANDLE Handle;
    Bytes Path;
    // Not owned: the disk belongs to Disks and lives until TearDown clears that list.
    hostfw::storage::Disk *Disk;
  };
  Partition AddPartition(const Bytes &Contents) {
    constexpr uint64_t First = 64;
    // Rounds up to whole 512-byte blocks. The last block given to the partition is inclusive, so
    // 1024 bytes take 2 blocks, 64 and 65.
    uint64_t Blocks = (Contents.size() + 511) / 512;
    hostfw::storage::GptPartition Part{kPartGuid, kPartGuid, First, First + Blocks - 1, Contents};
    hostfw::storage::DiskOptions Opts;
    // The PCI device number grows with the number of disks, so each disk of a test gets a path of
    // its own.
    Opts.Path = hostfw::DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(UINT8(3 + Disks.size()), 0);
    Disks.push_back(hostfw::storage::Disk::Create(
        *Fw, hostfw::storage::BuildGptImage(First + Blocks + 34, {Part}), Opts));
    hostfw::storage::Disk &D = *Disks.back();
    EXPECT_EQ(D.PartitionCount(), 1u);
    return {D.PartitionHandle(0), hostfw::storage::AndroidBootPath(*Fw, D, 0), &D};
  }
  // The result points into B, so B has to stay alive and unchanged while the path is in use.
  static const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &B) {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B.data());
  }
  // The path's remaining part as the resolver hands it over: from the
  // relative-offset-range node on.
  static const EFI_DEVICE_PATH_PROTOCOL *Remaining(const Bytes &B) {
    size_t Offset = 0;
    while (!(B[Offset] == MEDIA_DEVICE_PATH && B[Offset + 1] == MEDIA_RELATIVE_OFFSET_RANGE_DP)) {
      // Each node carries its length in bytes 2 and 3, low byte first. The walk has no end check,
      // so the path must contain an offset-range node.
      Offset += B[Offset + 2] | B[Offset + 3] << 8;
    }
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B.data() + Offset);
  }
  void AddOption(UINT16 Number, const Bytes &Path) {
    ASSERT_EQ(hostfw::SetBootOption(Number, hostfw::MakeLoadOption(LOAD_OPTION_ACTIVE, u"Android", Path)),
              EFI_SUCCESS);
  }

  // Releases what a successful unpack left: kernel and RAM disk pages (the
  // boot's) and the published tree (the firmware table's, withdrawn here).
  void ReleaseBoot(EFI_PHYSICAL_ADDRESS Kernel, UINTN KernelSize) {
    ASSERT_EQ(gBS->FreePages(Kernel, EFI_SIZE_TO_PAGES(KernelSize)), EFI_SUCCESS);
    // The table is the only record of the tree's address, so it is read before the entry is
    // withdrawn.
    VOID *Tree = Fw->ConfigurationTable(gEfiDtbTableGuid);
    ASSERT_NE(Tree, nullptr);
    ASSERT_EQ(gBS->InstallConfigurationTable(&gEfiDtbTableGuid, nullptr), EFI_SUCCESS);
    for (const hostfw::LiveAllocation &A : Fw->LiveAllocations()) {
      // The tree is found by its address. The RAM disk's address is not passed in, so its pages
      // are picked by their memory type instead. A test's own pages should therefore have another
      // type, as the EfiBootServicesData ones here do, and be freed by the test.
      if (A.Pages && (A.Address == (UINT64)(UINTN)Tree || A.MemoryType == EfiBootServicesCode)) {
        // The recorded size is in bytes, while FreePages wants a page count.
        ASSERT_EQ(gBS->FreePages(A.Address, A.Size / EFI_PAGE_SIZE), EFI_SUCCESS);
      }
    }
  }

  std::vector<std::unique_ptr<hostfw::storage::Disk>> Disks;
};

// ---- Boot options ----

TEST_F(AndroidTest, ParsesOptionFieldsAndRejectsOptionsThatOverrunTheirVariable) {
  Bytes Path = hostfw::DevicePathBuilder().Vendor(kVendorGuid).Bytes();
  // The data is laid out as 4 bytes of attributes, 2 bytes of path-list length, the description
  // with its NUL, the path list, and the optional data as whatever remains.
  Bytes Good = hostfw::MakeLoadOption(LOAD_OPTION_ACTIVE, u"Tarn", Path, {0xAA, 0xBB, 0xCC});
  {
    VOID *Pool = nullptr;  // owned by the record on success
    ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, Good.size(), &Pool), EFI_SUCCESS);
    std::memcpy(Pool, Good.data(), Good.size());
    BdsLoadOption *Option = nullptr;
    ASSERT_EQ(ParseBdsLoadOption(Pool, Good.size(), &Option), EFI_SUCCESS);
    EXPECT_EQ(Option->Attributes, UINT32(LOAD_OPTION_ACTIVE));
    EXPECT_EQ(Option->FilePathListLength, Path.size());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Option->Description)), u"Tarn");
    EXPECT_EQ(std::memcmp(Option->FilePathList, Path.data(), Path.size()), 0);
    ASSERT_EQ(Option->OptionalDataSize, 3u);
    EXPECT_EQ(static_cast<uint8_t *>(Option->OptionalData)[2], 0xCC);
    FreeBdsLoadOption(Option);
  }

  Bytes NoOptional = hostfw::MakeLoadOption(0, u"", Path);
  Bytes NoNul = Good;  // description runs to the end of the data
  // Keeps the 6 fixed bytes and 6 bytes of description, which the fill turns into three characters
  // without a NUL.
  NoNul.resize(6 + 6);
  std::fill(NoNul.begin() + 6, NoNul.end(), 'x');
  Bytes OddTail = NoNul;  // the NUL would need one byte past the end
  OddTail.push_back(0);
  Bytes LongPaths = Good;
  // Byte 4 is the low byte of the path-list length. Before the list come 6 fixed bytes and 10 for
  // "Tarn" with its NUL; the optional bytes count as room too, so the length has to exceed them as
  // well.
  LongPaths[4] = uint8_t(Good.size() - 6 - 10 + 4);  // 4 bytes more than follow "Tarn"
  struct Case {
    const char *Name;
    Bytes Data;
    size_t Size;
    EFI_STATUS Expected;
    size_t OptionalSize;
  } Cases[] = {
      {"exact fit, no optional data", NoOptional, NoOptional.size(), EFI_SUCCESS, 0},
      {"11 bytes", NoOptional, 11, EFI_BAD_BUFFER_SIZE, 0},
      {"description without NUL", NoNul, NoNul.size(), EFI_INVALID_PARAMETER, 0},
      {"NUL cut by the end", OddTail, OddTail.size(), EFI_INVALID_PARAMETER, 0},
      {"path list past the end", LongPaths, LongPaths.size(), EFI_INVALID_PARAMETER, 0},
  };
  // The 11-byte case cannot hold even the least option: 6 fixed bytes, 2 for an empty
  // description's NUL and 4 for an end node make 12.
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    VOID *Pool = nullptr;
    // The block has exactly the size under test, so that a read past the given data leaves the
    // allocation.
    ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, C.Size, &Pool), EFI_SUCCESS);
    std::memcpy(Pool, C.Data.data(), C.Size);
    BdsLoadOption *Option = nullptr;
    EXPECT_EQ(ParseBdsLoadOption(Pool, C.Size, &Option), C.Expected);
    if (C.Expected == EFI_SUCCESS) {
      ASSERT_NE(Option, nullptr);
      // Without optional data the pointer must be null, not one to the end of the block.
      EXPECT_EQ(Option->OptionalData, nullptr);
      EXPECT_EQ(Option->OptionalDataSize, C.OptionalSize);
      FreeBdsLoadOption(Option);
    } else {
      EXPECT_EQ(Option, nullptr);
      // A refused parse leaves the block with the caller; only a successful one passes it to the
      // record, which FreeBdsLoadOption releases.
      FreePool(Pool);
    }
  }
  EXPECT_EQ(ParseBdsLoadOption(nullptr, 20, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(AndroidTest, ReadsBootOptionsByUpperCaseHexNameAndNeverCreatesThem) {
  Bytes Path = hostfw::DevicePathBuilder().Vendor(kVendorGuid).Bytes();
  // The number has letter digits, so the case used in the variable name matters.
  ASSERT_EQ(hostfw::SetBootOption(0x00AB, hostfw::MakeLoadOption(0, u"x", Path)), EFI_SUCCESS);
  BdsLoadOption *Option = nullptr;
  ASSERT_EQ(ReadBootOption(0xAB, &Option), EFI_SUCCESS);
  EXPECT_EQ(Option->OptionIndex, 0xAB);
  FreeBdsLoadOption(Option);

  // Unlike ReadGlobalVariable with a default, a lookup of a missing option must leave the variable
  // store as it was.
  size_t Before = Fw->VariableCount();
  EXPECT_EQ(ReadBootOption(0xAC, &Option), EFI_NOT_FOUND);
  EXPECT_EQ(Fw->VariableCount(), Before);

  // The variable exists but is too short for an option, so the parser's status must come through
  // instead of EFI_NOT_FOUND.
  ASSERT_EQ(hostfw::SetBootOption(0x00AC, Bytes(11, 0)), EFI_SUCCESS);
  EXPECT_EQ(ReadBootOption(0xAC, &Option), EFI_BAD_BUFFER_SIZE);
}

TEST_F(AndroidTest, ReadGlobalVariableCreatesFromDefaultOnlyWhenGiven) {
  const uint8_t Default[] = {1, 2, 3};
  // Size works both ways: the default's length going in, the value's length coming out. A length
  // of 0 means there is no default, even though a pointer is passed here.
  UINTN Size = 0;
  VOID *Value = nullptr;
  EXPECT_EQ(ReadGlobalVariable(u"TarnTest", &kVendorGuid, Default, &Size, &Value), EFI_NOT_FOUND);
  EXPECT_EQ(Value, nullptr);

  Size = sizeof(Default);
  ASSERT_EQ(ReadGlobalVariable(u"TarnTest", &kVendorGuid, Default, &Size, &Value), EFI_SUCCESS);
  ASSERT_NE(Value, nullptr);
  // The caller gets a pool block of its own, not its default back; otherwise the FreePool below
  // would be handed a local array.
  EXPECT_NE(Value, static_cast<const void *>(Default));
  EXPECT_EQ(std::memcmp(Value, Default, 3), 0);
  FreePool(Value);

  UINT32 Attributes = 0;
  // Reading through the runtime service shows that the default was really stored, not merely
  // returned.
  uint8_t Stored[8];
  UINTN StoredSize = sizeof(Stored);
  ASSERT_EQ(gRT->GetVariable(u"TarnTest", &kVendorGuid, &Attributes, &StoredSize, Stored), EFI_SUCCESS);
  // 7 is non-volatile (1), boot-service access (2) and runtime access (4).
  EXPECT_EQ(Attributes, 7u);
  EXPECT_EQ(StoredSize, 3u);

  // A default the store cannot take is not reported as read.
  std::vector<uint8_t> Huge(Fw->Config().MaxVariableSize + 1, 0x5A);
  // One byte more than the simulator's limit for a variable, so storing the default fails and no
  // value may come back.
  Size = Huge.size();
  EXPECT_TRUE(EFI_ERROR(ReadGlobalVariable(u"TarnHuge", &kVendorGuid, Huge.data(), &Size, &Value)));
  EXPECT_EQ(Value, nullptr);

  // The variable exists by now, so it is found without any default.
  Size = 0;
  ASSERT_EQ(ReadGlobalVariable(u"TarnTest", &kVendorGuid, nullptr, &Size, &Value), EFI_SUCCESS);
  EXPECT_EQ(Size, 3u);
  EXPECT_EQ(std::memcmp(Value, Default, 3), 0);
  FreePool(Value);
}

// ---- The loader ----

TEST_F(AndroidTest, SupportsOnlyARemainingPathThatStartsWithAnOffsetRange) {
  Partition P = AddPartition(Bytes(1024));
  EXPECT_TRUE(AndroidBootImageLoaderSupports(AsPath(P.Path), P.Handle, Remaining(P.Path)));
  // The full path also contains the offset range, but further along; only the first remaining node
  // counts.
  EXPECT_FALSE(AndroidBootImageLoaderSupports(AsPath(P.Path), P.Handle, AsPath(P.Path)));
  EXPECT_FALSE(AndroidBootImageLoaderSupports(AsPath(P.Path), P.Handle, nullptr));
}

// Follows a whole load: the matching boot option is found, the partition read, the kernel and RAM
// disk placed, and a tree with the command line and RAM-disk range published as a configuration
// table.
TEST_F(AndroidTest, LoadsTheKernelAndPublishesItsTreeWithTheRamDiskAndCommandLine) {
  Bytes Kernel = MakeKernel(0x3000);
  Bytes Ramdisk = Pattern(3000, 0x40);
  Bytes Image = MkBootImg(Kernel, Ramdisk, 4096);
  Partition P = AddPartition(Image);
  // Option 0 names something else, so the search has to go on to option 1 to find the partition.
  AddOption(0, hostfw::DevicePathBuilder().Vendor(kVendorGuid).Bytes());
  AddOption(1, P.Path);

  EFI_PHYSICAL_ADDRESS Address = 0x12345000;  // ignored: the header places the kernel
  UINTN Size = 0;
  ASSERT_EQ(AndroidBootImageLoaderLoad(AsPath(P.Path), P.Handle, Remaining(P.Path), AllocateAddress, &Address,
                                       &Size),
            EFI_SUCCESS);
  EXPECT_EQ(Address, kKernelAddress);
  ASSERT_EQ(Size, Kernel.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(Address), Kernel.data(), Size), 0);

  // The tree the kernel start will find without a tree path.
  const void *Tree = Fw->ConfigurationTable(gEfiDtbTableGuid);
  ASSERT_NE(Tree, nullptr);
  ASSERT_EQ(fdt_check_header(Tree), 0);
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(Tree, 0, "model", nullptr)), "tarn-android");
  int Chosen = fdt_subnode_offset(Tree, 0, "chosen");
  ASSERT_GE(Chosen, 0);
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(Tree, Chosen, "bootargs", nullptr)), kHeaderCmdline);
  uint64_t RamdiskAt = Prop64(Tree, Chosen, "linux,initrd-start");
  // The end is exclusive, the first address after the RAM disk. The next check keeps it below 4
  // GiB, as the header's address field has only 32 bits.
  EXPECT_EQ(Prop64(Tree, Chosen, "linux,initrd-end"), RamdiskAt + Ramdisk.size());
  EXPECT_LT(RamdiskAt + Ramdisk.size(), 1ull << 32);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(RamdiskAt), Ramdisk.data(), Ramdisk.size()), 0);
  // The published tree is not the kernel's own bytes: releasing the
  // kernel on a failed boot must not leave the table dangling.
  EXPECT_FALSE(uintptr_t(Tree) >= Address && uintptr_t(Tree) < Address + Size);
  ReleaseBoot(Address, Size);
}

TEST_F(AndroidTest, TakesTheRamDiskFromTheRoundedOffsetAndRecordsWhereItWent) {
  // PageSize 2048, KernelSize 5000: the RAM disk starts at 2048 + 6144.
  Bytes Kernel = MakeKernel(5000);
  Bytes Ramdisk = Pattern(1000, 0x11);
  Bytes Image = MkBootImg(Kernel, Ramdisk, 2048);
  // In the image header, offset 36 holds the page size and offset 20 the RAM disk's address. 5000
  // kernel bytes round up to three pages of 2048, 6144 bytes, so the RAM disk begins at 2048 +
  // 6144 = 8192.
  ASSERT_EQ(GetLe32(&Image[36]), 2048u);
  ASSERT_EQ(GetLe32(&Image[20]), kRamdiskAddress);
  ASSERT_EQ(std::memcmp(&Image[8192], Ramdisk.data(), Ramdisk.size()), 0);

  // A command line that fills its whole field, without NUL.
  std::fill(Image.begin() + 64, Image.begin() + 64 + ANDROID_BOOT_ARGS_SIZE, 'a');

  // Occupy the header's RAM-disk address so the RAM disk must go elsewhere.
  EFI_PHYSICAL_ADDRESS Taken = kRamdiskAddress;
  // One occupied page is enough: an allocation at a fixed address fails if any of its pages is in
  // use.
  ASSERT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Taken), EFI_SUCCESS);

  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
  ASSERT_EQ(UnpackAndroidBootImage(Image.data(), Image.size(), &Address, &Size), EFI_SUCCESS);
  // The unpacker writes the RAM disk's real address back into the caller's image, in the same
  // 32-bit field that held the wanted one.
  UINT32 Placed = GetLe32(&Image[20]);
  EXPECT_NE(Placed, kRamdiskAddress);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(uintptr_t(Placed)), Ramdisk.data(), Ramdisk.size()), 0);
  const void *Tree = Fw->ConfigurationTable(gEfiDtbTableGuid);
  int Chosen = fdt_subnode_offset(Tree, 0, "chosen");
  EXPECT_EQ(Prop64(Tree, Chosen, "linux,initrd-start"), Placed);
  // The field holds no NUL, so the property must get one of its own; without it this string would
  // run on into later bytes.
  EXPECT_EQ(std::string(static_cast<const char *>(fdt_getprop(Tree, Chosen, "bootargs", nullptr))),
            std::string(ANDROID_BOOT_ARGS_SIZE, 'a'));
  // ReleaseBoot does not free this page: it is neither the kernel, nor the tree, nor of the type
  // it looks for.
  ASSERT_EQ(gBS->FreePages(Taken, 1), EFI_SUCCESS);
  ReleaseBoot(Address, Size);
}

TEST_F(AndroidTest, SearchesOptionsUpToTheFirstMissingOne) {
  Bytes Image = MkBootImg(MakeKernel(0x2000), Pattern(100, 1), 2048);
  Partition P = AddPartition(Image);
  AddOption(0, hostfw::DevicePathBuilder().Vendor(kVendorGuid).Bytes());
  // A list that only starts with the path (a further path follows) is
  // another option's.
  Bytes Longer = P.Path;
  // Appending a second path makes the option's list longer than the wanted path while its
  // beginning stays identical, so comparing only the shorter length would wrongly match.
  Bytes Second = hostfw::DevicePathBuilder().Vendor(kPartGuid).Bytes();
  Longer.insert(Longer.end(), Second.begin(), Second.end());
  AddOption(1, Longer);
  AddOption(5, P.Path);  // 0002 is missing: never reached
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
  EXPECT_EQ(AndroidBootImageLoaderLoad(AsPath(P.Path), P.Handle, Remaining(P.Path), AllocateAnyPages,
                                       &Address, &Size),
            EFI_NOT_FOUND);
  // The options are searched before the partition is read, so a failed search costs no disk
  // access.
  EXPECT_EQ(P.Disk->ReadCalls(), 0u);
  EXPECT_EQ(Fw->ConfigurationTable(gEfiDtbTableGuid), nullptr);
}

// The partition's size comes from the path (the boot option's bytes), not
// from the device.
TEST_F(AndroidTest, LoaderFailuresReleaseThePartitionBufferAndLogTheirTexts) {
  Bytes Image = MkBootImg(MakeKernel(0x2000), Pattern(100, 1), 2048);
  Bytes NotAndroid = Image;
  // Changes one letter of the magic and leaves everything else good.
  std::memcpy(NotAndroid.data(), "ANDROIX!", 8);
  Partition P = AddPartition(NotAndroid);
  // Finds the hard-drive node by stepping over node lengths, as Remaining does for the offset
  // range. The offset is then used to rewrite the partition size in copies of the path.
  size_t HardDrive = 0;
  while (!(P.Path[HardDrive] == MEDIA_DEVICE_PATH && P.Path[HardDrive + 1] == MEDIA_HARDDRIVE_DP)) {
    HardDrive += P.Path[HardDrive + 2] | P.Path[HardDrive + 3] << 8;
  }
  auto WithBlocks = [&](uint64_t Blocks) {
    Bytes Path = P.Path;
    // Copied bytewise because the field may lie at an unaligned address in the path.
    std::memcpy(&Path[HardDrive + offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize)], &Blocks, 8);
    return Path;
  };
  uint64_t Blocks = (NotAndroid.size() + 511) / 512;
  hostfw::DevicePathBuilder NoDisk;
  NoDisk.Vendor(kVendorGuid);
  hostfw::storage::AppendOffsetRange(NoDisk, 0, 511);
  // A handle with a device path but no block I/O protocol on it.
  EFI_HANDLE Bare = Fw->AddController(hostfw::DevicePathBuilder().Vendor(kPartGuid));

  // The block counts are chosen for the arithmetic. 1 << 20 blocks of 512 bytes ask for 512 MiB.
  // (1 << 55) + 2 blocks make 2^64 + 1024 bytes, which would wrap to a harmless-looking 1024 in 64
  // bits, so the size must be refused before such a product is used.
  struct Case {
    const char *Name;
    Bytes Path;
    EFI_HANDLE Handle;
    EFI_STATUS Expected;
    const char *Log;
  } Cases[] = {
      {"not an Android image", P.Path, P.Handle, EFI_INVALID_PARAMETER, ""},
      {"no block I/O on the handle", P.Path, Bare, EFI_UNSUPPORTED,
       "Can't open BlockIo protocol, Status:Unsupported\n"},
      {"partition larger than the device", WithBlocks(Blocks + 1), P.Handle, EFI_INVALID_PARAMETER,
       "Failed to read blocks: Invalid Parameter\n"},
      {"partition larger than memory", WithBlocks(1ull << 20), P.Handle, EFI_BUFFER_TOO_SMALL, ""},
      {"partition size overflowing", WithBlocks((1ull << 55) + 2), P.Handle, EFI_BUFFER_TOO_SMALL, ""},
      {"empty partition", WithBlocks(0), P.Handle, EFI_INVALID_PARAMETER, ""},
      {"no hard-drive node before the range", NoDisk.Bytes(), P.Handle, EFI_INVALID_PARAMETER, ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The option has to carry the altered path too; otherwise the search would end in
    // EFI_NOT_FOUND before the case is reached.
    AddOption(0, C.Path);
    gDebugLog.clear();
    EFI_PHYSICAL_ADDRESS Address = 0;
    UINTN Size = 0;
    EXPECT_EQ(AndroidBootImageLoaderLoad(AsPath(C.Path), C.Handle, Remaining(C.Path), AllocateAnyPages,
                                         &Address, &Size),
              C.Expected);
    EXPECT_EQ(gDebugLog, C.Log);
    EXPECT_EQ(Fw->LivePages(), 0u);
    EXPECT_EQ(Fw->ConfigurationTable(gEfiDtbTableGuid), nullptr);
  }
}

// Every size the image gives is bounded by what was read; each case would
// otherwise read outside the image buffer (the kernel, or the RAM disk,
// ends exactly at the buffer's end).
TEST_F(AndroidTest, RefusesImagesWhoseSizesReachOutsideTheBuffer) {
  constexpr uint32_t KernelSize = 0x2000;
  Bytes WithRamdisk = MkBootImg(MakeKernel(KernelSize), Pattern(700, 9), 2048);
  Bytes KernelOnly = MkBootImg(MakeKernel(KernelSize), {}, 2048);
  // Both kernels fill four pages exactly: a 2048-byte header page and 8192 bytes of kernel, then
  // for the first image 700 RAM-disk bytes padded to 2048. The cases below depend on this layout.
  ASSERT_EQ(WithRamdisk.size(), 2048 + KernelSize + 2048u);
  ASSERT_EQ(KernelOnly.size(), 2048 + KernelSize);
  ASSERT_EQ(GetLe32(&KernelOnly[16]), 0u);
  // The end of the RAM disk's own bytes without the page padding, so a buffer cut one byte before
  // it lacks real data.
  const size_t RamdiskEnd = 2048 + KernelSize + 700;
  const size_t Kernel = 2048;
  const size_t TreeAt = Kernel + kTreeWords[0] + kTreeWords[1];
  // The same tree that MakeKernel embeds, so field offsets worked out on it also hold for the one
  // inside the image.
  const Bytes Small = MakeTree();
  const uint32_t TreeSize = uint32_t(Small.size());
  // The length field of the tree's first property.
  const size_t PropertyLength =
      TreeAt + fdt_off_dt_struct(Small.data()) + fdt_first_property_offset(Small.data(), 0) + 4;
  // The kernel-only image laid out for a page size of 1536: consistent in
  // every offset, but that is no power of two.
  Bytes OddPage(1536 + KernelSize);
  // Takes the first 608 bytes of the header and moves the kernel from 2048 down to 1536, so that
  // the page size is the only thing wrong.
  std::copy(KernelOnly.begin(), KernelOnly.begin() + 608, OddPage.begin());
  std::copy(KernelOnly.begin() + 2048, KernelOnly.end(), OddPage.begin() + 1536);
  PutLe32(OddPage, 36, 1536);

  struct Rewrite {
    size_t Offset;
    uint32_t Value;
    // Set for fields of the device tree, which are stored big-endian; the image header and the
    // kernel's tree words are little-endian.
    bool BigEndian = false;
  };
  // Some values look valid after 32-bit wrapping. Kernel size 0xFFFFFF00 + 2048 wraps to 0x700,
  // and tree words 0x80000800 + 0x80000048 wrap to 0x848, the true offset. Kernel size 0x2001
  // rounds up to 0x2800, which puts the RAM disk at 12288 although only 10241 bytes were given.
  // With no room for the tree header, the offset is 0x1FFC, where just the four bytes of the magic
  // fit.
  struct Case {
    const char *Name;
    const Bytes *Image;
    std::vector<Rewrite> Rewrites;
    size_t Size;  // bytes handed over, from the image's start
    EFI_STATUS Expected;
    // Two of the late cases in numbers: a reservation entry takes 16 bytes, but the map is moved
    // to 8 bytes before the tree's end; and length 0xFFFFFFF4 is -12, which cancels the 12 bytes
    // of a property's tag, length and name offset, so the next tag would be the same one again.
    bool SeenBeforeAllocating = true;  // false: only libfdt on the copy finds it
  } Cases[] = {
      {"shorter than the magic", &KernelOnly, {}, 7, EFI_INVALID_PARAMETER},
      {"shorter than the header", &KernelOnly, {}, 600, EFI_INVALID_PARAMETER},
      {"kernel size 0", &KernelOnly, {{8, 0}}, KernelOnly.size(), EFI_NOT_FOUND},
      {"kernel one byte past the data", &KernelOnly, {}, KernelOnly.size() - 1, EFI_INVALID_PARAMETER},
      {"kernel size wrapping 32 bits with the page",
       &KernelOnly,
       {{8, 0xFFFFFF00}},
       KernelOnly.size(),
       EFI_INVALID_PARAMETER},
      {"RAM disk one byte past the data", &WithRamdisk, {}, RamdiskEnd - 1, EFI_INVALID_PARAMETER},
      {"RAM disk size past the data", &WithRamdisk, {{16, 2049}}, WithRamdisk.size(), EFI_INVALID_PARAMETER},
      {"rounded RAM-disk offset past the data",
       &WithRamdisk,
       {{8, KernelSize + 1}},
       2048 + KernelSize + 1,
       EFI_INVALID_PARAMETER},
      {"page size 0", &KernelOnly, {{36, 0}}, KernelOnly.size(), EFI_INVALID_PARAMETER},
      {"page size not a power of two", &OddPage, {}, OddPage.size(), EFI_INVALID_PARAMETER},
      {"kernel too short for the tree words",
       &KernelOnly,
       {{8, 0x130}},
       Kernel + 0x130,
       EFI_INVALID_PARAMETER},
      {"tree offset wrapping 32 bits onto the tree",
       &KernelOnly,
       {{Kernel + ANDROID_KERNEL_TREE_WORD0, 0x80000000 + kTreeWords[0]},
        {Kernel + ANDROID_KERNEL_TREE_WORD1, 0x80000000 + kTreeWords[1]}},
       KernelOnly.size(),
       EFI_INVALID_PARAMETER},
      {"no room for the tree header",
       &KernelOnly,
       {{Kernel + ANDROID_KERNEL_TREE_WORD0, KernelSize - 4 - kTreeWords[1]},
        {Kernel + KernelSize - 4, FDT_MAGIC, true}},
       KernelOnly.size(),
       EFI_INVALID_PARAMETER},
      {"tree total size past the kernel",
       &KernelOnly,
       {{TreeAt + 4, KernelSize, true}},
       KernelOnly.size(),
       EFI_INVALID_PARAMETER},
      {"tree total size below its header",
       &KernelOnly,
       {{TreeAt + 4, 16, true}},
       KernelOnly.size(),
       EFI_INVALID_PARAMETER},
      {"no tree at the offset",
       &KernelOnly,
       {{TreeAt, 0x12345678, true}},
       KernelOnly.size(),
       EFI_INVALID_PARAMETER},
      {"tree structure past its total size",
       &KernelOnly,
       {{TreeAt + 8, TreeSize + 64, true}},
       KernelOnly.size(),
       EFI_INVALID_PARAMETER,
       false},
      // Valid headers that libfdt's edits do not survive: a reservation map
      // with no end inside the tree (copied with a negative length), and a
      // property length on which its tag walk stands still.
      {"tree's reservation map without its end",
       &KernelOnly,
       {{TreeAt + 16, TreeSize - 8, true}},
       KernelOnly.size(),
       EFI_INVALID_PARAMETER,
       false},
      {"tree property length wrapping the walk",
       &KernelOnly,
       {{PropertyLength, 0xFFFFFFF4, true}},
       KernelOnly.size(),
       EFI_INVALID_PARAMETER,
       false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case rewrites its own copy, so the shared images stay good for the next one.
    Bytes Work = *C.Image;
    for (const Rewrite &R : C.Rewrites) {
      PutLe32(Work, R.Offset, R.BigEndian ? __builtin_bswap32(R.Value) : R.Value);
    }
    ASSERT_LE(C.Size, Work.size());
    // Exactly C.Size bytes on the heap: an overread hits the redzone.
    std::unique_ptr<uint8_t[]> Buffer(new uint8_t[C.Size]);
    std::memcpy(Buffer.get(), Work.data(), C.Size);
    EFI_PHYSICAL_ADDRESS Address = 0;
    UINTN Size = 0;
    uint64_t Allocations = Fw->AllocationCount();
    EXPECT_EQ(UnpackAndroidBootImage(Buffer.get(), C.Size, &Address, &Size), C.Expected);
    if (C.SeenBeforeAllocating) {
      // An unchanged count shows more than a leak check would: nothing was allocated and released
      // again in between.
      EXPECT_EQ(Fw->AllocationCount(), Allocations) << "checked before anything is allocated";
    }
    EXPECT_EQ(Fw->LivePages(), 0u);
    EXPECT_EQ(Fw->ConfigurationTable(gEfiDtbTableGuid), nullptr);
    // A refusal must also leave the caller's image as it was, so the tree is never edited in
    // place.
    EXPECT_EQ(std::memcmp(Buffer.get(), Work.data(), C.Size), 0);
  }

  // The unchanged kernel-only image is good: the cases above fail by
  // their rewrite alone.
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
  ASSERT_EQ(UnpackAndroidBootImage(KernelOnly.data(), KernelOnly.size(), &Address, &Size), EFI_SUCCESS);
  const void *Tree = Fw->ConfigurationTable(gEfiDtbTableGuid);
  int Chosen = fdt_subnode_offset(Tree, 0, "chosen");
  ASSERT_GE(Chosen, 0);
  // A RAM-disk size of 0 is valid; the chosen node is then still made, but without either RAM-disk
  // property.
  EXPECT_EQ(fdt_getprop(Tree, Chosen, "linux,initrd-start", nullptr), nullptr);
  EXPECT_EQ(fdt_getprop(Tree, Chosen, "linux,initrd-end", nullptr), nullptr);
  ReleaseBoot(Address, Size);
}

TEST_F(AndroidTest, AllocationFailuresReleaseEverythingPlacedBefore) {
  Bytes Image = MkBootImg(MakeKernel(0x2000), Pattern(700, 9), 2048);
  // Kernel address already taken.
  EFI_PHYSICAL_ADDRESS Taken = kKernelAddress;
  // Kernel pages are asked for at one fixed address, so a single page in the way gives
  // EFI_NOT_FOUND. There is no fallback to another address as for the RAM disk.
  ASSERT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Taken), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
  EXPECT_EQ(UnpackAndroidBootImage(Image.data(), Image.size(), &Address, &Size), EFI_NOT_FOUND);
  // Must be freed before the loop, where the kernel's address has to be available for the later
  // steps to be reached.
  ASSERT_EQ(gBS->FreePages(Taken, 1), EFI_SUCCESS);

  // Kernel pages, RAM-disk pages, the tree's pages, the table entry.
  for (uint64_t Attempt = 1; Attempt <= 4; Attempt++) {
    SCOPED_TRACE(Attempt);
    // Attempt counts allocations from this point, so each pass lets one more step succeed before
    // the failure and checks that the earlier steps are undone.
    Fw->FailAllocation(Attempt);
    EXPECT_EQ(UnpackAndroidBootImage(Image.data(), Image.size(), &Address, &Size), EFI_OUT_OF_RESOURCES);
    Fw->ClearAllocationFaults();
    EXPECT_EQ(Fw->LivePages(), 0u);
    // The image is used again in the next pass, so its header must still ask for the original
    // address.
    EXPECT_EQ(GetLe32(&Image[20]), kRamdiskAddress);
    EXPECT_EQ(Fw->ConfigurationTable(gEfiDtbTableGuid), nullptr);
  }
}

// ---- Through the loader table and the kernel start ----

class AndroidBootTest : public AndroidTest {
 protected:
  static constexpr EFI_PHYSICAL_ADDRESS kBase = 0x40000000;
  void SetUp() override {
    AndroidTest::SetUp();
    Board = std::make_unique<hostfw::Platform>(*Fw);
    // Describes the simulated RAM from kBase in the HOB list, the same base that Boot passes to
    // BootWithDeviceTree.
    Hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kBase, Fw->Config().MemorySize);
    ASSERT_EQ(Hobs.Install(*Fw), EFI_SUCCESS);
  }
  void TearDown() override {
    // Covers tests that reached the kernel; one that stops before the jump keeps the normal leak
    // check and failure handler.
    if (Fw->BootServicesExited()) {
      // After the jump everything belongs to the kernel, and the disk
      // models cannot uninstall themselves any more.
      CheckLeaks = false;
      Fw->SetFailureHandler([](const std::string &) {});
    }
    // The platform was built on *Fw, so it goes before the base's teardown.
    Board.reset();
    AndroidTest::TearDown();
  }

  // Boots the Android partition with no tree path; the jump's tree.
  const void *Boot(const Bytes &Ramdisk, const CHAR8 *CommandLine) {
    // Image and partition are kept in members, so the bytes the path points into outlive this
    // function.
    Image = MkBootImg(MakeKernel(0x3000), Ramdisk, 4096);
    P = AddPartition(Image);
    AddOption(0, P.Path);
    EFI_STATUS Status = EFI_SUCCESS;
    // The lambda does not return when the kernel is started. A false result means that the boot
    // call came back, and Status then holds its error.
    bool Jumped = Board->RunUntilJump(
        [&] { return BootWithDeviceTree(kBase, AsPath(P.Path), nullptr, nullptr, CommandLine); }, &Status);
    EXPECT_TRUE(Jumped) << "boot failed: " << std::hex << Status;
    if (!Jumped) {
      return nullptr;
    }
    EXPECT_EQ(Board->Jump->Entry, kKernelAddress);
    // The kernel's bytes begin after one header page, at 4096 in the image.
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(Board->Jump->Entry), Image.data() + 4096, 0x3000), 0);
    // The arm64 boot protocol passes the device tree's address in register X0.
    return reinterpret_cast<const void *>(Board->Jump->X0);
  }

  std::unique_ptr<hostfw::Platform> Board;
  hostfw::HobList Hobs;
  Bytes Image;
  Partition P{};
};

// Goes through the general file loader instead of calling the Android one directly. Although any
// address is allowed, the kernel must land where the image header puts it.
TEST_F(AndroidBootTest, LoadFileFromDevicePathHandsThePartitionToTheAndroidLoader) {
  Bytes Kernel = MakeKernel(0x3000);
  Image = MkBootImg(Kernel, Pattern(64, 2), 4096);
  P = AddPartition(Image);
  AddOption(0, P.Path);
  EFI_PHYSICAL_ADDRESS Address = 0;
  UINTN Size = 0;
  ASSERT_EQ(LoadFileFromDevicePath(AsPath(P.Path), AllocateAnyPages, &Address, &Size), EFI_SUCCESS);
  EXPECT_EQ(Address, kKernelAddress);
  EXPECT_EQ(Size, Kernel.size());
  ReleaseBoot(Address, Size);
}

TEST_F(AndroidBootTest, KernelStartsWithTheTreeFromItsImageAndTheRamDiskInIt) {
  Bytes Ramdisk = Pattern(5000, 0x77);
  // A null command line leaves the one from the image header in place.
  const void *Tree = Boot(Ramdisk, nullptr);
  ASSERT_NE(Tree, nullptr);
  ASSERT_EQ(fdt_check_header(Tree), 0);
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(Tree, 0, "model", nullptr)), "tarn-android");
  int Chosen = fdt_subnode_offset(Tree, 0, "chosen");
  ASSERT_GE(Chosen, 0);
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(Tree, Chosen, "bootargs", nullptr)), kHeaderCmdline);
  uint64_t Start = Prop64(Tree, Chosen, "linux,initrd-start");
  EXPECT_EQ(Prop64(Tree, Chosen, "linux,initrd-end"), Start + Ramdisk.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(Start), Ramdisk.data(), Ramdisk.size()), 0);
}

TEST_F(AndroidBootTest, TheRequestsCommandLineWinsOverTheHeaders) {
  const void *Tree = Boot(Pattern(100, 3), "root=/dev/vda");
  ASSERT_NE(Tree, nullptr);
  int Chosen = fdt_subnode_offset(Tree, 0, "chosen");
  // An exact match: the request's text replaces the header's and is not appended to it.
  EXPECT_STREQ(static_cast<const char *>(fdt_getprop(Tree, Chosen, "bootargs", nullptr)), "root=/dev/vda");
  EXPECT_NE(Prop64(Tree, Chosen, "linux,initrd-start"), 0u);
}

}  // namespace
