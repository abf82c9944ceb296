// The simple network protocol: raw frame access to one network controller,
// and its mode record, which also travels through the managed network
// protocol's GetModeData.
#pragma once

#include "uefi/SystemTable.h"

// Gives direct access to one network controller, one frame at a time and without queues shared
// between consumers. The controller moves from stopped to started with Start and to initialized
// with Initialize, and only then do Transmit and Receive work; Shutdown and Stop lead back the
// same way. The protocol's Mode pointer exposes the current state, addresses and filters, which
// the calls update. Transmitted buffers are lent to the driver and come back through GetStatus.
inline constexpr EFI_GUID gEfiSimpleNetworkProtocolGuid = {
    0xA19832B9, 0xAC25, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

#define EFI_SIMPLE_NETWORK_PROTOCOL_REVISION 0x00010000

#define MAX_MCAST_FILTER_CNT 16

// Interface states.
typedef UINT32 EFI_SIMPLE_NETWORK_STATE;
#define EfiSimpleNetworkStopped ((EFI_SIMPLE_NETWORK_STATE)0)
#define EfiSimpleNetworkStarted ((EFI_SIMPLE_NETWORK_STATE)1)
#define EfiSimpleNetworkInitialized ((EFI_SIMPLE_NETWORK_STATE)2)
// An upper bound for range checks, not a state the interface can be in.
#define EfiSimpleNetworkMaxState ((EFI_SIMPLE_NETWORK_STATE)3)

// Receive filter bits (ReceiveFilterMask, ReceiveFilterSetting).
#define EFI_SIMPLE_NETWORK_RECEIVE_UNICAST 0x01
#define EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST 0x02
#define EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST 0x04
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS 0x08
// Each filter is a separate bit, so unicast plus broadcast is 0x01 | 0x04 = 0x05.
#define EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST 0x10

// Interrupt status bits returned by GetStatus.
#define EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT 0x01
// These values coincide with filter bits but belong to another field: 0x02 here reports a finished
// transmit, not multicast.
#define EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT 0x02
#define EFI_SIMPLE_NETWORK_COMMAND_INTERRUPT 0x04
#define EFI_SIMPLE_NETWORK_SOFTWARE_INTERRUPT 0x08

// IfType values (the ARP hardware type numbers).
#define NET_IFTYPE_ETHERNET 0x01

// Ten 32-bit fields take 40 bytes, sixteen 32-byte filter addresses bring it to 552, and three
// more addresses to 648. The last five bytes end at 653, rounded up to 656.
struct EFI_SIMPLE_NETWORK_MODE {
  UINT32 State;
  // Number of meaningful bytes in each 32-byte address: 6 on Ethernet. Compare and copy that many,
  // the rest is filler.
  UINT32 HwAddressSize;
  UINT32 MediaHeaderSize;
  // On Ethernet 1500, so a buffer for a full frame needs this plus MediaHeaderSize, 1500 + 14 =
  // 1514 bytes.
  UINT32 MaxPacketSize;  // largest payload, media header excluded
  UINT32 NvRamSize;
  UINT32 NvRamAccessSize;
  // The mask shows which filters the hardware supports, and the setting below which of them are
  // switched on now.
  UINT32 ReceiveFilterMask;
  UINT32 ReceiveFilterSetting;
  UINT32 MaxMCastFilterCount;
  // Only this many leading entries of MCastFilter are in use; the array's size of 16 is just the
  // upper limit.
  UINT32 MCastFilterCount;
  EFI_MAC_ADDRESS MCastFilter[MAX_MCAST_FILTER_CNT];
  EFI_MAC_ADDRESS CurrentAddress;
  EFI_MAC_ADDRESS BroadcastAddress;
  EFI_MAC_ADDRESS PermanentAddress;
  UINT8 IfType;
  BOOLEAN MacAddressChangeable;
  BOOLEAN MultipleTxSupported;
  BOOLEAN MediaPresentSupported;
  // Says something only if MediaPresentSupported is true; otherwise a false value does not prove
  // that the cable is out.
  BOOLEAN MediaPresent;
};
static_assert(sizeof(EFI_SIMPLE_NETWORK_MODE) == 656);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MaxPacketSize) == 12);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MCastFilter) == 40);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, CurrentAddress) == 552);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, BroadcastAddress) == 584);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, PermanentAddress) == 616);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, IfType) == 648);
static_assert(offsetof(EFI_SIMPLE_NETWORK_MODE, MediaPresent) == 652);

