// DHCP packets for the tests, built byte by byte as EFI_DHCP4_PACKET
// images: the BOOTP header fields, the options field, and the file and
// server-name fields, each given raw so that a test can break any of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/ByteOrder.h"
#include "uefi/Dhcp4.h"

namespace dhcp4test {

using Bytes = std::vector<uint8_t>;

inline Bytes Option(uint8_t Code, Bytes Data) {
  Bytes Out = {Code, (uint8_t)Data.size()};
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}
inline Bytes Word(uint32_t Value) {
  Bytes Out(4);
  StoreBe32(Out.data(), Value);
  return Out;
}
inline Bytes Join(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &Part : Parts) Out.insert(Out.end(), Part.begin(), Part.end());
  return Out;
}
constexpr uint32_t Ip(unsigned A, unsigned B, unsigned C, unsigned D) { return (A << 24) | (B << 16) | (C << 8) | D; }
inline Bytes Addr(unsigned A, unsigned B, unsigned C, unsigned D) { return Word(Ip(A, B, C, D)); }

// An EFI_DHCP4_PACKET image: 8 bytes of Size and Length, the header, the
// cookie, the options. Size covers the image unless a test sets it.
struct PacketImage {
  uint8_t Op = 2;
  uint8_t HwType = 1;
  uint8_t HwLength = 6;
  uint32_t Xid = 0x01020304;
  uint16_t Flags = 0;
  uint32_t ClientAddr = 0;
  uint32_t YourAddr = 0;
  uint32_t ServerAddr = 0;
  uint8_t Mac[6] = {0x02, 0, 0, 0xAB, 0x12, 0xCD};
  Bytes File;        // up to 128 bytes at the file field
  Bytes ServerName;  // up to 64 bytes at the sname field
  uint32_t Magic = DHCP4_MAGIK;
  Bytes Options;
  int64_t SizeOverride = -1;
  int64_t LengthOverride = -1;

  Bytes Image() const {
    Bytes Out(8 + 240, 0);
    uint8_t *H = Out.data() + 8;
    H[0] = Op;
    H[1] = HwType;
    H[2] = HwLength;
    StoreBe32(H + 4, Xid);
    StoreBe16(H + 10, Flags);
    StoreBe32(H + 12, ClientAddr);
    StoreBe32(H + 16, YourAddr);
    StoreBe32(H + 20, ServerAddr);
    std::memcpy(H + 28, Mac, 6);
    std::copy_n(ServerName.begin(), std::min<size_t>(ServerName.size(), 64), H + 44);
    std::copy_n(File.begin(), std::min<size_t>(File.size(), 128), H + 108);
    std::memcpy(H + 236, &Magic, 4);
    Out.insert(Out.end(), Options.begin(), Options.end());
    uint32_t Length = LengthOverride >= 0 ? (uint32_t)LengthOverride : (uint32_t)(Out.size() - 8);
    uint32_t Size = SizeOverride >= 0 ? (uint32_t)SizeOverride : (uint32_t)Out.size();
    std::memcpy(Out.data(), &Size, 4);
    std::memcpy(Out.data() + 4, &Length, 4);
    return Out;
  }
};

inline EFI_DHCP4_PACKET *AsPacket(Bytes &Image) { return reinterpret_cast<EFI_DHCP4_PACKET *>(Image.data()); }

// The options bytes of a packet from its options field on (to Length).
inline Bytes OptionsOf(const EFI_DHCP4_PACKET *Packet) {
  const uint8_t *Start = reinterpret_cast<const uint8_t *>(&Packet->Dhcp4) + 240;
  return Bytes(Start, Start + (Packet->Length - 240));
}

// Options of a packet as "code:length" words, in the order Parse gives.
inline std::string Listing(EFI_DHCP4_PACKET_OPTION *const *List, uint32_t Count) {
  std::string Out;
  for (uint32_t I = 0; I < Count; I++) {
    if (!Out.empty()) Out += ' ';
    Out += std::to_string(List[I]->OpCode) + ":" + std::to_string(List[I]->Length);
  }
  return Out;
}

// A server's offer or acknowledgement with the usual options.
struct Reply {
  uint8_t Type = DHCP4_MSG_OFFER;
  uint32_t Xid = 0x01020304;
  uint32_t Offered = Ip(192, 168, 10, 50);
  uint32_t Server = Ip(192, 168, 10, 1);
  uint32_t Mask = Ip(255, 255, 255, 0);
  uint32_t Router = Ip(192, 168, 10, 1);
  uint32_t Lease = 3600;
  Bytes Extra;  // more options, appended raw

  PacketImage Packet() const {
    PacketImage P;
    P.Xid = Xid;
    P.YourAddr = Type == DHCP4_MSG_NAK ? 0 : Offered;
    P.Options = Join({Option(DHCP4_TAG_MSG_TYPE, {Type}), Option(DHCP4_TAG_SERVER_ID, Word(Server))});
    if (Type != DHCP4_MSG_NAK) {
      P.Options = Join({P.Options, Option(DHCP4_TAG_LEASE, Word(Lease)), Option(DHCP4_TAG_NETMASK, Word(Mask))});
      if (Router != 0) P.Options = Join({P.Options, Option(DHCP4_TAG_ROUTER, Word(Router))});
    }
    P.Options = Join({P.Options, Extra, {DHCP4_TAG_EOP}});
    return P;
  }
};

}  // namespace dhcp4test
