// Buffers built from other buffers and foreign memory: fragments, copies,
// trims, fragment tables and lists.
#include "netlib/NetBufferOps.h"

#include "netlib/NetBufferBuild.h"
#include "netlib/NetCheck.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

// Here, beside their callers, so that they are inlined.
VOID NetBufferSetBlock(NetBuffer *Nbuf, UINT8 *Bulk, UINT32 Len, UINT32 Index) {
  NET_CHECK(Index < Nbuf->BlockOpNum && Index < Nbuf->Vector->BlockNum);
  Nbuf->Vector->Block[Index].Len = Len;
  Nbuf->Vector->Block[Index].Bulk = Bulk;
  NetBufferSetBlockOp(Nbuf, Bulk, Len, Index);
}

VOID NetBufferSetBlockOp(NetBuffer *Nbuf, UINT8 *Bulk, UINT32 Len, UINT32 Index) {
  NET_CHECK(Index < Nbuf->BlockOpNum);
  NetBlockOp *Op = &Nbuf->BlockOp[Index];
  Op->BlockHead = Bulk;
  Op->BlockTail = Bulk + Len;
  Op->Head = Bulk;
  Op->Tail = Bulk + Len;
  Op->Size = Len;
}

// Release function of a fragment's own vector: drops the reference it holds
// on the source's storage.
static VOID EFIAPI NetBufferFreeSourceVector(VOID *Arg) {
  NetVectorRelease(static_cast<NetVector *>(Arg));
}

// Release function of a fragment built in lent memory: drops the hold on
// the source's storage, then hands the memory back. The record is read
// first, since it lies in that memory.
static VOID EFIAPI NetBufferFreeLentFragment(VOID *Arg) {
  NetLentFragment Back = *static_cast<NetLentFragment *>(Arg);
  NetVectorRelease(Back.Source);
  Back.Free(Back.Arg);
}

// NetBufferGetFragment, and with Lent (HeadSpace > 0) the fragment's
// records in that memory or nothing at all.
static NetBuffer *NetBufferFragmentOf(VOID *Lent, UINTN LentSize, NetBuffer *Nbuf, UINT32 Offset, UINT32 Len,
                                      UINT32 HeadSpace, NetBufferFreeFunction ExtFree, VOID *Arg) {
  NetCheckBuffer(Nbuf);
  if (Len == 0 || Offset > Nbuf->TotalSize || Len > Nbuf->TotalSize - Offset) {
    return nullptr;
  }

  // First: the block op holding Offset; FirstSkip bytes into it, FirstLen taken.
  UINT32 Cur = 0;
  UINT32 First = 0;
  for (; First < Nbuf->BlockOpNum; First++) {
    if (Offset - Cur < Nbuf->BlockOp[First].Size) {
      break;
    }
    Cur += Nbuf->BlockOp[First].Size;
  }
  NET_CHECK(First < Nbuf->BlockOpNum);
  UINT32 FirstSkip = Offset - Cur;
  UINT32 FirstLen = Nbuf->BlockOp[First].Size - FirstSkip;

  // Last: the block op holding the final byte; LastLen taken from its front.
  UINT32 Last = First;
  UINT32 LastLen = 0;
  if (Len <= FirstLen) {
    FirstLen = Len;
  } else {
    UINT32 End = Offset + Len;
    Cur += Nbuf->BlockOp[First].Size;
    for (Last = First + 1; Last < Nbuf->BlockOpNum; Last++) {
      if (End - Cur <= Nbuf->BlockOp[Last].Size) {
        break;
      }
      Cur += Nbuf->BlockOp[Last].Size;
    }
    NET_CHECK(Last < Nbuf->BlockOpNum);
    LastLen = End - Cur;
  }

  NetBuffer *Child;
  UINT32 CurIndex;
  if (HeadSpace != 0) {
    UINT8 *Room = nullptr;
    UINT32 OpNum = Last - First + 2;
    if (Lent != nullptr) {
      if (NetBufferFragmentRecordsSize(OpNum, HeadSpace) > LentSize) {
        return nullptr;
      }
      // The hand-back record after the head room, 8-byte aligned.
      UINT32 Room8 = (HeadSpace + 7) & ~7u;
      Child = NetBufferLentRecords(Lent, 1, OpNum, &Room);
      auto *Back = reinterpret_cast<NetLentFragment *>(Room + Room8);
      Back->Source = Nbuf->Vector;
      Back->Free = ExtFree;
      Back->Arg = Arg;
      Child->Vector->Free = NetBufferFreeLentFragment;
      Child->Vector->Arg = Back;
    } else {
      Child = NetBufferAllocateStructure(1, OpNum, HeadSpace, &Room);
      if (Child == nullptr) {
        return nullptr;
      }
      Child->Vector->Free = NetBufferFreeSourceVector;
      Child->Vector->Arg = Nbuf->Vector;
    }
    NetVector *Vector = Child->Vector;
    Vector->Flag |= NET_VECTOR_OWN_FIRST;
    Vector->Len = HeadSpace;

    NetBufferSetBlock(Child, Room, HeadSpace, 0);
    Child->BlockOp[0].Head = Child->BlockOp[0].BlockTail;
    Child->BlockOp[0].Size = 0;
    CurIndex = 1;
  } else {
    Child = NetBufferAllocateStructure(0, Last - First + 1, 0, nullptr);
    if (Child == nullptr) {
      return nullptr;
    }
    Child->Vector = Nbuf->Vector;
    CurIndex = 0;
  }
  // Dropped with the child's own vector (head-room case) or with the child.
  Nbuf->Vector->RefCnt++;

  Child->TotalSize = Len;
  NetBufferSetBlockOp(Child, Nbuf->BlockOp[First].Head + FirstSkip, FirstLen, CurIndex++);
  for (UINT32 Index = First + 1; Index < Last; Index++) {
    NetBufferSetBlockOp(Child, Nbuf->BlockOp[Index].Head, Nbuf->BlockOp[Index].Size, CurIndex++);
  }
  if (Last != First) {
    NetBufferSetBlockOp(Child, Nbuf->BlockOp[Last].Head, LastLen, CurIndex++);
  }
  __builtin_memcpy(Child->ProtocolData, Nbuf->ProtocolData, NET_PROTO_DATA);
  NetCheckBuffer(Child);
  return Child;
}

