// Reception: validation of received datagrams, reassembly of fragments,
// and demultiplexing and delivery to the instances.
#pragma once

#include "netlib/NetBuffer.h"
#include "ravonet/Ip4Head.h"
#include "ravonet/Ip4Pool.h"

struct Ip4Instance;
struct Ip4Interface;
struct Ip4Service;

// Buckets of the reassembly table.
inline constexpr UINT32 kIp4ReassemblyBuckets = 31;
// Seconds an incomplete datagram is kept.
inline constexpr INTN kIp4ReassemblyLife = 120;
// Incomplete datagrams held at most; the oldest goes to make room for a
// new one. Costs an entry record each, their fragments count below.
inline constexpr UINT32 kIp4ReassemblyMaxDatagrams = 64;
// Bytes the held fragments are charged at most; the oldest datagrams go
// until the rest fits. What a peer's unfinished datagrams can pin: 256 KiB.
inline constexpr UINT32 kIp4ReassemblyMaxBytes = 256 * 1024;
// What a held fragment is charged beyond its storage: the buffer, link
// token and link frame records that stay with it, whatever its size.
inline constexpr UINT32 kIp4FragmentOverhead = 512;

// Per-packet facts, in the first 56 bytes of a packet's ProtocolData.
// Invariant: Start + Length == End.
struct Ip4ClipInfo {
  UINT32 LinkFlag;    // LinkBroadcast, LinkMulticast, LinkPromiscuous
  INTN CastType;      // Ip4CastType of the destination
  INTN Start;         // payload offset in the whole datagram
  INTN End;
  INTN Length;        // payload bytes in this packet
  UINT32 Life;        // seconds left in an instance's receive queue; 0 = no limit
  EFI_STATUS Status;  // EFI_SUCCESS, or EFI_ICMP_ERROR for ICMP errors
};
static_assert(sizeof(Ip4ClipInfo) == 56 && sizeof(Ip4ClipInfo) <= NET_PROTO_DATA);
static_assert(offsetof(Ip4ClipInfo, CastType) == 8 && offsetof(Ip4ClipInfo, Life) == 40 &&
              offsetof(Ip4ClipInfo, Status) == 48);

inline Ip4ClipInfo *Ip4GetClipInfo(NetBuffer *Packet) {
  return reinterpret_cast<Ip4ClipInfo *>(Packet->ProtocolData);
}

// One datagram being reassembled.
struct Ip4AssembleEntry {
  LIST_ENTRY Link;     // in one bucket of the reassembly table
  LIST_ENTRY AgeLink;  // in the table's Entries
  UINT32 Bytes;        // charged for the fragments held
  UINT32 Dst;       // host order
  UINT32 Src;
  UINT16 Id;
  UINT8 Protocol;
  INTN TotalLen;         // payload of the whole datagram; 0 until the last fragment is seen
  INTN CurLen;           // payload bytes held in Fragments
  LIST_ENTRY Fragments;  // NetBuffers by their Link, ordered by offset
  Ip4Head *Head;         // host-order header of the fragment at offset 0
  Ip4ClipInfo *Info;     // that fragment's clip info
  INTN Life;             // seconds left
};

// Invariant: Count entries are in the buckets and in Entries, and Bytes is
// the sum of their Bytes; Count <= kIp4ReassemblyMaxDatagrams and Bytes <=
// kIp4ReassemblyMaxBytes between calls.
struct Ip4ReassemblyTable {
  LIST_ENTRY Bucket[kIp4ReassemblyBuckets];
  LIST_ENTRY Entries;  // every entry, oldest first
  UINT32 Count;
  UINT32 Bytes;
  // Since the table was made, for diagnostics: the most held at once and
  // the datagrams dropped to make room.
  UINT32 PeakCount;
  UINT32 PeakBytes;
  UINT64 Evicted;
};

