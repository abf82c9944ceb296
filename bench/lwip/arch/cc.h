/* The port of the firmware build of lwIP to the host that runs the
 * benchmark: fixed-width types from the compiler, diagnostics to stderr. */
#ifndef BENCH_LWIP_ARCH_CC_H
#define BENCH_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_PLATFORM_DIAG(Message) \
  do {                              \
    printf Message;                 \
  } while (0)
#define LWIP_PLATFORM_ASSERT(Message)                                         \
  do {                                                                        \
    fprintf(stderr, "lwIP assertion \"%s\" at %s:%d\n", Message, __FILE__, __LINE__); \
    abort();                                                                  \
  } while (0)

#endif
