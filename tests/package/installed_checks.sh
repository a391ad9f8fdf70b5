#!/usr/bin/env bash
# Runs inside the throwaway root of test_packages.sh, as its root user, with the packages in
# /tmp/debs. "installed": installs them and checks them from the installed paths; "purged":
# removes the telephone while it runs, purges everything and checks what is gone.
set -euo pipefail
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "-- $*"; }

# A user's session: a home of its own, the desktop's defaults, an X server.
export HOME=/tmp/home
export XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_DATA_DIRS= XDG_CONFIG_DIRS= XDG_CURRENT_DESKTOP=
export BROWSER= HVN_AUDIO=none HVN_STARTUP_PICTURE_MS=0 QT_QPA_PLATFORM=xcb DISPLAY=:7
mkdir -p "$HOME"

wait_for() {  # wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}
# Visible windows titled exactly $1 of process $2.
windows() {
    local id
    for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
        [ "$(xdotool getwindowpid "$id" 2>/dev/null)" = "$2" ] && echo "$id"
    done
    return 0
}
# The first such window other than $3, waiting up to 30 s; empty when none came.
window() {
    local deadline=$((SECONDS + 30)) id
    while :; do
        for id in $(windows "$1" "$2"); do
            [ "$id" != "${3:-}" ] && echo "$id" && return 0
        done
        [ "$SECONDS" -lt "$deadline" ] || return 0
        sleep 0.2
    done
}
key() {
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    xdotool key "$2"
}
start_x() {
    Xvfb :7 -screen 0 1024x768x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
    echo $! >/tmp/xvfb.pid
    wait_for 10 test -e /tmp/.X11-unix/X7 || fail "Xvfb did not start"
}

installed() {
    step "dpkg -i"
    # (manual pages included even where a dpkg configuration leaves them out)
    dpkg --path-include='/usr/share/man/*' -i /tmp/debs/*.deb || fail "the packages do not install"
    dpkg -s halvern halvern-server sbmixer >/dev/null

    step "the service user and its state"
    getent passwd _hvnd >/dev/null || fail "no user _hvnd"
    IFS=: read -r _ _ uid _ _ home shell < <(getent passwd _hvnd)
    [ "$uid" -lt 1000 ] || fail "_hvnd is not a system user (uid $uid)"
    [ "$home" = /var/lib/hvnd ] || fail "_hvnd's home is $home"
    case "$shell" in */nologin | */false) ;; *) fail "_hvnd can log in ($shell)" ;; esac
    [ "$(stat -c '%U %a' /var/lib/hvnd)" = "_hvnd 700" ] || fail "/var/lib/hvnd: $(stat -c '%U %a' /var/lib/hvnd)"

    step "hvnd --help as the service user"
    out="$(runuser -u _hvnd -- /usr/sbin/hvnd --help)" || fail "hvnd --help as _hvnd failed"
    grep -q -- "--bind ADDRESS" <<<"$out" || fail "hvnd --help: $out"
    # The service's own start, by hand: its user can keep its database in /var/lib/hvnd.
    setpriv --reuid=_hvnd --regid=_hvnd --init-groups --no-new-privs \
        /usr/sbin/hvnd --bind 127.0.0.1 --home /var/lib/hvnd --log-level 1 2>/tmp/hvnd.log &
    hvnd=$!
    wait_for 20 test -s /var/lib/hvnd/hvnd.db || { cat /tmp/hvnd.log; fail "hvnd made no database"; }
    kill -TERM "$hvnd"
    wait "$hvnd" || { cat /tmp/hvnd.log; fail "hvnd did not stop cleanly"; }
    [ "$(stat -c %U /var/lib/hvnd/hvnd.db)" = _hvnd ] || fail "hvnd.db is not _hvnd's"

    step "systemd-analyze verify and security of the installed unit"
    unit=/lib/systemd/system/hvnd.service
    [ -f "$unit" ] || fail "no $unit"
    systemd-analyze verify "$unit" || fail "systemd-analyze verify refuses $unit"
    systemd-analyze security --offline=true --threshold=20 "$unit" >/tmp/security.txt ||
        { cat /tmp/security.txt; fail "the unit's exposure is above 2.0"; }
    tail -1 /tmp/security.txt

    step "manual pages"
    for page in hvn hvnd hvnreg hvnsign sbmixer; do
        man -w "$page" >/dev/null || fail "man -w $page finds nothing"
    done
    man -w hvnd
    man hvnd 2>/dev/null | grep -q "_hvnd" || fail "hvnd(8) does not tell about the service"

    step "the hvn: handler"
    handler="$(xdg-mime query default x-scheme-handler/hvn)"
    [ "$handler" = halvern.desktop ] || fail "x-scheme-handler/hvn is handled by '$handler'"
    grep -q '^Exec=hvn %u$' /usr/share/applications/halvern.desktop

    step "the first start of the telephone under Xvfb"
    start_x
    /usr/bin/hvn -d >/tmp/hvn.out 2>&1 &
    hvn=$!
    echo "$hvn" >/tmp/hvn.pid
    main="$(window Halvern "$hvn")"
    [ -n "$main" ] || { cat /tmp/hvn.out; fail "no main window"; }
    question="$(window Halvern "$hvn" "$main")"
    if [ -z "$question" ]; then
        cat "$HOME/.local/share/halvern/hvn.log" /tmp/hvn.out
        kill -0 "$hvn" 2>/dev/null && echo "(hvn still runs)" || echo "(hvn has ended)"
        if command -v gdb >/dev/null && kill -0 "$hvn" 2>/dev/null; then
            gdb -p "$hvn" -batch -ex "thread apply all bt 25" 2>/dev/null | grep -E '^(#|Thread)' | head -80
        fi
        fail "no first-start question"
    fi
    key "$question" Return
    license="$(window "End User License" "$hvn")"
    [ -n "$license" ] || fail "no licence"
    key "$license" Return
    info="$(window "Change My Personal Information" "$hvn")"
    [ -n "$info" ] || fail "the first start does not ask for the personal information"
    echo "reached the personal information dialog"
    # The package placed the programs and the menu entry: the first start copies no launcher,
    # registers no uninstaller and writes no handler of its own.
    for f in "$HOME/Desktop/halvern.desktop" "$HOME/.local/share/applications/halvern.desktop" \
        "$HOME/.local/share/applications/halvern-uninstall.desktop" \
        "$HOME/.local/share/halvern/windows/hvnuninstall" "$HOME/.config/mimeapps.list"; do
        [ ! -e "$f" ] || fail "the packaged telephone wrote $f"
    done
    # The sounds the telephone plays come from the package.
    cmp /usr/share/halvern/sounds/ring.wav "$HOME/.local/share/halvern/program/ring.wav" ||
        fail "the telephone did not take the package's sounds"
    # Still running when "purged" takes over.
}

