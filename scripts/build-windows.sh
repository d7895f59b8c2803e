#!/usr/bin/env bash
# Cross-compiles tolvane-studio.exe for 64-bit Windows with mingw-w64 into the given build folder,
# then checks that the program imports nothing but Windows' own DLLs.
#
# Usage: scripts/build-windows.sh <build-dir> [extra cmake -D options...]
#   e.g. scripts/build-windows.sh build-win
#        scripts/build-windows.sh build-win -DTOLVANE_TESTS=ON
# Environment: TOLVANE_WIN_DEPS (a prefix to use instead of running build-windows-deps.sh),
#              TOLVANE_WIN_DEPS_JOBS (parallel jobs, default 2).
set -euo pipefail

[[ $# -ge 1 ]] || { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
shift

deps=${TOLVANE_WIN_DEPS:-}
if [[ -z "$deps" ]]; then
  deps=$("$root/scripts/build-windows-deps.sh" | tail -n 1)
fi
[[ -f "$deps/include/openssl/ssl.h" ]] || { echo "no Windows libraries in '$deps'" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DTOLVANE_WIN_DEPS="$deps" "$@"
cmake --build "$build" -j "${TOLVANE_WIN_DEPS_JOBS:-2}"

exe=$build/tolvane-studio.exe
[[ -f "$exe" ]] || { echo "$exe was not built" >&2; exit 1; }

# A DLL that is not part of Windows would have to ship beside the .exe (libwinpthread-1.dll,
# libstdc++-6.dll, zlib1.dll, ...): the build must be fully static.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ { print $3 }' | sort -fu)
system_dlls='^(kernel32|user32|gdi32|shell32|ole32|oleaut32|advapi32|ws2_32|mswsock|crypt32|bcrypt|secur32|msvcrt|shlwapi|userenv|iphlpapi|normaliz|wldap32|rpcrt4|dnsapi|ntdll|version|comctl32|comdlg32|winmm|api-ms-win-.*)\.dll$'
foreign=$(grep -viE "$system_dlls" <<<"$imports" || true)
echo "imports: $(tr '\n' ' ' <<<"$imports")" >&2
if [[ -n "$foreign" ]]; then
  echo "error: $exe needs DLLs that Windows does not have: $(tr '\n' ' ' <<<"$foreign")" >&2
  exit 1
fi
echo "$exe"
