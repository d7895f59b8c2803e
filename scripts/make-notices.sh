#!/usr/bin/env bash
# Writes THIRD-PARTY-NOTICES.txt: the licence text of every component built into the Windows program
# (the libraries it links statically) and of every third-party file in web/ (fonts, QR encoder, icon
# drawings). The texts come from the sources the build uses: the licence files of the Windows
# libraries' sources (kept in their prefix by build-windows-deps.sh), Debian's copyright files of the
# packages the build takes headers and libraries from, the licence files in web/, and
# packaging/windows/notices/ for the icon drawings copied into the dashboard.
#
# Usage: scripts/make-notices.sh [--check] [output]
#   output   default web/ui/THIRD-PARTY-NOTICES.txt (the program serves it at /ui/THIRD-PARTY-NOTICES.txt)
#   --check  write nothing; exit 1 when the output differs from what the sources give now
# Environment: TOLVANE_WIN_DEPS (the Windows libraries' prefix; default: what build-windows-deps.sh prints)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
check=0
out=$root/web/ui/THIRD-PARTY-NOTICES.txt
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) out=$arg ;;
  esac
done

die() { echo "make-notices: $*" >&2; exit 1; }

deps=${TOLVANE_WIN_DEPS:-}
[[ -n "$deps" ]] || deps=$("$root/scripts/build-windows-deps.sh" | tail -n 1)
stamp=$deps/.tolvane-deps-complete
[[ -f "$stamp" ]] || die "no complete Windows libraries in '$deps'"

need() { [[ -s "$1" ]] || die "missing licence source: $1"; }

# The text of a stand-alone "License: NAME" paragraph of a Debian copyright file, unfolded.
debian_license() {
  need "$2"
  awk -v name="$1" '
    BEGIN { RS = ""; FS = "\n" }
    $1 == "License: " name && NF > 1 {
      for (i = 2; i <= NF; i++) { line = substr($i, 2); print (line == "." ? "" : line) }
      exit
    }' "$2"
}

# The lines of a file from the first line equal to `from` up to (not including) the first line
# after it equal to `to`.
section() {
  need "$3"
  awk -v from="$1" -v to="$2" '$0 == from { on = 1 } on && $0 == to && seen { exit } on { print; seen = 1 }' "$3"
}

# No versions of the Windows libraries in the headings: a security update of Debian's sources then
# needs no new notices unless a licence text changes.
rule='================================================================================'
component() {  # name, what it is, licence name
  printf '\n%s\n%s\n%s\nLicence: %s\n%s\n\n' "$rule" "$1" "$2" "$3" "$rule"
}

boost_version=$(awk '/#define BOOST_LIB_VERSION/ { gsub(/"/, "", $3); sub(/_/, ".", $3); print $3 }' /usr/include/boost/version.hpp)
mingw_zlib=/usr/share/doc/libz-mingw-w64-dev/copyright
boost_copyright=/usr/share/doc/libboost1.81-dev/copyright
mingw_runtime=/usr/share/doc/mingw-w64-x86-64-dev/copyright
gcc_runtime=/usr/share/doc/gcc-mingw-w64-base/copyright
notices=$root/packaging/windows/notices
for f in "$deps/share/licenses/openssl/LICENSE.txt" "$deps/share/licenses/curl/COPYING" \
         "$deps/share/licenses/libzip/LICENSE" "$root/web/fonts/OFL.txt" "$root/web/ui/qrcode.LICENSE.txt" \
         "$notices/lucide-LICENSE.txt" "$notices/feather-LICENSE.txt" /usr/share/common-licenses/CC0-1.0; do
  need "$f"
done

generate() {
  cat <<'EOF'
Tolvane Studio: third-party notices

Tolvane Studio includes the software and artwork listed below. Each is used under the licence whose
text follows its name. The Windows program (tolvane-studio.exe) contains the libraries statically;
the dashboard and overlay pages built into it contain the fonts, the QR encoder and the icon drawings.
EOF
  component "OpenSSL" "TLS, hashing and random numbers for the program's secure connections." "Apache License 2.0"
  cat "$deps/share/licenses/openssl/LICENSE.txt"

  component "curl (libcurl)" "Outbound HTTP(S) requests." "curl licence (MIT/X derivative)"
  cat "$deps/share/licenses/curl/COPYING"

  component "libzip" "Reads overlay packs (.zip)." "BSD 3-clause"
  cat "$deps/share/licenses/libzip/LICENSE"

  component "zlib" "Compression, used by libzip." "zlib licence"
  awk 'BEGIN { RS = ""; FS = "\n" } $1 == "Files: *" { for (i = 2; i <= NF && $i !~ /^License:/; i++) print $i; exit }' "$mingw_zlib"
  echo
  debian_license Zlib "$mingw_zlib"

  component "Boost $boost_version (Asio, Beast, JSON and the libraries they use)" "Networking, HTTP and JSON." "Boost Software License 1.0"
  debian_license BSL-1.0 "$boost_copyright"

  component "mingw-w64 runtime and winpthreads" "The Windows C runtime start-up code and POSIX threads linked into the program." "ZPL 2.1, MIT and others (below)"
  cat "$mingw_runtime"

  component "GCC runtime libraries (libstdc++, libgcc)" "The C++ standard library linked into the program." "GPL 3 with the GCC Runtime Library Exception 3.1"
  section 'The following runtime libraries are licensed under the terms of the' 'The documentation is licensed under the GNU Free Documentation License (v1.2).' "$gcc_runtime"
  section 'GCC RUNTIME LIBRARY EXCEPTION' 'libquadmath/*.[hc]:' "$gcc_runtime"

  component "Barlow Condensed typeface" "The dashboard's and overlays' font (web/fonts)." "SIL Open Font License 1.1"
  cat "$root/web/fonts/OFL.txt"

  component "qrcode-generator 2.0.4" "Draws the QR codes on the Stream setup page (web/ui/qrcode.js)." "MIT"
  cat "$root/web/ui/qrcode.LICENSE.txt"

  component "Lucide icons" "The dashboard's stroke icons." "ISC"
  cat "$notices/lucide-LICENSE.txt"

  component "Feather icons" "The dashboard icons that Lucide took from Feather (chevron-right, arrow-left, cast, external-link, plus, power, trash-2, upload)." "MIT"
  cat "$notices/feather-LICENSE.txt"

  component "Simple Icons" "The platforms' logos in overlays and the dashboard (web/sdk/icons.js)." "CC0 1.0 Universal"
  cat /usr/share/common-licenses/CC0-1.0
}

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
# One form on every machine: Unix line ends, no trailing blanks, one newline at the end.
generate | sed -e 's/\r$//' -e 's/[[:blank:]]*$//' | cat -s >"$tmp"

if [[ $check -eq 1 ]]; then
  if ! cmp -s "$tmp" "$out"; then
    diff -u "$out" "$tmp" | head -n 40 >&2 || true
    die "$out is out of date: run scripts/make-notices.sh and rebuild"
  fi
  exit 0
fi
mkdir -p "$(dirname "$out")"
mv "$tmp" "$out"
chmod 644 "$out"
echo "$out"
