/*
 * Keeps one record per pool block and finds it by address. Records holds the data, while Keys and
 * Index form a power-of-two hash table from block to record index. A block enters through Add, may
 * pass through Quarantine, and leaves through Release, which puts its index in Spare for reuse.
 * Add can reallocate Records, so a Record pointer is good only until the next Add.
 */
#include "hostfw/PoolLedger.h"

namespace hostfw {

PoolLedger::~PoolLedger() {
  for (Record &R : Records) {
    delete R.Stack;
  }
}

size_t PoolLedger::Hash(const void *Block) {
  uint64_t Key = reinterpret_cast<uintptr_t>(Block);
  Key ^= Key >> 33;
  Key *= 0xFF51AFD7ED558CCDull;
  Key ^= Key >> 33;
  return (size_t)Key;
}

size_t PoolLedger::Slot(const void *Block) const {
  // Needs a non-empty table: with 1024 slots the mask is 1023, and a probe past 1023 wraps to 0.
  // An empty slot must exist to end the loop.
  size_t Mask = Keys.size() - 1;
  size_t At = Hash(Block) & Mask;
  while (Keys[At] != nullptr && Keys[At] != Block) {
    At = (At + 1) & Mask;
  }
  return At;
}

void PoolLedger::Grow() {
  std::vector<const void *> OldKeys = std::move(Keys);
  std::vector<uint32_t> OldIndex = std::move(Index);
  size_t Size = OldKeys.empty() ? 1024 : OldKeys.size() * 2;
  Keys.assign(Size, nullptr);
  Index.assign(Size, 0);
  for (size_t At = 0; At < OldKeys.size(); At++) {
    if (OldKeys[At] != nullptr) {
      size_t To = Slot(OldKeys[At]);
      Keys[To] = OldKeys[At];
      Index[To] = OldIndex[At];
    }
  }
}

// Backward-shift deletion keeps every probe sequence unbroken.
void PoolLedger::Erase(size_t At) {
  size_t Mask = Keys.size() - 1;
  size_t Hole = At;
  size_t Next = (Hole + 1) & Mask;
  while (Keys[Next] != nullptr) {
    size_t Home = Hash(Keys[Next]) & Mask;
    // Move Next into the hole unless its home lies cyclically in (Hole, Next].
    bool Stays = (Hole <= Next) ? (Hole < Home && Home <= Next) : (Hole < Home || Home <= Next);
    // With the hole at 5 and a key at 7, home 6 stays, while home 4 moves because its probe would
    // stop at the hole.
    if (!Stays) {
      Keys[Hole] = Keys[Next];
      Index[Hole] = Index[Next];
      Hole = Next;
    }
    Next = (Next + 1) & Mask;
  }
  Keys[Hole] = nullptr;
  Used--;
}

void PoolLedger::Add(void *Block, UINTN Size, UINT32 Type, uint64_t Sequence, uint32_t Tag, void *Site,
                     std::vector<void *> *Stack) {
  // Caps the load at one half: with 1024 slots the 513th key gives 1026 and doubles the table.
  if ((Used + 1) * 2 > Keys.size()) {
    Grow();
  }
  uint32_t At;
  if (!Spare.empty()) {
    At = Spare.back();
    Spare.pop_back();
  } else {
    At = (uint32_t)Records.size();
    Records.emplace_back();
  }
  Record &R = Records[At];
  R.Block = Block;
  R.Size = Size;
  R.Sequence = Sequence;
  R.Type = Type;
  R.Tag = Tag;
  R.Freed = false;
  R.Site = Site;
  R.Stack = Stack;
  size_t To = Slot(Block);
  Keys[To] = Block;
  Index[To] = At;
  Used++;
  Live++;
}

PoolLedger::Record *PoolLedger::Find(const void *Block) {
  if (Keys.empty() || Block == nullptr) {
    return nullptr;
  }
  size_t At = Slot(Block);
  return Keys[At] == nullptr ? nullptr : &Records[Index[At]];
}

void PoolLedger::Quarantine(Record *R) {
  R->Freed = true;
  Live--;
  HeldBytes += R->Size;
  Held.push_back((uint32_t)(R - Records.data()));
}

PoolLedger::Record *PoolLedger::OldestQuarantined() {
  return Held.empty() ? nullptr : &Records[Held.front()];
}

void PoolLedger::Release(Record *R) {
  uint32_t At = (uint32_t)(R - Records.data());
  if (R->Freed) {
    // Only the oldest leaves the quarantine, so it is at the front.
    if (!Held.empty() && Held.front() == At) {
      Held.pop_front();
    }
    HeldBytes -= R->Size;
  } else {
    Live--;
  }
  // Must run before the reset below, which clears the Block that Slot looks up.
  Erase(Slot(R->Block));
  delete R->Stack;
  *R = Record{};
  Spare.push_back(At);
}

}  // namespace hostfw
