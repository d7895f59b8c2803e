#!/usr/bin/env bash
# Builds the static Windows libraries that the mingw-w64 build links (OpenSSL, libcurl, libzip, and
# GoogleTest for the unit tests) from Debian's own sources into a per-machine cache, and prints the
# prefix as the last line of stdout (build output goes to stderr).
#
# Usage: scripts/build-windows-deps.sh [--with-wine] [--wine-only]
#   --with-wine   also install wine (wine, wine64, wine64-preloader) to run the .exe and its tests
#   --wine-only   only install wine, build nothing, print nothing on stdout
# Environment:
#   TOLVANE_WIN_DEPS_CACHE  cache root (default /var/cache/tolvane/windows-deps)
#   TOLVANE_WIN_DEPS_JOBS   parallel jobs for make/ninja (default 2)
#
# The prefix is <cache root>/<first 16 hex digits of this script's sha256>: any change to this
# script builds a fresh prefix. Everything is built in a temporary folder and installed into a
# staging folder beside the cache; only a complete, checked prefix is renamed into place.
set -euo pipefail

readonly kTriplet=x86_64-w64-mingw32
readonly kMingwRoot=/usr/${kTriplet}
readonly kStepTimeout=1800   # seconds for any single configure/build/install step
readonly kJobs=${TOLVANE_WIN_DEPS_JOBS:-2}
# Where the compiled-in OpenSSL paths point on a user's PC: folders only administrators can write,
# so nobody can plant a configuration, engine or CA file there.
readonly kOpenSslDir='C:\Program Files\Common Files\SSL'
readonly kEnginesDir='C:\Program Files\OpenSSL\lib\engines-3'
readonly kModulesDir='C:\Program Files\OpenSSL\lib\ossl-modules'

readonly kToolchainPackages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
                             dpkg-dev cmake ninja-build make perl xz-utils binutils-mingw-w64-x86-64
                             googletest)
readonly kWinePackages=(wine wine64 wine64-preloader)

log() { printf '[windows-deps] %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

with_wine=0
build_deps=1
for arg in "$@"; do
  case "$arg" in
    --with-wine) with_wine=1 ;;
    --wine-only) with_wine=1; build_deps=0 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    *) die "unknown argument: $arg" ;;
  esac
done