VOID Ip4ReassemblyInit(Ip4ReassemblyTable *Table);
// Unlinks and releases every entry with its fragments.
VOID Ip4ReassemblyClean(Ip4ReassemblyTable *Table);
// Unlinks Entry from the table and releases it with its fragments.
VOID Ip4ReassemblyDrop(Ip4ReassemblyTable *Table, Ip4AssembleEntry *Entry);
// A new entry (not linked, Life 120), or null.
Ip4AssembleEntry *Ip4AssembleEntryCreate(UINT32 Dst, UINT32 Src, UINT16 Id, UINT8 Protocol);
// Releases the held fragments and the entry (already unlinked).
VOID Ip4AssembleEntryRelease(Ip4AssembleEntry *Entry);
// Release function of an assembled datagram: the entry and its fragments.
VOID EFIAPI Ip4ReleaseFragments(VOID *Entry);
// Narrows a fragment to [Start, End), which overlaps its range.
VOID Ip4ClipPacket(NetBuffer *Packet, INTN Start, INTN End);
// Takes the fragment over. The whole datagram once complete (header and
// clip info of its first fragment), else null. Drops the oldest entries
// when the table would hold more than its bounds.
NetBuffer *Ip4ReassemblyAdd(Ip4ReassemblyTable *Table, NetBuffer *Packet);

// Checks the header at the front of *Packet, converts it to host order,
// fills the clip info, strips the header and reassembles. On success
// *Packet is a whole datagram of payload only (possibly another buffer) and
// *Head its host-order header; on a failure the packet stays the caller's
// unless *Packet was set to null (a fragment kept or dropped by
// reassembly).
[[nodiscard]] EFI_STATUS Ip4InputValidate(Ip4Service *Service, NetBuffer **Packet, Ip4Head **Head,
                                          UINT8 *Option, UINT32 OptionLen, UINT32 LinkFlag);

// The frame handler of the service's receive (a FrameCallback with the
// service as CallbackArg). Takes the packet over and posts the next
// receive on the default interface unless the status is an error or the
// service is being destroyed. Runs in the link's completions, whose
// caller runs the deferred procedures that the delivery queues.
VOID Ip4InputFrame(Ip4Instance *IpInstance, NetBuffer *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                   VOID *CallbackArg);

// ---- Delivery to instances ---------------------------------------------------

// Fragment entries of the smallest delivery record; records are made with
// a power of two of them, and the pool keeps those of up to
// kIp4MaxPooledRxFragments (a 64 KiB datagram in 1500-byte frames).
inline constexpr UINT32 kIp4RxWrapFragments = 4;
inline constexpr UINT32 kIp4MaxPooledRxFragments = 64;
// Spare delivery records a service keeps, at most.
inline constexpr UINT32 kIp4MaxFreeRxWraps = 16;

// One delivery handed to a consumer. Taken from the service's RxWraps with
// its recycle event, which is made with the record and kept while the
// record is reused; RxData.FragmentTable holds PoolEntry.Capacity entries,
// growing past the record.
struct Ip4RxDataWrap {
  Ip4PoolEntry PoolEntry;
  LIST_ENTRY Link;           // in the instance's DeliveredPackets
  Ip4Instance *IpInstance;   // null once the instance is gone
  NetBuffer *Packet;         // unshared
  EFI_IP4_RECEIVE_DATA RxData;  // last
};

// Destroy function of the service's RxWraps.
VOID Ip4RxDataWrapDestroy(Ip4PoolEntry *Entry);

// Takes the packet over (always releases the caller's reference). Head is
// the packet's host-order header, Option/OptionLen its options (as bytes
// of the original header). EFI_NOT_FOUND when no instance took it.
EFI_STATUS Ip4DeliverToInstances(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet, UINT8 *Option,
                                 UINT32 OptionLen);
// Queues clones for the instances of Interface; the number queued.
INTN Ip4InterfaceEnqueue(Ip4Service *Service, Ip4Head *Head, NetBuffer *Packet, UINT8 *Option,
                         UINT32 OptionLen, Ip4Interface *Interface);
[[nodiscard]] EFI_STATUS Ip4InstanceEnqueue(Ip4Instance *IpInstance, Ip4Head *Head, NetBuffer *Packet);
EFI_STATUS Ip4InterfaceDeliver(Ip4Service *Service, Ip4Interface *Interface);
// Pairs queued datagrams with posted receive tokens.
EFI_STATUS Ip4InstanceDeliver(Ip4Instance *IpInstance);
VOID EFIAPI Ip4RxDataRecycled(EFI_EVENT Event, VOID *Context);

// Releases the datagrams queued for the instance.
VOID Ip4InstanceFlushReceived(Ip4Instance *IpInstance);
// Detaches the deliveries still held by the consumer from an instance that
// goes away: each is released alone when it is recycled.
VOID Ip4InstanceDetachDelivered(Ip4Instance *IpInstance);
