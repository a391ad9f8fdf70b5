#!/usr/bin/env bash
# systemd-analyze accepts hvnd.service and rates its sandbox at an exposure of 2.0 or less.
#   test_unit.sh UNIT-FILE
set -euo pipefail
unit="$1"
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze"; exit 77; }
# The manual page named by Documentation= is checked once installed (tests/package/packages).
systemd-analyze verify --man=no "$unit"
out="$(systemd-analyze security --offline=true --threshold=20 "$unit")" || {
    echo "$out"
    echo "FAIL: the exposure of $unit is above 2.0"
    exit 1
}
echo "$out" | tail -1
for setting in User=_hvnd StateDirectory=hvnd ProtectSystem=strict NoNewPrivileges=yes \
    ProtectHome=yes PrivateTmp=yes; do
    grep -qx "$setting" "$unit" || { echo "FAIL: $unit lacks $setting"; exit 1; }
done
