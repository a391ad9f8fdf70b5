#!/usr/bin/env bash
# Builds the Debian packages from the tree, lints them, installs them into a throwaway root and
# checks what a user and an administrator get from the installed paths; then purges them and
# checks that nothing of ours is left.
#
#   test_packages.sh SOURCE-DIR WORK-DIR [JOBS]
#
# The throwaway root is an overlay over this machine's own root in a private mount and network
# namespace: the packages' dependencies are the ones the build already needed, nothing is
# downloaded, and nothing the installation writes reaches the real system (the upper layer is a
# tmpfs that goes away with the namespace). Needs root. Exit 77: cannot run here (skipped).
set -euo pipefail

src="$(cd "$1" && pwd)"
work="$2"
jobs="${3:-4}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }

if [ "$(id -u)" -ne 0 ]; then
    echo "needs root (an overlay root in a mount namespace)"
    exit 77
fi
for tool in dpkg-buildpackage dpkg-checkbuilddeps lintian appstreamcli desktop-file-validate \
    Xvfb xdotool systemd-analyze unshare rsync help2man man xdg-mime runuser; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/packages.txt installs it)"
done

arch="$(dpkg --print-architecture)"
version="$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)"
# The package's version is the changelog's; the tree's own default must be the same.
tree_version="$(sed -n 's/^set(HVN_VERSION "\([0-9.]*\)".*/\1/p' "$src/CMakeLists.txt")"
[ "$version" = "$tree_version" ] ||
    fail "debian/changelog is at $version, CMakeLists.txt's HVN_VERSION at $tree_version"

# Every library the build needs (the -dev packages of scripts/packages.txt but those only the
# tests and benchmarks use) is a Build-Depends of the packages.
step "Build-Depends against scripts/packages.txt"
build_deps="$(sed -n '/^Build-Depends:/,/^[A-Z]/p' "$src/debian/control")"
while read -r pkg; do
    case "$pkg" in
    *-dev) ;;
    *) continue ;;
    esac
    case "$pkg" in dpkg-dev | libgtest-dev | libgmock-dev | libbenchmark-dev | libclang-rt-*-dev) continue ;; esac
    grep -qw -- "$pkg" <<<"$build_deps" ||
        fail "debian/control lacks Build-Depends: $pkg (scripts/packages.txt has it)"
done <"$src/scripts/packages.txt"

# ---- build ------------------------------------------------------------------------------------
# The tree is copied to a fixed place beside its previous copy, keeping the previous build folder
# (obj-*), so that a second run builds only what changed; ccache serves a fresh one.
step "building the packages of $version"
mkdir -p "$work/src"
rsync -a --delete --exclude='/build*/' --exclude=/.git --exclude=/Testing --exclude='/obj-*/' \
    "$src/" "$work/src/"
rm -f "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo
cmake_args=""
if command -v ccache >/dev/null; then
    cmake_args="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
    export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}" CCACHE_BASEDIR="$work/src"
fi
(
    cd "$work/src"
    dpkg-checkbuilddeps || fail "a package debian/control names for the build is missing here"
    DEB_BUILD_OPTIONS="nocheck parallel=$jobs" HVN_DEB_CMAKE_ARGS="$cmake_args" \
        dpkg-buildpackage -b -uc -us -nc >"$work/build.log" 2>&1 ||
        { tail -40 "$work/build.log"; fail "dpkg-buildpackage failed (log: $work/build.log)"; }
)
debs=("$work/halvern_${version}_${arch}.deb" "$work/halvern-server_${version}_${arch}.deb"
    "$work/sbmixer_${version}_${arch}.deb")
for d in "${debs[@]}"; do [ -f "$d" ] || fail "no $(basename "$d")"; done

# ---- lint -------------------------------------------------------------------------------------
step "lintian"
lintian --fail-on error --tag-display-limit 0 --display-info "$work/halvern_${version}_${arch}.changes" ||
    fail "lintian found errors"

