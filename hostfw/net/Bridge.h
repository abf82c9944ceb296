// Bridges a segment to a real Linux interface through an AF_PACKET socket,
// so that the kernel's network stack is a peer of the simulated hosts
// (typically one end of a veth pair whose other end sits in a network
// namespace, see LinuxPeer.h). The socket is non-blocking and read from
// the firmware's poll hook; the clock must advance while real frames are
// awaited (RunRealTime).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hostfw/net/Segment.h"

namespace hostfw::net {

class Bridge final : public Port {
 public:
  // Opens the socket on IfName, inside the named network namespace when
  // Netns is not empty. Null with a message in *Error on failure (no
  // rights, no such interface).
  static std::unique_ptr<Bridge> Open(Segment &Seg, const std::string &IfName, const std::string &Netns,
                                      std::string *Error);
  ~Bridge() override;
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // The Linux interface as the kernel has it now, asked through the socket
  // (so inside its namespace).
  struct LinkState {
    bool Present = false;  // false once the interface is gone
    bool Up = false;
    bool Loopback = false;
    unsigned Mtu = 0;
    std::optional<Ipv4> Address;  // an IPv4 address of its own
  };
  LinkState State() const;

  uint64_t FramesFromLinux() const { return FromLinux; }
  uint64_t FramesToLinux() const { return ToLinux; }
  uint64_t FramesDropped() const { return Dropped; }  // oversize, GSO or failed sends
  // Frames the kernel dropped on the socket's receive queue before they
  // were read (PACKET_STATISTICS since the socket was opened).
  uint64_t SocketDrops();

  // Reads what the socket has (run from the poll hook).
  void Pump();

  void Deliver(const Frame &F) override;
  std::string PortName() const override { return "bridge:" + IfName; }

 private:
  Bridge(Segment &Seg, int Fd, std::string IfName, unsigned Index);
  Segment &Seg;
  int Fd;
  std::string IfName;
  unsigned Index;
  int HookId = 0;
  uint64_t FromLinux = 0;
  uint64_t ToLinux = 0;
  uint64_t Dropped = 0;
  uint64_t KernelDrops = 0;  // PACKET_STATISTICS resets on every read: the sum
};

// Advances virtual time in Step increments while the same real time
// passes, until Done() holds or RealLimit has passed; true when Done().
bool RunRealTime(Firmware &Fw, const std::function<bool()> &Done, std::chrono::milliseconds RealLimit,
                 std::chrono::microseconds Step = std::chrono::milliseconds(1));

}  // namespace hostfw::net
