# The sync library's dependencies as targets of one set of names, whatever
# the platform provides them:
#   tavorin::sodium  tavorin::ngtcp2  tavorin::gnutls  tavorin::cares
#   tavorin::json    tavorin::asio_headers   blake3 (Blake3.cmake)
# and tavorin_asio, Asio as the project uses it. Linux takes Debian's
# packages; the Windows cross build takes the static libraries that
# scripts/deps/windows builds (WindowsSyncDeps.cmake).
find_package(Threads REQUIRED)
if(WIN32)
  include(WindowsSyncDeps)
else()
  find_package(PkgConfig REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
  pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
  pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
  foreach(dep sodium ngtcp2 gnutls cares)
    string(TOUPPER ${dep} prefix)
    add_library(tavorin::${dep} INTERFACE IMPORTED)
    target_link_libraries(tavorin::${dep} INTERFACE PkgConfig::${prefix})
  endforeach()
  add_library(tavorin::json INTERFACE IMPORTED)
  target_link_libraries(tavorin::json INTERFACE nlohmann_json::nlohmann_json)
  # Asio's headers are in /usr/include with everything else.
  add_library(tavorin::asio_headers INTERFACE IMPORTED)
endif()
include(Blake3)

# Asio standalone, header-only, with C++20 coroutines.
add_library(tavorin_asio INTERFACE)
target_link_libraries(tavorin_asio INTERFACE tavorin::asio_headers Threads::Threads)
target_compile_definitions(tavorin_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  # Asio decides between aligned_alloc and operator new per translation unit,
  # depending on which standard header came first; units that disagree free
  # each other's handler memory the wrong way. One choice for everyone.
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(WIN32)
  # Windows 10 and later; Asio's IOCP backend needs the Winsock libraries.
  target_compile_definitions(tavorin_asio INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(tavorin_asio INTERFACE ws2_32 mswsock)
  # Likewise for its threads, mutexes and events: Asio takes the POSIX ones
  # when <pthread.h> (which the standard headers of a POSIX-threaded MinGW
  # include) came before its own headers, and the Windows ones otherwise.
  # Units that disagree lay out the same classes differently and write over
  # each other's memory. One choice for everyone: the toolchain's own.
  if(CMAKE_USE_PTHREADS_INIT)
    target_compile_definitions(tavorin_asio INTERFACE ASIO_HAS_PTHREADS)
  endif()
endif()
# GCC 12 with the sanitizers wrongly reports Asio's coroutine frames (sized
# operator new and delete of awaitable_frame_base) as mismatched.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tavorin_asio INTERFACE -Wno-mismatched-new-delete)
endif()
# Asio 1.22 looks for <experimental/coroutine> under clang; clang 14 with
# libstdc++ has the standard <coroutine>, which Asio uses once told so.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(tavorin_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
