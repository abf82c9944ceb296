// What the fuzz targets that feed a peer's IPv4 packets into the network
// stack share: the link addresses of their board, the link destination an
// input record's control byte names, the checksums filled in for the input,
// and children with one receive token kept posted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "hostfw/Firmware.h"
#include "hostfw/net/Frame.h"
#include "hostfw/net/Peer.h"
#include "tests/fuzz/FuzzBoard.h"

namespace fuzz {

inline constexpr hostfw::net::Mac kNicMac = {0x02, 0x00, 0x00, 0x00, 0x10, 0x01};
inline constexpr hostfw::net::Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x20, 0x99};
inline constexpr hostfw::net::Mac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x30, 0x01};
inline constexpr hostfw::net::Mac kGroupMac = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};  // 239.1.2.3

// The Internet checksum over [Start, Start + Length) with Initial (a sum
// of host-order words) added, stored at Start + Field.
inline void SetChecksum(std::vector<uint8_t> &Bytes, size_t Start, size_t Length, size_t Field,
                        uint32_t Initial = 0) {
  Bytes[Start + Field] = Bytes[Start + Field + 1] = 0;
  uint16_t Sum = hostfw::net::InternetChecksum(Bytes.data() + Start, Length, Initial);
  Bytes[Start + Field] = (uint8_t)(Sum >> 8);
  Bytes[Start + Field + 1] = (uint8_t)Sum;
}

// Fills in the IPv4 header checksum and, for an unfragmented datagram,
// the checksum of its ICMP or IGMP message, and of its UDP datagram when
// WithUdp is set and its length field fits.
inline void FillChecksums(std::vector<uint8_t> &Packet, bool WithUdp) {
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
  if (Fragment || Total < HeadLen + 4) {
    return;
  }
  if (Packet[9] == 1 || Packet[9] == 2) {
    SetChecksum(Packet, HeadLen, Total - HeadLen, 2);
  } else if (Packet[9] == 17 && WithUdp && Total >= HeadLen + 8) {
    size_t UdpLength = (size_t)Packet[HeadLen + 4] << 8 | Packet[HeadLen + 5];
    if (UdpLength < 8 || UdpLength > Total - HeadLen) {
      return;
    }
    uint32_t Pseudo = 17 + (uint32_t)UdpLength;
    for (size_t Index = 12; Index < 20; Index += 2) {
      Pseudo += (uint32_t)(Packet[Index] << 8 | Packet[Index + 1]);
    }
    SetChecksum(Packet, HeadLen, UdpLength, 6, Pseudo);
  }
}

// Sends Packet from Peer to the link destination of a control byte's bits
// 0-1 (0 the NIC, 1 broadcast, 2 the group 239.1.2.3, 3 another host) and
// lets the board poll.
inline void SendToLink(hostfw::Firmware &Fw, hostfw::net::Peer &Peer, unsigned Destination,
                       const std::vector<uint8_t> &Packet) {
  const hostfw::net::Mac &To = Destination == 0   ? kNicMac
                               : Destination == 1 ? hostfw::net::kBroadcastMac
                               : Destination == 2 ? kGroupMac
                                                  : kOtherMac;
  Peer.SendEthernet(To, hostfw::net::kEtherTypeIpv4, Packet);
  Fw.Poll();
}

// A child (EFI_IP4_PROTOCOL or EFI_UDP4_PROTOCOL, with its completion
// token) with one receive token kept posted.
template <typename Protocol, typename TokenType>
struct PostedReceive {
  EFI_HANDLE Handle = nullptr;  // null once the child is destroyed
  Protocol *Child = nullptr;
  TokenType Token{};
  bool Posted = false;
  bool Signalled = false;

  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { static_cast<PostedReceive *>(Context)->Signalled = true; }

  void Post() {
    Token.Status = EFI_NOT_READY;
    Token.Packet.RxData = nullptr;
    Signalled = false;
    Posted = Child->Receive(Child, &Token) == EFI_SUCCESS;
  }
};

// Takes the completed receives of Children, in rounds until a round finds
// none (64 at most, Step of virtual time after each): a completed receive
// must have signalled its event; Take(R) reads its data and gives it back;
// a child still alive posts again, unless its receive was aborted.
template <typename Receiver, typename TakeFn>
void SettleReceives(hostfw::Firmware &Fw, const char *Target, std::vector<std::unique_ptr<Receiver>> &Children,
                    std::chrono::microseconds Step, TakeFn Take) {
  for (int Round = 0; Round < 64; Round++) {
    bool Any = false;
    for (auto &R : Children) {
      if (!R->Posted || R->Token.Status == EFI_NOT_READY) {
        continue;
      }
      if (!R->Signalled) {
        Finding(Target, "a receive completed without signalling its event");
      }
      Any = true;
      R->Posted = false;
      Take(*R);
      if (R->Handle != nullptr && R->Token.Status != EFI_ABORTED) {
        R->Post();
      }
    }
    if (Step.count() > 0) {
      Fw.Advance(Step);
    }
    if (!Any) {
      break;
    }
  }
}

// After the children were destroyed: every receive they had posted was
// completed. Closes their events.
template <typename Receiver>
void EndReceives(EFI_BOOT_SERVICES *Bs, const char *Target, std::vector<std::unique_ptr<Receiver>> &Children) {
  for (auto &R : Children) {
    if (R->Posted && R->Token.Status == EFI_NOT_READY) {
      Finding(Target, "a receive token was not completed when its child went");
    }
    (void)Bs->CloseEvent(R->Token.Event);
  }
  Children.clear();
}

}  // namespace fuzz
