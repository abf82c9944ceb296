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
#include "runtime/ByteOrder.h"
#include "tests/fuzz/FuzzBoard.h"
#include "uefi/ServiceBinding.h"

namespace fuzz {

inline constexpr hostfw::net::Mac kNicMac = {0x02, 0x00, 0x00, 0x00, 0x10, 0x01};
inline constexpr hostfw::net::Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x20, 0x99};
inline constexpr hostfw::net::Mac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x30, 0x01};
inline constexpr hostfw::net::Mac kGroupMac = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};  // 239.1.2.3

// The Internet checksum over [Start, Start + Length) with Initial (a sum
// of host-order words) added, stored at Start + Field.
inline void SetChecksum(std::vector<uint8_t> &Bytes, size_t Start, size_t Length, size_t Field,
                        uint32_t Initial = 0) {
  StoreBe16(&Bytes[Start + Field], 0);
  StoreBe16(&Bytes[Start + Field], hostfw::net::InternetChecksum(Bytes.data() + Start, Length, Initial));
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
  size_t Total = LoadBe16(&Packet[2]);
  Total = Total < Packet.size() ? Total : Packet.size();
  bool Fragment = (Packet[6] & 0x3F) != 0 || Packet[7] != 0;
  if (Fragment || Total < HeadLen + 4) {
    return;
  }
  if (Packet[9] == 1 || Packet[9] == 2) {
    SetChecksum(Packet, HeadLen, Total - HeadLen, 2);
  } else if (Packet[9] == 17 && WithUdp && Total >= HeadLen + 8) {
    size_t UdpLength = LoadBe16(&Packet[HeadLen + 4]);
    if (UdpLength < 8 || UdpLength > Total - HeadLen) {
      return;
    }
    uint32_t Pseudo = 17 + (uint32_t)UdpLength;
    for (size_t Index = 12; Index < 20; Index += 2) {
      Pseudo += LoadBe16(&Packet[Index]);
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

// Feeds the records of In (a control byte, a little-endian length, the IP
// packet) to the link until the input ends: the packet cut at the MTU, its
// checksums filled in (FillChecksums) unless control bit 2 is set, sent to
// the destination of bits 0-1, then WaitOf(control >> 3) of virtual time as
// far as *TimeLeft allows, then After().
template <typename WaitFn, typename AfterFn>
void FeedRecords(Input &In, hostfw::Firmware &Fw, hostfw::net::Peer &Peer, bool WithUdp,
                 std::chrono::milliseconds *TimeLeft, WaitFn WaitOf, AfterFn After) {
  constexpr size_t kMtu = 1500;
  while (!In.Empty()) {
    uint8_t Control = In.Byte();
    size_t Length = In.Word();
    std::vector<uint8_t> Packet = In.Take(Length < kMtu ? Length : kMtu);
    if ((Control & 0x04) == 0) {
      FillChecksums(Packet, WithUdp);
    }
    SendToLink(Fw, Peer, Control & 0x03, Packet);
    std::chrono::milliseconds Time = WaitOf(static_cast<unsigned>(Control >> 3));
    if (Time > *TimeLeft) {
      Time = *TimeLeft;
    }
    if (Time.count() > 0) {
      *TimeLeft -= Time;
      Fw.Advance(Time);
    }
    After();
  }
}

// Reads every fragment of a delivery (EFI_IP4_RECEIVE_DATA or
// EFI_UDP4_RECEIVE_DATA), as a consumer may, and checks that they add up to
// its DataLength.
template <typename ReceiveData>
void CheckFragments(const char *Target, const ReceiveData *Rx) {
  UINT32 Total = 0;
  for (UINT32 Index = 0; Index < Rx->FragmentCount; Index++) {
    Touch(Rx->FragmentTable[Index].FragmentBuffer, Rx->FragmentTable[Index].FragmentLength);
    Total += Rx->FragmentTable[Index].FragmentLength;
  }
  if (Total != Rx->DataLength) {
    Finding(Target, "the fragment table does not add up to DataLength");
  }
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
  // The context Notify expects.
  VOID *NotifyContext() { return this; }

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

// A child of Binding configured with Config, its protocol (Guid) opened
// and its token's event made; a child that cannot be set up is a finding.
template <typename Receiver, typename ConfigData>
std::unique_ptr<Receiver> MakeReceiver(EFI_BOOT_SERVICES *Bs, EFI_SERVICE_BINDING_PROTOCOL *Binding,
                                       const EFI_GUID &Guid, const char *Target, const ConfigData &Config) {
  auto R = std::make_unique<Receiver>();
  R->Config = Config;
  ConfigData Copy = Config;
  if (Binding->CreateChild(Binding, &R->Handle) != EFI_SUCCESS ||
      Bs->HandleProtocol(R->Handle, &Guid, reinterpret_cast<VOID **>(&R->Child)) != EFI_SUCCESS ||
      Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Receiver::Notify, R->NotifyContext(), &R->Token.Event) !=
          EFI_SUCCESS ||
      R->Child->Configure(R->Child, &Copy) != EFI_SUCCESS) {
    Finding(Target, "a child cannot be configured");
  }
  return R;
}

// Destroys every child, Settle() after each, then checks that every receive
// they had posted was completed and closes the events.
template <typename Receiver, typename SettleFn>
void DestroyReceivers(EFI_BOOT_SERVICES *Bs, EFI_SERVICE_BINDING_PROTOCOL *Binding, const char *Target,
                      std::vector<std::unique_ptr<Receiver>> &Children, SettleFn Settle) {
  for (auto &R : Children) {
    if (Binding->DestroyChild(Binding, R->Handle) != EFI_SUCCESS) {
      Finding(Target, "a child cannot be destroyed");
    }
    R->Handle = nullptr;
    Settle();
  }
  for (auto &R : Children) {
    if (R->Posted && R->Token.Status == EFI_NOT_READY) {
      Finding(Target, "a receive token was not completed when its child went");
    }
    (void)Bs->CloseEvent(R->Token.Event);
  }
  Children.clear();
}

// Poll rounds of 1 ms (100 at most; ARP answers and the frame go a round
// each) until a transmit's Status is set; anything but EFI_SUCCESS is a
// finding with Message.
inline void AwaitSent(hostfw::Firmware &Fw, const char *Target, const volatile EFI_STATUS &Status,
                      const char *Message) {
  for (int Step = 0; Step < 100 && Status == EFI_NOT_READY; Step++) {
    Fw.Advance(std::chrono::milliseconds(1));
  }
  if (Status != EFI_SUCCESS) {
    Finding(Target, Message);
  }
}

// One input on a fresh Board (a class with Run(Input &) and End()).
template <typename Board>
int RunInput(const uint8_t *Data, size_t Size) {
  Input In(Data, Size);
  Board B;
  B.Run(In);
  B.End();
  return 0;
}

}  // namespace fuzz
