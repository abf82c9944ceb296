/*
 * Answers TFTP requests arriving as Ethernet frames with files held in memory, and stores what
 * clients upload. OnFrame is the single entry: a packet to the well-known port goes to OnRequest,
 * which gives the transfer its own server port and session; later packets find that session by the
 * port they are sent to. Downloads advance through SendWindow and SendBlock on each
 * acknowledgement, uploads through OnUpload on each DATA packet. Block numbers are kept as 64-bit
 * counts in the session, and only their low 16 bits travel on the wire.
 */
#include "hostfw/tftp/TftpServer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "runtime/ByteOrder.h"

namespace hostfw::tftp {

namespace {

struct UdpDatagram {
  net::Ipv4 Source{};
  net::Ipv4 Destination{};
  uint16_t SourcePort = 0;
  uint16_t DestinationPort = 0;
  std::vector<uint8_t> Data;
};

// The UDP datagram in an IPv4 packet (no media header); none when it is
// not one, is malformed or is a fragment (the server takes no fragments).
// Lengths are checked in header order before any field is used.
std::optional<UdpDatagram> ParseIpv4Udp(const uint8_t *Packet, size_t Length) {
  if (Packet == nullptr || Length < 20 || (Packet[0] >> 4) != 4) {
    return std::nullopt;
  }
  // The low nibble counts 32-bit words, so 5 means the plain 20-byte header and larger values
  // include IP options.
  size_t HeaderLength = static_cast<size_t>(Packet[0] & 0x0F) * 4;
  size_t TotalLength = LoadBe16(Packet + 2);
  // TotalLength may be smaller than Length, since short Ethernet frames are padded; the padding is
  // left out of everything below.
  if (HeaderLength < 20 || TotalLength < HeaderLength || TotalLength > Length) {
    return std::nullopt;
  }
  uint16_t Fragment = LoadBe16(Packet + 6);
  // 0x3FFF covers the more-fragments bit and the 13-bit offset but not don't-fragment (0x4000), so
  // a whole packet with that bit set still passes. Protocol 17 is UDP.
  if ((Fragment & 0x3FFF) != 0 || Packet[9] != 17) {
    return std::nullopt;
  }
  const uint8_t *Udp = Packet + HeaderLength;
  size_t UdpRoom = TotalLength - HeaderLength;
  if (UdpRoom < 8) {
    return std::nullopt;
  }
  size_t UdpLength = LoadBe16(Udp + 4);
  // The UDP length counts its own 8-byte header, so exactly 8 is a valid datagram with no data.
  if (UdpLength < 8 || UdpLength > UdpRoom) {
    return std::nullopt;
  }
  UdpDatagram D;
  std::copy(Packet + 12, Packet + 16, D.Source.begin());
  std::copy(Packet + 16, Packet + 20, D.Destination.begin());
  D.SourcePort = LoadBe16(Udp);
  D.DestinationPort = LoadBe16(Udp + 2);
  D.Data.assign(Udp + 8, Udp + UdpLength);
  return D;
}

void Put16(std::vector<uint8_t> &Bytes, uint16_t Value) {
  Bytes.resize(Bytes.size() + 2);
  StoreBe16(&Bytes[Bytes.size() - 2], Value);
}
void PutString(std::vector<uint8_t> &Bytes, const std::string &Text) {
  Bytes.insert(Bytes.end(), Text.begin(), Text.end());
  Bytes.push_back(0);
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

// NUL-terminated strings from At to the end of the packet.
std::vector<std::string> Strings(const std::vector<uint8_t> &P, size_t At) {
  std::vector<std::string> Out;
  while (At < P.size()) {
    auto End = std::find(P.begin() + static_cast<long>(At), P.end(), 0);
    if (End == P.end()) break;  // unterminated tail: ignored
    Out.emplace_back(P.begin() + static_cast<long>(At), End);
    At = static_cast<size_t>(End - P.begin()) + 1;
  }
  return Out;
}

// An absent option and one without leading digits both give 0, which the range checks for block
// size, timeout and window in OnRequest all reject. Name must be in lower case, as the map's keys
// are.
uint64_t Number(const std::map<std::string, std::string> &Options, const std::string &Name) {
  auto It = Options.find(Name);
  return It == Options.end() ? 0 : std::strtoull(It->second.c_str(), nullptr, 10);
}

}  // namespace

TftpServer::TftpServer(net::Segment &Seg, const net::Mac &Address, const net::Ipv4 &Ip, TftpServerOptions O)
    : Self(Seg, Address, Ip, "tftp-server"), Opts(std::move(O)) {
  Self.OnFrame([this](net::Peer &, const net::Frame &F) { OnFrame(F); });
}

const std::vector<uint8_t> *TftpServer::File(const std::string &Name) const {
  auto It = Files.find(Name);
  return It == Files.end() ? nullptr : &It->second;
}

// Silent is tested only here, so a silent server still creates sessions and counts its packets as
// if they had gone out.
void TftpServer::SendTo(const Session &S, uint16_t FromPort, const std::vector<uint8_t> &Data) {
  if (Opts.Silent) return;
  std::vector<uint8_t> Packet = net::BuildIpv4Udp(Self.Ip(), S.ClientIp, FromPort, S.ClientPort, Data);
  if (Packet.size() <= kLinkPayload) {
    Self.SendEthernet(S.ClientMac, net::kEtherTypeIpv4, Packet);
    return;
  }
  // A block larger than the link carries goes in fragments, as a host's
  // IPv4 layer sends it.
  const size_t Header = static_cast<size_t>(Packet[0] & 0x0F) * 4;
  // Fragment offsets are stored in units of 8 bytes, so each piece but the last must be a multiple
  // of 8. With a 20-byte header a piece is 1480 bytes: a 4096-byte block makes a 4128-byte packet,
  // sent as 1480, 1480 and 1148 bytes at offsets 0, 185 and 370.
  const size_t Piece = (kLinkPayload - Header) & ~size_t(7);
  uint16_t Id = static_cast<uint16_t>(NextId++);
  for (size_t At = Header; At < Packet.size(); At += Piece) {
    size_t Length = std::min(Piece, Packet.size() - At);
    std::vector<uint8_t> Fragment(Packet.begin(), Packet.begin() + static_cast<long>(Header));
    Fragment.insert(Fragment.end(), Packet.begin() + static_cast<long>(At),
                    Packet.begin() + static_cast<long>(At + Length));
    uint16_t Total = static_cast<uint16_t>(Fragment.size());
    // 0x2000 is the more-fragments flag, set on all pieces but the last; Id is the same in all of
    // them so the receiver can join them.
    uint16_t Offset = static_cast<uint16_t>((At - Header) / 8) | (At + Length < Packet.size() ? 0x2000 : 0);
    StoreBe16(&Fragment[2], Total);
    StoreBe16(&Fragment[4], Id);
    StoreBe16(&Fragment[6], Offset);
    // The checksum covers its own field, which must be zero while it is computed.
    StoreBe16(&Fragment[10], 0);
    StoreBe16(&Fragment[10], net::InternetChecksum(Fragment.data(), Header));
    Self.SendEthernet(S.ClientMac, net::kEtherTypeIpv4, Fragment);
  }
}

void TftpServer::SendError(const Session &S, uint16_t FromPort, uint16_t Code, const std::string &Text) {
  std::vector<uint8_t> P = TftpError(Code, Text);
  if (Opts.UnterminatedErrors) P.pop_back();
  SendTo(S, FromPort, P);
}

// Blocks of the file: a file of whole blocks ends with an empty one.
uint64_t TftpServer::BlockCount(const Session &S) const { return S.File->size() / S.BlockSize + 1; }

// Block counts from 1 and must not exceed BlockCount, or the subtraction from the file size would
// wrap.
void TftpServer::SendBlock(uint16_t Port, Session &S, uint64_t Block, bool Retransmit) {
  if (Opts.StopAfterBlocks != 0 && S.Sent >= Opts.StopAfterBlocks) {
    return;  // gone
  }
  uint64_t Offset = (Block - 1) * S.BlockSize;
  size_t Length = static_cast<size_t>(std::min<uint64_t>(S.BlockSize, S.File->size() - Offset));
  std::vector<uint8_t> P;
  Put16(P, 3);
  Put16(P, static_cast<uint16_t>(Block));
  P.insert(P.end(), S.File->begin() + static_cast<long>(Offset), S.File->begin() + static_cast<long>(Offset + Length));
  Highest = std::max(Highest, Block);
  // Taken as a maximum so that resending an earlier block does not move the session back. It is
  // updated before the scripted drop: if block 4 is lost with a window of 1, the client's repeated
  // ACK 3 is then one behind and brings block 4 again, this time exempt from dropping.
  S.Block = std::max(S.Block, Block);
  S.Sent++;
  if (!Retransmit && Opts.DropEveryNthData != 0 && Block % Opts.DropEveryNthData == 0) {
    return;  // lost on the way
  }
  DataPackets++;
  Resent += Retransmit ? 1 : 0;
  SendTo(S, Port, P);
}

// Stops at the last block even when the window has room. With S.Block 8 and a window of 4, Acked 6
// sends 7 to 10, of which 7 and 8 count as sent again.
void TftpServer::SendWindow(uint16_t Port, Session &S, uint64_t Acked) {
  for (uint64_t Block = Acked + 1; Block <= Acked + S.Window && Block <= BlockCount(S); Block++) {
    SendBlock(Port, S, Block, Block <= S.Block);
  }
}

void TftpServer::OnFrame(const net::Frame &F) {
  if (!F.Valid() || F.EtherType() != net::kEtherTypeIpv4) return;
  std::vector<uint8_t> Payload = F.Payload();
  auto D = ParseIpv4Udp(Payload.data(), Payload.size());
  if (!D || D->Destination != Self.Ip() || D->Data.size() < 2) return;
  uint16_t Op = LoadBe16(&D->Data[0]);

  if (D->DestinationPort == kTftpServerPort) {
    if (Op == 1 || Op == 2 || Op == 7) OnRequest(F, D->Source, D->SourcePort, Op, D->Data);
    return;
  }
  auto It = Sessions.find(D->DestinationPort);
  if (It == Sessions.end()) return;
  Session &S = It->second;
  // A packet from another address or port does not disturb the transfer that owns this server
  // port.
  if (D->Source != S.ClientIp || D->SourcePort != S.ClientPort) return;
  if (Op == 5) {
    ErrorsIn++;
    std::vector<std::string> Text = Strings(D->Data, 4);
    ClientError = std::to_string(D->Data.size() >= 4 ? LoadBe16(&D->Data[2]) : 0) + " " +
                  (Text.empty() ? std::string() : Text[0]);
    // An ERROR ends the transfer without counting it as completed. S refers into the erased entry,
    // so nothing may use it after this.
    Sessions.erase(It);
    return;
  }
  if (S.Upload) {
    OnUpload(It->first, S, Op, D->Data);
    return;
  }
  if (Op != 4 || D->Data.size() < 4 || S.Done) return;
  // The acknowledged block, counted past the rollover: the nearest block
  // at or below the last one sent with these low 16 bits.
  uint16_t Low = LoadBe16(&D->Data[2]);
  // The subtraction wraps in 16 bits: with S.Block 65538 (low bits 2) and Low 65535, Back is 3 and
  // the acknowledged block is 65535. Back equal to the window is accepted, as it is the client
  // asking for the whole window again; an ACK for a block not sent yet wraps to a large Back and
  // is refused.
  uint64_t Back = static_cast<uint16_t>(static_cast<uint16_t>(S.Block) - Low);
  if (Back > S.Block || Back > S.Window) {
    DupAcks++;
    return;  // no block of the current window
  }
  uint64_t Acked = S.Block - Back;
  if (Acked == BlockCount(S)) {
    // The short block was acknowledged: the transfer is over.
    S.Done = true;
    Completed++;
    return;
  }
  // After the whole window: the next one; inside it: the rest again.
  SendWindow(It->first, S, Acked);
}

void TftpServer::OnRequest(const net::Frame &F, const net::Ipv4 &Source, uint16_t SourcePort, uint16_t Opcode,
                           const std::vector<uint8_t> &Packet) {
  std::vector<std::string> Words = Strings(Packet, 2);
  if (Words.size() < 2) return;
  TftpRequest R{Source, SourcePort, Opcode, Words[0], Words[1], {}, {}};
  // Options come as name and value pairs; a final name without a value is dropped.
  for (size_t N = 2; N + 1 < Words.size(); N += 2) {
    R.OptionList.push_back({Words[N], Words[N + 1]});
    std::string Name = Words[N];
    std::transform(Name.begin(), Name.end(), Name.begin(), [](unsigned char C) { return std::tolower(C); });
    R.Options[Name] = Words[N + 1];
  }
  // Recorded before any refusal, so refused requests are listed too and DenyAfterRequests counts
  // the current one: with 2, the third is denied.
  Seen.push_back(R);
  // Local until the request is accepted; a refused one never enters Sessions, though it has used
  // up a port number.
  Session S;
  S.ClientMac = F.Source();
  S.ClientIp = Source;
  S.ClientPort = SourcePort;
  S.Name = R.File;
  S.Upload = Opcode == 2;
  uint16_t Port = NextPort++;
  if (Opcode == 7) {
    for (auto &[Name, Bytes] : Files) {
      std::string Line = Name + " " + std::to_string(Bytes.size()) + "\n";
      S.Listing.insert(S.Listing.end(), Line.begin(), Line.end());
    }
  } else if (Opcode == 1) {
    auto It = Files.find(R.File);
    if (It == Files.end()) {
      SendError(S, Port, 1, "File not found");
      return;
    }
    S.File = &It->second;
  }
  // Option names were lowered above, so RefuseOption matches only when written in lower case.
  if (!Opts.RefuseOption.empty() && R.Options.count(Opts.RefuseOption) != 0) {
    SendError(S, Port, 8, "Option " + Opts.RefuseOption + " refused");
    return;
  }
  if (Opts.DenyAfterRequests != 0 && Seen.size() > Opts.DenyAfterRequests) {
    SendError(S, Port, 2, "Access violation");
    return;
  }
  // The options taken, in the request's terms (a block size or window
  // out of range is ignored, as RFC 2348 and 7440 allow).
  std::vector<std::pair<std::string, std::string>> Taken;
  if (Opts.AnnounceSize && R.Options.count("tsize") != 0) {
    uint64_t Size = S.Upload ? Number(R.Options, "tsize") : S.File != nullptr ? S.File->size() : S.Listing.size();
    Taken.push_back({"tsize", std::to_string(S.Upload ? Size : Opts.AnnouncedSize.value_or(Size))});
  }
  uint64_t Block = Number(R.Options, "blksize");
  if (Opts.HonourBlockSize && Block >= 8 && Block <= 65464) {
    S.BlockSize = Block;
    Taken.push_back({"blksize", std::to_string(Block)});
  }
  uint64_t Timeout = Number(R.Options, "timeout");
  // The value is only echoed, since no timer runs here.
  if (Opts.HonourBlockSize && Timeout >= 1 && Timeout <= 255) {
    Taken.push_back({"timeout", std::to_string(Timeout)});
  }
  uint64_t Window = Number(R.Options, "windowsize");
  if (Opts.HonourWindowSize && Window >= 1 && Window <= 65535) {
    S.Window = Window;
    Taken.push_back({"windowsize", std::to_string(Window)});
  }
  if (!Opts.ExtraOackOption.empty()) {
    Taken.push_back({Opts.ExtraOackOption, "1"});
  }
  if (!Opts.SizeQueryAnswer.empty() && R.Options.count("tsize") != 0) {
    S.BlockSize = 512;
    S.Window = 1;
    Taken = Opts.SizeQueryAnswer;
  }
  Session &Live = Sessions[Port] = S;
  BlockSizeInUse = Live.BlockSize;
  WindowInUse = Live.Window;
  // Only a directory request has no file by now. The pointer must be set on the stored session,
  // because the listing in S is a separate copy that dies with this call.
  if (Live.File == nullptr && !Live.Upload) {
    Live.File = &Live.Listing;
  }
  if (Live.Upload) {
    // An accepted upload empties the file at once, before its first block arrives.
    Files[Live.Name].clear();
  }
  if (!Taken.empty()) {
    std::vector<uint8_t> P;
    Put16(P, 6);
    for (auto &[Name, Value] : Taken) {
      PutString(P, Name);
      PutString(P, Value);
    }
    Oacks++;
    SendTo(Live, Port, P);
    // After an OACK the client moves first: a reader's ACK 0 makes OnFrame send the window from
    // block 1, and a writer answers with DATA 1.
    return;
  }
  if (Live.Upload) {
    SendTo(Live, Port, TftpAck(0));
    return;
  }
  SendWindow(Port, Live, 0);
}

// A block of an upload: taken in order, acknowledged at the end of each
// window, at the short last block, and at a gap (the last block in order).
void TftpServer::OnUpload(uint16_t Port, Session &S, uint16_t Opcode, const std::vector<uint8_t> &Packet) {
  if (Opcode != 3 || Packet.size() < 4 || S.Done) return;
  uint16_t Low = LoadBe16(&Packet[2]);
  if (Low != static_cast<uint16_t>(S.Block + 1)) {
    DupData++;
    // The 16-bit distance from the expected block tells ahead from behind. Expecting 6, block 8 is
    // 2 ahead, a gap answered with ACK 5; block 5 gives 65535, an old one that gets no answer.
    if (static_cast<uint16_t>(Low - static_cast<uint16_t>(S.Block + 1)) < 0x8000) {
      S.InWindow = 0;
      SendTo(S, Port, TftpAck(static_cast<uint16_t>(S.Block)));  // a gap
    }
    return;
  }
  std::vector<uint8_t> &Stored = Files[S.Name];
  Stored.insert(Stored.end(), Packet.begin() + 4, Packet.end());
  S.Block++;
  // A block shorter than the agreed size, even an empty one, ends the upload.
  bool Last = Packet.size() - 4 < S.BlockSize;
  if (Last || ++S.InWindow == S.Window) {
    S.InWindow = 0;
    SendTo(S, Port, TftpAck(static_cast<uint16_t>(S.Block)));
  }
  if (Last) {
    S.Done = true;
    Completed++;
  }
}

}  // namespace hostfw::tftp
