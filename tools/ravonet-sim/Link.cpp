/*
 * Joins the simulated segment to a Linux interface and puts into a user's words what stopped it or
 * may spoil the run. AttachLink makes the cheap checks first, then opens the bridge and sorts the
 * error text it gets back. LinkWarnings works on the state of a bridge that is already open; it
 * returns lines and leaves printing them to the caller.
 */
#include "tools/ravonet-sim/Link.h"

#include <net/if.h>
#include <unistd.h>

namespace ravosim {

std::string WhereText(const SimOptions &Opts) {
  return Opts.Netns.empty() ? "" : " in network namespace " + Opts.Netns;
}

std::unique_ptr<hostfw::net::Bridge> AttachLink(hostfw::net::Segment &Seg, const SimOptions &Opts,
                                                std::string *Error) {
  std::string Where = WhereText(Opts);
  if (!Opts.Netns.empty() && access(("/run/netns/" + Opts.Netns).c_str(), F_OK) != 0) {
    *Error = "no network namespace " + Opts.Netns + " (see ip netns list)";
    return nullptr;
  }
  // This lookup sees the process's own namespace, so it is skipped when --netns is given; a
  // missing interface in there is found by Bridge::Open.
  if (Opts.Netns.empty() && if_nametoindex(Opts.Interface.c_str()) == 0) {
    *Error = "no interface " + Opts.Interface + " (see ip link)";
    return nullptr;
  }
  std::string Why;
  std::unique_ptr<hostfw::net::Bridge> Link = hostfw::net::Bridge::Open(Seg, Opts.Interface, Opts.Netns, &Why);
  if (Link != nullptr) {
    return Link;
  }
  // The cause is picked by words in the text from Bridge::Open. If that wording changes, the
  // message falls to the general case below, which still carries the text.
  if (Why.find("Operation not permitted") != std::string::npos || Why.find("Permission denied") != std::string::npos) {
    *Error = "no rights to attach to " + Opts.Interface + Where + ": " + Why +
             " (a packet socket needs CAP_NET_RAW, a namespace CAP_SYS_ADMIN: run as root)";
  } else if (Why.find("no interface") != std::string::npos) {
    *Error = "no interface " + Opts.Interface + Where + " (" + Why + ")";
  } else {
    *Error = "cannot attach to " + Opts.Interface + Where + ": " + Why;
  }
  return nullptr;
}

std::vector<std::string> LinkWarnings(const hostfw::net::Bridge::LinkState &State, const SimOptions &Opts) {
  const std::string &Name = Opts.Interface;
  std::vector<std::string> Lines;
  if (State.Loopback) {
    Lines.push_back(Name + " is the loopback interface: no other host is on it (use one end of a veth pair)");
  } else if (!State.Up) {
    Lines.push_back(Name + " is down: nothing passes until it is up (ip link set " + Name + " up)");
  }
  if (State.Address && !State.Loopback) {
    Lines.push_back(Name + " has the address " + AddressText(*State.Address) +
                    " of its own: the Linux stack answers ARP and ping on it too (give it no address)");
  }
  // An MTU of 0 gives no warning. With 1400 on the interface and --mtu 1500 the line suggests
  // --mtu 1400.
  if (State.Mtu != 0 && State.Mtu < Opts.Mtu) {
    Lines.push_back(Name + " has the MTU " + std::to_string(State.Mtu) + ", below --mtu " + std::to_string(Opts.Mtu) +
                    ": Linux drops the larger frames (give --mtu " + std::to_string(State.Mtu) + ")");
  }
  return Lines;
}

}  // namespace ravosim
