# Compile settings shared by every target of the project.

add_compile_options(-Wall -Wextra)
if(TAVORIN_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12's inliner at -O3 (the Release build type) reports overlapping,
# overflowing or uninitialised copies inside libstdc++'s string and vector
# code that cannot happen; the same code is clean at -O2 and with later GCC.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options("$<$<CONFIG:Release>:-Wno-restrict;-Wno-array-bounds;-Wno-stringop-overread;-Wno-maybe-uninitialized>")
endif()

if(TAVORIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TAVORIN_FUZZ)
  # Everything is instrumented for coverage and memory errors, so that the
  # fuzzers see into the libraries they drive; only the targets link libFuzzer.
  # clang 14 cannot assemble the function-type checks of split coroutines, so
  # that one check is off.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TAVORIN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Asio's handler completion uses std::atomic_thread_fence, which GCC warns
  # ThreadSanitizer does not model; its scheduler synchronises through
  # mutexes, which it does.
  add_compile_options(-Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Shared libraries export only what is marked for export.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

if(NOT WIN32)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# tavorin_add_gtest(NAME SOURCES... [LIBS libs...] [LABELS labels...])
# A GoogleTest program whose cases ctest runs one by one. In the Windows
# build the whole program is one test under Wine (starting Wine per case
# would cost more than the cases), linked statically like the deliverables.
function(tavorin_add_gtest name)
  cmake_parse_arguments(arg "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${arg_LIBS})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  if(WIN32)
    target_link_options(${name} PRIVATE -static)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "wine;${arg_LABELS}" RUN_SERIAL TRUE)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${arg_LABELS}")
endfunction()
