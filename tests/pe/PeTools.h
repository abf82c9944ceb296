// Helpers of the PE tests: running a tool and reading what llvm-readobj
// prints about a PE32+ image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs Command through the shell with stderr merged into Output; returns
// the exit status, or -1 when it could not run.
int RunCommand(const std::string &Command, std::string &Output);

struct PeSection {
  std::string Name;
  uint64_t VirtualAddress = 0;
  uint64_t VirtualSize = 0;
  uint64_t Characteristics = 0;
};

struct PeBaseReloc {
  std::string Type;
  uint64_t Address = 0;
};

// What `llvm-readobj --file-headers --sections --coff-basereloc` shows.
struct PeReport {
  std::string Machine;
  uint64_t Subsystem = 0;
  uint64_t SectionAlignment = 0;
  uint64_t EntryPoint = 0;
  uint64_t ImageBase = ~0ULL;
  uint64_t SizeOfImage = 0;
  uint64_t BaseRelocRva = 0;
  std::vector<PeSection> Sections;
  std::vector<PeBaseReloc> Relocs;
};

// Runs llvm-readobj on Path; false with the tool's output in Error when it
// fails or the output lacks the headers.
bool ReadPe(const std::string &Path, PeReport &Report, std::string &Error);

std::vector<uint8_t> ReadFileBytes(const std::string &Path);
bool WriteFileBytes(const std::string &Path, const std::vector<uint8_t> &Bytes);
