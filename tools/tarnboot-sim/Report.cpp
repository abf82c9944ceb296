/*
 * Turns the machine state caught at the kernel jump into a printable report and a list of broken
 * hand-over rules. DescribeJump drives the work and fills one JumpReport: first the kernel image
 * at the entry, then the registers and CPU state, then the device tree and what it names. A
 * problem does not stop the report until x0 cannot be read as a tree, since the later sections
 * depend on it. The helpers decode raw header and property bytes and format them. Simulated
 * addresses are used directly as host pointers, so range checks must come before the reads they
 * guard.
 */
#include "tools/tarnboot-sim/Report.h"

#include <libfdt.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tbsim {

namespace {

constexpr uint64_t kTwoMiB = 0x200000;
// The attribute lets the compiler check arguments against the pattern. Results longer than 511
// characters are cut to fit the buffer.
std::string Format(const char *Pattern, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *Pattern, ...) {
  char Buffer[512];
  va_list Args;
  va_start(Args, Pattern);
  std::vsnprintf(Buffer, sizeof(Buffer), Pattern, Args);
  va_end(Args);
  return Buffer;
}

constexpr uint32_t kImageMagic = 0x644D5241;  // "ARM\x64" at byte 0x38 of an arm64 Image

// What the kernel's own header says, when it has one.
struct ImageHeader {
  uint64_t TextOffset = 0, ImageSize = 0, Flags = 0;
};

// Reads the first 64 bytes at Entry without checking them, so the caller must know they are
// mapped. Returns false and leaves *Header alone when the magic is absent.
bool ReadHeader(uint64_t Entry, ImageHeader *Header) {
  const uint8_t *Image = reinterpret_cast<const uint8_t *>(Entry);
  uint32_t Magic;
  std::memcpy(&Magic, Image + 0x38, 4);
  if (Magic != kImageMagic) {
    return false;
  }
  std::memcpy(&Header->TextOffset, Image + 8, 8);
  std::memcpy(&Header->ImageSize, Image + 16, 8);
  std::memcpy(&Header->Flags, Image + 24, 8);
  if (Header->ImageSize == 0) {
    Header->TextOffset = 0x80000;  // an old kernel's, as the boot protocol says
  }
  return true;
}

std::string FlagsText(uint64_t Flags) {
  // Bit 0 is the byte order, bits 1-2 index this table and bit 3 is the placement. Flags 0xA give
  // little-endian, (0xA >> 1) & 3 = 1 for 4 KiB pages, and "anywhere".
  static const char *const Pages[] = {"page size unspecified", "4 KiB pages", "16 KiB pages", "64 KiB pages"};
  return Format("flags 0x%" PRIx64 ": %s, %s, %s", Flags, Flags & 1 ? "big-endian" : "little-endian",
                Pages[(Flags >> 1) & 3], Flags & 8 ? "anywhere" : "as low as possible");
}

std::string Hex(uint64_t Value) {
  return Format("0x%" PRIx64, Value);
}

// Uses the largest unit that divides the size exactly, so nothing is rounded: 1572864 bytes is not
// a whole number of MiB and shows as "1536 KiB".
std::string SizeText(uint64_t Bytes) {
  if (Bytes >= (1u << 20) && Bytes % (1u << 20) == 0) {
    return Format("%" PRIu64 " MiB", Bytes >> 20);
  }
  if (Bytes >= 1024 && Bytes % 1024 == 0) {
    return Format("%" PRIu64 " KiB", Bytes >> 10);
  }
  return Format("%" PRIu64 " bytes", Bytes);
}

const char *MemoryTypeName(uint32_t Type) {
  // Indexed by the UEFI memory type value, so the order must stay that of the EFI_MEMORY_TYPE
  // enumeration.
  static const char *const Names[] = {"EfiReservedMemoryType",
                                      "EfiLoaderCode",
                                      "EfiLoaderData",
                                      "EfiBootServicesCode",
                                      "EfiBootServicesData",
                                      "EfiRuntimeServicesCode",
                                      "EfiRuntimeServicesData",
                                      "EfiConventionalMemory",
                                      "EfiUnusableMemory",
                                      "EfiACPIReclaimMemory",
                                      "EfiACPIMemoryNVS",
                                      "EfiMemoryMappedIO",
                                      "EfiMemoryMappedIOPortSpace",
                                      "EfiPalCode",
                                      "EfiPersistentMemory"};
  return Type < sizeof(Names) / sizeof(Names[0]) ? Names[Type] : "memory type ?";
}

std::string Quoted(const void *Tree, int Node, const char *Name) {
  int Length = 0;
  const char *Value = static_cast<const char *>(fdt_getprop(Tree, Node, Name, &Length));
  if (Value == nullptr) {
    return "(none)";
  }
  if (Length == 0) {
    return "\"\"";
  }
  // A string list shows its strings separated by commas; anything that is
  // not text shows as its length.
  std::string Out;
  // Only a NUL with more data after it becomes a separator. For the four bytes a, NUL, b, NUL, the
  // one at index 1 adds a separator and the last adds nothing, which gives "a", "b".
  for (int At = 0; At < Length; At++) {
    unsigned char C = static_cast<unsigned char>(Value[At]);
    if (C == 0) {
      if (At + 1 < Length) Out += "\", \"";
    } else if (C < 0x20 || C > 0x7E) {
      return Format("(%d bytes of binary data)", Length);
    } else {
      Out += static_cast<char>(C);
    }
  }
  if (Value[Length - 1] != '\0') {
    return Format("(%d bytes, not terminated)", Length);
  }
  return "\"" + Out + "\"";
}

// A property of one or two cells as a number.
bool ReadNumber(const void *Tree, int Node, const char *Name, uint64_t *Out) {
  int Length = 0;
  const uint8_t *Value = static_cast<const uint8_t *>(fdt_getprop(Tree, Node, Name, &Length));
  if (Value == nullptr || (Length != 4 && Length != 8)) {
    return false;
  }
  // Device tree numbers are big-endian whatever the host is: the bytes 00 00 02 00 give 512. *Out
  // is written only on success.
  uint64_t Number = 0;
  for (int At = 0; At < Length; At++) {
    Number = (Number << 8) | Value[At];
  }
  *Out = Number;
  return true;
}

// Falls back to Default for a negative node, a property that is missing or of another length, or a
// count above 4. The limit keeps the entry size computed in Regions small.
uint32_t Cells(const void *Tree, int Node, const char *Name, uint32_t Default) {
  uint64_t Value = 0;
  return Node >= 0 && ReadNumber(Tree, Node, Name, &Value) && Value <= 4 ? static_cast<uint32_t>(Value)
                                                                         : Default;
}

// The (address, size) pairs of a "reg" property.
std::vector<std::pair<uint64_t, uint64_t>> Regions(const void *Tree, int Node, uint32_t AddressCells,
                                                   uint32_t SizeCells) {
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  int Length = 0;
  const uint8_t *Value = static_cast<const uint8_t *>(fdt_getprop(Tree, Node, "reg", &Length));
  const int Entry = static_cast<int>(4 * (AddressCells + SizeCells));
  // With both cell counts 0 an entry would have no length, and the loop below would never advance.
  if (Value == nullptr || Entry == 0) {
    return Out;
  }
  // Reads Count big-endian cells and moves At past them, so the address must be taken before the
  // size. With more than two cells just the low 64 bits remain; with none the result is 0.
  auto Take = [&](int &At, uint32_t Count) {
    uint64_t Number = 0;
    for (uint32_t Cell = 0; Cell < Count; Cell++, At += 4) {
      Number = (Number << 32) | (uint64_t(Value[At]) << 24 | uint64_t(Value[At + 1]) << 16 |
                                 uint64_t(Value[At + 2]) << 8 | Value[At + 3]);
    }
    return Number;
  };
  // With two cells each, an entry is 16 bytes: cells 0, 0x40000000, 0, 0x20000000 give start
  // 0x40000000 and size 0x20000000. An incomplete entry at the end is ignored.
  for (int At = 0; At + Entry <= Length;) {
    uint64_t Start = Take(At, AddressCells);
    uint64_t Size = Take(At, SizeCells);
    Out.push_back({Start, Size});
  }
  return Out;
}

}  // namespace

