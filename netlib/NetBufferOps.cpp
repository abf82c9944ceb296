// Buffers built from other buffers and foreign memory: fragments, copies,
// trims, fragment tables and lists.
#include "netlib/NetBuffer.h"
#include "netlib/NetCheck.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

// Release function of a fragment's own vector: drops the reference it holds
// on the source's storage.
static VOID EFIAPI NetBufferFreeSourceVector(VOID *Arg) {
  NetVectorRelease(static_cast<NetVector *>(Arg));
}

NetBuffer *NetBufferGetFragment(NetBuffer *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace) {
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
    Child = NetBufferAllocateStructure(1, Last - First + 2);
    if (Child == nullptr) {
      return nullptr;
    }
    auto *FirstBulk = static_cast<UINT8 *>(AllocatePool(HeadSpace));
    if (FirstBulk == nullptr) {
      FreePool(Child->Vector);
      FreePool(Child);
      return nullptr;
    }
    NetVector *Vector = Child->Vector;
    Vector->Free = NetBufferFreeSourceVector;
    Vector->Arg = Nbuf->Vector;
    Vector->Flag = NET_VECTOR_OWN_FIRST;
    Vector->Len = HeadSpace;

    NetBufferSetBlock(Child, FirstBulk, HeadSpace, 0);
    Child->BlockOp[0].Head = Child->BlockOp[0].BlockTail;
    Child->BlockOp[0].Size = 0;
    CurIndex = 1;
  } else {
    Child = NetBufferAllocateStructure(0, Last - First + 1);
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
  CopyMem(Child->ProtocolData, Nbuf->ProtocolData, NET_PROTO_DATA);
  NetCheckBuffer(Child);
  return Child;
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

UINT32 NetBufferTrim(NetBuffer *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  NetCheckBuffer(Nbuf);
  if (Len == 0 || Nbuf->TotalSize == 0) {
    return 0;
  }
  if (Len > Nbuf->TotalSize) {
    Len = Nbuf->TotalSize;
  }
  Nbuf->TotalSize -= Len;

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

NetBuffer *NetBufferFromFragments(const NetFragment *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                                  UINT32 HeadLen, NetBufferFreeFunction ExtFree, VOID *Arg) {
  // Without a release function the vector would free the caller's memory.
  if (ExtFragment == nullptr || ExtNum == 0 || ExtFree == nullptr) {
    return nullptr;
  }
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < ExtNum; Index++) {
    Total += ExtFragment[Index].Len;
  }
  if (Total + HeadSpace > MAX_UINT32) {
    return nullptr;
  }
  if (ExtFragment[0].Len >= HeadLen || ExtNum == 1) {
    HeadLen = 0;
  }
  // A header longer than all the data gathers all the data.
  if (HeadLen > Total) {
    HeadLen = (UINT32)Total;
  }

  UINT8 *FirstBlock = nullptr;
  if (HeadSpace != 0 || HeadLen != 0) {
    FirstBlock = static_cast<UINT8 *>(AllocatePool((UINTN)HeadSpace + HeadLen));
    if (FirstBlock == nullptr) {
      return nullptr;
    }
  }

  // Gather the header. The fragment where it ends (Index) keeps its rest,
  // Skip bytes in, as a block of its own; the caller's table is not written.
  UINT32 Copied = 0;
  UINT32 Index = 0;
  UINT32 Skip = 0;
  while (Copied < HeadLen) {
    UINT32 Missing = HeadLen - Copied;
    if (ExtFragment[Index].Len <= Missing) {
      CopyMem(FirstBlock + HeadSpace + Copied, ExtFragment[Index].Bulk, ExtFragment[Index].Len);
      Copied += ExtFragment[Index].Len;
      Index++;
    } else {
      CopyMem(FirstBlock + HeadSpace + Copied, ExtFragment[Index].Bulk, Missing);
      Copied = HeadLen;
      Skip = Missing;
    }
  }

  UINT32 BlockNum = (FirstBlock != nullptr ? 1 : 0) + (ExtNum - Index);
  NetBuffer *Nbuf = NetBufferAllocateStructure(BlockNum, BlockNum);
  if (Nbuf == nullptr) {
    FreePool(FirstBlock);
    return nullptr;
  }
  NetVector *Vector = Nbuf->Vector;
  Vector->Free = ExtFree;
  Vector->Arg = Arg;
  Vector->Flag = (FirstBlock != nullptr) ? NET_VECTOR_OWN_FIRST : 0;

  UINT32 CurBlock = 0;
  if (FirstBlock != nullptr) {
    NetBufferSetBlock(Nbuf, FirstBlock, HeadSpace + Copied, 0);
    Nbuf->BlockOp[0].Head += HeadSpace;
    Nbuf->BlockOp[0].Size = Copied;
    CurBlock = 1;
  }
  for (; Index < ExtNum; Index++) {
    NetBufferSetBlock(Nbuf, ExtFragment[Index].Bulk + Skip, ExtFragment[Index].Len - Skip, CurBlock++);
    Skip = 0;
  }
  Nbuf->TotalSize = (UINT32)Total;
  Vector->Len = (UINT32)Total + HeadSpace;
  NetCheckBuffer(Nbuf);
  return Nbuf;
}

EFI_STATUS NetBufferBuildFragments(NetBuffer *Nbuf, NetFragment *ExtFragment, UINT32 *ExtNum) {
  NetCheckBuffer(Nbuf);
  UINT32 Needed = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    if (Nbuf->BlockOp[Index].Size != 0) {
      Needed++;
    }
  }
  if (Needed > *ExtNum) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT32 Current = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    if (Nbuf->BlockOp[Index].Size != 0) {
      ExtFragment[Current].Len = Nbuf->BlockOp[Index].Size;
      ExtFragment[Current].Bulk = Nbuf->BlockOp[Index].Head;
      Current++;
    }
  }
  *ExtNum = Current;
  return EFI_SUCCESS;
}

NetBuffer *NetBufferFromList(LIST_ENTRY *BufList, UINT32 HeadSpace, UINT32 HeadLen,
                             NetBufferFreeFunction ExtFree, VOID *Arg) {
  UINT64 Degree = 0;
  LIST_FOR_EACH(Entry, BufList) {
    NetBuffer *Nbuf = NET_BUF_FROM_LINK(Entry);
    NetCheckBuffer(Nbuf);
    Degree += Nbuf->BlockOpNum;
  }
  if (Degree == 0 || Degree > MAX_UINT32) {
    return nullptr;
  }
  auto *Fragment = static_cast<NetFragment *>(AllocatePool((UINTN)Degree * sizeof(NetFragment)));
  if (Fragment == nullptr) {
    return nullptr;
  }
  UINT32 Current = 0;
  LIST_FOR_EACH(Entry, BufList) {
    NetBuffer *Nbuf = NET_BUF_FROM_LINK(Entry);
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
      if (Nbuf->BlockOp[Index].Size != 0) {
        Fragment[Current].Len = Nbuf->BlockOp[Index].Size;
        Fragment[Current].Bulk = Nbuf->BlockOp[Index].Head;
        Current++;
      }
    }
  }
  // No data at all: FromFragments refuses an empty table.
  NetBuffer *Result = NetBufferFromFragments(Fragment, Current, HeadSpace, HeadLen, ExtFree, Arg);
  FreePool(Fragment);
  return Result;
}
