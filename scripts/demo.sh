#!/usr/bin/env bash
# make demo: one complete update, as a user would see it, on this machine.
#
# Builds the updater and a small sample client in two versions (41 and 42),
# publishes both versions of both products with qc3-publish, serves them on
# 127.0.0.1, installs version 41 under build/demo/installation and runs its
# `update` there: the updater first updates itself, hands over to the new copy,
# which updates the client and starts it. At the end the installation must be
# exactly version 42, and its changed data file data/atlas.bin must have come
# through a patch. Every process the demo starts is stopped when it ends.
#
# Environment: QC3_DEMO_BUILD_DIR (default build/), QC3_DEMO_SKIP_BUILD=1 to use
# the build as it is, QC3_DEMO_PREPARE_ONLY=1 to stop once both versions are
# published (in build/demo/served).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${QC3_DEMO_BUILD_DIR:-$repo/build}
build=$(mkdir -p "$build" && cd "$build" && pwd)
work=$build/demo
sources=$repo/scripts/demo/sampleclient
old=41
new=42

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# --- processes ---------------------------------------------------------------
server_pid=""
# Updaters of this demo are the programs in its own directory; they are found
# by their executable's path, never by name.
demo_updater_pids() {
    local exe pid
    for exe in /proc/[0-9]*/exe; do
        pid=${exe#/proc/}; pid=${pid%/exe}
        case "$(readlink "$exe" 2>/dev/null)" in
            "$work"/*) [ "$pid" != "$$" ] && echo "$pid" ;;
        esac
    done
}
stop_processes() {
    local pid
    for pid in $(demo_updater_pids); do kill "$pid" 2>/dev/null || true; done
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
}
trap stop_processes EXIT

# --- build -------------------------------------------------------------------
if [ -z "${QC3_DEMO_SKIP_BUILD:-}" ]; then
    say "Installing missing packages and building into $build"
    "$repo/scripts/install-deps.sh" demo
    [ -f "$build/build.ninja" ] || cmake -S "$repo" -B "$build" -G Ninja -DQC3_VERIFY_KEY:STRING=dev \
        -DQC3_ED25519_KEYS:STRING=dev
    cmake --build "$build" --target update qc3-publish
fi
[ -x "$build/bin/update" ] || fail "no $build/bin/update: build first"
[ -x "$build/bin/qc3-publish" ] || fail "no $build/bin/qc3-publish: build first"
[ -f "$build/bin/translations/update_de.qm" ] || fail "no compiled translation in $build/bin/translations"

rm -rf "$work"
mkdir -p "$work"/{staging,published,served,tmp,config}
cc=${CC:-cc}

# --- the two versions of both products ---------------------------------------
say "Building the sample client and the updater, versions $old and $new"
# Same input, same bytes: a deterministic stand-in for large data files.
blob() { python3 -c "import random,sys; sys.stdout.buffer.write(random.Random(sys.argv[1]).randbytes(int(sys.argv[2])))" "$@"; }
# A data file that a release changes in places only, as a game's asset atlas
# does: level 2 rewrites its header and inserts a run in the middle, so a patch
# of a few kilobytes replaces a download of the whole file.
atlas() {  # level
    python3 - "$1" <<'PY'
import random, sys
data = random.Random("atlas").randbytes(400000)
if sys.argv[1] == "2":
    data = b"ATLAS v2" + data[8:150000] + random.Random("atlas-2").randbytes(1500) + data[150000:]
sys.stdout.buffer.write(data)
PY
}

make_updater() {  # version, directory
    local dir=$2
    mkdir -p "$dir/translations"
    strip -o "$dir/update" "$build/bin/update"
    # The demo's newer updater is the same program with a build note appended,
    # which the loader ignores; it gives the self-update a real patch to apply.
    [ "$1" = "$new" ] && printf '\nquillcast-demo-updater-build %s\n' "$1" >> "$dir/update"
    cp "$build/bin/translations/"update_*.qm "$dir/translations/"
}

make_client() {  # version, directory
    local version=$1 dir=$2 level=1
    [ "$1" = "$new" ] && level=2
    mkdir -p "$dir"/{bin,lib,data}
    "$cc" -O2 -fPIC -shared -DQC3_DEMO_VERSION=$level -o "$dir/lib/libqc3demo.so" "$sources/libqc3demo.c"
    "$cc" -O2 -DQC3_DEMO_VERSION=$level -o "$dir/bin/qc3client_linux_amd64" "$sources/qc3client.c" \
        -L"$dir/lib" -lqc3demo -Wl,-rpath,'$ORIGIN/../lib'
    cp "$sources/qc3client_runscript.sh" "$dir/"
    printf '# Quillcast palette\nbackground=#202830\nforeground=#e8e8e8\n' > "$dir/data/palette.cfg"
    blob sounds 300000 > "$dir/data/sounds.bin"
    blob "textures-$level" 200000 > "$dir/data/textures.bin"
    atlas "$level" > "$dir/data/atlas.bin"
    printf 'Quillcast 3 sample client, release %s.\n' "$version" > "$dir/data/readme.txt"
    if [ "$level" = 1 ]; then
        printf 'Notes that version %s no longer ships.\n' "$new" > "$dir/data/old_notes.txt"
        mkdir -p "$dir/data/legacy"
        blob legacy-a 5000 > "$dir/data/legacy/a.dat"
        blob legacy-b 7000 > "$dir/data/legacy/b.dat"
    else
        printf 'New in %s: faster start, a new palette, fewer files.\n' "$version" > "$dir/data/whatsnew.txt"
    fi
    # The client installation carries its updater.
    make_updater "$version" "$dir"
}

for v in $old $new; do
    make_client "$v" "$work/staging/client-$v"
    make_updater "$v" "$work/staging/update-$v"
done

# --- publishing --------------------------------------------------------------
say "Publishing with qc3-publish"
publish=("$build/bin/qc3-publish" release --key "$repo/keys/dev-signing-key.pem"
         --ed25519-key "$repo/keys/dev-ed25519-signing-key")
for product in client update; do
    "${publish[@]}" --product "$product" --version $old --input "$work/staging/$product-$old" \
        --out "$work/published/$product"
    extra=(--previous "$work/staging/$product-$old")
    [ "$product" = client ] && extra+=(--delete data/old_notes.txt=1 --delete data/legacy=2)
    "${publish[@]}" --product "$product" --version $new --input "$work/staging/$product-$new" \
        --out "$work/published/$product" "${extra[@]}"
done
# Both products of a version live under the same version directory on the
# server; files they share (the updater) must be the same bytes.
for product in client update; do
    (cd "$work/published/$product" && find . -type f) | while read -r f; do
        target="$work/served/$f"
        if [ -e "$target" ]; then
            cmp -s "$target" "$work/published/$product/$f" || fail "the products disagree about $f"
        else
            mkdir -p "$(dirname "$target")"
            cp "$work/published/$product/$f" "$target"
        fi
    done
done
"$build/bin/qc3-publish" versions --out "$work/served/versions" \
    stable=$new:"3.0.$new" beta=$new:"3.0.$new"

# scripts/screenshots.sh reuses the published versions.
[ -z "${QC3_DEMO_PREPARE_ONLY:-}" ] || { say "Prepared $work/served"; exit 0; }

# --- serving -----------------------------------------------------------------
say "Serving $work/served on 127.0.0.1"
python3 "$repo/scripts/demo/serve.py" "$work/served" --port-file "$work/port" \
    --access-log "$work/access.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the file server did not start"
port=$(cat "$work/port")
echo "    http://127.0.0.1:$port/ (versions answer: stable = $new)"

# --- the old installation ----------------------------------------------------
install=$work/installation
say "Installing version $old into $install"
cp -a "$work/staging/client-$old" "$install"

# --- the update --------------------------------------------------------------
export TMPDIR=$work/tmp
export QC3_CONFIG_DIR=$work/config
export QC3_VERSION_URL=http://127.0.0.1:$port/versions
export QC3_DOWNLOAD_BASE_URL=http://127.0.0.1:$port/
export QC3_BANNER_HOST=
export QC3_DEMO_CLIENT_REPORT=$work/client-started.txt
[ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
touch "$TMPDIR/qc3_update_log"   # keeps the updaters' logs in $TMPDIR/quillcast_update_log

say "Running $install/update (step one: the updater, step two: the client)"
started=$(date +%s%N)
"$install/update" &
first=$!
wait "$first" && status=0 || status=$?
[ "$status" = 0 ] || fail "the installed updater ended with exit code $status (logs: $TMPDIR/quillcast_update_log)"
echo "    step one done: the updater handed over to its new copy"
for _ in $(seq 1200); do [ -e "$QC3_DEMO_CLIENT_REPORT" ] && break; sleep 0.1; done
[ -e "$QC3_DEMO_CLIENT_REPORT" ] || fail "the client was never started (logs: $TMPDIR/quillcast_update_log)"
for _ in $(seq 300); do [ -z "$(demo_updater_pids)" ] && break; sleep 0.1; done
[ -z "$(demo_updater_pids)" ] || fail "the new updater did not end"
finished=$(date +%s%N)
echo "    step two done: the client was updated and started"

# --- the result --------------------------------------------------------------
say "Checking the installation against version $new"
# Beside the published files the updater keeps its own: the number of the
# installed version and the signed ini that names it, which stop a version
# server from offering an older one, and the digests of the installed files,
# which spare the next run reading them.
diff -r -x 'qc3_installed_*' "$work/staging/client-$new" "$install" ||
    fail "the installation is not exactly version $new"
[ "$(tr -d '\n' < "$install/qc3_installed_version")" = "$new" ] ||
    fail "the installation does not record version $new as installed"
[ -s "$install/qc3_installed_digests" ] ||
    fail "the installation keeps no record of its files' digests"
for f in update bin/qc3client_linux_amd64 qc3client_runscript.sh; do
    [ -x "$install/$f" ] || fail "$f lost its execute permission"
done
if ls "$TMPDIR" | grep -q '^quillcast_temp_'; then fail "a download directory was left behind"; fi
echo "    identical to the published version $new; download directories removed"

say "What happened"
# Ends with status 3 when the changed data file did not come through a patch.
python3 - "$work/access.log" "$((finished - started))" "$QC3_DEMO_CLIENT_REPORT" \
    "$TMPDIR/quillcast_update_log" "$work/staging/client-$old" "$work/staging/client-$new" \
    "$work/served" data/atlas.bin <<'EOF' || fail "data/atlas.bin was not updated through a patch"
import filecmp, glob, os, re, sys
log, nanos, report, logdir, before, after, served, patched_data = sys.argv[1:9]
nanos = int(nanos)

# A request names version/section/key; a key is the file's path with
# "._lzma2_" (the whole file) or "." + 16 hex digits (+ ".2" for the second
# patch format) + "_patch_" (a patch).
def download(path):
    parts = path.lstrip("/").split("/", 2)
    if len(parts) < 3:
        return "ini", path.lstrip("/"), None
    key = parts[2]
    patch = re.fullmatch(r"(.*)\.[0-9a-f]{16}(?:\.2)?_patch_", key)
    if patch:
        container = os.path.join(served, parts[0], parts[1], patch.group(1) + "._lzma2_")
        return "patch", patch.group(1), os.path.getsize(container)
    if key.endswith("._lzma2_"):
        return "whole", key[:-len("._lzma2_")], None
    return "file", key, None

def files(root):
    return {os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names}
old_files, new_files = files(before), files(after)
changed = sorted(f for f in old_files & new_files
                 if not filecmp.cmp(os.path.join(before, f), os.path.join(after, f), shallow=False))
steps = {"updater": [], "client": []}
step = "updater"
for line in open(log):
    status, size, path = line.split(" ", 2)
    path = path.strip()
    if "qc3_client_linux_amd64.ini" in path:
        step = "client"
    steps[step].append((int(status), int(size), path))
# How each file came: through a patch or whole; the updater itself comes in
# step one, whose copy step two installs.
came = {}
for name in ("updater", "client"):
    for status, size, path in steps[name]:
        if status == 200 and not path.endswith("/versions"):
            kind, target, container = download(path)
            came[target] = (kind, size, container, name)
def how(name):
    kind, size, container, step = came.get(name, ("?", 0, None, ""))
    where = ", in the updater's step" if step == "updater" else ""
    if kind == "patch":
        return "%s (patch: %d bytes instead of its %d-byte container%s)" % (
            name, size, container, where)
    return "%s (%s%s)" % (name, "whole file" if kind == "whole" else "not downloaded", where)
print("    installation: %d new, %d changed, %d deleted, %d unchanged files" % (
    len(new_files - old_files), len(changed), len(old_files - new_files),
    len(old_files & new_files) - len(changed)))
for label, names in (("new", sorted(new_files - old_files)), ("changed", changed),
                     ("deleted", sorted(old_files - new_files))):
    shown = [how(n) for n in names] if label == "changed" else names
    print("               %-8s %s" % (label + ":", ",\n                        ".join(shown)))
# One log per updater process, named after its start time: step one, then step two.
applied = [open(f, errors="replace").read().count("Patch result true")
           for f in sorted(glob.glob(os.path.join(logdir, "update__*.log")))]
for index, (name, requests) in enumerate(steps.items()):
    files = [r for r in requests if r[0] == 200 and not r[2].endswith("/versions")]
    failed = [r for r in requests if r[0] != 200]
    print("    %-8s %2d files downloaded, %7d bytes, %s patches applied%s" % (
        name + ":", len(files), sum(r[1] for r in files),
        applied[index] if index < len(applied) else "?",
        ", %d failed requests" % len(failed) if failed else ""))
    for status, size, path in files:
        print("               %8d  %-5s  %s" % (size, download(path)[0], path))
queries = sum(1 for r in steps["updater"] + steps["client"] if r[2].endswith("/versions"))
print("    version server asked %d time(s); step two reuses what step one downloaded" % queries)
print("    time:    %.2f s from starting update to the new client running" % (nanos / 1e9))
print("    the client says:")
for line in open(report):
    print("               " + line.rstrip())
sys.exit(0 if came.get(patched_data, ("",))[0] == "patch" else 3)
EOF
say "Demo finished: version $old -> $new"
