// The link service over one simple network protocol (SNP): the record
// behind the managed network (MNP) and ARP service bindings of one network
// controller. It starts the SNP, owns a bounded pool of receive buffers and
// a bounded set of transmit slots, polls the SNP from a periodic timer and
// from MNP Poll, programs the SNP receive filters from what its children
// ask for, and hands every frame of its VLAN to ARP and to the MNP
// children that accept it.
//
// Concurrency: the record is changed at TPL_CALLBACK only (protocol
// functions raise to it, the poll timer and the consumers' recycle events
// notify at it), so nothing on the datapath raises above it: on U-Boot
// every lowering of the level walks all events. Consumer events are
// signalled from TPL_CALLBACK, so a notification at TPL_NOTIFY runs at
// once and one at TPL_CALLBACK after the service has returned; a recycle
// signalled from TPL_CALLBACK or above takes effect when the level drops
// below it.
//
// Media: Ethernet only (6-byte addresses, 14-byte header). An SNP that
// cannot detect the medium (MediaPresentSupported FALSE) is taken to have
// it: the link mode handed to consumers then says MediaPresent TRUE.
#pragma once

#include "netdrv/EtherWire.h"
#include "runtime/List.h"
#include "runtime/Tpl.h"
#include "uefi/Dpc.h"
#include "uefi/ManagedNetwork.h"
#include "uefi/ServiceBinding.h"
#include "uefi/SimpleNetwork.h"

// Frames the service and its consumers hold at once. A consumer keeps the
// frames of the data it has not yet given back (a zero-copy IPv4 driver
// holds every fragment of a datagram it delivers: 119 for 64 KiB at the
// smallest IPv4 MTU of 576), so the bound is generous: at most 764 KiB at
// an MTU of 1500, taken kLinkRxPoolChunk frames at a time as the load
// needs and kept while MNP children are there (LinkTrimLocked). Frames that
// arrive while every buffer is held are taken from the SNP, dropped and
// counted (LinkCounters::RxPoolExhausted); ARP still reads them.
inline constexpr UINTN kLinkRxPoolFrames = 512;
inline constexpr UINTN kLinkRxPoolChunk = 64;
// Frames handed to the SNP and not yet given back by its GetStatus; a
// transmit beyond them fails with EFI_NOT_READY.
inline constexpr UINTN kLinkTxSlots = 64;
// Period of the poll timer (100 ns units, 1 ms): the longest a received
// frame waits in the SNP while nobody calls MNP Poll, counted from the end
// of the last round.
inline constexpr UINT64 kLinkPollPeriod = 10000;
// How often spare wraps that none of the last period needed go (100 ns
// units, 100 ms): each keeps a recycle event, and U-Boot walks every event
// on most calls, so the spares a burst left behind must not stay.
inline constexpr UINT64 kLinkSpareTrimPeriod = 1000000;
// Frames taken from the SNP in one poll, so that a flood cannot keep a
// poll from returning.
inline constexpr UINTN kLinkRxPerPoll = 128;

// One buffer of the receive pool. Invariant: References is the number of
// child queue entries and deliveries that point at it; a buffer with none
// is on the free list. Frame and Length describe the untagged frame inside
// Data (a VLAN tag is removed by moving the addresses over it).
struct LinkRxBuffer {
  LIST_ENTRY Link;  // LinkService::FreeRx while unused
  UINT32 References;
  UINT32 Length;
  UINT8 *Frame;
  UINT8 *Data;  // LinkService::RxBufferSize bytes
};

// A frame handed to the SNP, or a transmit that completes without it.
struct LinkTxSlot {
  LIST_ENTRY Link;  // LinkService::FreeTx or BusyTx
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;  // null: the service's own frame, or cancelled
  VOID *Owner;  // the MNP child of Token
  EFI_STATUS Status;  // the token's status when the slot completes
  BOOLEAN InSnp;  // given to the SNP and not yet back from GetStatus
  UINT8 *Data;  // LinkService::TxBufferSize bytes
};

// What the service counts; read with LinkGetCounters.
struct LinkCounters {
  UINTN MnpChildren;
  UINTN ArpChildren;
  UINTN DeliveredFrames;  // handed to MNP consumers, not yet recycled
  UINTN PostedReceives;  // receive tokens waiting for a frame
  UINTN PendingTransmits;  // transmit tokens not yet completed
  UINTN ArpResolutions;  // addresses being resolved
  UINTN ArpEntries;
  UINT64 ArpRequestsSent;
  UINT64 ArpConflicts;  // ARP packets from another host claiming one of our station addresses
  UINT64 RxFrames;  // taken from the SNP
  UINT64 RxPoolExhausted;  // taken from the SNP and dropped: no free buffer
  UINT64 RxDropped;  // dropped for any other reason (runt, oversize, other VLAN, no taker, queue limit)
  UINT64 TxFrames;  // handed to the SNP
};

