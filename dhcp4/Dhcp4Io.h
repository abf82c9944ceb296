// The DHCP4 driver's UDP4 children: created on the controller's UDP4
// service binding, configured on port 68 (or a listen point's port) when
// there is something to receive, and given a receive that is posted again
// after every datagram. A datagram from port 67 that is a sound BOOTP
// message is handed on as a pool EFI_DHCP4_PACKET the receiver borrows:
// to the client (Dhcp4ClientInput) for the service's own children, to the
// TransmitReceive of its owner otherwise. All at TPL_CALLBACK.
#pragma once

#include "dhcp4/Dhcp4Service.h"

// Creates the UDP4 child of Socket and opens its protocol: by driver on
// behalf of the controller for the service's own children (Owner null),
// so that the firmware stops this driver when UDP4 goes; by child
// controller for a child's TransmitReceive. On failure nothing is left.
[[nodiscard]] EFI_STATUS Dhcp4IoOpen(Dhcp4Service *Service, Dhcp4Instance *Owner, Dhcp4Socket *Socket);
// Unconfigures, closes and destroys the child; pending transmissions of
// the socket are cancelled. A transmission UDP4 cannot give back at once
// (it is with the IPv4 driver) lives on apart from the socket and frees
// itself when it completes. Harmless on a socket that was never opened.
VOID Dhcp4IoClose(Dhcp4Socket *Socket);

// Configures the child to receive on Port at Station/Mask (host order;
// both 0 for the address-less child with broadcast reception), or on the
// default address with UseDefault, and posts its receive. A socket
// already configured so is left as it is; one configured otherwise is
// reconfigured.
[[nodiscard]] EFI_STATUS Dhcp4IoConfigure(Dhcp4Socket *Socket, UINT32 Station, UINT32 Mask, UINT16 Port,
                                          BOOLEAN UseDefault);
// Stops reception and unconfigures the child. With Drain the child stays
// configured until its pending transmissions have completed, so that a
// last message (RELEASE, DECLINE) still leaves.
VOID Dhcp4IoUnconfigure(Dhcp4Socket *Socket, BOOLEAN Drain);

// Sends a copy of Packet's message from the socket to To:Port (host
// order), through Gateway when not 0. A message that cannot be handed to
// UDP4 is dropped with its status.
[[nodiscard]] EFI_STATUS Dhcp4IoSend(Dhcp4Socket *Socket, const EFI_DHCP4_PACKET *Packet, UINT32 To, UINT16 Port,
                                     UINT32 Gateway);

// Transmissions living on after their socket closed; while there are any
// the driver's code must stay loaded.
UINT32 Dhcp4IoOrphans();

// Polls the UDP4 child when it is configured.
VOID Dhcp4IoPoll(Dhcp4Socket *Socket);

// The step of a blocking call's wait (100 ns units, 10 ms): the sockets
// are polled and the firmware runs its timers once per step.
inline constexpr UINT64 kDhcp4WaitStep = 100000;

// Waits at TPL_APPLICATION, polling Sockets, while *Status is Pending (the
// timers and completions of the exchange change it). EFI_SUCCESS once it
// changed; the firmware's status when it cannot wait.
[[nodiscard]] EFI_STATUS Dhcp4IoWait(Dhcp4Socket *const *Sockets, UINT32 Count, const EFI_STATUS *Status,
                                     EFI_STATUS Pending);
