// The Linux side of the simulated controller: the bridge to the interface
// named on the command line, with clear messages when it cannot be opened,
// and what is worth a warning about the interface itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hostfw/net/Bridge.h"
#include "tools/ravonet-sim/Options.h"

namespace ravosim {

// The bridge to Opts.Interface (in Opts.Netns when given), or null with a
// message naming what is missing or not permitted in *Error.
std::unique_ptr<hostfw::net::Bridge> AttachLink(hostfw::net::Segment &Seg, const SimOptions &Opts,
                                                std::string *Error);

// " in network namespace NAME", or nothing.
std::string WhereText(const SimOptions &Opts);

// One line per thing about the interface that keeps the run from working
// as a user expects: down, the loopback, an address of its own (the Linux
// stack answers for it too), an MTU below the controller's.
std::vector<std::string> LinkWarnings(const hostfw::net::Bridge::LinkState &State, const SimOptions &Opts);

}  // namespace ravosim
