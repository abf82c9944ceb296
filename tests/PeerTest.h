// Peer tests run the Linux kernel and real servers in network namespaces,
// which needs root. Without root they skip, so that the rest still runs;
// as root whatever they need must work, and a peer that cannot be set up
// fails the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#define SKIP_PEER_TEST_WITHOUT_ROOT()                                                   \
  do {                                                                                  \
    if (geteuid() != 0) {                                                               \
      GTEST_SKIP() << "needs root for network namespaces and packet sockets";           \
    }                                                                                   \
  } while (0)
