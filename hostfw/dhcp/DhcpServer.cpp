/*
 * Answers DHCP clients on a virtual segment as the script says. Frames from the peer enter
 * OnFrame, which filters and parses them, counts DISCOVER and REQUEST messages and has Answer
 * build and send the reply. A REQUEST can instead be parked in Held, and ReleaseAck sends its
 * answer later.
 */
#include "hostfw/dhcp/DhcpServer.h"

#include "runtime/ByteOrder.h"

namespace hostfw::dhcp {

DhcpServer::DhcpServer(net::Segment &Seg, const Mac &Address, const Ipv4 &Ip, ServerScript Script)
    : Host_(Seg, Address, Ip, "dhcp-server"), Ip_(Ip), Script_(std::move(Script)) {
  Host_.OnFrame([this](net::Peer &, const net::Frame &F) { OnFrame(F); });
}

void DhcpServer::OnFrame(const net::Frame &F) {
  if (F.EtherType() != net::kEtherTypeIpv4) return;
  std::vector<uint8_t> Payload;
  Ipv4 From{};
  if (!UdpPayload(F.Payload(), kClientPort, kServerPort, &Payload, &From)) return;
  std::optional<ParsedMessage> M = ParseMessage(Payload);
  if (!M || M->Op != kBootRequest) return;
  if (M->Type == kDhcpDiscover) {
    DiscoversSeen++;
    // A DISCOVER without a parameter list leaves this empty instead of keeping the list of an
    // earlier one.
    LastParameters.clear();
    for (const auto &O : M->Options) {
      if (O.Code == kOptionParameterList) LastParameters = O.Data;
    }
    if (!Script_.Silent) Answer(*M, kDhcpOffer);
  } else if (M->Type == kDhcpRequest) {
    RequestsSeen++;
    // The REQUEST is already counted here, and one without a server identifier is still answered.
    if (M->ServerId && *M->ServerId != Ip_) return;  // chose another server
    if (Script_.HoldAck) {
      // A later REQUEST replaces the held one, and holding takes precedence over Silent.
      Held = *M;
    } else if (!Script_.Silent) {
      Answer(*M, Script_.Nak ? kDhcpNak : kDhcpAck);
    }
  }
}

bool DhcpServer::ReleaseAck() {
  if (!Held) return false;
  ParsedMessage M = *Held;
  Held.reset();
  // Nak and the lease values are read now, so script changes made while the message was held take
  // effect.
  Answer(M, Script_.Nak ? kDhcpNak : kDhcpAck);
  return true;
}

void DhcpServer::Answer(const ParsedMessage &M, uint8_t Type) {
  MessageBuilder B(kBootReply, M.Xid, M.ClientMac);
  if (M.Broadcast) B.SetBroadcastFlag();
  if (Type != kDhcpNak) {
    B.SetYourAddress(Script_.Offered);
    B.SetServerAddress(Ip_);
  }
  B.Option(kOptionMessageType, {Type});
  B.Option(kOptionServerId, {Ip_.begin(), Ip_.end()});
  if (Type != kDhcpNak) {
    std::vector<uint8_t> Lease(4);
    // Network byte order: 3600 seconds becomes 00 00 0E 10.
    StoreBe32(Lease.data(), Script_.LeaseSeconds);
    B.Option(kOptionLeaseTime, Lease);
    B.Option(kOptionSubnetMask, {Script_.SubnetMask.begin(), Script_.SubnetMask.end()});
    if (Script_.Router) B.Option(kOptionRouter, {Script_.Router->begin(), Script_.Router->end()});
    for (const auto &Dns : Script_.DnsOptions) B.Option(kOptionDns, Dns);
  }
  std::vector<uint8_t> Message = B.Finish();
  // Shape sees the end option and padding too, and may resize the message because the datagram is
  // built afterwards.
  if (Script_.Shape) Script_.Shape(Type, Message);
  // Broadcast when asked to (the client has no address yet), else to the
  // offered address at the client's link address.
  bool ToAll = M.Broadcast || Type == kDhcpNak;
  Ipv4 To = ToAll ? Ipv4{255, 255, 255, 255} : Script_.Offered;
  Mac Link = ToAll ? net::kBroadcastMac : M.ClientMac;
  Host_.SendEthernet(Link, net::kEtherTypeIpv4, net::BuildIpv4Udp(Ip_, To, kServerPort, kClientPort, Message));
}

}  // namespace hostfw::dhcp