NetBuffer *NetBufferGetFragment(NetBuffer *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace) {
  return NetBufferFragmentOf(nullptr, 0, Nbuf, Offset, Len, HeadSpace, nullptr, nullptr);
}

NetBuffer *NetBufferGetFragmentIn(VOID *Memory, UINTN Size, NetBuffer *Nbuf, UINT32 Offset, UINT32 Len,
                                  UINT32 HeadSpace, NetBufferFreeFunction ExtFree, VOID *Arg) {
  if (Memory == nullptr || HeadSpace == 0 || ExtFree == nullptr) {
    return nullptr;
  }
  return NetBufferFragmentOf(Memory, Size, Nbuf, Offset, Len, HeadSpace, ExtFree, Arg);
}

NetBuffer *NetBufferDuplicate(NetBuffer *Nbuf, NetBuffer *Duplicate, UINT32 HeadSpace) {
  NetCheckBuffer(Nbuf);
  if (Duplicate == nullptr) {
    // The copy must hold all data after the head room; refuse a size that wraps.
    if (HeadSpace > MAX_UINT32 - Nbuf->TotalSize || Nbuf->TotalSize + HeadSpace == 0) {
      return nullptr;
    }
    Duplicate = NetBufferAllocate(Nbuf->TotalSize + HeadSpace);
    if (Duplicate == nullptr) {
      return nullptr;
    }
  }
  CopyMem(Duplicate->ProtocolData, Nbuf->ProtocolData, NET_PROTO_DATA);
  NetBufferReserve(Duplicate, HeadSpace);
  if (Nbuf->TotalSize != 0) {
    UINT8 *Dst = NetBufferAllocateSpace(Duplicate, Nbuf->TotalSize, FALSE);
    NET_CHECK(Dst != nullptr);
    NetBufferCopy(Nbuf, 0, Nbuf->TotalSize, Dst);
  }
  return Duplicate;
}

VOID NetBlockOpTrim(NetBlockOp *BlockOp, UINT32 Len, BOOLEAN FromHead) {
  NET_CHECK(Len <= BlockOp->Size);
  BlockOp->Size -= Len;
  if (FromHead) {
    BlockOp->Head += Len;
  } else {
    BlockOp->Tail -= Len;
  }
}

