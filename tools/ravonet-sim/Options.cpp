#include "tools/ravonet-sim/Options.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "runtime/ByteOrder.h"

namespace ravosim {

namespace {

// Largest link MTU: the bridge takes frames of up to 9216 bytes.
constexpr uint32_t kMaxMtu = 9000;
// Smallest MTU an IPv4 link may have.
constexpr uint32_t kMinMtu = 68;
// Longest run asked for with --duration (a year).
constexpr double kMaxDuration = 365.0 * 24 * 3600;
// Interface names are at most 15 characters on Linux.
constexpr size_t kMaxIfName = 15;

// Takes decimal digits only, so signs, blanks and hex fail, while leading zeros pass ("007" is 7).
// The limit of ten characters keeps the number small enough for a 64-bit unsigned long. *Out is
// written on success only. There is no lower bound: callers that refuse 0 or small numbers test
// for that themselves.
bool ParseUnsigned(const std::string &Text, unsigned long Max, unsigned long *Out) {
  if (Text.empty() || Text.size() > 10 ||
      !std::all_of(Text.begin(), Text.end(), [](char C) { return C >= '0' && C <= '9'; })) {
    return false;
  }
  unsigned long V = std::strtoul(Text.c_str(), nullptr, 10);
  if (V > Max) {
    return false;
  }
  *Out = V;
  return true;
}

// Decides by the first octet alone: 1 to 126 and 128 to 223 pass. That leaves out 0.x, loopback,
// multicast (224 to 239) and everything above it. Network and broadcast addresses of a subnet need
// the prefix and are checked in ApplyStation.
bool IsUsableStation(const Address &A) {
  uint8_t First = A[0];
  return First != 0 && First != 127 && First < 224;
}

// One row of the option table. Apply gets an empty Value when TakesValue is false, and has to fill
// *Error whenever it returns false, since ParseOptions prints nothing of its own then.
struct Option {
  const char *Name;
  bool TakesValue;
  // Applies the value; false with a message in *Error.
  std::function<bool(const std::string &Value, SimOptions *Opts, std::string *Error)> Apply;
};

// A station address with its prefix, for --address and --static.
bool ApplyStation(const std::string &Name, const std::string &Value, SimOptions *Opts, std::string *Error) {
  size_t Slash = Value.find('/');
  if (Slash == std::string::npos) {
    *Error = Name + " needs A.B.C.D/PREFIX, got '" + Value + "'";
    return false;
  }
  std::optional<Address> A = ParseAddress(Value.substr(0, Slash));
  unsigned long Prefix = 0;
  // A station needs a host part that is neither all zeros nor all ones.
  if (!A || !ParseUnsigned(Value.substr(Slash + 1), 30, &Prefix) || Prefix == 0) {
    *Error = Name + " needs A.B.C.D/PREFIX with a prefix of 1 to 30, got '" + Value + "'";
    return false;
  }
  if (!IsUsableStation(*A)) {
    *Error = Name + " " + AddressText(*A) + " is not a unicast host address";
    return false;
  }
  uint32_t Host = HostOrder(*A);
  uint32_t Mask = HostOrder(PrefixMask(unsigned(Prefix)));
  if ((Host & ~Mask) == 0 || (Host & ~Mask) == ~Mask) {
    *Error = Name + " " + Value + " is the network or broadcast address of its subnet";
    return false;
  }
  // Stored only after every check has passed, so a refused value leaves the earlier station and
  // prefix as they were.
  Opts->Station = *A;
  Opts->Prefix = unsigned(Prefix);
  return true;
}

// One more unicast address for a repeatable list option.
bool AppendAddress(const std::string &Name, const std::string &Value, std::vector<Address> *List,
                   std::string *Error) {
  std::optional<Address> A = ParseAddress(Value);
  if (!A || !IsUsableStation(*A)) {
    *Error = Name + " needs a unicast address A.B.C.D, got '" + Value + "'";
    return false;
  }
  if (std::find(List->begin(), List->end(), *A) != List->end()) {
    *Error = Name + " " + Value + " is given twice";
    return false;
  }
  List->push_back(*A);
  return true;
}

// Reads a decimal number of seconds, fractions allowed, into *Out. The result must be above 0 and
// at most kMaxDuration, which also keeps the later conversion to clock ticks in range.
bool ApplySeconds(const std::string &Name, const std::string &V, double *Out, std::string *E) {
  char *End = nullptr;
  errno = 0;
  double D = V.empty() ? 0 : std::strtod(V.c_str(), &End);
  // The empty test has to come first, because End is still null for an empty text. Then errno
  // catches numbers out of range and *End catches trailing text such as "5s". The test of the
  // first character is there because strtod itself would accept leading blanks, signs and the
  // words "inf" and "nan".
  if (V.empty() || errno != 0 || *End != '\0' || !std::isfinite(D) || D <= 0 || D > kMaxDuration ||
      !(std::isdigit(static_cast<unsigned char>(V[0])) || V[0] == '.')) {
    *E = Name + " needs a positive number of seconds, got '" + V + "'";
    return false;
  }
  *Out = D;
  return true;
}

// Built on the first call and shared by later ones, so references into it stay valid for the whole
// run. Handlers judge one value at a time; whether options fit together is decided in
// ParseOptions. The --dhcp handler stores nothing, because that option acts through its name in
// the list of given options.
const std::vector<Option> &Table() {
  static const std::vector<Option> Options = {
      {"--setup", false, [](const std::string &, SimOptions *O, std::string *) {
         O->Setup = true;
         return true;
       }},
      {"--iface", true,
       [](const std::string &V, SimOptions *O, std::string *E) {
         if (V.empty() || V.size() > kMaxIfName || V.find('/') != std::string::npos) {
           *E = "--iface needs a Linux interface name (1 to 15 characters), got '" + V + "'";
           return false;
         }
         O->Interface = V;
         return true;
       }},
      {"--netns", true,
       [](const std::string &V, SimOptions *O, std::string *E) {
         // The name is appended to /run/netns/ when the link is attached, so a slash would lead to
         // a path outside that directory.
         if (V.empty() || V.find('/') != std::string::npos) {
           *E = "--netns needs the name of a network namespace, got '" + V + "'";
           return false;
         }
         O->Netns = V;
         return true;
       }},
      {"--address", true,
       [](const std::string &V, SimOptions *O, std::string *E) { return ApplyStation("--address", V, O, E); }},
      {"--static", true,
       [](const std::string &V, SimOptions *O, std::string *E) { return ApplyStation("--static", V, O, E); }},
      {"--dhcp", false, [](const std::string &, SimOptions *, std::string *) { return true; }},
      {"--gateway", true,
       [](const std::string &V, SimOptions *O, std::string *E) { return AppendAddress("--gateway", V, &O->Gateways, E); }},
      {"--dns", true,
       [](const std::string &V, SimOptions *O, std::string *E) { return AppendAddress("--dns", V, &O->DnsServers, E); }},
      {"--variables", true,
       [](const std::string &V, SimOptions *O, std::string *E) {
         if (V.empty()) {
           *E = "--variables needs a file name";
           return false;
         }
         O->VariableFile = V;
         return true;
       }},
      {"--dhcp-timeout", true,
       [](const std::string &V, SimOptions *O, std::string *E) {
         return ApplySeconds("--dhcp-timeout", V, &O->DhcpTimeoutSeconds, E);
       }},
      {"--mac", true,
       [](const std::string &V, SimOptions *O, std::string *E) {
         MacAddress M{};
         // Six pairs of digits and five separators make 17 characters. With the length settled
         // first, the fixed offsets below stay inside the text.
         bool Ok = V.size() == 17;
         for (size_t I = 0; Ok && I < 6; I++) {
           const std::string Pair = V.substr(I * 3, 2);
           Ok = std::isxdigit(static_cast<unsigned char>(Pair[0])) && std::isxdigit(static_cast<unsigned char>(Pair[1])) &&
                (I == 5 || V[I * 3 + 2] == ':');
           M[I] = static_cast<uint8_t>(std::strtoul(Pair.c_str(), nullptr, 16));
         }
         if (!Ok) {
           *E = "--mac needs XX:XX:XX:XX:XX:XX, got '" + V + "'";
           return false;
         }
         // The lowest bit of the first byte marks a group address. 01:00:5E:00:00:01 is refused
         // for it, while the default 02:52:56:00:00:01 has that bit clear.
         if ((M[0] & 1) != 0 || std::all_of(M.begin(), M.end(), [](uint8_t B) { return B == 0; })) {
           *E = "--mac " + V + " is not a unicast station address";
           return false;
         }
         O->Mac = M;
         return true;
       }},
      {"--mtu", true,
       [](const std::string &V, SimOptions *O, std::string *E) {
         unsigned long N = 0;
         // ParseUnsigned checks the upper bound only, so the lower one is tested here; N is valid
         // by then, since || stops at the first failure.
         if (!ParseUnsigned(V, kMaxMtu, &N) || N < kMinMtu) {
           *E = "--mtu needs a number from " + std::to_string(kMinMtu) + " to " + std::to_string(kMaxMtu) + ", got '" +
                V + "'";
           return false;
         }
         O->Mtu = uint32_t(N);
         return true;
       }},
      {"--udp-echo", true,
       [](const std::string &V, SimOptions *O, std::string *E) {
         unsigned long N = 0;
         if (!ParseUnsigned(V, 65535, &N) || N == 0) {
           *E = "--udp-echo needs a port from 1 to 65535, got '" + V + "'";
           return false;
         }
         // N is at most 65535 at this point, so the comparison with the stored 16-bit ports is
         // exact and the cast below loses nothing.
         if (std::find(O->EchoPorts.begin(), O->EchoPorts.end(), N) != O->EchoPorts.end()) {
           *E = "--udp-echo " + V + " is given twice";
           return false;
         }
         O->EchoPorts.push_back(uint16_t(N));
         return true;
       }},
      {"--join", true,
       [](const std::string &V, SimOptions *O, std::string *E) {
         std::optional<Address> A = ParseAddress(V);
         // First octets 224 to 239 are the IPv4 multicast range, which makes the other three
         // octets free.
         if (!A || (*A)[0] < 224 || (*A)[0] > 239) {
           *E = "--join needs a multicast group 224.0.0.0 to 239.255.255.255, got '" + V + "'";
           return false;
         }
         if (std::find(O->Groups.begin(), O->Groups.end(), *A) != O->Groups.end()) {
           *E = "--join " + V + " is given twice";
           return false;
         }
         O->Groups.push_back(*A);
         return true;
       }},
      {"--pcap", true,
       [](const std::string &V, SimOptions *O, std::string *E) {
         if (V.empty()) {
           *E = "--pcap needs a file name";
           return false;
         }
         O->PcapFile = V;
         return true;
       }},
      {"--duration", true,
       [](const std::string &V, SimOptions *O, std::string *E) {
         return ApplySeconds("--duration", V, &O->DurationSeconds, E);
       }},
      {"--quiet", false,
       [](const std::string &, SimOptions *O, std::string *) {
         O->Quiet = true;
         return true;
       }},
  };
  return Options;
}

// --setup takes the controller (its MAC, its link) and the variable store,
// nothing about a run.
ParseResult CheckSetup(const std::vector<std::string> &Given, const SimOptions *Opts, std::string *Error) {
  static const char *const kWith[] = {"--setup", "--iface", "--netns", "--mac", "--variables"};
  // Given holds bare option names, with any "=value" already cut off, so comparing whole names is
  // enough. An option added to the table is refused with --setup until it is listed in kWith.
  for (const std::string &Name : Given) {
    if (std::find_if(std::begin(kWith), std::end(kWith), [&](const char *W) { return Name == W; }) ==
        std::end(kWith)) {
      *Error = Name + " does not go with --setup (it takes --iface, --netns, --mac and --variables)";
      return ParseResult::Error;
    }
  }
  if (!Opts->Netns.empty() && Opts->Interface.empty()) {
    *Error = "--netns goes with --iface";
    return ParseResult::Error;
  }
  return ParseResult::Run;
}

// Words of Text joined into lines of at most Width columns; every line
// after the first starts with Indent spaces (the first with what the
// caller already wrote, First columns). A '~' is a space no line breaks at.
std::string Wrap(const std::string &Text, size_t First, size_t Indent, size_t Width) {
  // The text is split at spaces first and '~' is replaced afterwards, inside the word. "[--mtu~N]"
  // is therefore moved to the next line as a whole and printed as "[--mtu N]".
  std::string Out;
  size_t Column = First;
  size_t Start = 0;
  // True at the start even when First is above 0: the caller's text already ends where the first
  // word belongs, so neither a space nor a line break goes before it.
  bool LineEmpty = true;
  while (Start < Text.size()) {
    size_t End = Text.find(' ', Start);
    if (End == std::string::npos) End = Text.size();
    std::string Word = Text.substr(Start, End - Start);
    Start = End + 1;
    if (Word.empty()) continue;
    std::replace(Word.begin(), Word.end(), '~', ' ');
    // The 1 is the space that would go before the word. With Column 36 and Width 40 a word of 3
    // characters still fits and one of 4 starts a new line. A word too long for any line is put on
    // its own and overruns, as LineEmpty keeps a blank line from being made before it.
    if (!LineEmpty && Column + 1 + Word.size() > Width) {
      Out += "\n" + std::string(Indent, ' ');
      Column = Indent;
      LineEmpty = true;
    }
    if (!LineEmpty) {
      Out += ' ';
      Column++;
    }
    Out += Word;
    Column += Word.size();
    LineEmpty = false;
  }
  // The line break is added even for an empty text, so callers can put pieces after one another
  // without adding their own.
  return Out + "\n";
}

struct HelpEntry {
  const char *Name;
  const char *Text;
};

// Kept by hand beside Table(): an option added there appears in --help only when it also gets a
// row here. The order of the rows is the order of printing.
constexpr HelpEntry kHelp[] = {
    {"--iface IFNAME", "Linux interface to attach to (e.g. one end of a veth pair)"},
    {"--netns NAME", "open IFNAME inside the named network namespace"},
    {"--address A/P", "fixed station address and prefix length of the tool's child"},
    {"--static A/P", "configure the driver (Config2) with a static address"},
    {"--dhcp", "configure the driver (Config2) for DHCP and wait for a lease"},
    {"--variables FILE",
     "load the variable store from FILE at start, save it at exit; alone, the driver's stored configuration "
     "is used"},
    {"--gateway G",
     "default route through G, another host of the station's subnet (with --static repeatable, as Config2 "
     "gateways)"},
    {"--dns D", "DNS server for Config2 (with --static; repeatable)"},
    {"--dhcp-timeout S", "give up when DHCP brings no address in S seconds (default 30)"},
    {"--mac M", "station MAC address (default 02:52:56:00:00:01)"},
    {"--mtu N", "link MTU, 68 to 9000 (default 1500)"},
    {"--udp-echo PORT", "echo UDP datagrams sent to PORT (repeatable)"},
    {"--join GROUP", "join the IPv4 multicast group GROUP (repeatable)"},
    {"--pcap FILE", "write every frame on the link to FILE"},
    {"--duration SECONDS", "stop after SECONDS (default: at SIGINT or SIGTERM)"},
    {"--quiet", "no log line per echoed datagram"},
    {"--setup",
     "show the controller's setup form in the terminal instead of a run (Esc or q leaves, Ctrl-C too); with "
     "--iface the controller is bridged to IFNAME, --variables keeps the configuration in FILE"},
};

// Where the descriptions start.
constexpr size_t kHelpColumn = 24;
// Narrower terminals get this width anyway.
constexpr size_t kMinHelpWidth = 40;

}  // namespace

std::optional<Address> ParseAddress(const std::string &Text) {
  Address A{};
  size_t Pos = 0;
  for (int I = 0; I < 4; I++) {
    size_t Start = Pos;
    // Up to four digits are taken so that "1234" reaches ParseUnsigned and fails its limit of 255.
    // Numbers are decimal even with a leading zero: "010" is 10.
    while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9' && Pos - Start < 4) {
      Pos++;
    }
    unsigned long V = 0;
    if (Pos == Start || !ParseUnsigned(Text.substr(Start, Pos - Start), 255, &V)) {
      return std::nullopt;
    }
    A[I] = uint8_t(V);
    if (I < 3) {
      if (Pos >= Text.size() || Text[Pos] != '.') {
        return std::nullopt;
      }
      Pos++;
    }
  }
  if (Pos != Text.size()) {
    return std::nullopt;
  }
  return A;
}

