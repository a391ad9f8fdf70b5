#!/usr/bin/env bash
# Fresh machine to a full test run: packages, build, then every test with CTest.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build}"
"$top/scripts/setup.sh" "$build"
cd "$build"
# Widget tests run offscreen; the end-to-end tests start their own Xvfb.
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j "$(nproc)" --timeout 600
