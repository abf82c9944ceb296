// The records of the DHCP4 driver: one Dhcp4Service per controller that
// carries the UDP4 service binding (it holds the DHCP4 service binding and
// the lease), one Dhcp4Instance per child (EFI_DHCP4_PROTOCOL).
//
// The lease belongs to the service, as a controller has one address: at
// most one child configures it and runs its exchange (the active child);
// every child reads the service's state and lease in its mode data. A
// child's TransmitReceive is its own.
//
// Concurrency: everything here is changed at TPL_CALLBACK. Protocol
// functions raise to it; UDP4 completions, the retry timer and the lease
// tick notify at it. Consumer events are signalled from there, so their
// notifications run after the driver has returned.
#pragma once

#include "dhcp4/Dhcp4Lease.h"
#include "runtime/List.h"
#include "uefi/Dhcp4.h"
#include "uefi/Udp4.h"

inline constexpr UINT32 kDhcp4ServiceSignature = SIGNATURE_32('D', 'H', 'C', 'S');
inline constexpr UINT32 kDhcp4InstanceSignature = SIGNATURE_32('D', 'H', 'C', 'I');

inline constexpr UINT16 kDhcp4ServerPort = 67;
inline constexpr UINT16 kDhcp4ClientPort = 68;

// Tries and seconds per try when a configuration gives none: RFC 2131's 4,
// 8, 16 and 32 s for discovery; three requests.
inline constexpr UINT32 kDhcp4DefaultDiscoverTimeouts[] = {4, 8, 16, 32};
inline constexpr UINT32 kDhcp4DefaultRequestTimeouts[] = {4, 8, 16};
// Most tries a configuration may ask for, and the longest try (seconds):
// more is a caller's mistake, refused by Configure.
inline constexpr UINT32 kDhcp4MaxTries = 64;
inline constexpr UINT32 kDhcp4MaxTimeout = 3600;
// Bytes of caller options a configuration may carry: with the client's own
// options they fit a message into an Ethernet frame.
inline constexpr UINT32 kDhcp4MaxUserOptionBytes = 1024;
// Each wait is moved by a random amount of up to this (100 ns units, 1 s,
// RFC 2131 4.1), but never below half the wait.
inline constexpr UINT64 kDhcp4RetryJitter = 10000000;
// Before discovery starts again after a DECLINE (seconds, RFC 2131 3.1.5).
inline constexpr UINT32 kDhcp4DeclineWait = 10;
// Least wait between renewal requests while renewing or rebinding
// (seconds, RFC 2131 4.4.5).
inline constexpr UINT32 kDhcp4MinimumRenewWait = 60;
// The largest message the client accepts, announced in option 57: an
// Ethernet payload less the IPv4 and UDP headers.
inline constexpr UINT16 kDhcp4MaxMessage = 1472;
// Transmissions handed to UDP4 and still in flight; a message beyond
// them is dropped (every message is sent again by the retry timer).
inline constexpr UINT32 kDhcp4MaxPendingTransmits = 8;
// Received datagrams larger than this are dropped unread.
inline constexpr UINT32 kDhcp4MaxDatagram = 65507;
// Listen points a TransmitReceive may name, and the responses it keeps.
inline constexpr UINT32 kDhcp4MaxListenPoints = 4;
inline constexpr UINT32 kDhcp4MaxResponses = 16;

inline constexpr UINT64 kDhcp4Second = 10000000;  // 100 ns units

// Which UDP4 child a message leaves from: the one without an address
// (port 68 on 0.0.0.0, broadcast reception) while the client has none, or
// the one on the leased address.
enum Dhcp4Path : UINT8 {
  Dhcp4PathUnbound = 0,
  Dhcp4PathLease = 1,
};

// What the service is doing besides holding its lease.
enum Dhcp4Exchange : UINT8 {
  Dhcp4ExchangeNone = 0,
  Dhcp4ExchangeAcquire,  // DISCOVER to ACK, from Start or after a lost lease
  Dhcp4ExchangeRenew,  // renewal at T1, rebinding at T2
  Dhcp4ExchangeRequested,  // RenewRebind with its tries
};

struct Dhcp4Service;
struct Dhcp4Instance;

struct Dhcp4Socket;

// The receive token of a socket, apart from it: a token still posted when
// the socket closes stays with UDP4 until it completes, and then frees
// itself (Socket null).
struct Dhcp4Receive {
  Dhcp4Socket *Socket;
  EFI_UDP4_COMPLETION_TOKEN Token;
};

