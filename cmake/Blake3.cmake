# The official BLAKE3 C implementation, which Debian ships as source in
# librust-blake3-dev; built here as a static library with its x86-64 SIMD
# paths, whose assembly comes in one flavour per calling convention.
include_guard(GLOBAL)

# The newest version Debian installed, should there be several.
file(GLOB blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
set(blake3_dir "")
set(blake3_version "")
foreach(dir IN LISTS blake3_dirs)
  if(dir MATCHES "/blake3-([^/]+)/c$" AND EXISTS "${dir}/blake3.h")
    if(blake3_version STREQUAL "" OR CMAKE_MATCH_1 VERSION_GREATER blake3_version)
      set(blake3_version "${CMAKE_MATCH_1}")
      set(blake3_dir "${dir}")
    endif()
  endif()
endforeach()
if(blake3_dir STREQUAL "")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()

if(WIN32)
  set(blake3_asm_flavour windows_gnu)
else()
  set(blake3_asm_flavour unix)
endif()
add_library(blake3 STATIC
  ${blake3_dir}/blake3.c
  ${blake3_dir}/blake3_dispatch.c
  ${blake3_dir}/blake3_portable.c
  ${blake3_dir}/blake3_sse2_x86-64_${blake3_asm_flavour}.S
  ${blake3_dir}/blake3_sse41_x86-64_${blake3_asm_flavour}.S
  ${blake3_dir}/blake3_avx2_x86-64_${blake3_asm_flavour}.S
  ${blake3_dir}/blake3_avx512_x86-64_${blake3_asm_flavour}.S)
target_include_directories(blake3 SYSTEM PUBLIC ${blake3_dir})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(blake3 PRIVATE -O3 -w)
