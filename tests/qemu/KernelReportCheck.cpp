// Judges a test-kernel boot from its serial log (see
// arch/aarch64/testkernel/TestKernel.cpp for the report): the registers and
// CPU state at the hand-over, and the device tree it got, decoded from the
// hex dump and read with libfdt.
//
//   kernel-report-check --log SERIAL_LOG [--dtb-out FILE] [--el N]
//       [--bootargs TEXT] [--initrd FILE | --no-initrd] [--fdt-align BYTES]
//       [--reserves-from-log] [--text-offset BYTES --image-size BYTES]
//
// Always checked: x1..x3 are 0, MMU and both caches off, the kernel runs at
// a 2 MiB boundary + the text_offset of its header, the tree is valid and
// complete, a memory node exists that holds the tree, the kernel's whole
// footprint (image_size from its start) and the RAM disk, and neither the
// tree nor the RAM disk lies inside that footprint.
// --text-offset/--image-size: the header the kernel reports must be this
// one (the boot is of the kernel variant the case means).
// --reserves-from-log: every "RAVO-TEST check: reserve START SIZE" line
// printed before the kernel started must be a memory reservation of the tree.
#include <libfdt.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// What the command line asked for. An empty string, false or 0 leaves the matching check out,
// except for bootargs, whose own flag lets an empty text be expected too.
struct Options {
  std::string Log, DtbOut, Bootargs, Initrd;
  bool HaveBootargs = false, NoInitrd = false, ReservesFromLog = false;
  int El = 0;
  uint64_t FdtAlign = 0;
  // Set by either header option, after which both values are compared, so the two options belong
  // together.
  bool HaveHeader = false;
  uint64_t TextOffset = 0, ImageSize = 0;
};

// What ParseLog found in the log. A Have flag is true only if every field of its line could be
// read, so main can tell a missing or damaged line from a value that is really 0.
struct Report {
  bool HaveRegs = false, HaveState = false, HaveInitrd = false, InitrdNone = false, Done = false;
  bool HaveHeader = false;
  uint64_t X[4] = {};
  uint64_t Image = 0;
  uint64_t TextOffset = 0, ImageSize = 0, Flags = 0;
  int El = -1;
  std::string Mmu, DCache, ICache;
  uint64_t InitrdStart = 0, InitrdEnd = 0, InitrdHash = 0;
  uint64_t FdtSize = 0;
  // Bytes of the RAVO-FDT lines, joined in the order of the log.
  std::vector<uint8_t> Tree;
  std::vector<std::pair<uint64_t, uint64_t>> Reserves;  // from the firmware side, before the kernel
  std::vector<std::string> Failures;                    // the kernel's own FAIL lines
};

// Failures are collected instead of ending the run, so one run shows as many as possible; main
// returns 1 when the list is not empty.
std::vector<std::string> Errors;

void Error(const std::string &Text) {
  Errors.push_back(Text);
}

std::string Hex(uint64_t Value) {
  // Enough for "0x", 16 digits and the terminating NUL, 19 characters in all.
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%" PRIx64, Value);
  return Text;
}

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// The value of "Key=<number>" in Line, or false.
bool Field(const std::string &Line, const std::string &Key, uint64_t *Value) {
  // The space in front keeps "size" from matching inside "image_size=", so a key at the very start
  // of Line is found only if a space precedes it. The start of the number is the match plus the
  // key plus 2, for the space and the equals sign.
  size_t At = Line.find(" " + Key + "=");
  if (At == std::string::npos) return false;
  const char *Start = Line.c_str() + At + Key.size() + 2;
  char *End = nullptr;
  *Value = std::strtoull(Start, &End, 0);
  // Without digits strtoull leaves End at Start, so "x0=" followed by text counts as missing and
  // not as 0. Base 0 takes both 0x-prefixed and decimal numbers.
  return End != Start;
}

std::string Word(const std::string &Line, const std::string &Key) {
  size_t At = Line.find(" " + Key + "=");
  if (At == std::string::npos) return "";
  size_t Start = At + Key.size() + 2;
  // For the last word of a line find gives npos, and substr then cuts the oversized count to the
  // rest of the line.
  return Line.substr(Start, Line.find(' ', Start) - Start);
}

