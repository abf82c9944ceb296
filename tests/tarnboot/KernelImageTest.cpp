// The kernel file and its placement on the simulator: what is recognised
// and refused (with the message), where each header puts the kernel and
// how much it reserves, gzip streams inflated into the footprint, and the
// page accounting after every failure.
#include "tarnboot/KernelImage.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hostfw/Fixture.h"
#include "hostfw/platform/Platform.h"
#include "tarnboot/TarnbootSettings.h"
#include "tests/tarnboot/TestFiles.h"

namespace {

using namespace tarnboot_test;

constexpr EFI_PHYSICAL_ADDRESS kBase = 0x40000000;
constexpr UINT64 kMiB = 1u << 20;
// 128 MiB above the base, that is 0x48000000.
constexpr UINT64 kCeiling = kBase + 0x08000000;  // the default ImageCeilingOffset
constexpr uint64_t kLow = kLittleEndian4K;      // flag bit 3 clear

// Place and Read note the live page count in Before, run the placement and fill Kernel; StrayPages
// then tells what is held beyond the kernel. Tests with several cases call TearDown and SetUp
// themselves to get a fresh board for each one.
class KernelImageTest : public hostfw::FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    Board = std::make_unique<hostfw::Platform>(*Fw);
    // The settings are a global, so they are saved here and put back in TearDown to keep one test
    // from changing the next.
    Saved = gTarnbootSettings;
  }
  void TearDown() override {
    gTarnbootSettings = Saved;
    // A page count of zero means that no kernel is held. The tests rely on both a refused
    // placement and ReleaseKernel leaving it at zero, otherwise the pages would be released twice.
    if (Kernel.PageCount != 0) {
      ReleaseKernel(&Kernel);
    }
    for (auto &[Address, Pages] : Occupied) {
      EXPECT_EQ(BS()->FreePages(Address, Pages), EFI_SUCCESS);
    }
    Occupied.clear();
    // The kernel's and the occupied pages are given back first, while the board and the firmware
    // still exist.
    Board.reset();
    FirmwareTest::TearDown();
  }

  void Occupy(EFI_PHYSICAL_ADDRESS Address, UINTN Pages) {
    // A failed allocation returns before the block is recorded, so TearDown frees only what was
    // really taken.
    ASSERT_EQ(BS()->AllocatePages(AllocateAddress, EfiBootServicesData, Pages, &Address), EFI_SUCCESS);
    Occupied.push_back({Address, Pages});
  }

  // Places File as the boot does: from pages of its own (at Where when
  // given, else anywhere), which the placement takes over.
  EFI_STATUS Place(const std::vector<uint8_t> &File, EFI_PHYSICAL_ADDRESS SystemMemoryBase = kBase,
                   EFI_PHYSICAL_ADDRESS Where = 0) {
    EFI_PHYSICAL_ADDRESS Loaded = Where;
    UINTN Pages = EFI_SIZE_TO_PAGES(File.size());
    // Counted before the file's own pages are allocated. Those pages therefore show up as stray
    // unless the placement frees them or makes them part of the footprint, also when it refuses
    // the file.
    Before = Fw->LivePages();
    EXPECT_EQ(BS()->AllocatePages(Where != 0 ? AllocateAddress : AllocateAnyPages, EfiBootServicesCode, Pages,
                                  &Loaded),
              EFI_SUCCESS);
    // Simulated physical addresses are usable as pointers in the test process.
    std::memcpy(reinterpret_cast<void *>(Loaded), File.data(), File.size());
    // Cleared last, so that a test can compare the whole console with the message of this one
    // placement.
    Fw->ClearConsole();
    return PlaceKernel(SystemMemoryBase, Loaded, File.size(), &Kernel);
  }

  // Reads File through a reader over its bytes, as a file system or a
  // memory range gives it.
  EFI_STATUS Read(const std::vector<uint8_t> &File, EFI_PHYSICAL_ADDRESS SystemMemoryBase = kBase) {
    FileReader Reader;
    Reader.Size = File.size();
    // The reader works on the vector's own memory, so no firmware pages are held for the file and
    // each page counted later comes from ReadKernel.
    Reader.Memory = File.data();
    Before = Fw->LivePages();
    // The peak starts afresh here, which makes PeakPages() - Before the most that this read held
    // at once.
    Fw->ResetPagePeak();
    Fw->ClearConsole();
    return ReadKernel(SystemMemoryBase, &Reader, &Kernel);
  }

  // Pages held besides the kernel's and the test's own.
  size_t StrayPages() const { return Fw->LivePages() - Before - Kernel.PageCount; }

  bool HoldsImage(const std::vector<uint8_t> &Image) const {
    // Compares the bytes of the file; the rest of the footprint behind them isn't looked at.
    return std::memcmp(reinterpret_cast<const void *>(Kernel.Image), Image.data(), Image.size()) == 0;
  }

  std::unique_ptr<hostfw::Platform> Board;
  TarnbootSettings Saved{};
  PlacedKernel Kernel;
  size_t Before = 0;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> Occupied;
};

