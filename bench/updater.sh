#!/usr/bin/env bash
# Benchmark of the updater's plan, downloads and whole client runs against the
# machine's limits, measured in the same run:
#
#   plan            the plan over an installed version 1 (every installed file
#                   hashed once)                  vs  sha512sum of the same files
#   downloads       every download of a fresh installation of version 2, 6 at
#                   a time, each verified         vs  curl --parallel --parallel-max 6
#   full update     version 1 -> 2 through the engine  vs  the sum of: curl of
#                   the same downloads, sha512sum of the installed files, the
#                   downloads and the new files, cp of the new files
#   all current     a run over an installed version 2  vs  sha512sum of its files
#   all current, recorded  the same run again over the same installation, with
#                   the digest record the runs before it left  vs  sha512sum
#   throttled       version 1 -> 2 through the engine from bench/throttled_server.py:
#                   RATE bytes/s (default 20 MB/s) shared by all connections,
#                   every connection cut once after a random number of bytes
#                   (seed SEED, default 1)  vs  the bytes the update needs
#                   divided by the rate; its downloads alone the same way;
#                   the server's count of body bytes shows what was sent twice
#
# The two updates start from a copy of version 1 with the digest record an
# untimed run of version 1 wrote over it, as a user's installation has after
# its last run.
#
# The synthetic installation (about 200 files / 300 MB: executables and
# libraries of this machine, random and text data) and its two releases made
# with qc3-publish are kept in CACHE (default ~/.cache/qc3-bench/updater);
# publishing them takes several minutes the first time. nginx (or, without it,
# python3 -m http.server) serves the release root on 127.0.0.1. Each
# measurement runs RUNS times (default 3), the best wall time counts.
#
#   bench/updater.sh          (BUILD=build dir with bin/qc3-publish and bin/qc3-updaterbench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
publish=$build/bin/qc3-publish
bench=$build/bin/qc3-updaterbench
key=$root/keys/dev-signing-key.pem
ed25519_key=$root/keys/dev-ed25519-signing-key
cache=${CACHE:-$HOME/.cache/qc3-bench/updater}
runs=${RUNS:-3}
rate=${RATE:-20000000}
seed=${SEED:-1}

