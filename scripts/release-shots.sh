#!/usr/bin/env bash
# Takes pictures of a release under wine for its release note: each page of the installer, the
# program running with its notification-area icon, the icon's menu, and the uninstaller.
#
# Usage: scripts/release-shots.sh <TolvaneStudio-<version>-Setup.exe> [output-dir]   (default: release-shots/)
# Runs everything in a fresh wine prefix on a private X server (Xvfb) with a wine desktop of
# 1280 x 800, steering the pages with xdotool. Not part of the tests: look at the pictures.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[[ $# -ge 1 ]] || { sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
setup=$(realpath "$1")
out=${2:-$ROOT/release-shots}
install_packages xvfb xdotool imagemagick
mkdir -p "$out"
out=$(cd "$out" && pwd)

readonly kWidth=1280 kHeight=800
work=$(mktemp -d)
export WINEPREFIX=$work/prefix HOME=$work/home WINEDEBUG=-all
# No menu entries on this machine; nothing opened in a browser on the host.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;winebrowser.exe=d;mscoree,mshtml="
export TOLVANE_OPENER=true TOLVANE_FOLDER_OPENER=true
mkdir -p "$HOME"

display=99
while [[ -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
export DISPLAY=:$display
Xvfb "$DISPLAY" -screen 0 ${kWidth}x${kHeight}x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
sleep 2

log "wine prefix"
wineboot --init >/dev/null 2>&1

shot() {  # name, seconds to wait first
  sleep "$2"
  import -window root "$out/$1.png"
  echo "$out/$1.png"
}
key() { xdotool key --clearmodifiers "$@"; }

log "installer pages"
wine explorer /desktop=release,${kWidth}x${kHeight} "$setup" >/dev/null 2>&1 &
shot 01-installer-welcome 12
key Return
shot 02-installer-components 3
key Return
shot 03-installer-folder 3
key Return
shot 04-installer-finish 12
# Finish with "Start Tolvane Studio" ticked starts the program.
key Return

log "the program and its notification-area icon"
shot 05-running 15
# The wine desktop's taskbar holds the notification area at its right end.
xdotool mousemove $((kWidth - ${TRAY_ICON_FROM_RIGHT:-14})) $((kHeight - ${TRAY_ICON_FROM_BOTTOM:-14}))
shot 06-tray-tooltip 3
xdotool click 3
shot 07-tray-menu 2
key Escape

log "uninstaller (with the program still running)"
user=$(id -un)  # wine names the profile folder after the Unix user
wine explorer /desktop=release,${kWidth}x${kHeight} \
  "C:\\users\\$user\\AppData\\Local\\Programs\\Tolvane Studio\\uninstall.exe" >/dev/null 2>&1 &
shot 08-uninstaller-confirm 12
key Return
# It closes the program, removes the files, then asks about the data folder (No is the default).
shot 09-uninstaller-keep-data 10
key Return
shot 10-uninstaller-done 4
key Return
sleep 2
