/*
 * Lets a test act as a host on the segment. The send helpers wrap a payload layer by layer until
 * Send hands raw bytes to the segment, and arriving frames pass through Deliver into the inbox.
 * Take and WaitFor remove frames from there by predicate, while Count only looks. The ARP answer
 * and the script run inside Deliver, so for a waiting test they act while WaitFor advances virtual
 * time.
 */
#include "hostfw/net/Peer.h"

namespace hostfw::net {

FramePredicate IsArpRequestFor(const Ipv4 &Target) {
  // The address is captured by value, so the predicate may outlive the caller's argument.
  return [Target](const Frame &F) {
    auto P = ParseArp(F);
    return P && P->Operation == kArpOpRequest && P->TargetIp == Target;
  };
}

FramePredicate IsArpReplyFrom(const Ipv4 &Sender) {
  return [Sender](const Frame &F) {
    auto P = ParseArp(F);
    return P && P->Operation == kArpOpReply && P->SenderIp == Sender;
  };
}

FramePredicate HasEtherType(uint16_t Type) {
  return [Type](const Frame &F) { return F.EtherType() == Type; };
}

FramePredicate IsFrom(const Mac &Source) {
  return [Source](const Frame &F) { return F.Source() == Source; };
}

Peer::Peer(Segment &S, const Mac &Address, const Ipv4 &Ip, std::string N)
    : Seg(S), Mac_(Address), Ip_(Ip), Name(std::move(N)), AnswerArp(Ip != Ipv4{}) {
  Seg.Attach(this);
}

// Detach also clears this peer as the sender of frames still in flight, so the queue keeps no
// pointer to it.
Peer::~Peer() { Seg.Detach(this); }

void Peer::Send(std::vector<uint8_t> Bytes) {
  if (Bytes.size() < kMinFrameSize) {
    Bytes.resize(kMinFrameSize, 0);
  }
  Seg.Transmit(this, std::move(Bytes));
}

void Peer::SendEthernet(const Mac &Destination, uint16_t EtherType, const std::vector<uint8_t> &Payload) {
  Send(BuildEthernet(Destination, Mac_, EtherType, Payload, Vlan));
}

void Peer::SendArpRequest(const Ipv4 &Target) {
  ArpPacket P{kArpOpRequest, Mac_, Ip_, kZeroMac, Target};
  SendEthernet(kBroadcastMac, kEtherTypeArp, BuildArp(P));
}

void Peer::SendArpReply(const Mac &To, const Ipv4 &ToIp) {
  ArpPacket P{kArpOpReply, Mac_, Ip_, To, ToIp};
  SendEthernet(To, kEtherTypeArp, BuildArp(P));
}

void Peer::SendUdp(const Mac &Destination, const Ipv4 &To, uint16_t SourcePort, uint16_t DestinationPort,
                   const std::vector<uint8_t> &Data) {
  SendEthernet(Destination, kEtherTypeIpv4, BuildIpv4Udp(Ip_, To, SourcePort, DestinationPort, Data));
}

size_t Peer::Count(const FramePredicate &Match) const {
  size_t N = 0;
  for (const Frame &F : Inbox) {
    N += Match(F) ? 1 : 0;
  }
  return N;
}

std::optional<Frame> Peer::Take(const FramePredicate &Match) {
  for (auto It = Inbox.begin(); It != Inbox.end(); ++It) {
    if (Match(*It)) {
      Frame F = std::move(*It);
      Inbox.erase(It);
      return F;
    }
  }
  return std::nullopt;
}

std::optional<Frame> Peer::WaitFor(const FramePredicate &Match, std::chrono::nanoseconds Timeout,
                                   std::chrono::nanoseconds Step) {
  Firmware &Fw = Seg.Fw();
  // Ticks are 100 ns: a timeout of 1 ms is 1,000,000 ns and gives 10,000 ticks.
  Ticks End = Fw.Now() + static_cast<Ticks>(Timeout.count() / 100);
  for (;;) {
    // The inbox is tried before the clock, so a frame already received is returned even with a
    // zero timeout, and one delivered by the last Advance still counts.
    if (auto F = Take(Match)) {
      return F;
    }
    if (Fw.Now() >= End) {
      return std::nullopt;
    }
    Fw.Advance(Step);
  }
}

void Peer::Deliver(const Frame &F) {
  if (F.VlanId() != Vlan) {
    return;
  }
  if (AnswerArp) {
    auto P = ParseArp(F);
    if (P && P->Operation == kArpOpRequest && P->TargetIp == Ip_) {
      // The reply is only queued here; the segment delivers it in a later poll.
      SendArpReply(P->SenderMac, P->SenderIp);
    }
  }
  // Stored before the script runs, so the script can Take the very frame it is called for.
  Inbox.push_back(F);
  if (Script) {
    Script(*this, F);
  }
}

}  // namespace hostfw::net
