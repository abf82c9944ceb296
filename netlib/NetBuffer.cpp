// Packet buffer creation, reference counting, head room and byte lookup.
#include "netlib/NetBuffer.h"

#include "netlib/NetBufferBuild.h"
#include "netlib/NetCheck.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

// TRUE when Nbuf lives in Vector's allocation (its first buffer).
static BOOLEAN NetBufferIsHosted(const NetBuffer *Nbuf, const NetVector *Vector) {
  return (Vector->Flag & NET_VECTOR_HOSTS_BUFFER) != 0 &&
         reinterpret_cast<const UINT8 *>(Nbuf) ==
             reinterpret_cast<const UINT8 *>(Vector) + NetVectorStructureSize(Vector->BlockNum);
}

NetBuffer *NetBufferAllocateStructure(UINT32 BlockNum, UINT32 BlockOpNum, UINT32 InlineLen, UINT8 **Inline) {
  return NetBufferAllocateStructureIn(nullptr, 0, BlockNum, BlockOpNum, InlineLen, Inline);
}

NetBuffer *NetBufferAllocateStructureIn(VOID *Lent, UINTN LentSize, UINT32 BlockNum, UINT32 BlockOpNum,
                                        UINT32 InlineLen, UINT8 **Inline) {
  NET_CHECK(BlockOpNum >= 1);
  NET_CHECK(BlockNum != 0 || InlineLen == 0);
  NET_CHECK(((UINTN)Lent & 7) == 0);
  if (BlockNum == 0) {
    auto *Nbuf = static_cast<NetBuffer *>(AllocatePool(NetBufferStructureSize(BlockOpNum)));
    if (Nbuf != nullptr) {
      NetBufferInitHeader(Nbuf, BlockOpNum);
    }
    return Nbuf;
  }
  UINTN VectorSize = NetVectorStructureSize(BlockNum);
  UINTN BufferSize = NetBufferStructureSize(BlockOpNum);
  UINTN Needed = VectorSize + BufferSize + InlineLen;
  NetVector *Vector;
  UINT32 Flag = NET_VECTOR_HOSTS_BUFFER;
  if (Lent != nullptr && Needed <= LentSize) {
    Vector = static_cast<NetVector *>(Lent);
    Flag |= NET_VECTOR_LENT;
  } else {
    Vector = static_cast<NetVector *>(AllocatePool(Needed));
    if (Vector == nullptr) {
      return nullptr;
    }
  }
  Vector->Signature = NET_VECTOR_SIGNATURE;
  Vector->RefCnt = 1;
  Vector->Free = nullptr;
  Vector->Arg = nullptr;
  Vector->Flag = Flag;
  Vector->Len = 0;
  Vector->BlockNum = BlockNum;
  auto *Nbuf = reinterpret_cast<NetBuffer *>(reinterpret_cast<UINT8 *>(Vector) + VectorSize);
  NetBufferInitHeader(Nbuf, BlockOpNum);
  Nbuf->Vector = Vector;
  if (Inline != nullptr) {
    *Inline = InlineLen != 0 ? reinterpret_cast<UINT8 *>(Nbuf) + BufferSize : nullptr;
  }
  return Nbuf;
}

NetBuffer *NetBufferOverFragmentsIn(VOID *Memory, const NetFragment *Fragment, UINT32 Count, UINT32 HeadSpace,
                                    NetBufferFreeFunction Free, VOID *Arg) {
  return NetBufferBuildOverFragments(Memory, Fragment, Count, HeadSpace, Free, Arg);
}

NetBuffer *NetBufferAllocate(UINT32 Len) {
  NET_CHECK(Len > 0);
  UINT8 *Bulk = nullptr;
  NetBuffer *Nbuf = NetBufferAllocateStructure(1, 1, Len, &Bulk);
  if (Nbuf == nullptr) {
    return nullptr;
  }
  NetVector *Vector = Nbuf->Vector;
  Vector->Flag |= NET_VECTOR_OWN_FIRST;
  Vector->Block[0].Len = Len;
  Vector->Block[0].Bulk = Bulk;
  Vector->Len = Len;

  NetBlockOp *Op = &Nbuf->BlockOp[0];
  Op->BlockHead = Bulk;
  Op->BlockTail = Bulk + Len;
  Op->Head = Bulk;
  Op->Tail = Bulk;
  Op->Size = 0;
  return Nbuf;
}

