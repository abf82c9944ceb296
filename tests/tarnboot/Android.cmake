# Android boot images and boot options on the simulator; images are built
# with mkbootimg at run time. The simulator's helper that writes boot
# options is compiled in here, the only test that uses it.
ravo_add_gtest(tarnboot_android_test LABEL tarnboot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AndroidBootImgTest.cpp
          ${CMAKE_SOURCE_DIR}/hostfw/BootOptions.cpp
  LIBS tarnboot tarnboot_test_files hostfw_storage hostfw_platform hostfw fdt)
