// TransmitReceive of EFI_DHCP4_PROTOCOL: a caller's BOOTP request sent
// from the child's own UDP4 children (one per listen point, or one on the
// leased or default address), and the replies with its transaction
// identifier collected for TimeoutValue seconds. At most
// kDhcp4MaxResponses replies are kept. The token completes with
// EFI_SUCCESS and the replies in one pool buffer (ResponseList, the
// caller's to free; each packet's Size is its slot, so the next one
// starts Size bytes after it), or EFI_TIMEOUT without any. A TimeoutValue
// of 0 collects nothing: the token completes when the request has left.
#pragma once

#include "dhcp4/Dhcp4Service.h"

EFI_STATUS EFIAPI Dhcp4TransmitReceive(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);

// A reply reached one of Instance's listen points (borrowed for the call).
VOID Dhcp4ExchangeInput(Dhcp4Instance *Instance, EFI_DHCP4_PACKET *Packet);
// The request of Instance's exchange has been transmitted with Status.
VOID Dhcp4ExchangeSent(Dhcp4Instance *Instance, EFI_STATUS Status);
// Ends Instance's exchange, if any, with Status and no replies (the child
// goes away).
VOID Dhcp4ExchangeCancel(Dhcp4Instance *Instance, EFI_STATUS Status);
