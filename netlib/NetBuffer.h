// Reference-counted scatter-gather packet buffers over shared storage, and
// the Internet checksum.
//
// A NetBuffer describes packet bytes through its BlockOp array; the memory
// behind them belongs to one NetVector, which several buffers may share. A
// buffer holds exactly one reference on its vector. The vector frees the
// blocks it owns, or hands them back to their external owner through Free,
// when its last reference goes.
//
// Sharing, worked example:
//   A = NetBufferAllocate(100)           A.RefCnt 1, V.RefCnt 1
//   B = NetBufferClone(A)                B.RefCnt 1, V.RefCnt 2 (same bytes)
//   F = NetBufferGetFragment(A, 0, 10, 0) F.RefCnt 1, V.RefCnt 3
//   NetBufferRelease(A), (B), (F)        V goes with the last of the three.
// A buffer is shared (its bytes seen by other holders) when its RefCnt or its
// vector's RefCnt is above 1; write only into unshared buffers.
#pragma once

#include "uefi/Base.h"
#include "uefi/Ip4.h"

struct Ip4Head;  // the IPv4 header record of the driver's datapath

#define NET_BUF_SIGNATURE SIGNATURE_32('n', 'b', 'u', 'f')
#define NET_VECTOR_SIGNATURE SIGNATURE_32('n', 'v', 'e', 'c')
static_assert(NET_BUF_SIGNATURE == 0x6675626E);
static_assert(NET_VECTOR_SIGNATURE == 0x6365766E);

// Bytes of protocol-private room in every buffer.
#define NET_PROTO_DATA 64

// Vector flag: block 0 lies in the vector's own allocation and goes with it,
// even though an external Free function owns the other blocks.
#define NET_VECTOR_OWN_FIRST 0x01u
// Vector flag: the vector's allocation also holds the first buffer made
// over it, which may be released before the vector; the memory goes with
// the vector's last reference.
#define NET_VECTOR_HOSTS_BUFFER 0x02u
// Vector flag: the vector's "allocation" is memory lent by the owner of its
// Free function (NetBufferFromFragmentsIn). It is never freed here; the
// last reference hands it back by calling Free.
#define NET_VECTOR_LENT 0x04u

typedef VOID(EFIAPI *NetBufferFreeFunction)(VOID *Arg);

struct NetBlock {
  UINT32 Len;
  UINT8 *Bulk;
};
static_assert(sizeof(NetBlock) == 16);

// One run of packet bytes. Invariant: BlockHead <= Head <= Tail <= BlockTail
// and Size == Tail - Head; Head - BlockHead is head room, BlockTail - Tail is
// tail room. Empty entries are allowed and skipped by every walk.
struct NetBlockOp {
  UINT8 *BlockHead;
  UINT8 *BlockTail;
  UINT8 *Head;
  UINT8 *Tail;
  UINT32 Size;
};
static_assert(sizeof(NetBlockOp) == 40);

// Same layout as EFI_IP4_FRAGMENT_DATA and EFI_IPSEC_FRAGMENT_DATA, so fragment
// tables cross those interfaces unconverted.
struct NetFragment {
  UINT32 Len;
  UINT8 *Bulk;
};
static_assert(sizeof(NetFragment) == sizeof(EFI_IP4_FRAGMENT_DATA) &&
              offsetof(NetFragment, Len) == offsetof(EFI_IP4_FRAGMENT_DATA, FragmentLength) &&
              offsetof(NetFragment, Bulk) == offsetof(EFI_IP4_FRAGMENT_DATA, FragmentBuffer));

// Storage shared by buffers. Len counts every byte of the blocks, head room
// included. One allocation holds the vector with exactly BlockNum blocks,
// then (NET_VECTOR_HOSTS_BUFFER) the first buffer over it, then
// (NET_VECTOR_OWN_FIRST) the bytes of block 0:
//   [NetVector | Block[BlockNum]] [NetBuffer | BlockOp[BlockOpNum]] [block 0]
struct NetVector {
  UINT32 Signature;
  INTN RefCnt;
  NetBufferFreeFunction Free;
  VOID *Arg;
  UINT32 Flag;
  UINT32 Len;
  UINT32 BlockNum;
  NetBlock Block[];
};
static_assert(offsetof(NetVector, RefCnt) == 8 && offsetof(NetVector, Free) == 16 &&
              offsetof(NetVector, Arg) == 24 && offsetof(NetVector, Flag) == 32 &&
              offsetof(NetVector, Len) == 36 && offsetof(NetVector, BlockNum) == 40 &&
              offsetof(NetVector, Block) == 48);

