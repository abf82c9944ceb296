// IPv4 interfaces over the managed network: one address (with its mask) on
// the link of a controller, frame transmission with ARP resolution, and
// frame reception.
//
// Every interface of a service shares the service's MNP child; an interface
// with a non-zero address owns an ARP child configured with it. Link events
// notify at TPL_NOTIFY and only queue a deferred procedure; the lists of an
// interface are touched at TPL_CALLBACK only.
#pragma once

#include "netlib/NetBuffer.h"
#include "ravonet/Ip4Pool.h"
#include "uefi/Arp.h"
#include "uefi/ManagedNetwork.h"

struct Ip4Instance;
struct Ip4Interface;

inline constexpr UINT32 kIp4InterfaceSignature = SIGNATURE_32('I', 'P', 'I', 'F');
inline constexpr UINT32 kIp4LinkTxSignature = SIGNATURE_32('I', 'P', 'F', 'T');
inline constexpr UINT32 kIp4LinkRxSignature = SIGNATURE_32('I', 'P', 'F', 'R');
inline constexpr UINT32 kIp4ArpQueueSignature = SIGNATURE_32('I', 'P', 'F', 'A');

// LinkFlag of a received frame, ORed from the MNP receive data.
enum : UINT32 {
  LinkBroadcast = 1,
  LinkMulticast = 2,
  LinkPromiscuous = 4,
};

// The only frame type the service's MNP child passes.
inline constexpr UINT16 kIp4EtherType = 0x0800;

// Completion of one sent frame (LinkFlag 0) or one receive. For receives
// Packet is null whenever IoStatus is an error, and the callee owns Packet.
typedef VOID (*FrameCallback)(Ip4Instance *IpInstance, NetBuffer *Packet, EFI_STATUS IoStatus,
                              UINT32 LinkFlag, VOID *CallbackArg);

// Fragment entries of a pooled transmit token: enough for a datagram's
// header block and its data in a few blocks; a packet with more blocks gets
// a token of its own size.
inline constexpr UINT32 kIp4LinkTxFragments = 4;
// Completed transmit tokens an interface keeps for reuse, at most.
inline constexpr UINT32 kIp4MaxFreeTxTokens = 64;
// Receive tokens an interface keeps for reuse, at most.
inline constexpr UINT32 kIp4MaxFreeRxTokens = 64;

struct Ip4LinkRxToken;

// What a signalled link record completes.
enum Ip4LinkDoneKind : UINT8 {
  LinkDoneTransmit,    // in an Ip4LinkTxToken
  LinkDoneReceive,     // in an Ip4LinkRxToken
  LinkDoneResolution,  // in an Ip4ArpQueue: ARP answered or gave up
};

// The place of a signalled link record in its interface's LinkDone list.
struct Ip4LinkDone {
  LIST_ENTRY Link;
  UINT8 Kind;  // Ip4LinkDoneKind
};

// The records of a received frame's packet buffer (one block over the
// frame), kept in its receive token.
inline constexpr UINTN kIp4LinkRxPacketRecords = kNetBufferBlockRecords;

// One frame handed to the link. Allocated with Capacity fragment entries
// (at least kIp4LinkTxFragments): MnpTxData.FragmentTable grows past the
// record's end. Its event, and what the frames of its interface share (the
// source address, the type and the pointers of MnpTxData), are set when it
// is made and kept while it is reused.
struct Ip4LinkTxToken {
  UINT32 Signature;
  LIST_ENTRY Link;  // in an ARP queue's Frames or in SentFrames
  Ip4Interface *Interface;
  Ip4Instance *IpInstance;     // null for packets the service sends itself
  FrameCallback SentCallback;  // called once when the frame is finished
  NetBuffer *Packet;           // not owned by the token
  VOID *CallbackArg;
  EFI_MAC_ADDRESS DestinationMac;
  EFI_MAC_ADDRESS SourceMac;
  Ip4LinkDone Done;  // in the interface's LinkDone once the link signalled it
  UINT32 Capacity;   // fragment entries of MnpTxData
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA MnpTxData;  // last
};

// Frames waiting for the resolution of one next hop.
// Frames that wait for one next hop's link address at most (a 64 KiB
// datagram in fragments of a 576-byte link fits); more are refused. They
// wait seconds at most, for the answer or the ARP failure: up to 192 KiB.
inline constexpr UINT32 kIp4MaxArpQueueFrames = 128;
// Next hops an interface waits for at once at most; a frame for another
// is refused. Bounds what a peer's spoofed sources can make it hold:
// 32 queues of the size above, 6 MiB at the very most.
inline constexpr UINT32 kIp4MaxArpQueues = 32;

struct Ip4ArpQueue {
  UINT32 Signature;
  LIST_ENTRY Link;  // in ArpQues
  LIST_ENTRY Frames;
  Ip4Interface *Interface;
  EFI_EVENT ResolvedEvent;
  UINT32 Address;              // the next hop, network order
  EFI_MAC_ADDRESS MacAddress;  // ARP writes the answer here; zero until then
  Ip4LinkDone Done;            // in the interface's LinkDone once ARP signalled
};

// One outstanding (or, after completion, in-use) receive. Its event is
// created with it and kept while it is reused through its interface's
// pool; the received packet's records live in it, so a frame costs no
// allocation. The token is out of the pool until the packet's last
// reference goes.
struct Ip4LinkRxToken {
  UINT32 Signature;
  Ip4PoolEntry PoolEntry;  // in the interface's RxPool
  Ip4LinkDone Done;        // in the interface's LinkDone once the link signalled it
  Ip4Interface *Interface;
  Ip4Instance *IpInstance;
  FrameCallback ReceivedCallback;
  VOID *CallbackArg;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
  BOOLEAN Cancelled;  // cancelled while with MNP; counted in CancelledReceives
  alignas(8) UINT8 PacketRecords[kIp4LinkRxPacketRecords];
};

