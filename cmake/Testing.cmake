find_package(GTest REQUIRED)
include(GoogleTest)

# ravo_add_gtest(NAME LABEL label SOURCES ... LIBS ...): one test program
# whose cases CTest lists one by one under the area's label. A case that
# calls GTEST_SKIP() is reported by CTest as skipped. Parameterised cases
# are named by their parameter name or index, not by a dump of the
# parameter's bytes.
function(ravo_add_gtest Name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${Name} ${ARG_SOURCES})
  target_link_libraries(${Name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${Name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${Name} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter)
  gtest_discover_tests(${Name} NO_PRETTY_VALUES PROPERTIES LABELS ${ARG_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()
