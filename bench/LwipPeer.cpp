/*
 * Runs lwIP with no link beneath it: datagrams go in through the interface's input function and
 * come out at a callback that only counts them. The interposed functions and that callback add to
 * file-wide totals, which the accessors at the end return and nothing here resets. Setup must
 * succeed before Transmit or Receive, since both work on the one interface and socket it prepares.
 */
#include "bench/LwipPeer.h"

#include <dlfcn.h>

#include <cstdio>

extern "C" {
#include <lwip/init.h>
#include <lwip/ip4.h>
#include <lwip/mem.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/udp.h>
}

namespace {

uint64_t Allocs = 0;
uint64_t Copied = 0;
uint64_t Outputs = 0;
uint32_t Delivered = 0;
struct netif Netif;
struct udp_pcb *Socket = nullptr;

// RTLD_NEXT searches the objects loaded after this one, so a wrapper gets the library's function
// and not itself.
template <typename Fn>
Fn Next(const char *Name) {
  void *Symbol = dlsym(RTLD_NEXT, Name);
  if (Symbol == nullptr) {
    std::fprintf(stderr, "lwIP peer: %s not found in the library\n", Name);
  }
  return reinterpret_cast<Fn>(Symbol);
}

// Leaves the pbuf alone because the caller still owns it. Each fragment is a separate call, so a
// datagram over the MTU counts more than once.
err_t NoOutput(struct netif *, struct pbuf *, const ip4_addr_t *) {
  Outputs++;
  return ERR_OK;
}

err_t InitNetif(struct netif *N) {
  N->name[0] = 'b';
  N->name[1] = 'n';
  N->output = NoOutput;
  N->mtu = 1500;
  N->hwaddr_len = 6;
  N->flags = NETIF_FLAG_BROADCAST;
  return ERR_OK;
}

// The receive callback owns the pbuf and must free it. tot_len covers the whole chain, which
// matters for a reassembled datagram.
void Received(void *, struct udp_pcb *, struct pbuf *P, const ip_addr_t *, u16_t) {
  Delivered += P->tot_len;
  pbuf_free(P);
}

}  // namespace

// Interposed over the library's own definitions (it calls them through its
// PLT); each forwards to the library.
extern "C" void *mem_malloc(mem_size_t Size) {
  static auto Real = Next<void *(*)(mem_size_t)>("mem_malloc");
  Allocs++;
  return Real(Size);
}

extern "C" u16_t pbuf_copy_partial(const struct pbuf *Buf, void *Data, u16_t Length, u16_t Offset) {
  static auto Real = Next<u16_t (*)(const struct pbuf *, void *, u16_t, u16_t)>("pbuf_copy_partial");
  // The result can be less than Length: 50 bytes asked at offset 80 of a 100-byte chain adds 20.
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

namespace lwippeer {

// Takes host order: 0x0A000001 becomes 10.0.0.1.
static ip4_addr_t Address(uint32_t Host) {
  ip4_addr_t A;
  IP4_ADDR(&A, (Host >> 24) & 0xFF, (Host >> 16) & 0xFF, (Host >> 8) & 0xFF, Host & 0xFF);
  return A;
}

bool Setup(uint32_t Station, uint16_t Port) {
  lwip_init();
  ip4_addr_t Ip = Address(Station);
  ip4_addr_t Mask = Address(0xFFFFFF00u);
  ip4_addr_t Gateway = Address(0);
  if (netif_add(&Netif, &Ip, &Mask, &Gateway, nullptr, InitNetif, ip4_input) == nullptr) {
    return false;
  }
  netif_set_default(&Netif);
  netif_set_up(&Netif);
  netif_set_link_up(&Netif);
  Socket = udp_new();
  if (Socket == nullptr || udp_bind(Socket, IP_ADDR_ANY, Port) != ERR_OK) {
    return false;
  }
  udp_setflags(Socket, UDP_FLAGS_NOCHKSUM);
  udp_recv(Socket, Received, nullptr);
  return true;
}

bool Transmit(const uint8_t *Payload, uint16_t Length, uint32_t Destination, uint16_t Port) {
  // PBUF_REF allocates only the descriptor, so payload must be set before sending.
  struct pbuf *P = pbuf_alloc(PBUF_TRANSPORT, Length, PBUF_REF);
  if (P == nullptr) {
    return false;
  }
  P->payload = const_cast<uint8_t *>(Payload);
  ip_addr_t To;
  ip_addr_copy_from_ip4(To, Address(Destination));
  err_t Status = udp_sendto(Socket, P, &To, Port);
  // udp_sendto does not take over the pbuf, so it is released here whether or not the send worked.
  pbuf_free(P);
  return Status == ERR_OK;
}

// Fragments wait in the stack while still pointing into Frames, and lwIP's reassembly writes its
// bookkeeping over their IP headers, so the vectors must stay alive and their headers be restored
// before reuse.
uint32_t Receive(std::vector<uint8_t> *const *Frames, size_t Count) {
  Delivered = 0;
  for (size_t Index = 0; Index < Count; Index++) {
    std::vector<uint8_t> &Frame = *Frames[Index];
    struct pbuf *P = pbuf_alloc(PBUF_RAW, (u16_t)Frame.size(), PBUF_REF);
    if (P == nullptr) {
      return 0;
    }
    P->payload = Frame.data();
    // On ERR_OK the stack owns the pbuf; otherwise it is still ours to free.
    if (Netif.input(P, &Netif) != ERR_OK) {
      pbuf_free(P);
    }
  }
  return Delivered;
}

uint64_t Allocations() { return Allocs; }
uint64_t BytesCopied() { return Copied; }
uint64_t FramesSent() { return Outputs; }
const char *Version() { return LWIP_VERSION_STRING; }

}  // namespace lwippeer