step "desktop entry and AppStream metainfo"
rm -rf "$work/contents" && mkdir -p "$work/contents"
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$work/contents"; done
entry="$work/contents/usr/share/applications/halvern.desktop"
metainfo="$work/contents/usr/share/metainfo/net.halvern.Halvern.metainfo.xml"
out="$(desktop-file-validate "$entry" 2>&1)" || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
out="$(appstreamcli validate --no-net --explain "$metainfo" 2>&1)" || fail "appstreamcli: $out"
if grep -E '^[EW]:' <<<"$out"; then fail "appstreamcli validate is not clean"; fi
for size in 16x16 32x32 48x48 64x64 128x128 256x256; do
    [ -f "$work/contents/usr/share/icons/hicolor/$size/apps/halvern.png" ] ||
        fail "no $size icon in the package"
done

# `cmake --install` of the same build puts down exactly the files of the packages (the packages
# add only their documentation, and compress the manual pages).
step "cmake --install against the packages"
obj="$(echo "$work"/src/obj-*)"
rm -rf "$work/cmake-install"
DESTDIR="$work/cmake-install" cmake --install "$obj" >/dev/null
(cd "$work/cmake-install" && find . -type f -o -type l | sed 's|^\.||' | sort) >"$work/cmake.list"
(cd "$work/contents" && find . \( -type f -o -type l \) -not -path './usr/share/doc/*' |
    sed -e 's|^\.||' -e 's|\(/man/man[0-9]/.*\)\.gz$|\1|' | sort) >"$work/deb.list"
diff -u "$work/cmake.list" "$work/deb.list" || fail "cmake --install and the packages differ"

# ---- install into a throwaway root --------------------------------------------------------------
step "installing into an overlay root"
root="$work/root"
mkdir -p "$root"
cp "$here/installed_checks.sh" "$work/installed_checks.sh"
# The mounts live in a namespace of their own and vanish with it; so do the network namespace, in
# which hvnd and the X server of the checks run on a loopback of their own, and the process
# namespace, whose every process ends with it.
unshare --mount --net --pid --fork --propagation private bash -euo pipefail -c '
    root="$1"; work="$2"; shift 2
    mount -t tmpfs -o size=2g,mode=0755 k23-pkg-root "$root"
    mkdir -p "$root/upper" "$root/work" "$root/merged"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$root/upper,workdir=$root/work" "$root/merged"
    m="$root/merged"
    mount -t proc proc "$m/proc"
    mount --rbind /dev "$m/dev"
    mount -t sysfs sysfs "$m/sys" 2>/dev/null || true
    mount -t tmpfs tmpfs "$m/tmp"
    mount -t tmpfs tmpfs "$m/run"
    ip link set lo up
    mkdir -p "$m/tmp/debs"
    cp "$@" "$m/tmp/debs/"
    cp "$work/installed_checks.sh" "$m/tmp/"
    # The installation (as apt would do it) and the checks from the installed paths.
    chroot "$m" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        bash /tmp/installed_checks.sh installed
    # Purging, and what it leaves.
    chroot "$m" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        bash /tmp/installed_checks.sh purged
    # The upper layer holds every file the packages wrote or changed and purging did not undo.
    cd "$root/upper"
    left=$(find . -path ./tmp -prune -o -path ./run -prune -o -path ./proc -prune -o \
        -path ./var/lib/dpkg -prune -o -path ./var/log -prune -o -path ./var/cache -prune -o \
        \( -type f -o -type l -o -type d \) -print |
        grep -Ei "halvern|hvn|sbmixer" || true)
    if [ -n "$left" ]; then echo "left after purging:"; echo "$left"; exit 1; fi
    for f in passwd group shadow gshadow; do
        if [ -f "etc/$f" ] && ! cmp -s "etc/$f" "/etc/$f"; then
            echo "purging left /etc/$f changed:"; diff "/etc/$f" "etc/$f" || true; exit 1
        fi
    done
    echo "nothing of ours is left"
' k23-pkg "$root" "$work" "${debs[@]}" || fail "the installed packages"
rmdir "$root" 2>/dev/null || true
echo "packages: all checks passed"
