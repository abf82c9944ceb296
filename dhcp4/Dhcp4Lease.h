// What the client reads from a server's message and what it takes on
// trust: nothing. An offer or acknowledgement is usable only when its
// address is a unicast host address of the subnet its mask describes, the
// mask is a contiguous prefix, the server names itself with a unicast
// address and the lease is readable and not zero. A router outside the
// subnet, or a router list whose length is not a multiple of four, is
// ignored rather than refused: the address is still usable on the link.
//
// An option may appear several times; as RFC 3396 has it, the client joins
// the pieces, so a repeated fixed-size option has a wrong length and is
// refused like any other unreadable value.
#pragma once

#include "uefi/Dhcp4.h"

// A lease with this value never ends (RFC 2132).
inline constexpr UINT32 kDhcp4InfiniteLease = 0xFFFFFFFF;
// Routers of option 3 read; the first usable one is taken.
inline constexpr UINT32 kDhcp4RouterSlots = 8;

// The fields of a server's message the client acts on, host byte order.
// Each Has flag says the option was there with a readable value.
struct Dhcp4ServerMessage {
  UINT8 Type;  // option 53, 0 when missing or unreadable
  UINT32 YourAddress;
  BOOLEAN HasServerId;
  UINT32 ServerId;
  BOOLEAN HasMask;
  UINT32 Mask;
  BOOLEAN HasLease;
  UINT32 Lease;
  BOOLEAN HasT1;
  UINT32 T1;
  BOOLEAN HasT2;
  UINT32 T2;
  UINT32 RouterCount;  // readable routers kept, at most kDhcp4RouterSlots
  UINT32 Routers[kDhcp4RouterSlots];
  // Options present whose joined value was unreadable (bit per field
  // below), so that a check can tell "missing" from "broken".
  UINT32 Unreadable;
};

inline constexpr UINT32 kDhcp4UnreadableServerId = 1u << 0;
inline constexpr UINT32 kDhcp4UnreadableMask = 1u << 1;
inline constexpr UINT32 kDhcp4UnreadableLease = 1u << 2;

// Why a lease-bearing message was refused.
enum Dhcp4Refusal : UINT32 {
  Dhcp4Accepted = 0,
  Dhcp4RefusedServerId,  // missing, unreadable, or not a unicast address
  Dhcp4RefusedAddress,   // 0, broadcast, multicast, class E, 0/8, 127/8, or the subnet's own or broadcast address
  Dhcp4RefusedMask,      // unreadable, or not a contiguous prefix of 1 to 30 bits
  Dhcp4RefusedLease,     // unreadable or zero
};

// A lease the client may take, host byte order; times in seconds from the
// acknowledgement, all kDhcp4InfiniteLease for a lease that never ends.
struct Dhcp4Lease {
  UINT32 ClientAddress;
  UINT32 SubnetMask;
  UINT32 Router;  // 0: none usable
  UINT32 ServerId;
  UINT32 LeaseTime;
  UINT32 T1;
  UINT32 T2;
};

// Reads Message's header and options. EFI_INVALID_PARAMETER for a packet
// that is not well-formed (Dhcp4Option.h).
[[nodiscard]] EFI_STATUS Dhcp4ReadServerMessage(EFI_DHCP4_PACKET *Packet, Dhcp4ServerMessage *Message);

// Checks an offer or acknowledgement and, when it is usable, fills *Lease.
// A missing mask means the classful one; a missing lease time means a
// lease that never ends; T1 and T2 are the server's when 0 < T1 < T2 <
// lease, else half and seven eighths of the lease.
Dhcp4Refusal Dhcp4CheckLease(const Dhcp4ServerMessage *Message, Dhcp4Lease *Lease);

// A short name of a refusal for the debug log and test messages.
const CHAR8 *Dhcp4RefusalName(Dhcp4Refusal Refusal);
