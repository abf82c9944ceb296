// The least an IPv4 datapath can do per datagram, timed beside the product
// and lwIP as the limit of both: no stack, no records beyond a descriptor.
//
// Transmit: per frame, a 20-byte header written and checksummed in front of
// the payload piece, and a two-entry descriptor (header, piece) handed to a
// link ring that completes at once. Receive: per frame, the header checked
// (length, version, header length, total length, checksum, destination,
// fragment fields) and the payload's descriptor handed on; the pieces of a
// fragmented datagram, arriving in order, are collected and handed on
// together when the last one is in. With UDP, the UDP checksum (pseudo
// header, header and payload) is computed on transmit, where the header is
// written in front of the payload too, and checked on receive.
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
  uint8_t Headers[64][28];  // one per frame in flight (a UDP header after the first one's)
  Piece Ring[64][2];        // the link's transmit descriptors
  uint32_t Produced = 0;
  uint32_t Completed = 0;
  Piece Collected[64];  // pieces of the datagram being received
  uint32_t CollectedCount = 0;
  uint32_t Expected = 0;  // next fragment offset
  uint64_t Delivered = 0;  // payload bytes handed on
};

// Udp (Length bytes, the UDP header first) to the peer in frames of at most
// Mtu bytes; WithUdp writes the header with its checksum. The frames handed
// to the link.
uint32_t Transmit(State *S, const uint8_t *Udp, uint32_t Length, uint32_t Mtu, bool WithUdp);

// The frames of one datagram: the bytes after the IPv4 header handed on (0
// when a frame is refused, or WithUdp and the UDP checksum is wrong).
uint32_t Receive(State *S, const uint8_t *const *Frames, const uint32_t *Lengths, size_t Count, bool WithUdp);

}  // namespace dpfloor
