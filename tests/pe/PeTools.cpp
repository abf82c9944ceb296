/*
 * Runs external commands and turns the text llvm-readobj prints about an image into a PeReport.
 * ReadPe gets its text from RunCommand and scans it line by line, remembering which block it is
 * in, since keys such as Name or Address mean something only inside one. The byte helpers move
 * whole files between disk and memory.
 */
#include "PeTools.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <sys/wait.h>

int RunCommand(const std::string &Command, std::string &Output) {
  Output.clear();
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) {
    return -1;
  }
  char Buffer[4096];
  size_t Count;
  while ((Count = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) {
    Output.append(Buffer, Count);
  }
  int Status = pclose(Pipe);
  // A tool the shell cannot find comes back as the shell's status 127; an end by signal gives -1.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

namespace {

// Base 0 accepts 0x-prefixed and decimal text. Parsing stops at the first other character, so a
// closing bracket does no harm, but text without a number throws.
uint64_t Number(const std::string &Text) { return std::stoull(Text, nullptr, 0); }

} // namespace

bool ReadPe(const std::string &Path, PeReport &Report, std::string &Error) {
  std::string Output;
  if (RunCommand("llvm-readobj --file-headers --sections --coff-basereloc '" + Path + "'", Output) != 0) {
    Error = Output;
    return false;
  }
  // Drops results of an earlier call; after a failed run the caller's report is left untouched.
  Report = PeReport{};
  static const std::regex Field(R"(^\s*(\w+): (.*)$)");
  std::istringstream Lines(Output);
  // Block is empty during the file headers and never returns to empty, so header keys count only
  // before the first section.
  std::string Line, Block;
  while (std::getline(Lines, Line)) {
    std::smatch Match;
    if (Line.find("Section {") != std::string::npos) {
      Block = "section";
      Report.Sections.emplace_back();
      continue;
    }
    if (Line.find("Entry {") != std::string::npos) {
      Block = "reloc";
      Report.Relocs.emplace_back();
      continue;
    }
    size_t Flags = Line.find("Characteristics [ (0x");
    if (Block == "section" && Flags != std::string::npos) {
      // Skips the 19 characters of "Characteristics [ (" to land on "0x".
      Report.Sections.back().Characteristics = Number(Line.substr(Flags + 19));
      continue;
    }
    if (!std::regex_match(Line, Match, Field)) {
      continue;
    }
    const std::string Key = Match[1], Value = Match[2];
    if (Block == "section") {
      PeSection &Section = Report.Sections.back();
      if (Key == "Name") {
        // The name is followed by its bytes in brackets; cutting at the space leaves ".text".
        Section.Name = Value.substr(0, Value.find(' '));
      } else if (Key == "VirtualAddress") {
        Section.VirtualAddress = Number(Value);
      } else if (Key == "VirtualSize") {
        Section.VirtualSize = Number(Value);
      }
    } else if (Block == "reloc") {
      if (Key == "Type") {
        Report.Relocs.back().Type = Value;
      } else if (Key == "Address") {
        Report.Relocs.back().Address = Number(Value);
      }
    } else if (Key == "Machine") {
      Report.Machine = Value;
    } else if (Key == "Subsystem") {
      // "NAME (0xA)" is cut to "0xA)", which gives 10.
      Report.Subsystem = Number(Value.substr(Value.rfind("(0x") + 1));
    } else if (Key == "SectionAlignment") {
      Report.SectionAlignment = Number(Value);
    } else if (Key == "AddressOfEntryPoint") {
      Report.EntryPoint = Number(Value);
    } else if (Key == "ImageBase") {
      Report.ImageBase = Number(Value);
    } else if (Key == "SizeOfImage") {
      Report.SizeOfImage = Number(Value);
    } else if (Key == "BaseRelocationTableRVA") {
      Report.BaseRelocRva = Number(Value);
    }
  }
  if (Report.Machine.empty() || Report.Subsystem == 0) {
    Error = "llvm-readobj shows no PE32+ headers:\n" + Output;
    return false;
  }
  return true;
}

// A file that cannot be opened yields an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFileBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  // Flushing first makes a late write error, as well as a failed open, count in the result.
  return bool(Out.flush());
}
