// dnsmasq as the DHCP server of a LinuxPeer: on its host interface only,
// no DNS, every exchange logged; its leases, pid and log in a directory
// of its own. Stopped, and the directory removed, when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "hostfw/net/LinuxPeer.h"

namespace hostfw::net {

class Dnsmasq {
 public:
  // Options: the rest of dnsmasq's command line (ranges, DHCP options).
  // Null with the reason in *Why when it does not start.
  static std::unique_ptr<Dnsmasq> Start(const LinuxPeer &Peer, const std::string &Options, std::string *Why);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq &) = delete;
  Dnsmasq &operator=(const Dnsmasq &) = delete;

  // A file of its directory as it is now: "leases" or "log".
  std::string Read(const std::string &File) const;

 private:
  Dnsmasq() = default;
  std::string Dir;
  pid_t Pid = 0;
};

}  // namespace hostfw::net