typedef VOID (*LINK_POLL_HOOK)(VOID *Context);

struct LinkOptions {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  EFI_HANDLE ServiceHandle;  // receives the service bindings
  UINT16 VlanId;  // frames of this VLAN only (tagged when not 0)
  // Largest payload handed to consumers and accepted for transmission; 0
  // takes the SNP's MaxPacketSize. For an SNP whose MaxPacketSize counts
  // more than the payload.
  UINT32 MaxPayload;
  BOOLEAN InstallMnp;
  BOOLEAN InstallArp;
  // Optional: runs after every poll of the timer, at TPL_CALLBACK. For a
  // platform whose SNP needs help underneath (NetDriver.h).
  LINK_POLL_HOOK PollHook;
  VOID *PollHookContext;
};

// The SNP receive filter last applied.
struct LinkFilter {
  UINT32 Enable;
  UINT32 Count;
  EFI_MAC_ADDRESS List[MAX_MCAST_FILTER_CNT];
};

inline constexpr UINT32 kLinkServiceSignature = 0x4B4E494C;  // "LINK"

// First line of a ...Locked function: the caller holds the service
// (TPL_CALLBACK or above).
#define LINK_ASSERT_LOCKED() ASSERT_TPL_AT_LEAST(TPL_CALLBACK)

struct LinkService {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL MnpBinding;
  EFI_SERVICE_BINDING_PROTOCOL ArpBinding;
  EFI_HANDLE Handle;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  EFI_DPC_PROTOCOL *Dpc;  // null: the platform has no DPC service
  UINT16 VlanId;
  UINT32 MaxPayload;  // 0: the SNP's
  LINK_POLL_HOOK PollHook;
  VOID *PollHookContext;
  BOOLEAN MnpInstalled;
  BOOLEAN ArpInstalled;
  BOOLEAN SnpStarted;  // the service started the SNP: it stops it again
  BOOLEAN SnpInitialized;  // likewise for Initialize and Shutdown
  BOOLEAN InPoll;
  BOOLEAN Lingering;  // destroyed; kept for the frames consumers still hold

  EFI_EVENT PollTimer;
  BOOLEAN TimerRunning;
  UINT64 Clock;  // 100 ns, advanced by the poll timer while it runs

  UINTN RxBufferSize;
  UINT8 *RxChunks[kLinkRxPoolFrames / kLinkRxPoolChunk];
  UINTN RxChunkCount;
  UINT8 *RxDrain;  // takes a frame off the SNP when the pool is used up
  LinkRxBuffer RxBuffers[kLinkRxPoolFrames];
  LIST_ENTRY FreeRx;
  UINTN TxBufferSize;
  UINT8 *TxMemory;
  LinkTxSlot TxSlots[kLinkTxSlots];
  LIST_ENTRY FreeTx;
  LIST_ENTRY BusyTx;  // oldest first

  LIST_ENTRY MnpChildren;  // MnpChild::Link
  LIST_ENTRY ArpChildren;  // ArpChild::Link
  LIST_ENTRY FreeWraps;  // MnpRxWrap kept for reuse, with their recycle events; most recent first
  UINTN SpareWraps;  // on FreeWraps
  UINTN SpareLow;  // the fewest on FreeWraps since SpareTrimAt was set
  UINT64 SpareTrimAt;  // Clock of the next trim
  LIST_ENTRY Delivered;  // MnpRxWrap handed to consumers
  LIST_ENTRY ArpEntries;  // ArpEntry
  LIST_ENTRY ArpResolutions;  // ArpResolution

  BOOLEAN FilterKnown;
  LinkFilter Filter;
  LinkFilter FoundFilter;  // the SNP's when it was found initialized
  LinkCounters Counters;
};

#define LINK_SERVICE_FROM_MNP_BINDING(Binding) BASE_CR(Binding, LinkService, MnpBinding)
#define LINK_SERVICE_FROM_ARP_BINDING(Binding) BASE_CR(Binding, LinkService, ArpBinding)

