// Boot services for benchmarks: the least any firmware does on a datapath.
// Pool allocation goes straight to malloc (no site capture, quarantine or
// poisoning); TPL, events and deferred procedure calls are plain intrusive
// queues with no bookkeeping beyond what their semantics need. There is no
// clock: timers are accepted and never expire, and protocol notifications
// are accepted and never fire.
#pragma once

#include <cstdint>

#include "uefi/Dpc.h"
#include "uefi/SystemTable.h"

// What the product asked the firmware for since power-on: the three kinds of
// allocation attempt a datapath makes.
struct BenchCounts {
  uint64_t Pool = 0;      // AllocatePool calls
  uint64_t Events = 0;    // CreateEvent(Ex) calls
  uint64_t Deferred = 0;  // QueueDpc calls
  uint64_t All() const { return Pool + Events + Deferred; }
};

// A standalone table (pool, TPL, events, DPC service) for benchmarks of
// library code; points gBS at it. Call once before any product code runs.
void BenchFirmwareInitialize();

// Replaces the pool, TPL, event, timer and protocol-notify services of Bs
// with the lean ones, for a benchmark that keeps another firmware's protocol
// database and driver model for its setup. Call before any event exists.
void BenchFirmwareOverlay(EFI_BOOT_SERVICES *Bs);

// The lean DPC service; install it where the product looks for one.
EFI_DPC_PROTOCOL *BenchDpc();

// Counters since power-on.
const BenchCounts &BenchFirmwareCounts();

// Events created and not yet closed.
uint64_t BenchLiveEvents();
