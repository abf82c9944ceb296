# Product code is freestanding C++: no exceptions, no RTTI, no standard
# library, no global constructors. The same flags hold on both targets.
set(RAVO_PRODUCT_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc++
  -fno-stack-protector
  -Wall -Wextra -Werror -Wglobal-constructors -Wno-unused-parameter)

# On the host, unwind tables let the simulator's leak report walk through product frames.
if(RAVO_TARGET STREQUAL "host")
  list(APPEND RAVO_PRODUCT_FLAGS -fasynchronous-unwind-tables)
endif()

if(RAVO_TARGET STREQUAL "aarch64")
  list(APPEND RAVO_PRODUCT_FLAGS -fpie -fshort-wchar -mstrict-align -mgeneral-regs-only -fno-builtin)
endif()

# ravo_product_library(NAME SOURCES...): a static library of product code.
function(ravo_product_library Name)
  add_library(${Name} STATIC ${ARGN})
  target_compile_options(${Name} PRIVATE ${RAVO_PRODUCT_FLAGS})
  target_include_directories(${Name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()
