#!/usr/bin/env bash
# Load benchmark: tolvane-studio against a loopback nginx serving the same bytes, measured with wrk.
#
# Usage: bench/run.sh            (DURATION=10 ROUNDS=2 by default)
#        DURATION=5 ROUNDS=3 bench/run.sh
# Environment:
#   DURATION     seconds per measured wrk run (default 10)
#   ROUNDS       program/nginx pairs per path; the table shows the median (default 2)
#   WARMUP       seconds of unmeasured load per server and path first (default 2)
#   THREADS      wrk threads (default 2)
#   CONNECTIONS  wrk connections (default 64)
#   TOLVANE_BIN  the program to measure (default build/tolvane-studio next to this folder)
#   KEEP_TMP=1   keep the temp folder (raw wrk output, logs, nginx config) instead of removing it
# shellcheck disable=SC2317  # waitGone and cleanup run from the EXIT trap
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")

BIN=${TOLVANE_BIN:-$repo/build/tolvane-studio}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-2}
WARMUP=${WARMUP:-2}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
KEEP_TMP=${KEEP_TMP:-0}

# The overlay poll comes twice: with the version the page holds (the small reply every page gets
# three times a second) and with an empty one (the reply that carries the settings). @V@ becomes
# the overlay's current version once the program runs.
paths=(/api/version /categories.json "/api/overlays/cricket-bar/state?v=@V@" "/api/overlays/cricket-bar/state?v=")

# Where nginx keeps the bytes of a path: a query "?v=X" becomes the suffix "__v_X", which the
# nginx location picks again with $arg_v.
fileFor() {
    local p=${1/\?v=/__v_}
    printf '%s' "$p"
}

die() {
    echo "run.sh: $*" >&2
    exit 1
}

for v in DURATION ROUNDS WARMUP THREADS CONNECTIONS; do
    [[ ${!v} =~ ^[0-9]+$ ]] || die "$v must be a whole number, got '${!v}'"
done
((DURATION > 0 && ROUNDS > 0 && THREADS > 0 && CONNECTIONS >= THREADS)) ||
    die "DURATION, ROUNDS and THREADS must be > 0 and CONNECTIONS >= THREADS"

# ---- tools -----------------------------------------------------------------------------------

