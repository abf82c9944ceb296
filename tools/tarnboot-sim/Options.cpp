/*
 * Turns the command line into a SimOptions and supplies the help text. ParseOptions walks the
 * arguments once, stores each value and, where an option has a rule of its own, checks it on the
 * spot with ParseMac, IsDirectory or IsFile. The first failure ends the parse with a message in
 * *Error. Rules that tie options together wait until the loop is done, so they hold for any order
 * of arguments. *Opts is filled along the way and may be half written when the result is Help or
 * Error.
 */
#include "tools/tarnboot-sim/Options.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tbsim {

namespace {

// Takes exactly six two-digit hex groups joined by colons, in either letter case. *Out is written
// only on success, so malformed text leaves the caller's address as it was.
bool ParseMac(const std::string &Text, MacAddress *Out) {
  MacAddress M{};
  size_t At = 0;
  for (size_t Index = 0; Index < M.size(); Index++) {
    if (Index != 0) {
      if (At >= Text.size() || Text[At] != ':') {
        return false;
      }
      At++;
    }
    unsigned Value = 0;
    for (int Digit = 0; Digit < 2; Digit++, At++) {
      if (At >= Text.size() || !std::isxdigit(static_cast<unsigned char>(Text[At]))) {
        return false;
      }
      // In lower case a single comparison with '9' tells digits from letters. "2F" gives 2, then 2
      // * 16 + 15 = 47.
      char C = static_cast<char>(std::tolower(static_cast<unsigned char>(Text[At])));
      Value = Value * 16 + static_cast<unsigned>(C <= '9' ? C - '0' : C - 'a' + 10);
    }
    M[Index] = static_cast<uint8_t>(Value);
  }
  // Text after the sixth group, such as a seventh one, is refused.
  if (At != Text.size()) {
    return false;
  }
  *Out = M;
  return true;
}

// stat follows symbolic links, so a link to a directory counts; a path that cannot be examined
// gives false.
bool IsDirectory(const std::string &Path) {
  struct stat St {};
  return stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

bool IsFile(const std::string &Path) {
  struct stat St {};
  return stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

}  // namespace

std::string MacText(const MacAddress &M) {
  // Six pairs of digits, five colons and the terminator make 18.
  char Text[18];
  std::snprintf(Text, sizeof(Text), "%02x:%02x:%02x:%02x:%02x:%02x", M[0], M[1], M[2], M[3], M[4], M[5]);
  return Text;
}

std::string UsageText() {
  return "usage: tarnboot-sim (--load-options TEXT | --shell ARGS) [--fs DIR]\n"
         "                    [--iface IFNAME [--netns NAME] [--mac XX:XX:XX:XX:XX:XX] [--pcap FILE]]\n"
         "                    [--dtb FILE] [--dump-dtb FILE] [--memory MIB]\n"
         "\n"
         "Runs the Tarnboot application in the host firmware simulator and reports\n"
         "what the kernel would get at the jump.\n"
         "\n"
         "  --load-options TEXT  boot-manager mode: the load options (device paths in text form)\n"
         "  --shell ARGS         shell mode: the arguments after 'Tarnboot' at the shell prompt\n"
         "  --fs DIR             the host directory DIR as a file system, mapped as fs0:\n"
         "  --iface IFNAME       a network controller (with DHCP4 and MTFTP4) bridged to IFNAME\n"
         "  --netns NAME         open IFNAME inside the network namespace NAME\n"
         "  --mac M              the controller's MAC address (default 02:54:42:00:00:01)\n"
         "  --pcap FILE          write every frame of the link to FILE\n"
         "  --dtb FILE           publish FILE as the firmware's device tree (used without -d)\n"
         "  --dump-dtb FILE      write the device tree handed to the kernel to FILE\n"
         "  --memory MIB         system memory at 0x40000000, 64 to 3072 MiB (default 512)\n"
         "\n"
         "Exit status: 0 the kernel would start, 1 the boot failed, 2 bad arguments,\n"
         "3 the simulation could not be set up (interface, rights, files).\n";
}

ParseResult ParseOptions(int Argc, char **Argv, SimOptions *Opts, std::string *Error) {
  bool HaveLoadOptions = false;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Arg = Argv[Index];
    // Help ends the parse at once, but an error in an earlier argument has already returned.
    if (Arg == "-h" || Arg == "--help") {
      return ParseResult::Help;
    }
    // Steps Index past the value, so the loop does not read it as an option. The next argument is
    // taken whatever it looks like: "--shell -h" passes -h to the application.
    auto Value = [&](std::string *Out) {
      if (Index + 1 >= Argc) {
        *Error = Arg + " needs a value";
        return false;
      }
      *Out = Argv[++Index];
      return true;
    };
    std::string Text;
    if (Arg == "--fs") {
      if (!Value(&Opts->FsDir)) return ParseResult::Error;
      if (!IsDirectory(Opts->FsDir)) {
        *Error = "--fs " + Opts->FsDir + ": no such directory";
        return ParseResult::Error;
      }
    } else if (Arg == "--iface") {
      if (!Value(&Opts->Interface)) return ParseResult::Error;
      // An empty name means "no controller" in the check after the loop, so it cannot be accepted
      // as a value.
      if (Opts->Interface.empty()) {
        *Error = "--iface needs an interface name";
        return ParseResult::Error;
      }
    } else if (Arg == "--netns") {
      if (!Value(&Opts->Netns)) return ParseResult::Error;
    } else if (Arg == "--mac") {
      if (!Value(&Text)) return ParseResult::Error;
      // Bit 0 of the first byte marks a group address: 02:... passes, 01:... is refused.
      if (!ParseMac(Text, &Opts->Mac) || (Opts->Mac[0] & 1) != 0) {
        *Error = "--mac " + Text + ": not a unicast MAC address XX:XX:XX:XX:XX:XX";
        return ParseResult::Error;
      }
    } else if (Arg == "--shell") {
      if (!Value(&Opts->ShellArgs)) return ParseResult::Error;
      Opts->ShellMode = true;
    } else if (Arg == "--load-options") {
      if (!Value(&Opts->LoadOptions)) return ParseResult::Error;
      // Kept as a flag because an empty text is still a given option; ShellMode does the same for
      // --shell.
      HaveLoadOptions = true;
    } else if (Arg == "--dump-dtb") {
      if (!Value(&Opts->DumpDtb)) return ParseResult::Error;
    } else if (Arg == "--dtb") {
      if (!Value(&Opts->FirmwareDtb)) return ParseResult::Error;
      if (!IsFile(Opts->FirmwareDtb)) {
        *Error = "--dtb " + Opts->FirmwareDtb + ": no such file";
        return ParseResult::Error;
      }
    } else if (Arg == "--pcap") {
      if (!Value(&Opts->PcapFile)) return ParseResult::Error;
    } else if (Arg == "--memory") {
      if (!Value(&Text)) return ParseResult::Error;
      char *End = nullptr;
      unsigned long long MiB = std::strtoull(Text.c_str(), &End, 10);
      // End must have reached the terminator, so "512M" fails. strtoull accepts a minus sign and
      // wraps the number, hence the test for '-'; on overflow it returns the largest value, which
      // the upper bound catches.
      if (Text.empty() || *End != '\0' || Text[0] == '-' || MiB < 64 || MiB > 3072) {
        *Error = "--memory " + Text + ": a number of MiB from 64 to 3072";
        return ParseResult::Error;
      }
      Opts->MemoryMiB = MiB;
    } else {
      *Error = "unknown argument " + Arg;
      return ParseResult::Error;
    }
  }
  // The two are equal when neither mode was given and also when both were.
  if (Opts->ShellMode == HaveLoadOptions) {
    *Error = "give exactly one of --shell and --load-options";
    return ParseResult::Error;
  }
  if (Opts->Interface.empty() && (!Opts->Netns.empty() || !Opts->PcapFile.empty())) {
    *Error = Opts->Netns.empty() ? "--pcap needs --iface" : "--netns needs --iface";
    return ParseResult::Error;
  }
  return ParseResult::Run;
}

}  // namespace tbsim
