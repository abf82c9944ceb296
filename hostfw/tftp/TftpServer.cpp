#include "hostfw/tftp/TftpServer.h"

#include <algorithm>
#include <cstring>

#include "hostfw/tftp/Mtftp4.h"
#include "hostfw/tftp/Udp.h"

namespace hostfw::tftp {

namespace {
constexpr size_t kBlockSize = 512;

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

void TftpServer::SendBlock(uint16_t Port, Session &S, bool Retransmit) {
  uint64_t Offset = (S.Block - 1) * kBlockSize;
  size_t Length = static_cast<size_t>(std::min<uint64_t>(kBlockSize, S.File->size() - Offset));
  std::vector<uint8_t> P;
  Put16(P, 3);
  Put16(P, static_cast<uint16_t>(S.Block));
  P.insert(P.end(), S.File->begin() + static_cast<long>(Offset), S.File->begin() + static_cast<long>(Offset + Length));
  Highest = std::max(Highest, S.Block);
  if (!Retransmit && Opts.DropEveryNthData != 0 && S.Block % Opts.DropEveryNthData == 0) {
    return;  // lost on the way
  }
  DataPackets++;
  SendTo(S, Port, P);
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
    TftpRequest R{D->Source, Words[0], Words[1], {}};
    for (size_t N = 2; N + 1 < Words.size(); N += 2) {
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
    Session &Live = Sessions[Port] = S;
    if (Opts.AnnounceSize && R.Options.count("tsize") != 0) {
      std::vector<uint8_t> P;
      Put16(P, 6);
      PutString(P, "tsize");
      PutString(P, std::to_string(Opts.AnnouncedSize.value_or(It->second.size())));
      Oacks++;
      SendTo(Live, Port, P);
      return;
    }
    Live.Block = 1;
    SendBlock(Port, Live, false);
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
  uint16_t Acked = Get16(D->Data, 2);
  if (Acked == static_cast<uint16_t>(S.Block)) {
    uint64_t Sent = S.Block * kBlockSize;
    if (S.Block != 0 && Sent > S.File->size()) {
      // The short block was acknowledged: the transfer is over.
      S.Done = true;
      Completed++;
      return;
    }
    S.Block++;
    SendBlock(It->first, S, false);
  } else if (S.Block != 0 && Acked == static_cast<uint16_t>(S.Block - 1)) {
    SendBlock(It->first, S, true);  // the client did not get our block
  }
}

}  // namespace hostfw::tftp
