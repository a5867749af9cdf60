#!/bin/sh
# Runs a built braid_*.deb under a real systemd: a Debian 12 container
# (debootstrap, systemd-nspawn --boot, a network of its own), the package
# installed there with apt, and then, driven with systemctl:
#  - start: the unit is active only once braid listens (Type=notify), the
#    journal names braid, the hardening is in force in the running process;
#  - reload and a reinstall (the package upgrade's reload): MAINPID= moves to
#    the new process, the unit stays active, and sessions through HAProxy
#    (the shipped example configuration) go on across both;
#  - a crash after a reload is noticed and restarted;
#  - stop after a reload: the graceful stop (every session ended), exit 0,
#    the unit inactive, not failed;
#  - braid@9000 beside braid.service, with its own log file and its own
#    settings file over /etc/default/braid;
#  - logrotate with the shipped rule while braid writes;
#  - purge: the units, the configuration, the logs and the service user gone.
# Meant for CI (root, a throwaway host). Where no container can be booted
# (no debootstrap, no mirror, nspawn refused) it says "skipped: ..." and
# exits 0; a check that fails exits 1.
# Usage: check-systemd.sh PACKAGE.deb [BUILD]
#   BUILD holds testing/braid-peer and testing/braid-local (default: build),
#   run from this host inside the container's network.
# The Debian root is kept in $BRAID_CI_CACHE/bookworm (default
# /var/cache/braid-ci) and built when absent; each run boots an overlay of it.
set -eu
say() { echo "check-systemd: $*"; }
skip() {
    say "skipped: $*"
    exit 0
}
[ "$#" -ge 1 ] && [ -f "$1" ] || { say "usage: check-systemd.sh PACKAGE.deb [BUILD]" >&2; exit 2; }
deb=$(readlink -f "$1")
build=${2:-build}
peer=$(readlink -f "$build/testing/braid-peer" 2>/dev/null || true)
local=$(readlink -f "$build/testing/braid-local" 2>/dev/null || true)
[ -x "$peer" ] && [ -x "$local" ] || { say "no $build/testing/braid-peer or braid-local: build them first" >&2; exit 2; }
[ "$(id -u)" = 0 ] || skip "needs root"
for tool in haproxy python3 nsenter timeout; do
    command -v $tool >/dev/null || { say "$tool is needed on this host" >&2; exit 2; }
done
if ! command -v debootstrap >/dev/null || ! command -v systemd-nspawn >/dev/null; then
    say "installing debootstrap and systemd-container"
    DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y -qq --no-install-recommends \
        debootstrap systemd-container </dev/null >/dev/null 2>&1 ||
        skip "debootstrap and systemd-nspawn are not installed and apt-get could not install them"
fi

