#!/usr/bin/env bash
# The updater's start-up time: from process start to the first paint of its
# window, under Xvfb, for one build or side by side for several.
#
#   bench/startup.sh [UPDATE...]      # default: build/bin/update
#   RUNS=15 bench/startup.sh build/bin/update /work/other/build/bin/update
#
# Each program runs from an installation directory of its own (the program and
# its translations/), as a client update of version 42 given on the command
# line, with its log in a fresh TMPDIR, an empty configuration directory and
# every server address pointing at a closed port of 127.0.0.1, so nothing
# leaves the machine. bench/startup/firstpaint starts it, watches the X
# server for its window's map and first damage (no hook inside the program,
# so any build can be measured) and ends it. The builds take turns run by run,
# after one unmeasured warm-up run each, so that drift of the machine hits
# them alike. Prints per build the median, the spread (min, quartiles, max) of
# the time to the first paint, and the median time to the map.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-15}
[ "$#" -gt 0 ] || set -- "$root/build/bin/update"

for tool in Xvfb cc python3; do
    command -v "$tool" > /dev/null || { echo "startup: $tool is missing" >&2; exit 1; }
done
for program in "$@"; do
    [ -x "$program" ] || { echo "startup: $program is not a program (build it first)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

firstpaint=$work/firstpaint
cc -O2 -o "$firstpaint" "$root/bench/startup/firstpaint.c" -lxcb-damage -lxcb || {
    echo "startup: building firstpaint failed (needs libxcb1-dev and libxcb-damage0-dev)" >&2
    exit 1
}

# One installation per build: the program and the translations beside it.
count=$#
i=0
for program in "$@"; do
    i=$((i + 1))
    mkdir -p "$work/build-$i/installation"
    cp "$program" "$work/build-$i/installation/update"
    translations=$(dirname "$program")/translations
    [ -d "$translations" ] && cp -r "$translations" "$work/build-$i/installation/"
done
mkdir -p "$work/config"

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "startup: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")
unset QT_QPA_PLATFORM
export QC3_CONFIG_DIR=$work/config
export QC3_DOWNLOAD_BASE_URL=http://127.0.0.1:9/
export QC3_VERSION_URL=http://127.0.0.1:9/version
export QC3_BANNER_HOST=127.0.0.1:9
export LANG=C.UTF-8 LC_ALL=C.UTF-8

run_once() {  # build number, run name: appends "map paint" to the build's results
    local dir=$work/build-$1 tmp
    tmp=$dir/tmp-$2
    mkdir -p "$tmp"
    if ! TMPDIR=$tmp "$firstpaint" 10000 "$dir/installation/update" \
            --clientupdate client_linux_amd64 42 3.0.42 > "$dir/last" 2> "$dir/last.err"; then
        echo "startup: build $1 ($2): $(cat "$dir/last.err")" >&2
        exit 1
    fi
    [ "$2" = warmup ] || cat "$dir/last" >> "$dir/results"
    rm -rf "$tmp"
}

for i in $(seq "$count"); do run_once "$i" warmup; done
for r in $(seq "$runs"); do
    for i in $(seq "$count"); do run_once "$i" "$r"; done
done

echo "startup: process start to the first paint of the window, $runs runs each, ms"
i=0
for program in "$@"; do
    i=$((i + 1))
    python3 - "$program" "$work/build-$i/results" <<'EOF'
import statistics, sys
program, path = sys.argv[1], sys.argv[2]
maps, paints = [], []
for line in open(path):
    fields = line.split()
    maps.append(float(fields[1]))
    paints.append(float(fields[3]))
paints.sort()
q = statistics.quantiles(paints, n=4) if len(paints) > 1 else [paints[0]] * 3
print(f"  {program}")
print(f"    first paint: median {statistics.median(paints):6.1f}   min {paints[0]:6.1f}"
      f"   p25 {q[0]:6.1f}   p75 {q[2]:6.1f}   max {paints[-1]:6.1f}   (n={len(paints)})")
print(f"    map:         median {statistics.median(maps):6.1f}")
EOF
done
