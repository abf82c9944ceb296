// The command line of tarnboot-sim: parsing and checking, with the usage
// text. What can be checked without the simulator (directories, numbers,
// the MAC address, the choice of mode) is checked here, so a bad argument
// fails before anything is opened.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tbsim {

using MacAddress = std::array<uint8_t, 6>;

// Exit statuses of the tool.
inline constexpr int kExitJumped = 0;  // the kernel would start: the report is on stdout
inline constexpr int kExitFailed = 1;  // Tarnboot returned, the hand-over is broken, misuse or a leak
inline constexpr int kExitUsage = 2;   // bad arguments
inline constexpr int kExitSetup = 3;   // no interface, no rights, no directory

struct SimOptions {
  std::string FsDir;      // host directory mapped as fs0:
  std::string Interface;  // Linux interface of the network controller
  std::string Netns;      // open Interface inside this network namespace
  MacAddress Mac = {0x02, 0x54, 0x42, 0x00, 0x00, 0x01};
  bool ShellMode = false;  // --shell: started by the shell with ShellArgs
  std::string ShellArgs;
  std::string LoadOptions;   // boot-manager mode
  std::string DumpDtb;       // write the tree handed over here
  std::string FirmwareDtb;   // published as the firmware's tree
  std::string PcapFile;      // every frame of the link
  uint64_t MemoryMiB = 512;  // simulated system memory from 0x40000000
};

enum class ParseResult { Run, Help, Error };

// Parses argv into *Opts; on Error the message is in *Error.
ParseResult ParseOptions(int Argc, char **Argv, SimOptions *Opts, std::string *Error);
std::string UsageText();
std::string MacText(const MacAddress &M);

}  // namespace tbsim
