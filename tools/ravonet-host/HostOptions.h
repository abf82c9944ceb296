// The load options of RavonetHost.efi:
//
//   ADDRESSING [--udp-echo PORT]... [--udp-sink PORT]... [--join GROUP]...
//   [--seconds N] | --help
//   ADDRESSING: --address A.B.C.D/P [--gateway G]
//             | --dhcp [--dhcp-timeout S] | --stored [--dhcp-timeout S]
//
// Words are separated by spaces; "--name=value" is the same as "--name
// value". A first word that is not an option is the program's name (a
// shell passes it) and is skipped. Everything is checked before the
// network is touched.
#pragma once

#include "uefi/Base.h"

inline constexpr UINTN kHostMaxEchoPorts = 8;
inline constexpr UINTN kHostMaxGroups = 8;
inline constexpr UINT32 kHostDefaultSeconds = 60;
inline constexpr UINT32 kHostMaxSeconds = 24 * 3600;
// How long --dhcp and --stored wait for the controller's address.
inline constexpr UINT32 kHostDefaultAddressWait = 30;
inline constexpr UINT32 kHostMaxAddressWait = 3600;
// Room for a message of HostParseOptions, in characters.
inline constexpr UINTN kHostErrorLength = 160;

// How the station gets its address.
enum HostAddressing : UINT32 {
  HostAddressingNone = 0,  // not given yet
  HostAddressingFixed,  // --address on the host's own children
  HostAddressingDhcp,  // --dhcp: Config2's policy set to DHCP, the children on the default address
  HostAddressingStored,  // --stored: Config2 as the controller's stored configuration left it
};

struct HostOptions {
  BOOLEAN Help;  // --help: the usage text and nothing else
  HostAddressing Addressing;
  UINT8 Address[4];  // network order
  UINT32 Prefix;
  BOOLEAN HaveGateway;
  UINT8 Gateway[4];
  UINT16 EchoPorts[kHostMaxEchoPorts];
  UINTN EchoPortCount;
  // Ports whose datagrams are counted and given back unanswered; with the
  // echo ports at most kHostMaxEchoPorts.
  UINT16 SinkPorts[kHostMaxEchoPorts];
  UINTN SinkPortCount;
  UINT8 Groups[kHostMaxGroups][4];
  UINTN GroupCount;
  UINT32 Seconds;
  UINT32 AddressWait;  // --dhcp-timeout, seconds
};

// Parses the Length characters of Text (a NUL ends them earlier). On
// failure EFI_INVALID_PARAMETER with the reason in Error (kHostErrorLength
// characters).
[[nodiscard]] EFI_STATUS HostParseOptions(const CHAR16 *Text, UINTN Length, HostOptions *Options, CHAR16 *Error);

// The usage text, one line per option.
extern const CHAR16 *const kHostUsage;

// The subnet mask of a prefix length (0..32), network order.
VOID HostPrefixMask(UINT32 Prefix, UINT8 *Mask);
