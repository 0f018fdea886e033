#!/usr/bin/env bash
# Upload throughput of our FTP engine against vsftpd and pure-ftpd, all three
# measured with curl in the same run, with the CPU time each server spends per
# GB received, and what 300 idle logged-in connections cost our engine (PSS
# growth, time to connect and log in).
#
#   bench/ftpd/run.sh [ROUNDS]        (root; unpacks vsftpd and pure-ftpd, installs neither)
#
# ROUNDS (default 6) should be a multiple of three: the order of the servers
# turns every round, and each should come first equally often.
#
# Environment: BUILD (release build folder, default build/ftpd-release),
# WORK (scratch folder on the disk to measure, default /var/tmp),
# DATA_MODE (active, the default, or passive; see the note on curl below),
# SHAPES (which shapes to measure: "big par", the default, or one of them).
set -euo pipefail

SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$SRC/build/ftpd-release}
ROUNDS=${1:-6}
BIG_BYTES=$((1024 * 1024 * 1024))
SMALL_BYTES=$((25 * 1000 * 1000))
SMALL_COUNT=200
PARALLEL=4
IDLE_CLIENTS=300
USER_NAME=benchcam
PASSWORD=benchpass
PY=/usr/bin/python3
SHAPES=${SHAPES:-big par}

T=$(mktemp -d "${WORK:-/var/tmp}/ftpd-bench.XXXXXX")
chmod 755 "$T"
SERVER_PIDS=()
# Each server runs in a CPU-accounting cgroup of its own, which also counts
# the session processes the peers fork (whose times do not reach the parent
# when it lets the system reap them).
CG_BASE=""
if [ -f /sys/fs/cgroup/cpuacct/cpuacct.usage ]; then
    CG_BASE=/sys/fs/cgroup/cpuacct/ftpd-bench-$$
elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    CG_BASE=/sys/fs/cgroup/ftpd-bench-$$
fi
cleanup() {
    for p in "${SERVER_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -z "$CG_BASE" ] || rmdir "$CG_BASE"-* 2>/dev/null || true
    rm -rf "$T"
}
trap cleanup EXIT

log() { printf '%s\n' "$*" >&2; }
cg_join() {  # NAME PID
    [ -n "$CG_BASE" ] && mkdir -p "$CG_BASE-$1" && echo "$2" >"$CG_BASE-$1/cgroup.procs" ||
        log "no CPU accounting for $1"
}
free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.1
    done
    log "nothing listens on port $1"; return 1
}

# ---- our server, release build ----
log "building ftpd_serve (release) in $BUILD"
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVELLE_TESTS=OFF -DNORVELLE_BENCH=ON \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD" --target ftpd_serve ftpd_logins -j2 >/dev/null
OURS_BIN="$BUILD/bench/ftpd/ftpd_serve"
[ -x "$OURS_BIN" ] || OURS_BIN="$BUILD/tests/ftpd/ftpd_serve"

# ---- peers: vsftpd and pure-ftpd unpacked from their packages, not installed ----
PEERS="$BUILD/peers"
"$SRC/tests/support/unpack.sh" "$PEERS" vsftpd pure-ftpd
VSFTPD="$PEERS/vsftpd/usr/sbin/vsftpd"
PURE="$PEERS/pure-ftpd/usr/sbin/pure-ftpd"
PURE_PW="$PEERS/pure-ftpd/usr/bin/pure-pw"

# One system user: vsftpd logs it in through PAM; pure-ftpd's virtual user runs as it.
id "$USER_NAME" >/dev/null 2>&1 || useradd -M -s /bin/bash "$USER_NAME"
usermod -d "$T/vs" "$USER_NAME"
echo "$USER_NAME:$PASSWORD" | chpasswd -c SHA512   # yescrypt would cost 40 ms a login
install -d -m 755 "$PEERS/vsftpd-empty"

mkdir -p "$T/ours" "$T/vs" "$T/pure" "$T/src/par"
chown "$USER_NAME" "$T/vs" "$T/pure"

OURS_PORT=$(free_port)
"$OURS_BIN" "$T/ours" "$OURS_PORT" --user "$USER_NAME" --pass "$PASSWORD" --pasv 40000 44999 >/dev/null 2>"$T/ours.log" &
SERVER_PIDS+=($!)
cg_join ours $!

