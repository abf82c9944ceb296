// Server messages into the DHCP4 client, through UDP4 and Ravonet: the
// option walk and its bounds (the overloaded file and server-name fields
// included), the reading of offers, acknowledgements and NAKs with every
// check a careful client makes, and the state machine through selecting,
// requesting, bound, renewing, rebinding and rebooting, with the restarts
// a NAK, a DECLINE or a lost lease bring.
//
// The board: one controller with Ravonet and NetworkStack bound through
// the driver model, a server peer at 192.168.10.1 (it answers ARP, so a
// renewal's unicast request leaves). One DHCP4 child, configured with two
// tries of 2 s for discovery and for requests and the parameter request
// list 1, 3, 6, started with a completion event.
//
// Input: a flags byte, then records until it ends.
//   flags: bit 0 the callback asks for more offers (EFI_NOT_READY) on the
//          first one; bit 1 the configuration has the client address
//          192.168.10.77, so the exchange starts in InitReboot; bit 2
//          RenewRebind (a renewal, or with bit 3 a rebinding) once bound;
//          bit 4 Release at the end when there is a lease to give back
//   record: u8 control: bit 0 the transaction identifier becomes the
//          client's current one, bit 1 the client hardware address the
//          client's, bit 2 the datagram goes to the client's link address
//          and the address it was offered (else broadcast); bits 3-7 the
//          virtual time after it: 0-23 none, 24-31 that many less 23
//          times 250 ms (an input runs 4 s at most: a lease of a few
//          seconds, or T1 and T2 options, reach renewal and rebinding)
//          u16 length (little-endian), at most 1472
//          the BOOTP message, the payload of a datagram from port 67 to 68
//
// Beyond crashes and leaks: while the client holds a lease, its mode data
// must show a unicast host address of a contiguous mask of 1 to 30 bits,
// a server that is a unicast address, a router that is none or another
// host of the subnet, a lease that is not 0, and a reply packet that is
// well-formed and parses; the completion is signalled at most once per
// Start or RenewRebind.
#include <chrono>
#include <cstring>
#include <vector>

#include "dhcp4/Dhcp4Driver.h"
#include "dhcp4/Dhcp4Option.h"
#include "hostfw/netstack/NetworkStack.h"
#include "netlib/NetAddress.h"
#include "runtime/ByteOrder.h"
#include "tests/fuzz/FuzzBoard.h"
#include "tests/fuzz/LinkFuzz.h"
#include "tests/fuzz/RavonetBoard.h"
#include "uefi/Dhcp4.h"

