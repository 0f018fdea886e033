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
# SHAPES (which shapes to measure: "big par", the default, or one of them),
# JOBS (compile jobs for our server, default 2).
#
# TLS=1 measures FTPS uploads instead (AUTH TLS, PBSZ 0, PROT P): all three
# servers take the same self-signed ECDSA P-256 certificate, made for the run,
# and require TLS on control and data connections; curl forces TLS 1.3,
# TLS_AES_128_GCM_SHA256 and the P-256 group on all of them, in passive mode
# (curl 7.88 opens active data connections without TLS). The servers named in
# PLAIN (default "ours vsftpd pure"; ours at least) are also measured over
# plain FTP in the same rounds and the same way, which tells what TLS costs
# each of them. curl's control connections go through hold_replies.py, which
# holds every server's replies HOLD_MS (default 2) milliseconds: see there.
# The report starts with what curl -v saw negotiated with each server. ROUNDS
# should then be a multiple of the number of servers measured (6 by default),
# or of twice that number when it is odd.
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
TLS=${TLS:-0}
if [ "$TLS" = 1 ]; then
    DATA_MODE=${DATA_MODE:-passive}
    PLAIN=${PLAIN:-ours vsftpd pure}
    [[ " $PLAIN " == *" ours "* ]] || PLAIN="ours $PLAIN"
    HOLD_MS=${HOLD_MS:-2}
    TLS_VERSION=TLSv1.3
    TLS_CIPHER=TLS_AES_128_GCM_SHA256
    TLS_GROUP=P-256
fi
if [ "$TLS" = 1 ] && [ "$DATA_MODE" != passive ]; then
    printf 'TLS=1 measures passive mode only: curl 7.88 opens active data connections without TLS\n' >&2
    exit 2
fi

T=$(mktemp -d "${WORK:-/var/tmp}/ftpd-bench.XXXXXX")
chmod 755 "$T"
SERVER_PIDS=()
declare -A PORT PID ROOT CPORT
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
cmake --build "$BUILD" --target ftpd_serve ftpd_logins -j"${JOBS:-2}" >/dev/null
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

mkdir -p "$T/src/par"

# Each starter runs one server as NAME over ROOT, in a cgroup of that name.
# Passive port ranges: MIN MAX.
start_ours() {  # NAME ROOT MIN MAX [ftpd_serve options]
    local name=$1 root=$2 min=$3 max=$4
    shift 4
    mkdir -p "$root"
    PORT[$name]=$(free_port)
    ROOT[$name]=$root
    "$OURS_BIN" "$root" "${PORT[$name]}" --user "$USER_NAME" --pass "$PASSWORD" --pasv "$min" "$max" "$@" \
        >/dev/null 2>"$T/$name.log" &
    PID[$name]=$!
    SERVER_PIDS+=($!)
    cg_join "$name" $!
}

start_vsftpd() {  # NAME ROOT MIN MAX [configuration lines]
    local name=$1 root=$2 min=$3 max=$4
    shift 4
    mkdir -p "$root"
    chown "$USER_NAME" "$root"
    PORT[$name]=$(free_port)
    ROOT[$name]=$root
    cat >"$T/$name.conf" <<CONF
listen=YES
listen_address=127.0.0.1
listen_port=${PORT[$name]}
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_root=$root
seccomp_sandbox=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$min
pasv_max_port=$max
max_clients=2000
max_per_ip=2000
xferlog_enable=NO
dual_log_enable=NO
syslog_enable=NO
# No PAM file of its own: PAM's default ("other") checks the local password.
pam_service_name=norvelle-bench-station
secure_chroot_dir=$PEERS/vsftpd-empty
CONF
    printf '%s\n' "$@" >>"$T/$name.conf"
    "$VSFTPD" "$T/$name.conf" &
    PID[$name]=$!
    SERVER_PIDS+=($!)
    cg_join "$name" $!
}