union NetIpHeader {
  Ip4Head *Ip4;
  VOID *Raw;
};

struct NetUdpHeader {
  UINT16 SrcPort;
  UINT16 DstPort;
  UINT16 Length;
  UINT16 Checksum;
};
static_assert(sizeof(NetUdpHeader) == 8);

// One packet. Invariant: TotalSize is the sum of BlockOp[i].Size, every
// block op satisfies its own invariant, BlockOpNum >= 1. Link is an empty
// list (pointing to itself) whenever the buffer is on no list; a buffer must
// be unlinked before its last release. Allocated with room for exactly
// BlockOpNum block ops.
struct NetBuffer {
  UINT32 Signature;
  INTN RefCnt;
  LIST_ENTRY Link;
  NetIpHeader Ip;
  VOID *Transport;
  NetUdpHeader UdpHeader;
  UINT8 ProtocolData[NET_PROTO_DATA];
  NetVector *Vector;
  UINT32 BlockOpNum;
  UINT32 TotalSize;
  NetBlockOp BlockOp[];
};
static_assert(offsetof(NetBuffer, RefCnt) == 8 && offsetof(NetBuffer, Link) == 16 &&
              offsetof(NetBuffer, Ip) == 32 && offsetof(NetBuffer, Transport) == 40 &&
              offsetof(NetBuffer, UdpHeader) == 48 && offsetof(NetBuffer, ProtocolData) == 56 &&
              offsetof(NetBuffer, Vector) == 120 && offsetof(NetBuffer, BlockOpNum) == 128 &&
              offsetof(NetBuffer, TotalSize) == 132 && offsetof(NetBuffer, BlockOp) == 136);

// The buffer that holds Link.
#define NET_BUF_FROM_LINK(Entry) BASE_CR((Entry), NetBuffer, Link)

// ---- Creation and release -------------------------------------------------

// A buffer with BlockOpNum (>= 1) block ops and, when BlockNum > 0, a new
// vector with BlockNum blocks (RefCnt 1 each) and InlineLen bytes for block 0
// (at *Inline), all in one allocation. Headers are set and Ip, Transport,
// UdpHeader and ProtocolData cleared; the vector's Free, Arg, Flag and Len,
// every block and every block op are the caller's to set. With BlockNum 0
// (and InlineLen 0) the buffer stands alone and the caller attaches a vector
// and takes a reference on it. Null when out of memory. For the buffer
// operations only.
NetBuffer *NetBufferAllocateStructure(UINT32 BlockNum, UINT32 BlockOpNum, UINT32 InlineLen, UINT8 **Inline);
// The same in Lent (LentSize bytes, 8-byte aligned) when the records fit
// there, the vector then flagged NET_VECTOR_LENT; allocated otherwise, or
// when Lent is null. For the buffer operations only.
NetBuffer *NetBufferAllocateStructureIn(VOID *Lent, UINTN LentSize, UINT32 BlockNum, UINT32 BlockOpNum,
                                        UINT32 InlineLen, UINT8 **Inline);
// Bytes that hold the records of a buffer over a new vector with BlockNum
// blocks, BlockOpNum block ops and InlineLen bytes of block 0.
constexpr UINTN NetBufferRecordsSize(UINT32 BlockNum, UINT32 BlockOpNum, UINT32 InlineLen) {
  return offsetof(NetVector, Block) + (UINTN)BlockNum * sizeof(NetBlock) + offsetof(NetBuffer, BlockOp) +
         (UINTN)BlockOpNum * sizeof(NetBlockOp) + InlineLen;
}

// A buffer with one block of Len (> 0) bytes, all tail room, no data.
NetBuffer *NetBufferAllocate(UINT32 Len);

// Drops one reference; the last one releases the vector reference and the
// structure. The buffer must not be on a list then.
VOID NetBufferRelease(NetBuffer *Nbuf);

// Drops one vector reference; the last one frees the blocks it owns apart
// (every block of a vector without Free, but an inline block 0), then the
// vector's allocation (with block 0 and a hosted buffer), then calls Free.
VOID NetVectorRelease(NetVector *Vector);

