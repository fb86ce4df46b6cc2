# shellcheck shell=bash
# Shared steps of scripts/setup.sh and scripts/test.sh: make sure the Debian
# packages are there, then configure and build into build/ with CMake and
# Ninja. Source this file; it defines functions and runs nothing.
#
# Settings, all optional, from the environment:
#   TARNIX_BUILD_DIR   build folder (default: build, under the repository root)
#   TARNIX_JOBS        parallel jobs for the tests (default: number of CPUs)

TARNIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TARNIX_BUILD_DIR="${TARNIX_BUILD_DIR:-$TARNIX_ROOT/build}"
TARNIX_JOBS="${TARNIX_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Everything the build, the tests and the tool need on Debian 12.
TARNIX_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libpq-dev libsqlite3-dev libre2-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  postgresql postgresql-client pgbouncer sqlite3 time
)

log_stage() {
  printf '\n==> %s\n' "$*"
}

die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# Runs its arguments as root: directly when we are root, else through sudo.
as_root() {
  if [[ "$(id -u)" -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    die "installing packages needs root: run this script as root or install sudo"
  fi
}

# Returns 0 iff Debian package $1 is installed.
package_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

# Prints, one per line, those of the named packages that are not installed.
missing_packages() {
  local pkg
  for pkg in "$@"; do
    package_installed "$pkg" || printf '%s\n' "$pkg"
  done
}

# Installs those of the named packages that are missing. Refreshes the package
# lists first, and only when something has to be installed, so a machine that
# has everything needs neither root nor the network.
ensure_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  if [[ ${#missing[@]} -eq 0 ]]; then
    echo "All ${#} required packages are installed."
    return 0
  fi
  echo "Installing missing packages: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

stage_install() {
  log_stage "Checking Debian packages"
  ensure_packages "${TARNIX_PACKAGES[@]}"
}

# Configures (once) and builds into $TARNIX_BUILD_DIR: the named targets, or
# everything when none is named.
stage_build() {
  log_stage "Building ${*:-everything} into ${TARNIX_BUILD_DIR}"
  if [[ ! -f "$TARNIX_BUILD_DIR/CMakeCache.txt" ]]; then
    cmake -S "$TARNIX_ROOT" -B "$TARNIX_BUILD_DIR" -G Ninja
  elif ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$TARNIX_BUILD_DIR/CMakeCache.txt"; then
    die "$TARNIX_BUILD_DIR was configured with another generator; remove it and run again"
  fi
  if [[ $# -gt 0 ]]; then
    cmake --build "$TARNIX_BUILD_DIR" --target "$@"
  else
    cmake --build "$TARNIX_BUILD_DIR"
  fi
}