start_pure() {  # NAME ROOT MIN MAX [pure-ftpd options]
    local name=$1 root=$2 min=$3 max=$4
    shift 4
    mkdir -p "$root"
    chown "$USER_NAME" "$root"
    PORT[$name]=$(free_port)
    ROOT[$name]=$root
    printf '%s\n%s\n' "$PASSWORD" "$PASSWORD" |
        "$PURE_PW" useradd "$USER_NAME" -u "$USER_NAME" -d "$root" -f "$T/$name.passwd" >/dev/null
    # pure-pw's default hash costs seconds per login here; use SHA-512 crypt instead.
    awk -F: -v h="$HASH" 'BEGIN { OFS = ":" } { $2 = h; print }' "$T/$name.passwd" >"$T/pw.tmp"
    mv "$T/pw.tmp" "$T/$name.passwd"
    "$PURE_PW" mkdb "$T/$name.pdb" -f "$T/$name.passwd"
    "$PURE" -S "127.0.0.1,${PORT[$name]}" -l "puredb:$T/$name.pdb" -E -H -A -p "$min:$max" -P 127.0.0.1 \
        -c 1000 -C 1000 "$@" >/dev/null 2>&1 &
    PID[$name]=$!
    SERVER_PIDS+=($!)
    cg_join "$name" $!
}
HASH=$(openssl passwd -6 "$PASSWORD")

if [ "$TLS" != 1 ]; then
    SERVERS=(ours vsftpd pure)
    start_ours ours "$T/ours" 40000 44999
    start_vsftpd vsftpd "$T/vs" 45000 47999
    start_pure pure "$T/pure" 48000 49999
else
    # One key and certificate for all three servers.
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
        -keyout "$T/key.pem" -out "$T/cert.pem" 2>/dev/null
    SERVERS=(ours vsftpd pure)
    start_ours ours "$T/ours" 40000 44999 --tls "$T/cert.pem" "$T/key.pem" --tls-required
    # Now and then vsftpd ends an upload with 426 and a short file; curl
    # then forgets its TLS session, and with vsftpd's default
    # require_ssl_reuse=YES every later upload of that curl is refused (522)
    # rather than costing a full handshake. Nobody asks for a client
    # certificate.
    start_vsftpd vsftpd "$T/vs" 45000 47999 ssl_enable=YES "rsa_cert_file=$T/cert.pem" \
        "rsa_private_key_file=$T/key.pem" force_local_logins_ssl=YES force_local_data_ssl=YES \
        require_ssl_reuse=NO ssl_request_cert=NO
    # --tls=3: no login and no transfer without TLS.
    start_pure pure "$T/pure" 48000 49999 --tls=3 "--certfile=$T/cert.pem,$T/key.pem"
    for server in $PLAIN; do
        SERVERS+=("$server-plain")
        case $server in
            ours) start_ours ours-plain "$T/ours-plain" 36000 36999 ;;
            vsftpd) start_vsftpd vsftpd-plain "$T/vs-plain" 37000 37999 ;;
            pure) start_pure pure-plain "$T/pure-plain" 38000 38999 ;;
            *) log "PLAIN names ours, vsftpd or pure, not $server"; exit 2 ;;
        esac
    done
fi

for server in "${SERVERS[@]}"; do wait_port "${PORT[$server]}"; CPORT[$server]=${PORT[$server]}; done
if [ "$TLS" = 1 ]; then
    pairs=()
    for server in "${SERVERS[@]}"; do
        CPORT[$server]=$(free_port)
        pairs+=("${CPORT[$server]}:${PORT[$server]}")
    done
    $PY "$SRC/bench/ftpd/hold_replies.py" "$HOLD_MS" "${pairs[@]}" >"$T/hold.out" &
    SERVER_PIDS+=($!)
    for server in "${SERVERS[@]}"; do wait_port "${CPORT[$server]}"; done
fi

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
# Over TLS the stall hits every server, most uploads of a run: see
# hold_replies.py, which all TLS=1 measurements go through.
[ "$TLS" != 1 ] || CURL_TLS=("${CURL[@]}" --ssl-reqd -k --tlsv1.3 --tls-max 1.3
    --tls13-ciphers "$TLS_CIPHER" --curves "$TLS_GROUP")
