# Android boot images and boot options; included by tarnboot/CMakeLists.txt
# after the tarnboot library is defined. The published tree is edited with
# libfdt (the host's, or the arm64 build's imported target).
target_sources(tarnboot PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AndroidBootImg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BdsLoadOption.cpp)
if(RAVO_TARGET STREQUAL "host" OR TARGET fdt)
  target_link_libraries(tarnboot PUBLIC fdt)
endif()
