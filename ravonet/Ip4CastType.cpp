#include "ravonet/Ip4CastType.h"

#include "netlib/DxeNetLib.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Service.h"
#include "runtime/List.h"

Ip4CastType InterfaceCastType(UINT32 Address, const Ip4Interface *Interface) {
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

Ip4Interface *FindInterfaceByAddress(Ip4Service *Service, UINT32 Address) {
  LIST_FOR_EACH(Entry, &Service->Interfaces) {
    Ip4Interface *Interface = BASE_CR(Entry, Ip4Interface, Link);
    if (Interface->Configured && Interface->Address == Address) {
      return Interface;
    }
  }
  return nullptr;
}

Ip4Interface *FindInterfaceBySubnet(Ip4Service *Service, UINT32 Address) {
  LIST_FOR_EACH(Entry, &Service->Interfaces) {
    Ip4Interface *Interface = BASE_CR(Entry, Ip4Interface, Link);
    if (Interface->Configured && ((Address ^ Interface->Address) & Interface->SubnetMask) == 0) {
      return Interface;
    }
  }
  return nullptr;
}

Ip4Interface *FindInterfaceExact(Ip4Service *Service, UINT32 Address, UINT32 SubnetMask) {
  LIST_FOR_EACH(Entry, &Service->Interfaces) {
    Ip4Interface *Interface = BASE_CR(Entry, Ip4Interface, Link);
    if (Interface->Configured && Interface->Address == Address && Interface->SubnetMask == SubnetMask) {
      return Interface;
    }
  }
  return nullptr;
}
