#!/usr/bin/env bash
# Builds a Windows release: the installer and the portable zip, from the sources as they are.
#
# Usage: scripts/make-release.sh [output-dir]    (default: dist/)
# Gives  <output-dir>/TolvaneStudio-<version>-Setup.exe    the per-user installer (NSIS, 64-bit)
#        <output-dir>/TolvaneStudio-<version>-portable.zip the program, README.txt, THIRD-PARTY-NOTICES.txt
#        <output-dir>/SHA256SUMS.txt
# Environment: TOLVANE_WIN_DIR (the Windows build folder, default build-win), TOLVANE_WIN_DEPS (see
# scripts/build-windows.sh).
#
# The notices file is made again from the build's sources first; when that changes
# web/ui/THIRD-PARTY-NOTICES.txt, commit it with the release.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

out=${1:-$ROOT/dist}
# Progress goes to stderr; stdout gets only the two files' paths, for scripts.
exec 3>&1 1>&2
install_packages "${RELEASE_PACKAGES[@]}"

log "Windows libraries"
deps=${TOLVANE_WIN_DEPS:-$("$ROOT/scripts/build-windows-deps.sh" | tail -n 1)}
export TOLVANE_WIN_DEPS=$deps

log "third-party notices"
"$ROOT/scripts/make-notices.sh" >/dev/null
if ! git -C "$ROOT" diff --quiet -- web/ui/THIRD-PARTY-NOTICES.txt 2>/dev/null; then
    echo "note: web/ui/THIRD-PARTY-NOTICES.txt changed; commit it with the release" >&2
fi

log "building tolvane-studio.exe"
"$ROOT/scripts/build-windows.sh" "$WIN_DIR" >/dev/null
exe=$WIN_DIR/tolvane-studio.exe
version=$(awk -F= '/^CMAKE_PROJECT_VERSION:/ { print $2 }' "$WIN_DIR/CMakeCache.txt")
[[ "$version" =~ ^[0-9]+\.[0-9]+$ ]] || { echo "no version in $WIN_DIR/CMakeCache.txt" >&2; exit 1; }
notices=$ROOT/web/ui/THIRD-PARTY-NOTICES.txt

mkdir -p "$out"
out=$(cd "$out" && pwd)
setup=$out/TolvaneStudio-$version-Setup.exe
zip=$out/TolvaneStudio-$version-portable.zip
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

log "installer"
# The picture beside the first and last pages: the program's icon on the logo tile's dark green.
convert -size 164x314 gradient:'#1b2b16-#070b06' \
    \( "$ROOT/packaging/windows/tolvane-studio.ico[8]" -resize 96x96 \) -gravity north -geometry +0+70 -composite \
    -fill '#7cff1f' -font DejaVu-Sans-Bold -pointsize 15 -annotate +0+185 'TOLVANE' -annotate +0+205 'STUDIO' \
    -type TrueColor "BMP3:$stage/side.bmp"
# Built under its final name: makensis warns about names like setup.exe, which Windows treats specially.
makensis -V2 -WX -DVERSION="$version" -DEXE="$exe" -DNOTICES="$notices" -DSIDE_BITMAP="$stage/side.bmp" \
    -DOUTFILE="$stage/$(basename "$setup")" "$ROOT/packaging/windows/installer.nsi" >&2
mv "$stage/$(basename "$setup")" "$setup"

log "portable zip"
folder="$stage/Tolvane Studio"
mkdir -p "$folder"
cp "$exe" "$folder/tolvane-studio.exe"
# Windows' own tools read the text files best with Windows line ends.
sed 's/$/\r/' "$ROOT/packaging/windows/README.txt" >"$folder/README.txt"
sed 's/$/\r/' "$notices" >"$folder/THIRD-PARTY-NOTICES.txt"
(cd "$stage" && zip -q -X -r portable.zip "Tolvane Studio")
mv "$stage/portable.zip" "$zip"

(cd "$out" && sha256sum "$(basename "$setup")" "$(basename "$zip")" >SHA256SUMS.txt)
log "release $version in $out"
ls -l "$setup" "$zip" >&2
printf '%s\n%s\n' "$setup" "$zip" >&3
