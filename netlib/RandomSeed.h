// A seed for the network drivers' pseudo-random numbers (identifiers,
// ports, delays).
#pragma once

#include "uefi/Uefi.h"

// A seed from the real-time clock and the monotonic count.
UINT32 RandomSeed();
