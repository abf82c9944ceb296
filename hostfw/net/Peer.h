// A scripted test peer on a segment: sends raw frames, collects what
// reaches it (the segment is a hub: every frame but its own), waits for
// frames in virtual time and can answer ARP for its own address.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostfw/net/Segment.h"

namespace hostfw::net {

using FramePredicate = std::function<bool(const Frame &)>;

// Predicates for the usual cases.
FramePredicate IsArpRequestFor(const Ipv4 &Target);
FramePredicate IsArpReplyFrom(const Ipv4 &Sender);
FramePredicate HasEtherType(uint16_t Type);
FramePredicate IsFrom(const Mac &Source);

class Peer final : public Port {
 public:
  // Ip all zero: the peer has no address and answers no ARP.
  Peer(Segment &Seg, const Mac &Address, const Ipv4 &Ip = {}, std::string Name = "peer");
  ~Peer() override;
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  const Mac &Address() const { return Mac_; }
  const Ipv4 &Ip() const { return Ip_; }
  // Tags everything the peer sends and accepts only frames of that VLAN.
  void SetVlan(uint16_t VlanId) { Vlan = VlanId; }
  // Answers ARP requests for Ip (on by default when Ip is set).
  void SetAnswerArp(bool On) { AnswerArp = On; }

  void Send(std::vector<uint8_t> Bytes);  // raw frame, padded to the minimum
  void SendEthernet(const Mac &Destination, uint16_t EtherType, const std::vector<uint8_t> &Payload);
  void SendArpRequest(const Ipv4 &Target);
  void SendArpReply(const Mac &To, const Ipv4 &ToIp);
  // A UDP datagram in a well-formed IPv4 packet from this peer.
  void SendUdp(const Mac &Destination, const Ipv4 &To, uint16_t SourcePort, uint16_t DestinationPort,
               const std::vector<uint8_t> &Data);

  // Everything received and not yet taken, oldest first.
  const std::deque<Frame> &Received() const { return Inbox; }
  size_t Count(const FramePredicate &Match) const;
  // Removes and returns the oldest matching frame.
  std::optional<Frame> Take(const FramePredicate &Match);
  // Advances virtual time in Step increments until a matching frame
  // arrives or Timeout has passed.
  std::optional<Frame> WaitFor(const FramePredicate &Match, std::chrono::nanoseconds Timeout,
                               std::chrono::nanoseconds Step = std::chrono::milliseconds(1));
  void Clear() { Inbox.clear(); }

  // Called for every frame that reaches the peer (after the automatic ARP
  // answer); a scripted responder.
  void OnFrame(std::function<void(Peer &Self, const Frame &F)> Handler) { Script = std::move(Handler); }

  void Deliver(const Frame &F) override;
  std::string PortName() const override { return Name; }

 private:
  Segment &Seg;
  Mac Mac_;
  Ipv4 Ip_;
  std::string Name;
  uint16_t Vlan = 0;
  bool AnswerArp;
  std::deque<Frame> Inbox;
  std::function<void(Peer &, const Frame &)> Script;
};

}  // namespace hostfw::net
