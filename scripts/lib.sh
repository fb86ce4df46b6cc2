# shellcheck shell=bash
# Shared steps of scripts/setup.sh and scripts/test.sh: make sure the Debian
# packages are there, then configure and build into build/ with CMake and
# Ninja. Source this file; it defines functions and runs nothing.
#
# Settings, all optional, from the environment:
#   TARNIX_BUILD_DIR   build folder (default: build, under the repository root)
#   TARNIX_JOBS        parallel jobs for the tests (default: number of CPUs)
#   TARNIX_WITH_TESTS  ON: configure the build folder with the tests (scripts/test.sh)

TARNIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TARNIX_BUILD_DIR="${TARNIX_BUILD_DIR:-$TARNIX_ROOT/build}"
TARNIX_JOBS="${TARNIX_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# What building and running the binary needs on Debian 12 (scripts/setup.sh):
# the tool chain, the client libraries with their headers, and pg_dump, which
# the tool runs to write PostgreSQL schema files.
TARNIX_BUILD_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libpq-dev libsqlite3-dev libre2-dev nettle-dev
  postgresql-client
)

# What the tests add (scripts/test.sh): GoogleTest, Google Benchmark, a JSON
# reader for checking what the tool writes, the server and PgBouncer of the
# throwaway topology, the sqlite3 and time commands, and what builds and
# checks the Debian package (dpkg-shlibdeps from dpkg-dev; CPack picks the
# files to scan with file; lintian checks the result).
TARNIX_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  postgresql pgbouncer sqlite3 time
  dpkg-dev file lintian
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

# Installs what building and running the binary needs.
stage_install() {
  log_stage "Checking Debian packages"
  ensure_packages "${TARNIX_BUILD_PACKAGES[@]}"
}

# Installs what the tests need on top.
stage_install_tests() {
  log_stage "Checking the Debian packages of the tests"
  ensure_packages "${TARNIX_TEST_PACKAGES[@]}"
}

# Configures and builds into $TARNIX_BUILD_DIR: the named targets, or
# everything when none is named. TARNIX_WITH_TESTS=ON configures the tests in
# (again, when the folder was configured without them); otherwise a new
# folder is configured without them, since GoogleTest may not be installed,
# and an existing one keeps its setting.
stage_build() {
  log_stage "Building ${*:-everything} into ${TARNIX_BUILD_DIR}"
  local cache="$TARNIX_BUILD_DIR/CMakeCache.txt"
  if [[ ! -f "$cache" ]]; then
    cmake -S "$TARNIX_ROOT" -B "$TARNIX_BUILD_DIR" -G Ninja \
      -DTARNIX_BUILD_TESTS="${TARNIX_WITH_TESTS:-OFF}"
  elif ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$cache"; then
    die "$TARNIX_BUILD_DIR was configured with another generator; remove it and run again"
  elif [[ "${TARNIX_WITH_TESTS:-}" == ON ]] && ! grep -q '^TARNIX_BUILD_TESTS:BOOL=ON$' "$cache"; then
    cmake -S "$TARNIX_ROOT" -B "$TARNIX_BUILD_DIR" -DTARNIX_BUILD_TESTS=ON
  fi
  if [[ $# -gt 0 ]]; then
    cmake --build "$TARNIX_BUILD_DIR" --target "$@"
  else
    cmake --build "$TARNIX_BUILD_DIR"
  fi
}
