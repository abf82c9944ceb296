#include "hostfw/net/Frame.h"
#include <algorithm>

#include <cstdio>

#include "runtime/ByteOrder.h"

namespace hostfw::net {

namespace {

void Put16(std::vector<uint8_t> &B, uint16_t V) {
  B.resize(B.size() + 2);
  StoreBe16(&B[B.size() - 2], V);
}

}  // namespace

Mac Frame::Destination() const {
  Mac M{};
  // A frame shorter than the 14-byte header yields the all-zero address instead of a read past its
  // end.
  if (Valid()) {
    std::copy(Bytes.begin(), Bytes.begin() + 6, M.begin());
  }
  return M;
}

Mac Frame::Source() const {
  Mac M{};
  if (Valid()) {
    std::copy(Bytes.begin() + 6, Bytes.begin() + 12, M.begin());
  }
  return M;
}

bool Frame::Tagged() const {
  return Bytes.size() >= kEthernetHeaderSize + kVlanTagSize && LoadBe16(&Bytes[12]) == kEtherTypeVlan;
}

uint16_t Frame::VlanId() const { return Tagged() ? LoadBe16(&Bytes[14]) & 0x0FFF : 0; }

uint16_t Frame::EtherType() const {
  if (!Valid()) {
    return 0;
  }
  return LoadBe16(&Bytes[Tagged() ? 16 : 12]);
}

std::vector<uint8_t> Frame::Payload() const {
  if (!Valid()) {
    return {};
  }
  return std::vector<uint8_t>(Bytes.begin() + static_cast<long>(HeaderSize()), Bytes.end());
}

std::vector<uint8_t> BuildEthernet(const Mac &Destination, const Mac &Source, uint16_t EtherType,
                                   const std::vector<uint8_t> &Payload, uint16_t VlanId) {
  std::vector<uint8_t> B(Destination.begin(), Destination.end());
  B.insert(B.end(), Source.begin(), Source.end());
  if (VlanId != 0) {
    Put16(B, kEtherTypeVlan);
    Put16(B, VlanId & 0x0FFF);
  }
  Put16(B, EtherType);
  B.insert(B.end(), Payload.begin(), Payload.end());
  // The minimum covers the whole frame, tag included: a 28-byte ARP body makes 42 bytes untagged
  // and gets 18 zeros, or 46 bytes tagged and gets 14.
  if (B.size() < kMinFrameSize) {
    B.resize(kMinFrameSize, 0);
  }
  return B;
}

std::vector<uint8_t> InsertVlanTag(const std::vector<uint8_t> &Bytes, uint16_t VlanId) {
  // Bytes must hold at least both addresses. The old type and payload move back by four, so a
  // 60-byte frame becomes 64.
  std::vector<uint8_t> B(Bytes.begin(), Bytes.begin() + 12);
  Put16(B, kEtherTypeVlan);
  Put16(B, VlanId & 0x0FFF);
  B.insert(B.end(), Bytes.begin() + 12, Bytes.end());
  return B;
}

std::vector<uint8_t> StripVlanTag(const std::vector<uint8_t> &Bytes) {
  std::vector<uint8_t> B(Bytes.begin(), Bytes.begin() + 12);
  B.insert(B.end(), Bytes.begin() + 16, Bytes.end());
  // A minimum-size tagged frame falls short once the tag is gone: 60 bytes become 56 and are
  // padded again.
  if (B.size() < kMinFrameSize) {
    B.resize(kMinFrameSize, 0);
  }
  return B;
}

std::vector<uint8_t> BuildArp(const ArpPacket &P) {
  std::vector<uint8_t> B;
  Put16(B, 1);  // Ethernet
  Put16(B, kEtherTypeIpv4);
  B.push_back(6);
  B.push_back(4);
  Put16(B, P.Operation);
  B.insert(B.end(), P.SenderMac.begin(), P.SenderMac.end());
  B.insert(B.end(), P.SenderIp.begin(), P.SenderIp.end());
  B.insert(B.end(), P.TargetMac.begin(), P.TargetMac.end());
  B.insert(B.end(), P.TargetIp.begin(), P.TargetIp.end());
  return B;
}

std::optional<ArpPacket> ParseArp(const Frame &F) {
  if (F.EtherType() != kEtherTypeArp) {
    return std::nullopt;
  }
  size_t At = F.HeaderSize();
  const auto &B = F.Bytes;
  if (B.size() < At + kArpPacketSize) {
    return std::nullopt;
  }
  if (LoadBe16(&B[At]) != 1 || LoadBe16(&B[At + 2]) != kEtherTypeIpv4 || B[At + 4] != 6 || B[At + 5] != 4) {
    return std::nullopt;
  }
  ArpPacket P;
  P.Operation = LoadBe16(&B[At + 6]);
  std::copy(B.begin() + static_cast<long>(At + 8), B.begin() + static_cast<long>(At + 14), P.SenderMac.begin());
  std::copy(B.begin() + static_cast<long>(At + 14), B.begin() + static_cast<long>(At + 18), P.SenderIp.begin());
  std::copy(B.begin() + static_cast<long>(At + 18), B.begin() + static_cast<long>(At + 24), P.TargetMac.begin());
  std::copy(B.begin() + static_cast<long>(At + 24), B.begin() + static_cast<long>(At + 28), P.TargetIp.begin());
  return P;
}

uint16_t InternetChecksum(const uint8_t *Data, size_t Size, uint32_t Initial) {
  uint64_t Sum = Initial;
  for (size_t I = 0; I + 1 < Size; I += 2) {
    Sum += LoadBe16(Data + I);
  }
  if (Size & 1) {
    Sum += static_cast<uint32_t>(Data[Size - 1] << 8);
  }
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return static_cast<uint16_t>(~Sum);
}

std::vector<uint8_t> BuildIpv4Udp(const Ipv4 &Source, const Ipv4 &Destination, uint16_t SourcePort,
                                  uint16_t DestinationPort, const std::vector<uint8_t> &Data, uint8_t Ttl) {
  size_t UdpLength = 8 + Data.size();
  size_t Total = 20 + UdpLength;
  std::vector<uint8_t> B;
  B.push_back(0x45);
  B.push_back(0);
  Put16(B, static_cast<uint16_t>(Total));
  Put16(B, 0x1234);  // identification
  Put16(B, 0x4000);  // don't fragment
  B.push_back(Ttl);
  B.push_back(17);
  Put16(B, 0);
  B.insert(B.end(), Source.begin(), Source.end());
  B.insert(B.end(), Destination.begin(), Destination.end());
  uint16_t HeaderSum = InternetChecksum(B.data(), 20);
  StoreBe16(&B[10], HeaderSum);
  Put16(B, SourcePort);
  Put16(B, DestinationPort);
  Put16(B, static_cast<uint16_t>(UdpLength));
  Put16(B, 0);
  B.insert(B.end(), Data.begin(), Data.end());
  // Pseudo header: addresses, protocol, UDP length.
  uint32_t Pseudo = uint32_t{LoadBe16(&Source[0])} + LoadBe16(&Source[2]) + LoadBe16(&Destination[0]) +
                    LoadBe16(&Destination[2]) + 17 + static_cast<uint32_t>(UdpLength);
  uint16_t UdpSum = InternetChecksum(B.data() + 20, UdpLength, Pseudo);
  if (UdpSum == 0) {
    UdpSum = 0xFFFF;
  }
  StoreBe16(&B[26], UdpSum);
  return B;
}

Mac MulticastMacOf(const Ipv4 &Group) {
  return {0x01, 0x00, 0x5E, static_cast<uint8_t>(Group[1] & 0x7F), Group[2], Group[3]};
}

Ipv4 ParseIpv4(const std::string &Dotted) {
  unsigned A, B, C, D;
  char Tail;
  if (std::sscanf(Dotted.c_str(), "%u.%u.%u.%u%c", &A, &B, &C, &D, &Tail) != 4 || A > 255 || B > 255 || C > 255 ||
      D > 255) {
    return {};
  }
  return {static_cast<uint8_t>(A), static_cast<uint8_t>(B), static_cast<uint8_t>(C), static_cast<uint8_t>(D)};
}

std::string Ipv4Text(const Ipv4 &A) {
  char Text[20];
  std::snprintf(Text, sizeof(Text), "%u.%u.%u.%u", A[0], A[1], A[2], A[3]);
  return Text;
}

std::string MacText(const Mac &M) {
  char Text[20];
  std::snprintf(Text, sizeof(Text), "%02x:%02x:%02x:%02x:%02x:%02x", M[0], M[1], M[2], M[3], M[4], M[5]);
  return Text;
}

std::optional<Mac> ParseMac(const std::string &Text) {
  unsigned V[6];
  char Tail;
  if (std::sscanf(Text.c_str(), "%x:%x:%x:%x:%x:%x%c", &V[0], &V[1], &V[2], &V[3], &V[4], &V[5], &Tail) != 6) {
    return std::nullopt;
  }
  Mac M{};
  for (int I = 0; I < 6; I++) {
    // Single digits are accepted, but a group such as 100 reads as 256 and does not fit a byte.
    if (V[I] > 255) {
      return std::nullopt;
    }
    M[I] = static_cast<uint8_t>(V[I]);
  }
  return M;
}

}  // namespace hostfw::net
