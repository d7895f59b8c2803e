#!/usr/bin/env bash
# Import benchmark: an overlay pack of 1000 files (~100 MB) installed through the program, against
# `unzip -q` of the same archive into an empty folder; a 20 MB image uploaded through the program,
# against `cp` of the same bytes. Both baselines run in the same rounds, on the same disk.
#
# Usage: bench/import.sh           (ROUNDS=5 by default)
# Environment:
#   ROUNDS       measured rounds of each pair; the table shows the median (default 5)
#   TOLVANE_BIN  the program to measure (default build/tolvane-studio next to this folder)
#   KEEP_TMP=1   keep the temp folder (archive, image, data folder) instead of removing it
# shellcheck disable=SC2317  # cleanup runs from the EXIT trap
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")

BIN=${TOLVANE_BIN:-$repo/build/tolvane-studio}
ROUNDS=${ROUNDS:-5}
KEEP_TMP=${KEEP_TMP:-0}

die() {
    echo "import.sh: $*" >&2
    exit 1
}

[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a whole number above 0, got '$ROUNDS'"
for tool in curl zip unzip convert; do
    command -v "$tool" >/dev/null || die "missing $tool (apt-get install curl zip unzip imagemagick)"
done
[[ -x $BIN ]] || die "no program at $BIN; build it with: cmake --build $repo/build"
if [[ -f $(dirname "$BIN")/CMakeCache.txt ]]; then
    echo "build type: $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$(dirname "$BIN")/CMakeCache.txt")"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-import-bench.XXXXXX")
app_pid=""
port=""

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [[ -n $app_pid ]] && kill -0 "$app_pid" 2>/dev/null; then
        curl -s -m 2 -X POST "http://127.0.0.1:$port/api/quit" >/dev/null 2>&1 || true
        for _ in $(seq 30); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$app_pid" 2>/dev/null || true
    fi
    wait 2>/dev/null || true
    if [[ $KEEP_TMP == 1 ]]; then echo "temp folder kept: $work" >&2; else rm -rf "$work"; fi
    exit "$rc"
}
trap cleanup EXIT
trap 'echo; echo "interrupted" >&2; exit 130' INT
trap 'exit 143' TERM

nowNs() { date +%s%N; }
# Milliseconds from a start time in nanoseconds.
sinceMs() { echo $((($(nowNs) - $1) / 1000000)); }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
rssKiB() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$app_pid/status"; }

# ---- fixtures --------------------------------------------------------------------------------

# 998 files of 100 KiB besides meta.json and index.html: half random bytes (like images, which
# deflate can't shrink and zip stores), half random text (like scripts, which it deflates).
echo "making the pack and the image..."
pack_dir="$work/pack/Bench Pack"
mkdir -p "$pack_dir/assets"
printf '{"name":"Bench Pack","id":"bench-pack"}' >"$pack_dir/meta.json"
printf '<!doctype html><p>bench</p>\n' >"$pack_dir/index.html"
head -c $((499 * 102400)) /dev/urandom >"$work/random.bin"
head -c $((499 * 76800)) /dev/urandom | base64 -w 0 >"$work/random.txt"
(cd "$pack_dir/assets" && split -a 3 -d -b 102400 "$work/random.bin" img- && split -a 3 -d -b 102400 "$work/random.txt" js-)
rm "$work/random.bin" "$work/random.txt"
files=$(find "$work/pack" -type f | wc -l)
(cd "$work/pack" && zip -q -r "$work/pack.zip" .)
pack_bytes=$(stat -c %s "$work/pack.zip")
content_bytes=$(find "$work/pack" -type f -printf '%s\n' | awk '{s += $1} END {print s}')

# A real PNG of noise, a little under 20 MB.
convert -size 2560x2560 xc: +noise Random -depth 8 "png24:$work/image.png"
image_bytes=$(stat -c %s "$work/image.png")
((image_bytes <= 20971520)) || die "image of $image_bytes bytes is over the upload limit"

# ---- program ---------------------------------------------------------------------------------

