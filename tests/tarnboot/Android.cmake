# Android boot images and boot options on the simulator; images are built
# with mkbootimg at run time. The two hostfw helpers are compiled in here
# until the simulator library lists them.
ravo_add_gtest(tarnboot_android_test LABEL tarnboot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AndroidBootImgTest.cpp
          ${CMAKE_SOURCE_DIR}/hostfw/BootOptions.cpp
          ${CMAKE_SOURCE_DIR}/hostfw/storage/AndroidDisk.cpp
  LIBS tarnboot hostfw_storage hostfw_platform hostfw fdt)
