// Tarnboot on a fresh board for one input: system memory described by
// the HOB list, the platform's hardware models, and the boot application's
// image handle. A target hands files over as memory-mapped device paths
// (or installs a file system), runs a boot with Run() and ends the input
// with End():
// - a boot that returned must have given back everything: the target's
//   own releases run, then the board must hold no pool and no pages;
// - a boot that jumped must have handed the kernel a whole device tree
//   (libfdt's full check), entered the kernel inside its footprint, and
//   kept no pages but the kernel's footprint, its RAM disk, its tree, the
//   secondary cores' stub and the memory map read last. The boot services
//   are gone then, so nothing is released.
#pragma once

#include <libdeflate.h>
#include <libfdt.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostfw/DevicePathBuilder.h"
#include "hostfw/HobList.h"
#include "hostfw/platform/Platform.h"
#include "runtime/Globals.h"
#include "tarnboot/AndroidBootImg.h"
#include "tarnboot/Tarnboot.h"
#include "tarnboot/TarnbootSettings.h"
#include "tests/fuzz/FuzzBoard.h"
#include "uefi/DevicePath.h"

namespace fuzz {

// What the kernel is, for the checks at the jump: its first byte as the
// boot placed it lies somewhere in system memory, the entry EntryOffset
// bytes above it, and it may use Footprint bytes from there. Footprint 0:
// not known to the target; the pages around the entry that the boot
// allocated in one run are taken as the footprint.
struct KernelShape {
  UINT64 EntryOffset = 0;
  UINT64 Footprint = 0;
};

class TarnbootBoard {
 public:
  // MemorySize: the board's system memory (from its usual base).
  explicit TarnbootBoard(const char *Target, UINT64 MemorySize = BoardOptions().MemorySize) : Target(Target) {
    hostfw::Options Opts = BoardOptions();
    Opts.MemorySize = MemorySize;
    Fw = PowerOn(Target, Opts);
    RuntimeInitialize(Fw->SystemTable());
    Hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, Opts.MemoryBase, Opts.MemorySize);
    if (Hobs.Install(*Fw) != EFI_SUCCESS) {
      Finding(Target, "no HOB list");
    }
    Board = std::make_unique<hostfw::Platform>(*Fw);
    SavedSettings = gTarnbootSettings;
    gTarnbootImageHandle = Fw->CoreImage();
  }
  ~TarnbootBoard() { End(); }
  TarnbootBoard(const TarnbootBoard &) = delete;
  TarnbootBoard &operator=(const TarnbootBoard &) = delete;

  EFI_BOOT_SERVICES *BS() { return Fw->BootServices(); }
  EFI_PHYSICAL_ADDRESS RamBase() const { return Fw->Config().MemoryBase; }
  UINT64 RamSize() const { return Fw->Config().MemorySize; }

