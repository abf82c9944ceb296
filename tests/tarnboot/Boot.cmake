# Device-tree preparation and kernel start on the simulator; included by
# tests/tarnboot/CMakeLists.txt.
ravo_add_gtest(tarnboot_fdt_test LABEL tarnboot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FdtTest.cpp
  LIBS tarnboot hostfw_platform hostfw fdt)
ravo_add_gtest(tarnboot_linux_starter_test LABEL tarnboot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinuxStarterTest.cpp
  LIBS tarnboot hostfw_platform hostfw fdt)
# The trees of the tests are written as source text and read back through
# the device-tree compiler.
find_program(RAVO_DTC dtc REQUIRED)
target_compile_definitions(tarnboot_fdt_test PRIVATE RAVO_DTC="${RAVO_DTC}")
target_compile_definitions(tarnboot_linux_starter_test PRIVATE RAVO_DTC="${RAVO_DTC}")
# The secondary-core stub is checked by disassembling it.
find_program(RAVO_LLVM_MC NAMES llvm-mc llvm-mc-14 REQUIRED)
target_compile_definitions(tarnboot_linux_starter_test PRIVATE RAVO_LLVM_MC="${RAVO_LLVM_MC}")