purged() {
    hvn="$(cat /tmp/hvn.pid)"
    step "removing the package while the telephone runs"
    dpkg --purge halvern || fail "dpkg --purge halvern"
    kill -0 "$hvn" 2>/dev/null || fail "the telephone died with its package"
    kill -TERM "$hvn"
    # Ended: gone, or a zombie its adoptive parent has not reaped yet.
    ended() { [ ! -e "/proc/$hvn" ] || grep -q '^State:.*Z' "/proc/$hvn/status" 2>/dev/null; }
    if ! wait_for 15 ended; then
        grep -E 'QUIT|ONQUIT' "$HOME/.local/share/halvern/hvn.log" | tail -5
        grep State "/proc/$hvn/status"
        fail "the telephone did not end on SIGTERM"
    fi
    [ -f "$HOME/.local/share/halvern/registry.db" ] || fail "the user's settings are gone"

    step "dpkg --purge"
    dpkg --purge halvern-server sbmixer || fail "dpkg --purge"
    ! getent passwd _hvnd >/dev/null || fail "_hvnd is left"
    ! getent group _hvnd >/dev/null || fail "group _hvnd is left"
    [ ! -e /var/lib/hvnd ] || fail "/var/lib/hvnd is left"
    handler="$(xdg-mime query default x-scheme-handler/hvn || true)"
    [ -z "$handler" ] || fail "x-scheme-handler/hvn still names '$handler'"
    ! man -w hvnd >/dev/null 2>&1 || fail "hvnd(8) is left"
    kill -TERM "$(cat /tmp/xvfb.pid)" 2>/dev/null || true
}

"$1"
