// The records of the UDP4 driver and how they hold each other.
//
// One Udp4Service per controller with the IPv4 service binding. It owns
// the UDP children (Udp4Child) and the IPv4 children they send and
// receive through (Udp4IpChild): children with the same IPv4 configuration
// (default or fixed address, mask, promiscuous reception) share one. The
// service's anchor is an unconfigured IPv4 child that every UDP child
// opens by child controller, so that the firmware destroys the UDP
// children before it lets the IPv4 driver go.
//
// Lifetimes that outlast their owner:
//   - Udp4IpChild is reference counted: one reference while it is open,
//     one for its posted receive, one per transmit in flight, one per
//     received datagram its consumers still hold. A closed one lives until
//     the IPv4 driver has handed back every token and the consumers every
//     datagram.
//   - Udp4TxWrap lives until its IPv4 token completes; the UDP child can be
//     reset or destroyed before (Child is then null).
//   - Udp4Datagram (one received IPv4 delivery) lives until the last child
//     it went to recycles its Udp4Delivery, then gives the IPv4 data back.
//     Deliveries outlive their child.
// The transmit, datagram and delivery records (with their events) are kept
// for reuse by the IPv4 child they went through (Udp4Records.cpp): a child
// adds one of each kind when it is configured, so the datapath of a
// consumer that keeps up allocates nothing.
// Everything changes at TPL_CALLBACK: the protocol functions raise to it,
// and every event of the driver notifies at it.
#pragma once

#include "uefi/DriverBinding.h"
#include "uefi/Ip4.h"
#include "uefi/Udp4.h"
#include "runtime/List.h"
#include "udp4/Udp4Wire.h"

inline constexpr UINT32 kUdp4ServiceSignature = SIGNATURE_32('U', 'D', 'P', 'S');
inline constexpr UINT32 kUdp4ChildSignature = SIGNATURE_32('U', 'D', 'P', 'C');
inline constexpr UINT32 kUdp4IpChildSignature = SIGNATURE_32('U', 'D', 'P', 'I');

inline constexpr UINT8 kUdp4Protocol = 17;
inline constexpr UINT8 kIcmpProtocol = 1;
inline constexpr UINT32 kUdp4HeaderSize = 8;
// The largest payload: a 65535-byte IPv4 datagram less both headers.
inline constexpr UINT32 kUdp4MaxPayload = 65535 - 20 - kUdp4HeaderSize;

// Step of the service's clock (100 ns units, 10 ms): the resolution of
// ReceiveTimeout, TransmitTimeout and the ICMP rate limit.
inline constexpr UINT64 kUdp4TickPeriod = 100000;
inline constexpr UINT32 kUdp4TickMicroseconds = 10000;

// Datagrams queued for a child that has no receive posted. Each holds its
// share of an IPv4 delivery (up to 65535 bytes of link buffers, which the
// IPv4 driver gets back only when every child let go), a delivery record
// of 104 bytes plus 16 per fragment past the first with its event, and the
// datagram's record of 56 bytes; so a child costs at most 32 x 64 KiB of
// held buffers. Beyond it new datagrams are dropped for that child
// (counted in QueueFull).
inline constexpr UINT32 kUdp4ChildQueueLimit = 32;
// Receive tokens a child may have posted at once (EFI_NOT_READY beyond).
inline constexpr UINT32 kUdp4ReceiveTokenLimit = 32;
// Transmits of a child in flight at once (EFI_NOT_READY beyond); each
// holds a record of 160 bytes plus 16 per IPv4 fragment past the first,
// and its event, until the IPv4 token completes.
inline constexpr UINT32 kUdp4TransmitLimit = 64;
// Records of each kind (transmit, delivery, datagram) an IPv4 child keeps
// for reuse once they come back; beyond it they are freed. With records of
// kUdp4RecordFragments that is 16 x (208 + 152 + 56) = 6656 bytes and 32
// events per IPv4 child, at most 16 x (1168 + 1112 + 56) = 37,376 bytes
// with records of kUdp4MaxSpareFragments.
inline constexpr UINT32 kUdp4SpareRecords = 16;
// Fragments a new transmit or delivery record holds (a transmit: the UDP
// header and three of the caller's); one that needs more is made to fit,
// and kept only up to kUdp4MaxSpareFragments (a 64 KiB datagram in
// 1500-byte frames has 45).
inline constexpr UINT32 kUdp4RecordFragments = 4;
inline constexpr UINT32 kUdp4MaxSpareFragments = 64;
// Multicast groups one child may join.
inline constexpr UINT32 kUdp4GroupLimit = 16;
// Ports handed out when a child asks for port 0 (the dynamic range).
inline constexpr UINT16 kUdp4EphemeralFirst = 49152;
inline constexpr UINT16 kUdp4EphemeralLast = 65535;
// ICMP port unreachable messages: a burst of this many, then one per
// kUdp4IcmpRefillTicks (100 ms): at most ten a second after the burst.
inline constexpr UINT32 kUdp4IcmpBurst = 10;
inline constexpr UINT32 kUdp4IcmpRefillTicks = 10;

