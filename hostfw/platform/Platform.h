// The board under the kernel boot application: the configuration tables a
// platform publishes (device tree, core table), its performance facility,
// and models of the hardware the kernel start touches (PL011, the GIC's
// software-generated-interrupt register, core mailboxes, MPIDR, the
// architectural timer, cache and MMU state). The jump to the kernel
// returns control to the test with the registers it was given.
//
// One Platform lives beside one Firmware; it is what the hardware seam
// (tarnboot/AArch64/Hardware.h) reaches on the host. A write to an address
// where the board has no device (its GIC distributor, its PL011, a core
// mailbox or device memory a test declared) is reported as a firmware
// failure: on hardware it is a synchronous abort.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostfw/Firmware.h"
#include "tarnboot/Performance.h"
#include "tarnboot/TarnbootSettings.h"
#include "uefi/ConfigTables.h"

namespace hostfw {

struct MmioWrite {
  UINT64 Address;
  UINT32 Value;
  bool BootServicesExited;  // when it was written
};

// The state at the jump.
struct KernelJump {
  UINT64 Entry = 0;
  UINT64 X0 = 0, X1 = 0, X2 = 0, X3 = 0;
  bool DataCacheOn = true;
  bool InstructionCacheOn = true;
  bool MmuOn = true;
  bool BootServicesExited = false;
};

struct Measurement {
  std::string Token;
  UINT64 Start = 0;
  UINT64 End = 0;
};

class Platform {
 public:
  // ListDevices: the PL011 and GIC distributor at their default places
  // appear in the memory map as device memory (as on a board whose
  // firmware maps them); without it nothing does.
  explicit Platform(Firmware &Fw, bool ListDevices = true);
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  static Platform &Active();

  // ---- Board configuration (tests set these before booting) ----
  UINT64 Mpidr = 0x80000000;  // cluster 0, core 0
  // ID_AA64MMFR0_EL1: 4 KiB and 64 KiB granules, no 16 KiB (as a Cortex-A57).
  UINT64 Mmfr0 = 0x00001124;
  UINT64 CounterFrequency = 1000000;
  UINT64 CounterValue = 0;  // the next counter read
  UINT64 CounterStep = 0;   // added after every read
  // Where the board's PL011 and GIC distributor are: by default where the
  // delivered profile says; MoveDevices puts them elsewhere.
  UINT64 SerialBase = kTarnbootDefaultProfile.DebugSerialBase;
  UINT64 GicDistributorBase = kTarnbootDefaultProfile.InterruptDistributorBase;
  // The next this many flag-register reads report the transmit FIFO full.
  unsigned SerialBusyReads = 0;
  // Every address outside system memory takes writes as a device would,
  // and reads 0 (not listed in the memory map): for boots whose tree may
  // name devices anywhere, where only an access to memory is a fault.
  bool DevicesEverywhereElse = false;

  // ---- What the boot did ----
  std::string SerialText;              // bytes written to the PL011 data register
  std::vector<MmioWrite> SgiWrites;    // GIC distributor SGI register
  std::vector<MmioWrite> OtherWrites;  // anything else (core mailboxes)
  bool DataCacheOn = true;
  bool InstructionCacheOn = true;
  bool MmuOn = true;
  std::optional<KernelJump> Jump;
  bool Parked = false;  // the boot core was parked instead of jumping

  // Moves the PL011 and the GIC distributor; with InMemoryMap their pages
  // are listed as device memory (the old ones stay listed).
  void MoveDevices(UINT64 Serial, UINT64 GicDistributor, bool InMemoryMap);
  // Another device range a test writes to (listed in the memory map).
  void AddDevice(UINT64 Base, UINT64 Size);

  // ---- Tables ----
  // Publishes Tree as the EFI_DTB_TABLE_GUID configuration table.
  EFI_STATUS PublishDeviceTree(const void *Tree);
  // Publishes the core table; its records stay readable through Cores()
  // (the kernel start rewrites their mailbox addresses).
  EFI_STATUS PublishCoreTable(const std::vector<CpuCoreRecord> &Cores);
  std::vector<CpuCoreRecord> &Cores() { return CoreRecords; }

  // ---- Performance facility ----
  // Installs the facility's protocol on a new handle.
  EFI_STATUS InstallPerformance();
  // A measurement of an earlier phase.
  void AddMeasurement(const std::string &Token, UINT64 Start, UINT64 End);
  const std::deque<Measurement> &Measurements() const { return Records; }

  // Runs Boot. true: it jumped to the kernel (Jump holds the registers);
  // false: it returned, with its status in *Returned, or it parked the boot
  // core (Parked; *Returned is then EFI_ABORTED).
  bool RunUntilJump(const std::function<EFI_STATUS()> &Boot, EFI_STATUS *Returned);

  // ---- Seam entry points (hostfw/platform/Hardware.cpp) ----
  UINT64 ReadCounter();
  void Write32(UINT64 Address, UINT32 Value);
  UINT32 Read32(UINT64 Address);
  void CachesAndMmuOff();
  [[noreturn]] void TakeJump(UINT64 X0, UINT64 X1, UINT64 X2, UINT64 X3, UINT64 Entry);
  [[noreturn]] void Park();

 private:
  static EFI_STATUS EFIAPI PerfStart(PLATFORM_PERFORMANCE_PROTOCOL *This, const CHAR8 *Token,
                                     UINT64 TimeStamp);
  static EFI_STATUS EFIAPI PerfEnd(PLATFORM_PERFORMANCE_PROTOCOL *This, const CHAR8 *Token, UINT64 TimeStamp);
  static EFI_STATUS EFIAPI PerfGet(PLATFORM_PERFORMANCE_PROTOCOL *This, UINTN Index,
                                   PLATFORM_PERFORMANCE_MEASUREMENT *Out);

  Firmware &Fw;
  // Reports a call of the facility once the boot services are gone.
  void CheckPerformanceCall(const char *Name);
  bool IsDevice(UINT64 Address) const;
  bool InRam(UINT64 Address) const;
  void ListDevice(UINT64 Base, UINT64 Size);

  std::vector<CpuCoreRecord> CoreRecords;
  std::vector<UINT64> Mailboxes;  // the core table's mailbox registers as published
  std::vector<std::pair<UINT64, UINT64>> Devices;  // further device ranges
  CpuCoreTable CoreTable{};
  PLATFORM_PERFORMANCE_PROTOCOL Performance{};
  EFI_HANDLE PerformanceHandle = nullptr;
  std::deque<Measurement> Records;
  std::jmp_buf *JumpTarget = nullptr;
};

}  // namespace hostfw