struct Ip4Interface {
  UINT32 Signature;
  LIST_ENTRY Link;  // in the service's Interfaces
  INTN RefCnt;      // the creator's reference plus one per attached instance
  UINT32 Address;   // host order, as are the three below
  UINT32 SubnetMask;
  UINT32 SubnetBroadcast;
  UINT32 NetBroadcast;
  BOOLEAN Configured;
  EFI_HANDLE Controller;
  EFI_HANDLE DriverHandle;            // agent of the ARP opens
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;  // the service's, not owned
  EFI_ARP_PROTOCOL *Arp;
  EFI_HANDLE ArpChild;
  LIST_ENTRY ArpQues;
  LIST_ENTRY SentFrames;
  Ip4LinkRxToken *ReceiveRequest;
  EFI_MAC_ADDRESS MacAddress;
  EFI_MAC_ADDRESS BroadcastMac;
  UINT32 HwAddressSize;
  LIST_ENTRY IpInstances;
  BOOLEAN PromiscuousWanted;

  // Link tokens for reuse, and the signalled ones waiting, in the order the
  // link signalled them, for the one deferred procedure that completes
  // them. LinkDone and DrainQueued are touched at TPL_NOTIFY, where the
  // link signals; DrainQueued is set while that procedure is queued or
  // running.
  LIST_ENTRY FreeTxTokens;  // most recently used first
  UINT32 FreeTxCount;
  UINT32 FreeTxLow;  // the fewest free since the last InterfaceTrimSpares
  Ip4Pool *RxPool;  // receive tokens, at TPL_CALLBACK; outlives the interface while packets are held
  LIST_ENTRY LinkDone;
  BOOLEAN DrainQueued;

  // Teardown bookkeeping, private to the interface. Once the last reference
  // is gone the interface takes no new link work (Dying), and the record
  // goes only when every cancelled queue, frame and receive has completed,
  // since their deferred procedures still refer to it.
  BOOLEAN Dying;
  UINT32 CancelledReceives;  // cancelled receive tokens not yet completed
  UINT32 Busy;               // deferred procedures and teardown steps running on it
};

// A new unconfigured interface (RefCnt 1, on no list), or null when Mnp is
// null, memory is short or the link mode cannot be read.
Ip4Interface *InterfaceCreate(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller,
                              EFI_HANDLE DriverHandle);

// Sets address and mask (host order) and replaces the ARP child. Callers
// guarantee a class A, B or C address (0 counts as A) and a contiguous
// mask. On failure the interface has no ARP child and Configured is
// unchanged.
[[nodiscard]] EFI_STATUS InterfaceSetAddress(Ip4Interface *Interface, UINT32 Address, UINT32 SubnetMask);

// Drops the reference of IpInstance (null: the service's own), cancelling
// that instance's frames first. The last reference cancels everything
// else, unlinks the interface from its service's list and releases the
// record once the cancelled link work has completed.
[[nodiscard]] EFI_STATUS InterfaceFree(Ip4Interface *Interface, Ip4Instance *IpInstance);

// Sends Packet (IPv4 header included) to NextHop (host order) as one frame.
// Requires Configured. On success SentCallback runs exactly once later; on
// an error it never runs. The packet is not released here on any path.
// EFI_OUT_OF_RESOURCES also when the frame would wait for a next hop whose
// queue is full, or for one more next hop than the interface waits for.
[[nodiscard]] EFI_STATUS InterfaceSendFrame(Ip4Interface *Interface, Ip4Instance *IpInstance,
                                            NetBuffer *Packet, UINT32 NextHop, FrameCallback SentCallback,
                                            VOID *CallbackArg);

// Selects frames for InterfaceCancelFrames.
typedef BOOLEAN (*FramePredicate)(Ip4LinkTxToken *Token, VOID *PredicateArg);

// Frames still waiting for ARP complete at once with IoStatus; frames
// already with MNP are cancelled there and complete with MNP's status.
// A null predicate selects every frame.
VOID InterfaceCancelFrames(Ip4Interface *Interface, EFI_STATUS IoStatus, FramePredicate Predicate,
                           VOID *PredicateArg);

// TRUE when the frame was sent by the instance PredicateArg (null: by the
// service itself).
BOOLEAN FrameOfInstance(Ip4LinkTxToken *Token, VOID *PredicateArg);

// The link multicast address of GroupAddress (host order), from MNP.
[[nodiscard]] EFI_STATUS MulticastMacOf(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, UINT32 GroupAddress,
                                        EFI_MAC_ADDRESS *Mac);

// Posts the one receive of the interface. EFI_ALREADY_STARTED when one is
// outstanding (it is left alone).
[[nodiscard]] EFI_STATUS InterfaceReceiveFrame(Ip4Interface *Interface, Ip4Instance *IpInstance,
                                               FrameCallback ReceivedCallback, VOID *CallbackArg);

// Cancels the outstanding receive, if any; it completes once, with an
// error and no packet.
VOID InterfaceCancelReceive(Ip4Interface *Interface);

// Runs the link completions (transmits, receives, ARP resolutions) whose
// deferred procedure the platform refused to queue. Call at TPL_CALLBACK;
// the service's tick does, so a refusal delays a completion by a second
// at most when no later one comes to run it.
VOID InterfaceRunRefusedCompletions(Ip4Interface *Interface);

// Destroys the link tokens that stayed spare since the last trim, with
// their events (Ip4PoolTrim). At TPL_CALLBACK, now and then.
VOID InterfaceTrimSpares(Ip4Interface *Interface);