for tool in "$publish" "$bench" curl sha512sum python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "bench: $tool not found (build first)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
server_pid=""
throttled_pid=""
cleanup() {
  for pid in "$server_pid" "$throttled_pid"; do
    if [[ -n $pid ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# --- The synthetic installation in two versions ------------------------------
make_trees() {
  rm -rf "$cache/v1" "$cache/v2" "$cache/releases" "$cache/deleted"
  mkdir -p "$cache"
  python3 - "$cache" <<'EOF'
import os, random, shutil, sys

cache = sys.argv[1]
v1, v2 = os.path.join(cache, "v1"), os.path.join(cache, "v2")
rng = random.Random(20240601)

def elf_files(directory, low, high):
    found = []
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        try:
            with open(path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
        except OSError:
            continue
        size = os.path.getsize(path)
        if low <= size <= high:
            found.append((path, size))
    return found

def spread(candidates, count, budget):
    """count files spread evenly over the sorted candidates, within budget bytes."""
    step = max(1, len(candidates) / count)
    chosen, total, i = [], 0, 0.0
    while int(i) < len(candidates) and len(chosen) < count:
        path, size = candidates[int(i)]
        if total + size <= budget:
            chosen.append(path)
            total += size
        i += step
    return chosen

libraries = spread(elf_files("/usr/lib/x86_64-linux-gnu", 512 << 10, 24 << 20), 100, 190 << 20)
programs = spread(elf_files("/usr/bin", 64 << 10, 8 << 20), 30, 30 << 20)
spare = [p for p, _ in elf_files("/usr/lib/x86_64-linux-gnu", 256 << 10, 4 << 20)
         if p not in libraries][:2]

def put(tree, rel, data, mode=0o644):
    path = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)

def copy(tree, rel, source):
    path = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(source, path)
    os.chmod(path, 0o755)

words = ("update release client server library window record version install "
         "patch digest stream chunk section file folder network signature").split()
def text(size, seed):
    r = random.Random(seed)
    lines, total = [], 0
    while total < size:
        line = "%06d %s\n" % (len(lines), " ".join(r.choice(words) for _ in range(r.randint(4, 14))))
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]

files = {}  # relative path -> ("copy", source) | ("data", bytes, mode)
for path in libraries:
    files["lib/" + os.path.basename(path)] = ("copy", path)
for path in programs:
    files["bin/" + os.path.basename(path)] = ("copy", path)
for i in range(12):
    files["data/blob%02d.bin" % i] = ("data", rng.randbytes(4 << 20), 0o644)
for i in range(59):
    files["data/text/doc%02d.txt" % i] = ("data", text(1 << 20, i), 0o644)

for rel, what in files.items():
    if what[0] == "copy":
        copy(v1, rel, what[1])
    else:
        put(v1, rel, what[1], what[2])

# Version 2: changed programs and libraries (small edits, as a rebuild with a
# few changed functions), changed and new data, new libraries, deletions.
changed_binaries = sorted(k for k in files if k.startswith(("bin/", "lib/")))[::12]
changed_blobs = ["data/blob00.bin", "data/blob05.bin"]
changed_texts = ["data/text/doc%02d.txt" % i for i in (3, 17, 42)]
deleted = ["data/text/doc58.txt", "data/text/doc57.txt", "bin/" + os.path.basename(programs[-1])]
for rel, what in files.items():
    if rel in deleted:
        continue
    if rel in changed_binaries:
        data = bytearray(open(what[1], "rb").read())
        for _ in range(24):
            at = rng.randrange(0, max(1, len(data) - 64))
            data[at:at + 16] = rng.randbytes(16)
        put(v2, rel, bytes(data), 0o755)
    elif rel in changed_blobs:
        put(v2, rel, rng.randbytes(4 << 20))
    elif rel in changed_texts:
        put(v2, rel, what[1] + b"\nversion 2 addendum\n" + text(64 << 10, 1000 + len(rel)))
    elif what[0] == "copy":
        copy(v2, rel, what[1])
    else:
        put(v2, rel, what[1], what[2])
for path in spare:
    copy(v2, "lib/" + os.path.basename(path), path)
put(v2, "data/text/new01.txt", text(300 << 10, 7001))
put(v2, "data/new-blob.bin", rng.randbytes(2 << 20))
with open(os.path.join(cache, "deleted"), "w") as f:
    f.write("".join(d + "\n" for d in deleted))
EOF
}

publish_releases() {
  rm -rf "$cache/releases"
  mkdir -p "$cache/releases"
  local deletes=()
  while read -r path; do deletes+=(--delete "$path=1"); done <"$cache/deleted"
  echo "bench: publishing version 1 and version 2 (with patches from version 1)..." >&2
  "$publish" release --product client --version 1 --input "$cache/v1" \
    --out "$cache/releases" --key "$key" --ed25519-key "$ed25519_key" >"$work/publish1.log" 2>&1 &
  local p1=$!
  "$publish" release --product client --version 2 --input "$cache/v2" \
    --out "$cache/releases" --key "$key" --ed25519-key "$ed25519_key" \
    --previous "$cache/v1" "${deletes[@]}" >"$work/publish2.log" 2>&1 &
  local p2=$!
  local status=0
  wait "$p1" || { cat "$work/publish1.log" >&2; status=1; }
  wait "$p2" || { cat "$work/publish2.log" >&2; status=1; }
  return $status
}

if [[ ! -f $cache/trees.done ]]; then
  echo "bench: making the synthetic installation in $cache..." >&2
  make_trees
  touch "$cache/trees.done"
fi
# Releases published before they carried an Ed25519 signature are made again.
if [[ ! -f $cache/releases.done || ! -f $cache/releases/2/qc3_client_linux_amd64.ini.ed25519 ]]; then
  publish_releases
  touch "$cache/releases.done"
fi
ini=$cache/releases/2/qc3_client_linux_amd64.ini

count_v1=$(find "$cache/v1" -type f | wc -l)
bytes_v1=$(find "$cache/v1" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
count_v2=$(find "$cache/v2" -type f | wc -l)
bytes_v2=$(find "$cache/v2" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')

# --- The server ---------------------------------------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
nginx=$(PATH=$PATH:/usr/sbin:/sbin command -v nginx || true)
if [[ -n $nginx ]]; then
  server_name="nginx"
  mkdir -p "$work/nginx/temp"
  {
    # As root the workers would otherwise run as nobody, who cannot read the cache.
    if [[ $(id -u) -eq 0 ]]; then echo "user root;"; fi
    cat <<EOF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $work/nginx/temp/body;
    proxy_temp_path $work/nginx/temp/proxy;
    fastcgi_temp_path $work/nginx/temp/fastcgi;
    uwsgi_temp_path $work/nginx/temp/uwsgi;
    scgi_temp_path $work/nginx/temp/scgi;
    sendfile on;
    server {
        listen 127.0.0.1:$port;
        location /qc3/ {
            alias $cache/releases/;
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
else
  server_name="python3 -m http.server"
  mkdir -p "$work/www"
  ln -s "$cache/releases" "$work/www/qc3"
  python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" \
    >"$work/http.log" 2>&1 &
  server_pid=$!
  base=http://127.0.0.1:$port/qc3/
fi
for ((i = 0; i < 100; i++)); do
  if curl -sf -o /dev/null "${base}2/qc3_client_linux_amd64.ini.sig"; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "bench: the server did not start" >&2
    cat "$work/nginx/error.log" "$work/http.log" 2>/dev/null >&2 || true
    exit 1
  fi
  sleep 0.1
done

# --- Measurements ---------------------------------------------------------------
now_us() { echo "${EPOCHREALTIME/./}"; }
# time_ms COMMAND...: prints the wall time of one run in ms and leaves its cpu
# time (user + system, children included) in $work/cpu; fails the bench when
# the command fails.
time_ms() {
  local start end times
  start=$(now_us)
  if ! times=$( { TIMEFORMAT='%3U %3S'; time "$@" >"$work/last.log" 2>&1; } 2>&1 ); then
    echo "bench: failed: $*" >&2
    tail -n 30 "$work/last.log" >&2
    exit 1
  fi
  end=$(now_us)
  awk -v t="$times" 'BEGIN {split(t, a, " "); printf "%d\n", (a[1] + a[2]) * 1000}' >"$work/cpu"
  echo $(((end - start) / 1000))
}
cpu() { cat "$work/cpu"; }
best() { printf '%s\n' "$@" | sort -n | head -n 1; }
# The updater's own figure, from its "wall_ms N" line.
own_ms() { awk '$1 == "wall_ms" {print $2; exit}' "$work/last.log"; }

# Every file in the page cache first, as for the peers.
cat "$cache"/v1/*/* "$cache"/v1/*/*/* "$cache"/v2/*/* "$cache"/v2/*/*/* >/dev/null 2>&1 || true
find "$cache/releases" -type f -exec cat {} + >/dev/null

mapfile -d '' v1_files < <(cd "$cache/v1" && find . -type f -print0 | sort -z)
mapfile -d '' v2_files < <(cd "$cache/v2" && find . -type f -print0 | sort -z)

# curl_config LIST OUTDIR: a curl config fetching every "path<TAB>size" line.
curl_config() {
  while IFS=$'\t' read -r path _; do
    printf 'url = "%s2/%s"\noutput = "%s/%s"\n' "$base" "$path" "$2" "$path"
  done <"$1"
}

echo "bench: plan" >&2
plan=() sha_v1=() plan_cpu=() sha_v1_cpu=()
for ((r = 0; r < runs; r++)); do
  time_ms "$bench" plan --install "$cache/v1" --ini "$ini" --version 2 --urls "$work/update.list" >/dev/null
  plan+=("$(own_ms)") plan_cpu+=("$(cpu)")
  cp "$work/last.log" "$work/plan.out"
  sha_v1+=("$(cd "$cache/v1" && time_ms sha512sum "${v1_files[@]}")") sha_v1_cpu+=("$(cpu)")
done

echo "bench: downloads" >&2
mkdir -p "$work/empty"
downloads=() curls=() downloads_cpu=() curls_cpu=() curl_shas=() curl_shas_cpu=()
for ((r = 0; r < runs; r++)); do
  rm -rf "$work/dl"
  time_ms "$bench" download --install "$work/empty" --ini "$ini" --base "$base" --version 2 \
    --out "$work/dl" --streams 6 --urls "$work/full.list" >/dev/null
  downloads+=("$(own_ms)") downloads_cpu+=("$(cpu)")
  download_bytes=$(awk '$1 == "bytes" {print $2}' "$work/last.log")
  rm -rf "$work/curl"
  curl_config "$work/full.list" "$work/curl" >"$work/full.curl"
  curls+=("$(time_ms curl --parallel --parallel-max 6 --create-dirs -sS --fail -K "$work/full.curl")")
  curls_cpu+=("$(cpu)")
  # Not a goal, but the floor once every download is verified as the updater does.
  mapfile -d '' fetched < <(find "$work/curl" -type f -print0)
  curl_shas+=("$(time_ms sha512sum "${fetched[@]}")") curl_shas_cpu+=("$(cpu)")
done
download_count=$(wc -l <"$work/full.list")

echo "bench: full update and the limits" >&2
updates=() limits=() updates_cpu=() limits_cpu=() limit_curl=() limit_sha=() limit_cp=()
# The files the update writes: changed and new ones of version 2.
mapfile -t new_files < <(cd "$cache/v2" && for f in "${v2_files[@]}"; do
  if ! cmp -s "$f" "$cache/v1/$f" 2>/dev/null; then echo "$f"; fi
done)
run_update() { # INSTALL [BASE [RECORDED_VERSION]]
  local install=$1 from=${2:-$base} recorded_version=${3:-}
  rm -rf "$work/run"
  mkdir -p "$work/run/config" "$work/run/tmp"
  cp -a "$install" "$work/run/install"
  if [[ -n $recorded_version ]]; then
    # The installation as a user meets it, with the record its last run left: a
    # copy has new inodes and change times, so one untimed run of the installed
    # version writes the record first, a tick of the file system's clock after
    # the copy so that it trusts every entry.
    sleep 1.1
    QC3_DOWNLOAD_BASE_URL=$base QC3_CONFIG_DIR=$work/run/config TMPDIR=$work/run/tmp \
      "$bench" update --install "$work/run/install" --version "$recorded_version" >/dev/null
  fi
  QC3_DOWNLOAD_BASE_URL=$from QC3_CONFIG_DIR=$work/run/config TMPDIR=$work/run/tmp \
    time_ms "$bench" update --install "$work/run/install" --version 2 >/dev/null
  own_ms
}
for ((r = 0; r < runs; r++)); do
  updates+=("$(run_update "$cache/v1" "$base" 1)") updates_cpu+=("$(cpu)")
  if [[ $r -eq 0 ]] && ! diff -r -x 'qc3_installed_*' "$cache/v2" "$work/run/install" >"$work/diff.log" 2>&1; then
    echo "bench: the updated installation differs from version 2:" >&2
    head -n 20 "$work/diff.log" >&2
    exit 1
  fi
  # The limits: the same downloads, every digest the run needs, the new files copied.
  rm -rf "$work/curl" "$work/copy"
  curl_config "$work/update.list" "$work/curl" >"$work/update.curl"
  c=$(time_ms curl --parallel --parallel-max 6 --create-dirs -sS --fail -K "$work/update.curl")
  lc=$(cpu)
  mapfile -d '' fetched < <(find "$work/curl" -type f -print0)
  s=$(time_ms sh -c 'cd "$1" && shift && sha512sum "$@"' sh "$cache/v1" "${v1_files[@]}" \
      "${fetched[@]}" "${new_files[@]/#/$cache/v2/}")
  ls=$(cpu)
  mkdir -p "$work/copy"
  k=$(time_ms sh -c 'cd "$1" && shift && cp --parents "$@" "$0"' "$work/copy" "$cache/v2" \
      "${new_files[@]}")
  lk=$(cpu)
  limits_cpu+=($((lc + ls + lk)))
  limit_curl+=("$c") limit_sha+=("$s") limit_cp+=("$k")
  limits+=($((c + s + k)))
done

echo "bench: all current" >&2
currents=() sha_v2=() currents_cpu=() sha_v2_cpu=()
for ((r = 0; r < runs; r++)); do
  currents+=("$(run_update "$cache/v2")") currents_cpu+=("$(cpu)")
  sha_v2+=("$(cd "$cache/v2" && time_ms sha512sum "${v2_files[@]}")") sha_v2_cpu+=("$(cpu)")
done

# The last run's installation once more. Its record leaves out the files
# copied within a tick of the file system's clock before that run, so one run
# reads them first; the measured runs read no installed file.
rerun_update() {
  QC3_DOWNLOAD_BASE_URL=$base QC3_CONFIG_DIR=$work/run/config TMPDIR=$work/run/tmp \
    time_ms "$bench" update --install "$work/run/install" --version 2 >/dev/null
  own_ms
}
echo "bench: all current, recorded" >&2
sleep 1.1
rerun_update >/dev/null
recorded=() recorded_cpu=()
for ((r = 0; r < runs; r++)); do
  recorded+=("$(rerun_update)") recorded_cpu+=("$(cpu)")
done
recorded_reads=$(awk '/^Installed files:/ {sub(/^Installed files: /, ""); print; exit}' "$work/last.log")

update_downloads=$(wc -l <"$work/update.list")
update_bytes=$(awk -F'\t' '{s+=$2} END {print s+0}' "$work/update.list")

echo "bench: throttled" >&2
tport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$root/bench/throttled_server.py" --root "$cache/releases" --port "$tport" \
  --rate "$rate" --seed "$seed" >"$work/throttled.log" 2>&1 &
throttled_pid=$!
tbase=http://127.0.0.1:$tport/qc3/
for ((i = 0; i < 100; i++)); do
  if curl -sf -o /dev/null "http://127.0.0.1:$tport/__stats"; then break; fi
  if ! kill -0 "$throttled_pid" 2>/dev/null; then
    echo "bench: the throttled server did not start" >&2
    cat "$work/throttled.log" >&2
    exit 1
  fi
  sleep 0.1
done
# What the update has to fetch: its downloads, the product ini and its signatures.
ini_bytes=$(stat -c %s "$cache/releases/2/qc3_client_linux_amd64.ini._lzma2_" \
  "$cache/releases/2/qc3_client_linux_amd64.ini.sig" \
  "$cache/releases/2/qc3_client_linux_amd64.ini.ed25519" | awk '{s+=$1} END {print s}')
needed_bytes=$((update_bytes + ini_bytes))
transfer_ms=$(awk -v b="$needed_bytes" -v r="$rate" 'BEGIN {printf "%d", b / r * 1000}')
update_transfer_ms=$(awk -v b="$update_bytes" -v r="$rate" 'BEGIN {printf "%d", b / r * 1000}')
throttled_dl=() throttled_dl_cpu=() throttled_dl_sent=()
for ((r = 0; r < runs; r++)); do
  curl -sf -o /dev/null "http://127.0.0.1:$tport/__reset"
  rm -rf "$work/tdl"
  time_ms "$bench" download --install "$cache/v1" --ini "$ini" --base "$tbase" --version 2 \
    --out "$work/tdl" --streams 6 >/dev/null
  throttled_dl+=("$(own_ms)") throttled_dl_cpu+=("$(cpu)")
  stats=$(curl -sf "http://127.0.0.1:$tport/__stats")
  throttled_dl_sent+=("$(awk '{print $8}' <<<"$stats")")
done
throttled=() throttled_cpu=() throttled_sent=() throttled_cuts=() throttled_ranged=()
for ((r = 0; r < runs; r++)); do
  curl -sf -o /dev/null "http://127.0.0.1:$tport/__reset"
  throttled+=("$(run_update "$cache/v1" "$tbase" 1)") throttled_cpu+=("$(cpu)")
  if [[ $r -eq 0 ]] && ! diff -r -x 'qc3_installed_*' "$cache/v2" "$work/run/install" >"$work/diff.log" 2>&1; then
    echo "bench: the throttled update differs from version 2:" >&2
    head -n 20 "$work/diff.log" >&2
    exit 1
  fi
  stats=$(curl -sf "http://127.0.0.1:$tport/__stats")
  throttled_sent+=("$(awk '{print $8}' <<<"$stats")")
  throttled_cuts+=("$(awk '{print $6}' <<<"$stats")")
  throttled_ranged+=("$(awk '{print $4}' <<<"$stats")")
done

# --- Report ------------------------------------------------------------------------
mb() { awk -v b="$1" 'BEGIN {printf "%.1f MB", b / 1e6}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b + 0 > 0) printf "%.2fx", a / b; else printf "-"}'; }
goal() { # NAME OWN PEER LIMIT
  local measured
  measured=$(ratio "$2" "$3")
  if awk -v a="$2" -v b="$3" -v l="$4" 'BEGIN {exit !(a <= b * l)}'; then
    echo "goal met:     $1 (<= ${4}x): $measured"
  else
    echo "goal not met: $1 (<= ${4}x): $measured, missed by" \
      "$(awk -v a="$2" -v b="$3" -v l="$4" 'BEGIN {printf "%.0f ms (%.0f%%)", a - b * l, (a / (b * l) - 1) * 100}')"
  fi
}
p=$(best "${plan[@]}") ps=$(best "${sha_v1[@]}")
d=$(best "${downloads[@]}") dc=$(best "${curls[@]}")
u=$(best "${updates[@]}") ul=$(best "${limits[@]}")
a=$(best "${currents[@]}") as=$(best "${sha_v2[@]}")
ar=$(best "${recorded[@]}")

echo "installation: version 1 $count_v1 files, $(mb "$bytes_v1"); version 2 $count_v2 files, $(mb "$bytes_v2")"
echo "server: $server_name on 127.0.0.1; best of $runs runs; times in ms (cpu: user + system)"
row() { printf '%-42s %8s %8s %7s   %8s %8s %7s\n' "$@"; }
row "" "updater" "peer" "ratio" "cpu" "peer cpu" "ratio"
line() { # NAME OWN PEER OWN_CPU PEER_CPU
  row "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4" "$5" "$(ratio "$4" "$5")"
}
line "plan over version 1 / sha512sum" "$p" "$ps" "$(best "${plan_cpu[@]}")" "$(best "${sha_v1_cpu[@]}")"
line "downloads $download_count, $(mb "$download_bytes") / curl -Z 6" "$d" "$dc" \
  "$(best "${downloads_cpu[@]}")" "$(best "${curls_cpu[@]}")"
line "  the same / curl -Z 6, then sha512sum" "$d" "$((dc + $(best "${curl_shas[@]}")))" \
  "$(best "${downloads_cpu[@]}")" "$(($(best "${curls_cpu[@]}") + $(best "${curl_shas_cpu[@]}")))"
line "full update 1->2 / curl+sha512sum+cp" "$u" "$ul" "$(best "${updates_cpu[@]}")" \
  "$(best "${limits_cpu[@]}")"
line "all current / sha512sum" "$a" "$as" "$(best "${currents_cpu[@]}")" "$(best "${sha_v2_cpu[@]}")"
line "all current, recorded / sha512sum" "$ar" "$as" "$(best "${recorded_cpu[@]}")" \
  "$(best "${sha_v2_cpu[@]}")"
t=$(best "${throttled[@]}")
td=$(best "${throttled_dl[@]}")
line "throttled 1->2 / bytes at $(mb "$rate")/s" "$t" "$transfer_ms" "$(best "${throttled_cpu[@]}")" "-"
line "  its downloads only / bytes at $(mb "$rate")/s" "$td" "$update_transfer_ms" \
  "$(best "${throttled_dl_cpu[@]}")" "-"
line "  the same / bytes at rate + update 1->2" "$t" "$((transfer_ms + u))" \
  "$(best "${throttled_cpu[@]}")" "-"
echo "full update: $update_downloads downloads, $(mb "$update_bytes"); limits (best of each):" \
  "curl $(best "${limit_curl[@]}"), sha512sum $(best "${limit_sha[@]}"), cp $(best "${limit_cp[@]}")" \
  "(${#new_files[@]} files written)"
echo "throttled: $(mb "$needed_bytes") needed ($update_downloads downloads, product ini and" \
  "signatures); body bytes sent per run: ${throttled_sent[*]}; connections cut: ${throttled_cuts[*]};" \
  "ranged requests: ${throttled_ranged[*]}; sent twice (worst run):" \
  "$(mb "$(($(printf '%s\n' "${throttled_sent[@]}" | sort -n | tail -n 1) - needed_bytes))");" \
  "downloads only: $(mb "$update_bytes") needed, sent per run: ${throttled_dl_sent[*]}"
echo "all runs: plan ${plan[*]} | sha512sum ${sha_v1[*]} | downloads ${downloads[*]} |" \
  "curl ${curls[*]} | update ${updates[*]} | limits ${limits[*]} | current ${currents[*]} |" \
  "recorded ${recorded[*]} ($recorded_reads) |" \
  "sha512sum ${sha_v2[*]} | throttled ${throttled[*]} | throttled downloads ${throttled_dl[*]}"
goal "plan <= 0.7x single-threaded sha512sum" "$p" "$ps" 0.7
goal "downloads <= 1.3x curl --parallel" "$d" "$dc" 1.3
goal "full update <= 1.1x the sum of the limits" "$u" "$ul" 1.1
goal "all-current run <= 1.2x sha512sum" "$a" "$as" 1.2
goal "throttled update <= 1.1x bytes / rate" "$t" "$transfer_ms" 1.1
goal "throttled downloads <= 1.1x bytes / rate" "$td" "$update_transfer_ms" 1.1
