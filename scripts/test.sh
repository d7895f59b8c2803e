#!/usr/bin/env bash
# Installs what is missing, builds the program and runs every test: unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, black-box HTTP tests, browser tests.
# Exits non-zero on any failure.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

NEED_NODE=1 install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
install_node_modules
build_release

log "building the unit tests (ASan + UBSan)"
configure_and_build "$ASAN_DIR" -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_TESTS=ON -DTOLVANE_SANITIZE=ON

log "unit tests"
(cd "$ASAN_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 300)

log "black-box HTTP tests"
(cd "$ROOT" && TOLVANE_BIN="$BUILD_DIR/tolvane-studio" node --test tests/e2e/)

log "browser tests"
(cd "$ROOT" && TOLVANE_BIN="$BUILD_DIR/tolvane-studio" node --test tests/browser/)

log "all tests passed"
