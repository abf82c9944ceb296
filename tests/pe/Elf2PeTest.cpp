// elf2pe on small hand-made ELF files: a good one converts into the PE32+
// image llvm-readobj expects, and each way of being bad is refused with its
// own reason instead of yielding a silently broken image.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <unistd.h>

#include "PeTools.h"
#include "tools/elf2pe/Elf2Pe.h"

namespace {

// File offsets equal addresses in the default layout. The code segment covers 0x1000..0x1100, and
// the RELA table at 0x1080 sits in its second half, so 0x80 / 24 leaves room for five relocations
// before the segment ends.
constexpr uint64_t kTextAddress = 0x1000;
constexpr uint64_t kRelaAddress = 0x1080;
constexpr uint64_t kDataAddress = 0x2000;
// Offset 0x80 into the data segment, the first byte after the dynamic section's 0x80 bytes, so
// patching it cannot damage a dynamic entry.
constexpr uint64_t kTargetAddress = 0x2080; // the word the relocation patches
constexpr uint64_t kDataFileSize = 0x100;
// Addresses 0x2100..0x2200 have memory but no file bytes; the RelocationInBss case aims at 0x2180
// for that reason.
constexpr uint64_t kDataMemorySize = 0x200; // the rest is bss

// What the builder writes; the defaults make a valid image shaped like the
// ones our linker script produces: code with the RELA table, then data with
// the dynamic section, one R_AARCH64_RELATIVE to a code address.
struct ElfSpec {
  uint16_t Type = ET_DYN;
  uint16_t Machine = EM_AARCH64;
  uint64_t Entry = kTextAddress;
  uint32_t TextFlags = PF_R | PF_X;
  uint32_t DataFlags = PF_R | PF_W;
  // Moves just the addresses of the data and dynamic segments. Their file offset stays 0x2000, and
  // the relocations keep the addresses they were given.
  uint64_t DataAddress = kDataAddress;
  // False drops the PT_DYNAMIC program header alone; the dynamic entries are still written into
  // the data bytes.
  bool Dynamic = true;
  // Program header types appended after the regular segments; BuildElf gives them a small range
  // inside the code segment.
  std::vector<uint32_t> ExtraSegments;
  // The addend 0x1010 lies inside the code segment 0x1000..0x1100, and the good-image test looks
  // for the same value in the patched word.
  std::vector<Elf64_Rela> Relocations = {{kTargetAddress, ELF64_R_INFO(0, R_AARCH64_RELATIVE), 0x1010}};
  // Placed ahead of DT_NULL. The dynamic segment holds 0x80 / 16 = 8 entries, four of them used by
  // BuildElf itself, so up to four fit here.
  std::vector<Elf64_Dyn> ExtraDynamic;
  std::string UndefinedSymbol; // adds .symtab with this undefined symbol
};

// Writes Value at a byte offset, growing the image with zeros when it ends too early. The bytes go
// out in host order, which agrees with the ELFDATA2LSB mark on a little-endian host. memcpy is
// used because Offset need not be aligned for T.
template <typename T> void Put(std::vector<uint8_t> &Out, uint64_t Offset, const T &Value) {
  if (Out.size() < Offset + sizeof(T)) {
    Out.resize(Offset + sizeof(T));
  }
  std::memcpy(Out.data() + Offset, &Value, sizeof(T));
}

// Lays out the image in fixed places: headers from 0, code at 0x1000, relocations at 0x1080,
// dynamic entries at 0x2000 and, on request, symbols behind the data. It does not check the spec,
// so a contradictory one yields a broken image, which is what the rejection cases rely on.
std::vector<uint8_t> BuildElf(const ElfSpec &Spec) {
  std::vector<uint8_t> Out(0x2000 + kDataFileSize, 0);
  std::vector<Elf64_Phdr> Segments;
  Segments.push_back({PT_LOAD, Spec.TextFlags, kTextAddress, kTextAddress, kTextAddress, 0x100, 0x100, 0x1000});
  // The offset is the literal 0x2000 and not Spec.DataAddress; otherwise a case with a huge
  // address would also ask for a huge file.
  Segments.push_back({PT_LOAD, Spec.DataFlags, 0x2000, Spec.DataAddress, Spec.DataAddress, kDataFileSize,
                      kDataMemorySize, 0x1000});
  if (Spec.Dynamic) {
    Segments.push_back({PT_DYNAMIC, PF_R | PF_W, 0x2000, Spec.DataAddress, Spec.DataAddress, 0x80, 0x80, 8});
  }
  for (uint32_t Type : Spec.ExtraSegments) {
    // The range repeats code bytes that exist in the file, so the segment type is what sets this
    // entry apart.
    Segments.push_back({Type, PF_R, 0x1000, kTextAddress, kTextAddress, 0x10, 0x10, 8});
  }

  Elf64_Ehdr Header{};
  std::memcpy(Header.e_ident, ELFMAG, SELFMAG);
  Header.e_ident[EI_CLASS] = ELFCLASS64;
  Header.e_ident[EI_DATA] = ELFDATA2LSB;
  Header.e_ident[EI_VERSION] = EV_CURRENT;
  Header.e_type = Spec.Type;
  Header.e_machine = Spec.Machine;
  Header.e_version = EV_CURRENT;
  Header.e_entry = Spec.Entry;
  // The table follows the 64-byte header directly. Three entries of 56 bytes end at 232, far below
  // the code at 0x1000.
  Header.e_phoff = sizeof(Elf64_Ehdr);
  Header.e_ehsize = sizeof(Elf64_Ehdr);
  Header.e_phentsize = sizeof(Elf64_Phdr);
  Header.e_phnum = uint16_t(Segments.size());
  Header.e_shentsize = sizeof(Elf64_Shdr);
  for (size_t Index = 0; Index < Segments.size(); Index++) {
    Put(Out, Header.e_phoff + Index * sizeof(Elf64_Phdr), Segments[Index]);
  }

  Put(Out, 0x1000, uint32_t(0xD65F03C0)); // ret
  for (size_t Index = 0; Index < Spec.Relocations.size(); Index++) {
    // Offset 0x1080 in the file is what DT_RELA names as an address, since the code segment is
    // mapped at its own file offset.
    Put(Out, 0x1080 + Index * sizeof(Elf64_Rela), Spec.Relocations[Index]);
  }
  // With no relocations DT_RELA stays present and DT_RELASZ becomes 0, so the converter meets an
  // empty table and not a missing one.
  std::vector<Elf64_Dyn> Dynamic = {{DT_RELA, {kRelaAddress}},
                                    {DT_RELASZ, {Spec.Relocations.size() * sizeof(Elf64_Rela)}},
                                    {DT_RELAENT, {sizeof(Elf64_Rela)}}};
  // DT_NULL ends the dynamic table, so an extra entry placed after it would not be seen by a
  // reader.
  Dynamic.insert(Dynamic.end(), Spec.ExtraDynamic.begin(), Spec.ExtraDynamic.end());
  Dynamic.push_back({DT_NULL, {0}});
  for (size_t Index = 0; Index < Dynamic.size(); Index++) {
    Put(Out, 0x2000 + Index * sizeof(Elf64_Dyn), Dynamic[Index]);
  }

  if (!Spec.UndefinedSymbol.empty()) {
    // Section headers: null, .symtab, .strtab.
    std::string Strings = std::string(1, '\0') + Spec.UndefinedSymbol + '\0';
    // The symbol table starts where the data's file bytes end: 0x2100 here, and after two 24-byte
    // symbols the strings start at 0x2130.
    uint64_t SymbolsAt = Out.size(), StringsAt = SymbolsAt + 2 * sizeof(Elf64_Sym);
    Elf64_Sym Undefined{};
    // Offset 0 of a string table is the empty name, so the real name begins at 1. The zeroed
    // st_shndx is SHN_UNDEF, which is what makes the symbol undefined.
    Undefined.st_name = 1;
    Undefined.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    // Entry 0 of an ELF symbol table is reserved and all zero; the symbol under test has to come
    // second.
    Put(Out, SymbolsAt, Elf64_Sym{});
    Put(Out, SymbolsAt + sizeof(Elf64_Sym), Undefined);
    // The two Put calls have grown the image to exactly StringsAt, so appending at the end puts
    // the strings there.
    Out.insert(Out.end(), Strings.begin(), Strings.end());
    // Rounds up to 8, the alignment of the section headers. For "missing_function" the strings
    // take 18 bytes and end at 0x2142, which becomes 0x2148.
    uint64_t SectionsAt = (Out.size() + 7) & ~uint64_t(7);
    Elf64_Shdr Symtab{}, Strtab{};
    Symtab.sh_type = SHT_SYMTAB;
    Symtab.sh_offset = SymbolsAt;
    Symtab.sh_size = 2 * sizeof(Elf64_Sym);
    // Index of .strtab in the section header table, so the order null, symbols, strings below must
    // agree with it.
    Symtab.sh_link = 2;
    Symtab.sh_entsize = sizeof(Elf64_Sym);
    Strtab.sh_type = SHT_STRTAB;
    Strtab.sh_offset = StringsAt;
    Strtab.sh_size = Strings.size();
    Put(Out, SectionsAt, Elf64_Shdr{});
    Put(Out, SectionsAt + sizeof(Elf64_Shdr), Symtab);
    Put(Out, SectionsAt + 2 * sizeof(Elf64_Shdr), Strtab);
    Header.e_shoff = SectionsAt;
    Header.e_shnum = 3;
  }
  // Written last because e_shoff and e_shnum are not known until the optional section headers have
  // been placed.
  Put(Out, 0, Header);
  return Out;
}

// The process id keeps test processes running at the same time apart; within one process the names
// must differ.
std::string TempPath(const std::string &Name) {
  return (std::filesystem::temp_directory_path() /
          ("elf2pe-test-" + std::to_string(getpid()) + "-" + Name))
      .string();
}

// Converts the default image, writes it to disk and reads it back through ReadPe, so the
// expectations below are on what llvm-readobj makes of it and not on the converter's own view.
TEST(Elf2Pe, ConvertsGoodElfIntoRelocatablePe) {
  std::vector<uint8_t> Pe;
  std::string Error;
  ASSERT_TRUE(elf2pe::ConvertElfToPe(BuildElf({}), elf2pe::kSubsystemBootServiceDriver, Pe, Error)) << Error;
  const std::string Path = TempPath("good.efi");
  ASSERT_TRUE(WriteFileBytes(Path, Pe));

  PeReport Report;
  ASSERT_TRUE(ReadPe(Path, Report, Error)) << Error;
  EXPECT_EQ(Report.Machine, "IMAGE_FILE_MACHINE_ARM64 (0xAA64)");
  // The PE value for an EFI boot service driver, matching the subsystem passed to the converter.
  EXPECT_EQ(Report.Subsystem, 11u);
  EXPECT_EQ(Report.SectionAlignment, 0x1000u);
  EXPECT_EQ(Report.EntryPoint, kTextAddress);
  // With a base of 0, link addresses and RVAs are the same numbers. PeReport starts this field at
  // ~0, so a header line that was not found fails here as well.
  EXPECT_EQ(Report.ImageBase, 0u);
  ASSERT_EQ(Report.Sections.size(), 3u);
  EXPECT_EQ(Report.Sections[0].Name, ".text");
  EXPECT_EQ(Report.Sections[0].VirtualAddress, kTextAddress);
  // Code that may be read and executed but not written; the data section below is initialized data
  // that may be read and written but not executed.
  EXPECT_EQ(Report.Sections[0].Characteristics, 0x60000020u);
  EXPECT_EQ(Report.Sections[1].Name, ".data");
  EXPECT_EQ(Report.Sections[1].VirtualAddress, kDataAddress);
  EXPECT_EQ(Report.Sections[1].VirtualSize, kDataMemorySize) << "bss must stay in the virtual size";
  EXPECT_EQ(Report.Sections[1].Characteristics, 0xC0000040u);
  EXPECT_EQ(Report.Sections[2].Name, ".reloc");
  EXPECT_EQ(Report.BaseRelocRva, Report.Sections[2].VirtualAddress);
  EXPECT_EQ(Report.SizeOfImage % 0x1000, 0u);
  EXPECT_GE(Report.SizeOfImage, Report.Sections[2].VirtualAddress + Report.Sections[2].VirtualSize);

  // One DIR64 entry, padded to a 32-bit block boundary with ABSOLUTE.
  ASSERT_EQ(Report.Relocs.size(), 2u);
  EXPECT_EQ(Report.Relocs[0].Type, "DIR64");
  EXPECT_EQ(Report.Relocs[0].Address, kTargetAddress);
  EXPECT_EQ(Report.Relocs[1].Type, "ABSOLUTE");

  // The relocated word holds the target's RVA for the firmware to rebase;
  // the linker leaves it zero in the ELF file.
  uint32_t DataRaw;
  // Finds the second section header's PointerToRawData: DOS header 0x40, PE signature 4, COFF
  // header 20, PE32+ optional header 240, the .text header 40, then 20 bytes into the .data
  // header. It holds as long as the PE signature follows a 64-byte DOS header directly.
  std::memcpy(&DataRaw, Pe.data() + 0x40 + 4 + 20 + 240 + 40 + 20, sizeof(DataRaw));
  uint64_t Word;
  // The word lies 0x2080 - 0x2000 = 0x80 bytes into the raw data of .data.
  std::memcpy(&Word, Pe.data() + DataRaw + (kTargetAddress - kDataAddress), sizeof(Word));
  EXPECT_EQ(Word, 0x1010u);
  std::filesystem::remove(Path);
}

TEST(Elf2Pe, WritesEmptyBlockWhenNothingIsRelocated) {
  ElfSpec Spec;
  // Leaves a RELA table of size 0 in an otherwise valid image.
  Spec.Relocations.clear();
  std::vector<uint8_t> Pe;
  std::string Error;
  ASSERT_TRUE(elf2pe::ConvertElfToPe(BuildElf(Spec), elf2pe::kSubsystemApplication, Pe, Error)) << Error;
  const std::string Path = TempPath("norelocs.efi");
  ASSERT_TRUE(WriteFileBytes(Path, Pe));
  PeReport Report;
  ASSERT_TRUE(ReadPe(Path, Report, Error)) << Error;
  EXPECT_EQ(Report.Subsystem, 10u);
  ASSERT_EQ(Report.Relocs.size(), 2u) << "one block of padding";
  EXPECT_EQ(Report.Relocs[0].Type, "ABSOLUTE");
  EXPECT_EQ(Report.Relocs[1].Type, "ABSOLUTE");
  ASSERT_EQ(Report.Sections.size(), 3u);
  EXPECT_EQ(Report.Sections[2].Name, ".reloc");
  // An 8-byte block header plus two 2-byte padding entries.
  EXPECT_EQ(Report.Sections[2].VirtualSize, 12u);
  std::filesystem::remove(Path);
}

struct BadCase {
  const char *Name;
  // A function and not ready bytes, so each image is built when its own test runs and not while
  // the table is initialized.
  std::function<std::vector<uint8_t>()> Make;
  const char *Reason; // part of the error message
};

// Starts from the valid defaults, so the one change made by the caller is the image's sole defect
// and the reported reason can be tied to it.
std::vector<uint8_t> With(const std::function<void(ElfSpec &)> &Change) {
  ElfSpec Spec;
  Change(Spec);
  return BuildElf(Spec);
}

// ELF64_R_INFO packs the symbol index into the upper 32 bits and the type into the lower: symbol 1
// with type 257 gives 0x100000101.
Elf64_Rela Relocation(uint64_t Offset, uint32_t Type, int64_t Addend, uint32_t Symbol = 0) {
  return {Offset, ELF64_R_INFO(Symbol, Type), Addend};
}

// Each case should get past the checks that are not its own. Truncated keeps the 64-byte ELF
// header but cuts the program headers at byte 100. HugeSegment is page-aligned, and its end,
// 0xFFFFFFFFFFFFF200, does not wrap. The target 0x900000 is beyond the image's last address,
// 0x2200, but below the 256 MiB limit. Names become gtest parameter names, so they must be unique
// and made of letters, digits or underscores.
const BadCase kBadCases[] = {
    {"NotElf", [] { return std::vector<uint8_t>(256, 0x41); }, "not an ELF file"},
    {"Truncated", [] { auto Bytes = BuildElf({}); Bytes.resize(100); return Bytes; },
     "program header table missing or out of bounds"},
    {"WrongMachine", [] { return With([](ElfSpec &S) { S.Machine = EM_X86_64; }); }, "wrong machine 62"},
    {"NotPie", [] { return With([](ElfSpec &S) { S.Type = ET_EXEC; }); }, "not a position-independent"},
    {"InterpreterSegment", [] { return With([](ElfSpec &S) { S.ExtraSegments = {PT_INTERP}; }); },
     "unexpected segment type 0x3 (PT_INTERP)"},
    {"TlsSegment", [] { return With([](ElfSpec &S) { S.ExtraSegments = {PT_TLS}; }); },
     "unexpected segment type 0x7 (PT_TLS)"},
    {"NoDynamic", [] { return With([](ElfSpec &S) { S.Dynamic = false; }); }, "no PT_DYNAMIC segment"},
    {"WritableCode", [] { return With([](ElfSpec &S) { S.TextFlags = PF_R | PF_W | PF_X; }); },
     "both writable and executable"},
    {"UnalignedSegment", [] { return With([](ElfSpec &S) { S.DataAddress = 0x2100; }); },
     "not aligned to 4 KiB"},
    {"HugeSegment", [] { return With([](ElfSpec &S) { S.DataAddress = 0xFFFFFFFFFFFFF000ULL; }); },
     "ends beyond the 256 MiB"},
    {"EntryOutsideCode", [] { return With([](ElfSpec &S) { S.Entry = kDataAddress; }); },
     "entry point 0x2000 is not in the code segment"},
    {"AbsoluteRelocation",
     [] { return With([](ElfSpec &S) { S.Relocations = {Relocation(kTargetAddress, R_AARCH64_ABS64, 0, 1)}; }); },
     "unsupported dynamic relocation R_AARCH64_ABS64 (type 257) at 0x2080, symbol #1"},
    {"GlobDatRelocation",
     [] { return With([](ElfSpec &S) { S.Relocations = {Relocation(kTargetAddress, R_AARCH64_GLOB_DAT, 0, 2)}; }); },
     "unsupported dynamic relocation R_AARCH64_GLOB_DAT"},
    {"RelativeWithSymbol",
     [] { return With([](ElfSpec &S) { S.Relocations = {Relocation(kTargetAddress, R_AARCH64_RELATIVE, 0, 1)}; }); },
     "unsupported dynamic relocation R_AARCH64_RELATIVE"},
    {"RelocationInCode",
     [] { return With([](ElfSpec &S) { S.Relocations = {Relocation(0x1040, R_AARCH64_RELATIVE, 0x1000)}; }); },
     "patches a read-only segment"},
    {"RelocationInBss",
     [] { return With([](ElfSpec &S) { S.Relocations = {Relocation(0x2180, R_AARCH64_RELATIVE, 0x1000)}; }); },
     "outside the file-backed part"},
    {"RelocationTargetOutsideImage",
     [] { return With([](ElfSpec &S) { S.Relocations = {Relocation(kTargetAddress, R_AARCH64_RELATIVE, 0x900000)}; }); },
     "targets 0x900000, outside the image"},
    {"DuplicateRelocation",
     [] {
       // Both addends are valid code addresses, so the shared patch address is the only thing
       // wrong.
       return With([](ElfSpec &S) {
         S.Relocations = {Relocation(kTargetAddress, R_AARCH64_RELATIVE, 0x1000),
                          Relocation(kTargetAddress, R_AARCH64_RELATIVE, 0x1004)};
       });
     },
     "two relocations at 0x2080"},
    {"NeedsSharedLibrary", [] { return With([](ElfSpec &S) { S.ExtraDynamic = {{DT_NEEDED, {1}}}; }); },
     "needs a shared library"},
    {"PltRelocations",
     [] { return With([](ElfSpec &S) { S.ExtraDynamic = {{DT_JMPREL, {kRelaAddress}}, {DT_PLTRELSZ, {24}}}; }); },
     "PLT relocations"},
    {"Constructors", [] { return With([](ElfSpec &S) { S.ExtraDynamic = {{DT_INIT_ARRAYSZ, {8}}}; }); },
     "constructor or destructor array"},
    {"PackedRelocations", [] { return With([](ElfSpec &S) { S.ExtraDynamic = {{DT_RELR, {kRelaAddress}}}; }); },
     "packed RELR relocations"},
    {"SymbolVersions", [] { return With([](ElfSpec &S) { S.ExtraDynamic = {{DT_VERSYM, {0x1000}}}; }); },
     "unexpected dynamic tag"},
    {"UndefinedSymbol", [] { return With([](ElfSpec &S) { S.UndefinedSymbol = "missing_function"; }); },
     "undefined symbol 'missing_function'"},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of BadCase;
// without it a failing parameter prints as raw bytes.
void PrintTo(const BadCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Elf2PeRejects : public testing::TestWithParam<BadCase> {};

TEST_P(Elf2PeRejects, WithItsReason) {
  // Starts non-empty so that the last expectation proves a refusal clears the output instead of
  // leaving earlier bytes in it.
  std::vector<uint8_t> Pe = {1, 2, 3};
  std::string Error;
  EXPECT_FALSE(elf2pe::ConvertElfToPe(GetParam().Make(), elf2pe::kSubsystemApplication, Pe, Error));
  // A substring match: the wording around the reason may change, but failing for another reason
  // does not pass.
  EXPECT_NE(Error.find(GetParam().Reason), std::string::npos) << "error was: " << Error;
  EXPECT_TRUE(Pe.empty());
}

INSTANTIATE_TEST_SUITE_P(BadInputs, Elf2PeRejects, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase> &Info) { return std::string(Info.param.Name); });

// The command fails the build step and removes a stale image of an earlier
// build, so a broken conversion cannot leave a previous .efi behind.
TEST(Elf2PeCommand, FailureRemovesOutputAndReportsReason) {
  const std::string Elf = TempPath("bad.elf"), Efi = TempPath("bad.efi");
  ASSERT_TRUE(WriteFileBytes(Elf, With([](ElfSpec &S) {
    S.Relocations = {Relocation(kTargetAddress, R_AARCH64_ABS64, 0, 1)};
  })));
  // Stands in for the image of an earlier build; any content will do, as the test only asks
  // whether the file is gone.
  ASSERT_TRUE(WriteFileBytes(Efi, {'o', 'l', 'd'}));
  std::string Output;
  // Status 1 means the conversion was refused, while 2 below means the command line was wrong.
  EXPECT_EQ(RunCommand(std::string(RAVO_ELF2PE) + " --subsystem application " + Elf + " " + Efi, Output), 1);
  EXPECT_NE(Output.find("unsupported dynamic relocation R_AARCH64_ABS64"), std::string::npos) << Output;
  EXPECT_FALSE(std::filesystem::exists(Efi));

  // The input is now good, so the next failure can come only from the unknown subsystem name.
  ASSERT_TRUE(WriteFileBytes(Elf, BuildElf({})));
  EXPECT_EQ(RunCommand(std::string(RAVO_ELF2PE) + " --subsystem teapot " + Elf + " " + Efi, Output), 2);
  EXPECT_NE(Output.find("unknown subsystem 'teapot'"), std::string::npos) << Output;
  EXPECT_EQ(RunCommand(std::string(RAVO_ELF2PE) + " --subsystem boot_service_driver " + Elf + " " + Efi, Output), 0)
      << Output;
  PeReport Report;
  std::string Error;
  ASSERT_TRUE(ReadPe(Efi, Report, Error)) << Error;
  // Shows that the name given on the command line reached the header of the written image.
  EXPECT_EQ(Report.Subsystem, 11u);
  std::filesystem::remove(Elf);
  std::filesystem::remove(Efi);
}

} // namespace