enum Udp4ChildState : UINT8 { Udp4Unconfigured = 0, Udp4Configured = 1, Udp4Destroying = 2 };

// What happened to received datagrams, per service.
struct Udp4Counters {
  UINT64 Received;      // UDP datagrams from the IPv4 children
  UINT64 Delivered;     // handed to a child's receive (one per child)
  UINT64 Malformed;     // shorter than the header, or a length past the data
  UINT64 BadChecksum;
  UINT64 NoReceiver;    // no child took it
  UINT64 QueueFull;     // a child took it but had kUdp4ChildQueueLimit queued
  UINT64 Expired;       // dropped from a queue by ReceiveTimeout
  UINT64 NoMemory;      // a datagram or delivery record or its event could not be made
  UINT64 PortUnreachableSent;
  UINT64 PortUnreachableLimited;  // withheld by the rate limit
  UINT64 IcmpErrorsReported;      // to a child that sent the quoted datagram
};

struct Udp4Service;
struct Udp4Child;

// Records kept for reuse, the most recently used first.
struct Udp4Spares {
  LIST_ENTRY List;
  UINT32 Count;
};

struct Udp4IpChild {
  UINT32 Signature;
  LIST_ENTRY Link;  // in Service->IpChildren while open
  Udp4Service *Service;
  EFI_HANDLE Handle;
  EFI_IP4_PROTOCOL *Ip4;
  // The IPv4 configuration children share it by (host order).
  BOOLEAN UseDefaultAddress;
  UINT32 StationAddress;
  UINT32 SubnetMask;
  BOOLEAN Promiscuous;
  // The address in use (host order), for a default address the one last
  // read from the IPv4 child, at AddressTick.
  UINT32 Address;
  UINT32 Mask;
  BOOLEAN Mapped;
  UINT64 AddressTick;
  UINT32 MaxPacketSize;  // IPv4 payload without fragmentation
  LIST_ENTRY Users;  // Udp4Child.IpLink
  UINTN RefCnt;
  BOOLEAN Closing;
  BOOLEAN RxPosted;
  EFI_IP4_COMPLETION_TOKEN RxToken;
  // Records back from use, kept for the next datagram (none once Closing).
  Udp4Spares SpareTransmits;  // Udp4TxWrap.Link
  Udp4Spares SpareDatagrams;  // Udp4Datagram.Link
  Udp4Spares SpareDeliveries;  // Udp4Delivery.Link
};

struct Udp4Child {
  UINT32 Signature;
  EFI_UDP4_PROTOCOL Udp4;  // installed on Handle; the record is found from it
  EFI_HANDLE Handle;
  Udp4Service *Service;
  LIST_ENTRY ServiceLink;
  LIST_ENTRY IpLink;
  Udp4IpChild *IpChild;  // set while configured
  Udp4ChildState State;
  EFI_UDP4_CONFIG_DATA Config;  // as accepted; StationPort is the port in use
  // Posted receive tokens, oldest at RxHead.
  EFI_UDP4_COMPLETION_TOKEN *RxTokens[kUdp4ReceiveTokenLimit];
  UINT32 RxHead;
  UINT32 RxCount;
  LIST_ENTRY Queued;  // Udp4Delivery waiting for a receive, oldest first
  UINT32 QueuedCount;
  LIST_ENTRY Transmits;  // Udp4TxWrap in flight
  UINT32 TransmitCount;
  EFI_IPv4_ADDRESS Groups[kUdp4GroupLimit];
  UINT32 GroupCount;
  // An ICMP error about a datagram of this child that found no receive
  // posted; the next receive reports it. EFI_SUCCESS when none.
  EFI_STATUS PendingError;
};