clean_roots() {
    local server
    for server in "${SERVERS[@]}"; do rm -rf "${ROOT[$server]:?}"/*; done
    sync
}
# The curl command line for SERVER.
curl_for() {
    if [ "$TLS" = 1 ] && [[ $1 != *-plain ]]; then CLIENT=("${CURL_TLS[@]}"); else CLIENT=("${CURL[@]}"); fi
}

# Prints MB/s for one 1 GiB upload to SERVER.
run_big() {
    local server=$1 t0 t1
    curl_for "$server"
    t0=$(now)
    "${CLIENT[@]}" -T "$T/src/big.bin" "ftp://$USER_NAME:$PASSWORD@127.0.0.1:${CPORT[$server]}/big.bin"
    t1=$(now)
    [ "$(stat -c %s "${ROOT[$server]}/big.bin")" = "$BIG_BYTES" ] || { log "big.bin incomplete for $server"; exit 1; }
    $PY -c "print(f'{$BIG_BYTES / ($t1 - $t0) / 1e6:.0f}')"
}

# Prints MB/s for 200 uploads to SERVER spread over 4 curls, one connection each.
run_parallel() {
    local server=$1 t0 t1 per=$((SMALL_COUNT / PARALLEL)) pids=()
    curl_for "$server"
    t0=$(now)
    for k in $(seq 0 $((PARALLEL - 1))); do
        local list
        list=$(IFS=,; echo "${NAMES[*]:$((k * per)):$per}")
        "${CLIENT[@]}" -T "$T/src/par/{$list}" "ftp://$USER_NAME:$PASSWORD@127.0.0.1:${CPORT[$server]}/" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p"; done
    t1=$(now)
    # Every upload must have arrived whole.
    local root=${ROOT[$server]} count
    count=$(find "$root" -name 'f*.bin' -size "${SMALL_BYTES}c" | wc -l)
    [ "$count" = "$SMALL_COUNT" ] || { log "only $count whole files for $server"; exit 1; }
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

per_gb() { $PY -c "print(f'{($2 - $1) / ($3 / 1e9):.3f}')"; }
ratio() { $PY -c "print(f'{$1 / $2:.2f}' if $2 else '-')"; }
faster() { $PY -c "print(max($1, $2))"; }

# ---- what each server negotiates with curl ----
# A few small uploads with curl -v per server: the TLS version and cipher of
# each connection, how many data connections resumed a TLS session (the
# server sent no certificate), and how many uploads curl stalled before.
if [ "$TLS" = 1 ]; then
    mkdir -p "$T/src/probe"
    for i in 1 2 3 4 5; do head -c 1000000 /dev/urandom >"$T/src/probe/p$i.bin"; done
    NEGOTIATED=()
    for server in "${SERVERS[@]}"; do
        curl_for "$server"
        "${CLIENT[@]}" -v --trace-time -T "$T/src/probe/{p1,p2,p3,p4,p5}.bin" \
            "ftp://$USER_NAME:$PASSWORD@127.0.0.1:${CPORT[$server]}/" >"$T/probe.log" 2>&1 ||
            { tail -20 "$T/probe.log" >&2; log "the uploads to $server failed"; exit 1; }
        NEGOTIATED+=("$(awk -v name="$server" '
            function at(t,  a) { split(t, a, ":"); return a[1] * 3600 + a[2] * 60 + a[3] }
            /SSL connection using/ { sub(/.*SSL connection using /, ""); seen[$0]++; tls++; next }
            /\(IN\), TLS handshake, Certificate \(11\)/ { full++ }
            /ftp_perform ends with SECONDARY/ { ended = at($1) }
            /Trying / && ended { if (at($1) - ended > 0.02) stalls++; ended = 0; uploads++ }
            END {
                line = sprintf("  %-13s", name ":")
                if (tls) {
                    for (s in seen) list = list (list ? ", " : "") s
                    line = line sprintf(" %s on the control and %d data connections, %d of them resumed;",
                                        list, tls - 1, (tls - 1) - (full - 1))
                } else
                    line = line " plain FTP;"
                printf "%s curl stalled before %d of %d uploads\n", line, stalls, uploads
            }' "$T/probe.log")")
    done
fi

# The servers in the order of ROUND (from 1): a row of a Williams square.
# An order turned by one every round puts each server first equally often
# but always behind the same one; in these rows each server also follows
# every other equally often (over N rounds for N servers, 2N when N is odd).
williams_order() {
    local n=${#SERVERS[@]} r=$(($1 - 1)) j step=() row=()
    for ((j = 0; j < n; j++)); do
        if ((j % 2)); then step+=($(((j + 1) / 2))); else step+=($(((n - j / 2) % n))); fi
    done
    for ((j = 0; j < n; j++)); do row+=("${SERVERS[(step[j] + r) % n]}"); done
    if ((n % 2 && (r / n) % 2)); then
        for ((j = n - 1; j >= 0; j--)); do echo "${row[j]}"; done
    else
        printf '%s\n' "${row[@]}"
    fi
}
line() { local v=() server; for server in "${SERVERS[@]}"; do v+=("${got[$1,$server]}"); done; (IFS=/; echo "${v[*]}"); }

declare -A MBS CPU RATIO
# The load of this shared machine changes from one minute to the next, so
# each shape is measured for the servers back to back, and the order
# turns by one every round: no server is always the one that follows
# another's 5 GB. With TLS=1 (up to six servers) the order is williams_order's.
for round in $(seq "$ROUNDS"); do
    k=$(((round - 1) % ${#SERVERS[@]}))
    order=("${SERVERS[@]:k}" "${SERVERS[@]:0:k}")
    [ "$TLS" != 1 ] || mapfile -t order < <(williams_order "$round")
    declare -A got=()
    for shape in big par; do
        for server in "${order[@]}"; do
            [[ " $SHAPES " == *" $shape "* ]] || { got[$shape,$server]=0; continue; }
            clean_roots
            c0=$(settled_cpu "$server" "${PID[$server]}")
            if [ $shape = big ]; then
                got[$shape,$server]=$(run_big "$server")
                bytes=$BIG_BYTES
            else
                got[$shape,$server]=$(run_parallel "$server")
                bytes=$((SMALL_COUNT * SMALL_BYTES))
            fi
            CPU[$shape,$server]+="$(per_gb "$c0" "$(settled_cpu "$server" "${PID[$server]}")" "$bytes") "
            MBS[$shape,$server]+="${got[$shape,$server]} "
        done
        RATIO[$shape,vsftpd]+="$(ratio "${got[$shape,ours]}" "${got[$shape,vsftpd]}") "
        RATIO[$shape,pure]+="$(ratio "${got[$shape,ours]}" "${got[$shape,pure]}") "
        RATIO[$shape,faster]+="$(ratio "${got[$shape,ours]}" "$(faster "${got[$shape,vsftpd]}" "${got[$shape,pure]}")") "
        [ "$TLS" != 1 ] || for server in $PLAIN; do
            RATIO[$shape,$server-tls]+="$(ratio "${got[$shape,$server]}" "${got[$shape,$server-plain]}") "
        done
    done
    log "round $round (${order[*]}): 1 GiB $(line big)  parallel $(line par)"
done
clean_roots

shape_name() { if [ "$1" = big ]; then echo "1 x 1 GiB, one curl"; else echo "$SMALL_COUNT x 25 MB, $PARALLEL parallel curls"; fi; }
shape_short() { if [ "$1" = big ]; then echo "1 x 1 GiB"; else echo "$SMALL_COUNT x 25 MB"; fi; }
med() { echo ${MBS[$1,$2]} | median; }

if [ "$TLS" != 1 ]; then
    echo "upload throughput (median of $ROUNDS rounds, MB/s = 10^6 bytes/s, ${DATA_MODE:-active} mode)"
    printf '%-34s %8s %8s %8s %12s %12s\n' shape ours vsftpd pure-ftpd ours/vsftpd ours/pure
    for shape in $SHAPES; do
        o=$(med $shape ours); v=$(med $shape vsftpd); p=$(med $shape pure)
        printf '%-34s %8s %8s %8s %12s %12s\n' "$(shape_name $shape)" "$o" "$v" "$p" "$(ratio "$o" "$v")" "$(ratio "$o" "$p")"
    done
    printf '%-34s %8s %8s %8s %12s %12s\n' "  same round, median of ratios:" "" "" "" "" ""
    for shape in $SHAPES; do
        printf '%-34s %8s %8s %8s %12s %12s\n' "  $(shape_short $shape)" "" "" "" \
            "$(echo ${RATIO[$shape,vsftpd]} | median)" "$(echo ${RATIO[$shape,pure]} | median)"
    done
    echo
    echo "server CPU seconds per GB received (median; user + system, session processes included)"
    printf '%-34s %8s %8s %8s\n' shape ours vsftpd pure-ftpd
    for shape in $SHAPES; do
        printf '%-34s %8s %8s %8s\n' "$(shape_name $shape)" "$(echo ${CPU[$shape,ours]} | median)" \
            "$(echo ${CPU[$shape,vsftpd]} | median)" "$(echo ${CPU[$shape,pure]} | median)"
    done
else
    echo "FTPS: what curl -v saw with each server (5 uploads of 1 MB; every reply held $HOLD_MS ms)"
    printf '%s\n' "${NEGOTIATED[@]}"
    echo
    echo "FTPS upload throughput (median of $ROUNDS rounds, MB/s = 10^6 bytes/s, passive mode,"
    echo "$TLS_VERSION $TLS_CIPHER $TLS_GROUP forced by curl; the goal: ours/faster >= 1.00)"
    printf '%-34s %8s %8s %8s %12s %10s %12s\n' shape ours vsftpd pure-ftpd ours/vsftpd ours/pure ours/faster
    for shape in $SHAPES; do
        o=$(med $shape ours); v=$(med $shape vsftpd); p=$(med $shape pure)
        printf '%-34s %8s %8s %8s %12s %10s %12s\n' "$(shape_name $shape)" "$o" "$v" "$p" "$(ratio "$o" "$v")" \
            "$(ratio "$o" "$p")" "$(ratio "$o" "$(faster "$v" "$p")")"
    done
    echo "  same round, median of ratios:"
    for shape in $SHAPES; do
        printf '%-34s %8s %8s %8s %12s %10s %12s\n' "  $(shape_short $shape)" "" "" "" \
            "$(echo ${RATIO[$shape,vsftpd]} | median)" "$(echo ${RATIO[$shape,pure]} | median)" \
            "$(echo ${RATIO[$shape,faster]} | median)"
    done
    echo
    echo "plain FTP in the same rounds, the same way (passive mode, replies held $HOLD_MS ms)"
    printf '%-34s %8s %8s %8s\n' shape ours vsftpd pure-ftpd
    plain_of() { if [[ " $PLAIN " == *" $2 "* ]]; then med "$1" "$2-plain"; else echo -; fi; }
    for shape in $SHAPES; do
        printf '%-34s %8s %8s %8s\n' "$(shape_name $shape)" "$(plain_of $shape ours)" "$(plain_of $shape vsftpd)" \
            "$(plain_of $shape pure)"
    done
    echo "TLS / plain, same round, median of ratios"
    tls_plain() { if [[ " $PLAIN " == *" $2 "* ]]; then echo ${RATIO[$1,$2-tls]} | median; else echo -; fi; }
    for shape in $SHAPES; do
        printf '%-34s %8s %8s %8s\n' "  $(shape_short $shape)" "$(tls_plain $shape ours)" "$(tls_plain $shape vsftpd)" \
            "$(tls_plain $shape pure)"
    done
    echo
    echo "server CPU seconds per GB received (median; user + system, session processes included)"
    printf '%-34s %8s %8s %8s\n' shape ours vsftpd pure-ftpd
    cpu_of() { if [ -n "${CPU[$1,$2]:-}" ]; then echo ${CPU[$1,$2]} | median; else echo -; fi; }
    for shape in $SHAPES; do
        printf '%-34s %8s %8s %8s\n' "$(shape_name $shape), TLS" "$(cpu_of $shape ours)" "$(cpu_of $shape vsftpd)" \
            "$(cpu_of $shape pure)"
        printf '%-34s %8s %8s %8s\n' "$(shape_name $shape), plain" "$(cpu_of $shape ours-plain)" \
            "$(cpu_of $shape vsftpd-plain)" "$(cpu_of $shape pure-plain)"
    done
    exit 0  # the idle connections below are plain FTP's, measured without TLS=1
fi

# ---- idle connections on a fresh server of ours ----
kill "${PID[ours]}"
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
