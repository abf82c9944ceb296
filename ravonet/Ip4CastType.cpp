#include "ravonet/Ip4CastType.h"

#include "netlib/NetAddress.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Service.h"
#include "runtime/List.h"

// HostCastType, and with Received CastNone for a source no host may send
// from (RFC 1122 3.2.1.3): a broadcast, limited or directed to a subnet of
// ours, a multicast group, or our own address. One walk over the
// interfaces for both.
template <bool Received>
static Ip4CastType CastTypeOf(Ip4Service *Service, UINT32 Destination, UINT32 Source) {
  if (Received && (Source == kIp4AllOnes || AddressClass(Source) == NetClassD)) {
    return CastNone;
  }
  Ip4CastType Type = Service->MnpConfig.EnablePromiscuousReceive ? CastPromiscuous : CastNone;
  Ip4CastType Found = CastNone;
  LIST_FOR_EACH(Entry, &Service->Interfaces) {
    const Ip4Interface *Interface = BASE_CR(Entry, Ip4Interface, Link);
    if (!Interface->Configured) {
      continue;
    }
    Ip4CastType FromSource = InterfaceCastType(Source, Interface);
    if (Received && FromSource != CastNone && Interface->Address != 0) {
      return CastNone;
    }
    // A source that is a broadcast address of the interface is never ours.
    if (Found == CastNone && FromSource <= CastMulticast) {
      Ip4CastType Class = InterfaceCastType(Destination, Interface);
      if (Class > Type) {
        if (!Received) {
          return Class;
        }
        Found = Class;  // the other interfaces may still refuse the source
      }
    }
  }
  if (Found != CastNone) {
    return Found;
  }
  if (Destination == kIp4AllOnes) {
    Ip4Interface *Interface = FindInterfaceBySubnet(Service, Source);
    if (Interface != nullptr && InterfaceCastType(Source, Interface) <= CastMulticast) {
      Type = CastLocalBroadcast;
    }
  } else if (AddressClass(Destination) == NetClassD) {
    if (Ip4IgmpFindGroup(&Service->IgmpState, Destination) != nullptr) {
      Type = CastMulticast;
    }
  }
  return Type;
}

Ip4CastType HostCastType(Ip4Service *Service, UINT32 Destination, UINT32 Source) {
  return CastTypeOf<false>(Service, Destination, Source);
}

Ip4CastType ReceivedCastType(Ip4Service *Service, UINT32 Destination, UINT32 Source) {
  return CastTypeOf<true>(Service, Destination, Source);
}

namespace {

// The first configured interface of Service that Match accepts, or null.
template <typename F>
Ip4Interface *FirstInterface(Ip4Service *Service, F Match) {
  LIST_FOR_EACH(Entry, &Service->Interfaces) {
    Ip4Interface *Interface = BASE_CR(Entry, Ip4Interface, Link);
    if (Interface->Configured && Match(Interface)) {
      return Interface;
    }
  }
  return nullptr;
}

}  // namespace

Ip4Interface *FindInterfaceByAddress(Ip4Service *Service, UINT32 Address) {
  return FirstInterface(Service, [Address](const Ip4Interface *I) { return I->Address == Address; });
}

Ip4Interface *FindInterfaceBySubnet(Ip4Service *Service, UINT32 Address) {
  return FirstInterface(Service,
                        [Address](const Ip4Interface *I) { return ((Address ^ I->Address) & I->SubnetMask) == 0; });
}

Ip4Interface *FindInterfaceExact(Ip4Service *Service, UINT32 Address, UINT32 SubnetMask) {
  return FirstInterface(Service, [Address, SubnetMask](const Ip4Interface *I) {
    return I->Address == Address && I->SubnetMask == SubnetMask;
  });
}