uint32_t HostOrder(const Address &A) { return LoadBe32(A.data()); }

Address WireOrder(uint32_t Host) {
  Address A;
  StoreBe32(A.data(), Host);
  return A;
}

// Prefix must be at most 32. Zero is a case of its own because shifting a 32-bit value by 32 is
// undefined in C++. For 24 the shift is by 8, which gives 0xFFFFFF00, or 255.255.255.0.
Address PrefixMask(unsigned Prefix) {
  return WireOrder(Prefix == 0 ? 0 : ~uint32_t(0) << (32 - Prefix));
}

// Stops at the first problem in command line order. --help therefore wins over mistakes that come
// after it, but not over one that comes before.
ParseResult ParseOptions(int Argc, char **Argv, SimOptions *Opts, std::string *Error) {
  std::vector<std::string> Given;
  for (int I = 1; I < Argc; I++) {
    std::string Arg = Argv[I];
    if (Arg == "--help" || Arg == "-h") {
      return ParseResult::Help;
    }
    std::string Name = Arg;
    std::optional<std::string> Inline;
    size_t Equals = Arg.find('=');
    // Only words that begin with "--" are split, at the first '=', so a value may contain more of
    // them: --pcap=a=b names the file "a=b". An empty value as in --pcap= still counts as given
    // and is left for the handler to refuse.
    if (Arg.rfind("--", 0) == 0 && Equals != std::string::npos) {
      Name = Arg.substr(0, Equals);
      Inline = Arg.substr(Equals + 1);
    }
    const auto &Options = Table();
    auto It = std::find_if(Options.begin(), Options.end(), [&](const Option &O) { return Name == O.Name; });
    if (It == Options.end()) {
      *Error = Arg.rfind("-", 0) == 0 ? "unknown option " + Name : "unexpected argument '" + Arg + "'";
      return ParseResult::Error;
    }
    std::string Value;
    if (It->TakesValue) {
      if (Inline) {
        Value = *Inline;
      } else if (I + 1 < Argc) {
        Value = Argv[++I];
      } else {
        *Error = Name + " needs a value";
        return ParseResult::Error;
      }
    } else if (Inline) {
      *Error = Name + " takes no value";
      return ParseResult::Error;
    }
    // These options may be given once. --gateway, --dns, --udp-echo and --join build lists, and a
    // second --quiet changes nothing.
    bool Single = Name == "--address" || Name == "--static" || Name == "--dhcp" || Name == "--variables" ||
                  Name == "--dhcp-timeout" || Name == "--setup" || Name == "--iface" || Name == "--netns" ||
                  Name == "--mac" || Name == "--mtu" || Name == "--pcap" || Name == "--duration";
    if (Single && std::find(Given.begin(), Given.end(), Name) != Given.end()) {
      *Error = Name + " is given twice";
      return ParseResult::Error;
    }
    if (!It->Apply(Value, Opts, Error)) {
      return ParseResult::Error;
    }
    Given.push_back(Name);
  }
  auto Has = [&Given](const char *Name) { return std::find(Given.begin(), Given.end(), Name) != Given.end(); };
  // --setup has its own, shorter rules. Returning here keeps the requirements below, such as an
  // address option, from applying to it.
  if (Opts->Setup) {
    return CheckSetup(Given, Opts, Error);
  }
  if (Opts->Interface.empty()) {
    *Error = "--iface is required";
    return ParseResult::Error;
  }
  std::vector<std::string> Modes;
  // Collected in this fixed order, so the message below names the first two in this order and not
  // as they were typed.
  for (const char *Name : {"--address", "--static", "--dhcp"}) {
    if (Has(Name)) {
      Modes.push_back(Name);
    }
  }
  if (Modes.size() > 1) {
    *Error = Modes[0] + " and " + Modes[1] + " exclude each other";
    return ParseResult::Error;
  }
  if (Modes.empty() && !Has("--variables")) {
    *Error = "--address, --static, --dhcp or --variables is required";
    return ParseResult::Error;
  }
  // --variables alone means the stored configuration. Beside --static or --dhcp it only names
  // where the driver's settings are kept, which is why it is the last case.
  Opts->Mode = Has("--address")  ? AddressMode::Fixed
               : Has("--static") ? AddressMode::Static
               : Has("--dhcp")   ? AddressMode::Dhcp
                                 : AddressMode::Stored;
  bool Fixed = Opts->Mode == AddressMode::Fixed;
  bool Static = Opts->Mode == AddressMode::Static;
  if (Fixed && Has("--variables")) {
    *Error = "--variables keeps the driver's own configuration, which an --address child does not use (use --static)";
    return ParseResult::Error;
  }
  if (!Fixed && !Static && !Opts->Gateways.empty()) {
    *Error = "--gateway goes with --address or --static (DHCP and a stored configuration bring their own)";
    return ParseResult::Error;
  }
  if (!Static && !Opts->DnsServers.empty()) {
    *Error = "--dns goes with --static (DHCP and a stored configuration bring their own)";
    return ParseResult::Error;
  }
  if ((Fixed || Static) && Has("--dhcp-timeout")) {
    *Error = "--dhcp-timeout goes with --dhcp or a stored configuration (--variables alone)";
    return ParseResult::Error;
  }
  if (Fixed && Opts->Gateways.size() > 1) {
    *Error = "--gateway is given more than once: an --address child has one default route";
    return ParseResult::Error;
  }
  for (const Address &Gateway : Opts->Gateways) {
    uint32_t Mask = HostOrder(PrefixMask(Opts->Prefix));
    uint32_t Gw = HostOrder(Gateway);
    if ((Gw & Mask) != (HostOrder(Opts->Station) & Mask) || Gateway == Opts->Station) {
      *Error = "--gateway " + AddressText(Gateway) + " is not another host on " + AddressText(Opts->Station) + "/" +
               std::to_string(Opts->Prefix);
      return ParseResult::Error;
    }
  }
  // Nothing to come back to: say so before anything is opened.
  if (Opts->Mode == AddressMode::Stored && access(Opts->VariableFile.c_str(), F_OK) != 0) {
    *Error = "--variables " + Opts->VariableFile +
             ": no such file (a run with --static or --dhcp and --variables makes it)";
    return ParseResult::Error;
  }
  return ParseResult::Run;
}