VS_PORT=$(free_port)
cat >"$T/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=$VS_PORT
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_root=$T/vs
seccomp_sandbox=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=45000
pasv_max_port=47999
max_clients=2000
max_per_ip=2000
xferlog_enable=NO
dual_log_enable=NO
syslog_enable=NO
# No PAM file of its own: PAM's default ("other") checks the local password.
pam_service_name=norvelle-bench-station
secure_chroot_dir=$PEERS/vsftpd-empty
CONF
"$VSFTPD" "$T/vsftpd.conf" &
SERVER_PIDS+=($!)
cg_join vsftpd $!

PURE_PORT=$(free_port)
printf '%s\n%s\n' "$PASSWORD" "$PASSWORD" |
    "$PURE_PW" useradd "$USER_NAME" -u "$USER_NAME" -d "$T/pure" -f "$T/pureftpd.passwd" >/dev/null
# pure-pw's default hash costs seconds per login here; use SHA-512 crypt instead.
HASH=$(openssl passwd -6 "$PASSWORD")
awk -F: -v h="$HASH" 'BEGIN { OFS = ":" } { $2 = h; print }' "$T/pureftpd.passwd" >"$T/pw.tmp"
mv "$T/pw.tmp" "$T/pureftpd.passwd"
"$PURE_PW" mkdb "$T/pureftpd.pdb" -f "$T/pureftpd.passwd"
"$PURE" -S "127.0.0.1,$PURE_PORT" -l "puredb:$T/pureftpd.pdb" -E -H -A -p 48000:49999 -P 127.0.0.1 \
    -c 1000 -C 1000 >/dev/null 2>&1 &
SERVER_PIDS+=($!)
cg_join pure $!

wait_port "$OURS_PORT"; wait_port "$VS_PORT"; wait_port "$PURE_PORT"

# ---- data: one 1 GiB file, and 200 names for one 25 MB file (hard links) ----
log "preparing data"
head -c "$BIG_BYTES" /dev/urandom >"$T/src/big.bin"
head -c "$SMALL_BYTES" /dev/urandom >"$T/src/small.bin"
NAMES=()
for i in $(seq -w 1 $SMALL_COUNT); do
    ln "$T/src/small.bin" "$T/src/par/f$i.bin"
    NAMES+=("f$i.bin")
done
cat "$T/src/big.bin" "$T/src/small.bin" >/dev/null   # into the page cache

now() { date +%s.%N; }
# curl 7.88 in passive mode (EPSV or PASV) stalls on its own side when the
# server's 227/229 reply is already there the moment curl first looks for it
# (within about 0.1 ms of sending the command): it then sets up the data
# connection without starting it and sleeps in its poll until a timer wakes
# it, up to 1 s, before it calls connect(). strace shows the poll on curl's
# wake-up descriptor alone and no connect() during the gap; curl -v shows
# "< 227" before "ftp_perform ends with SECONDARY: 0" on exactly the stalled
# transfers. The faster a server answers, the more often it is hit: the stall
# measures reply speed, inverted, not throughput. In active mode curl listens
# first and the server connects, which has no such stall, so every server is
# driven that way unless DATA_MODE=passive.
if [ "${DATA_MODE:-active}" = passive ]; then
    CURL=(curl -sS --disable-epsv)
else
    CURL=(curl -sS --ftp-port 127.0.0.1 --disable-eprt)
