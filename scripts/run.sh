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
if [ "$second" = 0 ]; then
  "$build/apps/hvnd/hvnd" --bind 127.0.0.1 --home "$HVN_HOME/hvnd" &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true' EXIT
fi
"$build/apps/hvn/hvn" "$@"