  // A memory-mapped device path over a copy of Bytes, kept until End.
  const EFI_DEVICE_PATH_PROTOCOL *MemoryFile(std::vector<uint8_t> Bytes) {
    Files.push_back(std::move(Bytes));
    UINT64 Start = reinterpret_cast<UINT64>(Files.back().data());
    Paths.push_back(hostfw::DevicePathBuilder().MemoryMapped(EfiLoaderData, Start, Start + Files.back().size()).Bytes());
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Paths.back().data());
  }

  // Runs at End, last added first, before the leak check: what the target
  // made (its allocations, objects that must go before the board). It
  // runs after a jump too, when it may call no boot service (HasJumped()).
  void OnEnd(std::function<void()> Release) { Releases.push_back(std::move(Release)); }
  bool HasJumped() const { return Jumped; }

  // Runs Boot; true when it jumped to the kernel. PoolMayStay: the boot's
  // caller keeps pool it can no longer free at the jump (the application
  // entry's request), so pool is not compared then.
  bool Run(const std::function<EFI_STATUS()> &Boot, EFI_STATUS *Status, bool PoolMayStay = false) {
    PoolBefore = Fw->LiveBlocks();
    for (const hostfw::LiveAllocation &A : Fw->LiveAllocations()) {
      SequenceBefore = A.Sequence > SequenceBefore ? A.Sequence : SequenceBefore;
    }
    AllowPool = PoolMayStay;
    Jumped = Board->RunUntilJump(Boot, Status);
    return Jumped;
  }

  // The state at the jump, as the kernel finds it (see the file comment).
  // Initrd: the RAM disk's bytes as the tree must announce them; null when
  // the boot had none.
  // Bootargs: the command line /chosen must carry; null when not checked.
  void CheckHandOver(const KernelShape &Kernel, const std::vector<uint8_t> *Initrd,
                     const char *Bootargs = nullptr) {
    const hostfw::KernelJump &Jump = *Board->Jump;
    if (!Jump.BootServicesExited || Jump.MmuOn || Jump.DataCacheOn || Jump.InstructionCacheOn) {
      Finding(Target, "jumped with the boot services, the MMU or a cache still on");
    }
    const void *Tree = reinterpret_cast<const void *>(Jump.X0);
    if (!InRam(Jump.X0, FDT_V1_SIZE) || Jump.X0 % 8 != 0 || fdt_check_header(Tree) != 0 ||
        !InRam(Jump.X0, fdt_totalsize(Tree)) || fdt_check_full(Tree, fdt_totalsize(Tree)) != 0) {
      Finding(Target, "the kernel was handed a tree that is not whole");
    }
    // Each range the boot kept must be one of the kernel's.
    std::vector<hostfw::LiveAllocation> Kept;
    for (const hostfw::LiveAllocation &A : Fw->LiveAllocations()) {
      if (A.Pages && A.Sequence > SequenceBefore) {
        Kept.push_back(A);
      }
    }
    UINT64 Image = Jump.Entry - Kernel.EntryOffset;
    UINT64 Footprint = Kernel.Footprint;
    if (Footprint == 0) {
      // The kept range that holds the entry, grown by kept ranges next to it.
      UINT64 Start = 0;
      UINT64 End = 0;
      for (const hostfw::LiveAllocation &A : Kept) {
        if (A.Address <= Jump.Entry && Jump.Entry - A.Address < A.Size) {
          Start = A.Address;
          End = A.Address + A.Size;
        }
      }
      for (bool Grew = End != 0; Grew;) {
        Grew = false;
        for (const hostfw::LiveAllocation &A : Kept) {
          if (A.Address + A.Size == Start) {
            Start = A.Address;
            Grew = true;
          } else if (A.Address == End) {
            End = A.Address + A.Size;
            Grew = true;
          }
        }
      }
      Image = Start;
      Footprint = End - Start;
    }
    if (Jump.Entry < Kernel.EntryOffset || Footprint == 0 || !InRam(Image, Footprint) ||
        Jump.Entry - Image >= Footprint) {
      Finding(Target, "the entry lies outside the kernel's footprint");
    }
    UINT64 InitrdStart = 0;
    UINT64 InitrdEnd = 0;
    bool HasInitrd = ChosenRange(Tree, &InitrdStart, &InitrdEnd);
    if (Initrd != nullptr &&
        (!HasInitrd || InitrdEnd - InitrdStart != Initrd->size() || !InRam(InitrdStart, Initrd->size()) ||
         std::memcmp(reinterpret_cast<const void *>(InitrdStart), Initrd->data(), Initrd->size()) != 0)) {
      Finding(Target, "the tree does not announce the RAM disk as loaded");
    }
    if (Bootargs != nullptr) {
      int Chosen = fdt_path_offset(Tree, "/chosen");
      int Length = 0;
      const char *Value = Chosen < 0 ? nullptr : static_cast<const char *>(fdt_getprop(Tree, Chosen, "bootargs", &Length));
      if (Value == nullptr || static_cast<size_t>(Length) != std::strlen(Bootargs) + 1 ||
          std::memcmp(Value, Bootargs, Length) != 0) {
        Finding(Target, "the tree does not carry the command line");
      }
    }
    if (!AllowPool && Fw->LiveBlocks() != PoolBefore) {
      std::fprintf(stderr, "%s", Fw->LeakReport().c_str());
      Finding(Target, "the boot jumped holding pool");
    }
    for (size_t Index = 0; Index < Kept.size(); Index++) {
      const hostfw::LiveAllocation &A = Kept[Index];
      bool Last = Index + 1 == Kept.size();  // the memory map of ExitBootServices
      bool Stub = A.MemoryType == EfiRuntimeServicesCode;
      bool Ok = Last || Stub || Overlaps(A, Image, Footprint) || Overlaps(A, Jump.X0, 1) ||
                (HasInitrd && Overlaps(A, InitrdStart, InitrdEnd - InitrdStart));
      if (!Ok) {
        std::fprintf(stderr, "%s", Fw->LeakReport().c_str());
        Finding(Target, "the boot jumped keeping pages the kernel is not told of");
      }
    }
  }

  // Ends the input (see the file comment); the settings come back.
  void End() {
    if (Fw == nullptr) {
      return;
    }
    RunReleases();
    Board.reset();
    if (!Jumped) {
      CheckNoLeaks(*Fw, Target);
    }
    Fw.reset();
  }

  // Ends an input that never leaves the boot services but keeps the board
  // powered for the next one: the same checks as End, then the board is as
  // it was. For targets whose boards would otherwise cost more to power on
  // (and fault in) than their inputs cost to run.
  void Recycle() {
    if (Jumped) {
      Finding(Target, "a board that left the boot services cannot be used again");
    }
    RunReleases();
    CheckNoLeaks(*Fw, Target);
    Fw->ClearConsole();
    gTarnbootImageHandle = Fw->CoreImage();
  }

  void RunReleases() {
    gTarnbootSettings = SavedSettings;
    while (!Releases.empty()) {
      std::function<void()> Release = std::move(Releases.back());
      Releases.pop_back();
      Release();
    }
  }

  bool InRam(UINT64 Address, UINT64 Size) const {
    return Address >= RamBase() && Size <= RamSize() && Address - RamBase() <= RamSize() - Size;
  }

  const char *Target;
  std::unique_ptr<hostfw::Firmware> Fw;
  std::unique_ptr<hostfw::Platform> Board;

 private:
  static bool Overlaps(const hostfw::LiveAllocation &A, UINT64 Start, UINT64 Size) {
    return A.Address < Start + Size && Start < A.Address + A.Size;
  }

  // /chosen's linux,initrd-start and -end (one or two cells each).
  static bool ChosenRange(const void *Tree, UINT64 *Start, UINT64 *End) {
    int Chosen = fdt_path_offset(Tree, "/chosen");
    return Chosen >= 0 && Cells(Tree, Chosen, "linux,initrd-start", Start) &&
           Cells(Tree, Chosen, "linux,initrd-end", End) && *End >= *Start;
  }
  static bool Cells(const void *Tree, int Node, const char *Name, UINT64 *Value) {
    int Length = 0;
    const uint8_t *Bytes = static_cast<const uint8_t *>(fdt_getprop(Tree, Node, Name, &Length));
    if (Bytes == nullptr || (Length != 4 && Length != 8)) {
      return false;
    }
    *Value = 0;
    for (int Index = 0; Index < Length; Index++) {
      *Value = *Value << 8 | Bytes[Index];
    }
    return true;
  }

  hostfw::HobList Hobs;
  TarnbootSettings SavedSettings{};
  std::deque<std::vector<uint8_t>> Files;
  std::deque<std::vector<uint8_t>> Paths;
  std::vector<std::function<void()>> Releases;
  size_t PoolBefore = 0;
  uint64_t SequenceBefore = 0;
  bool AllowPool = false;
  bool Jumped = false;
};