#define UDP4_CHILD_FROM_PROTOCOL(This) BASE_CR((This), Udp4Child, Udp4)

struct Udp4Service {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;  // installed on Controller
  EFI_HANDLE Controller;
  EFI_HANDLE DriverHandle;  // agent of every open the service makes
  EFI_HANDLE Anchor;  // the unconfigured IPv4 child our children hang from
  EFI_IP4_PROTOCOL *AnchorIp4;
  LIST_ENTRY Children;    // Udp4Child.ServiceLink
  LIST_ENTRY IpChildren;  // Udp4IpChild.Link
  EFI_EVENT Tick;
  UINT64 Now;  // ticks since the service started
  UINT16 NextEphemeral;
  UINT32 IcmpBudget;
  UINT64 IcmpRefilled;  // tick of the last refill
  BOOLEAN Destroying;
  Udp4Counters Counters;
};

#define UDP4_SERVICE_FROM_BINDING(This) BASE_CR((This), Udp4Service, ServiceBinding)

// One IPv4 delivery shared by the children it went to, holding a
// reference to the IPv4 child it came through.
struct Udp4Datagram {
  LIST_ENTRY Link;  // in IpChild->SpareDatagrams while spare
  Udp4IpChild *IpChild;
  UINTN RefCnt;
  EFI_IP4_RECEIVE_DATA *IpRxData;
  EFI_UDP4_SESSION_DATA Session;
  UINT32 DataLength;
};

// One datagram handed to one child: its own receive data (the consumer may
// write into it), its own recycle event, the payload shared. RxData's
// FragmentTable runs on past the record for Capacity entries.
struct Udp4Delivery {
  LIST_ENTRY Link;  // in the child's Queued until delivered; in SpareDeliveries while spare
  Udp4Datagram *Datagram;
  UINT64 Deadline;  // tick at which a queued delivery expires; 0 never
  UINT32 Capacity;
  BOOLEAN Out;  // handed out, until recycled
  EFI_UDP4_RECEIVE_DATA RxData;
};

// A transmit handed to an IPv4 child: the UDP header, the IPv4 transmit
// data (the header, then the caller's fragments, Capacity entries) and its
// token. An ICMP message the driver sends itself has no Token, carries its
// bytes after the fragment table and is not kept for reuse (Kept FALSE).
struct Udp4TxWrap {
  LIST_ENTRY Link;  // in Child->Transmits while the child holds it; in SpareTransmits while spare
  Udp4Child *Child;
  Udp4IpChild *IpChild;  // while in flight
  EFI_UDP4_COMPLETION_TOKEN *Token;
  EFI_IP4_COMPLETION_TOKEN IpToken;
  EFI_IP4_OVERRIDE_DATA Override;
  UINT64 Deadline;  // tick of TransmitTimeout; 0 never
  BOOLEAN TimedOut;
  BOOLEAN Kept;
  UINT32 Capacity;
  Udp4Header Header;
  EFI_IP4_TRANSMIT_DATA IpTx;  // last: FragmentTable runs on
};

// ---- Udp4Driver.cpp ----------------------------------------------------------

extern EFI_DRIVER_BINDING_PROTOCOL gUdp4DriverBinding;
// Records alive anywhere (services, IPv4 children, transmits, datagrams,
// deliveries): the driver unloads only when none is left.
extern UINTN gUdp4LiveRecords;

// ---- Udp4IpChild.cpp -----------------------------------------------------------

// The IPv4 child of Service with this configuration, opened and configured
// on first use; the caller attaches a user. EFI_NO_MAPPING (with the
// child) when a default address is not there yet.
[[nodiscard]] EFI_STATUS Udp4IpChildGet(Udp4Service *Service, const EFI_UDP4_CONFIG_DATA *Config,
                                        Udp4IpChild **IpChild);
