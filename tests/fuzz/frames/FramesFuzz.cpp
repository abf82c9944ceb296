// Frames from the link into a configured IPv4 service with several
// children: header and option validation, reassembly, ICMP (echo, errors,
// redirects), IGMP queries and delivery.
//
// The board: one controller whose service has two interfaces, 10.0.0.2/24
// and 10.0.1.2/24, and a peer at 10.0.0.1 that answers ARP. Children:
//   udp      10.0.0.2, protocol 17, broadcast, a default route via the peer
//   promisc  10.0.0.2, any protocol, promiscuous, broadcast, ICMP errors,
//            member of 239.1.2.3
//   raw      10.0.0.2, raw data, any protocol
//   second   10.0.1.2, protocol 1, ICMP errors, a receive timeout so that
//            queued datagrams expire
// Each has a receive posted; a completed one is read through, recycled and
// posted again.
//
// Input: records until it ends, each
//   u8   control: bits 0-1 the link destination (0 ours, 1 broadcast,
//        2 the group's multicast address, 3 another host's, which only
//        promiscuous reception takes); bit 2 set keeps the checksums as
//        given, else the IP header checksum and the ICMP or IGMP checksum
//        of an unfragmented datagram are filled in; bits 3-7 the virtual
//        time after the frame: 0 none, 1-29 that many 100 ms, 30 is 30 s,
//        31 is 130 s (past the reassembly lifetime)
//   u16  length of the IP packet (little-endian), cut at the input's end
//        and at the link's MTU
//   the IP packet, the payload of an Ethernet frame from the peer
// Frames go in as the input has them, so fragments overlap, repeat and
// arrive out of order.
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/ByteOrder.h"
#include "tests/fuzz/RavonetBoard.h"

namespace {

using hostfw::net::Ipv4;
using hostfw::net::Mac;

constexpr const char *kTarget = "frames";
constexpr Mac kNicMac = {0x02, 0x00, 0x00, 0x00, 0x10, 0x01};
constexpr Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x20, 0x99};
constexpr Mac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x30, 0x01};
constexpr Ipv4 kPeerIp = {10, 0, 0, 1};
constexpr Ipv4 kGroup = {239, 1, 2, 3};
constexpr uint32_t kMtu = 1500;

EFI_IPv4_ADDRESS Address(uint8_t A, uint8_t B, uint8_t C, uint8_t D) { return EFI_IPv4_ADDRESS{{A, B, C, D}}; }

// One child with one receive token kept posted.
struct Receiver {
  EFI_HANDLE Handle = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_IP4_COMPLETION_TOKEN Token{};
  bool Posted = false;
  bool Signalled = false;

  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { static_cast<Receiver *>(Context)->Signalled = true; }

  void Post() {
    Token.Status = EFI_NOT_READY;
    Token.Packet.RxData = nullptr;
    Signalled = false;
    Posted = Ip4->Receive(Ip4, &Token) == EFI_SUCCESS;
  }
};

// Reads every byte the consumer may read.
void ReadAll(const EFI_IP4_RECEIVE_DATA *Rx) {
  if (Rx->Header != nullptr) {
    fuzz::Touch(Rx->Header, Rx->HeaderLength);
  }
  if (Rx->Options != nullptr) {
    fuzz::Touch(Rx->Options, Rx->OptionsLength);
  }
  UINT32 Total = 0;
  for (UINT32 F = 0; F < Rx->FragmentCount; F++) {
    fuzz::Touch(Rx->FragmentTable[F].FragmentBuffer, Rx->FragmentTable[F].FragmentLength);
    Total += Rx->FragmentTable[F].FragmentLength;
  }
  if (Total != Rx->DataLength) {
    fuzz::Finding(kTarget, "the fragment table does not add up to DataLength");
  }
}

class Frames {
 public:
  Frames() : Board(kTarget) {
    Nic = Board.AddController(kNicMac);
    Board.AddPeer(kPeerMac, kPeerIp);
    if (Board.Connect(Nic) != EFI_SUCCESS || (Service = Board.ServiceOf(Nic)) == nullptr) {
      fuzz::Finding(kTarget, "the controller does not start");
    }
    EFI_IP4_CONFIG_DATA Udp = Config(Address(10, 0, 0, 2), 17);
    Udp.AcceptBroadcast = TRUE;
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
    Second.ReceiveTimeout = 2000000;
    for (const EFI_IP4_CONFIG_DATA &C : {Udp, Promisc, Raw, Second}) {
      Add(C);
    }
    EFI_IPv4_ADDRESS Any = Address(0, 0, 0, 0);
    EFI_IPv4_ADDRESS Gateway = Address(10, 0, 0, 1);
    EFI_IPv4_ADDRESS Group = Address(kGroup[0], kGroup[1], kGroup[2], kGroup[3]);
    if (Children[0]->Ip4->Routes(Children[0]->Ip4, FALSE, &Any, &Any, &Gateway) != EFI_SUCCESS ||
        Children[1]->Ip4->Groups(Children[1]->Ip4, TRUE, &Group) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the board cannot be set up");
    }
    for (auto &R : Children) {
      R->Post();
    }
    Settle();
  }

