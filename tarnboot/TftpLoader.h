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

// MTFTP4 settings of every download.
inline constexpr UINT16 kTftpTryCount = 6;
inline constexpr UINT16 kTftpTimeoutSeconds = 4;

// One per download, owned by the loader; the CheckPacket context.
struct TftpProgress {
  UINT64 ExpectedSize;  // announced by "tsize"; 0 when not announced
  UINT64 ReceivedBytes;  // data bytes so far
  UINT64 ReportedBytes;  // ReceivedBytes at the last update of the bar
};
static_assert(sizeof(TftpProgress) == 24);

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
// fall-back to AllocateAnyPages). On success *Image is the file and
// *ImageSize the bytes received; the caller owns the pages. On failure
// *Image is 0 and no page, child or protocol opening is left behind.
// EFI_BUFFER_TOO_SMALL when the file is larger than gTftpBufferCeiling.
[[nodiscard]] EFI_STATUS TftpLoaderLoad(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                        const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                                        EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// The download token's CheckPacket: data packets move the bar (context:
// the TftpProgress). Never aborts the transfer: always EFI_SUCCESS.
EFI_STATUS EFIAPI ShowTftpProgress(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, UINT16 PacketLen,
                                   EFI_MTFTP4_PACKET *Packet);
