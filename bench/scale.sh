#!/usr/bin/env bash
# How the publisher and the updater scale with the number of files: for
# installations of 1,000, 10,000 and 100,000 small files (SIZES, a few KB
# each) it publishes two releases (version 2 changes 1 % of the files) and
# runs the real `update` program headless against them, and prints the time
# per thousand files of each stage beside the peers over the same files:
#
#   publish 2        qc3-publish of version 2 with patches from version 1
#   fresh install    an empty installation to version 2: every file downloaded
#                    and installed   vs  curl --parallel --parallel-max 6 of every
#                    download, then sha512sum and cp of every file
#   current, unrecorded  version 1 over itself with no digest record: every file
#                    read            vs  sha512sum of every file
#   current, recorded    the same run again, with the record the run before it
#                    left: nothing is read   vs  find -printf of every file's metadata
#   update 1 %       version 1 -> 2 with the record  vs  find -printf of every
#                    file + curl --parallel of the downloads + sha512sum and cp
#                    of the changed files
#
# The updater's times are those of its own work, from its log: from the start
# of the run's first step to the end of its last (the window's fixed delays
# before the run and before it closes are left out; "process" also shows the
# process's whole wall time). Peak RSS of each run comes from /usr/bin/time -v.
#
# Trees and releases are kept in CACHE (default ~/.cache/qc3-bench/scale); the
# releases are published again on every run, as publishing is measured.
#
#   bench/scale.sh    (BUILD=build dir, SIZES="1000 10000 100000"; WRAP=a command
#                     that runs the updater, a profiler for example)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
publish=$build/bin/qc3-publish
updater=$build/bin/update
key=$root/keys/dev-signing-key.pem
ed25519_key=$root/keys/dev-ed25519-signing-key
cache=${CACHE:-$HOME/.cache/qc3-bench/scale}
sizes=${SIZES:-1000 10000 100000}
product=client_linux_amd64