// A small arm64 Image the boots take when the kernel is not what a target
// fuzzes: the header (text offset 0, Footprint bytes, 4 KiB pages,
// anywhere), then patterned bytes up to Size.
inline std::vector<uint8_t> SmallKernel(size_t Size = 0x400, UINT64 Footprint = 0x10000) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    Bytes[Index] = static_cast<uint8_t>(Index * 7 + 1);
  }
  auto Put = [&](size_t At, UINT64 Value, int Width) {
    for (int Byte = 0; Byte < Width; Byte++) {
      Bytes[At + Byte] = static_cast<uint8_t>(Value >> (8 * Byte));
    }
  };
  Put(8, 0, 8);                  // text_offset
  Put(16, Footprint, 8);         // image_size
  Put(24, (1u << 1) | (1u << 3), 8);  // 4 KiB pages, anywhere
  Put(56, 0x644D5241, 4);        // "ARM\x64"
  return Bytes;
}

// A gzip stream of Bytes, compressed at Level.
inline std::vector<uint8_t> Gzip(const std::vector<uint8_t> &Bytes, int Level) {
  libdeflate_compressor *Compressor = libdeflate_alloc_compressor(Level);
  std::vector<uint8_t> Out(libdeflate_gzip_compress_bound(Compressor, Bytes.size()));
  Out.resize(libdeflate_gzip_compress(Compressor, Bytes.data(), Bytes.size(), Out.data(), Out.size()));
  libdeflate_free_compressor(Compressor);
  return Out;
}

