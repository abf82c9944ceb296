// IPv4 datagrams from the link into UDP4 children above Ravonet: the UDP
// header and checksum checks, demultiplexing by port, address, remote and
// filter, the queues and their timeouts, ICMP errors reported to the child
// that sent the quoted datagram, and port unreachable answers.
//
// The board: one controller at 10.0.0.2/24 with Ravonet and NetworkStack
// bound through the driver model, a peer at 10.0.0.1 that answers ARP.
// Children, each with a receive posted (except the queue one):
//   plain     10.0.0.2:5000, broadcasts, member of 239.1.2.3
//   connected 10.0.0.2:5000 (duplicate port) with remote 10.0.0.1:4000,
//             and a datagram to 10.0.0.1:4000 sent
//   any       10.0.0.2:9, any port
//   promisc   10.0.0.2:7, promiscuous
//   dhcp      the all-zero station, port 68, broadcasts
//   queue     10.0.0.2:5001, no receive: datagrams queue up to the bound
//             and expire after 100 ms
// A completed receive is read through and checked: a datagram only for a
// child that asked for it (port, remote, broadcast, group), a fragment
// table that adds up to its length, an error status only without data.
// It is recycled and posted again. Every frame the board sends is checked
// too: a port unreachable only for a datagram sent to 10.0.0.2 alone, with
// a good checksum, never more than the rate limit allows.
//
// Input: records until it ends, each
//   u8   control: bits 0-1 the link destination (0 ours, 1 broadcast,
//        2 the group's multicast address, 3 another host's); bit 2 set
//        keeps the checksums as given, else the IP header checksum and the
//        UDP or ICMP checksum of an unfragmented datagram are filled in;
//        bits 3-7 the virtual time after the frame: 0-23 none, 24-30 that
//        many less 23 times 20 ms, 31 is 300 ms (the queue's datagrams
//        expire, the rate limit refills). An input moves the clock 1 s at
//        most.
//   u16  length of the IP packet (little-endian), cut at the input's end
//        and at the link's MTU
//   the IP packet, the payload of an Ethernet frame from the peer
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "hostfw/netstack/NetworkStack.h"
#include "netlib/NetAddress.h"
#include "runtime/ByteOrder.h"
#include "tests/fuzz/LinkFuzz.h"
#include "tests/fuzz/RavonetBoard.h"
#include "udp4/Udp4Service.h"
#include "uefi/Udp4.h"