TEST_F(KernelImageTest, RecognisesImagesGzipAndLegacyAndRefusesTheRest) {
  // Kept for the case cut to 63 bytes, one short of the 64-byte arm64 Image header.
  std::vector<uint8_t> Image = DefaultKernel();
  struct Case {
    const char *Name;
    std::vector<uint8_t> File;
    EFI_STATUS Expected;
    KERNEL_FORMAT Format;
  } Cases[] = {
      {"arm64 Image", DefaultKernel(), EFI_SUCCESS, KernelArm64Image},
      {"gzip stream", Gzip(DefaultKernel()), EFI_SUCCESS, KernelGzipImage},
      {"U-Boot legacy", WithUbootHeader(Pattern(100, 3)), EFI_SUCCESS, KernelUbootLegacy},
      {"random bytes", Pattern(5 * kMiB, 9), EFI_LOAD_ERROR, KernelArm64Image},
      {"63 bytes of an Image header", std::vector<uint8_t>(Image.begin(), Image.begin() + 63),
       EFI_LOAD_ERROR, KernelArm64Image},
      {"a gzip header alone", std::vector<uint8_t>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}, EFI_LOAD_ERROR,
       KernelArm64Image},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Fw->ClearConsole();
    KERNEL_FORMAT Format = KernelArm64Image;
    EXPECT_EQ(IdentifyKernel(C.File.data(), C.File.size(), &Format), C.Expected);
    // The format is checked on success alone; the value given for a refused file is just a filler.
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Format, C.Format);
      EXPECT_EQ(Fw->ConsoleUtf8(), "");
    } else {
      // The size in the message is that of the whole file, so it is built from each case's own
      // data.
      EXPECT_EQ(Fw->ConsoleUtf8(), "ERROR: The kernel file (" + std::to_string(C.File.size()) +
                                       " bytes) is neither an arm64 Image, gzip-compressed or not, nor a U-Boot "
                                       "legacy image.\n");
    }
  }
  // Refused before anything is placed.
  EXPECT_EQ(Place(Pattern(5 * kMiB, 9)), EFI_LOAD_ERROR);
  // A refused file must leave no kernel behind, and the pages Place allocated for it must be gone
  // too.
  EXPECT_EQ(Kernel.PageCount, 0u);
  EXPECT_EQ(StrayPages(), 0u);
}

