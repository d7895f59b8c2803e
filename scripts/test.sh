#!/usr/bin/env bash
# Installs what is missing, checks that overlay pages use nothing newer than Chromium 103, builds
# the program and runs every test: unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, bounded fuzzing runs (20 s each, libFuzzer with
# ASan + UBSan) of every parser of outside bytes (the HTTP request head, the WebSocket frame reader,
# the JSON reader, the TikTok, Twitch and Kick message decoders, pack entry names and the multipart
# reader), black-box HTTP tests, browser tests (the overlay pages' also in Chromium 103), then the
# Windows program (cross-built with mingw-w64) against the same black-box tests under wine, and the
# Windows release (installer, portable zip) installed, started and removed under wine.
# Exits non-zero on any failure. TOLVANE_SKIP_WINDOWS=1 leaves the Windows half out (for quick
# local runs; CI runs everything).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

# Fuzz targets: name, longest input and memory cap (MiB) of each; every one runs FUZZ_SECONDS from
# the same random seed, so that a run here explores what the last one did (and more with time).
FUZZ_SECONDS="${TOLVANE_FUZZ_SECONDS:-20}"
FUZZ_TARGETS=("http_head 8192 1024" "ws_frame 4096 1024" "json 16384 1024" "tiktok_message 8192 1024"
              "twitch_message 8192 1024" "kick_message 8192 1024" "zip_names 4096 1024" "multipart 4096 2048")

NEED_NODE=1 install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
install_node_modules

log "overlay pages and the overlay runtime against Chromium 103 (OBS 30's browser source)"
(cd "$ROOT" && npx --no-install eslint --max-warnings 0 web/sdk web/overlays &&
    npx --no-install stylelint --allow-empty-input "web/overlays/**/*.{html,css}" "web/fonts/*.css")

build_release

log "building the unit tests (ASan + UBSan)"
configure_and_build "$ASAN_DIR" -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_TESTS=ON -DTOLVANE_SANITIZE=ON

log "unit tests"
(cd "$ASAN_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 300)

log "fuzzing the parsers of outside bytes (${#FUZZ_TARGETS[@]} targets, ${FUZZ_SECONDS} s each)"
# A fuzz build folder made with another compiler is made afresh.
grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' "$FUZZ_DIR/CMakeCache.txt" 2>/dev/null || rm -rf "$FUZZ_DIR"
configure_and_build "$FUZZ_DIR" -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16
for entry in "${FUZZ_TARGETS[@]}"; do
    read -r name max_len rss_mb <<<"$entry"
    fuzz_corpus=$(mktemp -d)
    if ! "$FUZZ_DIR/${name}_fuzz" -max_total_time="$FUZZ_SECONDS" -max_len="$max_len" -rss_limit_mb="$rss_mb" \
            -timeout=10 -seed=1 -print_final_stats=1 -artifact_prefix="$FUZZ_DIR/$name-" \
            "$fuzz_corpus" "$ROOT/tests/fuzz/${name}_corpus" >"$FUZZ_DIR/$name.log" 2>&1; then
        tail -n 60 "$FUZZ_DIR/$name.log"
        rm -rf "$fuzz_corpus"
        echo "the $name fuzz target failed; the input that broke it is in $FUZZ_DIR/ (named $name-…)" >&2
        exit 1
    fi
    echo "$name: $(grep -E '^stat::number_of_executed_units' "$FUZZ_DIR/$name.log" | grep -oE '[0-9]+$') runs"
    rm -rf "$fuzz_corpus"
done

log "black-box HTTP tests"
(cd "$ROOT" && TOLVANE_BIN="$BUILD_DIR/tolvane-studio" node --test tests/e2e/)

log "browser tests"
(cd "$ROOT" && TOLVANE_BIN="$BUILD_DIR/tolvane-studio" node --test tests/browser/)

log "overlay browser tests in Chromium 103"
# OBS 30's browser source is Chromium 103: the overlay pages' tests run once more in that engine (from
# the npm package @sparticuz/chromium, unpacked on first use). The dashboard is not bound to it.
overlay_browser_tests=()
for name in overlay-pages overlay-runtime cricket-bar cricket-score field-positions follower-goal lower-third \
        phone-spin tickers nets; do
    overlay_browser_tests+=("tests/browser/$name.test.mjs")
done
(cd "$ROOT" && chromium103="$(node tests/browser/lib/chromium-103.mjs)" &&
    TOLVANE_CHROMIUM="$chromium103" TOLVANE_CHROMIUM_MAJOR=103 TOLVANE_BIN="$BUILD_DIR/tolvane-studio" \
        node --test "${overlay_browser_tests[@]}")

if [ "${TOLVANE_SKIP_WINDOWS:-0}" != 1 ]; then
    log "Windows build (dependencies are cached per machine)"
    timeout 3600 "$ROOT/scripts/build-windows-deps.sh" --with-wine >/dev/null
    timeout 1800 "$ROOT/scripts/build-windows.sh" "$WIN_DIR" >/dev/null

    log "black-box HTTP tests against the Windows program under wine"
    export WINEDEBUG=-all
    # One wine server for the whole run: starting it once saves seconds per program start.
    timeout 120 wineboot --init >/dev/null 2>&1 || true
    wineserver -p 300 2>/dev/null || true  # already running: it stays
    (cd "$ROOT" && TOLVANE_RUNNER=wine TOLVANE_BIN="$WIN_DIR/tolvane-studio.exe" timeout 2400 node --test tests/e2e/)
    wineserver -k || true

    log "the Windows release: notices, installer and portable zip, installed and removed under wine"
    TOLVANE_WIN_DEPS=$(timeout 3600 "$ROOT/scripts/build-windows-deps.sh" | tail -n 1) "$ROOT/scripts/make-notices.sh" --check
    release=$(TOLVANE_WIN_DIR="$WIN_DIR" timeout 1800 "$ROOT/scripts/make-release.sh" "$WIN_DIR/dist")
    # On a private X server: Windows always has a desktop, and the installer finds a running copy by
    # its notification-area window, which wine can only make with a display.
    (cd "$ROOT" && TOLVANE_BIN="$WIN_DIR/tolvane-studio.exe" TOLVANE_SETUP="$(sed -n 1p <<<"$release")" \
        TOLVANE_PORTABLE="$(sed -n 2p <<<"$release")" timeout 900 xvfb-run -a node --test tests/windows/)
fi

log "all tests passed"
