#!/usr/bin/env bash
# Installs what is missing, checks that overlay pages use nothing newer than Chromium 103, builds
# the program and runs every test: unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, a bounded fuzzing run of the multipart reader,
# black-box HTTP tests, browser tests (the overlay pages' also in Chromium 103), then the Windows
# program (cross-built with mingw-w64) against the same black-box tests under wine.
# Exits non-zero on any failure. TOLVANE_SKIP_WINDOWS=1 leaves the Windows half out (for quick
# local runs; CI runs everything).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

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

log "fuzzing the multipart reader (45 s)"
configure_and_build "$FUZZ_DIR" -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
fuzz_corpus=$(mktemp -d)
if ! "$FUZZ_DIR/multipart_fuzz" -max_total_time=45 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$FUZZ_DIR/" "$fuzz_corpus" "$ROOT/tests/fuzz/multipart_corpus" >"$FUZZ_DIR/fuzz.log" 2>&1; then
    tail -n 60 "$FUZZ_DIR/fuzz.log"
    rm -rf "$fuzz_corpus"
    echo "the multipart fuzz target failed; the input that broke it is in $FUZZ_DIR/" >&2
    exit 1
fi
grep -E '^(Done|stat::(number_of_executed_units|new_units_added))' "$FUZZ_DIR/fuzz.log" || true
rm -rf "$fuzz_corpus"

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
    (cd "$ROOT" && TOLVANE_RUNNER=wine TOLVANE_BIN="$WIN_DIR/tolvane-studio.exe" timeout 1200 node --test tests/e2e/)
    wineserver -k || true
fi

log "all tests passed"
