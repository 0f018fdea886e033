#!/usr/bin/env bash
# Runs a test program under Wine inside a network namespace of its own (only
# a loopback device that is down: no route at all), with a copy of the Wine
# prefix so that a Wine server of that namespace answers it.
# Usage: without_network.sh WINE PROGRAM ARGS... Exit 77 (skipped) where
# namespaces cannot be made.
set -euo pipefail
wine=$1
shift
unshare -n true 2>/dev/null || { echo "cannot make a network namespace here"; exit 77; }
: "${WINEPREFIX:?WINEPREFIX must name the prefix to copy}"
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -a "$WINEPREFIX" "$copy/prefix"
WINEPREFIX="$copy/prefix" NORVELLE_NO_NETWORK=1 unshare -n sh -c '"$@"; rc=$?; wineserver -k 2>/dev/null; exit $rc' sh "$wine" "$@"