// Frees the blocks the vector owns apart, then its allocation (block 0 and
// the hosted buffer with it) unless it was lent, then hands the rest (and
// lent records) to the external owner (when CallFree). Nothing of the
// vector is touched after Free: its records may be reused from there.
// The blocks of a vector without an external owner, but an inline block 0.
// Apart from NetVectorDestroy, whose lent records of received frames and
// sent datagrams never come here.
static __attribute__((noinline)) VOID NetVectorFreeBlocks(NetVector *Vector) {
  UINT32 First = (Vector->Flag & NET_VECTOR_OWN_FIRST) != 0 ? 1 : 0;
  for (UINT32 Index = First; Index < Vector->BlockNum; Index++) {
    FreePool(Vector->Block[Index].Bulk);
  }
}

static VOID NetVectorDestroy(NetVector *Vector, BOOLEAN CallFree) {
  NetBufferFreeFunction Free = Vector->Free;
  VOID *Arg = Vector->Arg;
  if (Free == nullptr) {
    NetVectorFreeBlocks(Vector);
  }
  BOOLEAN Lent = (Vector->Flag & NET_VECTOR_LENT) != 0;
  Vector->Signature = 0;
  if (!Lent) {
    FreePool(Vector);
  }
  if (Free != nullptr && CallFree) {
    Free(Arg);
  }
}

VOID NetVectorRelease(NetVector *Vector) {
  NET_CHECK(Vector != nullptr && Vector->Signature == NET_VECTOR_SIGNATURE && Vector->RefCnt > 0);
  Vector->RefCnt--;
  if (Vector->RefCnt > 0) {
    return;
  }
  NetVectorDestroy(Vector, TRUE);
}

// The last reference of Nbuf is gone: its vector reference goes, and its
// memory with it unless the vector hosts it (then it goes with the vector).
// Inline in both releases: every datagram ends here.
static inline __attribute__((always_inline)) VOID NetBufferDestroy(NetBuffer *Nbuf, BOOLEAN CallFree) {
  // A buffer freed while still linked would leave a dangling list node.
  NET_CHECK(IsListEmpty(&Nbuf->Link));
  NetVector *Vector = Nbuf->Vector;
  BOOLEAN Hosted = NetBufferIsHosted(Nbuf, Vector);
  Nbuf->Signature = 0;
  if (!Hosted) {
    FreePool(Nbuf);
  }
  NET_CHECK(Vector->Signature == NET_VECTOR_SIGNATURE && Vector->RefCnt > 0);
  Vector->RefCnt--;
  if (Vector->RefCnt == 0) {
    NetVectorDestroy(Vector, CallFree);
  }
}

VOID NetBufferRelease(NetBuffer *Nbuf) {
  NetCheckBuffer(Nbuf);
  Nbuf->RefCnt--;
  if (Nbuf->RefCnt > 0) {
    return;
  }
  NetBufferDestroy(Nbuf, TRUE);
}

VOID NetBufferReleaseKeepExternal(NetBuffer *Nbuf) {
  NetCheckBuffer(Nbuf);
  Nbuf->RefCnt--;
  if (Nbuf->RefCnt > 0) {
    return;
  }
  NetBufferDestroy(Nbuf, FALSE);
}

