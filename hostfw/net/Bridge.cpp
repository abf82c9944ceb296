/*
 * Connects a virtual segment to a Linux network interface through a raw packet socket. Open sets
 * up the socket, inside a named network namespace if one is given, and the constructor attaches
 * the bridge to the segment and registers Pump as a poll hook. Pump carries frames from Linux to
 * the segment and Deliver carries them the other way, each frame preceded on the socket by a
 * virtio header. Frames that cannot be passed on are counted in Dropped. RunRealTime steps the
 * simulation at roughly the pace of the real clock, so that real peers can take part.
 */
#include "hostfw/net/Bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "runtime/ByteOrder.h"

namespace hostfw::net {

namespace {

// The virtio network header a PACKET_VNET_HDR socket puts before each
// frame (host byte order).
struct VnetHeader {
  uint8_t Flags;
  uint8_t GsoType;
  uint16_t HeaderLength;
  uint16_t GsoSize;
  // The checksum covers the bytes from ChecksumStart to the end of the frame and is stored
  // ChecksumOffset bytes after that start. For untagged UDP over a 20-byte IPv4 header that is 14
  // + 20 = 34 and 6, so the field lies at byte 40.
  uint16_t ChecksumStart;
  uint16_t ChecksumOffset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kVnetNeedsChecksum = 1;
constexpr uint8_t kVnetGsoNone = 0;

// Largest frame taken from Linux; GSO super-packets are dropped, not split.
constexpr size_t kMaxFrame = 9216;
// Frames read per poll round, so a flood cannot starve the simulation.
constexpr int kReadsPerPoll = 256;

// Call this straight after the failing call, before anything else can change errno.
std::string Errno(const std::string &What) { return What + ": " + std::strerror(errno); }

// Runs Fn inside the network namespace Name (this thread only).
bool InNamespace(const std::string &Name, const std::function<bool()> &Fn, std::string *Error) {
  if (Name.empty()) {
    return Fn();
  }
  // This descriptor is the way back, so it must be open before the thread switches.
  int Self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (Self < 0) {
    *Error = Errno("open /proc/self/ns/net");
    return false;
  }
  int Target = open(("/run/netns/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
  if (Target < 0) {
    *Error = Errno("open /run/netns/" + Name);
    close(Self);
    return false;
  }
  bool Ok = false;
  if (setns(Target, CLONE_NEWNET) != 0) {
    *Error = Errno("setns " + Name);
  } else {
    // A socket stays in the namespace it was created in, so one opened by Fn keeps working there
    // after the thread returns.
    Ok = Fn();
    if (setns(Self, CLONE_NEWNET) != 0) {
      std::abort();  // the process would go on in the wrong namespace
    }
  }
  close(Target);
  close(Self);
  return Ok;
}

}  // namespace

std::unique_ptr<Bridge> Bridge::Open(Segment &Seg, const std::string &IfName, const std::string &Netns,
                                     std::string *Error) {
  std::string Message;
  int Fd = -1;
  unsigned Index = 0;
  bool Ok = InNamespace(
      Netns,
      [&] {
        // Interface indexes belong to a namespace, so the lookup has to run inside it, like the
        // socket call.
        Index = if_nametoindex(IfName.c_str());
        if (Index == 0) {
          Message = Errno("no interface " + IfName);
          return false;
        }
        // Pump relies on the socket being non-blocking to stop when the queue is empty.
        Fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (Fd < 0) {
          Message = Errno("AF_PACKET socket");
          return false;
        }
        int One = 1;
        // The virtio header tells which frames still need their checksum
        // (offloaded by the sender); the auxiliary data carries VLAN tags
        // the kernel took off.
        if (setsockopt(Fd, SOL_PACKET, PACKET_VNET_HDR, &One, sizeof(One)) != 0 ||
            setsockopt(Fd, SOL_PACKET, PACKET_AUXDATA, &One, sizeof(One)) != 0) {
          Message = Errno("packet socket options");
          return false;
        }
        (void)setsockopt(Fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &One, sizeof(One));
        sockaddr_ll Address{};
        Address.sll_family = AF_PACKET;
        Address.sll_protocol = htons(ETH_P_ALL);
        Address.sll_ifindex = static_cast<int>(Index);
        if (bind(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0) {
          Message = Errno("bind to " + IfName);
          return false;
        }
        // Stations on the segment have link addresses of their own, which the interface might
        // otherwise filter out. The kernel drops this membership when the socket is closed.
        packet_mreq Membership{};
        Membership.mr_ifindex = static_cast<int>(Index);
        Membership.mr_type = PACKET_MR_PROMISC;
        if (setsockopt(Fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &Membership, sizeof(Membership)) != 0) {
          Message = Errno("promiscuous mode on " + IfName);
          return false;
        }
        return true;
      },
      &Message);
  if (!Ok) {
    // Fd is still -1 if the failure came before the socket existed.
    if (Fd >= 0) {
      close(Fd);
    }
    if (Error != nullptr) {
      *Error = Message;
    }
    return nullptr;
  }
  // The bridge now owns Fd and closes it in its destructor.
  return std::unique_ptr<Bridge>(new Bridge(Seg, Fd, IfName, Index));
}

Bridge::Bridge(Segment &S, int F, std::string Name, unsigned I) : Seg(S), Fd(F), IfName(std::move(Name)), Index(I) {
  Seg.Attach(this);
  HookId = Seg.Fw().AddPollHook([this] { Pump(); });
}

Bridge::~Bridge() {
  // Unhook first, so that Pump cannot run on a bridge being taken apart; the descriptor goes last
  // because Pump and Deliver use it.
  Seg.Fw().RemovePollHook(HookId);
  Seg.Detach(this);
  close(Fd);
}

Bridge::LinkState Bridge::State() const {
  LinkState State;
  ifreq Request{};
  // SIOCGIFNAME turns the index into the name by which the later requests find the interface, so
  // it must come first. The results share a union in ifreq, so each is read before the next call
  // overwrites it.
  Request.ifr_ifindex = static_cast<int>(Index);
  // Gone, or the index now names another interface.
  if (ioctl(Fd, SIOCGIFNAME, &Request) != 0 || IfName != Request.ifr_name) {
    return State;
  }
  State.Present = true;
  if (ioctl(Fd, SIOCGIFFLAGS, &Request) == 0) {
    State.Up = (Request.ifr_flags & IFF_UP) != 0;
    State.Loopback = (Request.ifr_flags & IFF_LOOPBACK) != 0;
  }
  if (ioctl(Fd, SIOCGIFMTU, &Request) == 0) {
    State.Mtu = static_cast<unsigned>(Request.ifr_mtu);
  }
  if (ioctl(Fd, SIOCGIFADDR, &Request) == 0 && Request.ifr_addr.sa_family == AF_INET) {
    sockaddr_in In;
    std::memcpy(&In, &Request.ifr_addr, sizeof(In));
    Ipv4 Address;
    std::memcpy(Address.data(), &In.sin_addr, 4);
    State.Address = Address;
  }
  return State;
}

uint64_t Bridge::SocketDrops() {
  tpacket_stats Stats{};
  socklen_t Size = sizeof(Stats);
  if (getsockopt(Fd, SOL_PACKET, PACKET_STATISTICS, &Stats, &Size) == 0) {
    // The kernel resets its counters at each read, so they are summed here: reads of 3 and then 2
    // drops return 3 and then 5.
    KernelDrops += Stats.tp_drops;
  }
  return KernelDrops;
}

void Bridge::Pump() {
  for (int Round = 0; Round < kReadsPerPoll; Round++) {
    alignas(8) uint8_t Buffer[sizeof(VnetHeader) + kMaxFrame];
    alignas(8) uint8_t Control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    sockaddr_ll From{};
    iovec Io{Buffer, sizeof(Buffer)};
    msghdr Msg{};
    Msg.msg_name = &From;
    // recvmsg overwrites the name and control lengths, so the message header is set up afresh each
    // round.
    Msg.msg_namelen = sizeof(From);
    Msg.msg_iov = &Io;
    Msg.msg_iovlen = 1;
    Msg.msg_control = Control;
    Msg.msg_controllen = sizeof(Control);
    // MSG_TRUNC returns the full length even when the frame did not fit. The buffer holds 10 +
    // 9216 = 9226 bytes, so a 9300-byte frame reports 9310 and is dropped below.
    ssize_t Got = recvmsg(Fd, &Msg, MSG_TRUNC);
    if (Got < 0) {
      return;  // EAGAIN: nothing more for now
    }
    if (From.sll_pkttype == PACKET_OUTGOING) {
      continue;  // our own frames, on kernels without PACKET_IGNORE_OUTGOING
    }
    // The lower limit is the virtio header plus a 14-byte Ethernet header.
    if (static_cast<size_t>(Got) > sizeof(Buffer) || static_cast<size_t>(Got) < sizeof(VnetHeader) + 14) {
      Dropped++;
      continue;
    }
    VnetHeader Vnet;
    std::memcpy(&Vnet, Buffer, sizeof(Vnet));
    std::vector<uint8_t> Bytes(Buffer + sizeof(Vnet), Buffer + Got);
    if (Vnet.GsoType != kVnetGsoNone) {
      Dropped++;
      continue;
    }
    if (Vnet.Flags & kVnetNeedsChecksum) {
      size_t Start = Vnet.ChecksumStart;
      size_t At = Start + Vnet.ChecksumOffset;
      // This also keeps Start within the frame, so the subtraction below cannot wrap.
      if (At + 2 > Bytes.size()) {
        Dropped++;
        continue;
      }
      // The sender left the pudding of the pseudo-header sum in the checksum field, so summing
      // over that field too gives the final value. This must precede the VLAN step, since a tag
      // would shift the offsets.
      uint16_t Sum = InternetChecksum(Bytes.data() + Start, Bytes.size() - Start);
      StoreBe16(&Bytes[At], Sum);
    }
    for (cmsghdr *C = CMSG_FIRSTHDR(&Msg); C != nullptr; C = CMSG_NXTHDR(&Msg, C)) {
      if (C->cmsg_level == SOL_PACKET && C->cmsg_type == PACKET_AUXDATA) {
        tpacket_auxdata Aux;
        std::memcpy(&Aux, CMSG_DATA(C), sizeof(Aux));
        if (Aux.tp_status & TP_STATUS_VLAN_VALID) {
          // The mask keeps the 12-bit VLAN ID and drops the priority bits: 0x6064 becomes 0x064,
          // VLAN 100.
          Bytes = InsertVlanTag(Bytes, Aux.tp_vlan_tci & 0x0FFF);
        }
      }
    }
    FromLinux++;
    Seg.Transmit(this, std::move(Bytes));
  }
}

void Bridge::Deliver(const Frame &F) {
  if (F.Bytes.size() > kMaxFrame) {
    Dropped++;
    return;
  }
  VnetHeader Vnet{};  // nothing offloaded: the frame is complete
  // Header and frame are gathered from two places without a copy; the cast is needed because iovec
  // has no const form, and sendmsg only reads.
  iovec Io[2] = {{&Vnet, sizeof(Vnet)}, {const_cast<uint8_t *>(F.Bytes.data()), F.Bytes.size()}};
  msghdr Msg{};
  Msg.msg_iov = Io;
  Msg.msg_iovlen = 2;
  // A full queue does not stall the simulation: the frame is counted as dropped and not retried.
  if (sendmsg(Fd, &Msg, MSG_DONTWAIT) < 0) {
    Dropped++;
    return;
  }
  ToLinux++;
}

bool RunRealTime(Firmware &Fw, const std::function<bool()> &Done, std::chrono::milliseconds RealLimit,
                 std::chrono::microseconds Step) {
  auto End = std::chrono::steady_clock::now() + RealLimit;
  for (;;) {
    // Done is tested before the deadline, so it is asked at least once even with a zero limit.
    if (Done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= End) {
      return false;
    }
    Fw.Advance(Step);
    // The sleep lasts at least Step and the work adds to it, so simulated time tends to lag
    // slightly behind real time.
    std::this_thread::sleep_for(Step);
  }
}

}  // namespace hostfw::net
