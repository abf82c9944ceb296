// Frames from the link into a configured IPv4 service with several
// children: header and option validation, reassembly, ICMP (echo, errors,
// redirects), IGMP queries and delivery.
//
// The board: one controller whose service has two interfaces, 10.0.0.2/24
// and 10.0.1.2/24, and a peer at 10.0.0.1 that answers ARP. Children:
//   udp      10.0.0.2, protocol 17, broadcast, ICMP errors, member of
//            239.1.2.3, a default route via the peer, and one datagram
//            sent through it to 192.168.5.5 (a route cache entry that
//            redirects can change)
//   promisc  10.0.0.2, any protocol, promiscuous, broadcast, ICMP errors,
//            member of 239.4.5.6
//   raw      10.0.0.2, raw data, any protocol
//   second   10.0.1.2, protocol 1, ICMP errors, a receive timeout so that
//            queued datagrams expire
// Each has a receive posted; a completed one is read through, checked to
// be addressed to its child (no datagram for another host or an unjoined
// group reaches a child that is not promiscuous), recycled and posted
// again.
//
// Input: records until it ends, each
//   u8   control: bits 0-1 the link destination (0 ours, 1 broadcast,
//        2 the group's multicast address, 3 another host's, which only
//        promiscuous reception takes); bit 2 set keeps the checksums as
//        given, else the IP header checksum and the ICMP or IGMP checksum
//        of an unfragmented datagram are filled in; bits 3-7 the virtual
//        time after the frame: 0-23 none (frames in a burst), 24-29 that
//        many less 23 times 50 ms, 30 is 1 s (the second child's queued
//        datagrams expire), 31 is 2 s (IGMP delays of queries up to 2 s
//        run out). An input moves the clock 2 s at most, since simulated
//        time is not free (the link is polled every millisecond); the
//        reassembly lifetime of 120 s and ARP's give-up after 3 s are left
//        to the unit tests (reassembly's bound drops entries the same way).
//   u16  length of the IP packet (little-endian), cut at the input's end
//        and at the link's MTU
//   the IP packet, the payload of an Ethernet frame from the peer
// Frames go in as the input has them, so fragments overlap, repeat and
// arrive out of order.
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "netlib/NetAddress.h"
#include "runtime/ByteOrder.h"
#include "tests/fuzz/LinkFuzz.h"
#include "tests/fuzz/RavonetBoard.h"