TEST_F(KernelImageTest, HeaderChecksRefuseWhatThisProcessorCannotRun) {
  struct Case {
    const char *Name;
    // Bit 0 set means big-endian; bits 1 and 2 give the page size: 0 unspecified, 1 for 4 KiB, 2
    // for 16 KiB, 3 for 64 KiB. So 3 << 1 is the 0x6 seen in the message.
    uint64_t Flags;
    // The processor's memory feature register, with 4 bits for each page size. For 4 KiB (bits 28
    // to 31) and 64 KiB (bits 24 to 27) 0 means supported and 0xF not. For 16 KiB (bits 20 to 23)
    // it is the other way round: 0 means not supported, and the 1 in 0x00101124 means supported.
    UINT64 Mmfr0;
    EFI_STATUS Expected;
    const char *Message;
  } Cases[] = {
      {"little-endian, 4 KiB", kLittleEndian4K, 0x00001124, EFI_SUCCESS, ""},
      {"page size unspecified", 0, 0x00001124, EFI_SUCCESS, ""},
      {"big-endian", 1 | kLittleEndian4K, 0x00001124, EFI_UNSUPPORTED,
       "ERROR: The kernel is big-endian (header flags 0x3); only little-endian kernels can be booted.\n"},
      {"16 KiB on a processor without", 2 << 1, 0x00001124, EFI_UNSUPPORTED,
       "ERROR: The kernel uses 16 KiB pages (header flags 0x4), which this processor does not support.\n"},
      {"16 KiB on a processor with", 2 << 1, 0x00101124, EFI_SUCCESS, ""},
      {"64 KiB on a processor without", 3 << 1, 0x0F001124, EFI_UNSUPPORTED,
       "ERROR: The kernel uses 64 KiB pages (header flags 0x6), which this processor does not support.\n"},
      {"4 KiB on a processor without", kLittleEndian4K, 0xF0001124, EFI_UNSUPPORTED,
       "ERROR: The kernel uses 4 KiB pages (header flags 0x2), which this processor does not support.\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Board->Mmfr0 = C.Mmfr0;
    std::vector<uint8_t> File = Arm64Image(0x3000, 0, 0x4000, C.Flags);
    EXPECT_EQ(Place(File), C.Expected);
    EXPECT_EQ(Fw->ConsoleUtf8(), C.Message);
    if (C.Expected == EFI_SUCCESS) {
      // Released within the loop because the board is kept for all cases; the stray count below
      // then has to be zero with no kernel held.
      ReleaseKernel(&Kernel);
    }
    EXPECT_EQ(StrayPages(), 0u);
  }
}

// Where each header puts the kernel, and that its whole footprint is its own.
TEST_F(KernelImageTest, PlacementFollowsTextOffsetImageSizeAndFlagBit3) {
  struct Case {
    const char *Name;
    // Run after the board has been renewed and before Place, so the blocks it takes belong to this
    // case's board and are counted in Before.
    std::function<void()> Arrange;
    std::vector<uint8_t> File;
    EFI_PHYSICAL_ADDRESS SystemMemoryBase;
    // Two results worked out: 3 MiB below the ceiling 0x48000000 could start at 0x47D00000, which
    // rounds down to the 2 MiB boundary 0x47C00000, the ceiling less 0x400000. With all below the
    // ceiling taken, the highest boundary in the 256 MiB board is 0x4FE00000, the base plus
    // 0x0FE00000.
    EFI_PHYSICAL_ADDRESS Image;
    // The header's image_size, which may exceed the file: 0x8000 for a file of 0x5000. With an
    // image_size of 0 the file's size is used, and the header's text offset (0x1234 in that case)
    // is passed over for 0x80000.
    UINT64 Footprint;
  } Cases[] = {
      {"anywhere, text_offset 0: the first 2 MiB block", nullptr, DefaultKernel(0x5000), kBase, kBase, 0x8000},
      {"low, text_offset 0x80000", nullptr, Arm64Image(0x5000, 0x80000, 0x6000, kLow), kBase, kBase + 0x80000,
       0x6000},
      {"an old kernel (image_size 0): 0x80000 and the file's size", nullptr, Arm64Image(0x5000, 0x1234, 0, 0xFF),
       kBase, kBase + 0x80000, 0x5000},
      {"first block taken, low: the next block up", [this] { Occupy(kBase, 1); },
       Arm64Image(0x5000, 0, 0x5000, kLow), kBase, kBase + 0x200000, 0x5000},
      {"first block taken, anywhere: highest below the ceiling", [this] { Occupy(kBase, 1); },
       Arm64Image(0x5000, 0, 0x300000, kLittleEndian4K | kAnywhere), kBase, kCeiling - 0x400000, 0x300000},
      {"first block taken, anywhere, nothing below the ceiling: highest of all",
       [this] {
         Occupy(kBase, 1);
         // The range up to the ceiling is 0x08000000 / 0x1000 = 32768 pages. The first is already
         // taken, so the remaining 32767 leave no gap below the ceiling.
         Occupy(kBase + 0x1000, (kCeiling - kBase) / EFI_PAGE_SIZE - 1);
       },
       Arm64Image(0x5000, 0, 0x5000, kLittleEndian4K | kAnywhere), kBase, kBase + 0x0FE00000, 0x5000},
      {"an unaligned memory base: the next 2 MiB boundary", nullptr, DefaultKernel(0x5000), kBase + 0x1000,
       kBase + 0x200000, 0x8000},
      {"8 MiB file, 120 MiB footprint", nullptr, Arm64Image(8 * kMiB, 0, 120 * kMiB, kLittleEndian4K | kAnywhere),
       kBase, kBase, 120 * kMiB},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Ends the current board and builds a new one, so that no case sees the blocks or the kernel
    // of the one before. The pairs stay balanced, since the test framework calls SetUp before the
    // body and TearDown after it.
    TearDown();
    SetUp();
    if (C.Arrange) {
      C.Arrange();
    }
    ASSERT_EQ(Place(C.File, C.SystemMemoryBase), EFI_SUCCESS) << Fw->ConsoleUtf8();
    EXPECT_EQ(Kernel.Image, C.Image);
    // An arm64 Image is entered at its first byte, so entry and image address are the same.
    EXPECT_EQ(Kernel.Entry, C.Image);
    EXPECT_EQ(Kernel.Footprint, C.Footprint);
    EXPECT_TRUE(HoldsImage(C.File));
    // Exactly the footprint is allocated, as code, and nothing else stays.
    EXPECT_EQ(Kernel.Pages, C.Image);
    EXPECT_EQ(Kernel.PageCount, EFI_SIZE_TO_PAGES(C.Footprint));
    bool Found = false;
    // Looks the kernel up in the firmware's own records, so the check doesn't depend on what
    // Kernel says about itself. Found guards against passing when there is no such allocation.
    for (const auto &A : Fw->LiveAllocations()) {
      if (A.Pages && A.Address == Kernel.Pages) {
        Found = true;
        // One allocation must cover exactly the footprint, so neither leftover alignment space nor
        // separate pieces would pass.
        EXPECT_EQ(A.Size, Kernel.PageCount * EFI_PAGE_SIZE);
        EXPECT_EQ(A.MemoryType, UINT32(EfiBootServicesCode));
      }
    }
    EXPECT_TRUE(Found);
    EXPECT_EQ(StrayPages(), 0u);
    EXPECT_EQ(Fw->ConsoleUtf8(), "");
  }
}

// A file already where its header allows stays there: no copy, its pages
// become the footprint's.
TEST_F(KernelImageTest, FileAlreadyInPlaceStaysThere) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> File;
    EFI_PHYSICAL_ADDRESS Where;
  } Cases[] = {
      {"anywhere, on a 2 MiB boundary", Arm64Image(0x5000, 0, 0x7000, kLittleEndian4K | kAnywhere), kBase + 0x600000},
      {"low, at the lowest place", Arm64Image(0x5000, 0x80000, 0x5000, kLow), kBase + 0x80000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    // The file of the first case fills 5 pages while its footprint is 7, so staying in place also
    // means gaining the two pages behind it.
    ASSERT_EQ(Place(C.File, kBase, C.Where), EFI_SUCCESS);
    EXPECT_EQ(Kernel.Image, C.Where);
    EXPECT_TRUE(HoldsImage(C.File));
    EXPECT_EQ(StrayPages(), 0u);
  }
  // Low, but not at the lowest place: moved down.
  TearDown();
  SetUp();
  std::vector<uint8_t> File = Arm64Image(0x5000, 0x80000, 0x5000, kLow);
  // 0x680000 is a 2 MiB boundary plus the text offset 0x80000, so the place itself would be
  // allowed. The kernel still moves, because flag bit 3 is clear and the lower place at the base
  // is free.
  ASSERT_EQ(Place(File, kBase, kBase + 0x680000), EFI_SUCCESS);
  EXPECT_EQ(Kernel.Image, kBase + 0x80000);
  EXPECT_TRUE(HoldsImage(File));
  EXPECT_EQ(StrayPages(), 0u);
}

