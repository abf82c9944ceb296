#include "tools/ravonet-sim/Options.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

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

bool IsUsableStation(const Address &A) {
  uint8_t First = A[0];
  return First != 0 && First != 127 && First < 224;
}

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

bool ApplySeconds(const std::string &Name, const std::string &V, double *Out, std::string *E) {
  char *End = nullptr;
  errno = 0;
  double D = V.empty() ? 0 : std::strtod(V.c_str(), &End);
  if (V.empty() || errno != 0 || *End != '\0' || !std::isfinite(D) || D <= 0 || D > kMaxDuration ||
      !(std::isdigit(static_cast<unsigned char>(V[0])) || V[0] == '.')) {
    *E = Name + " needs a positive number of seconds, got '" + V + "'";
    return false;
  }
  *Out = D;
  return true;
}

const std::vector<Option> &Table() {
  static const std::vector<Option> Options = {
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

}  // namespace

std::optional<Address> ParseAddress(const std::string &Text) {
  Address A{};
  size_t Pos = 0;
  for (int I = 0; I < 4; I++) {
    size_t Start = Pos;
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

uint32_t HostOrder(const Address &A) {
  return (uint32_t(A[0]) << 24) | (uint32_t(A[1]) << 16) | (uint32_t(A[2]) << 8) | A[3];
}

Address WireOrder(uint32_t Host) {
  return {uint8_t(Host >> 24), uint8_t(Host >> 16), uint8_t(Host >> 8), uint8_t(Host)};
}

Address PrefixMask(unsigned Prefix) {
  return WireOrder(Prefix == 0 ? 0 : ~uint32_t(0) << (32 - Prefix));
}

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
    bool Single = Name == "--address" || Name == "--static" || Name == "--dhcp" || Name == "--variables" ||
                  Name == "--dhcp-timeout";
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
  if (Opts->Interface.empty()) {
    *Error = "--iface is required";
    return ParseResult::Error;
  }
  std::vector<std::string> Modes;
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

std::string UsageText() {
  return "usage: ravonet-sim --iface IFNAME ADDRESSING [--mac XX:XX:XX:XX:XX:XX] [--mtu N]\n"
         "                   [--udp-echo PORT]... [--join GROUP]... [--pcap FILE]\n"
         "                   [--duration SECONDS] [--netns NAME] [--quiet]\n"
         "ADDRESSING is one of\n"
         "       --address A.B.C.D/PREFIX [--gateway G]\n"
         "       --static A.B.C.D/PREFIX [--gateway G]... [--dns D]... [--variables FILE]\n"
         "       --dhcp [--dhcp-timeout SECONDS] [--variables FILE]\n"
         "       --variables FILE [--dhcp-timeout SECONDS]\n"
         "\n"
         "Runs the Ravonet IPv4 driver in the host firmware as a network host on the\n"
         "Linux interface IFNAME (through an AF_PACKET socket; needs CAP_NET_RAW).\n"
         "\n"
         "  --iface IFNAME        Linux interface to attach to (e.g. one end of a veth pair)\n"
         "  --netns NAME          open IFNAME inside the named network namespace\n"
         "  --address A/P         fixed station address and prefix length of the tool's child\n"
         "  --static A/P          configure the driver (Config2) with a static address\n"
         "  --dhcp                configure the driver (Config2) for DHCP and wait for a lease\n"
         "  --variables FILE      load the variable store from FILE at start, save it at exit;\n"
         "                        alone, the driver's stored configuration is used\n"
         "  --gateway G           default route through G, on the station's subnet (with\n"
         "                        --static repeatable, as Config2 gateways)\n"
         "  --dns D               DNS server for Config2 (with --static; repeatable)\n"
         "  --dhcp-timeout S      give up when DHCP brings no address in S seconds (default 30)\n"
         "  --mac M               station MAC address (default 02:52:56:00:00:01)\n"
         "  --mtu N               link MTU, 68 to 9000 (default 1500)\n"
         "  --udp-echo PORT       echo UDP datagrams sent to PORT (repeatable)\n"
         "  --join GROUP          join the IPv4 multicast group GROUP (repeatable)\n"
         "  --pcap FILE           write every frame on the link to FILE\n"
         "  --duration SECONDS    stop after SECONDS (default: at SIGINT or SIGTERM)\n"
         "  --quiet               no log line per echoed datagram\n"
         "\n"
         "Exit status: 0 clean stop, 1 run failed or leaked, 2 bad arguments,\n"
         "3 the driver does not support an operation the tool needs.\n";
}

}  // namespace ravosim
