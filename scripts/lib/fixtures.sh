# Shared by the fixture scripts (scripts/fetch-*-fixtures.sh); sourced, not run.
# Exit status 77 means the files cannot be had here (no package registry, a
# tool missing, not root), so that tests can report a skip.
#
# Set fixtures_name (the prefix of the messages) before calling these.

# unavailable MESSAGE...: says why on stderr and exits 77.
unavailable() {
  echo "$fixtures_name: $*" >&2
  exit 77
}

# exit_if_cached STAMP DIR: prints DIR and exits 0 when STAMP is in place.
# Tests run side by side may each start the same script: the first to come
# holds a lock beside the stamp until it exits, and the others wait for it and
# then find its stamp, rather than fetching into the same directory at once.
exit_if_cached() {
  mkdir -p "$(dirname "$1")"
  exec {fixtures_lock}>"$1.lock"
  flock "$fixtures_lock"
  if [[ -f "$1" ]]; then
    echo "$2"
    exit 0
  fi
}

require_apt_tools() {
  command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
    unavailable "apt-get and dpkg-deb are needed"
}

apt_updated=no
# apt_update: updates the package lists (root only; fails otherwise).
apt_update() {
  apt_updated=yes
  [[ $(id -u) -eq 0 ]] || return 1
  apt-get update -qq >/dev/null 2>&1
}

# apt_update_once: apt_update unless it was tried already in this run.
apt_update_once() {
  [[ $apt_updated == yes ]] && return 1
  apt_update
}

# enable_architectures ARCH...: adds the foreign architectures not enabled yet
# (root only) and updates the package lists.
enable_architectures() {
  local arch native missing=()
  native=$(dpkg --print-architecture)
  for arch in "$@"; do
    [[ $arch == "$native" ]] && continue
    dpkg --print-foreign-architectures | grep -qx "$arch" || missing+=("$arch")
  done
  [[ ${#missing[@]} -gt 0 ]] || return 0
  [[ $(id -u) -eq 0 ]] || unavailable "architectures ${missing[*]} not enabled and not root"
  for arch in "${missing[@]}"; do dpkg --add-architecture "$arch"; done
  apt_update || unavailable "apt-get update failed (no registry?)"
}

# apt_download DIR PACKAGE...: downloads the packages into DIR. The package
# lists may be stale or missing: on failure updates them and tries once more.
apt_download() {
  local dir=$1
  shift
  (cd "$dir" && apt-get download -qq "$@" >/dev/null 2>&1) && return 0
  apt_update || unavailable "apt-get update failed (no registry?)"
  (cd "$dir" && apt-get download -qq "$@" >/dev/null 2>&1) || unavailable "cannot download $*"
}
