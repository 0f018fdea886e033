#!/usr/bin/env bash
# Prepares, on the Linux side, what a Windows program under Wine cannot make
# for itself: Unix symbolic links (Wine shows them as reparse points) and the
# host's own answer for the LAN address. Usage: host_fixture.sh FOLDER
set -euo pipefail
out=$1
rm -rf "$out"
mkdir -p "$out/root" "$out/outside"
echo secret >"$out/outside/secret.txt"
echo inside >"$out/root/inside.txt"
ln -s "$out/outside" "$out/root/link"
ln -s "$out/outside/secret.txt" "$out/root/filelink"
ln -s "$out/root" "$out/rootlink"

# The first IPv4 address of the interface that carries the first default route.
ip_address=""
if command -v ip >/dev/null; then
  dev=$(ip -4 route show default 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($i == "dev") {print $(i + 1); exit}}')
  if [ -n "$dev" ]; then
    ip_address=$(ip -4 -o addr show dev "$dev" | awk '{split($4, a, "/"); print a[1]; exit}')
  fi
fi
printf '%s\n' "$ip_address" >"$out/expected-lan-ip.txt"
