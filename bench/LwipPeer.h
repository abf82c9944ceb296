// The peer of the datapath benchmark: lwIP through its raw API, one
// interface whose output is a no-op, the same source built twice:
//
// - the firmware build (bench/lwip/lwipopts.h over the distribution's lwIP
//   sources): no operating system and no locks, pools and lwIP's own heap,
//   fragments sent as references to the payload; a shared library whose
//   lwIP symbols stay inside it, so that it can sit beside the other build;
// - the desktop build: Debian's liblwip as installed (a thread layer whose
//   protection is a mutex, the C library's malloc for every buffer, a
//   transmit fragmenter that copies the payload), kept for reference.
//
// Each exports one table of operations. Allocations count lwIP's pool and
// heap allocations (the desktop build's by interposing mem_malloc, which
// both go through there); copies count the payload bytes copied, where the
// benchmark registered its payload memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lwippeer {

struct Frame {
  uint8_t *Bytes;  // an IPv4 datagram, as a driver hands its receive buffer
  uint16_t Length;
};

struct Ops {
  const char *Build;  // "firmware" or "desktop"
  const char *(*Version)();
  // Brings the stack up with Station/24 (host order), a UDP pcb on Port
  // (checksums on) and a raw pcb for protocol 17 that takes what arrives
  // while raw reception is selected.
  bool (*Setup)(uint32_t Station, uint16_t Port);
  // IPv4 alone (UDP on neither side): Udp (header and data, Length bytes)
  // as two reference pbufs through the raw pcb to Destination.
  bool (*TransmitIp)(const uint8_t *Udp, uint16_t Length, uint32_t Destination);
  // UDP: Length payload bytes through a reference pbuf by udp_sendto.
  bool (*TransmitUdp)(const uint8_t *Payload, uint16_t Length, uint32_t Destination, uint16_t Port);
  // Hands each frame to the interface's input through a reference pbuf;
  // returns the bytes delivered after the IPv4 header (RawIp: to the raw
  // pcb, UDP header included; else the UDP payload to the UDP pcb).
  uint32_t (*Receive)(const Frame *Frames, size_t Count, bool RawIp);
  // Payload memory: copies out of [Begin, End) are counted from now on.
  void (*CountCopiesFrom)(const uint8_t *Begin, const uint8_t *End);
  void (*ForgetCopySources)();
  uint64_t (*Allocations)();
  uint64_t (*BytesCopied)();
  uint64_t (*FramesSent)();
};

}  // namespace lwippeer

// The table of each build.
extern "C" const lwippeer::Ops *LwipFirmwarePeer();
extern "C" const lwippeer::Ops *LwipDesktopPeer();
