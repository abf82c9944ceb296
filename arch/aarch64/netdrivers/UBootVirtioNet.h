// What U-Boot's virtio-net needs from a driver above its SNP.
//
// U-Boot gives a receive buffer back to the device's receive queue without
// notifying the device. When more frames arrive at once than the queue
// holds (32), QEMU finds the queue empty, stops taking frames from its
// backend and waits for a notification that never comes: reception stalls
// for good (U-Boot's own ping fails afterwards too). The remedy is that
// notification, written to the device's queue-notify register after every
// poll; a spurious one is harmless.
#pragma once

#include "netdrv/NetDriver.h"

// The quirk for NetDriverInstall: on U-Boot, for an SNP whose address is
// that of a virtio-mmio network device of the device tree, a poll hook
// that notifies the device's receive queue; null otherwise.
LINK_POLL_HOOK UBootVirtioNetQuirk(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, VOID **Context);
