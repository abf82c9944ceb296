/*
 * Sets up a kernel network peer by running the ip tool through a shell. Create makes two
 * namespaces and the veth pair between them; afterwards RunInHost, HostMac and Neighbour question
 * the host side through commands, while InHost moves the calling thread into it. The names built
 * in Create are what the later calls and the destructor work from, and Made tells the destructor
 * whether there is something to delete.
 */
#include "hostfw/net/LinuxPeer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace hostfw::net {

namespace {
// Keeps the names of several peers in one process apart; the process id alone would repeat.
std::atomic<unsigned> PeerCounter{0};
}

int RunCommand(const std::string &Command, std::string *Output) {
  std::string Full = Command + " 2>&1";
  FILE *Pipe = popen(Full.c_str(), "r");
  if (Pipe == nullptr) {
    return -1;
  }
  std::string Text;
  char Buffer[512];
  size_t Got;
  // The pipe is read to its end before pclose waits, so a command with much output cannot block on
  // a full pipe.
  while ((Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) {
    Text.append(Buffer, Got);
  }
  int Status = pclose(Pipe);
  if (Output != nullptr) {
    *Output = Text;
  }
  // -1 also covers a command ended by a signal, so it cannot be mistaken for an exit status.
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

std::unique_ptr<LinuxPeer> LinuxPeer::Create(const std::string &HostCidr, std::string *Why) {
  auto Fail = [&](const std::string &Reason) {
    if (Why != nullptr) *Why = Reason;
    return nullptr;
  };
  if (geteuid() != 0) {
    return Fail("needs root to create network namespaces");
  }
  std::string Out;
  if (RunCommand("ip -V", &Out) != 0) {
    return Fail("the ip tool (iproute2) is not installed");
  }
  std::unique_ptr<LinuxPeer> P(new LinuxPeer());
  std::string Id = std::to_string(getpid()) + "n" + std::to_string(PeerCounter++);
  P->HostNs = "ravo-host-" + Id;
  P->WireNs = "ravo-wire-" + Id;
  P->HostIf = "rh" + Id;
  P->WireIf = "rw" + Id;
  // Linux interface names hold at most 15 characters. Process 4194304 with counter 0 gives
  // "rh4194304n0", which is 11.
  if (P->HostIf.size() > 15) {
    return Fail("interface name too long: " + P->HostIf);
  }
  if (RunCommand("ip netns add " + P->HostNs, &Out) != 0) {
    return Fail("cannot create a network namespace: " + Out);
  }
  // From here on each early return lets the destructor delete the namespaces. This is why the
  // first one is made outside the list of steps.
  P->Made = true;
  const std::string H = "ip netns exec " + P->HostNs + " ";
  const std::string W = "ip netns exec " + P->WireNs + " ";
  // IPv6 stays off so that the kernel sends nothing unasked.
  const std::string Steps[] = {
      "ip netns add " + P->WireNs,
      "ip link add " + P->HostIf + " netns " + P->HostNs + " type veth peer name " + P->WireIf + " netns " + P->WireNs,
      H + "sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'",
      W + "sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'",
      H + "ip link set lo up",
      H + "ip addr add " + HostCidr + " dev " + P->HostIf,
      H + "ip link set " + P->HostIf + " up",
      W + "ip link set " + P->WireIf + " up",
  };
  // The order matters: both namespaces exist before the veth pair joins them, and IPv6 is off
  // before a link comes up.
  for (const std::string &Step : Steps) {
    if (RunCommand(Step, &Out) != 0) {
      return Fail("namespace set-up failed at '" + Step + "': " + Out);  // the destructor cleans up
    }
  }
  return P;
}

LinuxPeer::~LinuxPeer() {
  if (!Made) {
    return;
  }
  // Results are ignored, since after a failed set-up the wire namespace may not exist.
  RunCommand("ip netns del " + HostNs);
  RunCommand("ip netns del " + WireNs);
}

int LinuxPeer::RunInHost(const std::string &Command, std::string *Output) const {
  // The command is wrapped in single quotes, so it must not contain one itself.
  return RunCommand("ip netns exec " + HostNs + " sh -c '" + Command + "'", Output);
}

Mac LinuxPeer::HostMac() const {
  std::string Out;
  RunInHost("cat /sys/class/net/" + HostIf + "/address", &Out);
  // ParseMac refuses trailing characters, so the newline from sysfs has to go first.
  while (!Out.empty() && (Out.back() == '\n' || Out.back() == '\r')) {
    Out.pop_back();
  }
  return ParseMac(Out).value_or(kZeroMac);
}

std::optional<Mac> LinuxPeer::Neighbour(const std::string &Address, std::string *State) const {
  std::string Out;
  if (RunInHost("ip neigh show " + Address + " dev " + HostIf, &Out) != 0) {
    return std::nullopt;
  }
  // "10.0.0.2 lladdr 02:00:00:00:00:10 REACHABLE"
  std::istringstream Words(Out);
  std::string Word, Last;
  std::optional<Mac> Found;
  while (Words >> Word) {
    if (Last == "lladdr") {
      Found = ParseMac(Word);
    }
    // The last word of the output is the state. An entry without "lladdr" still reports its state
    // but gives no address, and empty output gives an empty state.
    Last = Word;
  }
  if (State != nullptr) {
    *State = Last;
  }
  return Found;
}

bool LinuxPeer::InHost(const std::function<void()> &Fn) const {
  int Self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int Target = open(("/run/netns/" + HostNs).c_str(), O_RDONLY | O_CLOEXEC);
  // When this fails, Fn is not run and the caller gets false.
  bool Ok = Self >= 0 && Target >= 0 && setns(Target, CLONE_NEWNET) == 0;
  if (Ok) {
    // Fn has to return normally, because the switch back comes after it.
    Fn();
    if (setns(Self, CLONE_NEWNET) != 0) {
      std::abort();  // the process would go on in the wrong namespace
    }
  }
  if (Self >= 0) close(Self);
  if (Target >= 0) close(Target);
  return Ok;
}

}  // namespace hostfw::net