// The two ways a kernel file arrives: whole in pages of its own (Place),
// or through a reader at any offset (ReadKernel), which puts an Image
// straight into its footprint.
enum class Arrival { Whole, Reader };

// A U-Boot legacy image carries an arm64 Image, as it is or gzip: it is
// placed by that Image's header, whichever way it arrives.
TEST_F(KernelImageTest, LegacyImagesArePlacedByTheImageTheyCarry) {
  // Ends in -C so that each case can append its compression. The load address 0x40080000 is the
  // same for all these cases, yet a text offset of 0 is expected at the base: the Image's header
  // decides, not the legacy one.
  const std::string AsKernel = "-A arm64 -O linux -T kernel -a 0x40080000 -e 0x40080000 -C ";
  struct Case {
    const char *Name;
    std::vector<uint8_t> Image;
    std::string Arguments;
    bool Gzip;
    EFI_PHYSICAL_ADDRESS Expected;
  } Cases[] = {
      {"an Image like Debian's", DefaultKernel(0x40000, 4), AsKernel + "none", false, kBase},
      {"a low Image 0x80000 above its boundary", Arm64Image(0x40000, 0x80000, 0x48000, kLow, 5), AsKernel + "none",
       false, kBase + 0x80000},
      {"gzip", DefaultKernel(0x40000, 6), AsKernel + "gzip", true, kBase},
      {"kernel_noload", DefaultKernel(0x40000, 7), "-A arm64 -O linux -T kernel_noload -C none", false, kBase},
  };
  // Both ways of arrival must give the same address, contents and footprint, so each case runs
  // once with each.
  for (Arrival How : {Arrival::Whole, Arrival::Reader}) {
    for (const Case &C : Cases) {
      SCOPED_TRACE(std::string(C.Name) + (How == Arrival::Whole ? ", whole" : ", through a reader"));
      TearDown();
      SetUp();
      // The Image is compressed first and wrapped afterwards, so the legacy header itself stays
      // readable.
      std::vector<uint8_t> File = Mkimage(C.Gzip ? Gzip(C.Image) : C.Image, C.Arguments);
      ASSERT_EQ(How == Arrival::Whole ? Place(File) : Read(File), EFI_SUCCESS) << Fw->ConsoleUtf8();
      EXPECT_EQ(Kernel.Image, C.Expected);
      EXPECT_EQ(Kernel.Entry, C.Expected);
      // Compared with the Image and not with the file: the legacy header must be gone and a gzip
      // payload inflated.
      EXPECT_TRUE(HoldsImage(C.Image));
      UINT64 ImageSize;
      // image_size is the 64-bit little-endian field at offset 16 of the arm64 Image header.
      std::memcpy(&ImageSize, C.Image.data() + 16, 8);
      EXPECT_EQ(Kernel.Footprint, ImageSize);
      EXPECT_EQ(StrayPages(), 0u);
      EXPECT_EQ(Fw->ConsoleUtf8(), "");
    }
  }
}

