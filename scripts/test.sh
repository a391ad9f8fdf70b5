#!/usr/bin/env bash
# Fresh machine to a full test run: packages, build, then every test with CTest.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build}"
# The update test installs a newer version built from this same tree.
export HVN_CMAKE_ARGS="${HVN_CMAKE_ARGS:--DHVN_NEWER_VERSION=1.2.0}"
"$top/scripts/setup.sh" "$build"
cd "$build"
# Widget tests run offscreen; the end-to-end tests start their own Xvfb.
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j "$(nproc)" --timeout 600
