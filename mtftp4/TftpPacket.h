// TFTP packets on the wire: the five packets of RFC 1350 and the option
// acknowledgement of RFC 2347. Every field is big-endian and may sit at any
// alignment; lengths are checked against the opcode before a field is read.
#pragma once

#include "runtime/ByteOrder.h"
#include "uefi/Mtftp4.h"

inline constexpr UINT16 kTftpServerPort = 69;
// Opcode and block number (DATA, ACK) or opcode and error code (ERROR).
inline constexpr UINT32 kTftpHeaderSize = 4;
inline constexpr UINT16 kTftpDefaultBlockSize = 512;
// RFC 2348's bounds of "blksize".
inline constexpr UINT32 kTftpMinBlockSize = 8;
inline constexpr UINT32 kTftpMaxBlockSize = 65464;
// RFC 2347: a request, options included, fits in 512 bytes.
inline constexpr UINT32 kTftpMaxRequestSize = 512;
// An error packet this driver sends: header, a short text and its NUL.
inline constexpr UINT32 kTftpMaxErrorSize = 64;

// A received packet once its length fits its opcode. Number is the block
// of DATA and ACK, the error code of ERROR, 0 otherwise; Body is what
// follows the header (the data, the error text, the OACK's options).
struct TftpPacketView {
  UINT16 Opcode;
  UINT16 Number;
  const UINT8 *Body;
  UINT32 BodyLength;
};

// FALSE when Packet is shorter than its opcode's header or the opcode is
// none of RRQ, WRQ, DATA, ACK, ERROR, OACK and DIR.
BOOLEAN TftpClassify(const UINT8 *Packet, UINT32 Length, TftpPacketView *View);

// The name/value pairs of an OACK body (or of a request after its mode):
// each string NUL-terminated, names not empty. With Options null only
// *Count is set; otherwise at most Capacity pairs are stored, pointing
// into Body. EFI_PROTOCOL_ERROR for an unterminated string or an empty
// name, EFI_BUFFER_TOO_SMALL when more than Capacity pairs are there.
[[nodiscard]] EFI_STATUS TftpParseOptionPairs(const UINT8 *Body, UINT32 Length, EFI_MTFTP4_OPTION *Options,
                                              UINT32 Capacity, UINT32 *Count);

// ACK of Block into Out (kTftpHeaderSize bytes); the length written.
UINT32 TftpBuildAck(UINT16 Block, UINT8 *Out);
// ERROR with Code and Text (cut to fit) into Out of Room bytes, at least
// kTftpHeaderSize + 1; the length written.
UINT32 TftpBuildError(UINT16 Code, const CHAR8 *Text, UINT8 *Out, UINT32 Room);
