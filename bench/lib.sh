# Sourced by the fleet benchmarks (jobs.sh, fleet.sh) once the server's PG*
# variables are set. Gives `escape` (a URL component), `base` and `query`
# (a tenant's URL is "$base/DATABASE$query"), the `databases` that
# `cleanup` drops on exit, and `work`, a folder removed then too.

escape() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
userinfo="$(escape "${PGUSER:-postgres}")"
[[ -z "${PGPASSWORD:-}" ]] || userinfo+=":$(escape "$PGPASSWORD")"
if [[ "${PGHOST}" == /* ]]; then
  base="postgres://${userinfo}@:${PGPORT:-5432}"
  query="?host=$(escape "$PGHOST")&sslmode=disable"
else
  base="postgres://${userinfo}@${PGHOST}:${PGPORT:-5432}"
  query="?sslmode=disable"
fi

work="$(mktemp -d)"
databases=()
cleanup() {
  for db in "${databases[@]}"; do dropdb --if-exists --force "$db" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT
