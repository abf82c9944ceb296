#include "ravonet/Ip4CastType.h"

#include "netlib/DxeNetLib.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Service.h"
#include "runtime/List.h"

Ip4CastType HostCastType(Ip4Service *Service, UINT32 Destination, UINT32 Source) {
  Ip4CastType Type = Service->MnpConfig.EnablePromiscuousReceive ? CastPromiscuous : CastNone;
  LIST_FOR_EACH(Entry, &Service->Interfaces) {
    const Ip4Interface *Interface = BASE_CR(Entry, Ip4Interface, Link);
    if (!Interface->Configured) {
      continue;
    }
    // A source that is a broadcast address of the interface is never ours.
    if (InterfaceCastType(Source, Interface) <= CastMulticast) {
      Ip4CastType Class = InterfaceCastType(Destination, Interface);
      if (Class > Type) {
        return Class;
      }
    }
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
