// elf2pe --subsystem <application|boot_service_driver|runtime_driver> IN.elf OUT.efi
//
// Writes OUT only when the conversion succeeds, through a temporary file, so
// a failed build never leaves a half-written or stale image behind.
#include "Elf2Pe.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char **argv) {
  // Five counts the program name, and the option must come first. Usage errors exit with 2, failed
  // conversions or file operations with 1.
  if (argc != 5 || std::string(argv[1]) != "--subsystem") {
    std::fprintf(stderr, "usage: elf2pe --subsystem <application|boot_service_driver|runtime_driver> "
                         "IN.elf OUT.efi\n");
    return 2;
  }
  uint16_t Subsystem;
  if (!elf2pe::ParseSubsystem(argv[2], Subsystem)) {
    std::fprintf(stderr, "elf2pe: unknown subsystem '%s'\n", argv[2]);
    return 2;
  }
  const std::string Input = argv[3], Output = argv[4];
  // Removed before the input is opened, so IN and OUT must be different files. The result is
  // ignored because OUT may not exist yet.
  std::remove(Output.c_str());

  std::ifstream In(Input, std::ios::binary);
  if (!In) {
    std::fprintf(stderr, "elf2pe: %s: cannot open\n", Input.c_str());
    return 1;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> Elf((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> Pe;
  std::string Error;
  if (!elf2pe::ConvertElfToPe(Elf, Subsystem, Pe, Error)) {
    std::fprintf(stderr, "elf2pe: %s: %s\n", Input.c_str(), Error.c_str());
    return 1;
  }
  const std::string Temporary = Output + ".tmp";
  {
    std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Pe.data()), std::streamsize(Pe.size()));
    // Buffered data may fail only when flushed, so this one test covers the open and the write as
    // well.
    if (!Out.flush()) {
      std::fprintf(stderr, "elf2pe: %s: cannot write\n", Temporary.c_str());
      std::remove(Temporary.c_str());
      return 1;
    }
  }
  // The enclosing block has closed the stream by now. The suffix keeps both names in one
  // directory.
  if (std::rename(Temporary.c_str(), Output.c_str()) != 0) {
    std::fprintf(stderr, "elf2pe: cannot rename %s to %s\n", Temporary.c_str(), Output.c_str());
    std::remove(Temporary.c_str());
    return 1;
  }
  return 0;
}
