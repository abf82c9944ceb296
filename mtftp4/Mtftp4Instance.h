// The MTFTP4 service of one controller and its children. The service is
// made when the driver starts on a controller with the UDP4 service
// binding; each child (instance) carries EFI_MTFTP4_PROTOCOL and speaks
// through a UDP4 child of its own, which it configures afresh, on a new
// local port, for every transfer, so that a late packet of an earlier
// transfer can never pass for the answer to a new request.
//
// Work is event-driven at TPL_CALLBACK: the UDP4 receive tokens' and the
// clock's notifications feed the transfer (Mtftp4Transfer.h). A call
// without a token event waits for the end of its transfer by polling the
// UDP4 child and, when nothing arrives, the firmware's timers.
#pragma once

#include "mtftp4/Mtftp4Transfer.h"
#include "runtime/List.h"
#include "uefi/Udp4.h"

inline constexpr UINT32 kMtftp4ServiceSignature = SIGNATURE_32('M', 'F', 'T', 'S');
inline constexpr UINT32 kMtftp4InstanceSignature = SIGNATURE_32('M', 'F', 'T', 'I');

// Receive tokens each instance keeps posted: the datagrams of one poll
// each find one, a window of blocks included.
inline constexpr UINT32 kMtftp4ReceiveTokens = 16;
// Defaults for a configuration that leaves tries or time-out at 0.
inline constexpr UINT16 kMtftp4DefaultTryCount = 3;
inline constexpr UINT16 kMtftp4DefaultTimeout = 3;
// Local ports the service hands out when the configuration names none.
inline constexpr UINT16 kMtftp4FirstPort = 49152;
// A blocking call polls this many times without news before it lets the
// firmware's timers run for one step of kMtftp4StepPeriod (100 ns units).
inline constexpr UINT32 kMtftp4SpinPolls = 64;
inline constexpr UINT64 kMtftp4StepPeriod = 10000;  // 1 ms
// Polls a blocking call spends at its end so that its last packet leaves
// before the UDP4 child is reset.
inline constexpr UINT32 kMtftp4DrainPolls = 1000;

struct Mtftp4Service {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE Controller;
  EFI_HANDLE DriverHandle;
  // The service's own UDP4 child, opened by driver: when the UDP4 driver
  // takes it away the service is stopped.
  EFI_HANDLE UdpChild;
  EFI_UDP4_PROTOCOL *Udp;
  LIST_ENTRY Children;
  UINTN ChildCount;
  UINT16 NextPort;
};

struct Mtftp4Instance;

// A datagram on its way out: the UDP4 token with its own copy of the
// bytes, kept until the token completes and then reused.
struct Mtftp4TxSlot {
  LIST_ENTRY Link;  // on the instance's FreeTx or BusyTx
  Mtftp4Instance *Instance;
  EFI_UDP4_COMPLETION_TOKEN Token;
  EFI_UDP4_TRANSMIT_DATA Data;
  EFI_UDP4_SESSION_DATA Session;
  UINT32 Capacity;
  UINT8 *Bytes;  // Capacity bytes after the record
};

struct Mtftp4RxSlot {
  Mtftp4Instance *Instance;
  EFI_UDP4_COMPLETION_TOKEN Token;
  BOOLEAN Posted;
};

struct Mtftp4Instance {
  UINT32 Signature;
  EFI_MTFTP4_PROTOCOL Protocol;
  LIST_ENTRY Link;  // on the service's Children
  Mtftp4Service *Service;
  EFI_HANDLE Handle;
  BOOLEAN Destroying;

  BOOLEAN Configured;
  EFI_MTFTP4_CONFIG_DATA Config;

  EFI_HANDLE UdpChild;
  EFI_UDP4_PROTOCOL *Udp;
  BOOLEAN ChildOpen;  // the instance's handle is a child controller of UdpChild
  BOOLEAN UdpConfigured;
  UINT16 LocalPort;  // of the UDP4 child as configured last