as_root() {
  if [[ $EUID -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

package_installed() {
  [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" == installed ]]
}

# Installs the packages that are missing; does nothing (and touches no network) when all are there.
ensure_packages() {
  local missing=() p
  for p in "$@"; do package_installed "$p" || missing+=("$p"); done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2; then
    # A stale package list is the usual cause: refresh it once and retry.
    as_root apt-get update -q >&2
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

ensure_packages "${kToolchainPackages[@]}"
if [[ $with_wine -eq 1 ]]; then
  ensure_packages "${kWinePackages[@]}"
fi
[[ $build_deps -eq 1 ]] || exit 0

script_path=$(readlink -f "${BASH_SOURCE[0]}")
key=$(sha256sum "$script_path" | cut -c1-16)
cache_root=${TOLVANE_WIN_DEPS_CACHE:-/var/cache/tolvane/windows-deps}
prefix=${cache_root}/${key}
readonly kStamp=.tolvane-deps-complete

if [[ -f "$prefix/$kStamp" ]]; then
  log "cached: $prefix"
  printf '%s\n' "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
# One build per cache root at a time; a second caller waits and then finds the prefix ready.
exec 9>"$cache_root/.lock"
flock 9
if [[ -f "$prefix/$kStamp" ]]; then
  log "cached: $prefix"
  printf '%s\n' "$prefix"
  exit 0
fi
[[ -e "$prefix" ]] && die "$prefix exists but is not complete; remove it and run again"

# With the lock held no other build is running: staging folders left by a killed run can go.
rm -rf "$cache_root"/.stage.*
work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-windows-deps.XXXXXX")
stage=$(mktemp -d "$cache_root/.stage.XXXXXX")
# The work folder stays after a failure, for its logs; the staging folder never does.
cleanup() {
  local rc=$?
  rm -rf "$stage"
  if [[ $rc -eq 0 ]]; then rm -rf "$work"; else log "build folder kept for inspection: $work"; fi
}
trap cleanup EXIT
dest=${stage}${prefix}   # what `make install DESTDIR=$stage` fills; renamed to $prefix at the end
started=$SECONDS

# Runs one step with its output in a log file; on failure shows the end of that log.
step() {
  local name=$1; shift
  local logfile="$work/log.$name"
  log "$name"
  if ! timeout "$kStepTimeout" "$@" >"$logfile" 2>&1; then
    tail -n 60 "$logfile" >&2
    die "step '$name' failed (full log was $logfile)"
  fi
}

# ---- sources ------------------------------------------------------------------------------------
# apt-get source needs deb-src entries. Rather than change the machine's apt configuration, use a
# private one: the deb-src twins of the Debian archives already configured, with their own lists.
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts"
{
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /Types:[ a-z-]*deb/ && /URIs:[^\n]*debian/ { sub(/Types:[ a-z-]*/, "Types: deb-src"); print }' "$f"
  done
} >"$apt_dir/debian.sources"
{
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
} | awk '$1 == "deb" && /debian/ { $1 = "deb-src"; print }' >"$apt_dir/parts/debian.list"
[[ -s "$apt_dir/debian.sources" || -s "$apt_dir/parts/debian.list" ]] ||
  die "no Debian archive found in /etc/apt to take sources from"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/debian.sources" -o "Dir::Etc::SourceParts=$apt_dir/parts"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
          -o "APT::Sandbox::User=root" -q)
step apt-sources apt-get "${apt_opts[@]}" update

src=$work/src
mkdir -p "$src"
declare -A version
fetch_source() {
  local pkg=$1
  version[$pkg]=$(apt-cache "${apt_opts[@]}" showsrc "$pkg" | awk '/^Version:/ { print $2 }' |
                  sort -V | tail -n 1)
  [[ -n "${version[$pkg]}" ]] || die "no source package $pkg"
  local upstream=${version[$pkg]#*:}
  upstream=${upstream%-*}
  log "source $pkg ${version[$pkg]}"
  mkdir -p "$src/$pkg.dl"
  if (cd "$src/$pkg.dl" && timeout 600 apt-get "${apt_opts[@]}" source --download-only "$pkg=${version[$pkg]}") \
       >"$work/log.fetch-$pkg" 2>&1; then
    dpkg-source --no-check -x "$src/$pkg.dl/"*.dsc "$src/$pkg" >"$work/log.unpack-$pkg" 2>&1 ||
      { tail -n 30 "$work/log.unpack-$pkg" >&2; die "unpacking $pkg failed"; }
    return 0
  fi
  # The security archive sometimes lacks a version's .dsc and Debian patches while its upstream
  # tarball (checked by apt against the signed index) is there: build that tarball as it is.
  local orig
  orig=$(compgen -G "$src/$pkg.dl/${pkg}_${upstream}.orig.tar.*" | grep -v '\.asc$' | head -n 1 || true)
  [[ -n "$orig" ]] || { tail -n 20 "$work/log.fetch-$pkg" >&2; die "could not fetch the source of $pkg"; }
  log "  Debian's packaging of $pkg ${version[$pkg]} is missing; using upstream $(basename "$orig")"
  mkdir -p "$src/$pkg"
  tar -xf "$orig" -C "$src/$pkg" --strip-components=1
  version[$pkg]="${upstream} (upstream tarball)"
}
fetch_source openssl
fetch_source curl
fetch_source libzip

# ---- toolchain for the CMake-built libraries ------------------------------------------------------
toolchain=$work/toolchain.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${kTriplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kTriplet}-g++-posix)
set(CMAKE_RC_COMPILER ${kTriplet}-windres)
set(CMAKE_FIND_ROOT_PATH ${kMingwRoot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
# __FILE__ in the libraries names source files relative to the work folder, not by this machine's path.
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_C_FLAGS="-ffile-prefix-map=$work/=" -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$work/="
              -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF
              -DZLIB_USE_STATIC_LIBS=ON -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

# ---- OpenSSL --------------------------------------------------------------------------------------
# Paths go to make, not to Configure: a drive-letter --openssldir is mangled on a Linux host. They
# end up inside C string literals through the shell, hence four backslashes for one.
win_path_for_make() { printf '%s' "${1//\\/\\\\\\\\}"; }
ossl_dirs=("OPENSSLDIR=$(win_path_for_make "$kOpenSslDir")"
           "ENGINESDIR=$(win_path_for_make "$kEnginesDir")"
           "MODULESDIR=$(win_path_for_make "$kModulesDir")")
ossl_env=(env CC=${kTriplet}-gcc-posix CXX=${kTriplet}-g++-posix AR=${kTriplet}-ar
          RANLIB=${kTriplet}-ranlib RC=${kTriplet}-windres NM=${kTriplet}-nm)
(
  cd "$src/openssl"
  step openssl-configure "${ossl_env[@]}" perl ./Configure mingw64 no-shared no-tests no-module \
    no-autoload-config --prefix="$prefix" --libdir=lib
  step openssl-build "${ossl_env[@]}" make -j"$kJobs" build_libs "${ossl_dirs[@]}"
  step openssl-install "${ossl_env[@]}" make install_dev DESTDIR="$stage" "${ossl_dirs[@]}"
)

# ---- libzip ---------------------------------------------------------------------------------------
step libzip-configure cmake -S "$src/libzip" -B "$work/build-libzip" "${cmake_common[@]}" \
  -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
step libzip-build cmake --build "$work/build-libzip" -j "$kJobs"
step libzip-install env DESTDIR="$stage" cmake --install "$work/build-libzip"

# ---- libcurl --------------------------------------------------------------------------------------
# HTTP(S) only over Schannel, which verifies against the Windows certificate store. No CA file or
# folder is compiled in: "auto" would bake in this machine's /etc/ssl paths.
step curl-configure cmake -S "$src/curl" -B "$work/build-curl" "${cmake_common[@]}" \
  -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_CA_BUNDLE=none \
  -DCURL_CA_PATH=none -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DENABLE_UNICODE=ON -DPICKY_COMPILER=OFF
step curl-build cmake --build "$work/build-curl" -j "$kJobs"
step curl-install env DESTDIR="$stage" cmake --install "$work/build-curl"

# ---- GoogleTest, for the Windows unit tests (run under wine) ---------------------------------------
# Debian's googletest package is the framework's source.
cp -r /usr/src/googletest "$src/googletest"
step gtest-configure cmake -S "$src/googletest" -B "$work/build-gtest" "${cmake_common[@]}" \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
step gtest-build cmake --build "$work/build-gtest" -j "$kJobs"
step gtest-install env DESTDIR="$stage" cmake --install "$work/build-gtest"

# ---- licences (the static .exe carries these libraries) ---------------------------------------------
mkdir -p "$dest/share/licenses"
install -D -m 644 "$src/openssl/LICENSE.txt" "$dest/share/licenses/openssl/LICENSE.txt"
install -D -m 644 "$src/curl/COPYING" "$dest/share/licenses/curl/COPYING"
install -D -m 644 "$src/libzip/LICENSE" "$dest/share/licenses/libzip/LICENSE"

# ---- checks before the prefix is published ------------------------------------------------------
for f in lib/libssl.a lib/libcrypto.a lib/libcurl.a lib/libzip.a include/openssl/ssl.h \
         include/curl/curl.h include/zip.h lib/cmake/libzip/libzip-config.cmake \
         lib/cmake/CURL/CURLConfig.cmake lib/libgtest.a lib/libgtest_main.a \
         lib/cmake/GTest/GTestConfig.cmake; do
  [[ -f "$dest/$f" ]] || die "missing after install: $f"
done
# No path of this machine may be compiled in: only the Windows folders above.
grep -qaF 'Common Files\SSL' "$dest/lib/libcrypto.a" || die "OPENSSLDIR is not the Windows folder"
for leak in "$work" /etc/ssl /usr/local/ssl; do
  for lib in "$dest"/lib/*.a; do
    if grep -qaF "$leak" "$lib"; then
      grep -aoF "$leak" "$lib" | head -n 3 >&2 || true
      strings -a "$lib" | grep -F "$leak" | head -n 5 >&2 || true
      die "a build-machine path ($leak) is compiled into $(basename "$lib")"
    fi
  done
done
# Everything links into one static program.
cat >"$work/linkcheck.c" <<'EOF'
#define CURL_STATICLIB
#define ZIP_STATIC
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zip.h>
int main(void) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  CURL* c = curl_easy_init();
  zip_error_t e;
  zip_error_init(&e);
  zip_source_t* s = zip_source_buffer_create(0, 0, 0, &e);
  zip_source_free(s);
  curl_easy_cleanup(c);
  SSL_CTX_free(ctx);
  return 0;
}
EOF
step link-check ${kTriplet}-gcc-posix -static -o "$work/linkcheck.exe" "$work/linkcheck.c" \
  -I"$dest/include" -L"$dest/lib" -lcurl -lzip -lssl -lcrypto -lz \
  -lbcrypt -lcrypt32 -ladvapi32 -lws2_32 -lgdi32 -lsecur32 -luser32

cat >"$dest/$kStamp" <<EOF
script-sha256: $(sha256sum "$script_path" | cut -d' ' -f1)
built: $(date -u +%Y-%m-%dT%H:%M:%SZ) in $((SECONDS - started)) s
compiler: $(${kTriplet}-gcc-posix --version | head -n 1)
openssl: ${version[openssl]}
curl: ${version[curl]}
libzip: ${version[libzip]}
googletest: $(dpkg-query -W -f='${Version}' googletest)
zlib: $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev) (libz-mingw-w64-dev, in ${kMingwRoot})
EOF
mv -T "$dest" "$prefix"
log "built $prefix in $((SECONDS - started)) s"
printf '%s\n' "$prefix"