namespace {

using hostfw::net::Ipv4;

constexpr const char *kTarget = "frames";
constexpr Ipv4 kPeerIp = {10, 0, 0, 1};
constexpr Ipv4 kGroup = {239, 1, 2, 3};         // the udp child's
constexpr Ipv4 kOtherGroup = {239, 4, 5, 6};    // the promiscuous child's

EFI_IPv4_ADDRESS Address(uint8_t A, uint8_t B, uint8_t C, uint8_t D) { return EFI_IPv4_ADDRESS{{A, B, C, D}}; }

// One child with one receive token kept posted.
struct Receiver : fuzz::PostedReceive<EFI_IP4_PROTOCOL, EFI_IP4_COMPLETION_TOKEN> {
  EFI_IP4_CONFIG_DATA Config{};
  uint32_t Joined = 0;  // the group joined, host order
};

// A child that did not ask for promiscuous reception gets datagrams for
// its own address and, when it accepts them, broadcasts; never one for
// another host or a group it did not join.
void CheckAddressed(const Receiver &R, const EFI_IP4_RECEIVE_DATA *Rx) {
  if (R.Config.AcceptPromiscuous) {
    return;
  }
  EFI_IPv4_ADDRESS Destination;
  if (R.Config.RawData) {
    if (Rx->FragmentCount == 0 || Rx->FragmentTable[0].FragmentLength < 20) {
      fuzz::Finding(kTarget, "a raw-data delivery without its header");
    }
    std::memcpy(&Destination, static_cast<const uint8_t *>(Rx->FragmentTable[0].FragmentBuffer) + 16, 4);
  } else {
    Destination = Rx->Header->DestinationAddress;
  }
  uint32_t To = Ip4AddressToHost(Destination);
  if (R.Joined != 0 && To == R.Joined) {
    return;
  }
  uint32_t Station = Ip4AddressToHost(R.Config.StationAddress);
  uint32_t Mask = Ip4AddressToHost(R.Config.SubnetMask);
  uint32_t NetBroadcast = Station | 0x00FFFFFFu;  // 10.0.0.0/8
  bool Broadcast = To == 0xFFFFFFFFu || To == (Station | ~Mask) || To == NetBroadcast;
  if (To != Station && !(Broadcast && R.Config.AcceptBroadcast)) {
    fuzz::Finding(kTarget, "a child received a datagram it did not ask for");
  }
}

// Reads every byte the consumer may read.
void ReadAll(const EFI_IP4_RECEIVE_DATA *Rx) {
  if (Rx->Header != nullptr) {
    fuzz::Touch(Rx->Header, Rx->HeaderLength);
  }
  if (Rx->Options != nullptr) {
    fuzz::Touch(Rx->Options, Rx->OptionsLength);
  }
  fuzz::CheckFragments(kTarget, Rx);
}

class Frames {
 public:
  Frames() : Board(kTarget) {
    Nic = Board.AddController(fuzz::kNicMac);
    Board.AddPeer(fuzz::kPeerMac, kPeerIp);
    if (Board.Connect(Nic) != EFI_SUCCESS || (Service = Board.ServiceOf(Nic)) == nullptr) {
      fuzz::Finding(kTarget, "the controller does not start");
    }
    EFI_IP4_CONFIG_DATA Udp = Config(Address(10, 0, 0, 2), 17);
    Udp.AcceptBroadcast = TRUE;
    Udp.AcceptIcmpErrors = TRUE;
    EFI_IP4_CONFIG_DATA Promisc = Config(Address(10, 0, 0, 2), 0);
    Promisc.AcceptAnyProtocol = TRUE;
    Promisc.AcceptPromiscuous = TRUE;
    Promisc.AcceptBroadcast = TRUE;
    Promisc.AcceptIcmpErrors = TRUE;
    EFI_IP4_CONFIG_DATA Raw = Config(Address(10, 0, 0, 2), 0);
    Raw.RawData = TRUE;
    Raw.AcceptAnyProtocol = TRUE;
    EFI_IP4_CONFIG_DATA Second = Config(Address(10, 0, 1, 2), 1);
    Second.AcceptIcmpErrors = TRUE;
    Second.ReceiveTimeout = 500000;
    for (const EFI_IP4_CONFIG_DATA &C : {Udp, Promisc, Raw, Second}) {
      Add(C);
    }
    EFI_IPv4_ADDRESS Any = Address(0, 0, 0, 0);
    EFI_IPv4_ADDRESS Gateway = Address(10, 0, 0, 1);
    EFI_IPv4_ADDRESS Group = Address(kGroup[0], kGroup[1], kGroup[2], kGroup[3]);
    EFI_IPv4_ADDRESS OtherGroup = Address(kOtherGroup[0], kOtherGroup[1], kOtherGroup[2], kOtherGroup[3]);
    Receiver &Udp0 = *Children[0];
    if (Udp0.Child->Routes(Udp0.Child, FALSE, &Any, &Any, &Gateway) != EFI_SUCCESS ||
        Udp0.Child->Groups(Udp0.Child, TRUE, &Group) != EFI_SUCCESS ||
        Children[1]->Child->Groups(Children[1]->Child, TRUE, &OtherGroup) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the board cannot be set up");
    }
    Udp0.Joined = Ip4AddressToHost(Group);
    for (auto &R : Children) {
      R->Post();
    }
    SendThroughTheGateway(Udp0);
    Settle();
  }

