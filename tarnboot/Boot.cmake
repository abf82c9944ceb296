# Device-tree preparation, the kernel file and its placement, the checks
# before the point of no return and the AArch64 kernel start; included by
# tarnboot/CMakeLists.txt after the tarnboot library is defined.
target_sources(tarnboot PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TarnbootFdt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MemoryMap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KernelImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GzipInflate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BootLayout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BoardDevices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AArch64/DeviceTreeBoot.cpp)

# One settings object per board profile (TarnbootSettings.h); an image
# links exactly one, and its name says which.
ravo_product_library(tarnboot_profile_default ${CMAKE_CURRENT_LIST_DIR}/TarnbootProfile.cpp)
ravo_product_library(tarnboot_profile_qemu_virt ${CMAKE_CURRENT_LIST_DIR}/TarnbootProfile.cpp)
target_compile_definitions(tarnboot_profile_qemu_virt PRIVATE TARNBOOT_PROFILE_QEMU_VIRT)

if(RAVO_TARGET STREQUAL "host")
  # The host's libfdt; the aarch64 build imports the arm64 one as `fdt`.
  if(NOT TARGET fdt)
    find_library(RAVO_HOST_LIBFDT NAMES fdt REQUIRED)
    find_path(RAVO_HOST_LIBFDT_INCLUDE libfdt.h REQUIRED)
    add_library(fdt UNKNOWN IMPORTED GLOBAL)
    set_target_properties(fdt PROPERTIES
      IMPORTED_LOCATION ${RAVO_HOST_LIBFDT}
      INTERFACE_INCLUDE_DIRECTORIES ${RAVO_HOST_LIBFDT_INCLUDE})
  endif()
  # Host tests see the delivered defaults and the hardware models.
  target_link_libraries(tarnboot PUBLIC fdt tarnboot_profile_default hostfw_platform)
else()
  # The real hardware access (arch/aarch64); the image adds its profile.
  ravo_product_library(tarnboot_hardware ${CMAKE_SOURCE_DIR}/arch/aarch64/Hardware.cpp)
  target_sources(tarnboot_hardware PRIVATE ${CMAKE_SOURCE_DIR}/arch/aarch64/CacheMmu.S)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/arch/aarch64/CacheMmu.S PROPERTIES
    COMPILE_OPTIONS "-Wno-unused-command-line-argument")
  target_link_libraries(tarnboot PUBLIC fdt tarnboot_hardware)
endif()

# gzip-compressed kernels are inflated with libdeflate: the host's
# (libdeflate-dev) or, for the images, the distribution's arm64 archive
# (scripts/setup.d/12-arm64-deflate) with the C calls it makes.
if(RAVO_TARGET STREQUAL "host")
  find_library(RAVO_HOST_LIBDEFLATE NAMES deflate REQUIRED)
  find_path(RAVO_HOST_LIBDEFLATE_INCLUDE libdeflate.h REQUIRED)
  add_library(libdeflate UNKNOWN IMPORTED GLOBAL)
  set_target_properties(libdeflate PROPERTIES
    IMPORTED_LOCATION ${RAVO_HOST_LIBDEFLATE}
    INTERFACE_INCLUDE_DIRECTORIES ${RAVO_HOST_LIBDEFLATE_INCLUDE})
else()
  set(RAVO_ARM64_LIBDEFLATE ${CMAKE_SOURCE_DIR}/build/deps/arm64-libdeflate/usr)
  if(NOT EXISTS ${RAVO_ARM64_LIBDEFLATE}/lib/aarch64-linux-gnu/libdeflate.a)
    message(FATAL_ERROR "libdeflate for arm64 is missing: run scripts/setup")
  endif()
  add_library(libdeflate STATIC IMPORTED GLOBAL)
  set_target_properties(libdeflate PROPERTIES
    IMPORTED_LOCATION ${RAVO_ARM64_LIBDEFLATE}/lib/aarch64-linux-gnu/libdeflate.a
    INTERFACE_INCLUDE_DIRECTORIES ${RAVO_ARM64_LIBDEFLATE}/include)
  ravo_product_library(deflate_support ${CMAKE_SOURCE_DIR}/arch/aarch64/DeflateSupport.cpp)
  target_link_libraries(deflate_support PUBLIC runtime)
  target_link_libraries(libdeflate INTERFACE deflate_support)
endif()
target_link_libraries(tarnboot PUBLIC libdeflate)