// What cannot be booted from a legacy image is refused before anything is
// placed, each with what is wrong, whichever way the file arrives.
TEST_F(KernelImageTest, LegacyImagesThatCannotBeBootedAreRefusedWithTheirOwnMessage) {
  const std::string AsKernel = "-A arm64 -O linux -T kernel -a 0x40080000 -e 0x40080000 -C ";
  std::vector<uint8_t> Image = DefaultKernel(0x20000, 9);
  // An intact file from which the damaged ones are made, each with a single fault, so that each
  // message can be traced to its cause.
  std::vector<uint8_t> Good = Mkimage(Image, AsKernel + "none");
  auto Be32 = [](const std::vector<uint8_t> &Bytes, size_t At) {
    // Legacy header fields are big-endian. The bytes are widened to 32 bits before the shift, so
    // the top byte can't overflow a signed int.
    return uint32_t{Bytes[At]} << 24 | uint32_t{Bytes[At + 1]} << 16 | uint32_t{Bytes[At + 2]} << 8 | Bytes[At + 3];
  };
  auto Hex = [](uint32_t Value) {
    char Text[16];
    std::snprintf(Text, sizeof(Text), "0x%08X", Value);
    return std::string(Text);
  };
  std::vector<uint8_t> BadHeader = Good;
  // The name field starts at byte 32 of the 64-byte header. Flipping a bit there changes no value
  // the loader decides by, so the header's CRC alone can show it.
  BadHeader[40] ^= 0x20;  // a letter of its name
  std::vector<uint8_t> Zeroed(BadHeader.begin(), BadHeader.begin() + 64);
  // The header's CRC is computed with its own field, bytes 4 to 7, set to zero. The same is done
  // here to get the value that the message must give for the damaged header.
  std::memset(Zeroed.data() + 4, 0, 4);
  std::vector<uint8_t> BadPayload = Good;
  // Beyond the 64-byte header, so the header's CRC still holds and the payload's CRC has to catch
  // the change.
  BadPayload[64 + 0x1000] ^= 0x01;
  // 100 bytes less than the 131072 announced leaves the 130972 of the message.
  std::vector<uint8_t> Truncated(Good.begin(), Good.end() - 100);
  struct Case {
    const char *Name;
    std::vector<uint8_t> File;
    EFI_STATUS Expected;
    std::string Message;
  } Cases[] = {
      {"a damaged header", BadHeader, EFI_CRC_ERROR,
       "ERROR: The kernel's U-Boot legacy header is damaged: its CRC-32 is " + Hex(Be32(Good, 4)) +
           ", its bytes give " + Hex(libdeflate_crc32(0, Zeroed.data(), 64)) + ".\n"},
      {"a damaged payload", BadPayload, EFI_CRC_ERROR,
       "ERROR: The U-Boot legacy image's payload is damaged: its header gives CRC-32 " + Hex(Be32(Good, 24)) +
           ", its bytes " + Hex(libdeflate_crc32(0, BadPayload.data() + 64, Image.size())) + ".\n"},
      {"a truncated file", Truncated, EFI_LOAD_ERROR,
       "ERROR: The U-Boot legacy image announces 131072 bytes of payload, but the file holds 130972 after its "
       "header: it is truncated.\n"},
      {"for 32-bit ARM", Mkimage(Image, "-A arm -O linux -T kernel -C none -a 0x8000 -e 0x8000"), EFI_LOAD_ERROR,
       "ERROR: The U-Boot legacy image is for operating system 5 on architecture 2, not Linux (5) on arm64 "
       "(22).\n"},
      {"for another system", Mkimage(Image, "-A arm64 -O netbsd -T kernel -C none -a 0 -e 0"), EFI_LOAD_ERROR,
       "ERROR: The U-Boot legacy image is for operating system 2 on architecture 22, not Linux (5) on arm64 "
       "(22).\n"},
      {"a RAM disk image", Mkimage(Image, "-A arm64 -O linux -T ramdisk -C none"), EFI_LOAD_ERROR,
       "ERROR: The U-Boot legacy image is of type 3, not a kernel (2, or 14 for kernel_noload).\n"},
      {"lzma", Mkimage(Image, AsKernel + "lzma"), EFI_UNSUPPORTED,
       "ERROR: The U-Boot legacy image is compressed with lzma; Tarnboot takes none and gzip only.\n"},
      {"not an Image inside", Mkimage(Pattern(0x20000, 3), AsKernel + "none"), EFI_LOAD_ERROR,
       "ERROR: The U-Boot legacy image's payload (131072 bytes) is not an arm64 Image.\n"},
      {"gzip of something else", Mkimage(Gzip(Pattern(0x20000, 3)), AsKernel + "gzip"), EFI_LOAD_ERROR,
       "ERROR: The compressed kernel does not inflate to an arm64 Image.\n"},
      {"gzip named, an Image inside", Mkimage(Image, AsKernel + "gzip"), EFI_LOAD_ERROR,
       "ERROR: The U-Boot legacy image names gzip, but its payload (131072 bytes) is no gzip stream.\n"},
  };
  for (Arrival How : {Arrival::Whole, Arrival::Reader}) {
    for (const Case &C : Cases) {
      SCOPED_TRACE(std::string(C.Name) + (How == Arrival::Whole ? ", whole" : ", through a reader"));
      // The board isn't renewed between cases: a refusal leaves nothing behind, which the checks
      // below confirm each time.
      EXPECT_EQ(How == Arrival::Whole ? Place(C.File) : Read(C.File), C.Expected);
      EXPECT_EQ(Fw->ConsoleUtf8(), C.Message);
      EXPECT_EQ(Kernel.PageCount, 0u);
      EXPECT_EQ(StrayPages(), 0u) << "pages left behind";
    }
  }
}

