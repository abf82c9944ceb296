// The build-time settings of the kernel boot application: where kernel,
// RAM disk and device tree go, how much room the tree edits get, and the
// platform's interrupt controller and serial port.
//
// A profile is one complete table. The delivered image uses
// kTarnbootDefaultProfile; other boards get a profile of their own and an
// image named after it (README.md, "Booting Linux with Tarnboot"). Exactly
// one profile object (TarnbootProfile.cpp, built once per profile) is
// linked into an image as gTarnbootSettings.
#pragma once

#include "uefi/Base.h"

struct TarnbootSettings {
  const CHAR8 *ProfileName;
  // How far below the kernel the spin-table stub goes first.
  UINT64 KernelLoadOffset;
  // A kernel that may go anywhere goes below SystemMemoryBase + this when
  // its first place is taken; the RAM disk and the loaded device tree are
  // sought below it first.
  UINT64 ImageCeilingOffset;
  // The prepared tree is first sought below SystemMemoryBase + this;
  // 0 means anywhere at once.
  UINT64 FdtCeilingOffset;
  // Alignment of the prepared tree's start; 0 means none.
  UINT64 FdtBufferAlignment;
  // Room added to the tree's total size for the edits. Bounds the edits:
  // what does not fit is skipped (or, for CPU nodes, the edits fall back).
  UINT64 FdtExtraSpace;
  // Secondary cores start through the spin table (stub, mailbox slots,
  // release addresses in spin-table CPU nodes).
  BOOLEAN SpinTableStart;
  // GIC distributor; its software-generated-interrupt register wakes the
  // other cores. This and DebugSerialBase are used only where the board's
  // device tree names no such device, and only when the firmware's memory
  // map calls the address device memory.
  UINT64 InterruptDistributorBase;
  UINT32 WakeupSgiNumber;
  // Record the boot phase and write the boot-time summary.
  BOOLEAN PerformanceReport;
  // PL011 that receives the summary.
  UINT64 DebugSerialBase;
  // Network download: tries of every TFTP request and seconds each waits
  // for an answer; the window of blocks asked for where the MTFTP4
  // service offers the option (0: never asked).
  UINT16 TftpTryCount;
  UINT16 TftpTimeoutSeconds;
  UINT16 TftpWindowSize;
  // DHCP: tries of each of its two exchanges and seconds per try.
  UINT32 DhcpTryCount;
  UINT32 DhcpTimeoutSeconds;
};

inline constexpr TarnbootSettings kTarnbootDefaultProfile = {
    .ProfileName = "default",
    .KernelLoadOffset = 0x80000,
    .ImageCeilingOffset = 0x08000000,
    .FdtCeilingOffset = 0x20000000,
    .FdtBufferAlignment = 0x200000,
    .FdtExtraSpace = 0x300,
    .SpinTableStart = FALSE,
    .InterruptDistributorBase = 0xF6801000,
    .WakeupSgiNumber = 0,
    .PerformanceReport = TRUE,
    .DebugSerialBase = 0xF7113000,
    .TftpTryCount = 4,
    .TftpTimeoutSeconds = 2,
    .TftpWindowSize = 8,
    .DhcpTryCount = 4,
    .DhcpTimeoutSeconds = 3,
};

// The emulated "virt" board: the delivered settings with its GIC
// distributor and PL011 (what its tree also says).
inline constexpr TarnbootSettings kTarnbootQemuVirtProfile = [] {
  TarnbootSettings Profile = kTarnbootDefaultProfile;
  Profile.ProfileName = "qemu-virt";
  Profile.InterruptDistributorBase = 0x08000000;
  Profile.DebugSerialBase = 0x09000000;
  return Profile;
}();

// The settings this image was built with. Host tests may change fields
// for one test and restore them.
extern TarnbootSettings gTarnbootSettings;

// Offsets fixed by the boot protocol rather than by the board.
inline constexpr UINT64 kKernelBlockSize = 0x200000;  // the kernel's 2 MiB block
inline constexpr UINT64 kUbootHeaderSize = 64;
inline constexpr UINT32 kUbootMagicLe = 0x56190527;  // 27 05 19 56 read little-endian
inline constexpr UINT64 kGicdSgirOffset = 0xF00;
inline constexpr UINT64 kPl011DataOffset = 0x00;
inline constexpr UINT64 kPl011FlagOffset = 0x18;
inline constexpr UINT32 kPl011FlagTxFull = 1u << 5;
