// The managed network (MNP) part of the link service: the service binding,
// the children with their protocol functions, and the delivery of received
// frames to them.
//
// A received frame reaches a child as an MnpRxWrap that points at a pool
// buffer: queued on the child while no receive token is posted, then
// handed to the consumer with the token. The consumer gives it back by
// signalling RxData.RecycleEvent; until then the buffer stays valid, even
// after the child is gone. Wraps are kept for reuse with their events, so
// a steady stream of frames allocates nothing; those a burst needed and a
// steady stream does not go again (MnpTrimWrapsLocked).
#pragma once

#include "netdrv/LinkService.h"

// Frames one child keeps queued while it posts no receive token; beyond
// it the oldest goes, so one idle child cannot hold the whole pool.
inline constexpr UINTN kMnpQueuedFramesPerChild = kLinkRxPoolFrames / 2;
// Multicast groups one child may join.
inline constexpr UINTN kMnpGroupsPerChild = 256;

inline constexpr UINT32 kMnpChildSignature = 0x43504E4D;  // "MNPC"

struct MnpChild {
  // The kind of child, for LinkChild.h.
  static constexpr UINT32 kSignature = kMnpChildSignature;
  static constexpr const EFI_GUID *kProtocolGuid = &gEfiManagedNetworkProtocolGuid;
  static constexpr LIST_ENTRY LinkService::*kSiblings = &LinkService::MnpChildren;
  static LinkService *ServiceOfBinding(EFI_SERVICE_BINDING_PROTOCOL *Binding) {
    return LINK_SERVICE_FROM_MNP_BINDING(Binding);
  }

  UINT32 Signature;
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;
  LinkService *Service;
  EFI_HANDLE Handle;
  LIST_ENTRY Link;  // LinkService::MnpChildren
  BOOLEAN Configured;
  BOOLEAN Destroying;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  LIST_ENTRY Posted;  // MnpRxWrap carrying a receive token, oldest first
  LIST_ENTRY Queue;  // MnpRxWrap carrying a frame, oldest first
  UINTN QueueLength;
  EFI_MAC_ADDRESS *Groups;
  UINTN GroupCount;
  UINTN GroupCapacity;
};

#define MNP_CHILD_FROM_PROTOCOL(Mnp) BASE_CR(Mnp, MnpChild, Protocol)

struct MnpRxWrap {
  LIST_ENTRY Link;  // FreeWraps, a child's Posted or Queue, or Delivered
  LinkService *Service;
  MnpChild *Child;  // while posted or queued
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;  // while posted
  LinkRxBuffer *Buffer;  // while queued or delivered
  UINT64 Arrived;  // the service clock when the frame came
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;  // RecycleEvent lives as long as the wrap
};

// How a frame's destination relates to the station.
struct MnpCast {
  BOOLEAN Unicast;  // to the station address
  BOOLEAN Broadcast;
  BOOLEAN Multicast;
  BOOLEAN Promiscuous;  // to another station
};

// What the children ask of the SNP receive filter.
struct MnpFilterWish {
  BOOLEAN Unicast;
  BOOLEAN Broadcast;
  BOOLEAN Promiscuous;
  BOOLEAN AllMulticast;  // more groups than the list below holds
  BOOLEAN BackgroundPolling;  // some configured child lets the timer poll
  UINTN Receivers;  // configured children
  UINT32 GroupCount;
  EFI_MAC_ADDRESS Groups[MAX_MCAST_FILTER_CNT];
};

// The service binding functions of LinkService::MnpBinding.
EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// Uninstalls the child's protocol (which stops the driver that opened it)
// and frees the child; at the caller's TPL. A nested call for a child
// already being destroyed succeeds at once.
[[nodiscard]] EFI_STATUS MnpDestroyChildRecord(MnpChild *Child);

// Queues the frame in Buffer on every child that accepts it and serves
// their posted tokens. False when no child took it.
BOOLEAN MnpDeliverLocked(LinkService *Service, LinkRxBuffer *Buffer, const MnpCast *Cast, UINT16 EtherType);

// Drops queued frames older than their child's receive time-out; true when
// any went.
BOOLEAN MnpExpireQueuesLocked(LinkService *Service);

VOID MnpCollectFilterWish(const LinkService *Service, MnpFilterWish *Wish);

// Frees the spare wraps with their recycle events (a delivered wrap is
// spare again once its consumer recycles it).
VOID MnpFreeWrapsLocked(LinkService *Service);
// Every kLinkSpareTrimPeriod of the clock: frees the spare wraps that were
// spare all through the period, so that a burst leaves no events behind.
VOID MnpTrimWrapsLocked(LinkService *Service);
