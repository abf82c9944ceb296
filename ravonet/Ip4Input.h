// Reception: validation of received datagrams and reassembly of fragments.
#pragma once

#include "netlib/NetBuffer.h"

struct Ip4Instance;
struct Ip4Service;

// Buckets of the reassembly table.
inline constexpr UINT32 kIp4ReassemblyBuckets = 31;
// Seconds an incomplete datagram is kept.
inline constexpr INTN kIp4ReassemblyLife = 120;

// One datagram being reassembled.
struct Ip4AssembleEntry {
  LIST_ENTRY Link;  // in one bucket of the reassembly table
  UINT32 Dst;       // host order
  UINT32 Src;
  UINT16 Id;
  UINT8 Protocol;
  INTN TotalLen;         // payload of the whole datagram; 0 until the last fragment is seen
  INTN CurLen;           // payload bytes held in Fragments
  LIST_ENTRY Fragments;  // NetBuffers by their Link, ordered by offset
  Ip4Head *Head;         // host-order header of the fragment at offset 0
  VOID *Info;            // that fragment's clip info
  INTN Life;             // seconds left
};

struct Ip4ReassemblyTable {
  LIST_ENTRY Bucket[kIp4ReassemblyBuckets];
};

VOID Ip4ReassemblyInit(Ip4ReassemblyTable *Table);
// Unlinks and releases every entry with its fragments.
VOID Ip4ReassemblyClean(Ip4ReassemblyTable *Table);
// Releases the held fragments and the entry (already unlinked).
VOID Ip4AssembleEntryRelease(Ip4AssembleEntry *Entry);

// The frame handler of the service's receive (a FrameCallback with the
// service as CallbackArg). Takes the packet over and posts the next
// receive on the default interface unless the status is an error or the
// service is being destroyed.
VOID Ip4InputFrame(Ip4Instance *IpInstance, NetBuffer *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                   VOID *CallbackArg);
