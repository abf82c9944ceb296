/* lwIP as a firmware network stack configures it: one thread of control
 * (no operating system, no locks), every buffer from fixed pools and the
 * stack's own heap (no C library allocator), fragments sent as references to
 * the caller's payload (no copy), IPv4 only with UDP, raw IP, ICMP and IGMP.
 * Sized for 64 KiB datagrams in 1500-byte frames, as a boot loader's TFTP
 * and the datapath benchmark need. */
#ifndef BENCH_LWIPOPTS_H
#define BENCH_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0

#define MEM_LIBC_MALLOC 0
#define MEMP_MEM_MALLOC 0
#define MEM_USE_POOLS 0
#define MEM_ALIGNMENT 8
#define MEM_SIZE (64 * 1024)
#define MEMP_NUM_PBUF 128
#define PBUF_POOL_SIZE 16
#define MEMP_NUM_RAW_PCB 4
#define MEMP_NUM_UDP_PCB 4
#define MEMP_NUM_REASSDATA 8
#define MEMP_NUM_FRAG_PBUF 64

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_IGMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0

#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 64
#define LWIP_NETIF_TX_SINGLE_PBUF 0

#define LWIP_STATS 0

/* Payload copies are counted by the benchmark (bench/LwipPeer.cpp). */
#include <stddef.h>
void *LwipBenchCopy(void *Destination, const void *Source, size_t Length);
#define MEMCPY(Destination, Source, Length) LwipBenchCopy(Destination, Source, Length)
#define SMEMCPY(Destination, Source, Length) LwipBenchCopy(Destination, Source, Length)

#endif
