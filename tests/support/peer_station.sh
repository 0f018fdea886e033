#!/usr/bin/env bash
# A real FTP server as the viewer station for a test, on 127.0.0.1, in the
# foreground until killed: vsftpd (a local user through PAM) or pure-ftpd (a
# virtual user), both unpacked into PEERS (unpack.sh), never installed.
# Prints "ready" once the port answers. With CERT (a PEM file holding the
# certificate and its key) the station requires FTPS on logins and data.
#   peer_station.sh vsftpd|pure-ftpd PORT ROOT PEERS [CERT]
set -euo pipefail
kind=$1 port=$2 root=$3 peers=$4 cert=${5:-}
user=norvellestation password=station-pass-7391
"$(dirname "$0")/unpack.sh" "$peers" vsftpd pure-ftpd

id "$user" >/dev/null 2>&1 || useradd -M -s /bin/bash "$user"
echo "$user:$password" | chpasswd -c SHA512   # the default hash costs 40 ms a login
chown "$user" "$root"
# The local user must be able to reach its folder (test folders are private to root).
chmod a+x "$(dirname "$root")"

case $kind in
vsftpd)
  # vsftpd runs each session in an empty folder of root's, with nobody's write right.
  install -d -m 755 "$peers/vsftpd-empty"
  usermod -d "$root" "$user"
  cat >"$peers/vsftpd-$port.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_root=$root
seccomp_sandbox=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=45000
pasv_max_port=47999
xferlog_enable=NO
syslog_enable=NO
# A PAM service without a file of its own: PAM's default (Debian's "other",
# the common password check) logs the local user in.
pam_service_name=norvelle-test-station
secure_chroot_dir=$peers/vsftpd-empty
CONF
  if [ -n "$cert" ]; then
    # Data connections must resume the control connection's TLS session (the default).
    cat >>"$peers/vsftpd-$port.conf" <<CONF
ssl_enable=YES
rsa_cert_file=$cert
rsa_private_key_file=$cert
force_local_logins_ssl=YES
force_local_data_ssl=YES
CONF
  fi
  "$peers/vsftpd/usr/sbin/vsftpd" "$peers/vsftpd-$port.conf" &
  ;;
pure-ftpd)
  pw="$peers/pure-$port.passwd"
  rm -f "$pw" "$peers/pure-$port.pdb"
  printf '%s\n%s\n' "$password" "$password" |
    "$peers/pure-ftpd/usr/bin/pure-pw" useradd "$user" -u "$user" -d "$root" -f "$pw" >/dev/null
  # pure-pw's default hash costs seconds a login here: SHA-512 crypt instead.
  hash=$(openssl passwd -6 "$password")
  awk -F: -v h="$hash" 'BEGIN { OFS = ":" } { $2 = h; print }' "$pw" >"$pw.tmp" && mv "$pw.tmp" "$pw"
  "$peers/pure-ftpd/usr/bin/pure-pw" mkdb "$peers/pure-$port.pdb" -f "$pw"
  tls=()
  [ -z "$cert" ] || tls=(--tls=3 "--certfile=$cert")  # TLS on logins and data, nothing in clear
  "$peers/pure-ftpd/usr/sbin/pure-ftpd" -S "127.0.0.1,$port" -l "puredb:$peers/pure-$port.pdb" -E -H -A \
    -p 48000:49999 -P 127.0.0.1 "${tls[@]}" >/dev/null 2>&1 &
  ;;
*) echo "unknown station $kind" >&2; exit 2 ;;
esac
server=$!
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo ready; wait "$server"; exit; fi
  sleep 0.05
done
echo "the $kind station did not come up" >&2
kill "$server"
exit 1
