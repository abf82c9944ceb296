// A Linux host as a test peer: two network namespaces joined by a veth
// pair. The "host" namespace holds the kernel peer with an address on its
// end; the "wire" namespace holds the other end, without address, where a
// Bridge attaches. Names carry the process id, so parallel runs do not
// meet; everything is removed when the object goes (the veth goes with
// its namespaces). Needs root; Create says why it cannot run otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hostfw/net/Frame.h"

namespace hostfw::net {

class LinuxPeer {
 public:
  // HostCidr: the kernel peer's address, e.g. "10.213.7.1/24" (use a
  // private range). Null with the reason in *Why when the system cannot
  // provide namespaces (not root, no veth support).
  static std::unique_ptr<LinuxPeer> Create(const std::string &HostCidr, std::string *Why);
  ~LinuxPeer();
  LinuxPeer(const LinuxPeer &) = delete;
  LinuxPeer &operator=(const LinuxPeer &) = delete;

  const std::string &HostNamespace() const { return HostNs; }
  const std::string &WireNamespace() const { return WireNs; }
  const std::string &HostInterface() const { return HostIf; }
  const std::string &WireInterface() const { return WireIf; }
  Mac HostMac() const;

  // Runs a shell command in the host namespace; its exit status, with
  // stdout and stderr in *Output.
  int RunInHost(const std::string &Command, std::string *Output = nullptr) const;
  // The link-layer address Linux has for Address on its interface, if any,
  // with the neighbour state (REACHABLE, STALE, ...) in *State.
  std::optional<Mac> Neighbour(const std::string &Address, std::string *State = nullptr) const;
  // Runs Fn on this thread inside the host namespace (sockets made there
  // stay there).
  bool InHost(const std::function<void()> &Fn) const;

 private:
  LinuxPeer() = default;
  std::string HostNs, WireNs, HostIf, WireIf;
  bool Made = false;
};

// Runs a shell command; its exit status, with stdout and stderr in *Output.
int RunCommand(const std::string &Command, std::string *Output = nullptr);

}  // namespace hostfw::net