namespace {

using hostfw::net::Ipv4;

constexpr const char *kTarget = "udp4_datagrams";
constexpr Ipv4 kPeerIp = {10, 0, 0, 1};
constexpr uint32_t kStation = 0x0A000002;
constexpr uint32_t kGroup = 0xEF010203;  // 239.1.2.3

struct Receiver : fuzz::PostedReceive<EFI_UDP4_PROTOCOL, EFI_UDP4_COMPLETION_TOKEN> {
  EFI_UDP4_CONFIG_DATA Config{};
  bool Joined = false;
  bool Receives = true;
};

EFI_UDP4_CONFIG_DATA Config(uint32_t Station, uint16_t Port) {
  EFI_UDP4_CONFIG_DATA C{};
  C.StationAddress = Ip4AddressFromHost(Station);
  C.SubnetMask = Ip4AddressFromHost(Station == 0 ? 0 : 0xFFFFFF00u);
  C.StationPort = Port;
  C.TimeToLive = 64;
  return C;
}

// A datagram reaches a child that asked for it, and no other.
void CheckWanted(const Receiver &R, const EFI_UDP4_RECEIVE_DATA *Rx) {
  const EFI_UDP4_CONFIG_DATA &C = R.Config;
  if (C.AcceptPromiscuous) {
    return;
  }
  const EFI_UDP4_SESSION_DATA &S = Rx->UdpSession;
  uint32_t To = Ip4AddressToHost(S.DestinationAddress);
  uint32_t Remote = Ip4AddressToHost(C.RemoteAddress);
  bool Broadcast = To == 0xFFFFFFFFu || (C.StationPort != 68 && To == 0x0A0000FFu);
  bool Ok = (C.AcceptAnyPort || S.DestinationPort == C.StationPort) &&
            (Remote == 0 || Remote == Ip4AddressToHost(S.SourceAddress)) &&
            (C.RemotePort == 0 || C.RemotePort == S.SourcePort) &&
            (Broadcast ? C.AcceptBroadcast != 0
             : (To >> 28) == 0xE
                 ? R.Joined && To == kGroup
                 : Ip4AddressToHost(C.StationAddress) == 0 || To == kStation);
  if (!Ok) {
    fuzz::Finding(kTarget, "a child received a datagram it did not ask for");
  }
  fuzz::CheckFragments(kTarget, Rx);
}

class Datagrams {
 public:
  Datagrams() : Board(kTarget) {
    if (hostfw::StartNetworkStack(*Board.Fw, &Stack) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "NetworkStack does not start");
    }
    Nic = Board.AddController(fuzz::kNicMac);
    Board.AddPeer(fuzz::kPeerMac, kPeerIp);
    VOID *Interface = nullptr;
    if (Board.BS()->ConnectController(Nic->Handle(), nullptr, nullptr, TRUE) != EFI_SUCCESS ||
        Board.BS()->HandleProtocol(Nic->Handle(), &gEfiUdp4ServiceBindingProtocolGuid, &Interface) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the controller does not start");
    }
    Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
    EFI_UDP4_CONFIG_DATA Plain = Config(kStation, 5000);
    Plain.AcceptBroadcast = TRUE;
    EFI_UDP4_CONFIG_DATA Connected = Config(kStation, 5000);
    Connected.AllowDuplicatePort = TRUE;
    Connected.RemoteAddress = Ip4AddressFromHost(0x0A000001);
    Connected.RemotePort = 4000;
    EFI_UDP4_CONFIG_DATA Any = Config(kStation, 9);
    Any.AcceptAnyPort = TRUE;
    EFI_UDP4_CONFIG_DATA Promisc = Config(kStation, 7);
    Promisc.AcceptPromiscuous = TRUE;
    EFI_UDP4_CONFIG_DATA Dhcp = Config(0, 68);
    Dhcp.AcceptBroadcast = TRUE;
    EFI_UDP4_CONFIG_DATA Queue = Config(kStation, 5001);
    Queue.ReceiveTimeout = 100000;
    for (const EFI_UDP4_CONFIG_DATA &C : {Plain, Connected, Any, Promisc, Dhcp, Queue}) {
      Add(C);
    }
    Children.back()->Receives = false;
    EFI_IPv4_ADDRESS Group = Ip4AddressFromHost(kGroup);
    if (Children[0]->Child->Groups(Children[0]->Child, TRUE, &Group) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the group cannot be joined");
    }
    Children[0]->Joined = true;
    for (auto &R : Children) {
      if (R->Receives) {
        R->Post();
      }
    }
    SendFromConnected();
    Settle();
  }

  void Run(fuzz::Input &In) {
    fuzz::FeedRecords(
        In, *Board.Fw, *Board.Peers[0], true, &TimeLeft,
        [](unsigned Wait) { return std::chrono::milliseconds(Wait == 31 ? 300 : Wait >= 24 ? 20 * (Wait - 23) : 0); },
        [this] { Settle(); });
  }

