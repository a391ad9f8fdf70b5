#!/usr/bin/env bash
# A private PostgreSQL 15 cluster in one folder, for several hvnd nodes on one machine and for the
# tests that need a real database server.
#
#   scripts/pgcluster.sh start DIR [PORT]   create the cluster in DIR (first time), start it and
#                                           create the database "hvnd"; prints the URL for
#                                           hvnd --database
#   scripts/pgcluster.sh stop DIR           stop it (the data stays in DIR)
#   scripts/pgcluster.sh url DIR            print the URL of the cluster in DIR
#
# The server listens only on 127.0.0.1 (PORT, default 55432) and on a unix socket in DIR/run.
# Local connections are trusted (user "hvnd"): the cluster is meant for one machine; see
# docs/hvnd-cluster.md for a shared server on a network. Run as root, the server runs as the
# unprivileged user "postgres" (or "nobody" where there is none), which must be able to reach DIR.
set -euo pipefail

pgbin="${PGBIN:-/usr/lib/postgresql/15/bin}"
dbname=hvnd
dbuser=hvnd

usage() {
  echo "usage: $0 start DIR [PORT] | stop DIR | url DIR" >&2
  exit 2
}
die() {
  echo "pgcluster: $*" >&2
  exit 1
}

[ $# -ge 2 ] || usage
cmd="$1"
dir="$2"
[ -n "$dir" ] || usage
case "$cmd" in start | stop | url) ;; *) usage ;; esac
[ -x "$pgbin/pg_ctl" ] || die "PostgreSQL 15 is not installed ($pgbin/pg_ctl missing; scripts/setup.sh installs it)"

# The server runs as this user; commands below go through `as`.
owner=""
if [ "$(id -u)" -eq 0 ]; then
  if id postgres >/dev/null 2>&1; then owner=postgres; else owner=nobody; fi
fi
as() {
  if [ -n "$owner" ]; then
    runuser -u "$owner" -- "$@"
  else
    "$@"
  fi
}

if [ "$cmd" = start ]; then mkdir -p "$dir"; fi
[ -d "$dir" ] || die "no cluster in $dir"
dir="$(cd "$dir" && pwd)"
data="$dir/data"
run="$dir/run"
log="$dir/postgresql.log"
portfile="$dir/port"

url() {
  echo "postgresql://$dbuser@127.0.0.1:$(cat "$portfile")/$dbname"
}

case "$cmd" in
start)
  port="${3:-55432}"
  case "$port" in '' | *[!0-9]*) die "PORT must be a number: $port" ;; esac
  if [ -n "$owner" ]; then
    chown "$owner" "$dir"
    as test -w "$dir" || die "user $owner cannot write to $dir (a parent folder is closed to it)"
  fi
  cd "$dir"
  if [ ! -f "$data/PG_VERSION" ]; then
    as "$pgbin/initdb" -D "$data" -U "$dbuser" --auth=trust -E UTF8 --locale=C --no-sync \
      >"$dir/initdb.log" 2>&1 || die "initdb failed, see $dir/initdb.log"
  fi
  as mkdir -p "$run"
  echo "$port" >"$portfile"
  if as "$pgbin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    die "the cluster in $dir is already running"
  fi
  as "$pgbin/pg_ctl" -D "$data" -l "$log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $run -c max_connections=200" start \
    >/dev/null || die "the server did not start, see $log"
  # Ready to accept connections: pg_ctl -w waited for it; the database may exist from before.
  if ! as "$pgbin/psql" -h "$run" -p "$port" -U "$dbuser" -d postgres -Atqc \
    "SELECT 1 FROM pg_database WHERE datname = '$dbname'" | grep -q 1; then
    as "$pgbin/createdb" -h "$run" -p "$port" -U "$dbuser" "$dbname" ||
      die "could not create the database $dbname"
  fi
  url
  ;;
stop)
  [ -f "$data/PG_VERSION" ] || die "no cluster in $dir"
  cd "$dir"
  if as "$pgbin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    as "$pgbin/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null || die "the server did not stop"
  fi
  ;;
url)
  [ -f "$portfile" ] || die "no cluster in $dir"
  url
  ;;
*) usage ;;
esac
