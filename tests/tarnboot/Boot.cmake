# Device-tree preparation, the kernel file and its placement, the checks
# before the point of no return and the kernel start on the simulator;
# included by tests/tarnboot/CMakeLists.txt.
ravo_add_gtest(tarnboot_fdt_test LABEL tarnboot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FdtTest.cpp
  LIBS tarnboot tarnboot_test_files hostfw_platform hostfw fdt)
ravo_add_gtest(tarnboot_kernel_image_test LABEL tarnboot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KernelImageTest.cpp
  LIBS tarnboot tarnboot_test_files hostfw_platform hostfw)
ravo_add_gtest(tarnboot_boot_layout_test LABEL tarnboot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BootLayoutTest.cpp
  LIBS tarnboot tarnboot_test_files hostfw_platform hostfw fdt)
ravo_add_gtest(tarnboot_linux_starter_test LABEL tarnboot
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinuxStarterTest.cpp
  LIBS tarnboot tarnboot_test_files hostfw_storage hostfw_platform hostfw fdt)
# The secondary-core stub is checked by disassembling it.
find_program(RAVO_LLVM_MC NAMES llvm-mc llvm-mc-14 REQUIRED)
target_compile_definitions(tarnboot_linux_starter_test PRIVATE RAVO_LLVM_MC="${RAVO_LLVM_MC}")