namespace {

using hostfw::net::Ipv4;
using hostfw::net::Mac;

constexpr const char *kTarget = "dhcp4_replies";
constexpr Mac kNicMac = {0x02, 0x00, 0x00, 0x00, 0x10, 0x01};
constexpr Mac kServerMac = {0x02, 0x00, 0x00, 0x00, 0x20, 0x67};
constexpr Ipv4 kServerIp = {192, 168, 10, 1};
constexpr size_t kMaxMessage = 1472;

bool HostAddress(uint32_t Address, uint32_t Mask) {
  uint8_t First = (uint8_t)(Address >> 24);
  return First != 0 && First != 127 && IsUnicastAddress(Address, Mask);
}

struct Callback {
  bool MoreOffers = false;
  int Offers = 0;
  static EFI_STATUS EFIAPI Run(EFI_DHCP4_PROTOCOL *, VOID *Context, EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event,
                               EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **) {
    auto *C = static_cast<Callback *>(Context);
    if (Packet != nullptr) {
      fuzz::Touch(&Packet->Dhcp4, Packet->Length);
    }
    if (Event == Dhcp4RcvdOffer && C->MoreOffers && C->Offers++ == 0) {
      return EFI_NOT_READY;
    }
    return EFI_SUCCESS;
  }
};

class Replies {
 public:
  Replies() : Board(kTarget) {
    if (hostfw::StartNetworkStack(*Board.Fw, &Stack) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "NetworkStack does not start");
    }
    Nic = Board.AddController(kNicMac);
    Server = Board.AddPeer(kServerMac, kServerIp);
    VOID *Interface = nullptr;
    if (Board.BS()->ConnectController(Nic->Handle(), nullptr, nullptr, TRUE) != EFI_SUCCESS ||
        Board.BS()->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, &Interface) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the controller has no DHCP4 service");
    }
    Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
    if (Binding->CreateChild(Binding, &Child) != EFI_SUCCESS ||
        Board.BS()->HandleProtocol(Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp)) != EFI_SUCCESS ||
        Board.BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountDone, this, &Done) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "no DHCP4 child");
    }
    Service = Dhcp4ServiceOf(Nic->Handle());
  }

  void Run(fuzz::Input &In) {
    uint8_t Flags = In.Byte();
    Hooks.MoreOffers = (Flags & 0x01) != 0;
    EFI_DHCP4_CONFIG_DATA Config{};
    Config.DiscoverTryCount = Config.RequestTryCount = 2;
    Config.DiscoverTimeout = Config.RequestTimeout = Tries;
    Config.Dhcp4Callback = Callback::Run;
    Config.CallbackContext = &Hooks;
    Config.OptionCount = 1;
    Config.OptionList = RequestList;
    if ((Flags & 0x02) != 0) {
      Config.ClientAddress = EFI_IPv4_ADDRESS{{192, 168, 10, 77}};
    }
    if (Dhcp->Configure(Dhcp, &Config) != EFI_SUCCESS || Dhcp->Start(Dhcp, Done) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the exchange does not start");
    }
    Calls = 1;
    bool Renewed = false;
    std::chrono::milliseconds TimeLeft{4000};
    while (!In.Empty()) {
      uint8_t Control = In.Byte();
      size_t Length = In.Word();
      std::vector<uint8_t> Message = In.Take(Length < kMaxMessage ? Length : kMaxMessage);
      Send(Control, Message);
      unsigned Wait = Control >> 3;
      std::chrono::milliseconds Time(Wait >= 24 ? 250 * (Wait - 23) : 0);
      Time = Time < TimeLeft ? Time : TimeLeft;
      TimeLeft -= Time;
      Board.Fw->Advance(Time + std::chrono::milliseconds(1));
      Check();
      if ((Flags & 0x04) != 0 && !Renewed && Mode().State == Dhcp4Bound && Service->IoStatus != EFI_ALREADY_STARTED) {
        Renewed = true;
        if (Dhcp->RenewRebind(Dhcp, (Flags & 0x08) != 0, Done) == EFI_SUCCESS) {
          Calls++;
        }
      }
    }
    if ((Flags & 0x10) != 0) {
      (void)Dhcp->Release(Dhcp);
      Board.Fw->Advance(std::chrono::milliseconds(5));
    }
  }

  void End() {
    if (Binding->DestroyChild(Binding, Child) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "the child cannot be destroyed");
    }
    Board.Fw->Advance(std::chrono::milliseconds(5));
    (void)Board.BS()->CloseEvent(Done);
    if (Board.BS()->UnloadImage(Stack) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "NetworkStack does not unload");
    }
    Board.Shutdown();
  }

 private:
  static VOID EFIAPI CountDone(EFI_EVENT, VOID *Context) { static_cast<Replies *>(Context)->Completions++; }

  EFI_DHCP4_MODE_DATA Mode() {
    EFI_DHCP4_MODE_DATA M{};
    if (Dhcp->GetModeData(Dhcp, &M) != EFI_SUCCESS) {
      fuzz::Finding(kTarget, "GetModeData failed");
    }
    return M;
  }

  // The message from the server port, its identifiers patched as the
  // control byte says.
  void Send(uint8_t Control, std::vector<uint8_t> &Message) {
    if ((Control & 0x01) != 0 && Message.size() >= 8) {
      StoreBe32(&Message[4], Service->Xid);
    }
    if ((Control & 0x02) != 0 && Message.size() >= 34) {
      std::memcpy(&Message[28], kNicMac.data(), kNicMac.size());
    }
    if ((Control & 0x04) != 0 && Message.size() >= 20) {
      Ipv4 To = {Message[16], Message[17], Message[18], Message[19]};
      Server->SendUdp(kNicMac, To, 67, 68, Message);
    } else {
      Server->SendUdp(hostfw::net::kBroadcastMac, {255, 255, 255, 255}, 67, 68, Message);
    }
  }

  void Check() {
    if (Completions > Calls) {
      fuzz::Finding(kTarget, "a completion was signalled more often than Start and RenewRebind were called");
    }
    EFI_DHCP4_MODE_DATA M = Mode();
    if (M.State > Dhcp4Rebooting) {
      fuzz::Finding(kTarget, "a state outside the protocol's");
    }
    bool Leased = M.State == Dhcp4Bound || M.State == Dhcp4Renewing || M.State == Dhcp4Rebinding;
    if (!Leased) {
      return;
    }
    uint32_t Address = Ip4AddressToHost(M.ClientAddress);
    uint32_t Mask = Ip4AddressToHost(M.SubnetMask);
    uint32_t Router = Ip4AddressToHost(M.RouterAddress);
    uint32_t Prefix = MaskToPrefixLength(Mask);
    if (Prefix == NET_PREFIX_INVALID || Prefix < 1 || Prefix > 30 || !HostAddress(Address, Mask)) {
      fuzz::Finding(kTarget, "a lease on an address that is no unicast host of a usable subnet");
    }
    if (!HostAddress(Ip4AddressToHost(M.ServerAddress), 0)) {
      fuzz::Finding(kTarget, "a lease from a server that is no unicast address");
    }
    if (Router != 0 && ((Router & Mask) != (Address & Mask) || Router == Address || !HostAddress(Router, Mask))) {
      fuzz::Finding(kTarget, "a router that is not another host of the subnet");
    }
    if (M.LeaseTime == 0) {
      fuzz::Finding(kTarget, "a lease of 0 s");
    }
    UINT32 Count = 0;
    if (M.ReplyPacket == nullptr || Dhcp4CheckPacket(M.ReplyPacket) != EFI_SUCCESS ||
        Dhcp->Parse(Dhcp, M.ReplyPacket, &Count, nullptr) == EFI_INVALID_PARAMETER) {
      fuzz::Finding(kTarget, "a lease whose reply packet is not well-formed");
    }
  }

  fuzz::RavonetBoard Board;
  EFI_HANDLE Stack = nullptr;
  hostfw::net::Controller *Nic = nullptr;
  hostfw::net::Peer *Server = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  Dhcp4Service *Service = nullptr;
  EFI_EVENT Done = nullptr;
  int Completions = 0;
  int Calls = 0;
  Callback Hooks;
  UINT32 Tries[2] = {2, 2};
  UINT8 RequestBytes[5] = {DHCP4_TAG_PARA_LIST, 3, DHCP4_TAG_NETMASK, DHCP4_TAG_ROUTER, DHCP4_TAG_DNS_SERVER};
  EFI_DHCP4_PACKET_OPTION *RequestList[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(RequestBytes)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  return fuzz::RunInput<Replies>(Data, Size);
}
