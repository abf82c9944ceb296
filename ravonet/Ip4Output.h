// Output: interface choice, next hop, fragmentation and the frames of one
// datagram; the IPsec step shared with input.
#pragma once

#include "netlib/NetBufferOps.h"
#include "ravonet/Ip4Head.h"
#include "ravonet/Ip4If.h"
#include "ravonet/Ip4Pool.h"
#include "uefi/IpSec2.h"

struct Ip4Service;
struct Ip4TxTokenWrap;

// Head room in front of every piece that gets a header.
inline constexpr UINT32 kIp4HeadRoom = 60;
// MaxPacketSize is lowered by this while an IPsec service is active.
inline constexpr UINT32 kIp4IpSecOverhead = 54;

// Block ops of a piece whose records a service's pooled record holds: the
// head room and up to three blocks of the datagram (a UDP header and its
// data, cut anywhere); a piece over more gets records of its own.
inline constexpr UINT32 kIp4PieceBlockOps = 4;
// Spare piece records a service keeps, at most: every piece of a 64 KiB
// datagram over a 1500-byte link is in flight at once.
inline constexpr UINT32 kIp4MaxFreePieces = 64;

// The records of one piece of a fragmented datagram, from the service's
// Pieces pool; back in it when the piece's storage goes.
struct Ip4PieceRecord {
  Ip4PoolEntry PoolEntry;
  alignas(8) UINT8 Records[NetBufferFragmentRecordsSize(kIp4PieceBlockOps, kIp4HeadRoom)];
};

// Destroy function of the service's Pieces.
VOID Ip4PieceDestroy(Ip4PoolEntry *Entry);

// Ties a buffer built over data the IPsec service returned to the buffer it
// replaced. The wrap holds its own reference on Packet.
struct Ip4IpSecWrap {
  EFI_EVENT RecycleSignal;  // the IPsec service's; signalled when its data may go
  NetBuffer *Packet;        // the replaced buffer
};

// Sends one datagram. Instance null: a packet of the driver itself (ICMP,
// IGMP); otherwise the instance's interface and routes are used. Head is in
// host order with TypeOfService, TimeToLive, Protocol, the addresses
// (source 0 lets a system packet take the interface's) and the
// don't-fragment bit; output completes it. Gateway 0 lets output choose.
//
// On EFI_SUCCESS the packet belongs to output until SentCallback runs once
// (with the packet actually sent, which the IPsec step may have replaced).
// On an error the packet is still the caller's to release, every frame of
// it already queued has been cancelled, and nothing refers to it any more.
[[nodiscard]] EFI_STATUS Ip4OutputPacket(Ip4Service *Service, Ip4Instance *IpInstance, NetBuffer *Packet,
                                         Ip4Head *Head, const UINT8 *Option, UINT32 OptLen, UINT32 Gateway,
                                         FrameCallback SentCallback, VOID *SentContext);

// The interface a system packet leaves by, or null.
Ip4Interface *Ip4ChooseInterface(Ip4Service *Service, UINT32 Dst, UINT32 Src);

// TRUE for the frame of Packet and for the pieces cut from it.
BOOLEAN Ip4FrameBelongsToPacket(Ip4LinkTxToken *Frame, VOID *Packet);

// Completes every queued frame of Packet with Status.
VOID Ip4CancelPacketFrames(Ip4Interface *Interface, NetBuffer *Packet, EFI_STATUS Status);

// The sent function of pieces and system packets: releases the packet.
VOID Ip4SystemPacketSent(Ip4Instance *IpInstance, NetBuffer *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                         VOID *Context);

// Hands the datagram to the IPsec service when one is present and enabled.
// Head's contents may change; *Packet, *Options and *OptionsLength may be
// replaced. With TxWrap (outbound instance packets) the new packet takes
// over the token's release. Otherwise the new packet holds the old one
// through an Ip4IpSecWrap and releasing the new packet releases the old.
// Checked inline, so that a platform without IPsec pays no call per datagram.
[[nodiscard]] EFI_STATUS Ip4IpSecApply(Ip4Service *Service, Ip4Head *Head, NetBuffer **Packet, UINT8 **Options,
                                       UINT32 *OptionsLength, EFI_IPSEC_TRAFFIC_DIR Direction,
                                       Ip4TxTokenWrap *TxWrap);
extern BOOLEAN IpSecPresent;
[[nodiscard]] inline EFI_STATUS Ip4IpSecProcess(Ip4Service *Service, Ip4Head *Head, NetBuffer **Packet,
                                                UINT8 **Options, UINT32 *OptionsLength,
                                                EFI_IPSEC_TRAFFIC_DIR Direction, Ip4TxTokenWrap *TxWrap) {
  if (!IpSecPresent) {
    return EFI_SUCCESS;
  }
  return Ip4IpSecApply(Service, Head, Packet, Options, OptionsLength, Direction, TxWrap);
}

// Release function of a packet built by the IPsec step without a token.
VOID EFIAPI Ip4IpSecRelease(VOID *Wrap);

// Identification of the next outgoing datagram, shared by every service
// (reseeded by each Start).
extern UINT16 NextDatagramId;
// Set once the IPsec protocol notification has run (declared above).
// The IPsec protocol once located (null before), for tests to reset.
extern EFI_IPSEC2_PROTOCOL *Ip4IpSecProtocol;
