// The deferred procedure call service: procedures queued at a TPL and run
// by the next dispatch at or above the caller's level.
#pragma once

#include <deque>
#include <map>
#include <memory>

#include "hostfw/Console.h"

namespace hostfw {

class FirmwareDpc : public FirmwareConsole {
 public:
  size_t QueuedDpcs() const;

 protected:
  explicit FirmwareDpc(const Options &Opts) : FirmwareConsole(Opts) {}

  void InitDpc();
  EFI_STATUS DpcQueue(EFI_TPL Tpl, VOID (*Procedure)(VOID *), VOID *Context);
  EFI_STATUS DpcDispatch();

  struct DpcEntry {
    VOID (*Procedure)(VOID *);
    VOID *Context;
  };
  std::map<EFI_TPL, std::deque<DpcEntry>> DpcQueues;
  std::shared_ptr<void> DpcInterface;
};

}  // namespace hostfw
