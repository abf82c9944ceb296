// The one-pass writing of buffer records, for the buffer operations and
// the datapath's builders over lent records (inline: every frame received
// and every datagram sent is built with them).
#pragma once

#include "netlib/NetBuffer.h"
#include "netlib/NetCheck.h"
#include "runtime/List.h"

// Bytes of a buffer record with BlockOpNum block ops, and of a vector
// record with BlockNum blocks.
constexpr UINTN NetBufferStructureSize(UINT32 BlockOpNum) {
  return offsetof(NetBuffer, BlockOp) + (UINTN)BlockOpNum * sizeof(NetBlockOp);
}

constexpr UINTN NetVectorStructureSize(UINT32 BlockNum) {
  return offsetof(NetVector, Block) + (UINTN)BlockNum * sizeof(NetBlock);
}

// The header of a new buffer: one reference, on no list, Ip, Transport,
// UdpHeader and ProtocolData cleared, no vector or data yet.
inline VOID NetBufferInitHeader(NetBuffer *Nbuf, UINT32 BlockOpNum) {
  Nbuf->Signature = NET_BUF_SIGNATURE;
  Nbuf->RefCnt = 1;
  InitializeListHead(&Nbuf->Link);
  Nbuf->Ip.Raw = nullptr;
  Nbuf->Transport = nullptr;
  // Fixed sizes: cleared in place rather than through a call per packet.
  Nbuf->UdpHeader = {};
  __builtin_memset(Nbuf->ProtocolData, 0, NET_PROTO_DATA);
  Nbuf->Vector = nullptr;
  Nbuf->BlockOpNum = BlockOpNum;
  Nbuf->TotalSize = 0;
}

// The records of a new buffer in Memory (8-byte aligned), which holds
// them: a vector of BlockNum blocks flagged as hosting the buffer and lent,
// the buffer of BlockOpNum block ops right after it with its header set,
// and *Inline the first byte after the buffer. The blocks, the block ops
// and the vector's Free, Arg and Len are the caller's to set.
inline __attribute__((always_inline)) NetBuffer *NetBufferLentRecords(VOID *Memory, UINT32 BlockNum,
                                                                      UINT32 BlockOpNum, UINT8 **Inline) {
  NET_CHECK(Memory != nullptr && ((UINTN)Memory & 7) == 0);
  auto *Vector = static_cast<NetVector *>(Memory);
  auto *Nbuf =
      reinterpret_cast<NetBuffer *>(reinterpret_cast<UINT8 *>(Vector) + NetVectorStructureSize(BlockNum));
  Vector->Signature = NET_VECTOR_SIGNATURE;
  Vector->RefCnt = 1;
  Vector->Flag = NET_VECTOR_HOSTS_BUFFER | NET_VECTOR_LENT;
  Vector->BlockNum = BlockNum;
  NetBufferInitHeader(Nbuf, BlockOpNum);
  Nbuf->Vector = Vector;
  *Inline = reinterpret_cast<UINT8 *>(Nbuf) + NetBufferStructureSize(BlockOpNum);
  return Nbuf;
}

// The records of a buffer over Count fragments, each a block of its own,
// after a block of HeadSpace bytes of head room (none for 0), written in
// one pass into Memory, which holds them (NetBufferRecordsSize).
inline __attribute__((always_inline)) NetBuffer *NetBufferBuildOverFragments(VOID *Memory,
                                                                             const NetFragment *Fragment,
                                                                             UINT32 Count, UINT32 HeadSpace,
                                                                             NetBufferFreeFunction Free,
                                                                             VOID *Arg) {
  NET_CHECK(Free != nullptr && Count >= 1);
  UINT32 BlockNum = (HeadSpace != 0 ? 1 : 0) + Count;
  UINT8 *Room = nullptr;
  NetBuffer *Nbuf = NetBufferLentRecords(Memory, BlockNum, BlockNum, &Room);
  NetVector *Vector = Nbuf->Vector;
  Vector->Free = Free;
  Vector->Arg = Arg;
  NetBlock *Block = Vector->Block;
  NetBlockOp *Op = Nbuf->BlockOp;
  if (HeadSpace != 0) {
    // Block 0 lies in the records, after the buffer: all head room.
    Vector->Flag |= NET_VECTOR_OWN_FIRST;
    Block->Len = HeadSpace;
    Block->Bulk = Room;
    Op->BlockHead = Room;
    Op->BlockTail = Room + HeadSpace;
    Op->Head = Room + HeadSpace;
    Op->Tail = Room + HeadSpace;
    Op->Size = 0;
    Block++;
    Op++;
  }
  UINT32 Total = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT8 *Bulk = Fragment[Index].Bulk;
    UINT32 Len = Fragment[Index].Len;
    Block[Index].Len = Len;
    Block[Index].Bulk = Bulk;
    Op[Index].BlockHead = Bulk;
    Op[Index].BlockTail = Bulk + Len;
    Op[Index].Head = Bulk;
    Op[Index].Tail = Bulk + Len;
    Op[Index].Size = Len;
    Total += Len;
  }
  Nbuf->TotalSize = Total;
  Vector->Len = Total + HeadSpace;
  NetCheckBuffer(Nbuf);
  return Nbuf;
}

// A buffer over the Len bytes at Bulk, which someone else owns, with its
// records in Memory (kNetBufferBlockRecords bytes, 8-byte aligned, lent by
// the caller): NetBufferOverFragmentsIn of one fragment without head room,
// inline for every received frame.
inline __attribute__((always_inline)) NetBuffer *NetBufferOverBlockIn(VOID *Memory, UINT8 *Bulk, UINT32 Len,
                                                                      NetBufferFreeFunction Free, VOID *Arg) {
  static_assert(kNetBufferBlockRecords == NetVectorStructureSize(1) + NetBufferStructureSize(1));
  NetFragment Fragment = {Len, Bulk};
  return NetBufferBuildOverFragments(Memory, &Fragment, 1, 0, Free, Arg);
}
