// Network download: the loader for a path of the form
//   <interface>/IPv4(server, static or DHCP, ...)/<file path>
// It takes an address by DHCP unless the node gives a static one, fetches
// the file by TFTP into new pages and draws a progress bar meanwhile.
// Both services are the platform's (DHCP4, MTFTP4), reached through
// children of their service bindings on the interface handle that live
// for one download only.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/Mtftp4.h"
#include "uefi/Uefi.h"

// Buffer size when the server does not announce the file size, and the
// step by which the buffer grows when the file turns out larger.
inline constexpr UINT64 TftpBufferStep = 0x1000000;  // 16 MiB

// Largest download buffer: an announced size up to it is honoured, an
// unannounced one grows by TftpBufferStep up to it, and a file larger than
// it fails with EFI_BUFFER_TOO_SMALL. A distribution kernel is well above
// 16 MiB, so the default leaves room. Set at build time with
// -DTARNBOOT_TFTP_BUFFER_CEILING=<bytes> (CMake cache variable of the
// same name).
#ifndef TARNBOOT_TFTP_BUFFER_CEILING
#define TARNBOOT_TFTP_BUFFER_CEILING 0x20000000  // 512 MiB
#endif
inline constexpr UINT64 TftpBufferCeiling = TARNBOOT_TFTP_BUFFER_CEILING;
static_assert(TftpBufferCeiling >= TftpBufferStep, "the ceiling must allow at least one step");

// The ceiling in force; TftpBufferCeiling unless a host test lowers it for
// one test (and restores it).
extern UINT64 gTftpBufferCeiling;

// Block size asked for on a link whose largest payload the interface
// does not tell: Ethernet's 1500 bytes less the IPv4, UDP and TFTP
// headers. RFC 1350's 512 bytes is what a server that ignores the option
// sends.
inline constexpr UINT16 kTftpEthernetBlockSize = 1468;
inline constexpr UINT16 kTftpDefaultBlockSize = 512;
inline constexpr UINTN kTftpPacketOverhead = 20 + 8 + 4;
// What a server's error packet may say that is kept for the console.
inline constexpr UINTN kTftpErrorTextSize = 96;

// One per download, owned by the loader.
struct TftpProgress {
  UINT64 ExpectedSize;  // announced by "tsize"; 0 when not announced
  UINT64 ReceivedBytes;  // data bytes so far
  UINT64 ReportedBytes;  // ReceivedBytes at the last update of the bar
};
static_assert(sizeof(TftpProgress) == 24);

// The CheckPacket context: the progress, and the last error packet the
// server sent (ErrorText empty: none), for the console.
struct TftpTransfer {
  TftpProgress Progress;
  UINT16 ErrorCode;
  CHAR8 ErrorText[kTftpErrorTextSize];
};

// Bar width in characters between the brackets, and the length of one
// progress line (bar with brackets and " %7d Kb").
inline constexpr UINTN kTftpBarWidth = 40;
inline constexpr UINTN kTftpProgressLineLength = 53;
// Without an announced size the counter moves every this many bytes.
inline constexpr UINT64 kTftpCounterStep = 51200;

// Yes when RemainingDevicePath starts with an IPv4 node directly followed
// by a file-path node and Handle carries a device path and the MTFTP4
// service binding.
BOOLEAN TftpLoaderSupports(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                           const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);

// Downloads the file named by the file-path node after the IPv4 node at
// RemainingDevicePath from the server the node names, over the interface
// Handle. Pages are EfiBootServicesCode placed as Type and *Image ask (no
// fall-back to AllocateAnyPages; no room is EFI_OUT_OF_RESOURCES). On
// success *Image is the file and *ImageSize the bytes received; the caller
// owns the pages. On failure *Image is 0 and no page, child or protocol
// opening is left behind. EFI_BUFFER_TOO_SMALL when the file is larger
// than gTftpBufferCeiling; EFI_TIMEOUT when the server does not answer
// (the size query, TftpTryCount tries of TftpTimeoutSeconds) or DHCP finds
// no lease; EFI_TFTP_ERROR when the server refuses (its error text shown).
//
// The size query asks for "tsize" and, where the MTFTP4 service supports
// them, "blksize" (the link's largest payload less the headers) and
// "windowsize" (TftpWindowSize); the download asks again for what the
// server's answer accepted. A server that ignores them sends 512-byte
// blocks; one that refuses them (error 8) is asked again without.
[[nodiscard]] EFI_STATUS TftpLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                        const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                                        EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// The download token's CheckPacket (context: the TftpTransfer): data
// packets move the bar, an error packet is kept for the console. Never
// aborts the transfer: always EFI_SUCCESS.
EFI_STATUS EFIAPI ShowTftpProgress(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, UINT16 PacketLen,
                                   EFI_MTFTP4_PACKET *Packet);
