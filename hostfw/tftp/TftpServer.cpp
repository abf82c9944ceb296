#include "hostfw/tftp/TftpServer.h"

#include <algorithm>
#include <cstring>

#include "hostfw/tftp/Mtftp4.h"
#include "hostfw/tftp/Udp.h"

namespace hostfw::tftp {

namespace {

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
}  // namespace

TftpServer::TftpServer(net::Segment &Seg, const net::Mac &Address, const net::Ipv4 &Ip, TftpServerOptions O)
    : Self(Seg, Address, Ip, "tftp-server"), Opts(std::move(O)) {
  Self.OnFrame([this](net::Peer &, const net::Frame &F) { OnFrame(F); });
}

void TftpServer::SendTo(const Session &S, uint16_t FromPort, const std::vector<uint8_t> &Data) {
  if (Opts.Silent) return;
  Self.SendUdp(S.ClientMac, S.ClientIp, FromPort, S.ClientPort, Data);
}

// Blocks of the file: a file of whole blocks ends with an empty one.
uint64_t TftpServer::BlockCount(const Session &S) const { return S.File->size() / S.BlockSize + 1; }

void TftpServer::SendBlock(uint16_t Port, Session &S, uint64_t Block, bool Retransmit) {
  uint64_t Offset = (Block - 1) * S.BlockSize;
  size_t Length = static_cast<size_t>(std::min<uint64_t>(S.BlockSize, S.File->size() - Offset));
  std::vector<uint8_t> P;
  Put16(P, 3);
  Put16(P, static_cast<uint16_t>(Block));
  P.insert(P.end(), S.File->begin() + static_cast<long>(Offset), S.File->begin() + static_cast<long>(Offset + Length));
  Highest = std::max(Highest, Block);
  S.Block = std::max(S.Block, Block);
  if (!Retransmit && Opts.DropEveryNthData != 0 && Block % Opts.DropEveryNthData == 0) {
    return;  // lost on the way
  }
  DataPackets++;
  Resent += Retransmit ? 1 : 0;
  SendTo(S, Port, P);
}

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
  uint16_t Op = Get16(D->Data, 0);

  if (D->DestinationPort == kTftpServerPort) {
    if (Op != 1) return;  // read requests only
    std::vector<std::string> Words = Strings(D->Data, 2);
    if (Words.size() < 2) return;
    TftpRequest R{D->Source, Words[0], Words[1], {}, {}};
    for (size_t N = 2; N + 1 < Words.size(); N += 2) {
      R.OptionList.push_back({Words[N], Words[N + 1]});
      std::string Name = Words[N];
      std::transform(Name.begin(), Name.end(), Name.begin(), [](unsigned char C) { return std::tolower(C); });
      R.Options[Name] = Words[N + 1];
    }
    Seen.push_back(R);
    Session S;
    S.ClientMac = F.Source();
    S.ClientIp = D->Source;
    S.ClientPort = D->SourcePort;
    uint16_t Port = NextPort++;
    auto It = Files.find(R.File);
    if (It == Files.end()) {
      SendTo(S, Port, TftpError(1, "File not found"));
      return;
    }
    S.File = &It->second;
    if (!Opts.RefuseOption.empty() && R.Options.count(Opts.RefuseOption) != 0) {
      SendTo(S, Port, TftpError(8, "Option " + Opts.RefuseOption + " refused"));
      return;
    }
    if (Opts.DenyAfterRequests != 0 && Seen.size() > Opts.DenyAfterRequests) {
      SendTo(S, Port, TftpError(2, "Access violation"));
      return;
    }
    // The options taken, in the request's terms (a block size or window
    // out of range is ignored, as RFC 2348 and 7440 allow).
    std::vector<std::pair<std::string, std::string>> Taken;
    if (Opts.AnnounceSize && R.Options.count("tsize") != 0) {
      Taken.push_back({"tsize", std::to_string(Opts.AnnouncedSize.value_or(It->second.size()))});
    }
    uint64_t Block = R.Options.count("blksize") ? std::strtoull(R.Options["blksize"].c_str(), nullptr, 10) : 0;
    if (Opts.HonourBlockSize && Block >= 8 && Block <= 65464) {
      S.BlockSize = Block;
      Taken.push_back({"blksize", std::to_string(Block)});
    }
    uint64_t Window = R.Options.count("windowsize") ? std::strtoull(R.Options["windowsize"].c_str(), nullptr, 10) : 0;
    if (Opts.HonourWindowSize && Window >= 1 && Window <= 65535) {
      S.Window = Window;
      Taken.push_back({"windowsize", std::to_string(Window)});
    }
    if (!Opts.SizeQueryAnswer.empty() && R.Options.count("tsize") != 0) {
      S.BlockSize = 512;
      S.Window = 1;
      Taken = Opts.SizeQueryAnswer;
    }
    Session &Live = Sessions[Port] = S;
    if (!Taken.empty()) {
      std::vector<uint8_t> P;
      Put16(P, 6);
      for (auto &[Name, Value] : Taken) {
        PutString(P, Name);
        PutString(P, Value);
      }
      Oacks++;
      SendTo(Live, Port, P);
      return;
    }
    SendWindow(Port, Live, 0);
    return;
  }

  auto It = Sessions.find(D->DestinationPort);
  if (It == Sessions.end()) return;
  Session &S = It->second;
  if (D->Source != S.ClientIp || D->SourcePort != S.ClientPort) return;
  if (Op == 5) {
    ErrorsIn++;
    Sessions.erase(It);
    return;
  }
  if (Op != 4 || D->Data.size() < 4 || S.Done) return;
  // The acknowledged block, counted past the rollover: the nearest block
  // at or below the last one sent with these low 16 bits.
  uint16_t Low = Get16(D->Data, 2);
  uint64_t Back = static_cast<uint16_t>(static_cast<uint16_t>(S.Block) - Low);
  if (Back > S.Block || Back > S.Window) {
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

}  // namespace hostfw::tftp
