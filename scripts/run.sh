#!/usr/bin/env bash
# Fresh machine to a running telephone: packages, a build of what the telephone and hvnd need
# (not the tests, not the fuzzers), the local directory and referral service hvnd on 127.0.0.1,
# and the telephone on 127.0.0.2 with its own home folder, set to use that hvnd. At the first
# start the telephone asks for a name, an e-mail address and a password, then runs the audio
# tuning wizard; the first registration makes the account.
#
#   scripts/run.sh              hvnd and the first telephone (home ~/.local/share/halvern)
#   scripts/run.sh --phone N    telephone N (2..9) on 127.0.0.N+1 (home ~/.local/share/halvern-N)
#                               that uses the hvnd of the first; start it while the first runs
#   scripts/run.sh --second     the same as --phone 2
#   scripts/run.sh --no-build   the programs as they are built, no packages, no build
# Further arguments go to the telephone (-d: with its log). HVN_HOME and HVN_BIND choose another
# home and address; HVN_DIRECTORY another address for hvnd (default 127.0.0.1); HVN_BUILD_DIR
# another build folder (default build/).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${HVN_BUILD_DIR:-$top/build}"
phone=1
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --second) phone=2; shift ;;
    --phone)
      phone="${2:-}"
      if ! [[ "$phone" =~ ^[2-9]$ ]]; then
        echo "run.sh: --phone takes a number from 2 to 9" >&2
        exit 2
      fi
      shift 2 ;;
    --no-build) do_build=0; shift ;;
    *) break ;;
  esac
done
if [ "$do_build" = 1 ] && { [ "$phone" = 1 ] || [ ! -x "$build/apps/hvn/hvn" ]; }; then
  # The programs the telephone and hvnd need; `cmake --build build` builds the rest later.
  "$top/scripts/setup.sh" "$build" hvn hvnd hvnreg hvnup hvnuninstall
fi

directory="${HVN_DIRECTORY:-127.0.0.1}"
if [ "$phone" = 1 ]; then
  export HVN_HOME="${HVN_HOME:-$HOME/.local/share/halvern}"
  export HVN_BIND="${HVN_BIND:-127.0.0.2}"
else
  export HVN_HOME="${HVN_HOME:-$HOME/.local/share/halvern-$phone}"
  export HVN_BIND="${HVN_BIND:-127.0.0.$((phone + 1))}"
fi
mkdir -p -m 0700 "$HVN_HOME"
key='HKLM\Software\Brookfen\HVN'
"$build/apps/hvnreg/hvnreg" set "$key" DIRServer sz "$directory" >/dev/null
"$build/apps/hvnreg/hvnreg" set "$key" SKNServer sz "$directory" >/dev/null

server_pid=""
turn_pid=""
if [ "$phone" = 1 ]; then
  turn_args=()
  # coturn beside hvnd (STUN and TURN for calls across routers), with a secret of this session.
  if command -v turnserver >/dev/null; then
    mkdir -p -m 0700 "$HVN_HOME/hvnd"
    secret="$HVN_HOME/hvnd/turn-secret"
    (umask 077 && head -c 24 /dev/urandom | base64 >"$secret")
    turnserver -n --listening-ip "$directory" --relay-ip "$directory" --listening-port 3478 \
      --use-auth-secret --static-auth-secret "$(cat "$secret")" --realm halvern --fingerprint \
      --no-cli --no-tls --no-dtls --allow-loopback-peers --pidfile "$HVN_HOME/hvnd/turn.pid" \
      --userdb "$HVN_HOME/hvnd/turn.db" --log-file "$HVN_HOME/hvnd/turn.log" --simple-log \
      >/dev/null 2>&1 &
    turn_pid=$!
    turn_args=(--turn "$directory:3478" --turn-secret-file "$secret")
  fi
  "$build/apps/hvnd/hvnd" --bind "$directory" --home "$HVN_HOME/hvnd" "${turn_args[@]}" &
  server_pid=$!
  trap 'kill "$server_pid" $turn_pid 2>/dev/null || true' EXIT
fi
"$build/apps/hvn/hvn" "$@"