// Twenty-six 64-bit counters, 26 * 8 = 208 bytes. A counter with all bits set is one the driver
// does not provide, so exclude it from sums.
struct EFI_NETWORK_STATISTICS {
  UINT64 RxTotalFrames;
  UINT64 RxGoodFrames;
  UINT64 RxUndersizeFrames;
  UINT64 RxOversizeFrames;
  UINT64 RxDroppedFrames;
  UINT64 RxUnicastFrames;
  UINT64 RxBroadcastFrames;
  UINT64 RxMulticastFrames;
  UINT64 RxCrcErrorFrames;
  UINT64 RxTotalBytes;
  UINT64 TxTotalFrames;
  UINT64 TxGoodFrames;
  UINT64 TxUndersizeFrames;
  UINT64 TxOversizeFrames;
  UINT64 TxDroppedFrames;
  UINT64 TxUnicastFrames;
  UINT64 TxBroadcastFrames;
  UINT64 TxMulticastFrames;
  UINT64 TxCrcErrorFrames;
  UINT64 TxTotalBytes;
  UINT64 Collisions;
  UINT64 UnsupportedProtocol;
  UINT64 RxDuplicatedFrames;
  UINT64 RxDecryptErrorFrames;
  UINT64 TxErrorFrames;
  UINT64 TxRetryFrames;
};
static_assert(sizeof(EFI_NETWORK_STATISTICS) == 208);

struct EFI_SIMPLE_NETWORK_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Start)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Stop)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Initialize)
  (IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN UINTN ExtraRxBufferSize OPTIONAL, IN UINTN ExtraTxBufferSize OPTIONAL);
  EFI_STATUS(EFIAPI *Reset)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI *Shutdown)(IN EFI_SIMPLE_NETWORK_PROTOCOL *This);
  // A bit present in both Enable and Disable ends up disabled. Multicast addresses are replaced as
  // a whole list, not added to.
  EFI_STATUS(EFIAPI *ReceiveFilters)
  (IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN UINT32 Enable, IN UINT32 Disable, IN BOOLEAN ResetMCastFilter,
   IN UINTN MCastFilterCnt OPTIONAL, IN const EFI_MAC_ADDRESS *MCastFilter OPTIONAL);
  // With Reset true the permanent address is restored and New is ignored.
  EFI_STATUS(EFIAPI *StationAddress)
  (IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN Reset, IN const EFI_MAC_ADDRESS *New OPTIONAL);
  // StatisticsSize is in bytes and tells how much of the table fits on entry and how much exists
  // on return.
  EFI_STATUS(EFIAPI *Statistics)
  (IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN Reset, IN OUT UINTN *StatisticsSize OPTIONAL,
   OUT EFI_NETWORK_STATISTICS *StatisticsTable OPTIONAL);
  EFI_STATUS(EFIAPI *MCastIpToMac)
  (IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN IPv6, IN const EFI_IP_ADDRESS *IP, OUT EFI_MAC_ADDRESS *MAC);
  // ReadWrite true reads and false writes; Offset and BufferSize must be multiples of
  // NvRamAccessSize.
  EFI_STATUS(EFIAPI *NvData)
  (IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN BOOLEAN ReadWrite, IN UINTN Offset, IN UINTN BufferSize,
   IN OUT VOID *Buffer);
  // TxBuf yields a buffer whose transmission has finished, or null if there is none. Asking for
  // the interrupt status also clears it.
  EFI_STATUS(EFIAPI *GetStatus)
  (IN EFI_SIMPLE_NETWORK_PROTOCOL *This, OUT UINT32 *InterruptStatus OPTIONAL, OUT VOID **TxBuf OPTIONAL);
  // Success means queued, not sent: Buffer must stay untouched until GetStatus returns it. A
  // nonzero HeaderSize must equal MediaHeaderSize and makes the driver write the header from
  // DestAddr and Protocol, in space left at the start of Buffer; BufferSize includes that space.
  EFI_STATUS(EFIAPI *Transmit)
  (IN EFI_SIMPLE_NETWORK_PROTOCOL *This, IN UINTN HeaderSize, IN UINTN BufferSize, IN VOID *Buffer,
   IN const EFI_MAC_ADDRESS *SrcAddr OPTIONAL, IN const EFI_MAC_ADDRESS *DestAddr OPTIONAL,
   IN const UINT16 *Protocol OPTIONAL);
  // Does not wait: EFI_NOT_READY means that no frame has arrived. If the buffer is too small,
  // BufferSize returns the size needed.
  EFI_STATUS(EFIAPI *Receive)
  (IN EFI_SIMPLE_NETWORK_PROTOCOL *This, OUT UINTN *HeaderSize OPTIONAL, IN OUT UINTN *BufferSize, OUT VOID *Buffer,
   OUT EFI_MAC_ADDRESS *SrcAddr OPTIONAL, OUT EFI_MAC_ADDRESS *DestAddr OPTIONAL, OUT UINT16 *Protocol OPTIONAL);
  EFI_EVENT WaitForPacket;
  // Owned by the driver and to be read only; changes go through the calls above.
  EFI_SIMPLE_NETWORK_MODE *Mode;
};
static_assert(sizeof(EFI_SIMPLE_NETWORK_PROTOCOL) == 128);
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, ReceiveFilters) == 48);
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Transmit) == 96);
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, WaitForPacket) == 112);
static_assert(offsetof(EFI_SIMPLE_NETWORK_PROTOCOL, Mode) == 120);
