# Shared steps of the set-up scripts: install what is missing, then build. Sourced, not run.
# Everything here is idempotent and quick when the machine already has it.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${TOLVANE_BUILD_DIR:-$ROOT/build}"
ASAN_DIR="${TOLVANE_ASAN_DIR:-$ROOT/build-asan}"
FUZZ_DIR="${TOLVANE_FUZZ_DIR:-$ROOT/build-fuzz}"
WIN_DIR="${TOLVANE_WIN_DIR:-$ROOT/build-win}"
JOBS="${JOBS:-$(nproc)}"

# Let ccache reuse objects across clones in other folders, precompiled header included.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"

log() { printf '\033[1m==> %s\033[0m\n' "$*"; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian packages needed to build and run the program.
BUILD_PACKAGES=(g++ cmake ninja-build ccache pkg-config libboost1.81-dev libssl-dev libzip-dev
                libcurl4-openssl-dev ca-certificates)
# Extra packages for the tests.
# clang 16 and its runtime libraries (libFuzzer among them) build the fuzz targets; curl sends the goal
# tests' webhook follow; ffmpeg makes the nets tests' video; zbar-tools reads back the QR codes the
# dashboard draws; nsis builds the Windows installer, tested under wine on an Xvfb display.
TEST_PACKAGES=(libgtest-dev chromium zip unzip libxml2-utils imagemagick openssl python3 clang-16 curl
               libclang-rt-16-dev ffmpeg zbar-tools nsis xvfb xauth)
# Extra packages for a Windows release (scripts/make-release.sh): the installer compiler, ImageMagick
# for the installer's picture, zip.
RELEASE_PACKAGES=(nsis imagemagick fonts-dejavu-core zip)

install_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    # Node.js 18 or newer runs the black-box and browser tests; Debian 12's own is fine.
    if [ "${NEED_NODE:-0}" = 1 ] && ! command -v node >/dev/null; then missing+=(nodejs npm); fi
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# npm packages of the test tools, installed again only when package-lock.json changes.
install_node_modules() {
    local stamp="$ROOT/node_modules/.lock-hash"
    local want
    want="$(sha256sum "$ROOT/package-lock.json" | cut -d' ' -f1)"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then return 0; fi
    log "installing npm packages"
    (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
    local dir="$1"; shift
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    fi
    cmake --build "$dir" -j "$JOBS"
}

build_release() {
    log "building the program"
    configure_and_build "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release
}
