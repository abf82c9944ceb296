// One run of RavonetHost: connects the network controllers so that Ravonet
// and the UDP4 driver above it bind, configures one UDP4 child per echo
// port with the station address (one on a port of its own when there is
// none), joins the groups, answers UDP echo for the given time (ICMP echo
// is Ravonet's own, port unreachable the UDP4 driver's), then destroys the
// children, disconnects and unloads Ravonet and checks that no IPv4, UDP4,
// MNP or ARP child is left. Every step prints one line starting with
// "RavonetHost: "; the last is "RavonetHost: done" on success.
#pragma once

#include "tools/ravonet-host/HostOptions.h"
#include "uefi/Uefi.h"

// Receive tokens kept posted on each child: a burst of datagrams between
// two passes of the loop (a window of a fast sender, 32 datagrams, finds
// a receive for each and nothing waits in the queues below).
inline constexpr UINTN kHostReceiveSlots = 32;
// Echoes in flight at once; a datagram beyond them is counted and dropped.
inline constexpr UINTN kHostTransmitSlots = 16;
// Step of the serving loop (100 ns units, 1 ms): the latency of an echo.
inline constexpr UINT64 kHostStep = 10000;
// Passes of a busy serving loop (one that served datagrams) between two
// looks at the deadline.
inline constexpr UINTN kHostBusyPasses = 64;
// How long the stop waits for echoes still leaving (100 ns units, 1 s).
inline constexpr UINT64 kHostDrainTime = 10000000;

struct HostCounters {
  UINT64 Datagrams;  // delivered to an echo or sink child
  UINT64 Echoed;  // answers sent
  UINT64 EchoBytes;  // their payload bytes
  UINT64 Sunk;  // delivered to a sink child and given back
  UINT64 IcmpErrors;  // receives that reported an ICMP error about an echo
  UINT64 NotSent;  // no slot, no memory, or refused by Transmit
};

// Runs with Options; EFI_SUCCESS when every step succeeded and the stop was
// clean. Counters (optional) receives what was counted.
[[nodiscard]] EFI_STATUS HostRun(const HostOptions *Options, HostCounters *Counters);
