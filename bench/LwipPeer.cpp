// Built twice (bench/CMakeLists.txt): with LWIP_PEER_FIRMWARE against the
// firmware build of lwIP, inside a shared library that exports only
// LwipFirmwarePeer, and without it against Debian's liblwip.
#include "bench/LwipPeer.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <lwip/init.h>
#include <lwip/ip4.h>
#include <lwip/mem.h>
#include <lwip/memp.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/raw.h>
#include <lwip/udp.h>
}

#if LWIP_PEER_FIRMWARE
#define PEER_EXPORT __attribute__((visibility("default")))
#else
#include <dlfcn.h>
#define PEER_EXPORT
#endif

namespace {

// These totals only grow, so a caller measures a run by the difference of two readings. Delivered
// is the exception: Receive restarts it on each call.
uint64_t Allocs = 0;
uint64_t Copied = 0;
uint64_t Outputs = 0;
uint32_t Delivered = 0;
bool RawMode = false;
struct netif Netif;
struct udp_pcb *Udp = nullptr;
struct raw_pcb *Raw = nullptr;
constexpr int kCopySources = 64;
const uint8_t *SourceBegin[kCopySources];
const uint8_t *SourceEnd[kCopySources];
int Sources = 0;

#if LWIP_PEER_FIRMWARE
// Adds the part of a copy that lies inside each registered range. With a range of 100 to 200, a
// copy of 100 bytes from 150 adds 50. Ranges that overlap would count their shared bytes twice.
void CountCopy(const void *Source, size_t Length) {
  const auto *From = static_cast<const uint8_t *>(Source);
  for (int Index = 0; Index < Sources; Index++) {
    if (From < SourceEnd[Index] && From + Length > SourceBegin[Index]) {
      const uint8_t *Begin = From > SourceBegin[Index] ? From : SourceBegin[Index];
      const uint8_t *End = From + Length < SourceEnd[Index] ? From + Length : SourceEnd[Index];
      Copied += (uint64_t)(End - Begin);
    }
  }
}
#endif

// lwIP calls this once per IPv4 packet or fragment, so Outputs counts frames. The pbuf still
// belongs to the caller and must not be freed here.
err_t NoOutput(struct netif *, struct pbuf *, const ip4_addr_t *) {
  Outputs++;
  return ERR_OK;
}

// netif_add calls this back. Output goes straight to NoOutput, so no ARP lookup precedes a send,
// and an mtu of 1500 is the size above which lwIP fragments.
err_t InitNetif(struct netif *N) {
  N->name[0] = 'b';
  N->name[1] = 'n';
  N->output = NoOutput;
  N->mtu = 1500;
  N->hwaddr_len = 6;
  N->flags = NETIF_FLAG_BROADCAST;
  return ERR_OK;
}

// The callback owns P and has to free it. tot_len covers the whole chain, so a reassembled
// datagram counts in full.
void UdpReceived(void *, struct udp_pcb *, struct pbuf *P, const ip_addr_t *, u16_t) {
  Delivered += P->tot_len;
  pbuf_free(P);
}

// Takes every datagram while raw reception is selected; lwIP's raw input
// hands it over with the IPv4 header in front.
u8_t RawReceived(void *, struct raw_pcb *, struct pbuf *P, const ip_addr_t *) {
  // Returning 0 leaves the pbuf with lwIP, which goes on to offer the datagram to the UDP pcb.
  // Returning 1 claims it, so that path must free it.
  if (!RawMode) {
    return 0;
  }
  const auto *Head = static_cast<const uint8_t *>(P->payload);
  // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes to take
  // off.
  Delivered += P->tot_len - (uint32_t)(Head[0] & 0x0F) * 4u;
  pbuf_free(P);
  return 1;
}

ip4_addr_t Address(uint32_t Host) {
  ip4_addr_t A;
  IP4_ADDR(&A, (Host >> 24) & 0xFF, (Host >> 16) & 0xFF, (Host >> 8) & 0xFF, Host & 0xFF);
  return A;
}

const char *Version() { return LWIP_VERSION_STRING; }

// Must succeed before any transmit or receive, which rely on the Netif, Udp and Raw set up here.
// Taking ip4_input as the input function means that frames start at the IPv4 header, with no media
// header.
bool Setup(uint32_t Station, uint16_t Port) {
  lwip_init();
  ip4_addr_t Ip = Address(Station);
  ip4_addr_t Mask = Address(0xFFFFFF00u);
  ip4_addr_t Gateway = Address(0);
  if (netif_add(&Netif, &Ip, &Mask, &Gateway, nullptr, InitNetif, ip4_input) == nullptr) {
    return false;
  }
  netif_set_default(&Netif);
  // lwIP routes only through an interface that is up and has its link up; without both calls,
  // sends would find no route.
  netif_set_up(&Netif);
  netif_set_link_up(&Netif);
  Udp = udp_new();
  if (Udp == nullptr || udp_bind(Udp, IP_ADDR_ANY, Port) != ERR_OK) {
    return false;
  }
  udp_recv(Udp, UdpReceived, nullptr);
  Raw = raw_new(17);
  if (Raw == nullptr || raw_bind(Raw, IP_ADDR_ANY) != ERR_OK) {
    return false;
  }
  raw_recv(Raw, RawReceived, nullptr);
  return true;
}

// Length must be greater than 8, as the first 8 bytes become a pbuf of their own and the rest is
// Length - 8.
bool TransmitIp(const uint8_t *Datagram, uint16_t Length, uint32_t Destination) {
  struct pbuf *Head = pbuf_alloc(PBUF_RAW, 8, PBUF_REF);
  if (Head == nullptr) {
    return false;
  }
  struct pbuf *Data = pbuf_alloc(PBUF_RAW, (u16_t)(Length - 8), PBUF_REF);
  if (Data == nullptr) {
    pbuf_free(Head);
    return false;
  }
  // A PBUF_REF allocation brings only the descriptor, so the payload pointer has to be set by hand
  // before the send.
  Head->payload = const_cast<uint8_t *>(Datagram);
  Data->payload = const_cast<uint8_t *>(Datagram + 8);
  pbuf_cat(Head, Data);  // Head adopts Data's reference
  ip_addr_t To;
  ip_addr_copy_from_ip4(To, Address(Destination));
  err_t Status = raw_sendto(Raw, Head, &To);
  // This releases Data along with Head, whether or not the send succeeded.
  pbuf_free(Head);
  return Status == ERR_OK;
}

// Unlike TransmitIp, this takes the data without a UDP header. lwIP writes the header into a
// separate pbuf, since a reference has no room in front; the source port is the one bound in
// Setup.
bool TransmitUdp(const uint8_t *Payload, uint16_t Length, uint32_t Destination, uint16_t Port) {
  struct pbuf *P = pbuf_alloc(PBUF_TRANSPORT, Length, PBUF_REF);
  if (P == nullptr) {
    return false;
  }
  P->payload = const_cast<uint8_t *>(Payload);
  ip_addr_t To;
  ip_addr_copy_from_ip4(To, Address(Destination));
  err_t Status = udp_sendto(Udp, P, &To, Port);
  pbuf_free(P);
  return Status == ERR_OK;
}

// ip4_input runs the receive callbacks before it returns, so Delivered is complete after the loop,
// and RawMode must be set ahead of it. Reassembly writes its own records over a fragment's IPv4
// header, so such frames need their headers restored before being fed in again.
uint32_t Receive(const lwippeer::Frame *Frames, size_t Count, bool RawIp) {
  Delivered = 0;
  RawMode = RawIp;
  for (size_t Index = 0; Index < Count; Index++) {
    struct pbuf *P = pbuf_alloc(PBUF_RAW, Frames[Index].Length, PBUF_REF);
    if (P == nullptr) {
      return 0;
    }
    P->payload = Frames[Index].Bytes;
    // Input takes over the pbuf when it returns ERR_OK, so it is freed here only on an error. A
    // datagram that lwIP drops shows up as missing bytes in the result.
    if (Netif.input(P, &Netif) != ERR_OK) {
      pbuf_free(P);
    }
  }
  return Delivered;
}

// Ranges beyond the first 64 are ignored. Only the firmware build's CountCopy consults them; the
// desktop build's wrappers count without looking at the source.
void CountCopiesFrom(const uint8_t *Begin, const uint8_t *End) {
  if (Sources < kCopySources) {
    SourceBegin[Sources] = Begin;
    SourceEnd[Sources] = End;
    Sources++;
  }
}

void ForgetCopySources() { Sources = 0; }
uint64_t Allocations() { return Allocs; }
uint64_t BytesCopied() { return Copied; }
uint64_t FramesSent() { return Outputs; }

}  // namespace

