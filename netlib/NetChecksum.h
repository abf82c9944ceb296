// The Internet checksum over memory and over packet buffers.
#pragma once

#include "netlib/NetBuffer.h"

// Sums are the folded ones'-complement sums of 16-bit words in memory order,
// not their complement: correct data with its checksum field sums to 0xFFFF.
UINT16 NetBlockChecksum(const UINT8 *Bulk, UINT32 Len);
UINT16 NetChecksumAdd(UINT16 Checksum1, UINT16 Checksum2);
UINT16 NetBufferChecksum(NetBuffer *Nbuf);