NGINX=$(command -v nginx || true)
[[ -z $NGINX && -x /usr/sbin/nginx ]] && NGINX=/usr/sbin/nginx # sbin is off a normal user's PATH
missing=()
command -v wrk >/dev/null || missing+=(wrk)
[[ -n $NGINX ]] || missing+=(nginx-light)
command -v curl >/dev/null || missing+=(curl)
if ((${#missing[@]})); then
    echo "run.sh: missing tools; install them with:" >&2
    echo "    sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
[[ -x $BIN ]] || die "no program at $BIN; build it with: cmake --build $repo/build"

# ---- temp folder and clean-up ------------------------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bench.XXXXXX")
# nginx started as root hands its workers to 'nobody', who must be able to read the web root.
chmod 755 "$work"
app_pid=""
app_port=""
port=""
ngx_pid=""

# Waits up to $2 tenths of a second for process $1 to go away.
waitGone() {
    local i
    for ((i = 0; i < $2; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [[ -n $app_pid ]] && kill -0 "$app_pid" 2>/dev/null; then
        curl -s -m 2 -X POST "http://127.0.0.1:${app_port:-$port}/api/quit" >/dev/null 2>&1 || true
        waitGone "$app_pid" 30 || kill -TERM "$app_pid" 2>/dev/null || true
        waitGone "$app_pid" 20 || kill -KILL "$app_pid" 2>/dev/null || true
    fi
    if [[ -n $ngx_pid ]] && kill -0 "$ngx_pid" 2>/dev/null; then
        kill -QUIT "$ngx_pid" 2>/dev/null || true # graceful: the master takes its workers along
        waitGone "$ngx_pid" 50 || kill -TERM "$ngx_pid" 2>/dev/null || true
        waitGone "$ngx_pid" 20 || kill -KILL "$ngx_pid" 2>/dev/null || true
    fi
    wait 2>/dev/null || true
    if [[ $KEEP_TMP == 1 ]]; then
        echo "temp folder kept: $work" >&2
    else
        rm -rf "$work"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'echo; echo "interrupted" >&2; exit 130' INT
trap 'exit 143' TERM

# ---- helpers -----------------------------------------------------------------------------------

# True when something accepts connections on 127.0.0.1:$1.
portBusy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Prints a port that is free, whose +100 neighbour (the program's public port) is free too, and
# that is none of the ports given as arguments.
freePort() {
    local p i taken
    for ((i = 0; i < 200; i++)); do
        p=$((20000 + RANDOM % 20000))
        for taken in "$@"; do [[ $p == "$taken" ]] && continue 2; done
        if ! portBusy "$p" && ! portBusy $((p + 100)); then
            echo "$p"
            return 0
        fi
    done
    return 1
}

# Prints field $2 (kB) of /proc/$1/status, or "?" if the process is gone.
procKb() { awk -v f="$2:" '$1 == f { print $2; found = 1 } END { if (!found) print "?" }' "/proc/$1/status" 2>/dev/null || echo "?"; }

# Prints kB as MiB with one decimal.
mib() {
    if [[ $1 == "?" ]]; then echo "?"; else awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; fi
}

# Waits up to $2 seconds for GET $1 to answer 200.
waitUp() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        [[ $(curl -s -o /dev/null -m 1 -w '%{http_code}' "$1" 2>/dev/null) == 200 ]] && return 0
        sleep 0.1
    done
    return 1
}

# Fetches $1 into file $2 and prints its Content-Type; fails unless the answer is a 200.
fetch() {
    local hdr="$work/headers" code
    code=$(curl -sS -m 5 -D "$hdr" -o "$2" -w '%{http_code}' "$1") || return 1
    [[ $code == 200 ]] || {
        echo "GET $1 answered $code" >&2
        return 1
    }
    awk 'tolower($1) == "content-type:" { sub(/^[^:]*:[ \t]*/, ""); sub(/[ \t\r]+$/, ""); print; exit }' "$hdr"
}

# Median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Reads one wrk --latency report and prints "reqps p50_ms p99_ms".
parseWrk() {
    awk '
        function ms(s,   n) {
            n = s + 0
            if (s ~ /us$/) return n / 1000
            if (s ~ /ms$/) return n
            if (s ~ /s$/) return n * 1000
            if (s ~ /m$/) return n * 60000
            return n
        }
        /^Requests\/sec:/ { rps = $2 }
        $1 == "50%" { p50 = ms($2) }
        $1 == "99%" { p99 = ms($2) }
        END { printf "%s %s %s\n", (rps == "" ? "0" : rps), (p50 == "" ? "nan" : p50), (p99 == "" ? "nan" : p99) }
    ' "$1"
}

# CPU accounting, in clock ticks, to tell how much of a run went to processes other than wrk and
# the two servers (a build running next to the benchmark, say): that work takes cores from both
# sides and skews the figures.
# Interrupt time (mostly the benchmark's own loopback traffic) is charged to whichever process was
# running, unless the kernel accounts it apart (IRQ_TIME_ACCOUNTING): only then is it left out of
# the busy ticks, since no process's times hold it.
irq_apart=0
if { zcat /proc/config.gz 2>/dev/null || cat "/boot/config-$(uname -r)" 2>/dev/null; } | grep '^CONFIG_IRQ_TIME_ACCOUNTING=y' >/dev/null; then
    irq_apart=1
fi
# Prints the machine's busy ticks and all ticks.
cpuTicks() {
    awk -v apart="$irq_apart" '$1 == "cpu" {
        print $2 + $3 + $4 + $9 + (apart ? 0 : $7 + $8), $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9; exit }' /proc/stat
}
# Sum of user+system ticks of the given processes (fields 14 and 15 of /proc/<pid>/stat).
procTicks() {
    local pid sum=0 rest
    local -a fields
    for pid in "$@"; do
        rest=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        rest=${rest##*) } # the name may hold spaces; count fields after it
        read -r -a fields <<<"$rest"
        sum=$((sum + fields[11] + fields[12]))
    done
    echo "$sum"
}
# Sets child_ticks to the user+system ticks used so far by this shell's finished children (wrk
# among them). Call it directly, never inside $(...): `times` in a subshell counts from zero.
childTicks() {
    times >"$work/times"
    child_ticks=$(awk -v hz="$(getconf CLK_TCK)" '
        function sec(t,   m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
        NR == 2 { printf "%d\n", (sec($1) + sec($2)) * hz }' "$work/times")
}
serverPids() { echo "$app_pid $ngx_pid $(ps -o pid= --ppid "$ngx_pid" 2>/dev/null | tr -d ' ' | tr '\n' ' ')"; }

# Prints wrk's error lines (non-2xx/3xx, socket errors) from one report, if any.
wrkErrors() { grep -E 'Non-2xx|Socket errors' "$1" || true; }

# ---- start the program -------------------------------------------------------------------------

data="$work/data"
mkdir -p "$data"
port=$(freePort) || die "found no free port"
"$BIN" --port "$port" --data "$data" --no-browser >"$work/program.out" 2>&1 &
app_pid=$!

# The program moves to the next port if its own is taken meanwhile; its log names the one it got.
for ((i = 0; i < 100; i++)); do
    kill -0 "$app_pid" 2>/dev/null || {
        cat "$work/program.out" "$data/app.log" 2>/dev/null >&2
        die "the program exited at start"
    }
    [[ -f $data/app.log ]] &&
        app_port=$(sed -n 's|.*serving http://localhost:\([0-9]*\)/.*|\1|p' "$data/app.log" | tail -n 1)
    [[ -n $app_port ]] && break
    sleep 0.1
done
[[ -n $app_port ]] || die "the program did not report its port within 10 s (log: $data/app.log)"
app="http://127.0.0.1:$app_port"
waitUp "$app/api/version" 10 || die "the program does not answer on $app"
app_idle_rss=$(procKb "$app_pid" VmRSS)
app_idle_threads=$(procKb "$app_pid" Threads)

# ---- the same bytes for nginx ------------------------------------------------------------------

ngx="$work/nginx"
mkdir -p "$ngx/www/api" "$ngx/tmp"
current_v=$(curl -s -m 5 "$app/api/overlays/cricket-bar/state?v=" | sed -n 's/.*"v":"\([0-9]*\)".*/\1/p')
[[ -n $current_v ]] || die "could not read the overlay's current version"
paths=("${paths[@]/@V@/$current_v}")
mkdir -p "$ngx/www/api/overlays/cricket-bar"
declare -A ctype
for p in "${paths[@]}"; do
    ctype[$p]=$(fetch "$app$p" "$ngx/www$(fileFor "$p")") || die "could not fetch $p from the program"
    [[ -n ${ctype[$p]} ]] || die "$p came without a Content-Type"
    [[ ${ctype[$p]} != *[\"\\\$\&\|{}]* ]] || die "unexpected characters in the Content-Type of $p: ${ctype[$p]}"
done
chmod -R a+rX "$ngx/www"

ngx_port=$(freePort "$app_port" $((app_port + 100))) || die "found no free port for nginx"
sed -e "s|@PREFIX@|$ngx|g" \
    -e "s|@PORT@|$ngx_port|g" \
    -e "s|@VERSION_TYPE@|${ctype[/api/version]}|g" \
    -e "s|@CATEGORIES_TYPE@|${ctype[/categories.json]}|g" \
    -e "s|@STATE_TYPE@|${ctype[${paths[2]}]}|g" \
    "$here/nginx.conf.in" >"$ngx/nginx.conf"
"$NGINX" -p "$ngx/" -c "$ngx/nginx.conf" -e "$ngx/error.log" >"$ngx/stdout" 2>&1 &
ngx_pid=$!
web="http://127.0.0.1:$ngx_port"
if ! waitUp "$web/api/version" 10; then
    cat "$ngx/stdout" "$ngx/error.log" 2>/dev/null >&2
    die "nginx does not answer on $web"
fi

# Both must hand out identical bodies with the same type, or the comparison means nothing.
for p in "${paths[@]}"; do
    t=$(fetch "$web$p" "$work/check.body") || die "nginx: GET $p failed"
    cmp -s "$ngx/www$(fileFor "$p")" "$work/check.body" || die "nginx serves different bytes for $p"
    [[ $t == "${ctype[$p]}" ]] || die "nginx sends Content-Type '$t' for $p, the program '${ctype[$p]}'"
done

echo "program: $BIN on :$app_port (pid $app_pid), nginx on :$ngx_port (pid $ngx_pid)"
cache="$(dirname "$BIN")/CMakeCache.txt"
if [[ -f $cache ]]; then
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
    echo "  build type: ${build_type:-none set}"
fi
for p in "${paths[@]}"; do
    echo "  $p: $(stat -c %s "$ngx/www$(fileFor "$p")") bytes, ${ctype[$p]}"
done
echo "wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s --latency, $ROUNDS round(s), ${WARMUP}s warm-up; $(nproc) cores shared by wrk and the server"

# ---- load --------------------------------------------------------------------------------------

declare -A url=([program]=$app [nginx]=$web)
servers=(program nginx)
kBusyPct=5 # share of the cpus taken by other processes above which a run is flagged
busy_runs=""
runs="$work/wrk"
mkdir -p "$runs"

# Runs wrk for $3 seconds against server $1, path $2, writing its report to $4.
load() {
    if ! wrk "-t$THREADS" "-c$CONNECTIONS" "-d$3s" --latency "${url[$1]}$2" >"$4" 2>&1; then
        echo "wrk failed against $1 $2:" >&2
        cat "$4" >&2
        return 1
    fi
}

if ((WARMUP > 0)); then
    echo "warming up..."
    for p in "${paths[@]}"; do
        for s in "${servers[@]}"; do
            load "$s" "$p" "$WARMUP" "$runs/warmup-$s-${p//\//_}.txt" || die "warm-up failed"
        done
    done
fi

for p in "${paths[@]}"; do
    for ((r = 1; r <= ROUNDS; r++)); do
        for s in "${servers[@]}"; do
            printf '  %-56s round %d/%d  %-7s ' "$p" "$r" "$ROUNDS" "$s"
            f="$runs/$s-${p//\//_}-$r.txt"
            read -r -a pids <<<"$(serverPids)"
            read -r busy0 all0 <<<"$(cpuTicks)"
            srv0=$(procTicks "${pids[@]}")
            childTicks
            kids0=$child_ticks
            load "$s" "$p" "$DURATION" "$f" || die "measurement failed"
            childTicks
            kids1=$child_ticks
            srv1=$(procTicks "${pids[@]}")
            read -r busy1 all1 <<<"$(cpuTicks)"
            other=$(((busy1 - busy0) - (kids1 - kids0) - (srv1 - srv0)))
            other_pct=$(awk -v o="$other" -v a="$((all1 - all0))" 'BEGIN { v = a > 0 ? 100 * o / a : 0; printf "%.0f", v < 0 ? 0 : v }')
            read -r rps p50 p99 < <(parseWrk "$f")
            printf '%10.0f req/s   other load %3s%% of the cpus\n' "$rps" "$other_pct"
            ((other_pct > kBusyPct)) && busy_runs+="  $p $s round $r: ${other_pct}%"$'\n'
        done
    done
done

# ---- after the load ----------------------------------------------------------------------------

kill -0 "$app_pid" 2>/dev/null || die "the program died under load (log: $data/app.log)"
app_alive="answers"
waitUp "$app/api/version" 5 || app_alive="DOES NOT ANSWER after the load"
app_peak=$(procKb "$app_pid" VmHWM)
app_after=$(procKb "$app_pid" VmRSS)
app_threads=$(procKb "$app_pid" Threads)
ngx_workers=$(ps -o pid= --ppid "$ngx_pid" | tr -d ' ')
ngx_max=0
ngx_sum=0
ngx_count=0
for w in $ngx_workers; do
    k=$(procKb "$w" VmHWM)
    [[ $k == "?" ]] && continue
    ((k > ngx_max)) && ngx_max=$k
    ngx_sum=$((ngx_sum + k))
    ngx_count=$((ngx_count + 1))
done
ngx_master=$(procKb "$ngx_pid" VmHWM)

# ---- report ------------------------------------------------------------------------------------

echo
printf '%-56s %-8s %12s %10s %10s %14s\n' path server "req/s" "p50 ms" "p99 ms" "program/nginx"
printf '%-56s %-8s %12s %10s %10s %14s\n' -------------------------------------------------------- -------- ------------ ---------- ---------- --------------
errors=""
for p in "${paths[@]}"; do
    declare -A med=()
    for s in "${servers[@]}"; do
        rl=() l50=() l99=()
        for ((r = 1; r <= ROUNDS; r++)); do
            f="$runs/$s-${p//\//_}-$r.txt"
            read -r rps p50 p99 < <(parseWrk "$f")
            rl+=("$rps") l50+=("$p50") l99+=("$p99")
            e=$(wrkErrors "$f")
            [[ -n $e ]] && errors+="  $p $s round $r: $(echo "$e" | paste -sd ';' | tr -s ' ')"$'\n'
        done
        med[$s]=$(median "${rl[@]}")
        med[$s.50]=$(median "${l50[@]}")
        med[$s.99]=$(median "${l99[@]}")
    done
    for s in "${servers[@]}"; do
        ratio=""
        [[ $s == program ]] && ratio=$(awk -v a="${med[program]}" -v b="${med[nginx]}" 'BEGIN { printf (b > 0) ? "%.2f" : "n/a", a / b }')
        printf '%-56s %-8s %12.0f %10.3f %10.3f %14s\n' "$p" "$s" "${med[$s]}" "${med[$s.50]}" "${med[$s.99]}" "$ratio"
    done
    unset med
done
echo
echo "req/s, p50 and p99 are medians over $ROUNDS round(s) of ${DURATION}s each."
echo "program RSS: idle $(mib "$app_idle_rss") ($app_idle_threads threads), peak $(mib "$app_peak") (VmHWM), $(mib "$app_after") after the load ($app_threads threads)"
echo "nginx RSS:   $ngx_count worker(s), peak $(mib "$ngx_max") per worker (VmHWM), $(mib "$ngx_sum") summed; master $(mib "$ngx_master")"
echo "program after the load: $app_alive"
if [[ -n $busy_runs ]]; then
    echo "warning: other processes took more than ${kBusyPct}% of the cpus during these runs; their figures are skewed:"
    printf '%s' "$busy_runs"
fi
if [[ -n $errors ]]; then
    echo "wrk reported errors:"
    printf '%s' "$errors"
else
    echo "wrk reported no errors (no non-2xx answers, no socket errors or time-outs)"
fi
for f in "$data/app.log" "$ngx/error.log"; do
    n=$(wc -l <"$f" 2>/dev/null || echo 0)
    ((n > 1)) && { echo "last lines of $f:"; tail -n 5 "$f" | sed 's/^/  /'; }
done
exit 0
