#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it. Arguments go to the program
# (for example: scripts/run.sh --port 3000 --no-browser).
set -euo pipefail
source "$(dirname "$0")/lib.sh"

install_packages "${BUILD_PACKAGES[@]}"
build_release
log "starting $BUILD_DIR/tolvane-studio"
exec "$BUILD_DIR/tolvane-studio" "$@"
