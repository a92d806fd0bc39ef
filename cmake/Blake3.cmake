# The official BLAKE3 C implementation, which Debian ships as source in
# librust-blake3-dev; built here as a static library with its x86-64 SIMD paths.
file(GLOB TAVORIN_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT TAVORIN_BLAKE3_DIRS)
list(GET TAVORIN_BLAKE3_DIRS -1 blake3_dir)
if(NOT EXISTS "${blake3_dir}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
add_library(blake3 STATIC
  ${blake3_dir}/blake3.c
  ${blake3_dir}/blake3_dispatch.c
  ${blake3_dir}/blake3_portable.c
  ${blake3_dir}/blake3_sse2_x86-64_unix.S
  ${blake3_dir}/blake3_sse41_x86-64_unix.S
  ${blake3_dir}/blake3_avx2_x86-64_unix.S
  ${blake3_dir}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${blake3_dir})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(blake3 PRIVATE -O3 -w)
