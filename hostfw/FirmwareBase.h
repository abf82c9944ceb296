// What every part of the host firmware shares: the options it was powered
// on with, the service tables, and failure reporting.
//
// The firmware is built in layers, each a class of its own that may use
// the ones below it: this base, then memory (Memory.h), events and time
// (Events.h), the protocol database (Protocols.h), images (Images.h),
// variables (Variables.h), the console (Console.h), the deferred procedure
// calls (Dpc.h), and on top the board itself (Firmware.h), which also owns
// what spans the layers (ExitBootServices, WaitForEvent, CloseEvent).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hostfw/Guids.h"
#include "uefi/Uefi.h"

namespace hostfw {

// Virtual time in the UEFI timer unit of 100 ns.
using Ticks = uint64_t;
inline constexpr Ticks kTicksPerSecond = 10000000;

struct Options {
  // Simulated physical memory: a real mapping at this host address, so
  // page addresses are usable pointers.
  EFI_PHYSICAL_ADDRESS MemoryBase = 0x40000000;
  UINT64 MemorySize = 256ull << 20;
  // Period of a periodic timer set with a trigger time of 0.
  Ticks TimerTick = 10000;
  // When set, variables are loaded from this file at power-on and the
  // non-volatile ones are written back on every change.
  std::string VariableFile;
  UINT64 VariableStoreSize = 128 * 1024;
  UINT64 MaxVariableSize = 32 * 1024;
  // Copies console output to the host's stderr as it is written.
  bool EchoConsole = false;
  // Time follows the host's monotonic clock (Advance and WaitForEvent sleep).
  bool RealTime = false;
  // Return addresses recorded per allocation for the leak report. With 1,
  // only the caller of the service is kept, which costs nothing; more
  // unwinds the stack on every allocation (slow). HOSTFW_BACKTRACE=N in the
  // environment overrides it for a run.
  unsigned BacktraceDepth = 1;
  // Freed pool blocks stay poisoned (and are checked for writes after
  // free) until this many bytes of later frees push them out.
  size_t QuarantineBytes = 4u << 20;
  // Virtual time WaitForEvent may spend without any armed timer, polling
  // only, before it reports a hang.
  Ticks WaitLimit = 60 * kTicksPerSecond;
  // After a failed ExitBootServices the other boot services keep working
  // instead of being reported: for the conformance probe, which reads a
  // firmware's answer to a stale key and goes on.
  bool ServicesAfterFailedExit = false;
  // A notify-signal event stays signalled until its notification returns,
  // as on U-Boot, so a signal raised from within that notification is
  // lost: for tests of code that must not depend on it.
  bool SignalInOwnNotifyLost = false;
};

class FirmwareBase {
 public:
  FirmwareBase(const FirmwareBase &) = delete;
  FirmwareBase &operator=(const FirmwareBase &) = delete;

  EFI_SYSTEM_TABLE *SystemTable() { return &St; }
  EFI_BOOT_SERVICES *BootServices() { return &Bs; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &Rt; }
  const Options &Config() const { return Opts; }
  bool BootServicesExited() const { return Exited; }

  // Failure reporting. The default handler prints and aborts.
  using FailureHandler = std::function<void(const std::string &)>;
  void SetFailureHandler(FailureHandler Handler) { OnFailure = std::move(Handler); }
  void Fail(const std::string &Message);
  size_t FailureCount() const { return Failures; }

 protected:
  explicit FirmwareBase(const Options &Opts);

  void Unimplemented(const char *Name);

  Options Opts;
  FailureHandler OnFailure;
  size_t Failures = 0;
  bool Exited = false;

  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rt{};
  std::u16string VendorName = u"Ravonet host firmware";
};

}  // namespace hostfw