NetBuffer *NetBufferClone(NetBuffer *Nbuf) {
  NetCheckBuffer(Nbuf);
  auto *Clone = static_cast<NetBuffer *>(AllocatePool(NetBufferStructureSize(Nbuf->BlockOpNum)));
  if (Clone == nullptr) {
    return nullptr;
  }
  Clone->Signature = NET_BUF_SIGNATURE;
  Clone->RefCnt = 1;
  InitializeListHead(&Clone->Link);
  Clone->Ip = Nbuf->Ip;
  Clone->Transport = Nbuf->Transport;
  Clone->UdpHeader = {};
  __builtin_memcpy(Clone->ProtocolData, Nbuf->ProtocolData, NET_PROTO_DATA);
  // Released when the clone is released.
  Clone->Vector = Nbuf->Vector;
  Clone->Vector->RefCnt++;
  Clone->BlockOpNum = Nbuf->BlockOpNum;
  Clone->TotalSize = Nbuf->TotalSize;
  CopyMem(Clone->BlockOp, Nbuf->BlockOp, (UINTN)Nbuf->BlockOpNum * sizeof(NetBlockOp));
  return Clone;
}

VOID NetBufferReserve(NetBuffer *Nbuf, UINT32 Len) {
  NetCheckBuffer(Nbuf);
  NET_CHECK(Nbuf->BlockOpNum == 1 && Nbuf->TotalSize == 0);
  NET_CHECK(Nbuf->Vector->Free == nullptr && Nbuf->Vector->Len >= Len);
  NetBlockOp *Op = &Nbuf->BlockOp[0];
  Op->Head += Len;
  Op->Tail += Len;
  NET_CHECK(Op->Tail <= Op->BlockTail);
}

UINT8 *NetBufferAllocateSpaceAny(NetBuffer *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  NetCheckBuffer(Nbuf);
  NET_CHECK(Len > 0);
  UINT32 Index = 0;
  NetBlockOp *Op;

  if (FromHead) {
    if (Nbuf->TotalSize != 0) {
      // The first block op with data (there is one).
      while (Nbuf->BlockOp[Index].Size == 0) {
        Index++;
      }
      // One step back at most: the empty head-room block op in front.
      if ((UINTN)(Nbuf->BlockOp[Index].Head - Nbuf->BlockOp[Index].BlockHead) < Len && Index > 0) {
        Index--;
      }
    }
    Op = &Nbuf->BlockOp[Index];
    if ((UINTN)(Op->Head - Op->BlockHead) < Len) {
      return nullptr;
    }
    Op->Head -= Len;
    Op->Size += Len;
    Nbuf->TotalSize += Len;
    NetCheckBuffer(Nbuf);
    return Op->Head;
  }

  if (Nbuf->TotalSize != 0) {
    NetBufferGetByte(Nbuf, Nbuf->TotalSize - 1, &Index);
    if ((UINTN)(Nbuf->BlockOp[Index].BlockTail - Nbuf->BlockOp[Index].Tail) < Len &&
        Index + 1 < Nbuf->BlockOpNum) {
      Index++;
    }
  }
  Op = &Nbuf->BlockOp[Index];
  if ((UINTN)(Op->BlockTail - Op->Tail) < Len) {
    return nullptr;
  }
  UINT8 *Space = Op->Tail;
  Op->Tail += Len;
  Op->Size += Len;
  Nbuf->TotalSize += Len;
  NetCheckBuffer(Nbuf);
  return Space;
}

UINT8 *NetBufferGetByte(NetBuffer *Nbuf, UINT32 Offset, UINT32 *Index) {
  if (Offset >= Nbuf->TotalSize) {
    return nullptr;
  }
  if (Offset < Nbuf->BlockOp[0].Size) {
    // In the first block, where headers are.
    if (Index != nullptr) {
      *Index = 0;
    }
    return Nbuf->BlockOp[0].Head + Offset;
  }
  UINT32 Start = 0;
  for (UINT32 Loop = 0; Loop < Nbuf->BlockOpNum; Loop++) {
    const NetBlockOp *Op = &Nbuf->BlockOp[Loop];
    if (Offset - Start < Op->Size) {
      if (Index != nullptr) {
        *Index = Loop;
      }
      return Op->Head + (Offset - Start);
    }
    Start += Op->Size;
  }
  // Unreachable while TotalSize is the sum of the sizes.
  NET_CHECK(FALSE);
  return nullptr;
}