// A UDP4 child of the driver. RxPosted: UDP4 holds the receive token
// (while Configured, and after an unconfigure UDP4 refused).
struct Dhcp4Socket {
  Dhcp4Service *Service;
  Dhcp4Instance *Owner;  // null: the service's own; else a TransmitReceive's
  EFI_HANDLE Handle;
  EFI_UDP4_PROTOCOL *Udp;
  BOOLEAN Configured;
  BOOLEAN RxPosted;
  BOOLEAN Draining;  // unconfigured once its last transmission completes
  BOOLEAN UseDefault;  // while Configured: on the default address
  UINT32 Station;  // host order, while Configured
  UINT32 Mask;
  UINT16 Port;
  Dhcp4Receive *Rx;  // while the child is open
};

// A message handed to UDP4, freed when its token completes.
struct Dhcp4Transmit {
  LIST_ENTRY Link;  // Dhcp4Service::Transmits
  Dhcp4Socket *Socket;
  EFI_UDP4_COMPLETION_TOKEN Token;
  EFI_UDP4_SESSION_DATA Session;
  EFI_IPv4_ADDRESS Gateway;
  EFI_UDP4_TRANSMIT_DATA TxData;
  EFI_DHCP4_PACKET *Packet;
};

struct Dhcp4Instance {
  UINT32 Signature;
  EFI_DHCP4_PROTOCOL Protocol;
  Dhcp4Service *Service;
  EFI_HANDLE Handle;
  LIST_ENTRY Link;  // Dhcp4Service::Children
  BOOLEAN Destroying;

  // The TransmitReceive in progress, or none.
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token;
  Dhcp4Socket Listen[kDhcp4MaxListenPoints];
  UINT32 ListenCount;
  EFI_EVENT ExchangeTimer;
  UINT32 ExchangeXid;  // network order, as in the header
  UINT32 ResponseCount;
  EFI_DHCP4_PACKET *Responses[kDhcp4MaxResponses];
  EFI_STATUS ExchangeStatus;  // EFI_NOT_READY while the token is pending
};

struct Dhcp4Service {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE Controller;
  EFI_HANDLE Image;
  EFI_HANDLE DriverBindingHandle;
  LIST_ENTRY Children;  // Dhcp4Instance::Link
  UINT32 ChildCount;
  BOOLEAN Destroying;
  // Nested calls that run service code across a caller's callback or a
  // blocking wait; the service is not destroyed while this is not zero.
  UINT32 Busy;

  UINT8 HwType;
  UINT8 HwLength;
  UINT8 HwAddress[16];

  Dhcp4Socket Unbound;
  Dhcp4Socket LeaseSocket;
  LIST_ENTRY Transmits;  // Dhcp4Transmit, oldest first
  UINT32 TransmitCount;

  // The configuration of the active child: a copy the service owns.
  Dhcp4Instance *ActiveChild;
  EFI_DHCP4_CONFIG_DATA Config;
  UINT32 *DiscoverTimeouts;
  UINT32 *RequestTimeouts;
  UINT8 *UserOptions;  // the options of Config, packed code, length, data
  UINT32 UserOptionBytes;
  EFI_DHCP4_PACKET_OPTION **UserOptionList;

  EFI_DHCP4_STATE State;
  Dhcp4Exchange Exchange;
  // Changes whenever an exchange starts or ends: code that called out to
  // the caller's callback checks it to learn that its exchange is over.
  UINT32 Generation;
  UINT32 Xid;  // host order
  UINT32 DiscoverTry;
  UINT32 RequestTry;
  UINT64 Elapsed;  // 100 ns since the exchange began, for the secs field
  UINT64 ArmedWait;  // the wait the retry timer runs
  EFI_EVENT RetryTimer;
  EFI_DHCP4_PACKET *Sent;  // the message the retry timer sends again
  Dhcp4Path SentPath;
  UINT32 SentTo;  // host order
  EFI_DHCP4_PACKET *Offer;  // kept while the callback asks for more offers
  Dhcp4Lease OfferLease;
  UINT32 Requested;  // the address asked for in Requesting or Rebooting
  UINT32 RequestedServer;  // 0 in Rebooting
  BOOLEAN WaitingAfterDecline;

  // The completion of Start or RenewRebind: Completion is the caller's
  // event (null for a blocking call); IoStatus is EFI_ALREADY_STARTED
  // while the call waits and its result after.
  EFI_EVENT Completion;
  EFI_STATUS IoStatus;

  BOOLEAN Bound;  // Lease holds an address
  Dhcp4Lease Lease;
  EFI_DHCP4_PACKET *Reply;  // the acknowledgement of Lease
  UINT32 LeaseLife;  // seconds since the acknowledgement
  UINT32 NextRenewAt;  // LeaseLife of the next automatic renewal request
  EFI_EVENT LeaseTick;

  UINT32 Random;
};

#define DHCP4_SERVICE_FROM_BINDING(Binding) BASE_CR(Binding, Dhcp4Service, ServiceBinding)
#define DHCP4_INSTANCE_FROM_PROTOCOL(Dhcp4) BASE_CR(Dhcp4, Dhcp4Instance, Protocol)