// Drops one reference; the last frees the record.
VOID Udp4IpChildRelease(Udp4IpChild *IpChild);
// Resets and destroys the IPv4 child (its users detached first) and drops
// the open reference. Runs at TPL_CALLBACK.
VOID Udp4IpChildClose(Udp4IpChild *IpChild);
// Reads the address in use when it may have changed (a default address,
// at most once a tick). FALSE when there is none yet.
BOOLEAN Udp4IpChildRefresh(Udp4IpChild *IpChild);
// Posts the IPv4 receive when it is not posted.
VOID Udp4IpChildPostReceive(Udp4IpChild *IpChild);
// A transmit record's event: its IPv4 token completed.
VOID EFIAPI Udp4TransmitDone(EFI_EVENT Event, VOID *Context);
// A transmit record for an ICMP message of ExtraBytes in one IPv4
// fragment, with its event; it holds a reference to IpChild and is freed
// when it completes. Null when memory is short.
Udp4TxWrap *Udp4TxWrapCreate(Udp4IpChild *IpChild, UINT32 ExtraBytes);
// The ExtraBytes of a transmit record.
UINT8 *Udp4TxWrapBytes(Udp4TxWrap *Wrap);
// Whether Child wants a datagram with Session that reached IpChild.
BOOLEAN Udp4ChildAccepts(const Udp4Child *Child, const Udp4IpChild *IpChild, const EFI_UDP4_SESSION_DATA *Session);

// ---- Udp4Records.cpp -------------------------------------------------------------

// Adds a spare record of each kind (transmit, datagram, delivery) to
// IpChild for one more user, below kUdp4SpareRecords: a child is
// configured only when they could be made.
[[nodiscard]] EFI_STATUS Udp4RecordsReserve(Udp4IpChild *IpChild);
// A transmit record for FragmentCount IPv4 fragments, kept or made; it
// holds a reference to IpChild. Null when memory is short.
Udp4TxWrap *Udp4TxWrapTake(Udp4IpChild *IpChild, UINT32 FragmentCount);
// A transmit record back (its IPv4 token is not posted): kept or freed,
// its reference to the IPv4 child dropped.
VOID Udp4TxWrapGive(Udp4TxWrap *Wrap);
// A datagram record over RxData with one reference (the caller's) and one
// to IpChild; null when memory is short.
Udp4Datagram *Udp4DatagramTake(Udp4IpChild *IpChild, EFI_IP4_RECEIVE_DATA *RxData);
// Drops one reference to a datagram; the last gives the IPv4 data back and
// the record to its IPv4 child.
VOID Udp4DatagramRelease(Udp4Datagram *Datagram);
// A delivery of Datagram (one more reference to it) with its own receive
// data and recycle event; null when memory is short.
Udp4Delivery *Udp4DeliveryTake(Udp4Datagram *Datagram);
// Frees every spare record of IpChild.
VOID Udp4RecordsFree(Udp4IpChild *IpChild);

// ---- Udp4Child.cpp --------------------------------------------------------------

extern const EFI_UDP4_PROTOCOL gUdp4ProtocolTemplate;
VOID Udp4ChildInit(Udp4Service *Service, Udp4Child *Child);
// Back to unconfigured: receives aborted, queue flushed, transmits
// cancelled (they complete through the IPv4 driver), groups left (through
// the IPv4 child unless Detaching, when it is going away anyway).
VOID Udp4ChildReset(Udp4Child *Child, BOOLEAN Detaching);
// Hands Datagram to Child: to the oldest posted receive, else into the
// queue. FALSE when it was dropped for the child.
BOOLEAN Udp4ChildDeliver(Udp4Child *Child, Udp4Datagram *Datagram);
// Reports an ICMP error to the child's oldest receive, or keeps it.
VOID Udp4ChildReportError(Udp4Child *Child, EFI_STATUS Error);
// A delivery's recycle event: the record goes back, and its reference to
// the datagram.
VOID EFIAPI Udp4DeliveryRecycled(EFI_EVENT Event, VOID *Context);
// The tick's work on a child: expired queued datagrams and transmits.
VOID Udp4ChildTick(Udp4Child *Child, UINT64 Now);
// Ticks for a timeout in microseconds, rounded up, plus one so that a
// whole timeout passes whatever the phase of the clock; 0 for none.
UINT64 Udp4DeadlineAfter(UINT64 Now, UINT32 Microseconds);

// ---- Udp4Input.cpp ----------------------------------------------------------------

// A completed IPv4 receive of IpChild: a UDP datagram (Status EFI_SUCCESS)
// or an ICMP error quoting one (EFI_ICMP_ERROR). Takes RxData over.
VOID Udp4Input(Udp4IpChild *IpChild, EFI_STATUS Status, EFI_IP4_RECEIVE_DATA *RxData);
// The status an ICMP error reports on a receive token.
EFI_STATUS Udp4IcmpErrorStatus(UINT8 Type, UINT8 Code);
