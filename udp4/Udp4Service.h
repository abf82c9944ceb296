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
//     one for its posted receive, one per transmit in flight. A closed one
//     lives until the IPv4 driver has handed back every token.
//   - Udp4TxWrap lives until its IPv4 token completes; the UDP child can be
//     reset or destroyed before (Child is then null).
//   - Udp4Datagram (one received IPv4 delivery) lives until the last child
//     it went to recycles its Udp4Delivery, then gives the IPv4 data back.
//     Deliveries outlive their child.
// Everything changes at TPL_CALLBACK: the protocol functions raise to it,
// and every event of the driver notifies at it.
#pragma once

#include "uefi/DriverBinding.h"
#include "uefi/Ip4.h"
#include "uefi/Udp4.h"
#include "runtime/List.h"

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
// IPv4 driver gets back only when every child let go) and a record of
// about 100 bytes plus 16 per fragment with its event; so a child costs at
// most 32 x 64 KiB of held buffers. Beyond it new datagrams are dropped
// for that child (counted in QueueFull).
inline constexpr UINT32 kUdp4ChildQueueLimit = 32;
// Receive tokens a child may have posted at once (EFI_NOT_READY beyond).
inline constexpr UINT32 kUdp4ReceiveTokenLimit = 32;
// Transmits of a child in flight at once (EFI_NOT_READY beyond); each
// holds about 200 bytes and an event until the IPv4 token completes.
inline constexpr UINT32 kUdp4TransmitLimit = 64;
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
  UINT64 NoMemory;      // a delivery record or event could not be made
  UINT64 PortUnreachableSent;
  UINT64 PortUnreachableLimited;  // withheld by the rate limit
  UINT64 IcmpErrorsReported;      // to a child that sent the quoted datagram
};

struct Udp4Service;
struct Udp4Child;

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

// One IPv4 delivery shared by the children it went to. Fragments (the UDP
// payload inside the IPv4 fragments) holds FragmentCount entries.
struct Udp4Datagram {
  LIST_ENTRY SpareLink;  // while spare
  UINT32 Capacity;  // entries Fragments has room for
  UINTN RefCnt;
  EFI_IP4_RECEIVE_DATA *IpRxData;
  EFI_UDP4_SESSION_DATA Session;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA Fragments[1];
};

// One datagram handed to one child: its own receive data (the consumer may
// write into it), its own recycle event, the payload shared. RxData's
// FragmentTable runs on past the record for the datagram's fragments.
struct Udp4Delivery {
  LIST_ENTRY Link;  // in the child's Queued until delivered; spare: in the spares
  UINT32 Capacity;  // entries RxData.FragmentTable has room for
  Udp4Datagram *Datagram;
  UINT64 Deadline;  // tick at which a queued delivery expires; 0 never
  EFI_UDP4_RECEIVE_DATA RxData;
};

// A transmit handed to an IPv4 child: the UDP header, the IPv4 transmit
// data (the header, then the caller's fragments) and its token. An ICMP
// message the driver sends itself has no Token and carries its bytes after
// the fragment table.
struct Udp4TxWrap {
  LIST_ENTRY Link;  // in Child->Transmits while the child holds it; spare: in the spares
  UINT32 Capacity;  // entries IpTx.FragmentTable has room for; 0: bytes of its own follow
  Udp4Child *Child;
  Udp4IpChild *IpChild;
  EFI_UDP4_COMPLETION_TOKEN *Token;
  EFI_IP4_COMPLETION_TOKEN IpToken;
  EFI_IP4_OVERRIDE_DATA Override;
  UINT64 Deadline;  // tick of TransmitTimeout; 0 never
  BOOLEAN TimedOut;
  UINT8 Header[kUdp4HeaderSize];
  EFI_IP4_TRANSMIT_DATA IpTx;  // last: FragmentTable runs on
};

// ---- Udp4Spares.cpp ----------------------------------------------------------
//
// Datagram, delivery and transmit records are kept for reuse (a delivery
// and a transmit with their events), so that a steady stream of datagrams
// neither allocates nor makes and closes an event for each: on U-Boot each
// of those walks every event or the memory map, and closing an event from
// its own notification is unsafe there. The spares are image-wide, since a
// record may outlive its service. A spare has kUdp4SpareFragments fragment
// slots; a record that needs more is made and freed each time. At
// TPL_CALLBACK; a record taken is counted in gUdp4LiveRecords, a spare not.

inline constexpr UINT32 kUdp4SpareFragments = 4;
// Spare records kept of each kind.
inline constexpr UINT32 kUdp4MaxSpares = 32;

// Records with room for Fragments entries; null when memory is short. A
// new delivery or transmit record gets its event (Recycled, Done) with
// itself as context.
Udp4Datagram *Udp4DatagramTake(UINT32 Fragments);
Udp4Delivery *Udp4DeliveryTake(UINT32 Fragments, EFI_EVENT_NOTIFY Recycled);
// A transmit record zeroed but for its event; ExtraBytes of its own follow
// the fragment table (such a record is not kept).
Udp4TxWrap *Udp4TxWrapTake(UINT32 Fragments, UINT32 ExtraBytes, EFI_EVENT_NOTIFY Done);
// Back: kept as a spare, or freed (with its event).
VOID Udp4DatagramFree(Udp4Datagram *Datagram);
VOID Udp4DeliveryFree(Udp4Delivery *Delivery);
VOID Udp4TxWrapRelease(Udp4TxWrap *Wrap);
// Spares are kept from the driver's install; Udp4SparesFree frees them
// when it goes, and records that come back after it are freed.
VOID Udp4SparesKeep();
VOID Udp4SparesFree();
// Frees the spares that stayed spare since the last trim, so that what a
// burst made does not stay with its events (each service's tick).
VOID Udp4SparesTrim();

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
// A transmit record for FragmentCount IPv4 fragments and ExtraBytes of
// its own, with its event; it holds a reference to IpChild. Null when
// memory is short.
Udp4TxWrap *Udp4TxWrapCreate(Udp4IpChild *IpChild, UINT32 FragmentCount, UINT32 ExtraBytes);
// The ExtraBytes of a transmit record.
UINT8 *Udp4TxWrapBytes(Udp4TxWrap *Wrap);
// Closes the event and frees the record (its IPv4 token is not posted).
VOID Udp4TxWrapFree(Udp4TxWrap *Wrap);
// Whether Child wants a datagram with Session that reached IpChild.
BOOLEAN Udp4ChildAccepts(const Udp4Child *Child, const Udp4IpChild *IpChild, const EFI_UDP4_SESSION_DATA *Session);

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
// Drops one reference to a datagram; the last gives the IPv4 data back.
VOID Udp4DatagramRelease(Udp4Datagram *Datagram);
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
