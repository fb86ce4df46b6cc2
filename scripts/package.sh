# shellcheck shell=bash
# The packaging stage of scripts/test.sh: builds the Debian package of the
# binary with CPack and checks it the way an installation would use it: the
# files it holds, that its dependencies name the package of every shared
# library the binary needs, that the binary of an extracted copy runs, and
# that lintian finds no error in it.
# Source after lib.sh; it defines functions and runs nothing.

# The files the package must hold, and nothing else but their folders.
TARNIX_PACKAGE_FILES=(
  ./usr/bin/migrate
  ./usr/share/bash-completion/completions/migrate
  ./usr/share/doc/tarnix/changelog.gz
  ./usr/share/doc/tarnix/copyright
  ./usr/share/man/man1/migrate.1.gz
)

# Checks the package $1; prints what is wrong and returns 1, or returns 0.
check_package() {
  local deb="$1" problems=0 file lib pkg
  local -a files
  mapfile -t files < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
  if [[ "${files[*]}" != "${TARNIX_PACKAGE_FILES[*]}" ]]; then
    printf 'the package holds %s\ninstead of %s\n' "${files[*]}" "${TARNIX_PACKAGE_FILES[*]}"
    problems=1
  fi

  local depends multiarch
  depends="$(dpkg-deb -f "$deb" Depends)"
  multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
  echo "Depends: $depends"
  # Every library the binary needs comes from a package named in Depends:
  # those it links, and libpq, which it loads for PostgreSQL URLs.
  for lib in $(objdump -p "$TARNIX_BUILD_DIR/migrate" | awk '$1 == "NEEDED" {print $2}') libpq.so.5; do
    pkg="$(dpkg -S "*/$multiarch/$lib" 2>/dev/null | head -n 1 | cut -d: -f1)"
    if [[ -z "$pkg" ]]; then
      printf 'no installed package holds %s\n' "$lib"
      problems=1
    elif [[ ! ",$depends," =~ [,\ ]"$pkg"[\ ,] ]]; then
      printf '%s (for %s) is missing from Depends\n' "$pkg" "$lib"
      problems=1
    fi
  done

  # The binary of an extracted copy runs on its own: it prints its version and
  # migrates the default SQLite database of an empty folder.
  local root work out
  root="$(mktemp -d)"
  work="$(mktemp -d)"
  dpkg-deb -x "$deb" "$root"
  gzip -dc "$root/usr/share/man/man1/migrate.1.gz" | cmp -s - "$TARNIX_ROOT/docs/migrate.1" ||
    { echo "the manual page differs from docs/migrate.1"; problems=1; }
  gzip -dc "$root/usr/share/doc/tarnix/changelog.gz" | cmp -s - "$TARNIX_ROOT/docs/changelog" ||
    { echo "the changelog differs from docs/changelog"; problems=1; }
  cmp -s "$root/usr/share/bash-completion/completions/migrate" \
    "$TARNIX_ROOT/docs/migrate.bash-completion" ||
    { echo "the bash completion differs from docs/migrate.bash-completion"; problems=1; }
  if ! out="$("$root/usr/bin/migrate" -version 2>&1)" || [[ "$out" != "migrate "* ]]; then
    printf 'migrate -version from the package failed: %s\n' "$out"
    problems=1
  fi
  if ! out="$(cd "$work" && env -u DATABASE_URL "$root/usr/bin/migrate" 2>&1)" ||
    [[ "$out" != *"Migrations applied successfully!"* || ! -f "$work/db/sqlite/test.db" ]]; then
    printf 'migrate from the package did not migrate an empty folder:\n%s\n' "$out"
    problems=1
  fi
  rm -rf "$root" "$work"

  # What a distribution asks of a package; warnings are shown, errors fail.
  local -a as_root=()
  [[ "$(id -u)" -ne 0 ]] || as_root=(--allow-root)
  if ! lintian "${as_root[@]}" --fail-on error --tag-display-limit 0 "$deb"; then
    echo "lintian finds errors in the package"
    problems=1
  fi
  return "$problems"
}

stage_package() {
  log_stage "Building the Debian package and checking it"
  rm -f "$TARNIX_BUILD_DIR"/tarnix_*.deb
  (cd "$TARNIX_BUILD_DIR" && cpack -G DEB) || die "cpack could not build the Debian package"
  local -a debs
  mapfile -t debs < <(find "$TARNIX_BUILD_DIR" -maxdepth 1 -name 'tarnix_*.deb')
  [[ ${#debs[@]} -eq 1 ]] || die "expected one package in $TARNIX_BUILD_DIR, found ${#debs[@]}"
  check_package "${debs[0]}" || die "the Debian package ${debs[0]} is not right"
  echo "Package ${debs[0]} checked."
}
