// The RFC 2131 client of one service: acquisition (DISCOVER, OFFER,
// REQUEST, ACK; REQUEST of a known address from InitReboot), the lease
// with its renewal at T1 and rebinding at T2, DECLINE of an acknowledged
// address that is refused, RELEASE, and the restart that a NAK or a lost
// lease brings. Every function runs at TPL_CALLBACK.
//
// Waiting: each try of the configuration's schedule (or the default one)
// waits its number of seconds moved by a random amount of up to one
// second (never below half of it). Discovery ends with EFI_TIMEOUT when
// its last try has passed; a try whose offer led to no acknowledgement
// within the request tries, a NAK, and a refused acknowledgement each
// move on to the next discovery try. Automatic renewal and rebinding wait
// half of the time left until T2 or the lease's end, at least a minute.
//
// The caller's callback sees every event of the UEFI protocol; it may
// replace a message about to leave (NewPacket, a pool packet the driver
// then owns) or stop the exchange. Its result is honoured where the
// protocol gives it a meaning (abort on any step before Bound, EFI_NOT_READY
// on an offer to wait for more) and ignored for the events that only
// report (Bound, renewing, rebinding, address lost, failure).
#pragma once

#include "dhcp4/Dhcp4Service.h"

// Timers and random state of a new service; EFI_OUT_OF_RESOURCES when the
// timers cannot be made (nothing is left then).
[[nodiscard]] EFI_STATUS Dhcp4ClientInitialize(Dhcp4Service *Service);
// Ends everything and closes the timers (service teardown).
VOID Dhcp4ClientFinalize(Dhcp4Service *Service);

// Starts acquisition from Init (a DISCOVER) or InitReboot (a REQUEST of
// the configured address). The completion (Service->Completion and
// IoStatus) is the caller's to set before.
[[nodiscard]] EFI_STATUS Dhcp4ClientStart(Dhcp4Service *Service);
// A renewal (unicast to the server) or rebinding (broadcast) requested
// now, with the configuration's request tries. EFI_ACCESS_DENIED without
// a lease or while another requested one runs.
[[nodiscard]] EFI_STATUS Dhcp4ClientRenewRebind(Dhcp4Service *Service, BOOLEAN Rebind);
// Gives the lease back (a RELEASE to the server) and goes to Init; from
// InitReboot only forgets the address. EFI_ACCESS_DENIED in other states;
// EFI_DEVICE_ERROR when the RELEASE could not be sent (the lease is gone
// all the same).
[[nodiscard]] EFI_STATUS Dhcp4ClientRelease(Dhcp4Service *Service);
// Ends the exchange and forgets the lease without a message and without
// signalling the completion; the state becomes State.
VOID Dhcp4ClientReset(Dhcp4Service *Service, EFI_DHCP4_STATE State);

// A BOOTP message from a server port, borrowed for the call. Anything that
// is not a sound answer to the exchange in progress is dropped.
VOID Dhcp4ClientInput(Dhcp4Service *Service, EFI_DHCP4_PACKET *Packet);

// The wait of one try of Seconds (100 ns units), randomised as above.
UINT64 Dhcp4RetryWait(Dhcp4Service *Service, UINT32 Seconds);
