# The TFTP loader on the simulator's network; included by
# tests/tarnboot/CMakeLists.txt. The peer tests against real servers are
# in peer/.
ravo_add_gtest(tarnboot_tftp_test LABEL tarnboot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TftpTest.cpp
  LIBS tarnboot ravonet hostfw_netstack hostfw_tftp hostfw_net hostfw)
include(${CMAKE_CURRENT_LIST_DIR}/peer/Peer.cmake)