// Release for a buffer whose data another buffer took over: like
// NetBufferRelease, but the vector's Free is never called. Only the block
// memory allocated here (block 0 with NET_VECTOR_OWN_FIRST, or every block of
// a vector without Free) is returned to the pool; lent records are simply
// no longer used, and their lender is not told.
VOID NetBufferReleaseKeepExternal(NetBuffer *Nbuf);

// A new buffer over the same bytes (adds a vector reference, dropped when
// the clone is released). Copies Ip, Transport, ProtocolData and the block
// ops; UdpHeader starts cleared. Null when out of memory.
NetBuffer *NetBufferClone(NetBuffer *Nbuf);

// Reserves Len bytes of head room in a fresh NetBufferAllocate buffer that
// has no data yet (one block op, no external Free, Len within the block).
VOID NetBufferReserve(NetBuffer *Nbuf, UINT32 Len);

// NetBufferAllocateSpace past its inline case.
UINT8 *NetBufferAllocateSpaceAny(NetBuffer *Nbuf, UINT32 Len, BOOLEAN FromHead);

// Adds Len (> 0) data bytes at the front (FromHead) or the end and returns
// where they start; the caller fills them. Null, with nothing changed, when
// the chosen block op lacks room. Inline for the front of a datagram to
// send: its first block op is empty head room, and the data after it has
// no room of its own, so the bytes come from that head room.
inline UINT8 *NetBufferAllocateSpace(NetBuffer *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  NetBlockOp *Room = &Nbuf->BlockOp[0];
  if (!FromHead || Room->Size != 0 || Nbuf->BlockOpNum < 2 || Nbuf->BlockOp[1].Size == 0 ||
      (UINTN)(Nbuf->BlockOp[1].Head - Nbuf->BlockOp[1].BlockHead) >= Len ||
      (UINTN)(Room->Head - Room->BlockHead) < Len) {
    return NetBufferAllocateSpaceAny(Nbuf, Len, FromHead);
  }
  Room->Head -= Len;
  Room->Size += Len;
  Nbuf->TotalSize += Len;
  return Room->Head;
}

// The byte at data Offset, and the index of its block op in *Index (when
// given); null when Offset >= TotalSize.
UINT8 *NetBufferGetByte(NetBuffer *Nbuf, UINT32 Offset, UINT32 *Index OPTIONAL);

// Sets vector block Index and block op Index to Len bytes at Bulk, all data.
// NetBufferSetBlockOp sets only the block op (memory of another vector).
// Neither touches TotalSize. For the buffer operations only.
VOID NetBufferSetBlock(NetBuffer *Nbuf, UINT8 *Bulk, UINT32 Len, UINT32 Index);
VOID NetBufferSetBlockOp(NetBuffer *Nbuf, UINT8 *Bulk, UINT32 Len, UINT32 Index);

// ---- Fragments, copies, trims ---------------------------------------------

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

// Bytes of records of a buffer over one lent block (NetBufferOverBlockIn,
// inline in netlib/NetBufferBuild.h).
inline constexpr UINTN kNetBufferBlockRecords = NetBufferRecordsSize(1, 1, 0);

// What NetBufferFromFragmentsIn builds over Count (>= 1) fragments of
// someone else's, each a block, after a block of HeadSpace bytes of head
// room (none for 0), written in one pass for a caller that knows they fit:
// Memory (8-byte aligned) holds NetBufferRecordsSize(1 + Count, 1 + Count,
// HeadSpace) bytes (Count without head room), and the data with HeadSpace
// counts less than 4 GiB. Nothing is allocated and it cannot fail; Memory
// and the fragments are the buffer's until Free(Arg) runs, once the last
// holder is gone.
NetBuffer *NetBufferOverFragmentsIn(VOID *Memory, const NetFragment *Fragment, UINT32 Count, UINT32 HeadSpace,
                                    NetBufferFreeFunction Free, VOID *Arg);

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

// ---- Internet checksum ----------------------------------------------------
// Sums are the folded ones'-complement sums of 16-bit words in memory order,
// not their complement: correct data with its checksum field sums to 0xFFFF.

UINT16 NetBlockChecksum(const UINT8 *Bulk, UINT32 Len);
UINT16 NetChecksumAdd(UINT16 Checksum1, UINT16 Checksum2);
UINT16 NetBufferChecksum(NetBuffer *Nbuf);
