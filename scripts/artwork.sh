#!/bin/sh
# The telephone's artwork as PNG files in resources/art/: the button bitmaps (up, down,
# disabled), TALK, the hold mark, the program and tray icons and the start-up pictures, all
# drawn by call/Artwork.cpp (the program draws the same pictures at run time), and the program
# icon in the sizes of the hicolor icon theme in resources/icons/hicolor/<size>x<size>/apps/
# (the installer puts them into the user's icon theme). Needs a build.
#   scripts/artwork.sh [BUILD_FOLDER]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shots=$build/apps/hvnshots/hvnshots
[ -x "$shots" ] || { echo "no $shots: build the project first" >&2; exit 1; }
QT_QPA_PLATFORM=offscreen "$shots" --art "$here/resources/art"
QT_QPA_PLATFORM=offscreen "$shots" --icons "$here/resources/icons"
