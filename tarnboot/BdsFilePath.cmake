# Device-path resolution and file loaders; included by tarnboot/CMakeLists.txt
# after the tarnboot library is defined.
target_sources(tarnboot PRIVATE ${CMAKE_CURRENT_LIST_DIR}/BdsFilePath.cpp)
