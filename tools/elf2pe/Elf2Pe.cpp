/*
 * Turns a linked AArch64 ELF image held in memory into a PE32+ file and refuses input it cannot
 * represent. ConvertElfToPe runs a single-use Converter whose steps form one chain: the first
 * failure stores its reason and stops the rest. Header and segment checks come first, since later
 * steps index the file and search the segment list on the strength of them. The load segments are
 * then copied into a flat buffer indexed by virtual address and relocated words are patched there.
 * The writer cuts its sections from that buffer and appends a .reloc section built from the
 * patched addresses.
 */
#include "Elf2Pe.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace elf2pe {
namespace {

constexpr uint16_t kMachineArm64 = 0xAA64;
constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;
// Fixes the optional header size: 112 bytes of fields plus 16 directories of 8 bytes make the 240
// asserted below.
constexpr uint32_t kDataDirectoryCount = 16;
constexpr uint32_t kBaseRelocDirectory = 5;
constexpr uint16_t kRelBasedAbsolute = 0;
constexpr uint16_t kRelBasedDir64 = 10;
// Directly behind the 64-byte DOS header, whose last field, at 0x3C, holds this offset.
constexpr uint32_t kPeOffset = 0x40;
// Far above any image of ours; bounds what a malformed input can make the
// converter allocate.
constexpr uint64_t kMaxImageSize = 256ULL << 20;

// COFF characteristics: executable, no line numbers or local symbols, may
// use addresses above 2 GiB, no debug information.
constexpr uint16_t kFileCharacteristics = 0x0002 | 0x0004 | 0x0008 | 0x0020 | 0x0200;
constexpr uint32_t kScnCode = 0x00000020;
constexpr uint32_t kScnInitializedData = 0x00000040;
constexpr uint32_t kScnDiscardable = 0x02000000;
constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnRead = 0x40000000;
constexpr uint32_t kScnWrite = 0x80000000;

#pragma pack(push, 1)
// This and the following packed records are copied byte for byte into the output, so member order
// and widths are the file format. Values go out in host byte order, which must therefore be
// little-endian.
struct CoffFileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(CoffFileHeader) == 20);

struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};

struct OptionalHeader64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  DataDirectory Directories[kDataDirectoryCount];
};
static_assert(sizeof(OptionalHeader64) == 240);

struct SectionHeader {
  // Padded with zeros to eight bytes; a name of exactly eight characters would have no terminator.
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40);

struct BaseRelocationBlock {
  // Entries carry only a 12-bit offset, which is added to this page address.
  uint32_t PageRva;
  // Counts this header as well as the entries behind it, so a reader can step from block to block.
  uint32_t BlockSize;
};
static_assert(sizeof(BaseRelocationBlock) == 8);
#pragma pack(pop)

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