UINT32 NetBufferTrimBlocks(NetBuffer *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  NetCheckBuffer(Nbuf);
  if (Len == 0 || Nbuf->TotalSize == 0) {
    return 0;
  }
  if (Len > Nbuf->TotalSize) {
    Len = Nbuf->TotalSize;
  }
  Nbuf->TotalSize -= Len;
  if (Nbuf->BlockOpNum == 1) {
    // A received frame's header: no walk over the block ops.
    NetBlockOpTrim(&Nbuf->BlockOp[0], Len, FromHead);
    return Len;
  }

  UINT32 Remaining = Len;
  for (UINT32 Step = 0; Step < Nbuf->BlockOpNum && Remaining > 0; Step++) {
    UINT32 Index = FromHead ? Step : Nbuf->BlockOpNum - 1 - Step;
    NetBlockOp *Op = &Nbuf->BlockOp[Index];
    if (Op->Size == 0) {
      continue;
    }
    if (Remaining <= Op->Size) {
      NetBlockOpTrim(Op, Remaining, FromHead);
      Remaining = 0;
    } else {
      Remaining -= Op->Size;
      NetBlockOpTrim(Op, Op->Size, FromHead);
    }
  }
  NetCheckBuffer(Nbuf);
  return Len;
}

UINT32 NetBufferCopy(NetBuffer *Nbuf, UINT32 Offset, UINT32 Len, UINT8 *Dest) {
  NetCheckBuffer(Nbuf);
  if (Len == 0 || Offset >= Nbuf->TotalSize) {
    return 0;
  }
  if (Len > Nbuf->TotalSize - Offset) {
    Len = Nbuf->TotalSize - Offset;
  }

  UINT32 Copied = 0;
  UINT32 Cur = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum && Copied < Len; Index++) {
    const NetBlockOp *Op = &Nbuf->BlockOp[Index];
    if (Op->Size == 0) {
      continue;
    }
    if (Offset - Cur >= Op->Size && Copied == 0) {
      Cur += Op->Size;
      continue;
    }
    UINT32 Skip = (Copied == 0) ? Offset - Cur : 0;
    UINT32 Count = Op->Size - Skip;
    if (Count > Len - Copied) {
      Count = Len - Copied;
    }
    CopyMem(Dest + Copied, Op->Head + Skip, Count);
    Copied += Count;
    Cur += Op->Size;
  }
  return Copied;
}

namespace {

// The fragments of a caller's table, in order, empty ones included.
struct TableWalk {
  const NetFragment *Table;
  UINT32 Count;
  UINT32 At;
  VOID Restart() { At = 0; }
  BOOLEAN Next(NetFragment *Fragment) {
    if (At == Count) {
      return FALSE;
    }
    *Fragment = Table[At++];
    return TRUE;
  }
};

// The non-empty block ops of every buffer on a list, in order.
struct ListWalk {
  LIST_ENTRY *Head;
  LIST_ENTRY *Entry;
  UINT32 Op;
  VOID Restart() {
    Entry = Head->ForwardLink;
    Op = 0;
  }
  BOOLEAN Next(NetFragment *Fragment) {
    for (; Entry != Head; Entry = Entry->ForwardLink, Op = 0) {
      NetBuffer *Nbuf = NET_BUF_FROM_LINK(Entry);
      while (Op < Nbuf->BlockOpNum) {
        const NetBlockOp *Block = &Nbuf->BlockOp[Op++];
        if (Block->Size != 0) {
          Fragment->Len = Block->Size;
          Fragment->Bulk = Block->Head;
          return TRUE;
        }
      }
    }
    return FALSE;
  }
};

}  // namespace

// Gives a buffer just made by NetBufferAllocateStructureIn its release
// function and, when it has one (Room), its own first block of InlineLen
// bytes: HeadSpace of head room, then HeadLen of data. The index of the
// next block to set.
static UINT32 NetBufferStartBlocks(NetBuffer *Nbuf, UINT8 *Room, UINT32 InlineLen, UINT32 HeadSpace, UINT32 HeadLen,
                                   NetBufferFreeFunction ExtFree, VOID *Arg) {
  NetVector *Vector = Nbuf->Vector;
  Vector->Free = ExtFree;
  Vector->Arg = Arg;
  if (Room == nullptr) {
    return 0;
  }
  Vector->Flag |= NET_VECTOR_OWN_FIRST;
  NetBufferSetBlock(Nbuf, Room, InlineLen, 0);
  Nbuf->BlockOp[0].Head += HeadSpace;
  Nbuf->BlockOp[0].Size = HeadLen;
  return 1;
}

