// The records behind the simulator's pool accounting: one per block that is
// live or held in the freed-block quarantine, found by address through an
// open-addressing table. Nothing here allocates per block once the tables
// have grown to the working set, so accounting costs little beside malloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "uefi/Uefi.h"

namespace hostfw {

class PoolLedger {
 public:
  struct Record {
    void *Block = nullptr;
    UINTN Size = 0;
    uint64_t Sequence = 0;
    UINT32 Type = 0;
    uint32_t Tag = 0;                    // index into the firmware's tag names
    bool Freed = false;                  // in the quarantine
    void *Site = nullptr;                // return address of the service call
    std::vector<void *> *Stack = nullptr;  // full stack, only when asked for
  };

  PoolLedger() = default;
  ~PoolLedger();
  PoolLedger(const PoolLedger &) = delete;
  PoolLedger &operator=(const PoolLedger &) = delete;

  // Records a live block; Stack (may be null) passes to the ledger.
  void Add(void *Block, UINTN Size, UINT32 Type, uint64_t Sequence, uint32_t Tag, void *Site,
           std::vector<void *> *Stack);
  // The record of a live or quarantined block, or null.
  Record *Find(const void *Block);
  // Moves a live block into the quarantine, oldest first out.
  void Quarantine(Record *R);
  // The oldest quarantined block, or null; Release drops it from the ledger
  // (the caller frees its memory first).
  Record *OldestQuarantined();
  void Release(Record *R);

  size_t LiveCount() const { return Live; }
  size_t QuarantinedBytes() const { return HeldBytes; }
  // Every record, live and quarantined, in no particular order.
  template <typename Fn>
  void ForEach(Fn &&Visit) const {
    for (const Record &R : Records) {
      if (R.Block != nullptr) {
        Visit(R);
      }
    }
  }

 private:
  static size_t Hash(const void *Block);
  size_t Slot(const void *Block) const;  // the slot holding Block or the empty one where it would go
  void Grow();
  void Erase(size_t At);

  std::vector<Record> Records;
  std::vector<uint32_t> Spare;  // indices of unused records
  // Open addressing with linear probing: Keys[i] null means empty.
  std::vector<const void *> Keys;
  std::vector<uint32_t> Index;
  size_t Used = 0;
  std::deque<uint32_t> Held;  // quarantined records, oldest first
  size_t HeldBytes = 0;
  size_t Live = 0;
};

}  // namespace hostfw
