# Device-tree preparation and the AArch64 kernel start; included by
# tarnboot/CMakeLists.txt after the tarnboot library is defined (it replaces
# the placeholder AArch64/LinuxStarterPending.cpp).
target_sources(tarnboot PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TarnbootFdt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AArch64/LinuxStarterImpl.cpp)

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