  void Run(fuzz::Input &In) {
    fuzz::FeedRecords(
        In, *Board.Fw, *Board.Peers[0], false, &TimeLeft,
        [](unsigned Wait) {
          return std::chrono::milliseconds(Wait == 31 ? 2000 : Wait == 30 ? 1000 : Wait >= 24 ? 50 * (Wait - 23) : 0);
        },
        [this] { Settle(); });
  }

  // The children go first, their receives cancelled; the board then
  // unloads the driver and checks for leaks.
  void End() {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = &Service->ServiceBinding;
    fuzz::DestroyReceivers(Board.BS(), Binding, kTarget, Children, [this] { Settle(); });
    if (SentToken.Status == EFI_NOT_READY) {
      fuzz::Finding(kTarget, "the transmit token was not completed when its child went");
    }
    (void)Board.BS()->CloseEvent(SentToken.Event);
    Board.Shutdown();
  }

 private:
  static EFI_IP4_CONFIG_DATA Config(EFI_IPv4_ADDRESS Station, UINT8 Protocol) {
    EFI_IP4_CONFIG_DATA C{};
    C.DefaultProtocol = Protocol;
    C.StationAddress = Station;
    C.SubnetMask = Address(255, 255, 255, 0);
    C.TimeToLive = 64;
    return C;
  }

  void Add(const EFI_IP4_CONFIG_DATA &Config) {
    Children.push_back(fuzz::MakeReceiver<Receiver>(Board.BS(), &Service->ServiceBinding, gEfiIp4ProtocolGuid,
                                                    kTarget, Config));
  }

  // One datagram from the udp child to a far host, through its default
  // route: the route cache then holds an entry via the gateway.
  void SendThroughTheGateway(Receiver &From) {
    static const uint8_t kData[8] = {'r', 'e', 'd', 'i', 'r', 'e', 'c', 't'};
    SentData = {};
    SentData.DestinationAddress = Address(192, 168, 5, 5);
    SentData.TotalDataLength = sizeof(kData);
    SentData.FragmentCount = 1;
    SentData.FragmentTable[0].FragmentLength = sizeof(kData);
    SentData.FragmentTable[0].FragmentBuffer = const_cast<uint8_t *>(kData);
    SentToken.Packet.TxData = &SentData;
    if (Board.BS()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &SentToken.Event) != EFI_SUCCESS ||
        From.Child->Transmit(From.Child, &SentToken) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the datagram through the gateway is refused");
    }
    fuzz::AwaitSent(*Board.Fw, kTarget, SentToken.Status, "the datagram through the gateway was not sent");
  }

  // Takes every completed receive: read, recycled and, while its child
  // lives, posted again. What the driver sent meanwhile is dropped from
  // the peer's inbox.
  void Settle() {
    fuzz::SettleReceives(*Board.Fw, kTarget, Children, std::chrono::microseconds(0), [this](Receiver &R) {
      EFI_IP4_RECEIVE_DATA *Rx = R.Token.Packet.RxData;
      bool Delivered = R.Token.Status == EFI_SUCCESS || R.Token.Status == EFI_ICMP_ERROR;
      if (Delivered && Rx == nullptr) {
        fuzz::Finding(kTarget, "a receive completed with success and no data");
      }
      if (Delivered) {
        ReadAll(Rx);
        CheckAddressed(R, Rx);
        (void)Board.BS()->SignalEvent(Rx->RecycleSignal);
      }
    });
    Board.Peers[0]->Clear();
  }

  fuzz::RavonetBoard Board;
  hostfw::net::Controller *Nic = nullptr;
  Ip4Service *Service = nullptr;
  std::vector<std::unique_ptr<Receiver>> Children;
  std::chrono::milliseconds TimeLeft{2000};  // of the input's simulated time
  EFI_IP4_COMPLETION_TOKEN SentToken{};
  EFI_IP4_TRANSMIT_DATA SentData{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  return fuzz::RunInput<Frames>(Data, Size);
}