std::string UsageText(size_t Width) {
  Width = std::max(Width, kMinHelpWidth);
  const std::string Usage = "usage: ravonet-sim ";
  // "usage: ravonet-sim " and the indented second form are both 19 columns wide, so Usage.size()
  // is the start column and the indent for either of them.
  std::string Text =
      Usage + Wrap("--iface IFNAME ADDRESSING [--mac~XX:XX:XX:XX:XX:XX] [--mtu~N] [--udp-echo~PORT]... "
                   "[--join~GROUP]... [--pcap~FILE] [--duration~SECONDS] [--netns~NAME] [--quiet]",
                   Usage.size(), Usage.size(), Width) +
      "       ravonet-sim " +
      Wrap("--setup [--iface~IFNAME~[--netns~NAME]] [--mac~M] [--variables~FILE]", Usage.size(), Usage.size(),
           Width) +
      "ADDRESSING is one of\n";
  for (const char *Form : {"--address A.B.C.D/PREFIX [--gateway~G]",
                           "--static A.B.C.D/PREFIX [--gateway~G]... [--dns~D]... [--variables~FILE]",
                           "--dhcp [--dhcp-timeout~SECONDS] [--variables~FILE]",
                           "--variables FILE [--dhcp-timeout~SECONDS]"}) {
    Text += "       " + Wrap(Form, 7, 9, Width);
  }
  Text += "\n" +
          Wrap("Runs the Ravonet IPv4 driver in the host firmware as a network host on the Linux interface IFNAME "
               "(through an AF_PACKET socket; needs CAP_NET_RAW).",
               0, 0, Width) +
          "\n";
  for (const HelpEntry &Entry : kHelp) {
    std::string Name = "  " + std::string(Entry.Name);
    // At least two blanks separate a name from its text. With two in front as well, names of up to
    // 20 characters share the line with their description, and a longer one gets a line to itself.
    if (Name.size() + 2 > kHelpColumn) {
      Text += Name + "\n" + std::string(kHelpColumn, ' ');
    } else {
      Text += Name + std::string(kHelpColumn - Name.size(), ' ');
    }
    Text += Wrap(Entry.Text, kHelpColumn, kHelpColumn, Width);
  }
  Text += "\n" +
          Wrap("Exit status: 0 clean stop, 1 run failed or leaked, 2 bad arguments, 3 the driver does not support "
               "an operation the tool needs.",
               0, 0, Width);
  return Text;
}

// Asks the terminal first, because COLUMNS may be stale or not exported. A terminal may report 0
// columns, which counts as no answer. Output into a file or pipe depends on COLUMNS or the
// default.
size_t HelpWidth() {
  winsize Size{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col > 0) {
    return Size.ws_col;
  }
  unsigned long Columns = 0;
  const char *Env = std::getenv("COLUMNS");
  if (Env != nullptr && ParseUnsigned(Env, 1000, &Columns) && Columns > 0) {
    return Columns;
  }
  return 80;
}

}  // namespace ravosim