  void Run(fuzz::Input &In) {
    while (!In.Empty()) {
      uint8_t Control = In.Byte();
      size_t Length = In.Word();
      std::vector<uint8_t> Packet = In.Take(Length < kMtu ? Length : kMtu);
      if ((Control & 0x04) == 0) {
        FillChecksums(Packet);
      }
      Send(Control & 0x03, Packet);
      unsigned Wait = Control >> 3;
      if (Wait == 31) {
        Board.Fw->Advance(std::chrono::seconds(130));
      } else if (Wait == 30) {
        Board.Fw->Advance(std::chrono::seconds(30));
      } else if (Wait > 0) {
        Board.Fw->Advance(std::chrono::milliseconds(100 * Wait));
      }
      Settle();
    }
  }

  // The children go first, their receives cancelled; the board then
  // unloads the driver and checks for leaks.
  void End() {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = &Service->ServiceBinding;
    for (auto &R : Children) {
      if (Binding->DestroyChild(Binding, R->Handle) != EFI_SUCCESS) {
        fuzz::Finding(kTarget, "a child cannot be destroyed");
      }
      R->Handle = nullptr;
      Settle();
    }
    for (auto &R : Children) {
      if (R->Posted && R->Token.Status == EFI_NOT_READY) {
        fuzz::Finding(kTarget, "a receive token was not completed when its child went");
      }
      (void)Board.BS()->CloseEvent(R->Token.Event);
    }
    Children.clear();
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

  void Add(EFI_IP4_CONFIG_DATA Config) {
    auto R = std::make_unique<Receiver>();
    EFI_SERVICE_BINDING_PROTOCOL *Binding = &Service->ServiceBinding;
    if (Binding->CreateChild(Binding, &R->Handle) != EFI_SUCCESS ||
        Board.BS()->HandleProtocol(R->Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&R->Ip4)) !=
            EFI_SUCCESS ||
        Board.BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Receiver::Notify, R.get(), &R->Token.Event) !=
            EFI_SUCCESS ||
        R->Ip4->Configure(R->Ip4, &Config) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "a child cannot be configured");
    }
    Children.push_back(std::move(R));
  }

  static void SetChecksum(std::vector<uint8_t> &Bytes, size_t Start, size_t Length, size_t Field) {
    Bytes[Start + Field] = Bytes[Start + Field + 1] = 0;
    uint16_t Sum = hostfw::net::InternetChecksum(Bytes.data() + Start, Length);
    Bytes[Start + Field] = (uint8_t)(Sum >> 8);
    Bytes[Start + Field + 1] = (uint8_t)Sum;
  }

  static void FillChecksums(std::vector<uint8_t> &Packet) {
    if (Packet.size() < 20) {
      return;
    }
    size_t HeadLen = (Packet[0] & 0x0F) * 4u;
    if (HeadLen < 20 || HeadLen > Packet.size()) {
      return;
    }
    SetChecksum(Packet, 0, HeadLen, 10);
    size_t Total = (size_t)Packet[2] << 8 | Packet[3];
    Total = Total < Packet.size() ? Total : Packet.size();
    bool Fragment = (Packet[6] & 0x3F) != 0 || Packet[7] != 0;
    if ((Packet[9] == 1 || Packet[9] == 2) && !Fragment && Total >= HeadLen + 4) {
      SetChecksum(Packet, HeadLen, Total - HeadLen, 2);
    }
  }

  void Send(unsigned Destination, const std::vector<uint8_t> &Packet) {
    static constexpr Mac kMulticast = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
    const Mac &To = Destination == 0   ? kNicMac
                    : Destination == 1 ? hostfw::net::kBroadcastMac
                    : Destination == 2 ? kMulticast
                                       : kOtherMac;
    Board.Peers[0]->SendEthernet(To, hostfw::net::kEtherTypeIpv4, Packet);
    Board.Fw->Poll();
  }

  // Takes every completed receive: read, recycled and, while its child
  // lives, posted again. What the driver sent meanwhile is dropped from
  // the peer's inbox.
  void Settle() {
    for (int Round = 0; Round < 64; Round++) {
      bool Any = false;
      for (auto &R : Children) {
        if (!R->Posted || R->Token.Status == EFI_NOT_READY) {
          continue;
        }
        if (!R->Signalled) {
          fuzz::Finding(kTarget, "a receive completed without signalling its event");
        }
        Any = true;
        R->Posted = false;
        EFI_IP4_RECEIVE_DATA *Rx = R->Token.Packet.RxData;
        bool Delivered = R->Token.Status == EFI_SUCCESS || R->Token.Status == EFI_ICMP_ERROR;
        if (Delivered && Rx == nullptr) {
          fuzz::Finding(kTarget, "a receive completed with success and no data");
        }
        if (Delivered) {
          ReadAll(Rx);
          (void)Board.BS()->SignalEvent(Rx->RecycleSignal);
        }
        if (R->Handle != nullptr) {
          R->Post();
        }
      }
      if (!Any) {
        break;
      }
    }
    Board.Peers[0]->Clear();
  }

  fuzz::RavonetBoard Board;
  hostfw::net::Controller *Nic = nullptr;
  Ip4Service *Service = nullptr;
  std::vector<std::unique_ptr<Receiver>> Children;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  Frames F;
  F.Run(In);
  F.End();
  return 0;
}
