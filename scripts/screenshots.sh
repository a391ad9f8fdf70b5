#!/bin/sh
# Pictures of the telephone's windows at normal and at double scale, into docs/screenshots/ and
# docs/screenshots/x2/. Needs a build (build/apps/hvnshots/hvnshots) and Xvfb.
#   scripts/screenshots.sh [BUILD_FOLDER]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shots=$build/apps/hvnshots/hvnshots
[ -x "$shots" ] || { echo "no $shots: build the project first" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is needed" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$scratch"' EXIT
display=:$((90 + $$ % 100))
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
xvfb=$!
sleep 1

run() { # scale folder
    home=$scratch/home$1
    mkdir -p "$home"
    # Sound cards on WAV files that play and record silence: the conference needs a card.
    DISPLAY=$display QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$1 HVN_HOME=$home HVN_AUDIO=file:, \
        HVN_KEY_FILE=$home/key "$shots" "$2"
}
run 1 "$here/docs/screenshots"
run 2 "$here/docs/screenshots/x2"
