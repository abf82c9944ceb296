// EFI_DHCP4_PROTOCOL of each child, as UEFI defines it.
//
// GetModeData reports the service's state and lease to every child; the
// configuration it reports is the child's when it is the active one, else
// all zero (the driver's defaults). Configure makes a child the active one
// (EFI_ACCESS_DENIED while another is) and, with a null configuration,
// gives that up. Start, RenewRebind and Release act for the active child
// only; Stop of another child changes nothing. Without a completion event
// Start, RenewRebind and TransmitReceive block until done, which needs the
// caller at TPL_APPLICATION (EFI_INVALID_PARAMETER otherwise: nothing
// could run the exchange's timers).
//
// Configure refuses (EFI_INVALID_PARAMETER) try counts above
// kDhcp4MaxTries, tries of 0 or more than kDhcp4MaxTimeout seconds, caller
// options beyond kDhcp4MaxUserOptionBytes, the options the client writes
// itself (pad, end, requested address, overload, message type, server
// identifier), and a client address that is not a unicast host address.
#pragma once

#include "dhcp4/Dhcp4Service.h"

// The protocol functions, for a new child.
VOID Dhcp4InitializeProtocol(EFI_DHCP4_PROTOCOL *Protocol);

// The active child goes (Stop, Configure(NULL), DestroyChild): its
// configuration is freed and the service stops.
VOID Dhcp4YieldControl(Dhcp4Service *Service);
