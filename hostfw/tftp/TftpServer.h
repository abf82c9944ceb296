// A scripted TFTP server on a virtual segment (a Peer with an address), the
// test peer of the MTFTP4 driver: serves files from memory to read
// requests, takes files by write requests, lists its files for a directory
// request (opcode 7), answers "tsize", "blksize", "timeout" and
// "windowsize" in an OACK as told to, rolls block numbers over past 65535
// to 0, and records what it saw. Each window of blocks (one block without
// "windowsize") goes out when the client acknowledges the block before it;
// it is sent again from the block after the one the client acknowledges
// (an acknowledgement inside the window after a loss, or the client's
// time-out). The server has no timer of its own: the client's time-outs
// drive every retransmission. Faults are scripted by the options.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostfw/net/Peer.h"

namespace hostfw::tftp {

// The well-known server port.
inline constexpr uint16_t kTftpServerPort = 69;
// The largest IPv4 packet the server puts in one frame: larger ones go in
// fragments.
inline constexpr size_t kLinkPayload = 1500;

struct TftpServerOptions {
  // Answer a "tsize" request with an OACK (otherwise options are ignored
  // and DATA 1 is the answer, like a server of RFC 1350 only).
  bool AnnounceSize = true;
  // Announce this size instead of the real one.
  std::optional<uint64_t> AnnouncedSize;
  // Drop the first sending of every N-th DATA block (0: none); the client
  // must ask again.
  uint32_t DropEveryNthData = 0;
  // Send nothing at all (a dead server).
  bool Silent = false;
  // Stop sending after this many DATA packets of one transfer (0: never):
  // a server that goes away in the middle of a download.
  uint64_t StopAfterBlocks = 0;
  // Take "blksize", "timeout" and "windowsize" (otherwise ignore them, as a
  // server without them does).
  bool HonourBlockSize = true;
  bool HonourWindowSize = true;
  // Refuse every request that asks for this option with ERROR 8 (an
  // option negotiation the server will not have); empty: none.
  std::string RefuseOption;
  // Answer every request after this many with ERROR 2 "Access violation"
  // (0: never): a file the server stops serving between two requests.
  uint32_t DenyAfterRequests = 0;
  // Error packets without the NUL after their text, as some servers send.
  bool UnterminatedErrors = false;
  // Add this option, not asked for, to every OACK (empty: none).
  std::string ExtraOackOption;
  // The OACK to a request that asks for "tsize" (a size query), when not
  // empty: these pairs exactly, names as written, repeats kept, in place
  // of the options taken. The transfer itself keeps RFC 1350's block and
  // window, as a client ends it after the answer.
  std::vector<std::pair<std::string, std::string>> SizeQueryAnswer;
};

struct TftpRequest {
  net::Ipv4 Client{};
  uint16_t ClientPort = 0;
  uint16_t Opcode = 0;  // 1 read, 2 write, 7 directory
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
  // A file as it is now: served, or written by a client.
  const std::vector<uint8_t> *File(const std::string &Name) const;
  TftpServerOptions &Options() { return Opts; }
  net::Peer &Host() { return Self; }

  const std::vector<TftpRequest> &Requests() const { return Seen; }
  uint64_t DataSent() const { return DataPackets; }
  uint64_t OacksSent() const { return Oacks; }
  uint64_t ErrorsReceived() const { return ErrorsIn; }
  // The code and text of the client's last ERROR.
  const std::string &LastClientError() const { return ClientError; }
  // DATA packets sent again (after a loss or the client's time-out).
  uint64_t Retransmissions() const { return Resent; }
  // Acknowledgements of blocks acknowledged before (a client's duplicates).
  uint64_t DuplicateAcks() const { return DupAcks; }
  // Blocks of an upload received again.
  uint64_t DuplicateData() const { return DupData; }
  uint64_t TransfersCompleted() const { return Completed; }
  // Highest block number sent, counted past the rollover.
  uint64_t HighestBlock() const { return Highest; }
  // Block size and window the latest transfer runs with (512 and 1 when
  // the request took no option); 0 before any.
  uint64_t LastBlockSize() const { return BlockSizeInUse; }
  uint64_t LastWindowSize() const { return WindowInUse; }

 private:
  struct Session {
    net::Mac ClientMac{};
    net::Ipv4 ClientIp{};
    uint16_t ClientPort = 0;
    bool Upload = false;
    std::string Name;
    std::vector<uint8_t> Listing;  // a directory request's answer
    const std::vector<uint8_t> *File = nullptr;
    uint64_t Block = 0;  // read: last block sent (0: the OACK); write: last block taken
    uint64_t BlockSize = 512;
    uint64_t Window = 1;
    uint64_t Sent = 0;  // DATA packets of this transfer
    uint64_t InWindow = 0;  // write: blocks since the last acknowledgement
    bool Done = false;
  };
  void OnFrame(const net::Frame &F);
  void OnRequest(const net::Frame &F, const net::Ipv4 &Source, uint16_t SourcePort, uint16_t Opcode,
                 const std::vector<uint8_t> &Packet);
  void OnUpload(uint16_t Port, Session &S, uint16_t Opcode, const std::vector<uint8_t> &Packet);
  void SendBlock(uint16_t Port, Session &S, uint64_t Block, bool Retransmit);
  // The window after block Acked; blocks sent before count as sent again.
  void SendWindow(uint16_t Port, Session &S, uint64_t Acked);
  uint64_t BlockCount(const Session &S) const;
  void SendTo(const Session &S, uint16_t FromPort, const std::vector<uint8_t> &Data);
  void SendError(const Session &S, uint16_t FromPort, uint16_t Code, const std::string &Text);

  net::Peer Self;
  TftpServerOptions Opts;
  std::map<std::string, std::vector<uint8_t>> Files;
  std::map<uint16_t, Session> Sessions;
  uint16_t NextPort = 40000;
  uint32_t NextId = 1;
  std::vector<TftpRequest> Seen;
  std::string ClientError;
  uint64_t DataPackets = 0, Oacks = 0, ErrorsIn = 0, Completed = 0, Highest = 0, Resent = 0, DupAcks = 0,
           DupData = 0, BlockSizeInUse = 0, WindowInUse = 0;
};

}  // namespace hostfw::tftp