// Read through a reader, an Image goes straight into its footprint: the
// board never holds more pages than the footprint's, wherever it goes.
TEST_F(KernelImageTest, ThroughAReaderAnImageIsReadOnceIntoItsFootprint) {
  struct Case {
    const char *Name;
    // Takes blocks on the renewed board before the read, so they count in Before and not towards
    // the peak.
    std::function<void()> Arrange;
    std::vector<uint8_t> File;
    EFI_PHYSICAL_ADDRESS Expected;
  } Cases[] = {
      {"anywhere: the first 2 MiB block", nullptr, DefaultKernel(0x300000, 2), kBase},
      {"anywhere, first block taken: highest below the ceiling", [this] { Occupy(kBase, 1); },
       DefaultKernel(0x300000, 3), kCeiling - 0x400000},
      {"low, text_offset 0x80000", nullptr, Arm64Image(0x300000, 0x80000, 0x400000, kLow, 4), kBase + 0x80000},
      {"a legacy image of one", nullptr, Mkimage(DefaultKernel(0x300000, 5)), kBase},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    if (C.Arrange) {
      C.Arrange();
    }
    ASSERT_EQ(Read(C.File), EFI_SUCCESS) << Fw->ConsoleUtf8();
    EXPECT_EQ(Kernel.Image, C.Expected);
    // The peak must equal the final page count. Holding even one page for a copy of the file
    // beside the footprint would raise it.
    EXPECT_EQ(Fw->PeakPages() - Before, Kernel.PageCount) << "pages beyond the footprint were held";
    EXPECT_EQ(StrayPages(), 0u);
  }
}