for ((port = 20500 + RANDOM % 3000; ; port += 3)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || (exec 3<>"/dev/tcp/127.0.0.1/$((port + 100))") 2>/dev/null || break
done
data=$work/data
"$BIN" --port "$port" --data "$data" --no-browser >"$work/program.out" 2>&1 &
app_pid=$!
for _ in $(seq 100); do
    curl -s -m 1 "http://127.0.0.1:$port/api/ping" >/dev/null && break
    sleep 0.1
done
curl -s -m 1 "http://127.0.0.1:$port/api/ping" >/dev/null || die "the program did not answer on port $port"
idle_rss=$(rssKiB VmRSS)

baseline=$work/unzipped
copy=$data/library/copy.png # cp lands on the same disk as the upload
# -T streams the file from disk: --data-binary @file would first load it whole into curl's memory,
# which on this VM costs more than the transfer itself and is no part of the program's work.
post() { curl -s -o "$work/reply" -w '%{http_code}' -H 'Expect:' -X POST -T "$@"; }

imp_ms=() unzip_ms=() up_ms=() cp_ms=()
for ((r = 1; r <= ROUNDS; r++)); do
    rm -rf "$baseline" && mkdir "$baseline" && sync
    t=$(nowNs)
    unzip -q "$work/pack.zip" -d "$baseline"
    unzip_ms+=("$(sinceMs "$t")")

    sync
    t=$(nowNs)
    code=$(post "$work/pack.zip" -H 'X-Filename: bench.zip' "http://127.0.0.1:$port/api/overlays/import")
    imp_ms+=("$(sinceMs "$t")")
    [[ $code == 200 ]] || die "import answered $code: $(cat "$work/reply")"
    # Remove it untimed, so that every round installs into a folder that has no copy yet.
    curl -s -o /dev/null -X DELETE "http://127.0.0.1:$port/api/overlays/bench-pack"

    rm -f "$copy" && sync
    t=$(nowNs)
    cp "$work/image.png" "$copy"
    cp_ms+=("$(sinceMs "$t")")

    sync
    t=$(nowNs)
    code=$(post "$work/image.png" "http://127.0.0.1:$port/api/library?name=bench.png")
    up_ms+=("$(sinceMs "$t")")
    [[ $code == 200 ]] || die "upload answered $code: $(cat "$work/reply")"
    curl -s -o /dev/null -X DELETE "http://127.0.0.1:$port/api/library/bench.png"
    printf 'round %d: import %s ms, unzip %s ms, upload %s ms, cp %s ms\n' "$r" "${imp_ms[-1]}" "${unzip_ms[-1]}" \
        "${up_ms[-1]}" "${cp_ms[-1]}"
done
peak_rss=$(rssKiB VmHWM)

imp=$(printf '%s\n' "${imp_ms[@]}" | median)
unz=$(printf '%s\n' "${unzip_ms[@]}" | median)
up=$(printf '%s\n' "${up_ms[@]}" | median)
cpm=$(printf '%s\n' "${cp_ms[@]}" | median)
# Arithmetic on fractions without bc: awk prints the result of one expression.
calc() { awk "BEGIN {print $1}"; }
echo
printf 'pack: %d files, %.1f MB of content, archive %.1f MB; image %.1f MB\n' "$files" \
    "$(calc "$content_bytes / 1048576")" "$(calc "$pack_bytes / 1048576")" "$(calc "$image_bytes / 1048576")"
printf '%-34s %10s %10s %8s\n' "medians over $ROUNDS rounds" program baseline ratio
printf '%-34s %7s ms %7s ms %8.2f\n' "pack import vs unzip -q" "$imp" "$unz" "$(calc "$imp / $unz")"
printf '%-34s %7s ms %7s ms %8.2f\n' "20 MB image upload vs cp" "$up" "$cpm" "$(calc "$up / $cpm")"
printf 'program RSS: idle %.1f MiB, peak %.1f MiB (VmHWM) over the run\n' "$(calc "$idle_rss / 1024")" \
    "$(calc "$peak_rss / 1024")"
