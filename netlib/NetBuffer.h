// Reference-counted scatter-gather packet buffers over shared storage: the
// records, their creation and release, head room and byte lookup. What is
// built from buffers (fragments, copies, trims, fragment tables) is in
// netlib/NetBufferOps.h, the checksum in netlib/NetChecksum.h.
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

// Bytes of records of a buffer over one lent block (NetBufferOverBlockIn,
// inline in netlib/NetBufferBuild.h).
inline constexpr UINTN kNetBufferBlockRecords = NetBufferRecordsSize(1, 1, 0);

// What NetBufferFromFragmentsIn (netlib/NetBufferOps.h) builds over Count (>= 1) fragments of
// someone else's, each a block, after a block of HeadSpace bytes of head
// room (none for 0), written in one pass for a caller that knows they fit:
// Memory (8-byte aligned) holds NetBufferRecordsSize(1 + Count, 1 + Count,
// HeadSpace) bytes (Count without head room), and the data with HeadSpace
// counts less than 4 GiB. Nothing is allocated and it cannot fail; Memory
// and the fragments are the buffer's until Free(Arg) runs, once the last
// holder is gone.
NetBuffer *NetBufferOverFragmentsIn(VOID *Memory, const NetFragment *Fragment, UINT32 Count, UINT32 HeadSpace,
                                    NetBufferFreeFunction Free, VOID *Arg);