TEST_F(KernelImageTest, NoRoomForTheFootprintSaysHowMuchWasNeeded) {
  // 300 MiB in a board of 256.
  EXPECT_EQ(Place(Arm64Image(0x5000, 0, 300 * kMiB, kLittleEndian4K | kAnywhere)), EFI_OUT_OF_RESOURCES);
  // 300 MiB is 0x12C00000 bytes, more than the 0x10000000 the whole board has.
  EXPECT_EQ(Fw->ConsoleUtf8(),
            "ERROR: No room for the kernel: 0x12C00000 bytes (its image_size) at a 2 MiB boundary + 0x0 (its "
            "text_offset) in free system memory.\n");
  EXPECT_EQ(Kernel.PageCount, 0u);
  EXPECT_EQ(StrayPages(), 0u);
  // A footprint that reaches the top of the address space from memory's
  // base, which rounded up to its page is no footprint at all.
  const UINT64 ToTheTop = ~0ull - kBase;
  // Starting at the base, this size ends at the last address. Rounded up to whole pages it is
  // 0xFFFFFFFFC0000000, and adding the base 0x40000000 wraps to 0, so a plain comparison of end
  // addresses would take it for a fit.
  EXPECT_EQ(Place(Arm64Image(0x5000, 0, ToTheTop, kLittleEndian4K)), EFI_OUT_OF_RESOURCES);
  // The smallest size that rounds up to that same page count: one byte less would end on the page
  // boundary below and not wrap.
  EXPECT_EQ(Place(Arm64Image(0x5000, 0, ToTheTop - 0xFFE, kLittleEndian4K | kAnywhere)), EFI_OUT_OF_RESOURCES);
  // A text offset that puts the image in the last page of the address space.
  EXPECT_EQ(Place(Arm64Image(0x5000, ToTheTop - 0xFF, 0x6000, kLittleEndian4K | kAnywhere)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Kernel.PageCount, 0u);
  EXPECT_EQ(StrayPages(), 0u);
  // A file larger than the footprint its header declares is no kernel.
  EXPECT_EQ(Place(Arm64Image(0x5000, 0, 0x4000, kLittleEndian4K)), EFI_BUFFER_TOO_SMALL);
  // The file has 0x5000 = 20480 bytes, its header declares 0x4000 = 16384.
  EXPECT_EQ(Fw->ConsoleUtf8(), "ERROR: The kernel (20480 bytes) is larger than the image_size of its header (16384 "
                               "bytes).\n");
  EXPECT_EQ(StrayPages(), 0u);
}

// A compressed kernel lands where the same kernel uncompressed would, with
// exactly its footprint, whether the first guess fitted or not.
TEST_F(KernelImageTest, GzipKernelInflatesIntoItsFootprint) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Image;
    // The place follows from the header inside the stream, which can't be read before some of it
    // has been inflated.
    EFI_PHYSICAL_ADDRESS Expected;
  } Cases[] = {
      {"like Debian's: text_offset 0, anywhere", DefaultKernel(0x40000, 5), kBase},
      {"a footprint four times the file: grown in place", Arm64Image(0x100000, 0, 0x400000, kLittleEndian4K | kAnywhere, 6),
       kBase},
      {"text_offset 0x80000, low: moved to its place", Arm64Image(0x40000, 0x80000, 0x50000, kLow, 7),
       kBase + 0x80000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    ASSERT_EQ(Place(Gzip(C.Image)), EFI_SUCCESS) << Fw->ConsoleUtf8();
    // The third case is expected at the base plus 0x80000, so its address shows that the inflated
    // text offset was followed.
    EXPECT_EQ(Kernel.Image, C.Expected);
    EXPECT_TRUE(HoldsImage(C.Image));
    UINT64 ImageSize;
    std::memcpy(&ImageSize, C.Image.data() + 16, 8);
    EXPECT_EQ(Kernel.Footprint, ImageSize);
    // The pages must match the image_size exactly, whatever was allocated while inflating:
    // 0x400000 bytes are 1024 pages.
    EXPECT_EQ(Kernel.PageCount, EFI_SIZE_TO_PAGES(ImageSize));
    EXPECT_EQ(StrayPages(), 0u);
  }
}

