#!/usr/bin/env bash
# Fresh machine to a running telephone: packages, build, the local directory and referral
# service hvnd on 127.0.0.1, and the telephone on 127.0.0.2 with its own home folder, set to use
# that hvnd. At the first start the telephone asks for a name, an e-mail address and a password;
# the first registration makes the account.
#
#   scripts/run.sh            hvnd and the first telephone (home ~/.local/share/halvern)
#   scripts/run.sh --second   a second telephone on 127.0.0.3 (home ~/.local/share/halvern-2)
#                             that uses the hvnd of the first; start it while the first runs
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build"
second=0
if [ "${1:-}" = "--second" ]; then
  second=1
  shift
fi
if [ "$second" = 0 ] || [ ! -x "$build/apps/hvn/hvn" ]; then
  "$top/scripts/setup.sh" "$build"
fi

if [ "$second" = 1 ]; then
  export HVN_HOME="${HVN_HOME:-$HOME/.local/share/halvern-2}"
  export HVN_BIND="${HVN_BIND:-127.0.0.3}"
else
  export HVN_HOME="${HVN_HOME:-$HOME/.local/share/halvern}"
  export HVN_BIND="${HVN_BIND:-127.0.0.2}"
fi
mkdir -p -m 0700 "$HVN_HOME"
key='HKLM\Software\Brookfen\HVN'
"$build/apps/hvnreg/hvnreg" set "$key" DIRServer sz 127.0.0.1 >/dev/null
"$build/apps/hvnreg/hvnreg" set "$key" SKNServer sz 127.0.0.1 >/dev/null

server_pid=""
turn_pid=""
if [ "$second" = 0 ]; then
  turn_args=()
  # coturn beside hvnd (STUN and TURN for calls across routers), with a secret of this session.
  if command -v turnserver >/dev/null; then
    mkdir -p -m 0700 "$HVN_HOME/hvnd"
    secret="$HVN_HOME/hvnd/turn-secret"
    (umask 077 && head -c 24 /dev/urandom | base64 >"$secret")
    turnserver -n --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 --listening-port 3478 \
      --use-auth-secret --static-auth-secret "$(cat "$secret")" --realm halvern --fingerprint \
      --no-cli --no-tls --no-dtls --allow-loopback-peers --pidfile "$HVN_HOME/hvnd/turn.pid" \
      --userdb "$HVN_HOME/hvnd/turn.db" --log-file "$HVN_HOME/hvnd/turn.log" --simple-log \
      >/dev/null 2>&1 &
    turn_pid=$!
    turn_args=(--turn 127.0.0.1:3478 --turn-secret-file "$secret")
  fi
  "$build/apps/hvnd/hvnd" --bind 127.0.0.1 --home "$HVN_HOME/hvnd" "${turn_args[@]}" &
  server_pid=$!
  trap 'kill "$server_pid" $turn_pid 2>/dev/null || true' EXIT
fi
"$build/apps/hvn/hvn" "$@"
