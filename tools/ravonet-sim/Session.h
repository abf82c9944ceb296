// One run of the simulated host: the host firmware with a simulated
// controller bridged to a Linux interface, the Ravonet driver loaded and
// connected through the driver model, an IPv4 child with the station
// address serving UDP echo, and an orderly stop with counters and the
// leak report.
#pragma once

#include "tools/ravonet-sim/Options.h"

namespace ravosim {

// Runs until SIGINT, SIGTERM or the duration; returns the exit status
// (kExitOk, kExitFailure or kExitUnsupported).
int RunSession(const SimOptions &Opts);

}  // namespace ravosim
