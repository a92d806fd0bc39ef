# How each dependency of the Windows build is cross-built, one function per
# step. Sourced by sync-deps.sh, which runs each step in its own subshell in
# the step's unpacked source directory with these set:
#   host       the mingw-w64 target triplet
#   prefix     where the libraries will live (the cache directory)
#   destdir    the staging root: files are installed into $destdir$prefix
#   stage      $destdir$prefix, where later steps find the earlier ones
#   jobs       parallel jobs for make and ninja
#   toolchain  a CMake toolchain file for the mingw-w64 compilers
# and CC, CXX, CPPFLAGS, LDFLAGS and PKG_CONFIG_* pointing at the stage.

# Static libraries only: the Windows deliverables carry everything they use.
cross_build() {
  ./configure --host="$host" --prefix="$prefix" --enable-static --disable-shared "$@"
  make -j"$jobs"
  make install DESTDIR="$destdir"
  # libtool archives name the final prefix, where nothing is yet; without
  # them later steps link the static libraries found through LDFLAGS.
  find "$stage/lib" -name '*.la' -delete
}

# cmake_cross_build SOURCE-DIR [CMake options...]
cmake_cross_build() {
  local source="$1"; shift
  cmake -S "$source" -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
  cmake --build build -j "$jobs"
  DESTDIR="$destdir" cmake --install build
}

# Debian's patches change configure.ac or Makefile.am for most of these, and
# some tarballs lack configure altogether, so Debian regenerates the build
# system (dh_autoreconf); so do we, where the package needs it.
recipe_gmp() {
  autoreconf -fi
  cross_build
}

recipe_nettle() {
  cross_build --disable-documentation
}

recipe_libtasn1() {
  cross_build --disable-doc
}

recipe_gnutls() {
  # As Debian's rules do: drop the gettext macros autopoint replaces, and
  # skip gtk-doc, which a build without documentation does not need.
  rm -f $(grep -rl gettext-0.20 m4/)
  GTKDOCIZE=true autoreconf -fi
  cross_build --with-included-unistring --without-p11-kit --without-idn \
    --without-brotli --without-zstd --without-zlib --without-tpm --without-tpm2 \
    --disable-libdane --disable-tools --disable-doc --disable-tests \
    --disable-cxx --disable-guile --disable-nls
  # The header declares the library's variables (gnutls_free, gnutls_malloc
  # and the like) dllimport on Windows, for a DLL that this static build
  # does not make: a program using them would look for __imp_gnutls_free.
  local header="$stage/include/gnutls/gnutls.h"
  sed -i 's/^# define _SYM_EXPORT __declspec(dllimport)$/# define _SYM_EXPORT/' "$header"
  ! grep -q dllimport "$header"
}

# Built as the static library its consumers take it for: without
# NGTCP2_STATICLIB its objects mark every function for export, and a DLL
# linking them (tavorin_sync.dll) would export all of ngtcp2.
recipe_ngtcp2() {
  autoreconf -fi
  CPPFLAGS="$CPPFLAGS -DNGTCP2_STATICLIB" cross_build --with-gnutls --without-openssl --enable-lib-only
}

recipe_libsodium() {
  autoreconf -fi
  cross_build
}

# c-ares with CMake: its configure script spends minutes probing the argument
# types of the socket functions one compile at a time, which CMake sets for
# Windows directly. Debian's fix for CVE-2023-31130 names INADDRSZ, which
# glibc defines but Windows does not; it is NS_INADDRSZ, the size of an IPv4
# address.
recipe_c_ares() {
  CFLAGS="-DINADDRSZ=NS_INADDRSZ" cmake_cross_build . \
    -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
}

# GoogleTest from the sources Debian's googletest package installs.
recipe_googletest() {
  cmake_cross_build /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}