fi
clean_roots() { rm -rf "$T/ours"/* "$T/vs"/* "$T/pure"/*; sync; }

# Prints MB/s for one 1 GiB upload.
run_big() {
    local port=$1 t0 t1
    t0=$(now)
    "${CURL[@]}" -T "$T/src/big.bin" "ftp://$USER_NAME:$PASSWORD@127.0.0.1:$port/big.bin"
    t1=$(now)
    [ "$(stat -c %s "$2/big.bin")" = "$BIG_BYTES" ] || { log "big.bin incomplete in $2"; exit 1; }
    $PY -c "print(f'{$BIG_BYTES / ($t1 - $t0) / 1e6:.0f}')"
}

# Prints MB/s for 200 uploads spread over 4 curls, one connection each.
run_parallel() {
    local port=$1 t0 t1 per=$((SMALL_COUNT / PARALLEL)) pids=()
    t0=$(now)
    for k in $(seq 0 $((PARALLEL - 1))); do
        local list
        list=$(IFS=,; echo "${NAMES[*]:$((k * per)):$per}")
        "${CURL[@]}" -T "$T/src/par/{$list}" "ftp://$USER_NAME:$PASSWORD@127.0.0.1:$port/" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p"; done
    t1=$(now)
    # Every upload must have arrived whole.
    local root=$2 count
    count=$(find "$root" -name 'f*.bin' -size "${SMALL_BYTES}c" | wc -l)
    [ "$count" = "$SMALL_COUNT" ] || { log "only $count whole files in $root"; exit 1; }
    $PY -c "print(f'{$SMALL_COUNT * $SMALL_BYTES / ($t1 - $t0) / 1e6:.0f}')"
}

median() { tr ' ' '\n' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# CPU seconds the server (NAME PID) has used, its session processes included,
# once every session of the last run has ended.
settled_cpu() {
    for _ in $(seq 40); do pgrep -P "$2" >/dev/null || break; sleep 0.05; done
    if [ -f "$CG_BASE-$1/cpuacct.usage" ]; then
        awk '{ print $1 / 1e9 }' "$CG_BASE-$1/cpuacct.usage"
    elif [ -f "$CG_BASE-$1/cpu.stat" ]; then
        awk '/^usage_usec/ { print $2 / 1e6 }' "$CG_BASE-$1/cpu.stat"
    else
        echo 0
    fi
}

SERVERS=(ours vsftpd pure)
declare -A BIG PAR RATIO CPU_BIG CPU_PAR
for server in "${SERVERS[@]}"; do BIG[$server]=""; PAR[$server]=""; CPU_BIG[$server]=""; CPU_PAR[$server]=""; done
port_of() { case $1 in ours) echo "$OURS_PORT" ;; vsftpd) echo "$VS_PORT" ;; pure) echo "$PURE_PORT" ;; esac; }
pid_of() { case $1 in ours) echo "${SERVER_PIDS[0]}" ;; vsftpd) echo "${SERVER_PIDS[1]}" ;; pure) echo "${SERVER_PIDS[2]}" ;; esac; }
per_gb() { $PY -c "print(f'{($2 - $1) / ($3 / 1e9):.3f}')"; }
root_of() { case $1 in ours) echo "$T/ours" ;; vsftpd) echo "$T/vs" ;; pure) echo "$T/pure" ;; esac; }
ratio() { $PY -c "print(f'{$1 / $2:.2f}' if $2 else '-')"; }

# The load of this shared machine changes from one minute to the next, so
# each shape is measured for the three servers back to back, and the order
# turns by one every round: no server is always the one that follows
# another's 5 GB.
for round in $(seq "$ROUNDS"); do
    k=$(((round - 1) % ${#SERVERS[@]}))
    order=("${SERVERS[@]:k}" "${SERVERS[@]:0:k}")
    declare -A big=() par=()
    for server in "${order[@]}"; do
        [[ " $SHAPES " == *" big "* ]] || { big[$server]=0; continue; }
        clean_roots
        c0=$(settled_cpu $server "$(pid_of $server)")
        big[$server]=$(run_big "$(port_of $server)" "$(root_of $server)")
        CPU_BIG[$server]+="$(per_gb "$c0" "$(settled_cpu $server "$(pid_of $server)")" "$BIG_BYTES") "
        BIG[$server]+="${big[$server]} "
    done
    for server in "${order[@]}"; do
        [[ " $SHAPES " == *" par "* ]] || { par[$server]=0; continue; }
        clean_roots
        c0=$(settled_cpu $server "$(pid_of $server)")
        par[$server]=$(run_parallel "$(port_of $server)" "$(root_of $server)")
        CPU_PAR[$server]+="$(per_gb "$c0" "$(settled_cpu $server "$(pid_of $server)")" "$((SMALL_COUNT * SMALL_BYTES))") "
        PAR[$server]+="${par[$server]} "
    done
    RATIO[big_vsftpd]+="$(ratio "${big[ours]}" "${big[vsftpd]}") "
    RATIO[big_pure]+="$(ratio "${big[ours]}" "${big[pure]}") "
    RATIO[par_vsftpd]+="$(ratio "${par[ours]}" "${par[vsftpd]}") "
    RATIO[par_pure]+="$(ratio "${par[ours]}" "${par[pure]}") "
    log "round $round (${order[*]}): 1 GiB ${big[ours]}/${big[vsftpd]}/${big[pure]}  parallel ${par[ours]}/${par[vsftpd]}/${par[pure]}"
done
clean_roots

echo "upload throughput (median of $ROUNDS rounds, MB/s = 10^6 bytes/s, ${DATA_MODE:-active} mode)"
printf '%-34s %8s %8s %8s %12s %12s\n' shape ours vsftpd pure-ftpd ours/vsftpd ours/pure
for shape in $SHAPES; do
    if [ $shape = big ]; then
        name="1 x 1 GiB, one curl"
        o=$(echo ${BIG[ours]} | median); v=$(echo ${BIG[vsftpd]} | median); p=$(echo ${BIG[pure]} | median)
    else
        name="$SMALL_COUNT x 25 MB, $PARALLEL parallel curls"
        o=$(echo ${PAR[ours]} | median); v=$(echo ${PAR[vsftpd]} | median); p=$(echo ${PAR[pure]} | median)
    fi
    printf '%-34s %8s %8s %8s %12s %12s\n' "$name" "$o" "$v" "$p" "$(ratio "$o" "$v")" "$(ratio "$o" "$p")"
done
printf '%-34s %8s %8s %8s %12s %12s\n' "  same round, median of ratios:" "" "" "" "" ""
[[ " $SHAPES " != *" big "* ]] ||
    printf '%-34s %8s %8s %8s %12s %12s\n' "  1 x 1 GiB" "" "" "" "$(echo ${RATIO[big_vsftpd]} | median)" "$(echo ${RATIO[big_pure]} | median)"
[[ " $SHAPES " != *" par "* ]] ||
    printf '%-34s %8s %8s %8s %12s %12s\n' "  $SMALL_COUNT x 25 MB" "" "" "" "$(echo ${RATIO[par_vsftpd]} | median)" "$(echo ${RATIO[par_pure]} | median)"
echo
echo "server CPU seconds per GB received (median; user + system, session processes included)"
printf '%-34s %8s %8s %8s\n' shape ours vsftpd pure-ftpd
[[ " $SHAPES " != *" big "* ]] ||
    printf '%-34s %8s %8s %8s\n' "1 x 1 GiB, one curl" "$(echo ${CPU_BIG[ours]} | median)" \
        "$(echo ${CPU_BIG[vsftpd]} | median)" "$(echo ${CPU_BIG[pure]} | median)"
[[ " $SHAPES " != *" par "* ]] ||
    printf '%-34s %8s %8s %8s\n' "$SMALL_COUNT x 25 MB, $PARALLEL parallel curls" "$(echo ${CPU_PAR[ours]} | median)" \
        "$(echo ${CPU_PAR[vsftpd]} | median)" "$(echo ${CPU_PAR[pure]} | median)"

# ---- idle connections on a fresh server of ours ----
kill "${SERVER_PIDS[0]}"
IDLE_PORT=$(free_port)
"$OURS_BIN" "$T/ours" "$IDLE_PORT" --user "$USER_NAME" --pass "$PASSWORD" --max-conn 2000 --max-per-address 2000 >/dev/null 2>"$T/idle.log" &
IDLE_PID=$!
SERVER_PIDS+=($IDLE_PID)
wait_port "$IDLE_PORT"
sleep 0.3
pss() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup"; }
before=$(pss $IDLE_PID)
exec 5> >("$BUILD/bench/ftpd/ftpd_logins" "$IDLE_PORT" "$USER_NAME" "$PASSWORD" "$IDLE_CLIENTS" >"$T/logins.out")
for _ in $(seq 400); do [ -s "$T/logins.out" ] && break; sleep 0.05; done
[ -s "$T/logins.out" ] || { log "the logins did not complete"; exit 1; }
sleep 0.5
after=$(pss $IDLE_PID)
echo >&5
exec 5>&-
login_time=$(cat "$T/logins.out")
echo
echo "$IDLE_CLIENTS idle logged-in connections to ours"
printf '  PSS growth: %s KiB (%.2f MiB; goal <= 1 MiB)\n' "$((after - before))" "$($PY -c "print(($after - $before) / 1024)")"
printf '  connect + log in: %s s (goal <= 0.1 s)\n' "$login_time"