// Alignment must be a power of two, because the mask clears the low bits: with 0x1000, 0x1001
// becomes 0x2000 and 0x1000 stays. The addition could wrap for huge values; callers pass sizes
// already bounded by kMaxImageSize or by the relocation table built here.
uint64_t AlignUp(uint64_t Value, uint64_t Alignment) {
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

// True when [Offset, Offset + Length) lies inside a buffer of Size bytes,
// without overflowing.
bool InRange(uint64_t Offset, uint64_t Length, uint64_t Size) {
  // The first test keeps Size - Offset from wrapping. An empty range starting exactly at the end
  // passes.
  return Offset <= Size && Length <= Size - Offset;
}

// The part of a PT_LOAD header that later steps need. With an image base of 0, VirtualAddress is
// also the section's RVA.
struct Segment {
  uint64_t VirtualAddress;
  uint64_t FileOffset;
  uint64_t FileSize;
  uint64_t MemorySize;
  uint32_t Flags;
};

// Serves only the error text in ReadSegments, so it names types that are rejected there.
const char *SegmentTypeName(uint32_t Type) {
  switch (Type) {
  case PT_INTERP:
    return "PT_INTERP";
  case PT_NOTE:
    return "PT_NOTE";
  case PT_SHLIB:
    return "PT_SHLIB";
  case PT_PHDR:
    return "PT_PHDR";
  case PT_TLS:
    return "PT_TLS";
  case PT_GNU_EH_FRAME:
    return "PT_GNU_EH_FRAME";
  case PT_GNU_PROPERTY:
    return "PT_GNU_PROPERTY";
  default:
    return "unknown";
  }
}

// Serves only the error text in ApplyRelocations. R_AARCH64_RELATIVE is listed because it is
// rejected too when it carries a symbol.
const char *RelocationName(uint32_t Type) {
  switch (Type) {
  case R_AARCH64_RELATIVE:
    return "R_AARCH64_RELATIVE";
  case R_AARCH64_ABS64:
    return "R_AARCH64_ABS64";
  case R_AARCH64_GLOB_DAT:
    return "R_AARCH64_GLOB_DAT";
  case R_AARCH64_JUMP_SLOT:
    return "R_AARCH64_JUMP_SLOT";
  case R_AARCH64_COPY:
    return "R_AARCH64_COPY";
  case R_AARCH64_IRELATIVE:
    return "R_AARCH64_IRELATIVE";
  case R_AARCH64_TLS_DTPMOD:
    return "R_AARCH64_TLS_DTPMOD";
  case R_AARCH64_TLS_DTPREL:
    return "R_AARCH64_TLS_DTPREL";
  case R_AARCH64_TLS_TPREL:
    return "R_AARCH64_TLS_TPREL";
  case R_AARCH64_TLSDESC:
    return "R_AARCH64_TLSDESC";
  default:
    return "unknown";
  }
}

// Use one object for one conversion: Segments_ grows during Run and is not reset. The input vector
// and the error string are held by reference and must outlive the object.
class Converter {
public:
  Converter(const std::vector<uint8_t> &Elf, std::string &Error) : Elf_(Elf), Error_(Error) {}

  bool Run(uint16_t Subsystem, std::vector<uint8_t> &Pe) {
    // The order matters. ReadDynamic translates addresses through the segments, ApplyRelocations
    // needs the table location from ReadDynamic plus the buffer and ImageEnd_ from LoadImage, and
    // Write emits the patched result.
    return ReadHeader() && ReadSegments() && ReadSymbols() && ReadDynamic() && LoadImage() &&
           ApplyRelocations() && Write(Subsystem, Pe);
  }

private:
  // Returns false so that a check can record its reason and leave in one statement.
  bool Fail(const std::string &Message) {
    Error_ = Message;
    return false;
  }

  // Copies instead of casting a pointer, so the offset needs no alignment. Value is untouched when
  // the range does not fit.
  template <typename T> bool ReadAt(uint64_t Offset, T &Value) const {
    if (!InRange(Offset, sizeof(T), Elf_.size())) {
      return false;
    }
    std::memcpy(&Value, Elf_.data() + Offset, sizeof(T));
    return true;
  }

  bool ReadHeader() {
    if (!ReadAt(0, Header_) || std::memcmp(Header_.e_ident, ELFMAG, SELFMAG) != 0) {
      return Fail("not an ELF file");
    }
    // Class and byte order are settled before the wider fields are used, since Elf64_Ehdr
    // describes only this one layout.
    if (Header_.e_ident[EI_CLASS] != ELFCLASS64 || Header_.e_ident[EI_DATA] != ELFDATA2LSB) {
      return Fail("not a 64-bit little-endian ELF file");
    }
    if (Header_.e_machine != EM_AARCH64) {
      return Fail("wrong machine " + std::to_string(Header_.e_machine) + ", expected EM_AARCH64");
    }
    if (Header_.e_type != ET_DYN) {
      return Fail("ELF type " + std::to_string(Header_.e_type) +
                  " is not a position-independent executable (ET_DYN); link with -pie");
    }
    // Checking the whole table here is what lets ReadSegments ignore the result of ReadAt. The
    // product cannot overflow, as e_phnum has 16 bits.
    if (Header_.e_phentsize != sizeof(Elf64_Phdr) || Header_.e_phnum == 0 ||
        !InRange(Header_.e_phoff, uint64_t(Header_.e_phnum) * sizeof(Elf64_Phdr), Elf_.size())) {
      return Fail("program header table missing or out of bounds");
    }
    // Sections are optional: with e_shnum zero, ReadSymbols simply has nothing to walk. Otherwise
    // the table is proven in bounds for the unchecked reads there.
    if (Header_.e_shnum != 0 &&
        (Header_.e_shentsize != sizeof(Elf64_Shdr) ||
         !InRange(Header_.e_shoff, uint64_t(Header_.e_shnum) * sizeof(Elf64_Shdr), Elf_.size()))) {
      return Fail("section header table out of bounds");
    }
    return true;
  }

  bool ReadSegments() {
    bool HaveDynamic = false;
    for (uint16_t Index = 0; Index < Header_.e_phnum; Index++) {
      Elf64_Phdr Phdr;
      ReadAt(Header_.e_phoff + uint64_t(Index) * sizeof(Phdr), Phdr);
      // Only PT_LOAD leaves the switch by break and reaches the checks below; the other accepted
      // types go on to the next header.
      switch (Phdr.p_type) {
      case PT_NULL:
      case PT_GNU_STACK:
      case PT_GNU_RELRO:
        continue;
      case PT_DYNAMIC:
        if (HaveDynamic) {
          return Fail("more than one PT_DYNAMIC segment");
        }
        HaveDynamic = true;
        DynamicAddress_ = Phdr.p_vaddr;
        DynamicSize_ = Phdr.p_filesz;
        continue;
      case PT_LOAD:
        break;
      default:
        return Fail("unexpected segment type " + Hex(Phdr.p_type) + " (" +
                    SegmentTypeName(Phdr.p_type) + ") in program header " + std::to_string(Index));
      }
      Segment Load{Phdr.p_vaddr, Phdr.p_offset, Phdr.p_filesz, Phdr.p_memsz, Phdr.p_flags};
      std::string Where = "load segment at " + Hex(Load.VirtualAddress);
      if (!InRange(Load.FileOffset, Load.FileSize, Elf_.size())) {
        return Fail(Where + " extends past the end of the file");
      }
      // Memory beyond FileSize is zero-filled data. LoadImage copies FileSize bytes into a buffer
      // sized from MemorySize, so the reverse case would write too far.
      if (Load.FileSize > Load.MemorySize) {
        return Fail(Where + " has more file bytes than memory bytes");
      }
      if (Load.VirtualAddress % kSectionAlignment != 0) {
        return Fail(Where + " is not aligned to 4 KiB");
      }
      // Address 0 passes the alignment test above, so it needs this one; the lowest address
      // accepted is 0x1000.
      if (Load.VirtualAddress < kSectionAlignment) {
        return Fail(Where + " overlaps the first page, which holds the PE headers");
      }
      if ((Load.Flags & PF_W) && (Load.Flags & PF_X)) {
        return Fail(Where + " is both writable and executable");
      }
      // An empty segment is dropped here, so it neither counts towards the limits below nor
      // becomes a section.
      if (Load.MemorySize == 0) {
        continue;
      }
      // Subtracting instead of adding avoids overflow in the sum. The 256 MiB bound also keeps
      // addresses and sizes within the 32-bit fields that Write casts them to.
      if (Load.VirtualAddress > kMaxImageSize || Load.MemorySize > kMaxImageSize - Load.VirtualAddress) {
        return Fail(Where + " ends beyond the 256 MiB an image may span");
      }
      if (!Segments_.empty()) {
        const Segment &Last = Segments_.back();
        // If the last segment covers 0x1000 to 0x2800, the next may start at 0x3000 at the
        // earliest. This also keeps Segments_ sorted, so its last element marks the end of the
        // image.
        if (Load.VirtualAddress < AlignUp(Last.VirtualAddress + Last.MemorySize, kSectionAlignment)) {
          return Fail(Where + " overlaps the previous load segment's page or is out of order");
        }
      }
      Segments_.push_back(Load);
    }
    if (!HaveDynamic) {
      return Fail("no PT_DYNAMIC segment; link with -pie");
    }
    // Writable and executable together was refused above, so each segment falls into exactly one
    // class. Demanding one code segment also guarantees that Segments_ is not empty, which
    // LoadImage relies on.
    int Code = 0, Data = 0, ReadOnly = 0;
    for (const Segment &Load : Segments_) {
      Code += (Load.Flags & PF_X) != 0;
      Data += (Load.Flags & PF_W) != 0;
      ReadOnly += (Load.Flags & (PF_X | PF_W)) == 0;
    }
    if (Code != 1 || Data > 1 || ReadOnly > 1) {
      return Fail("expected one executable, at most one writable and at most one read-only load "
                  "segment (check the linker script)");
    }
    // Four bytes are one AArch64 instruction. FindSegment accepts zero-filled memory too, so the
    // last test below also requires the instruction to come from the file.
    const Segment *Text = FindSegment(Header_.e_entry, 4);
    if (Text == nullptr || !(Text->Flags & PF_X) ||
        Header_.e_entry + 4 > Text->VirtualAddress + Text->FileSize) {
      return Fail("entry point " + Hex(Header_.e_entry) + " is not in the code segment");
    }
    return true;
  }

  // The load segment that holds [Address, Address + Length) in memory.
  const Segment *FindSegment(uint64_t Address, uint64_t Length) const {
    for (const Segment &Load : Segments_) {
      // Testing the lower bound first keeps the subtraction from wrapping. Accepted segments never
      // overlap, so the first match for a non-empty range is the only one.
      if (Address >= Load.VirtualAddress &&
          InRange(Address - Load.VirtualAddress, Length, Load.MemorySize)) {
        return &Load;
      }
    }
    return nullptr;
  }

  // File offset of Length bytes at Address, which must be file-backed.
  bool FileOffsetOf(uint64_t Address, uint64_t Length, uint64_t &Offset) const {
    const Segment *Load = FindSegment(Address, Length);
    // FindSegment proves only that the range is in memory; the zero-filled tail past FileSize has
    // no file bytes to point at.
    if (Load == nullptr || !InRange(Address - Load->VirtualAddress, Length, Load->FileSize)) {
      return false;
    }
    Offset = Load->FileOffset + (Address - Load->VirtualAddress);
    return true;
  }

  // An undefined symbol would have to be resolved by a dynamic loader the
  // firmware does not have; thread-local and indirect-function symbols need
  // run-time support it does not have either.
  bool CheckSymbolTable(const Elf64_Shdr &Table, bool Dynamic) {
    const char *Kind = Dynamic ? "dynamic symbol" : "symbol";
    // sh_link is the index of the matching string table section. Bounding it here makes the header
    // read below certain to succeed.
    if (Table.sh_entsize != sizeof(Elf64_Sym) || !InRange(Table.sh_offset, Table.sh_size, Elf_.size()) ||
        Table.sh_link >= Header_.e_shnum) {
      return Fail(std::string(Kind) + " table is malformed");
    }
    Elf64_Shdr Strings;
    ReadAt(Header_.e_shoff + uint64_t(Table.sh_link) * sizeof(Strings), Strings);
    if (!InRange(Strings.sh_offset, Strings.sh_size, Elf_.size())) {
      return Fail(std::string(Kind) + " string table is out of bounds");
    }
    uint64_t Count = Table.sh_size / sizeof(Elf64_Sym);
    // Entry 0 is the reserved null symbol, undefined by definition, so it must not reach the
    // import check.
    for (uint64_t Index = 1; Index < Count; Index++) {
      Elf64_Sym Symbol;
      ReadAt(Table.sh_offset + Index * sizeof(Symbol), Symbol);
      // The index stands in for the name when st_name points outside the string table.
      std::string Name = "#" + std::to_string(Index);
      if (Symbol.st_name < Strings.sh_size) {
        const char *Text = reinterpret_cast<const char *>(Elf_.data() + Strings.sh_offset + Symbol.st_name);
        // The length is capped at the rest of the table, because the last string may lack its
        // terminator.
        Name = std::string(Text, strnlen(Text, Strings.sh_size - Symbol.st_name));
      }
      uint8_t Type = ELF64_ST_TYPE(Symbol.st_info);
      // Only an entry with neither name nor type may stay undefined, as it imports nothing.
      if (Symbol.st_shndx == SHN_UNDEF && (Symbol.st_name != 0 || Type != STT_NOTYPE)) {
        return Fail(std::string("undefined ") + Kind + " '" + Name +
                    "': the firmware resolves no imports");
      }
      if (Type == STT_TLS) {
        return Fail(std::string("thread-local ") + Kind + " '" + Name + "' is not supported");
      }
      if (Type == STT_GNU_IFUNC) {
        return Fail(std::string("indirect-function ") + Kind + " '" + Name + "' is not supported");
      }
      if (Dynamic) {
        // Slots match ELF symbol indexes, so ApplyRelocations can look up a relocation's symbol
        // directly. Slot 0 stays empty.
        DynamicNames_.resize(Index + 1);
        DynamicNames_[Index] = Name;
      }
    }
    return true;
  }

  bool ReadSymbols() {
    for (uint16_t Index = 0; Index < Header_.e_shnum; Index++) {
      Elf64_Shdr Section;
      ReadAt(Header_.e_shoff + uint64_t(Index) * sizeof(Section), Section);
      if (Section.sh_type == SHT_DYNSYM && !CheckSymbolTable(Section, true)) {
        return false;
      }
      if (Section.sh_type == SHT_SYMTAB && !CheckSymbolTable(Section, false)) {
        return false;
      }
      if (Section.sh_type == SHT_REL) {
        return Fail("REL relocation section present; only RELA relocations are supported");
      }
    }
    return true;
  }

  bool ReadDynamic() {
    uint64_t Offset;
    if (DynamicSize_ % sizeof(Elf64_Dyn) != 0 || !FileOffsetOf(DynamicAddress_, DynamicSize_, Offset)) {
      return Fail("PT_DYNAMIC is not inside a load segment");
    }
    bool HaveRela = false;
    // Used when the table has no DT_RELAENT; a value given there must equal it.
    uint64_t RelaEntry = sizeof(Elf64_Rela);
    for (uint64_t Index = 0; Index < DynamicSize_ / sizeof(Elf64_Dyn); Index++) {
      Elf64_Dyn Entry;
      ReadAt(Offset + Index * sizeof(Entry), Entry);
      // DT_NULL ends the table, and entries after it are not examined.
      if (Entry.d_tag == DT_NULL) {
        break;
      }
      uint64_t Value = Entry.d_un.d_val;
      switch (Entry.d_tag) {
      case DT_RELA:
        HaveRela = true;
        RelaAddress_ = Value;
        break;
      case DT_RELASZ:
        RelaSize_ = Value;
        break;
      case DT_RELAENT:
        RelaEntry = Value;
        break;
      // The size decides, not the address: DT_JMPREL is accepted below, since without a size it
      // describes no relocations. The array tags that follow are treated the same way.
      case DT_PLTRELSZ:
        if (Value != 0) {
          return Fail("PLT relocations present (DT_JMPREL); calls must resolve at link time");
        }
        break;
      case DT_INIT_ARRAYSZ:
      case DT_PREINIT_ARRAYSZ:
      case DT_FINI_ARRAYSZ:
        if (Value != 0) {
          return Fail("constructor or destructor array present; the firmware runs none "
                      "(use constexpr or constinit data)");
        }
        break;
      case DT_INIT:
      case DT_FINI:
        return Fail("DT_INIT or DT_FINI present; the firmware runs neither");
      case DT_NEEDED:
        return Fail("image needs a shared library; the firmware loads none");
      case DT_REL:
      case DT_RELSZ:
      case DT_RELENT:
        return Fail("REL relocations present; only RELA relocations are supported");
      case DT_RELR:
      case DT_RELRSZ:
        return Fail("packed RELR relocations present; link without -z pack-relative-relocs");
      case DT_TEXTREL:
        return Fail("relocations in read-only text (DT_TEXTREL)");
      case DT_FLAGS:
        if (Value & DF_TEXTREL) {
          return Fail("relocations in read-only text (DF_TEXTREL)");
        }
        break;
      // Accepted but unused. They describe lookup tables, flags or addresses that the PE image
      // does not carry over, or whose size tag was judged above.
      case DT_JMPREL:
      case DT_PLTREL:
      case DT_PLTGOT:
      case DT_HASH:
      case DT_GNU_HASH:
      case DT_STRTAB:
      case DT_SYMTAB:
      case DT_STRSZ:
      case DT_SYMENT:
      case DT_RELACOUNT:
      case DT_FLAGS_1:
      case DT_DEBUG:
      case DT_SONAME:
      case DT_INIT_ARRAY:
      case DT_FINI_ARRAY:
      case DT_PREINIT_ARRAY:
        break;
      default:
        // An unknown tag might ask for work from a dynamic loader, so it fails instead of being
        // skipped.
        return Fail("unexpected dynamic tag " + Hex(uint64_t(Entry.d_tag)));
      }
    }
    // Tags may come in any order, so address, size and entry size are judged together only after
    // the loop. Success sets RelaOffset_, the file position that ApplyRelocations reads from.
    if (HaveRela) {
      if (RelaEntry != sizeof(Elf64_Rela) || RelaSize_ % sizeof(Elf64_Rela) != 0 ||
          !FileOffsetOf(RelaAddress_, RelaSize_, RelaOffset_)) {
        return Fail("RELA relocation table is malformed or not inside a load segment");
      }
    } else if (RelaSize_ != 0) {
      return Fail("DT_RELASZ without DT_RELA");
    }
    return true;
  }

  bool LoadImage() {
    const Segment &Last = Segments_.back();
    // A last segment at 0x5000 with 0x1234 bytes ends at 0x6234, which gives 0x7000, the page
    // where .reloc will start.
    ImageEnd_ = AlignUp(Last.VirtualAddress + Last.MemorySize, kSectionAlignment);
    // Filling with zeros first supplies the gaps between segments and each tail beyond FileSize.
    Image_.assign(ImageEnd_, 0);
    for (const Segment &Load : Segments_) {
      std::memcpy(Image_.data() + Load.VirtualAddress, Elf_.data() + Load.FileOffset, Load.FileSize);
    }
    return true;
  }

  // The PE image is linked at base 0, like the ELF file, so each relocated
  // word holds its target's RVA; the firmware adds the load address.
  bool ApplyRelocations() {
    // Detects repeated offsets and, being ordered, yields the sorted list stored at the end.
    std::set<uint64_t> Seen;
    for (uint64_t Index = 0; Index < RelaSize_ / sizeof(Elf64_Rela); Index++) {
      Elf64_Rela Rela;
      ReadAt(RelaOffset_ + Index * sizeof(Rela), Rela);
      uint32_t Type = ELF64_R_TYPE(Rela.r_info);
      uint32_t SymbolIndex = ELF64_R_SYM(Rela.r_info);
      std::string Where = " at " + Hex(Rela.r_offset);
      if (Type == R_AARCH64_NONE) {
        continue;
      }
      // A symbol index would make the value depend on symbol lookup, so even a RELATIVE entry must
      // have none.
      if (Type != R_AARCH64_RELATIVE || SymbolIndex != 0) {
        std::string Symbol;
        if (SymbolIndex != 0) {
          Symbol = SymbolIndex < DynamicNames_.size() && !DynamicNames_[SymbolIndex].empty()
                       ? ", symbol '" + DynamicNames_[SymbolIndex] + "'"
                       : ", symbol #" + std::to_string(SymbolIndex);
        }
        return Fail("unsupported dynamic relocation " + std::string(RelocationName(Type)) + " (type " +
                    std::to_string(Type) + ")" + Where + Symbol +
                    "; only R_AARCH64_RELATIVE without a symbol can become a base relocation");
      }
      // The patched word is eight bytes wide and must be file-backed, because Write emits only
      // FileSize bytes of each segment and a patch in the zero-filled tail would be lost.
      const Segment *Load = FindSegment(Rela.r_offset, 8);
      if (Load == nullptr || !InRange(Rela.r_offset - Load->VirtualAddress, 8, Load->FileSize)) {
        return Fail("relocation" + Where + " is outside the file-backed part of a load segment");
      }
      if (!(Load->Flags & PF_W)) {
        return Fail("relocation" + Where + " patches a read-only segment");
      }
      // The sign is tested before the cast, which would turn a negative addend into a huge
      // address. ImageEnd_ itself is allowed, so a pointer just past the last segment still
      // converts.
      if (Rela.r_addend < 0 || uint64_t(Rela.r_addend) > ImageEnd_) {
        return Fail("relocation" + Where + " targets " + Hex(uint64_t(Rela.r_addend)) +
                    ", outside the image");
      }
      if (!Seen.insert(Rela.r_offset).second) {
        return Fail("two relocations" + Where);
      }
      // A RELATIVE word is load base plus addend, and the base is 0 here. An addend of 0x2340 is
      // stored as is and becomes 0x80002340 when the image is loaded at 0x80000000.
      uint64_t Value = uint64_t(Rela.r_addend);
      std::memcpy(Image_.data() + Rela.r_offset, &Value, sizeof(Value));
    }
    Relocations_.assign(Seen.begin(), Seen.end());
    return true;
  }

  // Emits one block per 4 KiB page, in ascending order because the map is sorted. Addresses
  // 0x3018, 0x3020 and 0x4008 give two blocks of 12 bytes: the first has two entries, the second
  // one entry and one padding entry.
  std::vector<uint8_t> BuildRelocations() const {
    std::vector<uint8_t> Out;
    std::map<uint64_t, std::vector<uint16_t>> Pages;
    for (uint64_t Address : Relocations_) {
      // The type sits in the top four bits and the page offset in the low twelve, so 0x3018 goes
      // under page 0x3000 as 0xA018.
      Pages[Address & ~uint64_t(0xFFF)].push_back(uint16_t((kRelBasedDir64 << 12) | (Address & 0xFFF)));
    }
    if (Pages.empty()) {
      // A block of padding only keeps the image marked relocatable for
      // loaders that treat a missing directory as "fixed address"; a block
      // without entries trips some readers.
      Pages[0] = {kRelBasedAbsolute << 12, kRelBasedAbsolute << 12};
    }
    for (auto &[Page, Entries] : Pages) {
      // An even number of 2-byte entries keeps each block a multiple of four bytes, so the next
      // header starts aligned.
      if (Entries.size() % 2 != 0) {
        Entries.push_back(kRelBasedAbsolute << 12);
      }
      BaseRelocationBlock Block{uint32_t(Page), uint32_t(sizeof(Block) + Entries.size() * 2)};
      const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Block);
      Out.insert(Out.end(), Bytes, Bytes + sizeof(Block));
      for (uint16_t Entry : Entries) {
        Out.push_back(uint8_t(Entry));
        Out.push_back(uint8_t(Entry >> 8));
      }
    }
    return Out;
  }

  // Builds all section headers first, then assigns file offsets, and only then sizes and fills Pe,
  // because the header size depends on the number of sections.
  bool Write(uint16_t Subsystem, std::vector<uint8_t> &Pe) {
    // Bytes is borrowed from Image_ or from the local relocation vector, so neither may change
    // before the final copy loop.
    struct Piece {
      SectionHeader Header;
      const uint8_t *Bytes;
      uint64_t Size;
    };
    std::vector<Piece> Pieces;
    uint32_t SizeOfCode = 0, SizeOfData = 0, BaseOfCode = 0;
    for (const Segment &Load : Segments_) {
      Piece Item{};
      const char *Name = (Load.Flags & PF_X) ? ".text" : (Load.Flags & PF_W) ? ".data" : ".rdata";
      std::memcpy(Item.Header.Name, Name, std::strlen(Name));
      Item.Header.VirtualAddress = uint32_t(Load.VirtualAddress);
      Item.Header.VirtualSize = uint32_t(Load.MemorySize);
      // Only the raw size is rounded: 0x234 file bytes take 0x400 in the file. VirtualSize stays
      // exact, and where it is larger than the raw data the loader zeroes the rest.
      Item.Header.SizeOfRawData = uint32_t(AlignUp(Load.FileSize, kFileAlignment));
      // Taken from Image_ and not from the ELF input, so the patched words are what gets written.
      Item.Bytes = Image_.data() + Load.VirtualAddress;
      Item.Size = Load.FileSize;
      if (Load.Flags & PF_X) {
        Item.Header.Characteristics = kScnCode | kScnExecute | kScnRead;
        SizeOfCode += Item.Header.SizeOfRawData;
        BaseOfCode = Item.Header.VirtualAddress;
      } else {
        Item.Header.Characteristics = kScnInitializedData | kScnRead | ((Load.Flags & PF_W) ? kScnWrite : 0);
        SizeOfData += Item.Header.SizeOfRawData;
      }
      Pieces.push_back(Item);
    }
    std::vector<uint8_t> Relocations = BuildRelocations();
    Piece Reloc{};
    std::memcpy(Reloc.Header.Name, ".reloc", 6);
    Reloc.Header.VirtualAddress = uint32_t(ImageEnd_);
    Reloc.Header.VirtualSize = uint32_t(Relocations.size());
    Reloc.Header.SizeOfRawData = uint32_t(AlignUp(Relocations.size(), kFileAlignment));
    // Discardable, since the table has no use once the image has been relocated.
    Reloc.Header.Characteristics = kScnInitializedData | kScnDiscardable | kScnRead;
    Reloc.Bytes = Relocations.data();
    Reloc.Size = Relocations.size();
    SizeOfData += Reloc.Header.SizeOfRawData;
    Pieces.push_back(Reloc);

    // Three segments plus .reloc need 64 + 4 + 20 + 240 + 4 * 40 = 488 bytes, which rounds up to
    // 512. That is the largest case and stays well below the first segment's minimum address of
    // 0x1000.
    uint32_t HeadersEnd = kPeOffset + 4 + sizeof(CoffFileHeader) + sizeof(OptionalHeader64) +
                          uint32_t(Pieces.size() * sizeof(SectionHeader));
    uint32_t SizeOfHeaders = uint32_t(AlignUp(HeadersEnd, kFileAlignment));
    uint32_t FileOffset = SizeOfHeaders;
    // Each raw size is a multiple of kFileAlignment, so every offset stays aligned; after the loop
    // FileOffset is the total file size.
    for (Piece &Item : Pieces) {
      Item.Header.PointerToRawData = FileOffset;
      FileOffset += Item.Header.SizeOfRawData;
    }

    // Fields not set here, the timestamp among them, stay zero, so equal input gives equal output.
    CoffFileHeader File{};
    File.Machine = kMachineArm64;
    File.NumberOfSections = uint16_t(Pieces.size());
    File.SizeOfOptionalHeader = sizeof(OptionalHeader64);
    File.Characteristics = kFileCharacteristics;

    OptionalHeader64 Optional{};
    Optional.Magic = kOptionalMagicPe32Plus;
    Optional.SizeOfCode = SizeOfCode;
    Optional.SizeOfInitializedData = SizeOfData;
    Optional.AddressOfEntryPoint = uint32_t(Header_.e_entry);
    Optional.BaseOfCode = BaseOfCode;
    // Must agree with ApplyRelocations, which stored addends as if the image were loaded at 0.
    Optional.ImageBase = 0;
    Optional.SectionAlignment = kSectionAlignment;
    Optional.FileAlignment = kFileAlignment;
    Optional.SizeOfImage = uint32_t(AlignUp(ImageEnd_ + Relocations.size(), kSectionAlignment));
    Optional.SizeOfHeaders = SizeOfHeaders;
    Optional.Subsystem = Subsystem;
    Optional.NumberOfRvaAndSizes = kDataDirectoryCount;
    // Holds the exact size and not the rounded one, so a reader does not take the file padding for
    // another block.
    Optional.Directories[kBaseRelocDirectory] = {Reloc.Header.VirtualAddress, Reloc.Header.VirtualSize};

    // Zeros supply the unused DOS header fields and the padding after the headers and each
    // section.
    Pe.assign(FileOffset, 0);
    Pe[0] = 'M';
    Pe[1] = 'Z';
    uint32_t PeOffset = kPeOffset;
    std::memcpy(Pe.data() + 0x3C, &PeOffset, 4);
    std::memcpy(Pe.data() + kPeOffset, "PE\0\0", 4);
    uint32_t Cursor = kPeOffset + 4;
    std::memcpy(Pe.data() + Cursor, &File, sizeof(File));
    Cursor += sizeof(File);
    std::memcpy(Pe.data() + Cursor, &Optional, sizeof(Optional));
    Cursor += sizeof(Optional);
    for (const Piece &Item : Pieces) {
      std::memcpy(Pe.data() + Cursor, &Item.Header, sizeof(Item.Header));
      Cursor += sizeof(Item.Header);
      // Copies only the real bytes; the remainder up to SizeOfRawData is already zero.
      std::memcpy(Pe.data() + Item.Header.PointerToRawData, Item.Bytes, Item.Size);
    }
    return true;
  }

  const std::vector<uint8_t> &Elf_;
  std::string &Error_;
  Elf64_Ehdr Header_{};
  std::vector<Segment> Segments_;
  std::vector<std::string> DynamicNames_;
  // Virtual address and file size from the PT_DYNAMIC header; ReadDynamic turns the address into a
  // file offset.
  uint64_t DynamicAddress_ = 0, DynamicSize_ = 0;
  // RelaAddress_ is a virtual address, RelaOffset_ a file offset. Without DT_RELA the size stays
  // zero and no relocation is read.
  uint64_t RelaAddress_ = 0, RelaSize_ = 0, RelaOffset_ = 0;
  uint64_t ImageEnd_ = 0;
  // Indexed by RVA from 0, so the first page is present but stays zero; Write lays out the headers
  // separately.
  std::vector<uint8_t> Image_;
  std::vector<uint64_t> Relocations_;
};

} // namespace

// Numbers match as exact text, so "010" or "0x0A" is refused. Subsystem is left unset on failure.
bool ParseSubsystem(const std::string &Text, uint16_t &Subsystem) {
  if (Text == "application" || Text == "10") {
    Subsystem = kSubsystemApplication;
  } else if (Text == "boot_service_driver" || Text == "11") {
    Subsystem = kSubsystemBootServiceDriver;
  } else if (Text == "runtime_driver" || Text == "12") {
    Subsystem = kSubsystemRuntimeDriver;
  } else {
    return false;
  }
  return true;
}

// Elf and Pe must be different vectors, because Pe is cleared before the input is read.
bool ConvertElfToPe(const std::vector<uint8_t> &Elf, uint16_t Subsystem, std::vector<uint8_t> &Pe,
                    std::string &Error) {
  Pe.clear();
  Error.clear();
  Converter Work(Elf, Error);
  if (!Work.Run(Subsystem, Pe)) {
    Pe.clear();
    return false;
  }
  return true;
}

} // namespace elf2pe