// Picks the marked lines out of the log and ignores the others. It returns false only for an
// unreadable file or a damaged hex dump; lines that are absent merely leave their flags unset for
// main to judge.
bool ParseLog(const std::string &Path, Report *R) {
  std::ifstream In(Path);
  if (!In) {
    Error("cannot read " + Path);
    return false;
  }
  std::string Line;
  // Set by the kernel's x0 line. From then on reserve lines no longer count, because they would
  // not describe what was known at the hand-over.
  bool KernelStarted = false;
  while (std::getline(In, Line)) {
    while (!Line.empty() && (Line.back() == '\r' || Line.back() == '\n')) Line.pop_back();
    // Markers are searched for anywhere in the line, so other serial output in front of one does
    // not hide it.
    size_t At;
    if (!KernelStarted && (At = Line.find("RAVO-TEST check: reserve ")) != std::string::npos) {
      uint64_t Start = 0, Size = 0;
      // Reads both numbers as hex, with or without 0x; a line lacking either is dropped.
      if (std::sscanf(Line.c_str() + At, "RAVO-TEST check: reserve %" SCNx64 " %" SCNx64, &Start, &Size) ==
          2) {
        R->Reserves.emplace_back(Start, Size);
      }
      continue;
    }
    if ((At = Line.find("RAVO-KERNEL ")) != std::string::npos) {
      std::string Body = Line.substr(At + 11);  // keeps the leading space for Field()
      if (Body.rfind(" x0=", 0) == 0) {
        KernelStarted = true;
        R->HaveRegs = Field(Body, "x0", &R->X[0]) && Field(Body, "x1", &R->X[1]) &&
                      Field(Body, "x2", &R->X[2]) && Field(Body, "x3", &R->X[3]);
      } else if (Body.rfind(" image=", 0) == 0) {
        uint64_t El = 0;
        // The exception level goes through a 64-bit variable because Field stores into that type.
        R->HaveState = Field(Body, "image", &R->Image) && Field(Body, "el", &El);
        R->El = static_cast<int>(El);
        R->Mmu = Word(Body, "mmu");
        R->DCache = Word(Body, "dcache");
        R->ICache = Word(Body, "icache");
      } else if (Body.rfind(" header ", 0) == 0) {
        R->HaveHeader = Field(Body, "text_offset", &R->TextOffset) && Field(Body, "image_size", &R->ImageSize) &&
                        Field(Body, "flags", &R->Flags);
      } else if (Body.rfind(" initrd none", 0) == 0) {
        // Must be tested before the general branch below, since " initrd none" begins with "
        // initrd " as well.
        R->InitrdNone = true;
      } else if (Body.rfind(" initrd ", 0) == 0) {
        R->HaveInitrd = Field(Body, "start", &R->InitrdStart) && Field(Body, "end", &R->InitrdEnd) &&
                        Field(Body, "fnv1a", &R->InitrdHash);
      } else if (Body.rfind(" fdt size=", 0) == 0) {
        // Kept apart from the count of dumped bytes so that CheckTree can notice lost or repeated
        // dump lines.
        Field(Body, "size", &R->FdtSize);
      } else if (Body.rfind(" done", 0) == 0) {
        R->Done = true;
      } else if (Body.rfind(" FAIL", 0) == 0) {
        R->Failures.push_back(Body.substr(1));
      }
      continue;
    }
    if ((At = Line.find("RAVO-FDT ")) != std::string::npos) {
      // The whole rest of the line has to be hex digits; other serial output mixed into it makes
      // parsing fail instead of giving a wrong tree.
      const std::string Digits = Line.substr(At + 9);
      if (Digits.size() % 2 != 0) {
        Error("odd number of hex digits in a RAVO-FDT line");
        return false;
      }
      for (size_t Index = 0; Index < Digits.size(); Index += 2) {
        int High = HexDigit(Digits[Index]), Low = HexDigit(Digits[Index + 1]);
        if (High < 0 || Low < 0) {
          Error("bad hex digit in a RAVO-FDT line");
          return false;
        }
        R->Tree.push_back(static_cast<uint8_t>(High * 16 + Low));
      }
    }
  }
  return true;
}

// 64-bit FNV-1a: xor the byte in, then multiply, with the product wrapping modulo 2^64. The order
// matters, as the result is compared with the hash the kernel reports for the RAM disk.
uint64_t Fnv1a(const std::vector<uint8_t> &Bytes) {
  uint64_t Hash = 0xCBF29CE484222325ULL;
  for (uint8_t Byte : Bytes) Hash = (Hash ^ Byte) * 0x100000001B3ULL;
  return Hash;
}

// Joins big-endian 32-bit cells, most significant first: 0x1 and 0x40000000 give 0x140000000. With
// more than two cells the upper ones are shifted out.
uint64_t ReadCells(const fdt32_t *Cells, int Count) {
  uint64_t Value = 0;
  for (int Index = 0; Index < Count; Index++) Value = (Value << 32) | fdt32_to_cpu(Cells[Index]);
  return Value;
}