// Builds the service over Options->Snp: starts and initializes the SNP when
// it is not, allocates the pool and the transmit slots, and installs the
// service bindings asked for on Options->ServiceHandle. EFI_UNSUPPORTED
// for a medium other than Ethernet. On failure nothing is left installed
// and the SNP is back in the state it was found in. EFI_UNSUPPORTED also
// for a payload (MaxPacketSize, or Options->MaxPayload when smaller) too
// small to carry a byte of data after the VLAN tag.
[[nodiscard]] EFI_STATUS LinkServiceCreate(const LinkOptions *Options, LinkService **Service);

// Destroys every MNP child and then every ARP child (the firmware stops the
// drivers using them), uninstalls the service bindings, returns the SNP to
// the state it was found in and frees the record. Frames that consumers
// still hold stay valid: their buffers and the record go with the last
// recycle. When a child cannot be destroyed its status is
// returned and the service stays as it is, with the children that are left.
[[nodiscard]] EFI_STATUS LinkServiceDestroy(LinkService *Service);

// Destroyed services that still wait for the recycle of a delivered frame.
// The recycle runs code of the image, which must stay loaded until then.
UINTN LinkLingeringServices();

// After a delivery was recycled, at TPL_CALLBACK: with the last one a
// destroyed service is freed, and one without MNP children trimmed.
VOID LinkRecycledLocked(LinkService *Service);

// One round of work: transmit completions, frames from the SNP, and, with
// Tick, the timer's share (clock, ARP retries, queue time-outs). Runs the
// deferred procedures the round queued. Call at TPL_CALLBACK. True when
// anything was done.
BOOLEAN LinkPollLocked(LinkService *Service, BOOLEAN Tick);

// After a child changed what it receives, or work was queued: programs the
// SNP receive filters and starts or stops the poll timer. At TPL_CALLBACK.
VOID LinkUpdateLocked(LinkService *Service);

// Without MNP children and deliveries: the spare wraps go and the pool
// shrinks to its first chunk, so an idle service holds no more than it
// started with.
VOID LinkTrimLocked(LinkService *Service);

// The SNP mode as the consumers see it: MaxPacketSize limited by the
// options and the buffers, MediaPresent TRUE without media detection, and
// the Ethernet broadcast address where the SNP leaves it zero (U-Boot).
VOID LinkModeOf(const LinkService *Service, EFI_SIMPLE_NETWORK_MODE *Mode);
BOOLEAN LinkMediaPresent(const LinkService *Service);
// Largest payload (after the media header) a frame may carry, VLAN tag
// included.
UINT32 LinkMaxPayload(const LinkService *Service);
// What is left of it for the data after the service's VLAN tag.
UINT32 LinkDataRoom(const LinkService *Service);
const UINT8 *LinkStationAddress(const LinkService *Service);

// A free transmit slot, reclaiming those the SNP has given back first;
// null when all are in use.
LinkTxSlot *LinkTakeTxSlotLocked(LinkService *Service);
// Hands the Length bytes of the frame in Slot->Data to the SNP; on success
// the slot completes when the SNP gives it back, on failure it is free
// again and the SNP's status is returned.
[[nodiscard]] EFI_STATUS LinkTransmitSlotLocked(LinkService *Service, LinkTxSlot *Slot, UINTN Length);
// Writes the media header (with the VLAN tag of the service) at Data;
// returns its length.
UINTN LinkWriteHeader(const LinkService *Service, UINT8 *Data, const UINT8 *Destination, const UINT8 *Source,
                      UINT16 EtherType);
// Sends a frame of the service's own (ARP) when the medium is there; it
// is dropped otherwise.
VOID LinkSendOwnFrameLocked(LinkService *Service, const UINT8 *Destination, UINT16 EtherType,
                            const UINT8 *Payload, UINTN Length);
// Finishes a busy slot: its token (if any) gets Status and is signalled,
// the slot goes back to the free list.
VOID LinkCompleteTxSlotLocked(LinkService *Service, LinkTxSlot *Slot, EFI_STATUS Status);

// A free receive buffer with one reference (the caller's), or null when
// the pool is used up.
LinkRxBuffer *LinkTakeRx(LinkService *Service);
// A reference more, or one less, on a receive buffer; the last release
// returns it to the pool. Both raise to TPL_CALLBACK themselves.
VOID LinkHoldRx(LinkRxBuffer *Buffer);
VOID LinkReleaseRx(LinkService *Service, LinkRxBuffer *Buffer);

VOID LinkGetCounters(const LinkService *Service, LinkCounters *Counters);
