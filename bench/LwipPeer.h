// The peer of the datapath benchmark: Debian's liblwip, single-threaded
// (lwip_init without the thread layer), one interface whose output is a
// no-op and a UDP socket without checksums. Allocations are counted by
// interposing mem_malloc, which every pool and heap allocation of that
// build goes through; copies by interposing lwIP's pbuf copy functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lwippeer {

// Brings the stack up with Station/24 (host order) and a socket on Port.
bool Setup(uint32_t Station, uint16_t Port);

// Sends Length payload bytes to Destination:Port as one UDP datagram
// through a reference pbuf (no copy of the payload into the stack).
bool Transmit(const uint8_t *Payload, uint16_t Length, uint32_t Destination, uint16_t Port);

// Hands each frame (an IPv4 datagram, as a driver hands its receive
// buffer) to the IPv4 input through a reference pbuf; returns the UDP
// payload bytes the socket received.
uint32_t Receive(std::vector<uint8_t> *const *Frames, size_t Count);

uint64_t Allocations();  // mem_malloc calls since start
uint64_t BytesCopied();  // bytes copied by the pbuf copy functions
uint64_t FramesSent();   // calls of the interface's output
const char *Version();

}  // namespace lwippeer
