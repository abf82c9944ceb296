/*
 * Turns a raw IPv4 packet into a UDP datagram with its payload copied out, and builds the TFTP
 * acknowledgement and error packets that travel as such payloads.
 */
#include "hostfw/tftp/Udp.h"

#include <string>

namespace hostfw::tftp {

std::optional<UdpDatagram> ParseIpv4Udp(const uint8_t *Packet, size_t Length) {
  if (Packet == nullptr || Length < 20 || (Packet[0] >> 4) != 4) {
    return std::nullopt;
  }
  size_t HeaderLength = static_cast<size_t>(Packet[0] & 0x0F) * 4;
  size_t TotalLength = static_cast<size_t>((Packet[2] << 8) | Packet[3]);
  // TotalLength may be below Length: bytes after it, such as Ethernet padding, stay out of the
  // datagram.
  if (HeaderLength < 20 || TotalLength < HeaderLength || TotalLength > Length) {
    return std::nullopt;
  }
  uint16_t Fragment = static_cast<uint16_t>((Packet[6] << 8) | Packet[7]);
  // The mask leaves out the don't-fragment bit: 0x4000 passes, while 0x2000 or a nonzero offset is
  // refused.
  if ((Fragment & 0x3FFF) != 0 || Packet[9] != 17) {
    return std::nullopt;  // a fragment (more-fragments flag or an offset), or not UDP
  }
  const uint8_t *Udp = Packet + HeaderLength;
  size_t UdpRoom = TotalLength - HeaderLength;
  if (UdpRoom < 8) {
    return std::nullopt;
  }
  size_t UdpLength = static_cast<size_t>((Udp[4] << 8) | Udp[5]);
  if (UdpLength < 8 || UdpLength > UdpRoom) {
    return std::nullopt;
  }
  UdpDatagram D;
  std::copy(Packet + 12, Packet + 16, D.Source.begin());
  std::copy(Packet + 16, Packet + 20, D.Destination.begin());
  D.SourcePort = static_cast<uint16_t>((Udp[0] << 8) | Udp[1]);
  D.DestinationPort = static_cast<uint16_t>((Udp[2] << 8) | Udp[3]);
  // UdpLength counts the 8 header bytes, so 12 gives 4 bytes of data and 8 gives none.
  D.Data.assign(Udp + 8, Udp + UdpLength);
  return D;
}

std::vector<uint8_t> TftpAck(uint16_t Block) {
  std::vector<uint8_t> P;
  Put16(P, 4);
  Put16(P, Block);
  return P;
}

std::vector<uint8_t> TftpError(uint16_t Code, const std::string &Message) {
  std::vector<uint8_t> P;
  Put16(P, 5);
  Put16(P, Code);
  PutString(P, Message);
  return P;
}

}  // namespace hostfw::tftp
