// A scripted TFTP server on a virtual segment (a Peer with an address):
// serves files from memory by RFC 1350 read requests, answers "tsize",
// "blksize" and "windowsize" in an OACK as told to, rolls block numbers
// over past 65535, and records what it saw. Each window of blocks (one
// block without "windowsize") goes out when the client acknowledges the
// block before it; it is sent again from the block after the one the
// client acknowledges (a duplicate ACK after a loss or its time-out).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostfw/net/Peer.h"

namespace hostfw::tftp {

struct TftpServerOptions {
  // Answer a "tsize" request with an OACK (otherwise options are ignored
  // and DATA 1 is the answer, like a server of RFC 1350 only).
  bool AnnounceSize = true;
  // Announce this size instead of the real one.
  std::optional<uint64_t> AnnouncedSize;
  // Drop the first sending of every N-th DATA block (0: none); the client
  // must time out and acknowledge again.
  uint32_t DropEveryNthData = 0;
  // Send nothing at all (a dead server).
  bool Silent = false;
  // Take "blksize" and "windowsize" (otherwise ignore them, as a server
  // without them does).
  bool HonourBlockSize = true;
  bool HonourWindowSize = true;
  // Refuse every request that asks for this option with ERROR 8 (an
  // option negotiation the server will not have); empty: none.
  std::string RefuseOption;
  // Answer every request after this many with ERROR 2 "Access violation"
  // (0: never): a file the server stops serving between two requests.
  uint32_t DenyAfterRequests = 0;
  // The OACK to a request that asks for "tsize" (a size query), when not
  // empty: these pairs exactly, names as written, repeats kept, in place
  // of the options taken. The transfer itself keeps RFC 1350's block and
  // window, as a client ends it after the answer.
  std::vector<std::pair<std::string, std::string>> SizeQueryAnswer;
};

struct TftpRequest {
  net::Ipv4 Client{};
  std::string File;
  std::string Mode;
  std::map<std::string, std::string> Options;  // names in lower case; a repeat keeps the last value
  std::vector<std::pair<std::string, std::string>> OptionList;  // as sent, in order
};

class TftpServer {
 public:
  TftpServer(net::Segment &Seg, const net::Mac &Address, const net::Ipv4 &Ip, TftpServerOptions Opts = {});
  TftpServer(const TftpServer &) = delete;
  TftpServer &operator=(const TftpServer &) = delete;

  void AddFile(const std::string &Name, std::vector<uint8_t> Bytes) { Files[Name] = std::move(Bytes); }
  TftpServerOptions &Options() { return Opts; }
  net::Peer &Host() { return Self; }

  const std::vector<TftpRequest> &Requests() const { return Seen; }
  uint64_t DataSent() const { return DataPackets; }
  uint64_t OacksSent() const { return Oacks; }
  uint64_t ErrorsReceived() const { return ErrorsIn; }
  // DATA packets sent again (after a loss or the client's time-out).
  uint64_t Retransmissions() const { return Resent; }
  uint64_t TransfersCompleted() const { return Completed; }
  // Highest block number sent, counted past the rollover.
  uint64_t HighestBlock() const { return Highest; }

 private:
  struct Session {
    net::Mac ClientMac{};
    net::Ipv4 ClientIp{};
    uint16_t ClientPort = 0;
    const std::vector<uint8_t> *File = nullptr;
    uint64_t Block = 0;  // last block sent (0: the OACK)
    uint64_t BlockSize = 512;
    uint64_t Window = 1;
    bool Done = false;
  };
  void OnFrame(const net::Frame &F);
  void SendBlock(uint16_t Port, Session &S, uint64_t Block, bool Retransmit);
  // The window after block Acked; blocks sent before count as sent again.
  void SendWindow(uint16_t Port, Session &S, uint64_t Acked);
  uint64_t BlockCount(const Session &S) const;
  void SendTo(const Session &S, uint16_t FromPort, const std::vector<uint8_t> &Data);

  net::Peer Self;
  TftpServerOptions Opts;
  std::map<std::string, std::vector<uint8_t>> Files;
  std::map<uint16_t, Session> Sessions;
  uint16_t NextPort = 40000;
  std::vector<TftpRequest> Seen;
  uint64_t DataPackets = 0, Oacks = 0, ErrorsIn = 0, Completed = 0, Highest = 0, Resent = 0;
};

}  // namespace hostfw::tftp