for tool in "$publish" "$updater" curl sha512sum python3 /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool not found (build first)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [[ -n ${KEEP_WORK:-} ]] && echo "bench: kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# --- The trees ----------------------------------------------------------------
# N files of 1-6 KB in folders of 100 under four top-level sections; version 2
# rewrites a few bytes in every hundredth file.
make_trees() { # N DIR
  python3 - "$1" "$2" <<'EOF'
import os, random, sys
n, out = int(sys.argv[1]), sys.argv[2]
rng = random.Random(n)
words = ("update release client server library window record version install "
         "patch digest stream chunk section file folder network signature").split()
sections = ("data", "assets", "lib", "share")
for version in (1, 2):
    os.makedirs(os.path.join(out, "v%d" % version), exist_ok=True)
for i in range(n):
    rel = "%s/d%04d/f%06d.txt" % (sections[i % 4], i // 400, i)
    r = random.Random(i)
    size = r.randint(1024, 6144)
    text = " ".join(r.choice(words) for _ in range(size // 6 + 1)).encode()[:size]
    for version in (1, 2):
        data = text
        if version == 2 and i % 100 == 7:
            at = rng.randrange(0, len(text) - 32)
            data = text[:at] + b"version two %08d" % i + text[at + 20:]
        path = os.path.join(out, "v%d" % version, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
EOF
}

# --- The server -----------------------------------------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/www"
nginx=$(PATH=$PATH:/usr/sbin:/sbin command -v nginx || true)
if [[ -z $nginx ]]; then
  echo "bench: nginx not found (scripts/install-deps.sh bench)" >&2
  exit 1
fi
mkdir -p "$work/nginx/temp"
{
  # As root the workers would otherwise run as nobody, who cannot read the files.
  if [[ $(id -u) -eq 0 ]]; then echo "user root;"; fi
  cat <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 512; }
http {
    log_format paths '\$uri';
    access_log $work/access.log paths;
    client_body_temp_path $work/nginx/temp/body;
    proxy_temp_path $work/nginx/temp/proxy;
    fastcgi_temp_path $work/nginx/temp/fastcgi;
    uwsgi_temp_path $work/nginx/temp/uwsgi;
    scgi_temp_path $work/nginx/temp/scgi;
    sendfile on;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$port;
        location /qc3/ {
            alias $work/www/qc3/;
            default_type application/octet-stream;
            types { }
            gzip off;
        }
    }
}
EOF
} >"$work/nginx/nginx.conf"
"$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx/" -e "$work/nginx/error.log" \
  -g 'daemon off;' &
server_pid=$!
base=http://127.0.0.1:$port/qc3/
mkdir -p "$work/www/qc3"
echo ok >"$work/www/qc3/ping"
for ((i = 0; i < 100; i++)); do
  if curl -sf -o /dev/null "${base}ping"; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "bench: the server did not start" >&2
    exit 1
  fi
  sleep 0.1
done

# --- Measurements -------------------------------------------------------------
now_us() { echo "${EPOCHREALTIME/./}"; }
# ms COMMAND...: wall time of one run in ms; fails the bench when it fails.
ms() {
  local start end
  start=$(now_us)
  if ! "$@" >"$work/last.log" 2>&1; then
    echo "bench: failed: $*" >&2
    tail -n 30 "$work/last.log" >&2
    exit 1
  fi
  end=$(now_us)
  echo $(((end - start) / 1000))
}

# run_update INSTALL VERSION NAME: one client run of the real program from the
# installation; leaves "engine_ms process_ms rss_kb" in $work/NAME.res and its
# step times in $work/NAME.steps.
run_update() {
  local install=$1 version=$2 name=$3 start end status=0
  rm -rf "$work/run/tmp" "$work/run/config"
  mkdir -p "$work/run/tmp" "$work/run/config"
  # The log, for the step times.
  touch "$work/run/tmp/qc3_update_log"
  : >"$work/access.log"
  start=$(now_us)
  QT_QPA_PLATFORM=offscreen QC3_CONFIG_DIR=$work/run/config TMPDIR=$work/run/tmp \
    QC3_DOWNLOAD_BASE_URL=$base QC3_VERSION_URL=http://127.0.0.1:1/none QC3_BANNER_HOST= \
    /usr/bin/time -v -o "$work/$name.time" ${WRAP:-} \
    "$install/update" --clientupdate "$product" "$version" "#" >"$work/$name.out" 2>&1 || status=$?
  end=$(now_us)
  # What it fetched, for the peers to fetch the same.
  awk -v h="http://127.0.0.1:$port" -v o="$work/curl" \
    '{printf "url = \"%s%s\"\noutput = \"%s%s\"\n", h, $0, o, $0}' "$work/access.log" \
    >"$work/$name.curl"
  local log
  log=$(find "$work/run/tmp/quillcast_update_log" -type f | sort | tail -n 1)
  cp "$log" "$work/$name.log"
  if [[ $status -ne 0 ]] || ! grep -q "Update successfully finished\|onUpdateFinished" "$log"; then
    echo "bench: update $name failed (status $status); log $work/$name.log:" >&2
    grep -v "Debug" "$log" | tail -n 20 >&2
    exit 1
  fi
  # Step lines: "... Step ClassName took N ms".
  awk '/Step [A-Za-z]+ took [0-9]+ ms/ {for (i = 1; i <= NF; i++) if ($i == "Step") {print $(i+1), $(i+3)}}' \
    "$log" >"$work/$name.steps"
  # The engine's span: from "Starting update" to "onUpdateFinished".
  local engine
  engine=$(awk -F'\t' '
    function ms(t,  a, b) { split(t, a, " "); split(a[2], b, ":"); return ((b[1] * 60 + b[2]) * 60 + b[3]) * 1000 + b[4] }
    /Starting update$/ && !s {s = ms($1)}
    /onUpdateFinished/ {e = ms($1)}
    END {print (e >= s ? e - s : e + 86400000 - s)}' "$log")
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/$name.time")
  echo "$engine $(((end - start) / 1000)) $rss" >"$work/$name.res"
}
step() { awk -v s="$2" '$1 == s {print $2}' "$work/$1.steps"; }
res() { awk -v f="$2" '{print $f}' "$work/$1.res"; }

declare -A T
results=()
for n in $sizes; do
  dir=$cache/$n
  if [[ ! -f $dir/trees.done ]]; then
    echo "bench: making $n files in $dir..." >&2
    rm -rf "$dir"
    mkdir -p "$dir"
    make_trees "$n" "$dir"
    touch "$dir/trees.done"
  fi
  # Published once per tree and kept with the times it took (REPUBLISH=1
  # publishes again): publishing 100,000 files takes many minutes.
  if [[ -n ${REPUBLISH:-} || ! -f $dir/published.times ]]; then
    echo "bench: $n files: publishing" >&2
    rm -rf "$dir/releases" "$dir/published.times"
    mkdir -p "$dir/releases"
    p1=$(ms "$publish" release --product client --version 1 --input "$dir/v1" \
      --out "$dir/releases" --key "$key" --ed25519-key "$ed25519_key")
    p2=$(ms "$publish" release --product client --version 2 --input "$dir/v2" \
      --out "$dir/releases" --key "$key" --ed25519-key "$ed25519_key" --previous "$dir/v1")
    echo "$p1 $p2" >"$dir/published.times"
  fi
  read -r p1 p2 <"$dir/published.times"
  T[$n,publish1]=$p1
  T[$n,publish2]=$p2
  rm -rf "$work/www/qc3"
  ln -s "$dir/releases" "$work/www/qc3"
  releases=$dir/releases
  [[ -z ${PREPARE_ONLY:-} ]] || continue
  T[$n,ini_bytes]=$(stat -c %s "$releases/2/qc3_${product}.ini")
  # Every file in the page cache, as for the peers.
  find "$dir" "$releases" -type f -exec cat {} + >/dev/null

  mapfile -t changed < <(cd "$dir/v2" && find . -type f -name 'f*07.txt' | sort)
  count=$(find "$dir/v2" -type f | wc -l)

  # A fresh installation of every file only up to FRESH_UP_TO files (default
  # 10,000): at 100,000 it takes most of the bench's time.
  fresh=$((n <= ${FRESH_UP_TO:-10000}))
  if ((fresh)); then
  echo "bench: $n files: fresh installation" >&2
  rm -rf "$work/run"
  mkdir -p "$work/run/install"
  cp "$updater" "$work/run/install/update"
  run_update "$work/run/install" 2 fresh.$n
  if ! diff -r -x 'qc3_installed_*' -x update "$dir/v2" "$work/run/install" >"$work/diff.log" 2>&1; then
    echo "bench: the fresh installation differs from version 2:" >&2
    head -n 20 "$work/diff.log" >&2
    exit 1
  fi
  # The peers: every download, then every file hashed and copied.
  rm -rf "$work/curl" "$work/copy"
  T[$n,fresh_curl]=$(ms curl --parallel --parallel-max 6 --create-dirs -sS --fail -K "$work/fresh.$n.curl")
  T[$n,sha_all]=$(cd "$dir/v2" && ms sh -c 'find . -type f -print0 | xargs -0 sha512sum')
  T[$n,cp_all]=$(ms cp -a "$dir/v2" "$work/copy")
  rm -rf "$work/curl" "$work/copy"
  else
    echo "0 0 0" >"$work/fresh.$n.res"
    : >"$work/fresh.$n.steps"
    T[$n,fresh_curl]=0 T[$n,cp_all]=0
    T[$n,sha_all]=$(cd "$dir/v2" && ms sh -c 'find . -type f -print0 | xargs -0 sha512sum')
  fi
  T[$n,find]=$(ms find "$dir/v1" -type f -printf '%p %s %T@ %C@ %i\n')

  echo "bench: $n files: current, unrecorded and recorded" >&2
  rm -rf "$work/run"
  mkdir -p "$work/run"
  cp -a "$dir/v1" "$work/run/install"
  cp "$updater" "$work/run/install/update"
  # The copy on the disk before the runs, which would otherwise wait for it.
  sync
  # Files changed within a tick of the clock before a run are not trusted.
  sleep 1.1
  run_update "$work/run/install" 1 unrecorded.$n
  run_update "$work/run/install" 1 recorded.$n

  echo "bench: $n files: update of 1 %" >&2
  run_update "$work/run/install" 2 update.$n
  if ! diff -r -x 'qc3_installed_*' -x update "$dir/v2" "$work/run/install" >"$work/diff.log" 2>&1; then
    echo "bench: the updated installation differs from version 2:" >&2
    head -n 20 "$work/diff.log" >&2
    exit 1
  fi
  T[$n,downloads]=$(grep -c '^url' "$work/update.$n.curl")
  T[$n,curl]=$(ms curl --parallel --parallel-max 6 --create-dirs -sS --fail -K "$work/update.$n.curl")
  T[$n,sha]=$(cd "$dir/v2" && ms sha512sum "${changed[@]}")
  mkdir -p "$work/copy"
  T[$n,cp]=$(cd "$dir/v2" && ms cp --parents "${changed[@]}" "$work/copy")
  rm -rf "$work/curl" "$work/copy"
  T[$n,count]=$count
  T[$n,changed]=${#changed[@]}
  results+=("$n")
done

# --- Report -------------------------------------------------------------------
[[ -z ${PREPARE_ONLY:-} ]] || exit 0
per_k() { awk -v t="$1" -v n="$2" 'BEGIN {printf "%.1f", t * 1000 / n}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b + 0 > 0) printf "%.2fx", a / b; else printf "-"}'; }
echo
echo "server: nginx on 127.0.0.1; one run each; ms per 1000 files (total ms in brackets)"
printf '%-44s' "stage"
for n in "${results[@]}"; do printf '%22s' "$n files"; done
echo
row() { # NAME KEY...  (each value an expression of T[$n,...] in ms)
  local name=$1; shift
  printf '%-44s' "$name"
  for n in "${results[@]}"; do
    local v
    v=$("$@" "$n")
    printf '%22s' "$(per_k "$v" "${T[$n,count]}") ($v)"
  done
  echo
}
t() { echo "${T[$2,$1]}"; }
s() { step "$2.$3" "$1"; }
r() { res "$2.$3" "$1"; }
sum() { local total=0 v; for k in "$@"; do v=${T[$n,$k]}; total=$((total + v)); done; echo $total; }
row "publish version 1 (qc3-publish)" t publish1
row "publish version 2, patches from 1" t publish2
echo "-- fresh installation of version 2"
row "  updater, its run" r 1 fresh
row "    plan" s MakeDownloadReplaceListTaskSpecification fresh
row "    downloads" s DownloadFileListTaskSpecification fresh
row "    installation" s FileReplaceListTaskSpecification fresh
row "  curl -Z 6 of every download" t fresh_curl
row "  sha512sum of every file" t sha_all
row "  cp -a of every file" t cp_all
echo "-- all current, no record"
row "  updater, its run" r 1 unrecorded
row "    plan" s MakeDownloadReplaceListTaskSpecification unrecorded
row "  sha512sum of every file" t sha_all
echo "-- all current, recorded"
row "  updater, its run" r 1 recorded
row "    plan" s MakeDownloadReplaceListTaskSpecification recorded
row "  find -printf of every file" t find
echo "-- update of 1 %"
row "  updater, its run" r 1 update
row "    product ini" s IniDownloadTaskSpecification update
row "    plan" s MakeDownloadReplaceListTaskSpecification update
row "    downloads" s DownloadFileListTaskSpecification update
row "    installation" s FileReplaceListTaskSpecification update
row "    deletion" s FileDeleteListTaskSpecification update
row "  updater, the process" r 2 update
limit() { echo $((T[$1,find] + T[$1,curl] + T[$1,sha] + T[$1,cp])); }
row "  find + curl + sha512sum + cp" limit
row "    curl -Z 6 of the downloads" t curl
row "    sha512sum of the changed files" t sha
row "    cp of the changed files" t cp
echo
for n in "${results[@]}"; do
  printf '%s files: product ini %.1f MB, %s downloads in the update (%s changed); peak RSS MB: fresh %d, unrecorded %d, recorded %d, update %d\n' \
    "$n" "$(awk -v b="${T[$n,ini_bytes]}" 'BEGIN {print b / 1e6}')" "${T[$n,downloads]}" "${T[$n,changed]}" \
    $(($(res "fresh.$n" 3) / 1024)) $(($(res "unrecorded.$n" 3) / 1024)) \
    $(($(res "recorded.$n" 3) / 1024)) $(($(res "update.$n" 3) / 1024))
done

goal() { # TEXT OWN PEER LIMIT
  if awk -v a="$2" -v b="$3" -v l="$4" 'BEGIN {exit !(a <= b * l)}'; then
    echo "goal met:     $1 (<= ${4}x): $(ratio "$2" "$3")"
  else
    echo "goal not met: $1 (<= ${4}x): $(ratio "$2" "$3"), missed by" \
      "$(awk -v a="$2" -v b="$3" -v l="$4" 'BEGIN {printf "%.0f ms (%.0f%%)", a - b * l, (a / (b * l) - 1) * 100}')"
  fi
}
first=${results[0]}
last=${results[-1]}
if [[ ${#results[@]} -ge 2 ]]; then
  goal "update of 1 % at $last files / find + curl + sha512sum + cp" \
    "$(res "update.$last" 1)" "$(limit "$last")" 1.3
  extra=$(($(res "recorded.$last" 1) - $(res "recorded.$first" 1)))
  goal "all current at $last beyond the same at $first / sha512sum of every file" \
    "$extra" "${T[$last,sha_all]}" 0.25
  for stage in update fresh; do
    [[ $(res "$stage.$last" 1) -gt 0 ]] || continue
    a=$(awk -v t="$(res "$stage.$first" 1)" -v n="${T[$first,count]}" 'BEGIN {print t * 1000 / n}')
    b=$(awk -v t="$(res "$stage.$last" 1)" -v n="${T[$last,count]}" 'BEGIN {print t * 1000 / n}')
    goal "$stage: time per 1000 files at $last / at $first" "$b" "$a" 1.5
  done
  b=$(awk -v t="${T[$last,publish2]}" -v n="${T[$last,count]}" 'BEGIN {print t * 1000 / n}')
  a=$(awk -v t="${T[$first,publish2]}" -v n="${T[$first,count]}" 'BEGIN {print t * 1000 / n}')
  goal "publish: time per 1000 files at $last / at $first" "$b" "$a" 1.5
fi
peak=0
for n in "${results[@]}"; do
  for stage in fresh unrecorded recorded update; do
    v=$(res "$stage.$n" 3)
    ((v > peak)) && peak=$v
  done
done
goal "peak RSS of the updater, largest run (MB) / 300 MB" "$((peak / 1024))" 300 1
