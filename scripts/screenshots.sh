#!/usr/bin/env bash
# Screenshots of the updater's window under Xvfb, against the demo's local
# release (scripts/demo.sh publishes it), and its start-up time.
#
#   scripts/install-deps.sh screenshots   # once: imagemagick, xdotool, fonts
#   scripts/screenshots.sh [OUTPUT_DIR]   # default build/screenshots
#
# Saves running.png (a client update in progress, with a banner),
# details.png (the same with the details log open), cancelled.png (a run that
# failed on a missing file: the notice over the log) and running-de.png (the
# German texts), and prints the time from process start to the window being
# shown. Environment: QC3_DEMO_BUILD_DIR as for the demo.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${QC3_DEMO_BUILD_DIR:-$repo/build}
build=$(mkdir -p "$build" && cd "$build" && pwd)
out=${1:-$build/screenshots}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$out/work
title='Quillcast 3 Client Update'
new=42

for tool in Xvfb xdotool import python3; do
    command -v "$tool" > /dev/null || { echo "screenshots: $tool is missing; run scripts/install-deps.sh screenshots" >&2; exit 1; }
done
# ImageMagick's own convert, whatever else is earlier on PATH.
convert=/usr/bin/convert

pids=()
stop_all() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
stop() {  # one process of ours, by id
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# --- the release, a banner and the servers -----------------------------------
QC3_DEMO_PREPARE_ONLY=1 QC3_DEMO_SKIP_BUILD=${QC3_DEMO_SKIP_BUILD:-} QC3_DEMO_BUILD_DIR=$build \
    "$repo/scripts/demo.sh" > "$out/prepare.log"
rm -rf "$work"
mkdir -p "$work"
cp -a "$build/demo/served" "$work/served"
# A release whose textures are missing on the server: that run fails.
cp -a "$work/served" "$work/served-broken"
rm "$work/served-broken/$new/data/data/textures.bin._lzma2_"

mkdir -p "$work/served/banner"
"$convert" -size 468x60 gradient:'#16408c-#1896be' \
    -font DejaVu-Sans-Bold -pointsize 20 -fill white -annotate +16+27 'Quillcast 3.0.42 is here' \
    -font DejaVu-Sans -pointsize 13 -fill '#dfefff' -annotate +16+47 'A new palette, a faster start, fewer files.' \
    -fill none -stroke white -strokewidth 2 -draw 'roundrectangle 350,17 452,43 6,6' \
    -stroke none -fill white -font DejaVu-Sans-Bold -pointsize 13 -annotate +364+35 'Read more' \
    "$work/served/banner/whatsnew.png"

serve() {  # root, name, rate, [banner reply]
    local args=("$repo/scripts/demo/serve.py" "$1" --port-file "$work/$2.port"
                --access-log "$work/$2.access.log" --rate "$3")
    [ -n "${4:-}" ] && args+=(--banner "$4" --banner-port-file "$work/$2.banner-port")
    python3 "${args[@]}" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/$2.port" ] && return; sleep 0.1; done
    echo "screenshots: the file server did not start" >&2; exit 1
}
# Slow enough to watch the run: the textures alone take about six seconds.
serve "$work/served-broken" broken 35000
serve "$work/served" release 35000 "http://127.0.0.1:{port}/banner/whatsnew.png,https://www.quillcast.example/news"
banner_port=$(cat "$work/release.banner-port")

# --- X server ----------------------------------------------------------------
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "screenshots: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")
unset QT_QPA_PLATFORM
export QC3_CONFIG_DIR=$work/config
export QC3_BANNER_HOST=127.0.0.1:$banner_port

updater_pid=""
prepare_updater() {  # name: a fresh version-41 installation
    mkdir -p "$work/$1/tmp"
    cp -a "$build/demo/staging/client-41" "$work/$1/installation"
}
launch_updater() {  # name, server, locale: a client update of the prepared installation
    local dir=$work/$1
    TMPDIR=$dir/tmp QC3_DOWNLOAD_BASE_URL=http://127.0.0.1:$(cat "$work/$2.port")/ LANG=$3 LC_ALL=$3 \
        "$dir/installation/update" --clientupdate client_linux_amd64 $new "3.0.$new" \
        > "$dir/output.log" 2>&1 &
    updater_pid=$!
    pids+=($updater_pid)
}
start_updater() { prepare_updater "$1"; launch_updater "$@"; }
stop_updater() { stop "$updater_pid"; updater_pid=""; }
find_window() {  # name pattern; prints the window id once it is shown
    local id
    for _ in $(seq 1000); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
        [ -n "$id" ] && { echo "$id"; return; }
        sleep 0.01
    done
    echo "screenshots: no window '$1'" >&2; exit 1
}
wait_for_request() {  # server, path fragment
    for _ in $(seq 300); do
        grep -q -- "$2" "$work/$1.access.log" 2>/dev/null && return
        sleep 0.1
    done
    echo "screenshots: the updater never asked for $2" >&2; exit 1
}
click_details() {  # window id: the button sits in the bottom right corner
    local WIDTH HEIGHT X Y SCREEN WINDOW
    eval "$(xdotool getwindowgeometry --shell "$1")"
    xdotool mousemove --window "$1" $((WIDTH - 45)) $((HEIGHT - 20)) click 1
    xdotool mousemove 5 5
}

# --- running, then with the details open -------------------------------------
echo "screenshots: a client update in progress"
start_updater running release C.UTF-8
window=$(find_window "^$title\$")
wait_for_request release /banner/whatsnew.png
wait_for_request release qc3_client_linux_amd64.ini.sig
sleep 1.5
import -window "$window" "$out/running.png"
click_details "$window"
sleep 1
import -window "$window" "$out/details.png"
stop_updater

# --- a failed run ------------------------------------------------------------
echo "screenshots: a run that fails on a missing file"
start_updater cancelled broken C.UTF-8
window=$(find_window "^$title\$")
click_details "$window"
find_window '^Update$' > /dev/null
sleep 0.5
import -window root "$out/cancelled.png"
stop_updater

# --- German ------------------------------------------------------------------
echo "screenshots: the German window"
start_updater german release de_DE.UTF-8
window=$(find_window 'Quillcast 3 Client-Aktualisierung')
sleep 3
import -window "$window" "$out/running-de.png"
stop_updater

# --- start-up time -----------------------------------------------------------
# The copy of the installation is not part of the start. bench/startup.sh
# measures the same to the first paint, from the X server's side.
echo "screenshots: start-up time, process start to window shown"
times=()
for i in 1 2 3 4 5; do
    prepare_updater "startup-$i"
    started=$(date +%s%N)
    launch_updater "startup-$i" release C.UTF-8
    find_window "^$title\$" > /dev/null
    shown=$(date +%s%N)
    times+=($(( (shown - started) / 1000000 )))
    stop_updater
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "    runs: ${times[*]} ms; median ${sorted[2]} ms"

stop_all
pids=()
rm -rf "$work"
echo "screenshots: saved in $out"
ls -1 "$out"/*.png