// Wraps the Count fragments of Walk (Total data bytes) as NetBufferFromFragments
// documents, in one allocation: the vector, the buffer and block 0 (head room
// and gathered header) together.
template <typename Walk>
static NetBuffer *NetBufferWrapFragments(VOID *Lent, UINTN LentSize, Walk &Fragments, UINT32 Count, UINT64 Total,
                                         UINT32 HeadSpace, UINT32 HeadLen, NetBufferFreeFunction ExtFree,
                                         VOID *Arg) {
  if (Count == 0 || Total + HeadSpace > MAX_UINT32) {
    return nullptr;
  }
  NetFragment Fragment;
  Fragments.Restart();
  (void)Fragments.Next(&Fragment);
  if (Fragment.Len >= HeadLen || Count == 1) {
    HeadLen = 0;
  }
  // A header longer than all the data gathers all the data.
  if (HeadLen > Total) {
    HeadLen = (UINT32)Total;
  }

  // The header spans the first Gathered fragments whole and Skip bytes of
  // the next, which keeps its rest as a block of its own.
  UINT32 Gathered = 0;
  UINT32 Skip = 0;
  UINT32 Copied = 0;
  Fragments.Restart();
  while (Copied < HeadLen && Fragments.Next(&Fragment)) {
    UINT32 Missing = HeadLen - Copied;
    if (Fragment.Len <= Missing) {
      Copied += Fragment.Len;
      Gathered++;
    } else {
      Copied = HeadLen;
      Skip = Missing;
    }
  }

  UINT32 InlineLen = HeadSpace + HeadLen;
  UINT32 BlockNum = (InlineLen != 0 ? 1 : 0) + (Count - Gathered);
  UINT8 *FirstBlock = nullptr;
  NetBuffer *Nbuf = NetBufferAllocateStructureIn(Lent, LentSize, BlockNum, BlockNum, InlineLen, &FirstBlock);
  if (Nbuf == nullptr) {
    return nullptr;
  }
  NetVector *Vector = Nbuf->Vector;
  UINT32 CurBlock = NetBufferStartBlocks(Nbuf, FirstBlock, InlineLen, HeadSpace, HeadLen, ExtFree, Arg);
  // The caller's table is only read: a fragment split by the header is
  // described from Skip bytes in.
  Copied = 0;
  Fragments.Restart();
  for (UINT32 Index = 0; Fragments.Next(&Fragment); Index++) {
    if (Index < Gathered) {
      CopyMem(FirstBlock + HeadSpace + Copied, Fragment.Bulk, Fragment.Len);
      Copied += Fragment.Len;
      continue;
    }
    if (Index == Gathered && Skip != 0) {
      CopyMem(FirstBlock + HeadSpace + Copied, Fragment.Bulk, Skip);
      Fragment.Bulk += Skip;
      Fragment.Len -= Skip;
    }
    NetBufferSetBlock(Nbuf, Fragment.Bulk, Fragment.Len, CurBlock++);
  }
  NET_CHECK(CurBlock == BlockNum);
  Nbuf->TotalSize = (UINT32)Total;
  Vector->Len = (UINT32)Total + HeadSpace;
  NetCheckBuffer(Nbuf);
  return Nbuf;
}

