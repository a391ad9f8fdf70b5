#!/bin/sh
# Builds the Linux installer of Halvern: a shell header followed by a gzip'd tar of the programs.
#   make-installer.sh OUTPUT VERSION FILE...
# The result is run with `sh OUTPUT [INSTALL-FOLDER] [--no-start]`; without a folder it installs
# into $HVN_HOME/program (default ~/.local/share/halvern/program) and starts the telephone.
set -eu
[ $# -ge 3 ] || { echo "usage: $0 OUTPUT VERSION FILE..." >&2; exit 2; }
out=$1
version=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/halvern-pack.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
for f in "$@"; do
  # A folder (the icon theme's sizes) goes in whole.
  cp -R "$f" "$work/files/"
done
chmod 0755 "$work"/files/hvn "$work"/files/hvnup "$work"/files/hvnuninstall 2>/dev/null || true
# Debugging information stays in the build tree; the download is paced, so size matters.
if command -v strip > /dev/null; then
  for p in hvn hvnup hvnuninstall; do
    [ -f "$work/files/$p" ] && strip --strip-unneeded "$work/files/$p"
  done
fi
(cd "$work/files" && tar --owner=0 --group=0 --numeric-owner -cf - ./*) | gzip -9n > "$work/payload"
cat > "$work/header" <<'HEADER'
#!/bin/sh
# Halvern installer: this shell header and a tar archive of the programs after the marker line.
#   sh THIS-FILE [INSTALL-FOLDER] [--no-start]
set -eu
version="@VERSION@"
target=""
start=1
for a in "$@"; do
  case "$a" in
    --no-start) start=0 ;;
    -*) echo "usage: sh $0 [INSTALL-FOLDER] [--no-start]" >&2; exit 2 ;;
    *) target=$a ;;
  esac
done
if [ -z "$target" ]; then
  home=${HVN_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/halvern}
  target=$home/program
fi
umask 077
tmp=$(mktemp -d "${TMPDIR:-/tmp}/halvern-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# True while a process runs the program $1 of the target folder.
running() {
  [ -e "$target/$1" ] || return 1
  want=$(readlink -f "$target/$1")
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$want" ] && return 0
  done
  return 1
}
# The whole archive is unpacked before the folder is touched: a cut-off installer stops here
# and leaves nothing behind.
line=$(awk '/^__HALVERN_ARCHIVE__$/ { print NR + 1; exit }' "$0")
if ! tail -n +"$line" "$0" | tar -xzf - -C "$tmp" --no-same-owner 2> /dev/null ||
   [ ! -f "$tmp/hvn" ] || [ ! -f "$tmp/hvnup" ] || [ ! -f "$tmp/hvnuninstall" ]; then
  echo "This installer of Halvern is damaged or incomplete: nothing was installed." >&2
  echo "Download it again." >&2
  exit 1
fi
mkdir -p "$target"
phone_was_running=0
if running hvn; then phone_was_running=1; fi
# The installation's record: every file the installer puts here (with those of earlier
# installations), so that the uninstaller removes only what is ours.
record="$target/.halvern-installation"
{
  (cd "$tmp" && find . -type f | sed 's|^\./||')
  if [ -f "$record" ]; then grep -v '^#' "$record" || true; fi
} | sort -u > "$tmp.record"
for f in "$tmp"/*; do
  name=$(basename "$f")
  dest=$name
  # An updater that is running (the one that started this installer) is not replaced under
  # it: the new one is swapped in by the telephone at its next start.
  if [ "$name" = hvnup ] && running hvnup; then dest=hvnup1; fi
  rm -rf "$target/.$dest.new"
  cp -R "$f" "$target/.$dest.new"
  if [ -d "$f" ]; then rm -rf "$target/$dest"; fi
  mv -f "$target/.$dest.new" "$target/$dest"
done
{ echo "# Halvern $version: the files its installer put in this folder"; cat "$tmp.record"; } \
  > "$record.new"
mv -f "$record.new" "$record"
rm -f "$tmp.record"
echo "Halvern $version installed in $target"
if [ "$phone_was_running" = 1 ]; then
  # The running telephone keeps its old program until it ends.
  echo "Halvern is running: quit it and start it again to use version $version."
elif [ "$start" = 1 ]; then
  cd "$target"
  nohup ./hvn > /dev/null 2>&1 &
fi
exit 0
__HALVERN_ARCHIVE__
HEADER
sed "s/@VERSION@/$version/" "$work/header" > "$work/installer"
cat "$work/payload" >> "$work/installer"
# The download protocol reads a reply holding the word "error" as a refusal.
if grep -aq error "$work/installer"; then
  echo "$0: the installer holds the text 'error' and could not be downloaded" >&2
  exit 1
fi
mv "$work/installer" "$out"
chmod 0755 "$out"
