# The sync library's dependencies in the Windows build, under the names its
# targets link on every platform:
#   tavorin::sodium        libsodium
#   tavorin::ngtcp2        ngtcp2 with its GnuTLS crypto helper
#   tavorin::gnutls        GnuTLS with nettle, hogweed, gmp and libtasn1
#   tavorin::cares         c-ares
#   tavorin::json          nlohmann-json's headers
#   tavorin::asio_headers  standalone Asio's headers and the Winsock libraries
#   GTest::gtest GTest::gtest_main GTest::gmock GTest::gmock_main
# The libraries are static mingw-w64 builds in TAVORIN_WINDOWS_DEPS_DIR,
# which scripts/deps/windows/sync-deps.sh makes and prints (make windows
# passes it). Each target carries the definitions that select the static
# library in its headers and the Windows system libraries it calls.
include_guard(GLOBAL)

set(TAVORIN_WINDOWS_DEPS_DIR "" CACHE PATH
    "Static mingw-w64 libraries built by scripts/deps/windows/sync-deps.sh")
if(NOT EXISTS "${TAVORIN_WINDOWS_DEPS_DIR}/manifest.txt")
  message(FATAL_ERROR "TAVORIN_WINDOWS_DEPS_DIR ('${TAVORIN_WINDOWS_DEPS_DIR}') holds no Windows "
    "dependencies: run make windows, or pass the directory scripts/deps/windows/sync-deps.sh prints")
endif()

# tavorin_windows_static_library(TARGET FILE [LINKS items...] [DEFINES definitions...])
function(tavorin_windows_static_library target file)
  cmake_parse_arguments(arg "" "" "LINKS;DEFINES" ${ARGN})
  set(path "${TAVORIN_WINDOWS_DEPS_DIR}/lib/${file}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing: rebuild the Windows dependencies")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${path}"
    INTERFACE_INCLUDE_DIRECTORIES "${TAVORIN_WINDOWS_DEPS_DIR}/include"
    INTERFACE_LINK_LIBRARIES "${arg_LINKS}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}")
endfunction()

# Static libraries list what they use after themselves, in link order.
tavorin_windows_static_library(tavorin_windows_gmp libgmp.a)
tavorin_windows_static_library(tavorin_windows_nettle libnettle.a)
tavorin_windows_static_library(tavorin_windows_hogweed libhogweed.a
  LINKS tavorin_windows_nettle tavorin_windows_gmp)
tavorin_windows_static_library(tavorin_windows_tasn1 libtasn1.a DEFINES ASN1_STATIC)
tavorin_windows_static_library(tavorin::gnutls libgnutls.a
  LINKS tavorin_windows_hogweed tavorin_windows_nettle tavorin_windows_gmp tavorin_windows_tasn1
        crypt32 ws2_32 ncrypt bcrypt advapi32 atomic)
tavorin_windows_static_library(tavorin_windows_ngtcp2_core libngtcp2.a DEFINES NGTCP2_STATICLIB)
tavorin_windows_static_library(tavorin::ngtcp2 libngtcp2_crypto_gnutls.a
  LINKS tavorin_windows_ngtcp2_core tavorin::gnutls DEFINES NGTCP2_STATICLIB)
tavorin_windows_static_library(tavorin::sodium libsodium.a LINKS advapi32 DEFINES SODIUM_STATIC)
tavorin_windows_static_library(tavorin::cares libcares.a
  LINKS ws2_32 advapi32 iphlpapi DEFINES CARES_STATICLIB)

# GoogleTest's own package description, as its build installed it; set
# each time, since the cached location would outlive a change of directory.
set(GTest_DIR "${TAVORIN_WINDOWS_DEPS_DIR}/lib/cmake/GTest" CACHE PATH
    "GoogleTest's package in the Windows dependencies" FORCE)
find_package(GTest 1.12 CONFIG REQUIRED NO_DEFAULT_PATH)

# Header-only libraries from Debian's packages. mingw-w64 must not search
# /usr/include itself (it would take glibc's headers), so each gets a
# directory of its own in the build tree that links to just its headers.
# tavorin_windows_header_library(TARGET DIR HEADERS names... [LINKS items...] [DEFINES definitions...])
function(tavorin_windows_header_library target dir)
  cmake_parse_arguments(arg "" "" "HEADERS;LINKS;DEFINES" ${ARGN})
  set(include_dir "${CMAKE_BINARY_DIR}/windows-headers/${dir}")
  file(MAKE_DIRECTORY "${include_dir}")
  foreach(header IN LISTS arg_HEADERS)
    if(NOT EXISTS "/usr/include/${header}")
      message(FATAL_ERROR "/usr/include/${header} is missing: run scripts/deps.sh")
    endif()
    file(CREATE_LINK "/usr/include/${header}" "${include_dir}/${header}" SYMBOLIC)
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${include_dir}"
    INTERFACE_LINK_LIBRARIES "${arg_LINKS}"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}")
endfunction()

tavorin_windows_header_library(tavorin::json json HEADERS nlohmann)
# Asio's Windows backend needs Winsock, and it wants the Windows version
# before any Windows header has set mingw-w64's default (Windows 10 as well).
tavorin_windows_header_library(tavorin::asio_headers asio HEADERS asio.hpp asio
  LINKS ws2_32 mswsock DEFINES _WIN32_WINNT=0x0A00)