uint32_t Crc32(const void *Data, size_t Size) {
  static uint32_t Table[256];
  // Entry 1 tells whether the table is filled, because entry 0 is 0 even then.
  if (Table[1] == 0) {
    for (uint32_t N = 0; N < 256; N++) {
      uint32_t C = N;
      for (int K = 0; K < 8; K++) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      Table[N] = C;
    }
  }
  uint32_t Crc = 0xFFFFFFFFu;
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  for (size_t Index = 0; Index < Size; Index++) Crc = Table[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  return Crc ^ 0xFFFFFFFFu;
}

// Session::Jumped searches the problem texts for "x0" to decide whether the tree can be dumped, so
// messages about an unreadable tree must keep that word.
JumpReport DescribeJump(const hostfw::KernelJump &Jump, const hostfw::Firmware &Fw) {
  JumpReport R;
  const uint64_t MemoryStart = Fw.Config().MemoryBase;
  const uint64_t MemoryEnd = MemoryStart + Fw.Config().MemorySize;
  // Compares Size with the room left instead of adding it to Start, so a huge Size cannot wrap
  // around and pass.
  auto Inside = [&](uint64_t Start, uint64_t Size) {
    return Start >= MemoryStart && Start <= MemoryEnd && Size <= MemoryEnd - Start;
  };
  auto Line = [&](const char *Label, const std::string &Text) {
    R.Text += Format("  %-13s %s\n", Label, Text.c_str());
  };

  R.Text += "Kernel start\n";
  // Placed by its header: a legacy image's payload is an arm64 Image too.
  ImageHeader Header;
  bool Allocated = false;
  // The header may be read only if its 64 bytes lie within one live page allocation; otherwise a
  // wild entry would make the tool itself fault.
  for (const hostfw::LiveAllocation &A : Fw.LiveAllocations()) {
    Allocated = Allocated || (A.Pages && Jump.Entry >= A.Address && Jump.Entry + 64 <= A.Address + A.Size);
  }
  bool HasHeader = Allocated && ReadHeader(Jump.Entry, &Header);
  uint64_t Footprint = 0;
  if (HasHeader) {
    Line("entry", Format("0x%016" PRIx64 " (a 2 MiB boundary + 0x%" PRIx64 ", its header's text_offset)",
                         Jump.Entry, Header.TextOffset));
    // Both sides are reduced, so an offset of 2 MiB or more compares correctly too. Entry
    // 0x40280000 leaves 0x80000, which matches a text_offset of 0x80000.
    if (Jump.Entry % kTwoMiB != Header.TextOffset % kTwoMiB) {
      R.Problems.push_back("the kernel entry " + Hex(Jump.Entry) + " is not a 2 MiB boundary + its text_offset " +
                           Hex(Header.TextOffset));
    }
    // Stays 0 for an old kernel that gives no image_size, which turns the overlap checks below
    // off.
    Footprint = Header.ImageSize;
    Line("footprint", Format("0x%" PRIx64 "-0x%" PRIx64 " (image_size %s), %s", Jump.Entry, Jump.Entry + Footprint,
                             SizeText(Footprint).c_str(), FlagsText(Header.Flags).c_str()));
  } else {
    Line("entry", Format("0x%016" PRIx64 " (no arm64 Image header)", Jump.Entry));
    R.Problems.push_back("the kernel entry " + Hex(Jump.Entry) + " holds no arm64 Image header");
  }
  // The kernel's pages: the live allocation that holds the entry.
  bool Found = false;
  for (const hostfw::LiveAllocation &A : Fw.LiveAllocations()) {
    if (A.Pages && Jump.Entry >= A.Address && Jump.Entry < A.Address + A.Size) {
      // Runs to the end of the allocation, not of the image, so the checksum also covers whatever
      // follows the kernel in its pages.
      uint64_t Bytes = A.Address + A.Size - Jump.Entry;
      Line("image",
           Format("0x%" PRIx64 "-0x%" PRIx64 " in %s pages, %s from the entry, crc32 0x%08x", A.Address,
                  A.Address + A.Size, MemoryTypeName(A.MemoryType), SizeText(Bytes).c_str(),
                  Crc32(reinterpret_cast<const void *>(Jump.Entry), Bytes)));
      Found = true;
      break;
    }
  }
  if (!Found) {
    R.Problems.push_back("the kernel entry " + Hex(Jump.Entry) + " lies in no allocated pages");
  }
  // Both ranges exclude their end, so a tree or RAM disk that starts exactly where the footprint
  // stops does not overlap.
  auto InFootprint = [&](uint64_t Start, uint64_t End) {
    return Footprint != 0 && Start < Jump.Entry + Footprint && Jump.Entry < End;
  };
  Line("x0", Format("0x%016" PRIx64 " (device tree)", Jump.X0));
  Line("x1 x2 x3", Format("%s %s %s", Hex(Jump.X1).c_str(), Hex(Jump.X2).c_str(), Hex(Jump.X3).c_str()));
  if (Jump.X1 != 0 || Jump.X2 != 0 || Jump.X3 != 0) {
    R.Problems.push_back("x1, x2 and x3 must be 0");
  }
  Line("state",
       Format("MMU %s, data cache %s, instruction cache %s, boot services %s", Jump.MmuOn ? "on" : "off",
              Jump.DataCacheOn ? "on" : "off", Jump.InstructionCacheOn ? "on" : "off",
              Jump.BootServicesExited ? "exited" : "NOT exited"));
  // The instruction cache is reported but not judged: the arm64 boot protocol allows it on or off.
  if (Jump.MmuOn || Jump.DataCacheOn) {
    R.Problems.push_back("the MMU and the data cache must be off at the jump");
  }
  if (!Jump.BootServicesExited) {
    R.Problems.push_back("the boot services were not left before the jump");
  }

  const void *Tree = reinterpret_cast<const void *>(Jump.X0);
  // The header must lie in system memory before libfdt reads it. Without a usable address the
  // report ends here.
  if (!Inside(Jump.X0, FDT_V1_SIZE) || Jump.X0 % 8 != 0) {
    R.Problems.push_back("x0 " + Hex(Jump.X0) + " is no 8-byte aligned address in system memory");
    return R;
  }
  int Check = fdt_check_header(Tree);
  // The total size means something only once the header has passed, so the order of these tests
  // matters.
  if (Check != 0 || !Inside(Jump.X0, fdt_totalsize(Tree))) {
    R.Problems.push_back(std::string("the tree at x0 is invalid: ") +
                         (Check != 0 ? fdt_strerror(Check) : "too large"));
    return R;
  }
  R.Text += Format("Device tree at 0x%" PRIx64 ", %u bytes, version %u\n", Jump.X0, fdt_totalsize(Tree),
                   fdt_version(Tree));
  if (InFootprint(Jump.X0, Jump.X0 + fdt_totalsize(Tree))) {
    R.Problems.push_back("the tree lies inside the kernel's footprint");
  }
  Line("model", Quoted(Tree, 0, "model"));
  Line("compatible", Quoted(Tree, 0, "compatible"));
  int Chosen = fdt_path_offset(Tree, "/chosen");
  Line("bootargs", Chosen >= 0 ? Quoted(Tree, Chosen, "bootargs") : "(no /chosen node)");

  uint64_t Start = 0, End = 0;
  bool HaveStart = Chosen >= 0 && ReadNumber(Tree, Chosen, "linux,initrd-start", &Start);
  bool HaveEnd = Chosen >= 0 && ReadNumber(Tree, Chosen, "linux,initrd-end", &End);
  if (!HaveStart && !HaveEnd) {
    Line("initrd", "(none)");
  } else if (!HaveStart || !HaveEnd || End < Start || !Inside(Start, End - Start)) {
    Line("initrd", Format("start %s, end %s", HaveStart ? Hex(Start).c_str() : "missing",
                          HaveEnd ? Hex(End).c_str() : "missing"));
    R.Problems.push_back("linux,initrd-start and linux,initrd-end do not name a range of system memory");
  } else {
    Line("initrd", Format("0x%" PRIx64 "-0x%" PRIx64 ", %" PRIu64 " bytes, crc32 0x%08x", Start, End,
                          End - Start, Crc32(reinterpret_cast<const void *>(Start), End - Start)));
    if (InFootprint(Start, End)) {
      R.Problems.push_back("the RAM disk lies inside the kernel's footprint");
    }
  }

  // A "reg" is decoded with its parent's cell counts, here the root's. 2 and 1 are the devicetree
  // defaults when the properties are absent.
  const uint32_t AddressCells = Cells(Tree, 0, "#address-cells", 2);
  const uint32_t SizeCells = Cells(Tree, 0, "#size-cells", 1);
  bool Memory = false;
  for (int Node = fdt_first_subnode(Tree, 0); Node >= 0; Node = fdt_next_subnode(Tree, Node)) {
    const char *Type = static_cast<const char *>(fdt_getprop(Tree, Node, "device_type", nullptr));
    if (Type == nullptr || std::strcmp(Type, "memory") != 0) {
      continue;
    }
    for (auto [Base, Size] : Regions(Tree, Node, AddressCells, SizeCells)) {
      // The label is printed for the first range only; later ones line up under it.
      Line(Memory ? "" : "memory", Format("0x%" PRIx64 "-0x%" PRIx64 " (%s) %s", Base, Base + Size,
                                          SizeText(Size).c_str(), fdt_get_name(Tree, Node, nullptr)));
      // Set per range rather than per node, so a memory node without a usable "reg" still counts
      // as none.
      Memory = true;
    }
  }
  if (!Memory) {
    Line("memory", "(no memory node)");
    R.Problems.push_back("the tree has no memory node");
  }

  // Shared by the /memreserve/ entries and the /reserved-memory nodes, so the label appears once
  // for both. Reservations are listed but raise no problem.
  bool Reserved = false;
  for (int Index = 0; Index < fdt_num_mem_rsv(Tree); Index++) {
    uint64_t Base = 0, Size = 0;
    if (fdt_get_mem_rsv(Tree, Index, &Base, &Size) == 0) {
      Line(Reserved ? "" : "reservations", Format("0x%" PRIx64 "-0x%" PRIx64 " (%s) /memreserve/", Base,
                                                  Base + Size, SizeText(Size).c_str()));
      Reserved = true;
    }
  }
  int ReservedMemory = fdt_path_offset(Tree, "/reserved-memory");
  if (ReservedMemory >= 0) {
    uint32_t A = Cells(Tree, ReservedMemory, "#address-cells", AddressCells);
    uint32_t S = Cells(Tree, ReservedMemory, "#size-cells", SizeCells);
    for (int Node = fdt_first_subnode(Tree, ReservedMemory); Node >= 0; Node = fdt_next_subnode(Tree, Node)) {
      // A child without "reg", such as one that asks only for a size, yields no regions and so no
      // line.
      for (auto [Base, Size] : Regions(Tree, Node, A, S)) {
        Line(Reserved ? "" : "reservations",
             Format("0x%" PRIx64 "-0x%" PRIx64 " (%s) /reserved-memory/%s", Base, Base + Size,
                    SizeText(Size).c_str(), fdt_get_name(Tree, Node, nullptr)));
        Reserved = true;
      }
    }
  }
  if (!Reserved) {
    Line("reservations", "(none)");
  }
  return R;
}

}  // namespace tbsim
