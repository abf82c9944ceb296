/*
 * Encodes and decodes BOOTP messages with DHCP options, and takes the UDP payload out of an IPv4
 * packet. The builder starts with a zeroed fixed header and the magic; setters patch fixed
 * offsets, while options are appended in call order, and Finish returns the padded result. Parsing
 * checks lengths before it reads, and multi-byte numbers are big-endian.
 */
#include "hostfw/dhcp/DhcpWire.h"

#include <cstring>

#include "runtime/ByteOrder.h"

namespace hostfw::dhcp {

MessageBuilder::MessageBuilder(uint8_t Op, uint32_t Xid, const Mac &ClientMac) : Bytes(kBootpHeaderSize, 0) {
  Bytes[0] = Op;
  Bytes[1] = 1;  // Ethernet
  Bytes[2] = 6;
  StoreBe32(&Bytes[4], Xid);
  std::memcpy(&Bytes[28], ClientMac.data(), 6);
  Bytes.insert(Bytes.end(), std::begin(kMagic), std::end(kMagic));
}

void MessageBuilder::SetBroadcastFlag() { Bytes[10] = 0x80; }
void MessageBuilder::SetYourAddress(const Ipv4 &Address) { std::memcpy(&Bytes[16], Address.data(), 4); }
void MessageBuilder::SetServerAddress(const Ipv4 &Address) { std::memcpy(&Bytes[20], Address.data(), 4); }

// The length field is a single byte, so Data may hold at most 255 bytes.
void MessageBuilder::Option(uint8_t Code, const std::vector<uint8_t> &Data) {
  Bytes.push_back(Code);
  Bytes.push_back(uint8_t(Data.size()));
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
}

std::vector<uint8_t> MessageBuilder::Finish() {
  // Working on a copy leaves the builder open for more options and another Finish.
  std::vector<uint8_t> Out = Bytes;
  Out.push_back(255);
  while (Out.size() < 300) Out.push_back(0);  // the BOOTP minimum
  return Out;
}

static Ipv4 AddressAt(const std::vector<uint8_t> &Data) {
  Ipv4 A{};
  std::memcpy(A.data(), Data.data(), 4);
  return A;
}

std::optional<ParsedMessage> ParseMessage(const std::vector<uint8_t> &Message) {
  // After this check the fixed offsets below, all under 240, can be read without further tests.
  if (Message.size() < kBootpHeaderSize + 4 || std::memcmp(&Message[kBootpHeaderSize], kMagic, 4) != 0) {
    return std::nullopt;
  }
  ParsedMessage M;
  M.Op = Message[0];
  M.Xid = LoadBe32(&Message[4]);
  M.Broadcast = (Message[10] & 0x80) != 0;
  std::memcpy(M.YourAddress.data(), &Message[16], 4);
  std::memcpy(M.ClientMac.data(), &Message[28], 6);
  size_t At = kBootpHeaderSize + 4;
  while (At < Message.size()) {
    uint8_t Code = Message[At];
    if (Code == 0) {
      At++;
      continue;
    }
    if (Code == 255) break;
    // The first test makes sure the length byte exists before the second reads it. In a 243-byte
    // message, an option at 240 fits with length 1 (240 + 2 + 1 = 243) but not with length 2.
    if (At + 2 > Message.size() || At + 2 + Message[At + 1] > Message.size()) return std::nullopt;
    std::vector<uint8_t> Data(Message.begin() + At + 2, Message.begin() + At + 2 + Message[At + 1]);
    // Advance before Data is moved into Options below, while its size is still known.
    At += 2 + Data.size();
    if (Code == kOptionMessageType && Data.size() == 1) M.Type = Data[0];
    if (Code == kOptionServerId && Data.size() == 4) M.ServerId = AddressAt(Data);
    if (Code == kOptionRequestedAddress && Data.size() == 4) M.RequestedAddress = AddressAt(Data);
    if (Code == kOptionSubnetMask && Data.size() == 4) M.SubnetMask = AddressAt(Data);
    // A router option may list several addresses; the first address of the first such option is
    // kept.
    if (Code == kOptionRouter && Data.size() >= 4 && !M.Router) M.Router = AddressAt(Data);
    if (Code == kOptionLeaseTime && Data.size() == 4) M.LeaseTime = LoadBe32(Data.data());
    M.Options.push_back({Code, std::move(Data)});
  }
  return M;
}

bool UdpPayload(const std::vector<uint8_t> &Packet, uint16_t SourcePort, uint16_t DestinationPort,
                std::vector<uint8_t> *Payload, Ipv4 *Source) {
  if (Packet.size() < 20 || (Packet[0] >> 4) != 4 || Packet[9] != 17) return false;
  // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20 bytes.
  size_t HeaderSize = size_t(Packet[0] & 0x0F) * 4;
  size_t Total = LoadBe16(&Packet[2]);
  if (HeaderSize < 20 || Total < HeaderSize + 8 || Total > Packet.size()) return false;
  // The mask keeps the more-fragments bit and the high offset bits but ignores don't-fragment
  // (0x40).
  if ((Packet[6] & 0x3F) != 0 || Packet[7] != 0) return false;  // fragments are not reassembled here
  const uint8_t *Udp = &Packet[HeaderSize];
  uint16_t From = LoadBe16(Udp);
  uint16_t To = LoadBe16(Udp + 2);
  size_t Length = LoadBe16(Udp + 4);
  // The UDP length includes its own 8-byte header.
  if (From != SourcePort || To != DestinationPort || Length < 8 || HeaderSize + Length > Total) return false;
  Payload->assign(Udp + 8, Udp + Length);
  std::memcpy(Source->data(), &Packet[12], 4);
  return true;
}

}  // namespace hostfw::dhcp
