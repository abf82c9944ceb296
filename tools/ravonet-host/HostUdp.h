// The UDP the host speaks itself over its IPv4 child: checking a received
// datagram and turning it into its echo.
#pragma once

#include "uefi/Base.h"

inline constexpr UINTN kUdpHeaderSize = 8;
inline constexpr UINT8 kIpProtocolUdp = 17;

enum class UdpVerdict { Good, Short, BadLength, BadChecksum };

// Checks the UDP datagram in Data (the IPv4 payload, Size bytes) sent from
// Source to Destination (network order). Good: *Length is the UDP length
// (header included), which may be less than Size.
UdpVerdict UdpCheck(const UINT8 *Source, const UINT8 *Destination, const UINT8 *Data, UINTN Size, UINTN *Length);

// Turns the checked datagram (Length bytes) into its answer in place: ports
// swapped, checksum for the way back from Local to Remote.
VOID UdpMakeEcho(const UINT8 *Local, const UINT8 *Remote, UINT8 *Data, UINTN Length);

UINT16 UdpSourcePort(const UINT8 *Data);
UINT16 UdpDestinationPort(const UINT8 *Data);
