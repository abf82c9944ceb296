# Cross build of the UEFI images: clang for aarch64, linked by ld.lld into a
# position-independent ELF that elf2pe turns into PE32+ (cmake/EfiImage.cmake).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_ASM_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(RAVO_TARGET "aarch64" CACHE STRING "" FORCE)

# No headers from the build machine's C library leak into the images: only
# the compiler's own (stddef.h, stdint.h, ...) and our arch/aarch64/libc.
# Separate sections let the linker drop what no image uses.
set(CMAKE_C_FLAGS_INIT "-nostdlibinc -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-nostdlibinc -ffunction-sections -fdata-sections")
set(CMAKE_ASM_FLAGS_INIT "-nostdlibinc")