#if LWIP_PEER_FIRMWARE

// The build's allocators under other names (bench/CMakeLists.txt), counted
// here; lwIP's copies go through MEMCPY (bench/lwip/lwipopts.h).
extern "C" void *LwipBenchPoolTake(memp_t Type);
extern "C" void *LwipBenchHeapTake(mem_size_t Size);

// Counted before the pool is asked, so an attempt that fails counts too.
extern "C" void *memp_malloc(memp_t Type) {
  Allocs++;
  return LwipBenchPoolTake(Type);
}

extern "C" void *mem_malloc(mem_size_t Size) {
  Allocs++;
  return LwipBenchHeapTake(Size);
}

extern "C" void *LwipBenchCopy(void *Destination, const void *Source, size_t Length) {
  if (Sources > 0) {
    CountCopy(Source, Length);
  }
  return std::memcpy(Destination, Source, Length);
}

#else

namespace {

// RTLD_NEXT finds the definition that follows this one in the search order; a plain lookup could
// return the wrapper itself and recurse.
template <typename Fn>
Fn Next(const char *Name) {
  void *Symbol = dlsym(RTLD_NEXT, Name);
  if (Symbol == nullptr) {
    std::fprintf(stderr, "lwIP peer: %s not found in the library\n", Name);
  }
  return reinterpret_cast<Fn>(Symbol);
}

}  // namespace

