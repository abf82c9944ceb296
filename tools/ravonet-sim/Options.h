// The command line of ravonet-sim: parsing and checking, with the usage
// text. Everything that can be checked without the network is checked
// here, so that a bad argument fails before anything is opened.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostfw/net/Frame.h"

namespace ravosim {

using Address = hostfw::net::Ipv4;  // wire order
using MacAddress = hostfw::net::Mac;

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the run failed: no interface, no rights, driver error, leak
inline constexpr int kExitUsage = 2;    // bad arguments
// The driver answered EFI_UNSUPPORTED to a call the tool needs.
inline constexpr int kExitUnsupported = 3;

// How the station address is obtained: a fixed-address child (--address),
// or the driver's own configuration through Config2 (--static, --dhcp, or
// what --variables stored), used by a default-address child.
enum class AddressMode { Fixed, Static, Dhcp, Stored };

struct SimOptions {
  bool Setup = false;  // --setup: the setup form in the terminal instead of a run
  std::string Interface;
  std::string Netns;  // open Interface inside this network namespace
  AddressMode Mode = AddressMode::Fixed;
  Address Station{};  // --address or --static
  unsigned Prefix = 0;
  // Default routes: one through Routes() with --address, Config2 gateways
  // with --static.
  std::vector<Address> Gateways;
  std::vector<Address> DnsServers;  // --static only
  std::string VariableFile;         // empty: nothing kept between runs
  double DhcpTimeoutSeconds = 30;
  MacAddress Mac = {0x02, 0x52, 0x56, 0x00, 0x00, 0x01};
  uint32_t Mtu = 1500;
  std::vector<uint16_t> EchoPorts;
  std::vector<Address> Groups;
  std::string PcapFile;
  double DurationSeconds = 0;  // 0: until a signal
  bool Quiet = false;          // no line per echoed datagram
};

enum class ParseResult { Run, Help, Error };

// Parses argv into *Opts; on Error the message is in *Error.
ParseResult ParseOptions(int Argc, char **Argv, SimOptions *Opts, std::string *Error);
// The --help text with its descriptions wrapped to Width columns.
std::string UsageText(size_t Width);
// The width of the terminal on stdout, else COLUMNS, else 80.
size_t HelpWidth();

// Strict dotted-quad parser: four decimal numbers 0..255, nothing else.
std::optional<Address> ParseAddress(const std::string &Text);
inline std::string AddressText(const Address &A) { return hostfw::net::Ipv4Text(A); }
using hostfw::net::MacText;
uint32_t HostOrder(const Address &A);
Address WireOrder(uint32_t Host);
Address PrefixMask(unsigned Prefix);

}  // namespace ravosim
