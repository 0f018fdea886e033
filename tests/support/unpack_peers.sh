#!/usr/bin/env bash
# Unpacks the FTP servers the tests and benchmarks compare against, vsftpd and
# pure-ftpd, from Debian's packages into PEERS, without installing them: an
# installed vsftpd is a system FTP server on port 21 for every local account,
# started and enabled by the installation. Their libraries come from
# scripts/setup. Safe to run again and from several tests at once.
#   unpack_peers.sh PEERS    → PEERS/vsftpd-root, PEERS/pure-root
set -euo pipefail
peers=$1
mkdir -p "$peers"
for pkg in vsftpd pure-ftpd; do
  case $pkg in vsftpd) dest=vsftpd-root bin=usr/sbin/vsftpd ;; pure-ftpd) dest=pure-root bin=usr/sbin/pure-ftpd ;; esac
  [ -x "$peers/$dest/$bin" ] && continue
  work=$(mktemp -d "$peers/unpack.XXXXXX")
  (cd "$work" && apt-get download "$pkg" >/dev/null 2>&1 && dpkg-deb -x "$pkg"_*.deb root) ||
    { echo "unpack_peers: could not fetch $pkg with apt-get download" >&2; rm -rf "$work"; exit 1; }
  # A rename is atomic: a test running beside this one sees the whole tree or none.
  mv -T "$work/root" "$peers/$dest" 2>/dev/null || true
  rm -rf "$work"
done