started=$(date +%s)
cache=${BRAID_CI_CACHE:-/var/cache/braid-ci}
mirror=${BRAID_CI_MIRROR:-http://deb.debian.org/debian}
# What the root holds; a root built with another list is built again.
# libnss-systemd names the dynamic user, as on a Debian host.
include=systemd,systemd-sysv,dbus,libnss-systemd,logrotate
base=$cache/bookworm
if [ "$(cat "$base/.braid-ci" 2>/dev/null)" != "$include" ]; then
    say "building the Debian 12 root in $base (debootstrap)"
    mkdir -p "$cache"
    rm -rf "$base" "$base.new"
    timeout 600 debootstrap --variant=minbase --include=$include bookworm "$base.new" "$mirror" \
        >"$cache/debootstrap.log" 2>&1 ||
        skip "debootstrap failed: $(tail -n 3 "$cache/debootstrap.log" | tr '\n' ' ')"
    echo "$include" >"$base.new/.braid-ci"
    mv "$base.new" "$base"
fi

work=$(mktemp -d /tmp/braid-systemd-XXXXXX)
machine=braid-check-$$
root=$work/root
nspawn=""
leader=""
jobs=""
mounted=""
cleanup() {
    for pid in $jobs; do kill "$pid" 2>/dev/null || true; done
    if [ -n "$nspawn" ]; then
        # SIGTERM asks the container to shut down; its init goes with a
        # SIGKILL if it has not within 10 s.
        kill "$nspawn" 2>/dev/null || true
        i=0
        while kill -0 "$nspawn" 2>/dev/null && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
        [ -z "$leader" ] || kill -9 "$leader" 2>/dev/null || true
        kill -9 "$nspawn" 2>/dev/null || true
        wait "$nspawn" 2>/dev/null || true
    fi
    [ -z "$mounted" ] || umount "$root" 2>/dev/null || umount -l "$root" 2>/dev/null || true
    rm -rf "$work" "/run/systemd/nspawn/propagate/$machine"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# An overlay keeps the cached root as it is; a copy where overlays are not
# to be had.
mkdir -p "$work/upper" "$work/overlay" "$root"
if mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay" "$root" 2>/dev/null; then
    mounted=1
else
    cp -a "$base/." "$root/"
fi
cp "$deb" "$root/root/braid.deb"

# The unified cgroup hierarchy, as on a Debian 12 host; --keep-unit: this
# host's service manager, if any, is not asked for a scope.
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet -D "$root" --machine="$machine" --boot \
    --register=no --keep-unit --private-network --console=passive \
    </dev/null >"$work/nspawn.log" 2>&1 &
nspawn=$!
ct() { timeout 60 nsenter -t "$leader" -a "$@"; }
# This host's programs in the container's network (its own loopback).
ctnet() { nsenter -t "$leader" -n "$@"; }
# The container's init is nspawn's child once it runs systemd; it is up once
# its manager answers and has finished booting.
booted() {
    kill -0 "$nspawn" 2>/dev/null || skip "systemd-nspawn exited: $(tail -n 3 "$work/nspawn.log" | tr '\n' ' ')"
    leader=$(ps -o pid= --ppid "$nspawn" | tr -d ' ' | head -n 1)
    [ -n "$leader" ] && [ "$(ps -o comm= -p "$leader")" = systemd ] || return 1
    state=$(timeout 5 nsenter -t "$leader" -a systemctl is-system-running --wait 2>/dev/null) || true
    [ "$state" = running ] || [ "$state" = degraded ]
}
i=0
until booted; do
    i=$((i + 1))
    [ "$i" -le 300 ] || skip "the container did not boot in 60 s (${state:-no answer}): $(tail -n 3 "$work/nspawn.log" | tr '\n' ' ')"
    sleep 0.2
done
# In the background: $! is then the program itself (nsenter -n execs it).
net="nsenter -t $leader -n"
say "container up ($(ct systemctl --version | head -n 1)) in $(($(date +%s) - started)) s"

log() { cat "$root/var/log/private/braid/$1" 2>/dev/null || true; }
fail() {
    say "FAILED: $*" >&2
    ct journalctl --no-pager -n 40 -u 'braid*' >&2 || true
    for f in "$root"/var/log/private/braid/*.log "$work"/*.log "$work"/*.out; do
        [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
    done
    exit 1
}
ok() { say "ok: $*"; }
show() { ct systemctl show -P "$2" "$1"; }
# waitFor SECONDS COMMAND...: until the command succeeds, at most SECONDS.
waitFor() {
    limit=$(($1 * 10))
    shift
    n=0
    until "$@"; do
        n=$((n + 1))
        [ "$n" -le "$limit" ] || return 1
        sleep 0.1
    done
}
isState() { [ "$(show "$1" ActiveState)" = "$2" ]; }
# Whether the container's network has a listener on PORT.
listening() {
    hex=$(printf ':%04X' "$1")
    ctnet cat /proc/net/tcp /proc/net/tcp6 | awk -v p="$hex" '$4 == "0A" && $2 ~ p "$" {f = 1} END {exit !f}'
}
logHas() { log "$1" | grep -qF "$2"; }
# fleet NAME PACKETS: three sessions of three links each through HAProxy,
# a packet every 20 ms; its output in $work/NAME.out.
fleet() {
    $net "$peer" --port 443 --local-port 9000 --sessions 3 --links 3 --count "$2" \
        --interval-ms 20 --size 64 --timeout-s 40 >"$work/$1.out" 2>&1 &
    fleetPid=$!
    jobs="$jobs $fleetPid"
}
# Whether braid.log has a session's line past its first $1 lines: the
# fleet's sessions are there.
sessionsSince() { log braid.log | tail -n "+$(($1 + 1))" | grep -qF "[Session"; }
logLines() { log braid.log | wc -l; }

ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /root/braid.deb \
    >"$work/apt.log" 2>&1 || fail "apt-get install: $(cat "$work/apt.log")"
ok "installed $(basename "$deb")"

# --- start: active only once braid listens --------------------------------------
# Something else holds 7162: braid retries its bind, and the unit stays
# "activating" until it has bound and said READY=1.
$net python3 -c 'import socket,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7162)); s.listen(); time.sleep(3)' &
holder=$!
jobs="$jobs $holder"
waitFor 5 listening 7162 || fail "the port holder did not listen"
ct systemctl start --no-block braid
waitFor 5 logHas braid.log "can't bind port 7162" || fail "braid did not retry its bind: $(log braid.log)"
isState braid activating || fail "braid.service is $(show braid ActiveState) while braid cannot bind"
ok "start: activating while the port is held ($(log braid.log | grep -c "can't bind") bind retries)"
waitFor 10 isState braid active || fail "braid.service did not become active once the port was free"
listening 7162 || fail "braid.service active but nothing listens on 7162"
wait "$holder" 2>/dev/null || true
ct journalctl --no-pager -t braid | grep -q "Starting proxy server on port 7162" ||
    fail "the journal does not name braid: $(ct journalctl --no-pager -u braid | tail -n 3)"
ok "start: active once braid listens on 7162 (READY=1); the journal names braid"

# --- hardening in force ---------------------------------------------------------
main=$(show braid MainPID)
status() { ct awk -v k="$1:" '$1 == k {print $2}' "/proc/$main/status"; }
user=$(ct stat -c %U "/proc/$main")
[ "$user" = braid ] && [ "$(status Uid)" != 0 ] || fail "braid runs as $user (uid $(status Uid))"
[ "$(status NoNewPrivs)" = 1 ] || fail "NoNewPrivs is $(status NoNewPrivs)"
[ "$(status Seccomp)" = 2 ] || fail "no system-call filter (Seccomp $(status Seccomp))"
for cap in CapEff CapPrm CapBnd CapAmb; do
    [ "$(status $cap)" = 0000000000000000 ] || fail "$cap is $(status $cap)"
done
# LimitNOFILE=65536, or the container's own hard limit if lower.
ceiling=$(ct awk '/^Max open files/ {print $5}' /proc/1/limits)
want=65536
[ "$ceiling" -ge "$want" ] || want=$ceiling
files=$(ct awk '/^Max open files/ {print $4 "/" $5}' "/proc/$main/limits")
[ "$files" = "$want/$want" ] || fail "open files limit $files, not $want/$want"
# The service's mount namespace: the OS read-only even for root, home
# directories and the host's /tmp out of sight, the log directory writable.
ct touch /tmp/braid-check-outside
ns() { ct nsenter -t "$main" -m "$@"; }
ns sh -c 'for p in /usr/bin/x /etc/x /var/lib/x; do ! touch "$p" 2>/dev/null || exit 1; done' ||
    fail "the OS is writable from braid's mount namespace"
ns sh -c 'touch /var/log/braid/.w && rm /var/log/braid/.w' || fail "/var/log/braid not writable for braid"
! ns test -e /tmp/braid-check-outside || fail "braid sees the system's /tmp (PrivateTmp)"
ct test -e /root/braid.deb && [ -z "$(ns ls -A /root)$(ns ls -A /home)" ] || fail "braid sees /root or /home (ProtectHome)"
ct test -e /dev/net/tun && ! ns test -e /dev/net/tun || fail "braid sees /dev/net/tun (PrivateDevices)"
exposure=$(ct systemd-analyze security --no-pager braid.service 2>/dev/null | tail -n 1)
! grep -q "^braid:" "$root/etc/passwd" || fail "braid is in /etc/passwd: not a dynamic user"
ok "hardening: dynamic user braid (uid $(status Uid)), NoNewPrivs, seccomp, no capabilities, open files $files, OS read-only, private /tmp, no /home, /root or devices; ${exposure#→ }"

# --- reload and an upgrade's reload, sessions through HAProxy -------------------
# -n: the example's maxconn may need more descriptors than this host allows.
$net haproxy -db -n 4000 -f "$root/usr/share/doc/braid/examples/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
jobs="$jobs $!"
$net "$local" --port 9000 >"$work/local.log" 2>&1 &
jobs="$jobs $!"
waitFor 5 listening 443 && waitFor 5 listening 9000 || fail "HAProxy or braid-local did not listen"
from=$(logLines)
fleet reload 400
waitFor 5 sessionsSince "$from" || fail "no session reached braid: $(cat "$work/reload.out")"
sleep 1
before=$main
ct systemctl reload braid || fail "systemctl reload failed"
main=$(show braid MainPID)
[ "$main" != "$before" ] && [ "$main" != 0 ] || fail "MAINPID stayed $before after the reload"
isState braid active && [ "$(show braid SubState)" = running ] || fail "braid.service is $(show braid ActiveState) after the reload"
logHas braid.log "[Server] took over 3 sessions from process $before" || fail "the new braid took no sessions"
sleep 1
# A reinstall runs postinst's try-reload-or-restart, as an upgrade does.
ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall /root/braid.deb \
    >"$work/apt.log" 2>&1 || fail "apt-get install --reinstall: $(cat "$work/apt.log")"
upgraded=$(show braid MainPID)
[ "$upgraded" != "$main" ] || fail "the reinstall did not hand braid over (MAINPID $main)"
logHas braid.log "[Server] took over 3 sessions from process $main" || fail "the upgrade's braid took no sessions"
isState braid active || fail "braid.service is $(show braid ActiveState) after the reinstall"
wait "$fleetPid" || fail "sessions across the reloads: $(cat "$work/reload.out")"
grep -q "OK: 3 of 3 sessions" "$work/reload.out" || fail "$(cat "$work/reload.out")"
ok "reload: MAINPID $before -> $main, reinstall -> $upgraded, active throughout; 3 sessions through HAProxy echoed every packet once and in order across both"

# --- a crash after a reload: systemd notices ------------------------------------
main=$upgraded
ct sh -c "kill -9 $main"
restarted() { [ "$(show braid NRestarts)" = 1 ] && isState braid active && listening 7162; }
waitFor 10 restarted || fail "braid killed after a reload: $(show braid ActiveState), $(show braid NRestarts) restarts"
ok "a braid killed after a reload is noticed: restarted (Restart=on-failure), MAINPID $(show braid MainPID)"

# --- stop after a reload: the graceful stop -------------------------------------
from=$(logLines)
fleet stop 1000
waitFor 5 sessionsSince "$from" || fail "no session reached braid"
ct systemctl reload braid || fail "systemctl reload failed"
sleep 1
main=$(show braid MainPID)
ct systemctl stop braid
[ "$(show braid Result)" = success ] && isState braid inactive ||
    fail "stop after a reload: $(show braid ActiveState), result $(show braid Result)"
logHas braid.log "[Server] stopping on SIGTERM: 3 sessions" && logHas braid.log "[Server] stopped" ||
    fail "braid was not stopped gracefully"
wait "$fleetPid" || true
grep -q "3 ended by the server" "$work/stop.out" || fail "the sessions were not ended: $(cat "$work/stop.out")"
ok "stop after a reload: inactive, result success, every session ended ($(log braid.log | grep "\[Server\] stop" | tail -n 1))"

# --- braid@9000 beside braid.service --------------------------------------------
# braid-local leaves 9000 to the instance. /etc/default/braid gives both an
# admin address; the instance's own file overrides it.
for pid in $jobs; do kill "$pid" 2>/dev/null || true; done
jobs=""
free9000() { ! listening 9000; }
waitFor 5 free9000 || fail "9000 still held"
echo "BRAID_ADMIN_ADDRESS=127.0.0.1:9162" >>"$root/etc/default/braid"
mkdir -p "$root/etc/braid"
echo "BRAID_ADMIN_ADDRESS=127.0.0.1:9163" >"$root/etc/braid/braid-9000.conf"
ct systemctl start braid braid@9000 || fail "systemctl start braid braid@9000"
isState braid@9000 active && listening 9000 || fail "braid@9000 is $(show braid@9000 ActiveState)"
logHas braid-9000.log "[Server] open : 9000" || fail "braid@9000 wrote no /var/log/braid/braid-9000.log"
logHas braid-9000.log "admin listener: http://127.0.0.1:9163" ||
    fail "braid@9000 did not take /etc/braid/braid-9000.conf over /etc/default/braid"
logHas braid.log "admin listener: http://127.0.0.1:9162" || fail "braid.service lost its admin address"
[ "$(ct stat -c %U "/proc/$(show braid@9000 MainPID)")" = braid ] || fail "braid@9000 runs as another user"
before=$(show braid@9000 MainPID)
ct systemctl reload braid@9000 || fail "systemctl reload braid@9000"
[ "$(show braid@9000 MainPID)" != "$before" ] && isState braid@9000 active || fail "braid@9000 reload"
ct systemctl stop braid@9000
[ "$(show braid@9000 Result)" = success ] && isState braid@9000 inactive || fail "braid@9000 stop"
isState braid active || fail "stopping braid@9000 took braid.service"
ok "braid@9000: active on 9000 beside braid.service, same user, log braid-9000.log, admin address from /etc/braid/braid-9000.conf; reload and stop as braid.service"

# --- logrotate while braid writes -----------------------------------------------
connectOnce() { ctnet python3 -c 'import socket; socket.create_connection(("127.0.0.1", 7162)).close()'; }
connectOnce
waitFor 5 logHas braid.log "onHeader" || fail "no log line for a bare connection"
lines=$(log braid.log | wc -l)
ct logrotate -f /etc/logrotate.d/braid || fail "logrotate -f failed"
[ "$(log braid.log.1 | wc -l)" -ge "$lines" ] || fail "braid.log.1 lacks the log's lines"
connectOnce
waitFor 5 logHas braid.log "[Server] new connection" || fail "braid wrote nothing after the rotation"
first=$(head -c 1 "$root/var/log/private/braid/braid.log" | od -An -tx1 | tr -d ' ')
[ "$first" != 00 ] || fail "braid.log starts with a hole after the rotation"
[ "$(log braid.log | wc -l)" -lt "$lines" ] || fail "braid.log was not truncated"
ct logrotate -f /etc/logrotate.d/braid || fail "the second logrotate -f failed"
[ -f "$root/var/log/private/braid/braid.log.2.gz" ] || fail "no braid.log.2.gz after a second rotation"
ok "logrotate: $lines lines to braid.log.1, braid writes on at the start of braid.log, braid.log.2.gz next"

# --- purge ----------------------------------------------------------------------
ct systemctl enable braid braid@9000 >/dev/null 2>&1 || fail "systemctl enable"
ct env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq braid >"$work/apt.log" 2>&1 ||
    fail "apt-get purge: $(cat "$work/apt.log")"
isState braid inactive && [ "$(show braid Result)" = success ] || fail "the purge left braid $(show braid ActiveState)/$(show braid Result)"
! listening 7162 || fail "something still listens on 7162 after the purge"
for path in /etc/default/braid /etc/logrotate.d/braid /var/log/braid /var/log/private/braid \
    /lib/systemd/system/braid.service /lib/systemd/system/braid@.service \
    /etc/systemd/system/multi-user.target.wants/braid.service \
    /etc/systemd/system/multi-user.target.wants/braid@9000.service /usr/bin/braid; do
    [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || fail "$path left behind by the purge"
done
[ -z "$(ct systemctl list-unit-files --no-legend 'braid*')" ] || fail "units still known: $(ct systemctl list-unit-files --no-legend 'braid*')"
! ct getent passwd braid >/dev/null || fail "the user braid is still there"
ok "purge: stopped gracefully; units, configuration and logs gone; no user braid"
say "$(basename "$deb") under systemd: every check passed in $(($(date +%s) - started)) s"
