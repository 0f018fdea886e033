#!/usr/bin/env bash
# Unpacks Debian packages the tests use into DEST, without installing them:
# the FTP servers the tests and benchmarks compare against (an installed
# vsftpd is a system FTP server on port 21 for every local account, started
# and enabled by the installation) and the keyring daemon (installed, it
# enables itself and an SSH agent in every user's session). Their libraries
# come from scripts/setup. Safe to run again and from several tests at once.
#   unpack.sh DEST PACKAGE...    → DEST/PACKAGE/usr/...
set -euo pipefail
dest=$1
shift
mkdir -p "$dest"
for pkg in "$@"; do
  [ -d "$dest/$pkg/usr" ] && continue
  work=$(mktemp -d "$dest/unpack.XXXXXX")
  (cd "$work" && apt-get download "$pkg" >/dev/null 2>&1 && dpkg-deb -x "$pkg"_*.deb root) ||
    { echo "unpack: could not fetch $pkg with apt-get download" >&2; rm -rf "$work"; exit 1; }
  # A rename is atomic: a test running beside this one sees the whole tree or none.
  mv -T "$work/root" "$dest/$pkg" 2>/dev/null || true
  rm -rf "$work"
done