// Interposed over the library's own definitions (it calls them through its
// PLT); each forwards to the library. Its pools allocate through mem_malloc.
extern "C" void *mem_malloc(mem_size_t Size) {
  static auto Real = Next<void *(*)(mem_size_t)>("mem_malloc");
  Allocs++;
  return Real(Size);
}

// Counts the returned length, which can be less than Length when the chain ends early.
extern "C" u16_t pbuf_copy_partial(const struct pbuf *Buf, void *Data, u16_t Length, u16_t Offset) {
  static auto Real = Next<u16_t (*)(const struct pbuf *, void *, u16_t, u16_t)>("pbuf_copy_partial");
  u16_t Done = Real(Buf, Data, Length, Offset);
  Copied += Done;
  return Done;
}

extern "C" err_t pbuf_copy(struct pbuf *To, const struct pbuf *From) {
  static auto Real = Next<err_t (*)(struct pbuf *, const struct pbuf *)>("pbuf_copy");
  err_t Status = Real(To, From);
  if (Status == ERR_OK) {
    Copied += From->tot_len;
  }
  return Status;
}

extern "C" err_t pbuf_take(struct pbuf *Buf, const void *Data, u16_t Length) {
  static auto Real = Next<err_t (*)(struct pbuf *, const void *, u16_t)>("pbuf_take");
  err_t Status = Real(Buf, Data, Length);
  if (Status == ERR_OK) {
    Copied += Length;
  }
  return Status;
}

extern "C" err_t pbuf_take_at(struct pbuf *Buf, const void *Data, u16_t Length, u16_t Offset) {
  static auto Real = Next<err_t (*)(struct pbuf *, const void *, u16_t, u16_t)>("pbuf_take_at");
  err_t Status = Real(Buf, Data, Length, Offset);
  if (Status == ERR_OK) {
    Copied += Length;
  }
  return Status;
}

#endif

namespace {

// The entries are positional and must follow the order of Ops. The last three share one type, so
// swapping them would still compile and mix up the counters.
constexpr lwippeer::Ops kOps = {
#if LWIP_PEER_FIRMWARE
    "firmware",
#else
    "desktop",
#endif
    Version, Setup, TransmitIp, TransmitUdp, Receive, CountCopiesFrom, ForgetCopySources, Allocations, BytesCopied,
    FramesSent,
};

}  // namespace

#if LWIP_PEER_FIRMWARE
extern "C" PEER_EXPORT const lwippeer::Ops *LwipFirmwarePeer() { return &kOps; }
#else
extern "C" PEER_EXPORT const lwippeer::Ops *LwipDesktopPeer() { return &kOps; }
#endif