TEST_F(KernelImageTest, DamagedOrOversizedGzipKernelsAreRefusedAndLeaveNothing) {
  // Hides the fixture's Kernel within this test, which is why the check further down says
  // this->Kernel.
  std::vector<uint8_t> Kernel = DefaultKernel(0x40000, 8);
  std::vector<uint8_t> Good = Gzip(Kernel);
  std::vector<uint8_t> Truncated(Good.begin(), Good.begin() + Good.size() / 2);
  // Half the stream is gone but the last four bytes are the original ones, so the announced size
  // is right and the fault has to be found in the stream itself.
  Truncated.insert(Truncated.end(), Good.end() - 4, Good.end());  // the trailer's size still announced
  std::vector<uint8_t> Flipped = Good;
  Flipped[Good.size() / 2] ^= 0x5A;
  std::vector<uint8_t> Understated = Good;
  // The trailer's last four bytes are the inflated size, low byte first. 0x40000 is stored as 00
  // 00 04 00, and a third byte of 03 makes it 0x30000, the 196608 bytes of the message.
  Understated[Good.size() - 4] = 0x00;  // announces 0x40000 - 0x0 ... a quarter less
  Understated[Good.size() - 3] = 0x00;
  Understated[Good.size() - 2] = 0x03;
  std::vector<uint8_t> Trailing = Good;
  // The added bytes now stand where the size is read: 1F 8B 08 00 is 0x00088B1F, or 559903, more
  // than the kernel needs. Space isn't the obstacle then; the bytes left over after the stream
  // are.
  Trailing.insert(Trailing.end(), {0x1F, 0x8B, 8, 0});
  // The stream is whole, but the Image inside it is larger than its header says.
  std::vector<uint8_t> Overfull = Arm64Image(0x40000, 0, 0x20000, kLittleEndian4K | kAnywhere, 9);
  // Shared by the cases in which the stream itself doesn't end as it should, whatever the cause.
  const std::string Damaged = "ERROR: The compressed kernel is damaged: its gzip stream is corrupt or truncated.\n";
  struct Case {
    const char *Name;
    std::vector<uint8_t> File;
    EFI_STATUS Expected;
    std::string Message;
  } Cases[] = {
      {"truncated", Truncated, EFI_LOAD_ERROR, Damaged},
      {"a flipped byte", Flipped, EFI_LOAD_ERROR, Damaged},
      {"bytes after the stream", Trailing, EFI_LOAD_ERROR, Damaged},
      {"more than the trailer announces", Understated, EFI_BUFFER_TOO_SMALL,
       "ERROR: The compressed kernel inflates to more than the 196608 bytes its gzip trailer announces.\n"},
      {"more than the header's image_size", Gzip(Overfull), EFI_BUFFER_TOO_SMALL,
       "ERROR: The kernel (262144 bytes) is larger than the image_size of its header (131072 bytes).\n"},
      {"not an Image inside", Gzip(Pattern(0x10000, 4)), EFI_LOAD_ERROR,
       "ERROR: The compressed kernel does not inflate to an arm64 Image.\n"},
      // Announced sizes no memory holds: the stream is tried in what
      // memory there is, which shows a damaged trailer or a cut file.
      {"four GiB announced by a damaged trailer", [&] {
         std::vector<uint8_t> Huge = Good;
         // Announces 0xFFFFFFFF bytes, one short of 4 GiB and far more than the board's 256 MiB.
         // The refusal must speak of damage and not of missing room.
         std::memset(Huge.data() + Huge.size() - 4, 0xFF, 4);
         return Huge;
       }(),
       EFI_LOAD_ERROR, "ERROR: The compressed kernel is damaged: its gzip stream is corrupt or truncated.\n"},
      {"a truncated file, its last bytes read as a huge size", [&] {
         std::vector<uint8_t> Cut(Good.begin(), Good.begin() + Good.size() * 2 / 3);
         // Fixes the announced size at 0xF0F0F0F0. Otherwise the last four bytes would be whatever
         // compressed data the cut happened to leave there, and the case would depend on the
         // compressor.
         std::memset(Cut.data() + Cut.size() - 4, 0xF0, 4);
         return Cut;
       }(),
       EFI_LOAD_ERROR, "ERROR: The compressed kernel is damaged: its gzip stream is corrupt or truncated.\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Place(C.File), C.Expected);
    EXPECT_EQ(Fw->ConsoleUtf8(), C.Message);
    // Failures before, during and after inflating all have to end here with no kernel held and the
    // file's pages returned.
    EXPECT_EQ(this->Kernel.PageCount, 0u);
    EXPECT_EQ(StrayPages(), 0u) << "pages left behind";
  }
}

}  // namespace
