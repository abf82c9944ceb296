// Buffers built from other buffers and foreign memory: fragments, copies,
// trims, fragment tables and lists (netlib/NetBuffer.h holds the records
// and their invariants).
#pragma once

#include "netlib/NetBuffer.h"
#include "runtime/List.h"

// Sets vector block Index and block op Index to Len bytes at Bulk, all data.
// NetBufferSetBlockOp sets only the block op (memory of another vector).
// Neither touches TotalSize. For the buffer operations only.
VOID NetBufferSetBlock(NetBuffer *Nbuf, UINT8 *Bulk, UINT32 Len, UINT32 Index);
VOID NetBufferSetBlockOp(NetBuffer *Nbuf, UINT8 *Bulk, UINT32 Len, UINT32 Index);

// A new buffer over data bytes [Offset, Offset + Len) of Nbuf, sharing them,
// with HeadSpace bytes of head room in a block of its own in front. Keeps the
// source's storage alive until the fragment goes. Null for Len 0, a range
// past TotalSize, or lack of memory.
NetBuffer *NetBufferGetFragment(NetBuffer *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace);

// How a fragment built in lent memory gives it back: kept in that memory,
// after the head room. For the buffer operations only.
struct NetLentFragment {
  NetVector *Source;  // the storage the fragment holds
  NetBufferFreeFunction Free;
  VOID *Arg;
};

// Bytes of lent memory that hold a fragment with BlockOpNum block ops (the
// head-room block included) and HeadSpace bytes of head room.
constexpr UINTN NetBufferFragmentRecordsSize(UINT32 BlockOpNum, UINT32 HeadSpace) {
  return NetBufferRecordsSize(1, BlockOpNum, (HeadSpace + 7) & ~7u) + sizeof(NetLentFragment);
}

// NetBufferGetFragment with HeadSpace (> 0) bytes of head room and the
// fragment's records built in Memory, Size bytes (8-byte aligned) lent by
// the caller; nothing is allocated. Null, with Memory untouched, for a
// range NetBufferGetFragment refuses or when the records do not fit
// (NetBufferFragmentRecordsSize of one block op per block of Nbuf that the
// range touches, plus one). Memory is the fragment's until ExtFree(Arg)
// runs: once the fragment's storage goes, after its hold on Nbuf's storage
// has been dropped.
NetBuffer *NetBufferGetFragmentIn(VOID *Memory, UINTN Size, NetBuffer *Nbuf, UINT32 Offset, UINT32 Len,
                                  UINT32 HeadSpace, NetBufferFreeFunction ExtFree, VOID *Arg);

// A private contiguous copy of Nbuf's data (and ProtocolData) after HeadSpace
// bytes of head room. Duplicate, when given, must be a fresh NetBufferAllocate
// buffer without data that is large enough; otherwise one is allocated. Null
// when out of memory.
NetBuffer *NetBufferDuplicate(NetBuffer *Nbuf, NetBuffer *Duplicate OPTIONAL, UINT32 HeadSpace);

// NetBufferTrim of a buffer over several block ops, or of more than it holds.
UINT32 NetBufferTrimBlocks(NetBuffer *Nbuf, UINT32 Len, BOOLEAN FromHead);

// Removes up to Len data bytes from the front (FromHead) or the end; bytes
// trimmed off the front stay readable as head room. Returns the count removed.
// Inline for one block op (a received frame's header): its Size is the
// buffer's TotalSize, so both shrink alike and no walk is needed.
inline __attribute__((always_inline)) UINT32 NetBufferTrim(NetBuffer *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  if (Nbuf->BlockOpNum != 1 || Len > Nbuf->TotalSize) {
    return NetBufferTrimBlocks(Nbuf, Len, FromHead);
  }
  NetBlockOp *Op = &Nbuf->BlockOp[0];
  Op->Size -= Len;
  Nbuf->TotalSize -= Len;
  if (FromHead) {
    Op->Head += Len;
  } else {
    Op->Tail -= Len;
  }
  return Len;
}
VOID NetBlockOpTrim(NetBlockOp *BlockOp, UINT32 Len, BOOLEAN FromHead);

// Copies up to Len data bytes from Offset into Dest; returns the count copied.
UINT32 NetBufferCopy(NetBuffer *Nbuf, UINT32 Offset, UINT32 Len, UINT8 *Dest);

// Wraps ExtNum (> 0) fragments owned by someone else without copying them,
// with HeadSpace bytes of head room in front. When HeadLen is non-zero and the
// first fragment is shorter, the first HeadLen data bytes are copied into one
// contiguous block. ExtFree(Arg) is called once the last holder of the
// storage is gone; it is not called when this fails (null). The table is only
// read.
NetBuffer *NetBufferFromFragments(const NetFragment *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                                  UINT32 HeadLen, NetBufferFreeFunction ExtFree, VOID *Arg);

// NetBufferFromFragments with the buffer's records (vector, buffer and
// block 0) built in Memory, Size bytes (8-byte aligned) lent by the caller,
// when they fit there (NetBufferRecordsSize of 1 + ExtNum blocks, or ExtNum
// without head room or gathered header); otherwise they are allocated as
// NetBufferFromFragments does. Memory is the buffer's until ExtFree(Arg)
// runs, which it does once the last holder is gone; after a failure (null)
// it is the caller's at once. No allocation is made when the records fit.
//
//   Records: one pooled record (R) with room for the buffer's records.
//   P = NetBufferFromFragmentsIn(R.Room, sizeof R.Room, Table, 2, 60, 0, Back, &R)
//   NetBufferRelease(P)                  Back(&R) runs: R may be reused now.
NetBuffer *NetBufferFromFragmentsIn(VOID *Memory, UINTN Size, const NetFragment *ExtFragment, UINT32 ExtNum,
                                    UINT32 HeadSpace, UINT32 HeadLen, NetBufferFreeFunction ExtFree, VOID *Arg);

// Writes (Size, Head) of every non-empty block op into ExtFragment, whose
// capacity is *ExtNum, and stores the count in *ExtNum. EFI_BUFFER_TOO_SMALL,
// with the table and *ExtNum untouched, when it is too short.
[[nodiscard]] EFI_STATUS NetBufferBuildFragments(NetBuffer *Nbuf, NetFragment *ExtFragment, UINT32 *ExtNum);

// NetBufferBuildFragments into a table with room for every block op:
// returns the count written. Inline: every frame sent needs its table.
inline UINT32 NetBufferWriteFragments(const NetBuffer *Nbuf, NetFragment *ExtFragment) {
  // Read once: the table written below could alias them for the compiler.
  const NetBlockOp *Ops = Nbuf->BlockOp;
  const UINT32 OpNum = Nbuf->BlockOpNum;
  UINT32 Current = 0;
  for (UINT32 Index = 0; Index < OpNum; Index++) {
    UINT32 Size = Ops[Index].Size;
    if (Size != 0) {
      ExtFragment[Current].Len = Size;
      ExtFragment[Current].Bulk = Ops[Index].Head;
      Current++;
    }
  }
  return Current;
}

// One buffer over the data of every buffer on BufList (linked by Link), in
// list order, built as NetBufferFromFragments does. The listed buffers are
// neither referenced nor released: ExtFree(Arg) must keep them alive until it
// runs. Null when out of memory or the list holds no data.
NetBuffer *NetBufferFromList(LIST_ENTRY *BufList, UINT32 HeadSpace, UINT32 HeadLen,
                             NetBufferFreeFunction ExtFree, VOID *Arg);
