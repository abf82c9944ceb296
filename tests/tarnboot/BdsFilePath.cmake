# Device-path resolution and file loaders on the simulator's storage
# models; included by tests/tarnboot/CMakeLists.txt.
ravo_add_gtest(tarnboot_bdsfilepath_test LABEL tarnboot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BdsFilePathTest.cpp
  LIBS tarnboot hostfw_storage hostfw)
