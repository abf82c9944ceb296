# UEFI images for AArch64: ld.lld links a position-independent ELF with our
# linker script and entry code (arch/aarch64/), elf2pe converts it to PE32+.
#
#   ravo_efi_image(NAME <Name> SUBSYSTEM <application|boot_service_driver>
#                  ENTRY <function> [SOURCES <files...>]
#                  [LIBS <static libraries...>])
#
# writes ${CMAKE_BINARY_DIR}/<Name>.efi (build/aarch64/<Name>.efi). <function>
# is a global C++ function
#   EFI_STATUS EFIAPI <function>(EFI_HANDLE, EFI_SYSTEM_TABLE *)
# that calls RuntimeInitialize() first. The runtime (which also holds the C
# library functions and stack check that libfdt needs) is always linked; the
# linked ELF stays beside the image as <Name>.elf, with a link map <Name>.map.
#
# Also defines the imported target `fdt` (libfdt for arm64 with its headers)
# when scripts/setup has fetched it.
include_guard(GLOBAL)

set(RAVO_EFI_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/arch/aarch64/Image.lds)
set(RAVO_EFI_ENTRY_TEMPLATE ${CMAKE_SOURCE_DIR}/arch/aarch64/ImageEntry.cpp.in)

# elf2pe runs on the build machine, so it is compiled here with the host
# compiler (clang++ without a target is the host's), independent of the host
# configuration.
find_program(RAVO_HOST_CXX NAMES clang++ c++ g++ REQUIRED)
set(RAVO_ELF2PE ${CMAKE_BINARY_DIR}/host-tools/elf2pe)
set(_ravo_elf2pe_sources
  ${CMAKE_SOURCE_DIR}/tools/elf2pe/Main.cpp
  ${CMAKE_SOURCE_DIR}/tools/elf2pe/Elf2Pe.cpp)
add_custom_command(OUTPUT ${RAVO_ELF2PE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
  COMMAND ${RAVO_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -Werror -o ${RAVO_ELF2PE} ${_ravo_elf2pe_sources}
  DEPENDS ${_ravo_elf2pe_sources} ${CMAKE_SOURCE_DIR}/tools/elf2pe/Elf2Pe.h
  COMMENT "Building host tool elf2pe"
  VERBATIM)
add_custom_target(ravo_elf2pe DEPENDS ${RAVO_ELF2PE})

# libfdt from the distribution's arm64 package, unpacked by
# scripts/setup.d/10-arm64-libfdt. Its headers include <string.h> and
# <stdlib.h>: arch/aarch64/libc declares what runtime/Libc.cpp defines.
set(RAVO_LIBFDT_ROOT ${CMAKE_SOURCE_DIR}/build/deps/arm64-libfdt/usr)
if(EXISTS ${RAVO_LIBFDT_ROOT}/lib/aarch64-linux-gnu/libfdt.a AND NOT TARGET fdt)
  add_library(fdt STATIC IMPORTED GLOBAL)
  set_target_properties(fdt PROPERTIES
    IMPORTED_LOCATION ${RAVO_LIBFDT_ROOT}/lib/aarch64-linux-gnu/libfdt.a
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_SOURCE_DIR}/arch/aarch64/libc;${RAVO_LIBFDT_ROOT}/include")
endif()

function(ravo_efi_image)
  cmake_parse_arguments(ARG "" "NAME;SUBSYSTEM;ENTRY" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_ENTRY OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ravo_efi_image: NAME and ENTRY are required (got ${ARGN})")
  endif()
  if(NOT ARG_SUBSYSTEM MATCHES "^(application|boot_service_driver|runtime_driver)$")
    message(FATAL_ERROR "ravo_efi_image(${ARG_NAME}): SUBSYSTEM must be application or boot_service_driver")
  endif()

  set(RAVO_IMAGE_NAME ${ARG_NAME})
  set(RAVO_IMAGE_ENTRY ${ARG_ENTRY})
  set(Entry ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}Entry.cpp)
  configure_file(${RAVO_EFI_ENTRY_TEMPLATE} ${Entry} @ONLY)

  set(Elf ${ARG_NAME}_elf)
  add_executable(${Elf} ${Entry} ${ARG_SOURCES})
  set_target_properties(${Elf} PROPERTIES
    OUTPUT_NAME ${ARG_NAME}.elf
    SUFFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${RAVO_EFI_LINKER_SCRIPT})
  target_compile_options(${Elf} PRIVATE ${RAVO_PRODUCT_FLAGS})
  target_include_directories(${Elf} PRIVATE ${CMAKE_SOURCE_DIR})
  # lld resolves symbols across all archives whatever their order.
  target_link_libraries(${Elf} PRIVATE ${ARG_LIBS} runtime)
  target_link_options(${Elf} PRIVATE
    -nostdlib -static-pie -fuse-ld=lld -Wno-unused-command-line-argument
    -Wl,-T,${RAVO_EFI_LINKER_SCRIPT}
    -Wl,--no-undefined -Wl,-z,norelro -Wl,-z,max-page-size=4096
    -Wl,--hash-style=sysv -Wl,--build-id=none -Wl,--gc-sections
    -Wl,--fatal-warnings
    -Wl,-Map,${CMAKE_BINARY_DIR}/${ARG_NAME}.map)

  set(Efi ${CMAKE_BINARY_DIR}/${ARG_NAME}.efi)
  add_custom_command(OUTPUT ${Efi}
    COMMAND ${RAVO_ELF2PE} --subsystem ${ARG_SUBSYSTEM} $<TARGET_FILE:${Elf}> ${Efi}
    DEPENDS ${Elf} ${RAVO_ELF2PE}
    COMMENT "Converting ${ARG_NAME}.elf to ${ARG_NAME}.efi"
    VERBATIM)
  add_custom_target(${ARG_NAME}_efi ALL DEPENDS ${Efi})
  add_dependencies(${ARG_NAME}_efi ravo_elf2pe)
endfunction()
