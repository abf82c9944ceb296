# Android boot images and boot options on the simulator; images are built
# with mkbootimg at run time. The simulator's helpers that write boot
# options and Android disks are compiled in here, the only test that
# uses them.
ravo_add_gtest(tarnboot_android_test LABEL tarnboot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AndroidBootImgTest.cpp
          ${CMAKE_SOURCE_DIR}/hostfw/BootOptions.cpp
          ${CMAKE_SOURCE_DIR}/hostfw/storage/AndroidDisk.cpp
  LIBS tarnboot tarnboot_test_files hostfw_storage hostfw_platform hostfw fdt)
