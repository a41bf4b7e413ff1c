#!/usr/bin/env bash
# The Debian package of a finished build, as a user gets it: built with CPack, checked by lintian
# (no errors), installed with apt-get, its menu entry, metainfo, icon and man page in place; then
# the program started as an ordinary user from the menu entry's Exec line on a virtual display,
# its window and folder picker titled exactly as set, and a crash report saved to the user's state
# folder (/usr/bin is not writable). The package is removed again afterwards, with anything its
# installation brought in, so the machine is left as it was.
# Usage: package_check.sh <build dir>
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}

if [ "${1:-}" = --inside ]; then
  # Runs as the ordinary user, inside xvfb-run: <program and arguments from the Exec line...>
  shift
  "$@" >"$TMPDIR/program.log" 2>&1 &
  pid=$!
  trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
  fail() {
    echo "FAIL: $*"
    echo "--- the program said:"
    cat "$TMPDIR/program.log"
    exit 1
  }
  wait_for_window() {
    local found
    for _ in $(seq 240); do
      found=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
      [ -n "$found" ] && { echo "$found"; return 0; }
      kill -0 "$pid" 2>/dev/null || return 1
      sleep 0.25
    done
    return 1
  }

  window=$(wait_for_window '^Pairsweep$') || fail "no window titled \"Pairsweep\" appeared"
  icons=$(xprop -id "$window" _NET_WM_ICON)
  grep -q 'Icon (16 x 16)' <<<"$icons" || fail "the window carries no 16 px icon"
  echo "the installed program shows its window, titled \"Pairsweep\", with its icon"

  # "Move to explorer folder", Start: the folder picker; cancelled, the closing message.
  xdotool mousemove --window "$window" 30 88 click 1 mousemove --window "$window" 310 127 click 1
  picker=$(wait_for_window '^Where store duplicate emails\?$') ||
    fail "no folder picker titled \"Where store duplicate emails?\" appeared"
  xdotool windowfocus --sync "$picker" key Escape
  for _ in $(seq 40); do
    [ "$(xdotool search --onlyvisible --name '^Pairsweep$' | wc -l)" -ge 2 ] && break
    sleep 0.25
  done
  [ "$(xdotool search --onlyvisible --name '^Pairsweep$' | wc -l)" -ge 2 ] ||
    fail "no closing message titled \"Pairsweep\" after the picker"
  echo "the folder picker and the closing message carry their titles as set"

  # A crash: the report goes to the state folder, since the program's folder is not writable.
  kill -SEGV "$pid"
  wait "$pid" 2>/dev/null || true
  trap - EXIT
  report=$HOME/.local/state/pairsweep/bugreport.txt
  [ -s "$report" ] || fail "no report in $report"
  grep -q '^date/time' "$report" || fail "$report holds no report"
  [ ! -e "$(dirname "$(command -v pairsweep)")/bugreport.txt" ] || fail "a report beside the program"
  echo "the crash report went to ~/.local/state/pairsweep/bugreport.txt"
  exit 0
fi

build=$(cd "$1" && pwd)
for tool in cpack dpkg-shlibdeps file lintian apt-get xvfb-run xauth xdotool xprop \
  desktop-file-validate appstreamcli setpriv; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
done
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || skip "installing a package needs root or sudo without a password"
  sudo=(sudo -n)
fi
if dpkg-query -W -f='${Status}' pairsweep 2>/dev/null | grep -q 'install ok installed'; then
  skip "pairsweep is installed on this machine already, and the check would replace it"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pairsweep-package-check.XXXXXX")
chmod 755 "$work"  # apt's download user and the ordinary user read from here
installed=()
cleanup() {
  if [ ${#installed[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq "${installed[@]}" >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/package/pairsweep_*.deb)
echo "--- $(basename "$deb"):"
dpkg-deb -f "$deb" Package Version Depends
dpkg-deb -c "$deb"

echo "--- lintian:"
# Lintian leaves a temporary file of its own behind: in a folder that goes with ours.
mkdir "$work/lintian"
TMPDIR="$work/lintian" lintian --fail-on error "$deb" || { echo "FAIL: lintian reports errors"; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
for wanted in xdg-utils libqt6widgets6 libc6; do
  grep -q "\b$wanted\b" <<<"$depends" || { echo "FAIL: the package does not depend on $wanted"; exit 1; }
done
if grep -q -- '-dev\b' <<<"$depends"; then
  echo "FAIL: the package depends on a development package: $depends"
  exit 1
fi

dpkg-query -W -f='${Package}\n' | sort >"$work/before"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$deb" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
mapfile -t installed < <(dpkg-query -W -f='${Package}\n' | sort | comm -13 "$work/before" -)
echo "--- installed: ${installed[*]}"

entry=/usr/share/applications/example.pairsweep.Pairsweep.desktop
for file in /usr/bin/pairsweep "$entry" /usr/share/metainfo/example.pairsweep.Pairsweep.metainfo.xml \
  /usr/share/icons/hicolor/16x16/apps/pairsweep.png /usr/share/icons/hicolor/scalable/apps/pairsweep.svg \
  /usr/share/man/man1/pairsweep.1.gz /usr/share/doc/pairsweep/copyright; do
  [ -f "$file" ] || { echo "FAIL: the package did not install $file"; exit 1; }
done
desktop-file-validate "$entry"
appstreamcli validate --no-net /usr/share/metainfo/example.pairsweep.Pairsweep.metainfo.xml
echo "the menu entry and the metainfo are in place and valid"

# The program as the menu starts it, run by an ordinary user in a home of its own.
read -r -a command < <(sed -n 's/^Exec=//p' "$entry" | sed 's/ %[fFuUdDnNickvm]//g')
mkdir -m 700 "$work/home" "$work/tmp" "$work/runtime"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown nobody:nogroup "$work/home" "$work/tmp" "$work/runtime"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
cp "$0" "$work/check.sh"
chmod 755 "$work/check.sh"
"${as_user[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" \
  XDG_RUNTIME_DIR="$work/runtime" \
  xvfb-run -a -s "-screen 0 1024x768x24" "$work/check.sh" --inside "${command[@]}"
echo "PASS: the package builds, installs, starts from its menu entry and reports to the state folder"
