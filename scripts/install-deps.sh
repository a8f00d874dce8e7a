#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, but only
# those that are missing, and says which ones it installs.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qttools5-dev qttools5-dev-tools
  libprotobuf-dev protobuf-compiler
  libtomcrypt-dev libtommath-dev libsodium-dev
  zlib1g-dev liblzma-dev
  libboost-dev libboost-date-time-dev
  libgtest-dev googletest
  clang libclang-rt-14-dev
  lld-15 llvm
  openssl xvfb xauth
  nginx-light python3
)
# Optional extras asked for by name: `install-deps.sh bench` adds the benchmark peers,
# `demo` what scripts/demo.sh serves and reports with, `screenshots` what
# scripts/screenshots.sh drives the window with, `startup` what bench/startup.sh
# watches the window with.
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(bsdiff xdelta3 zstd time linux-perf g++-mingw-w64-x86-64-win32 curl gnuplot-nox python3) ;;
    demo) packages+=(python3) ;;
    screenshots) packages+=(python3 imagemagick xdotool fonts-dejavu-core) ;;
    startup) packages+=(python3 libxcb1-dev libxcb-damage0-dev fonts-dejavu-core) ;;
    *) echo "install-deps: unknown extra '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# The package lists of a fresh machine may be empty or stale.
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