  void End() {
    fuzz::DestroyReceivers(Board.BS(), Binding, kTarget, Children, [this] { Settle(); });
    if (SentToken.Status == EFI_NOT_READY) {
      fuzz::Finding(kTarget, "the transmit token was not completed when its child went");
    }
    (void)Board.BS()->CloseEvent(SentToken.Event);
    if (Board.BS()->UnloadImage(Stack) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "NetworkStack does not unload");
    }
    Board.Shutdown();
  }

 private:
  void Add(const EFI_UDP4_CONFIG_DATA &C) {
    Children.push_back(fuzz::MakeReceiver<Receiver>(Board.BS(), Binding, gEfiUdp4ProtocolGuid, kTarget, C));
  }

  // A datagram from the connected child: an ICMP error quoting it comes
  // back to that child.
  void SendFromConnected() {
    static const uint8_t kData[6] = {'q', 'u', 'o', 't', 'e', 'd'};
    SentData = {};
    SentData.DataLength = sizeof(kData);
    SentData.FragmentCount = 1;
    SentData.FragmentTable[0].FragmentLength = sizeof(kData);
    SentData.FragmentTable[0].FragmentBuffer = const_cast<uint8_t *>(kData);
    SentToken.Packet.TxData = &SentData;
    EFI_UDP4_PROTOCOL *Udp4 = Children[1]->Child;
    if (Board.BS()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &SentToken.Event) != EFI_SUCCESS ||
        Udp4->Transmit(Udp4, &SentToken) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the connected child cannot send");
    }
    fuzz::AwaitSent(*Board.Fw, kTarget, SentToken.Status, "the connected child's datagram was not sent");
  }

  // What the board sent: a port unreachable answers a datagram sent to
  // 10.0.0.2 alone, with its checksum right, within the rate limit.
  void CheckSent() {
    hostfw::net::Peer &Peer = *Board.Peers[0];
    for (const hostfw::net::Frame &F : Peer.Received()) {
      std::vector<uint8_t> P = F.Payload();
      if (F.EtherType() != hostfw::net::kEtherTypeIpv4 || P.size() < 20 || P[9] != 1) {
        continue;
      }
      size_t HeadLen = (P[0] & 0x0F) * 4u;
      size_t Total = LoadBe16(&P[2]);
      if (Total > P.size() || Total < HeadLen + 8 + 20 || P[HeadLen] != 3 || P[HeadLen + 1] != 3) {
        continue;
      }
      if (hostfw::net::InternetChecksum(P.data() + HeadLen, Total - HeadLen) != 0) {
        fuzz::Finding(kTarget, "a port unreachable with a wrong checksum");
      }
      const uint8_t *Quoted = P.data() + HeadLen + 8;
      uint32_t QuotedTo = LoadBe32(Quoted + 16);
      if (QuotedTo != kStation || (Quoted[6] & 0x1F) != 0 || Quoted[7] != 0) {
        fuzz::Finding(kTarget, "a port unreachable for a datagram not for this host alone");
      }
      Unreachables++;
    }
    Peer.Clear();
    // The burst, then one per 100 ms of the 1 s an input runs and the
    // board's own start.
    if (Unreachables > kUdp4IcmpBurst + 12) {
      fuzz::Finding(kTarget, "more port unreachable messages than the rate limit allows");
    }
  }

  void Settle() {
    fuzz::SettleReceives(*Board.Fw, kTarget, Children, std::chrono::milliseconds(1), [this](Receiver &R) {
      EFI_UDP4_RECEIVE_DATA *Rx = R.Token.Packet.RxData;
      if (R.Token.Status == EFI_SUCCESS) {
        if (Rx == nullptr) {
          fuzz::Finding(kTarget, "a receive completed with success and no data");
        }
        CheckWanted(R, Rx);
        (void)Board.BS()->SignalEvent(Rx->RecycleSignal);
      } else if (Rx != nullptr) {
        fuzz::Finding(kTarget, "a receive that reports an error carries data");
      }
    });
    CheckSent();
  }

  fuzz::RavonetBoard Board;
  EFI_HANDLE Stack = nullptr;
  hostfw::net::Controller *Nic = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  std::vector<std::unique_ptr<Receiver>> Children;
  EFI_UDP4_COMPLETION_TOKEN SentToken{};
  EFI_UDP4_TRANSMIT_DATA SentData{};
  std::chrono::milliseconds TimeLeft{1000};
  size_t Unreachables = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  return fuzz::RunInput<Datagrams>(Data, Size);
}
