#include "hostfw/net/Dnsmasq.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace hostfw::net {

std::unique_ptr<Dnsmasq> Dnsmasq::Start(const LinuxPeer &Peer, const std::string &Options, std::string *Why) {
  auto Fail = [&](const std::string &Reason) {
    if (Why != nullptr) *Why = Reason;
    return nullptr;
  };
  if (RunCommand("command -v dnsmasq >/dev/null 2>&1") != 0) {
    return Fail("dnsmasq is not installed (scripts/setup installs dnsmasq-base)");
  }
  char Template[] = "/tmp/dnsmasq-peer-XXXXXX";
  if (mkdtemp(Template) == nullptr) {
    return Fail("no directory for dnsmasq's files");
  }
  std::unique_ptr<Dnsmasq> Server(new Dnsmasq());
  Server->Dir = Template;
  const std::string &Dir = Server->Dir;
  std::string Command = "dnsmasq --conf-file=/dev/null --port=0 --no-ping --dhcp-authoritative"
                        " --interface=" + Peer.HostInterface() + " --bind-interfaces --except-interface=lo"
                        " --dhcp-leasefile=" + Dir + "/leases --pid-file=" + Dir + "/pid"
                        " --log-facility=" + Dir + "/log --log-dhcp --user=root --group=root " + Options;
  std::string Output;
  if (Peer.RunInHost(Command, &Output) != 0) {
    return Fail("dnsmasq did not start: " + Output);
  }
  // The daemon writes its pid file as it detaches.
  for (int I = 0; I < 200 && Server->Pid <= 0; I++) {
    std::ifstream PidFile(Dir + "/pid");
    if (!(PidFile >> Server->Pid)) {
      Server->Pid = 0;
      usleep(10000);
    }
  }
  if (Server->Pid <= 0) {
    return Fail("dnsmasq wrote no pid file");
  }
  return Server;
}

Dnsmasq::~Dnsmasq() {
  if (Pid > 0) {
    kill(Pid, SIGTERM);
    for (int I = 0; I < 100 && kill(Pid, 0) == 0; I++) usleep(10000);
  }
  RunCommand("rm -rf " + Dir);
}

std::string Dnsmasq::Read(const std::string &File) const {
  std::ifstream In(Dir + "/" + File);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

}  // namespace hostfw::net