// 32- or 64-bit big-endian property value; false when absent or odd-sized.
bool Number(const void *Tree, int Node, const char *Name, uint64_t *Value) {
  int Length = 0;
  const auto *Cells = static_cast<const fdt32_t *>(fdt_getprop(Tree, Node, Name, &Length));
  // One cell or two; this also guarantees that ReadCells stays inside the property.
  if (Cells == nullptr || (Length != 4 && Length != 8)) return false;
  *Value = ReadCells(Cells, Length / 4);
  return true;
}

// Works on the dumped copy of the tree, while the addresses come from the registers the kernel
// reported. It returns early as long as the tree itself is in doubt; after that the checks are
// independent and each adds its own error.
void CheckTree(const Options &O, const Report &R) {
  const void *Tree = R.Tree.data();
  // 40 bytes is the size of the full FDT header, so fdt_check_header does not read past a short or
  // empty dump.
  if (R.Tree.size() < 40 || fdt_check_header(Tree) != 0) {
    Error("the dumped tree has no valid header");
    return;
  }
  // libfdt limits its reads by the size in the header, so that size must equal the bytes really
  // held before the tree is walked.
  if (fdt_totalsize(Tree) != R.Tree.size() || R.FdtSize != R.Tree.size()) {
    Error("tree size: header " + std::to_string(fdt_totalsize(Tree)) + ", reported " +
          std::to_string(R.FdtSize) + ", dumped " + std::to_string(R.Tree.size()));
    return;
  }
  // Saved before the deeper checks, so the tree is there to inspect when one of them fails.
  if (!O.DtbOut.empty()) {
    std::ofstream(O.DtbOut, std::ios::binary)
        .write(reinterpret_cast<const char *>(R.Tree.data()), R.Tree.size());
  }
  // Walks every node and property: a damaged structure block shows here.
  for (int Node = fdt_next_node(Tree, -1, nullptr); Node >= 0; Node = fdt_next_node(Tree, Node, nullptr)) {
    for (int Prop = fdt_first_property_offset(Tree, Node); Prop >= 0;
         Prop = fdt_next_property_offset(Tree, Prop)) {
      if (fdt_getprop_by_offset(Tree, Prop, nullptr, nullptr) == nullptr) {
        Error("unreadable property in the tree");
        return;
      }
    }
  }

  // Memory: every bank of every memory node.
  int AddressCells = fdt_address_cells(Tree, 0), SizeCells = fdt_size_cells(Tree, 0);
  // Pairs of base address and size.
  std::vector<std::pair<uint64_t, uint64_t>> Banks;
  // The length 7 covers "memory" and its NUL, which is part of the property's value.
  for (int Node = fdt_node_offset_by_prop_value(Tree, -1, "device_type", "memory", 7); Node >= 0;
       Node = fdt_node_offset_by_prop_value(Tree, Node, "device_type", "memory", 7)) {
    int Length = 0;
    const auto *Reg = static_cast<const fdt32_t *>(fdt_getprop(Tree, Node, "reg", &Length));
    // Size of one bank in bytes: two address cells and two size cells make 16, so a 32-byte reg
    // holds two banks. The loop guards against a stride of 0 or less, which would not advance, and
    // leaves out an incomplete last entry.
    int Stride = (AddressCells + SizeCells) * 4;
    for (int Offset = 0; Reg != nullptr && Stride > 0 && Offset + Stride <= Length; Offset += Stride) {
      Banks.emplace_back(ReadCells(Reg + Offset / 4, AddressCells),
                         ReadCells(Reg + Offset / 4 + AddressCells, SizeCells));
    }
  }
  // True if one single bank holds the whole range; a range that runs across two adjoining banks is
  // refused. The comparison subtracts instead of adding so it cannot overflow: with base
  // 0x40000000, length 0x8000000 and size 0x1000, the start may be at most 0x7FFF000 above the
  // base.
  auto InMemory = [&](uint64_t Start, uint64_t Size) {
    for (auto [Base, Length] : Banks) {
      if (Start >= Base && Size <= Length && Start - Base <= Length - Size) return true;
    }
    return false;
  };
  // The kernel's footprint: image_size from its start (0: an old header, the file).
  uint64_t Footprint = R.ImageSize != 0 ? R.ImageSize : 0x1000;
  // Overlap of two half-open ranges. With the kernel at 0x40200000 and a footprint of 0x1000, a
  // tree starting at 0x40201000 merely touches it and passes.
  auto InFootprint = [&](uint64_t Start, uint64_t Size) { return Start < R.Image + Footprint && R.Image < Start + Size; };
  if (Banks.empty()) {
    Error("no memory node with a reg");
  } else {
    // x0 holds the address of the tree at the hand-over.
    if (!InMemory(R.X[0], R.Tree.size()))
      Error("the tree at " + Hex(R.X[0]) + " lies outside the memory node");
    if (!InMemory(R.Image, Footprint))
      Error("the kernel's footprint " + Hex(R.Image) + "+" + Hex(Footprint) + " lies outside the memory node");
  }
  if (InFootprint(R.X[0], R.Tree.size())) Error("the tree at " + Hex(R.X[0]) + " lies inside the kernel's footprint");

  // Negative when the tree has no /chosen; the lookups below test for that first.
  int Chosen = fdt_path_offset(Tree, "/chosen");
  if (O.HaveBootargs) {
    int Length = 0;
    const char *Args =
        Chosen >= 0 ? static_cast<const char *>(fdt_getprop(Tree, Chosen, "bootargs", &Length)) : nullptr;
    // Length includes the NUL, so an empty command line has length 1. The ending is checked before
    // Args is used as a C string.
    if (Args == nullptr || Length < 1 || Args[Length - 1] != '\0') {
      Error("no NUL-terminated /chosen/bootargs");
    } else if (O.Bootargs != Args) {
      Error("bootargs are \"" + std::string(Args) + "\", expected \"" + O.Bootargs + "\"");
    }
  }

  uint64_t Start = 0, End = 0;
  bool HaveStart = Chosen >= 0 && Number(Tree, Chosen, "linux,initrd-start", &Start);
  bool HaveEnd = Chosen >= 0 && Number(Tree, Chosen, "linux,initrd-end", &End);
  // With neither --initrd nor --no-initrd the RAM disk is not checked at all.
  if (O.NoInitrd) {
    if (HaveStart || HaveEnd) Error("the tree names a RAM disk where none was given");
    if (!R.InitrdNone) Error("the kernel found a RAM disk where none was given");
  } else if (!O.Initrd.empty()) {
    // The chain stops at the first failure because later steps build on earlier ones: the tree
    // must name a range, its length must fit the file, and the kernel must have hashed that same
    // range before the hashes can be compared.
    std::ifstream In(O.Initrd, std::ios::binary);
    std::vector<uint8_t> File;
    if (In) File.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    // Reading through the stream buffer iterators does not set the stream's end flag, so this
    // tests whether the file could be opened.
    if (!In) {
      Error("cannot read " + O.Initrd);
    } else if (!HaveStart || !HaveEnd) {
      Error("no linux,initrd-start/end in /chosen");
    } else if (End < Start || End - Start != File.size()) {
      // The end address is exclusive, so End - Start is the size itself.
      Error("RAM disk " + Hex(Start) + ".." + Hex(End) + " is not " + std::to_string(File.size()) +
            " bytes long");
    } else if (!R.HaveInitrd || R.InitrdStart != Start || R.InitrdEnd != End) {
      Error("the kernel did not report the tree's RAM disk");
    } else if (R.InitrdHash != Fnv1a(File)) {
      Error("the RAM disk in memory differs from " + O.Initrd);
    } else if (!InMemory(Start, End - Start)) {
      Error("the RAM disk lies outside the memory node");
    } else if (InFootprint(Start, End - Start)) {
      Error("the RAM disk " + Hex(Start) + ".." + Hex(End) + " lies inside the kernel's footprint");
    }
  }

  // An alignment of 0 means the option was not given, and it must not reach the modulo.
  if (O.FdtAlign != 0 && R.X[0] % O.FdtAlign != 0) {
    Error("the tree at " + Hex(R.X[0]) + " is not aligned to " + Hex(O.FdtAlign));
  }

  if (O.ReservesFromLog) {
    // On an error the count is negative, the loop does not run, and each range from the log is
    // then reported as missing.
    int Count = fdt_num_mem_rsv(Tree);
    std::vector<std::pair<uint64_t, uint64_t>> InTree;
    for (int Index = 0; Index < Count; Index++) {
      uint64_t Address = 0, Size = 0;
      if (fdt_get_mem_rsv(Tree, Index, &Address, &Size) == 0) InTree.emplace_back(Address, Size);
    }
    // Without this an empty list would pass, as there would be nothing to look for.
    if (R.Reserves.empty()) Error("the log lists no firmware ranges to reserve");
    for (auto Range : R.Reserves) {
      bool Found = false;
      // Start and size must both be equal; a larger reservation that merely covers the range does
      // not count.
      for (auto Entry : InTree) Found = Found || Entry == Range;
      if (!Found)
        Error("firmware range " + Hex(Range.first) + "+" + Hex(Range.second) +
              " is not reserved in the tree");
    }
  }
}

