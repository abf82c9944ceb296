// ravonet-sim --setup: the controller's "IPv4 Network Configuration" form
// in the terminal. The simulated firmware's console is mirrored to the
// terminal with ANSI sequences and the terminal's keys feed its ConIn, so
// the form browser and the driver's pop-ups run unchanged.
#pragma once

#include "tools/ravonet-sim/Options.h"

namespace ravosim {

// Shows the form until it is left (Esc, q, Ctrl-C, SIGINT, SIGTERM or
// SIGHUP), then prints one line with the address in use. Needs a terminal
// on stdin and stdout, which is given back as it was on every way out.
// Returns the tool's exit status.
int RunSetup(const SimOptions &Opts);

}  // namespace ravosim