// The tree of this board for boots whose tree is not what a target
// fuzzes: two-cell addresses, the system memory, an empty /chosen.
inline std::vector<uint8_t> BoardTree(UINT64 MemoryBase, UINT64 MemorySize) {
  std::vector<uint8_t> Blob(1024);
  void *Fdt = Blob.data();
  const fdt32_t Two = cpu_to_fdt32(2);
  const fdt64_t Reg[2] = {cpu_to_fdt64(MemoryBase), cpu_to_fdt64(MemorySize)};
  int Err = fdt_create(Fdt, static_cast<int>(Blob.size()));
  Err = Err ? Err : fdt_finish_reservemap(Fdt);
  Err = Err ? Err : fdt_begin_node(Fdt, "");
  Err = Err ? Err : fdt_property(Fdt, "#address-cells", &Two, sizeof(Two));
  Err = Err ? Err : fdt_property(Fdt, "#size-cells", &Two, sizeof(Two));
  Err = Err ? Err : fdt_begin_node(Fdt, "memory");
  Err = Err ? Err : fdt_property_string(Fdt, "device_type", "memory");
  Err = Err ? Err : fdt_property(Fdt, "reg", Reg, sizeof(Reg));
  Err = Err ? Err : fdt_end_node(Fdt);
  Err = Err ? Err : fdt_begin_node(Fdt, "chosen");
  Err = Err ? Err : fdt_end_node(Fdt);
  Err = Err ? Err : fdt_end_node(Fdt);
  Err = Err ? Err : fdt_finish(Fdt);
  if (Err != 0) {
    Finding("tarnboot", "the board's tree cannot be built");
  }
  Blob.resize(fdt_totalsize(Fdt));
  return Blob;
}

// The footprint the kernel of AndroidImage declares: the small kernel, its
// tree and room beyond.
inline UINT64 AndroidFootprint(size_t TreeSize) { return 0x1000 + ((TreeSize + 0xFFF) & ~size_t(0xFFF)) + 0x10000; }

// A version 0 Android boot image (2 KiB pages) for KernelAddress: the small
// kernel with Tree appended and the two tree words pointing at it, the RAM
// disk when given, the header's command line when given.
inline std::vector<uint8_t> AndroidImage(UINT64 KernelAddress, const std::vector<uint8_t> &Tree,
                                         const std::vector<uint8_t> *Ramdisk, const char *CommandLine) {
  constexpr UINT32 kPageSize = 2048;
  std::vector<uint8_t> Kernel = SmallKernel(0x400, AndroidFootprint(Tree.size()));
  const UINT32 Words[2] = {0x100, static_cast<UINT32>(Kernel.size() - 0x100)};  // their sum: the tree's offset
  std::memcpy(Kernel.data() + ANDROID_KERNEL_TREE_WORD0, &Words[0], 4);
  std::memcpy(Kernel.data() + ANDROID_KERNEL_TREE_WORD1, &Words[1], 4);
  Kernel.insert(Kernel.end(), Tree.begin(), Tree.end());

  ANDROID_BOOTIMG_HEADER Header{};
  std::memcpy(Header.BootMagic, ANDROID_BOOT_MAGIC, ANDROID_BOOT_MAGIC_SIZE);
  Header.KernelSize = static_cast<UINT32>(Kernel.size());
  Header.KernelAddress = static_cast<UINT32>(KernelAddress);
  Header.RamdiskSize = Ramdisk != nullptr ? static_cast<UINT32>(Ramdisk->size()) : 0;
  Header.PageSize = kPageSize;
  if (CommandLine != nullptr) {
    std::strncpy(Header.KernelArgs, CommandLine, ANDROID_BOOT_ARGS_SIZE - 1);
  }
  std::vector<uint8_t> Image(kPageSize, 0);
  std::memcpy(Image.data(), &Header, sizeof(Header));
  Image.insert(Image.end(), Kernel.begin(), Kernel.end());
  Image.resize((Image.size() + kPageSize - 1) / kPageSize * kPageSize, 0);
  if (Ramdisk != nullptr) {
    Image.insert(Image.end(), Ramdisk->begin(), Ramdisk->end());
  }
  return Image;
}

// Frees the live page allocation that holds Address; false when none does.
inline bool FreeAllocationAt(TarnbootBoard &B, UINT64 Address) {
  for (const hostfw::LiveAllocation &A : B.Fw->LiveAllocations()) {
    if (A.Pages && Address >= A.Address && Address - A.Address < A.Size) {
      return B.BS()->FreePages(A.Address, A.Size / EFI_PAGE_SIZE) == EFI_SUCCESS;
    }
  }
  return false;
}

}  // namespace fuzz