  EFI_EVENT Clock;  // TPL_CALLBACK notification every kMtftp4TickPeriod during a transfer
  EFI_EVENT Step;   // plain periodic timer a blocking call waits on
  Mtftp4RxSlot Rx[kMtftp4ReceiveTokens];
  LIST_ENTRY FreeTx;
  LIST_ENTRY BusyTx;

  // The transfer in progress: Busy from its start until its token is
  // completed. InTransfer counts calls into the transfer (the caller's
  // callbacks run inside them), where a reset must wait.
  BOOLEAN Busy;
  UINT32 InTransfer;
  Mtftp4Transfer Transfer;
  EFI_MTFTP4_TOKEN *Token;
  EFI_MTFTP4_TOKEN InfoToken;  // GetInfo's own
  UINT8 *Answer;               // GetInfo's answer, taken from the transfer at its end
  UINT32 AnswerLength;
  UINT64 Activity;  // datagrams taken: a blocking call polls on while it grows

  // What GetModeData hands out.
  UINT8 *SupportedOptions[kTftpSupportedOptionCount];
  UINT8 *UnsupportedOptions[kTftpUnsupportedOptionCount];
};

#define MTFTP4_SERVICE_FROM_BINDING(Binding) BASE_CR(Binding, Mtftp4Service, ServiceBinding)
#define MTFTP4_INSTANCE_FROM_PROTOCOL(Mtftp) BASE_CR(Mtftp, Mtftp4Instance, Protocol)

// The protocol functions (Mtftp4Protocol.cpp) in the order of the interface.
extern const EFI_MTFTP4_PROTOCOL gMtftp4ProtocolTemplate;

// ---- The UDP4 child of an instance (Mtftp4Io.cpp) ----

// Creates the instance's UDP4 child, opens it by driver and as a child
// controller of the instance's handle (ChildOpen), and makes the receive
// tokens' events.
[[nodiscard]] EFI_STATUS Mtftp4IoOpen(Mtftp4Instance *Instance);
// Undoes Mtftp4IoOpen, resetting the child first.
VOID Mtftp4IoClose(Mtftp4Instance *Instance);
// Ends the instance's handle being a child controller of the UDP4 child
// (before the handle goes), or makes it one again.
VOID Mtftp4IoCloseChild(Mtftp4Instance *Instance);
[[nodiscard]] EFI_STATUS Mtftp4IoOpenChild(Mtftp4Instance *Instance);
// Configures the UDP4 child for the instance's configuration on a new
// local port (the configured one when it names one), with a route through
// Gateway when it is not zero, and posts the receive tokens.
[[nodiscard]] EFI_STATUS Mtftp4IoConfigure(Mtftp4Instance *Instance, const EFI_IPv4_ADDRESS &Gateway);
// Resets the UDP4 child: pending tokens end, held receive data goes back.
VOID Mtftp4IoReset(Mtftp4Instance *Instance);
// MTFTP4_SEND over the instance's UDP4 child (Context is the instance).
EFI_STATUS Mtftp4IoSend(VOID *Context, const EFI_IPv4_ADDRESS *To, UINT16 Port, const UINT8 *Packet,
                        UINT32 Length);
// Polls until every datagram handed to UDP4 has left, at most
// kMtftp4DrainPolls times.
VOID Mtftp4IoDrain(Mtftp4Instance *Instance);

// ---- Transfers of an instance (Mtftp4Protocol.cpp) ----

// Ends the transfer if it has finished: the clock stops, what it held is
// released, the token's event is signalled. At TPL_CALLBACK.
VOID Mtftp4EndTransferLocked(Mtftp4Instance *Instance);
// Initializes an instance record of Service, before it joins its list.
VOID Mtftp4InstanceInit(Mtftp4Service *Service, Mtftp4Instance *Instance);
// Makes and closes the instance's clock and its step timer.
[[nodiscard]] EFI_STATUS Mtftp4InstanceOpenClock(Mtftp4Instance *Instance);
VOID Mtftp4InstanceCloseClock(Mtftp4Instance *Instance);
// Aborts a transfer in progress and resets the instance to unconfigured.
VOID Mtftp4InstanceReset(Mtftp4Instance *Instance);
