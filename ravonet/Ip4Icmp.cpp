#include "ravonet/Ip4Icmp.h"

#include "netlib/NetAddress.h"
#include "netlib/NetBufferOps.h"
#include "netlib/NetChecksum.h"
#include "ravonet/Ip4CastType.h"
#include "ravonet/Ip4Instance.h"
#include "ravonet/Ip4Output.h"
#include "ravonet/Ip4Route.h"
#include "ravonet/Ip4Service.h"
#include "runtime/ByteOrder.h"
#include "runtime/List.h"
#include "runtime/Memory.h"

constinit const Ip4IcmpClass gIp4IcmpClass[kIcmpLastType + 1] = {
    {0, IcmpQueryMessage},     // echo reply
    {1, IcmpInvalidMessage},
    {2, IcmpInvalidMessage},
    {3, IcmpErrorMessage},     // destination unreachable
    {4, IcmpErrorMessage},     // source quench
    {5, IcmpErrorMessage},     // redirect
    {6, IcmpInvalidMessage},
    {7, IcmpInvalidMessage},
    {8, IcmpQueryMessage},     // echo request
    {9, IcmpInvalidMessage},
    {10, IcmpInvalidMessage},
    {11, IcmpErrorMessage},    // time exceeded
    {12, IcmpErrorMessage},    // parameter problem
    {13, IcmpQueryMessage},    // timestamp
    {14, IcmpInvalidMessage},
    {15, IcmpQueryMessage},    // information request
    {16, IcmpQueryMessage},    // information reply
};

namespace {

EFI_STATUS Drop(NetBuffer *Packet) {
  NetBufferRelease(Packet);
  return EFI_INVALID_PARAMETER;
}

}  // namespace

EFI_STATUS Ip4IcmpInput(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet) {
  if (Packet->TotalSize < sizeof(Ip4IcmpHead)) {
    return Drop(Packet);
  }
  Ip4IcmpHead Icmp;
  (void)NetBufferCopy(Packet, 0, sizeof(Icmp), reinterpret_cast<UINT8 *>(&Icmp));
  if (Icmp.Type > kIcmpLastType) {
    return Drop(Packet);
  }
  // A zero checksum field is taken unverified.
  if (Icmp.Checksum != 0 && static_cast<UINT16>(~NetBufferChecksum(Packet)) != 0) {
    return Drop(Packet);
  }
  switch (gIp4IcmpClass[Icmp.Type].Class) {
    case IcmpErrorMessage:
      return Ip4IcmpErrorInput(Service, Head, Packet);
    case IcmpQueryMessage:
      return Ip4IcmpQueryInput(Service, Head, Packet);
    default:
      return Drop(Packet);
  }
}

EFI_STATUS Ip4IcmpErrorInput(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet) {
  if (Packet->TotalSize < sizeof(Ip4IcmpErrorHead)) {
    return Drop(Packet);
  }
  Ip4IcmpErrorHead Icmp;
  (void)NetBufferCopy(Packet, 0, sizeof(Icmp), reinterpret_cast<UINT8 *>(&Icmp));
  if (Icmp.Head.Type == kIcmpRedirect) {
    return Ip4IcmpRedirectInput(Service, Head, Packet, &Icmp);
  }
  // Instances take it by the protocol of the quoted header.
  Ip4GetClipInfo(Packet)->Status = EFI_ICMP_ERROR;
  return Ip4DeliverToInstances(Service, Head, Packet, nullptr, 0);
}

EFI_STATUS Ip4IcmpRedirectInput(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet,
                                const Ip4IcmpErrorHead *Icmp) {
  // The quoted datagram is one of ours: its source names the interface the
  // redirect is about.
  Ip4Interface *Interface = FindInterfaceByAddress(Service, Ip4AddressToHost(Icmp->IpHead.SourceAddress));
  UINT32 Gateway = NTOHL(Icmp->Fourth);
  // The new gateway must be a host of the network the redirect came from;
  // a broadcast, network or own address would send our traffic nowhere.
  if (Interface == nullptr || ((Gateway ^ Interface->Address) & Interface->SubnetMask) != 0 ||
      !IsUnicastAddress(Gateway, Interface->SubnetMask) || Gateway == Interface->Address) {
    return Drop(Packet);
  }

  UINT32 Dst = Ip4AddressToHost(Icmp->IpHead.DestinationAddress);
  UINT32 Src = Ip4AddressToHost(Icmp->IpHead.SourceAddress);
  // Only the router we use for that destination may move it elsewhere.
  LIST_FOR_EACH(Entry, &Interface->IpInstances) {
    Ip4Instance *IpInstance = BASE_CR(Entry, Ip4Instance, InterfaceLink);
    if (IpInstance->InstanceRoutes == nullptr) {
      continue;
    }
    Ip4RouteCacheEntry *CacheEntry = Ip4RouteCacheFind(IpInstance->InstanceRoutes, Dst, Src);
    if (CacheEntry != nullptr) {
      if (CacheEntry->NextHop == Head->SourceAddress) {
        CacheEntry->NextHop = Gateway;
      }
      Ip4RouteCacheEntryRelease(CacheEntry);
    }
  }
  NetBufferRelease(Packet);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4IcmpQueryInput(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet) {
  if (Packet->TotalSize < sizeof(Ip4IcmpQueryHead)) {
    return Drop(Packet);
  }
  Ip4IcmpQueryHead Icmp;
  (void)NetBufferCopy(Packet, 0, sizeof(Icmp), reinterpret_cast<UINT8 *>(&Icmp));
  if (Icmp.Head.Type == kIcmpEchoRequest) {
    return Ip4IcmpEchoReply(Service, Head, Packet);
  }
  return Ip4DeliverToInstances(Service, Head, Packet, nullptr, 0);
}

EFI_STATUS Ip4IcmpEchoReply(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet) {
  // The request may share its storage with the link: reply from a copy.
  NetBuffer *Reply = NetBufferDuplicate(Packet, nullptr, kIp4HeadRoom);
  if (Reply == nullptr) {
    NetBufferRelease(Packet);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Message = NetBufferGetByte(Reply, 0, nullptr);
  auto *Icmp = reinterpret_cast<Ip4IcmpHead *>(Message);
  Icmp->Type = kIcmpEchoReply;
  Icmp->Checksum = 0;
  Icmp->Checksum = static_cast<UINT16>(~NetBlockChecksum(Message, Reply->TotalSize));

  Ip4Head ReplyHead;
  ZeroMem(&ReplyHead, sizeof(ReplyHead));
  ReplyHead.TypeOfService = 0;
  ReplyHead.Fragmentation = 0;
  ReplyHead.TimeToLive = 64;
  ReplyHead.Protocol = kIp4ProtocolIcmp;
  ReplyHead.SourceAddress = 0;
  ReplyHead.DestinationAddress = Head->SourceAddress;

  // A requester on the link of one of our interfaces is its own next hop:
  // the service's routes know only the default interface's network, not
  // those of the fixed-address interfaces.
  UINT32 Gateway = FindInterfaceBySubnet(Service, Head->SourceAddress) != nullptr ? Head->SourceAddress : 0;
  EFI_STATUS Status =
      Ip4OutputPacket(Service, nullptr, Reply, &ReplyHead, nullptr, 0, Gateway, Ip4SystemPacketSent, nullptr);
  if (EFI_ERROR(Status)) {
    NetBufferRelease(Reply);
  }
  NetBufferRelease(Packet);
  return Status;
}
