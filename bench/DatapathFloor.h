// The least an IPv4 datapath can do per datagram, timed beside the product
// and lwIP as the limit of both: no stack, no records beyond a descriptor.
//
// Transmit: per frame, a 20-byte header written and checksummed in front of
// the payload piece, and a two-entry descriptor (header, piece) handed to a
// link ring that completes at once. Receive: per frame, the header checked
// (length, version, header length, total length, checksum, destination,
// fragment fields) and the payload's descriptor handed on; the pieces of a
// fragmented datagram, arriving in order, are collected and handed on
// together when the last one is in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dpfloor {

struct Piece {
  const uint8_t *Bytes;
  uint32_t Length;
};

struct State {
  uint32_t Station;  // host order
  uint32_t Peer;
  uint16_t Id = 0;
  uint8_t Headers[64][20];  // one per frame in flight
  Piece Ring[64][2];        // the link's transmit descriptors
  uint32_t Produced = 0;
  uint32_t Completed = 0;
  Piece Collected[64];  // pieces of the datagram being received
  uint32_t CollectedCount = 0;
  uint32_t Expected = 0;  // next fragment offset
  uint64_t Delivered = 0;  // payload bytes handed on
};

// Udp (Length bytes) to the peer in frames of at most Mtu bytes: the frames
// handed to the link.
uint32_t Transmit(State *S, const uint8_t *Udp, uint32_t Length, uint32_t Mtu);

// The frames of one datagram: the payload bytes handed on (0 when a frame
// is refused).
uint32_t Receive(State *S, const uint8_t *const *Frames, const uint32_t *Lengths, size_t Count);

}  // namespace dpfloor
