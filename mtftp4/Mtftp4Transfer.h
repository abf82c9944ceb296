// One TFTP transfer of an MTFTP4 instance, apart from its transport: the
// instance feeds it the datagrams of its UDP4 child and the ticks of its
// clock, and the transfer sends what the protocol answers through Send.
//
// A read (RRQ, or DIR for a directory listing) writes each block straight
// into the token's buffer, after the token's CheckPacket has seen it. With
// "windowsize" W (RFC 7440) the last block of every W is acknowledged; a
// block past a lost one acknowledges, once, the last block received in
// order, and the server sends again from there. Blocks seen before are
// dropped without an answer, so a server that resends on every duplicate
// acknowledgement cannot double the transfer (the Sorcerer's Apprentice
// syndrome); a lost acknowledgement is sent again when its time-out ends.
// Block numbers are counted past 65535, where the 16-bit field wraps to 0.
//
// A write (WRQ) sends the token's buffer, or what its PacketNeeded hands
// over block by block, a window at a time. A duplicate acknowledgement
// never sends a block again with a window of one; with a larger window it
// starts the window again once, as a receiver that lost a block asks.
//
// Every packet that comes from a host or port other than the server's is
// dropped and answered with ERROR 5, except an ERROR. The first answer
// fixes the server's port. A packet the protocol does not allow ends the
// transfer with ERROR 4 (or 8 for options not as asked) to the server.
//
// Time-outs: each packet that expects an answer is sent up to TryCount
// times, each followed by a wait of the time-out; then the transfer ends
// with EFI_TIMEOUT. TimeoutCallback is asked before every retry.
#pragma once

#include "mtftp4/TftpOption.h"
#include "uefi/Udp4.h"

enum Mtftp4Operation : UINT32 {
  Mtftp4OperationRead,
  Mtftp4OperationWrite,
  Mtftp4OperationDirectory,
  // A read request whose first answer is kept and the transfer then ended;
  // an OACK is taken as the server wrote it, as long as its pairs are whole.
  Mtftp4OperationInfo,
};

// The instance's clock: one tick every kMtftp4TickPeriod (100 ns units).
inline constexpr UINT64 kMtftp4TickPeriod = 1000000;  // 100 ms
inline constexpr UINT64 kMtftp4TicksPerSecond = 10;

// Sends Length bytes of Packet to To:Port from the transfer's local port.
typedef EFI_STATUS (*MTFTP4_SEND)(VOID *Context, const EFI_IPv4_ADDRESS *To, UINT16 Port, const UINT8 *Packet,
                                  UINT32 Length);

// Where a transfer goes and how long it waits: the configuration with the
// token's override applied.
struct Mtftp4Target {
  EFI_IPv4_ADDRESS Server;
  UINT16 ServerPort;
  UINT16 TryCount;
  UINT16 TimeoutSeconds;
};

struct Mtftp4Counters {
  UINT64 Retransmissions;  // packets sent again after a time-out or a gap
  UINT64 Duplicates;       // blocks or acknowledgements seen before, dropped
  UINT64 Strangers;        // packets from another host or port, answered with ERROR 5
};

struct Mtftp4Transfer {
  Mtftp4Operation Operation;
  EFI_MTFTP4_PROTOCOL *Protocol;  // handed to the token's callbacks
  EFI_MTFTP4_TOKEN *Token;
  MTFTP4_SEND Send;
  VOID *SendContext;
  Mtftp4Target Target;

  BOOLEAN Connected;  // the server's first answer came: ServerPort is its port
  UINT16 ServerPort;
  TftpOptions Asked;
  TftpOptions Granted;
  UINT32 BlockSize;
  UINT32 WindowSize;

  UINT64 Now;  // ticks since the start
  UINT64 Deadline;
  UINT64 TimeoutTicks;
  UINT16 Tries;  // sendings of the packet now awaiting its answer

  BOOLEAN Finished;
  EFI_STATUS Result;

  // Read: the block wanted next, counted from 1 past the wrap, the bytes
  // taken, blocks since the last acknowledgement, and whether a gap was
  // answered since the last block in order.
  UINT64 Next;
  UINT64 Received;
  UINT32 InWindow;
  BOOLEAN GapAnswered;

  // Write: blocks acknowledged and sent, the last block once known (0
  // before), bytes sent, and whether the window was started again since
  // the last acknowledgement that moved it. Window holds WindowSize
  // packets of kTftpHeaderSize + BlockSize bytes, block B in slot
  // (B - 1) % WindowSize, with their lengths in SlotLength.
  UINT64 Acked;
  UINT64 Sent;
  UINT64 Last;
  UINT64 Offset;
  BOOLEAN Restarted;
  UINT8 *Window;
  UINT32 *SlotLength;

  UINT8 *Request;  // the request, sent again while no answer came
  UINT32 RequestLength;
  // A whole packet for CheckPacket when the datagram came in pieces, or an
  // ERROR with its text terminated: kTftpHeaderSize + BlockSize + 1 bytes.
  UINT8 *Scratch;
  UINT32 ScratchSize;

  // Info: the server's first answer (a pool copy with a NUL after it),
  // handed over by Mtftp4TransferTakeAnswer.
  UINT8 *Answer;
  UINT32 AnswerLength;

  Mtftp4Counters Counters;
};

// Starts Operation of Token's file on T (zeroed by the caller): checks the
// options, sends the request. On failure nothing is sent, nothing is left
// allocated and T is not started. EFI_INVALID_PARAMETER or EFI_UNSUPPORTED
// from the option list, EFI_INVALID_PARAMETER for a request that does not
// fit in 512 bytes, EFI_OUT_OF_RESOURCES, or the status of the first send.
[[nodiscard]] EFI_STATUS Mtftp4TransferStart(Mtftp4Transfer *T, Mtftp4Operation Operation,
                                             EFI_MTFTP4_PROTOCOL *Protocol, EFI_MTFTP4_TOKEN *Token,
                                             const Mtftp4Target &Target, MTFTP4_SEND Send, VOID *SendContext);

// A datagram of Length bytes in Count fragments from From:FromPort.
VOID Mtftp4TransferReceive(Mtftp4Transfer *T, const EFI_IPv4_ADDRESS &From, UINT16 FromPort,
                           const EFI_UDP4_FRAGMENT_DATA *Fragments, UINT32 Count, UINT32 Length);
// An ICMP error for the transfer's datagrams: it ends the transfer while
// the server has not answered (nobody serves there), else it is ignored.
VOID Mtftp4TransferUnreachable(Mtftp4Transfer *T, EFI_STATUS Status);
// One tick of the clock.
VOID Mtftp4TransferTick(Mtftp4Transfer *T);
// Ends the transfer with Status (the caller gave up), telling a server
// that answered.
VOID Mtftp4TransferAbort(Mtftp4Transfer *T, EFI_STATUS Status);

// The first answer of an Info transfer; the caller owns it. Null when none.
UINT8 *Mtftp4TransferTakeAnswer(Mtftp4Transfer *T, UINT32 *Length);
// Frees what the transfer holds. Safe on a transfer that never started.
VOID Mtftp4TransferRelease(Mtftp4Transfer *T);
