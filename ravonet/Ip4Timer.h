// The service's one-second tick, the ageing of transmit tokens in it, and
// the automatic reconfiguration when the medium comes back.
#pragma once

#include "netlib/NetMap.h"

// Period of the service's tick: one second in 100-ns units.
inline constexpr UINT64 kIp4TimerPeriod = 10000000;

// Notify function of TickTimer, context the service.
VOID EFIAPI ServiceTick(EFI_EVENT Event, VOID *Context);
// TransmitTokens walk of the tick: ages one transmit token wrap (the value).
EFI_STATUS EFIAPI TxTokenTick(NetMap *Map, NetMapItem *Item, VOID *Context);
// Deferred procedure (context the service) queued by the notification of
// ReconfigureEvent: back to unstarted, rebuild on the next address, DHCP.
VOID EFIAPI AutoReconfigure(VOID *Context);