NetBuffer *NetBufferFromFragmentsIn(VOID *Memory, UINTN Size, const NetFragment *ExtFragment, UINT32 ExtNum,
                                    UINT32 HeadSpace, UINT32 HeadLen, NetBufferFreeFunction ExtFree, VOID *Arg) {
  // Without a release function the vector would free the caller's memory.
  if (ExtFragment == nullptr || ExtNum == 0 || ExtFree == nullptr) {
    return nullptr;
  }
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < ExtNum; Index++) {
    Total += ExtFragment[Index].Len;
  }
  if (ExtNum == 1 || HeadLen == 0 || ExtFragment[0].Len >= HeadLen) {
    // Nothing to gather (the header lies in the first fragment): the
    // fragments become blocks as they are, after a block of head room when
    // asked for. How a frame is received and a datagram sent, built
    // without the walks below.
    if (Total + HeadSpace > MAX_UINT32) {
      return nullptr;
    }
    UINT32 BlockNum = (HeadSpace != 0 ? 1 : 0) + ExtNum;
    if (Memory != nullptr && NetBufferRecordsSize(BlockNum, BlockNum, HeadSpace) <= Size) {
      return NetBufferOverFragmentsIn(Memory, ExtFragment, ExtNum, HeadSpace, ExtFree, Arg);
    }
    UINT8 *Room = nullptr;
    NetBuffer *Nbuf = NetBufferAllocateStructureIn(Memory, Size, BlockNum, BlockNum, HeadSpace, &Room);
    if (Nbuf == nullptr) {
      return nullptr;
    }
    UINT32 Block = NetBufferStartBlocks(Nbuf, Room, HeadSpace, HeadSpace, 0, ExtFree, Arg);
    for (UINT32 Index = 0; Index < ExtNum; Index++) {
      NetBufferSetBlock(Nbuf, ExtFragment[Index].Bulk, ExtFragment[Index].Len, Block++);
    }
    Nbuf->TotalSize = (UINT32)Total;
    Nbuf->Vector->Len = (UINT32)Total + HeadSpace;
    NetCheckBuffer(Nbuf);
    return Nbuf;
  }
  TableWalk Walk{ExtFragment, ExtNum, 0};
  return NetBufferWrapFragments(Memory, Size, Walk, ExtNum, Total, HeadSpace, HeadLen, ExtFree, Arg);
}

NetBuffer *NetBufferFromFragments(const NetFragment *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                                  UINT32 HeadLen, NetBufferFreeFunction ExtFree, VOID *Arg) {
  return NetBufferFromFragmentsIn(nullptr, 0, ExtFragment, ExtNum, HeadSpace, HeadLen, ExtFree, Arg);
}

EFI_STATUS NetBufferBuildFragments(NetBuffer *Nbuf, NetFragment *ExtFragment, UINT32 *ExtNum) {
  NetCheckBuffer(Nbuf);
  // Read once: the table written below could alias them for the compiler.
  const NetBlockOp *Ops = Nbuf->BlockOp;
  const UINT32 OpNum = Nbuf->BlockOpNum;
  if (OpNum <= *ExtNum) {
    // Room for every block op: one pass.
    *ExtNum = NetBufferWriteFragments(Nbuf, ExtFragment);
    return EFI_SUCCESS;
  }
  UINT32 Needed = 0;
  for (UINT32 Index = 0; Index < OpNum; Index++) {
    if (Ops[Index].Size != 0) {
      Needed++;
    }
  }
  if (Needed > *ExtNum) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT32 Current = 0;
  for (UINT32 Index = 0; Index < OpNum; Index++) {
    UINT32 Size = Ops[Index].Size;
    if (Size != 0) {
      UINT8 *Head = Ops[Index].Head;
      ExtFragment[Current].Len = Size;
      ExtFragment[Current].Bulk = Head;
      Current++;
    }
  }
  *ExtNum = Current;
  return EFI_SUCCESS;
}

NetBuffer *NetBufferFromList(LIST_ENTRY *BufList, UINT32 HeadSpace, UINT32 HeadLen,
                             NetBufferFreeFunction ExtFree, VOID *Arg) {
  if (ExtFree == nullptr) {
    return nullptr;
  }
  UINT64 Count = 0;
  UINT64 Total = 0;
  LIST_FOR_EACH(Entry, BufList) {
    NetBuffer *Nbuf = NET_BUF_FROM_LINK(Entry);
    NetCheckBuffer(Nbuf);
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
      if (Nbuf->BlockOp[Index].Size != 0) {
        Count++;
        Total += Nbuf->BlockOp[Index].Size;
      }
    }
  }
  // No data at all gives no buffer.
  if (Count == 0 || Count > MAX_UINT32) {
    return nullptr;
  }
  ListWalk Walk{BufList, nullptr, 0};
  return NetBufferWrapFragments(nullptr, 0, Walk, (UINT32)Count, Total, HeadSpace, HeadLen, ExtFree, Arg);
}