int Usage() {
  std::cerr << "usage: kernel-report-check --log SERIAL_LOG [--dtb-out FILE] [--el N] [--bootargs TEXT]\n"
               "       [--initrd FILE | --no-initrd] [--fdt-align BYTES] [--reserves-from-log]\n"
               "       [--text-offset BYTES --image-size BYTES]\n";
  // Keeps a wrong command line apart from a failed check, which returns 1.
  return 2;
}

}  // namespace

int main(int Argc, char **Argv) {
  Options O;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Arg = Argv[Index];
    // Takes the next argument and moves Index past it, so the loop does not read the value as an
    // option. It ends the program with 2 when nothing follows.
    auto Value = [&]() -> std::string {
      if (Index + 1 >= Argc) {
        std::cerr << "kernel-report-check: " << Arg << " needs a value\n";
        std::exit(2);
      }
      return Argv[++Index];
    };
    if (Arg == "--log")
      O.Log = Value();
    else if (Arg == "--dtb-out")
      O.DtbOut = Value();
    else if (Arg == "--el")
      O.El = std::atoi(Value().c_str());
    else if (Arg == "--bootargs")
      O.Bootargs = Value(), O.HaveBootargs = true;
    else if (Arg == "--initrd")
      O.Initrd = Value();
    else if (Arg == "--no-initrd")
      O.NoInitrd = true;
    else if (Arg == "--fdt-align")
      O.FdtAlign = std::strtoull(Value().c_str(), nullptr, 0);
    else if (Arg == "--reserves-from-log")
      O.ReservesFromLog = true;
    else if (Arg == "--text-offset")
      O.TextOffset = std::strtoull(Value().c_str(), nullptr, 0), O.HaveHeader = true;
    else if (Arg == "--image-size")
      O.ImageSize = std::strtoull(Value().c_str(), nullptr, 0), O.HaveHeader = true;
    else
      return Usage();
  }
  // The log is required, and a RAM disk cannot be both expected and ruled out.
  if (O.Log.empty() || (O.NoInitrd && !O.Initrd.empty())) return Usage();

  Report R;
  // A false result has already recorded its error, so the program still ends in the FAIL branch
  // below.
  if (ParseLog(O.Log, &R)) {
    // Passed on even when the report is incomplete, since they may explain why it stops early.
    for (const std::string &Failure : R.Failures) Error("kernel: " + Failure);
    // The remaining checks would otherwise judge default values, such as El = -1, and add
    // misleading errors.
    if (!R.HaveRegs || !R.HaveState || !R.HaveHeader || !R.Done) {
      Error("the kernel's report is incomplete");
    } else {
      if (R.X[1] != 0 || R.X[2] != 0 || R.X[3] != 0) Error("x1..x3 are not all 0");
      // A word missing from the line is empty and therefore fails here too.
      if (R.Mmu != "off" || R.DCache != "off" || R.ICache != "off") {
        Error("MMU/caches at entry: mmu=" + R.Mmu + " dcache=" + R.DCache + " icache=" + R.ICache);
      }
      if (O.El != 0 && R.El != O.El) Error("kernel runs at EL" + std::to_string(R.El));
      // An image_size of 0 selects the fixed offset. A kernel at 0x40080000 leaves 0x80000 modulo
      // 2 MiB and so passes in that case.
      uint64_t TextOffset = R.ImageSize != 0 ? R.TextOffset : 0x80000;  // an old header's
      if (R.Image % 0x200000 != TextOffset % 0x200000)
        Error("kernel at " + Hex(R.Image) + " is not a 2 MiB boundary + its text_offset " + Hex(TextOffset));
      // Compares the values as reported, without the substitute used above for old headers.
      if (O.HaveHeader && (R.TextOffset != O.TextOffset || R.ImageSize != O.ImageSize))
        Error("the kernel reports text_offset " + Hex(R.TextOffset) + " image_size " + Hex(R.ImageSize) +
              ", the case means " + Hex(O.TextOffset) + " and " + Hex(O.ImageSize));
      CheckTree(O, R);
    }
  }
  if (!Errors.empty()) {
    // Written to standard output like the PASS line, so both verdicts end up in the same stream.
    for (const std::string &Text : Errors) std::cout << "kernel-report-check: FAIL " << Text << "\n";
    return 1;
  }
  std::cout << "kernel-report-check: PASS x0=" << Hex(R.X[0]) << " image=" << Hex(R.Image) << " (text_offset "
            << Hex(R.TextOffset) << ", image_size " << Hex(R.ImageSize) << ") el=" << R.El << " tree "
            << R.Tree.size() << " bytes\n";
  return 0;
}
