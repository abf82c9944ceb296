// How a destination address relates to this host (its cast type), and the
// lookups of a service's interfaces by address and subnet. Addresses in
// host order; only configured interfaces take part in lookups.
#pragma once

#include "ravonet/Ip4If.h"
#include "uefi/Base.h"

struct Ip4Service;

// A larger value is a wider broadcast, and 4 and above count as broadcast.
enum Ip4CastType : INTN {
  CastNone = 0,
  CastPromiscuous = 1,
  CastLocalHost = 2,
  CastMulticast = 3,
  CastLocalBroadcast = 4,
  CastSubnetBroadcast = 5,
  CastNetBroadcast = 6,
};

// What Address is to Interface alone: its own address or one of its two
// broadcasts, else CastNone. Inline: every datagram asks it.
inline Ip4CastType InterfaceCastType(UINT32 Address, const Ip4Interface *Interface) {
  if (Address == Interface->Address) {
    return CastLocalHost;
  }
  if (Address == Interface->SubnetBroadcast) {
    return CastSubnetBroadcast;
  }
  if (Address == Interface->NetBroadcast) {
    return CastNetBroadcast;
  }
  return CastNone;
}
Ip4CastType HostCastType(Ip4Service *Service, UINT32 Destination, UINT32 Source);
// HostCastType of a received datagram, or CastNone when its source is one
// no host may send from: a broadcast (limited, or directed to one of our
// subnets), a multicast group, or an address of ours.
Ip4CastType ReceivedCastType(Ip4Service *Service, UINT32 Destination, UINT32 Source);
Ip4Interface *FindInterfaceByAddress(Ip4Service *Service, UINT32 Address);
Ip4Interface *FindInterfaceBySubnet(Ip4Service *Service, UINT32 Address);
Ip4Interface *FindInterfaceExact(Ip4Service *Service, UINT32 Address, UINT32 SubnetMask);
