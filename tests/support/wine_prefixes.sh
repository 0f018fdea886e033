#!/usr/bin/env bash
# The Wine prefixes of the wine.* tests, all under one folder of the run:
#   wine_prefixes.sh make <root> <program>
#       a booted prefix, <root>/template, which each test's host copies
#       (tests/support/headless.cpp), once the Windows host <program> is there
#   wine_prefixes.sh remove <root> ends their Wine servers and removes them
set -euo pipefail
action=$1 root=$2
wine=${NORVELLE_WINE:-/usr/lib/wine/wine64}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

stop_servers() {
  for prefix in "$root"/template "$root"/prefix-*; do
    [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  done
}

case $action in
make)
  program=$3
  if [ ! -f "$program" ]; then
    echo "$program is missing: scripts/test-windows builds it (or scripts/test)" >&2
    exit 1
  fi
  stop_servers
  rm -rf "$root"
  mkdir -p "$root/home"
  # The prefix's shell folders link into this home, never the real one.
  HOME="$root/home" WINEPREFIX="$root/template" "$wine" wineboot.exe --init >/dev/null 2>&1
  # Waits until Wine has written the registry and its server has ended.
  WINEPREFIX="$root/template" wineserver -w
  test -f "$root/template/user.reg"
  ;;
remove)
  stop_servers
  rm -rf "$root"
  ;;
*)
  echo "usage: $0 make|remove <folder>" >&2
  exit 2
  ;;
esac
