# Network download (DHCP and TFTP); included by tarnboot/CMakeLists.txt
# after the tarnboot library is defined.
set(TARNBOOT_TFTP_BUFFER_CEILING "0x20000000" CACHE STRING
  "Largest TFTP download buffer of the boot application, in bytes")
target_sources(tarnboot PRIVATE ${CMAKE_CURRENT_LIST_DIR}/TftpLoader.cpp)
target_compile_definitions(tarnboot PUBLIC TARNBOOT_TFTP_BUFFER_CEILING=${TARNBOOT_TFTP_BUFFER_CEILING})
target_link_libraries(tarnboot PUBLIC netlib_servicechild)
