#!/usr/bin/env bash
# Fresh machine to a running telephone: packages, build, a local directory service on
# 127.0.0.1 and the telephone on 127.0.0.2 with its own home folder.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build"
"$top/scripts/setup.sh" "$build"

export HVN_HOME="${HVN_HOME:-$HOME/.local/share/halvern}"
mkdir -p -m 0700 "$HVN_HOME"
server_pid=""
if [ -x "$build/apps/hvnd/hvnd" ]; then
  "$build/apps/hvnd/hvnd" --bind 127.0.0.1 --home "$HVN_HOME/hvnd" &
  server_pid=$!
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true' EXIT
  export HVN_BIND="${HVN_BIND:-127.0.0.2}"
  "$build/apps/hvnreg/hvnreg" set 'HKLM\Software\Brookfen\HVN' DIRServer sz 127.0.0.1 >/dev/null
  "$build/apps/hvnreg/hvnreg" set 'HKLM\Software\Brookfen\HVN' SKNServer sz 127.0.0.1 >/dev/null
fi
"$build/apps/hvn/hvn" "$@"
