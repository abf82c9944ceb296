// The TFTP options a transfer may ask for and what the server's option
// acknowledgement makes of them: "blksize" (RFC 2348), "timeout" and
// "tsize" (RFC 2349), "windowsize" (RFC 7440). Names are compared without
// regard to case, as RFC 2347 says; values are decimal numbers.
#pragma once

#include "uefi/Mtftp4.h"

enum TftpOptionKind : UINT32 {
  TftpOptionBlockSize,
  TftpOptionTimeout,
  TftpOptionTransferSize,
  TftpOptionWindowSize,
  TftpOptionKinds
};

// Blocks a download asks the server to send per acknowledgement at most:
// the receive pools below hold this many blocks while the window arrives,
// and a larger request is sent as this.
inline constexpr UINT64 kTftpMaxWindowSize = 64;
// RFC 2349's bounds of "timeout", in seconds.
inline constexpr UINT64 kTftpMaxTimeout = 255;

// Options by kind: Present has bit (1 << kind) for each one given.
struct TftpOptions {
  UINT32 Present;
  UINT64 Value[TftpOptionKinds];
};

inline BOOLEAN TftpHas(const TftpOptions &Options, TftpOptionKind Kind) {
  return (Options.Present & (1u << Kind)) != 0;
}

// The option's name as this driver writes it.
const CHAR8 *TftpOptionName(TftpOptionKind Kind);
// The kind named Name (any case); FALSE for a name this driver does not know.
BOOLEAN TftpOptionKindOf(const UINT8 *Name, TftpOptionKind *Kind);
// An unsigned decimal number of at most Max that makes up all of Text.
BOOLEAN TftpDecimal(const UINT8 *Text, UINT64 Max, UINT64 *Value);

// The names GetModeData lists: those above, and those recognised but not
// supported ("multicast", RFC 2090).
inline constexpr UINT32 kTftpSupportedOptionCount = TftpOptionKinds;
inline constexpr UINT32 kTftpUnsupportedOptionCount = 1;
const CHAR8 *TftpUnsupportedOptionName(UINT32 Index);

// Checks a caller's option list. EFI_INVALID_PARAMETER: Count without a
// list, a null string, an option given twice, or a value out of its range
// (blksize 8..65464, timeout 1..255, tsize any, windowsize 1..65535);
// EFI_UNSUPPORTED: an option this driver does not offer. A window above
// kTftpMaxWindowSize is lowered to it.
[[nodiscard]] EFI_STATUS TftpParseRequestOptions(const EFI_MTFTP4_OPTION *List, UINT32 Count, TftpOptions *Options);

// Writes a request (RRQ, WRQ or DIR) of Filename in Mode ("octet" when
// null) with Options, in the order of the kinds, into Out of Room bytes.
// EFI_BUFFER_TOO_SMALL when it does not fit (a request has at most
// kTftpMaxRequestSize bytes).
[[nodiscard]] EFI_STATUS TftpBuildRequest(UINT16 Opcode, const UINT8 *Filename, const UINT8 *Mode,
                                          const TftpOptions &Options, UINT8 *Out, UINT32 Room, UINT32 *Length);

// What an OACK body grants for a request that asked for Asked: a server
// may lower "blksize" and "windowsize", must repeat "timeout", answers
// "tsize" of a read with the file's size and repeats that of a write, and
// names nothing that was not asked for, each option once.
// EFI_PROTOCOL_ERROR for anything else.
[[nodiscard]] EFI_STATUS TftpNegotiate(const TftpOptions &Asked, BOOLEAN Write, const UINT8 *Body, UINT32 Length,
                                       TftpOptions *Granted);
