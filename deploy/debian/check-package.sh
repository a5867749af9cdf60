#!/bin/sh
# Checks a built braid_*.deb without installing it on this host: lintian,
# its metadata, changelog and copyright, its files, the links of its
# documents, its systemd units (systemd-analyze verify and security against
# the unpacked tree, the two braid units alike, their commands run with
# /etc/default/braid), that its programs run, and that its logrotate rule
# rotates a log that a process keeps writing through a descriptor opened for
# appending. Usage: check-package.sh PACKAGE.deb
set -eu
deb=$1
here=$(dirname "$0")
work=$(mktemp -d /tmp/braid-package-XXXXXX)
writer=""
braid=""
cleanup() {
    [ -z "$writer" ] || kill "$writer" 2>/dev/null || true
    [ -z "$braid" ] || kill "$braid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

# lintian: an error fails, warnings are shown (overrides, each with its
# reason, are in deploy/debian/lintian-overrides).
command -v lintian >/dev/null || fail "lintian is not installed (make package-deps installs it)"
lintian --fail-on error "$deb" >"$work/lintian" 2>&1 || fail "lintian: $(cat "$work/lintian")"
grep -v "^running with root privileges" "$work/lintian" | sed 's/^/check-package: lintian: /' || true

info=$(dpkg-deb --info "$deb")
field() { printf '%s\n' "$info" | sed -n "s/^ $1: //p"; }
[ "$(field Package)" = braid ] || fail "package name is not braid"
version=$(field Version)
[ -n "$version" ] || fail "no version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
depends=$(field Depends)
for library in libc6 libstdc++6 libgcc-s1; do
    printf '%s\n' "$depends" | grep -q "$library" || fail "Depends lacks $library: $depends"
done
for script in postinst prerm postrm conffiles; do
    printf '%s\n' "$info" | grep -q " $script" || fail "no $script in the control archive"
done
# The long description does not open with the synopsis again.
synopsis=$(field Description)
printf '%s\n' "$info" | sed -n '/^ Description:/{n;p;}' | grep -qxF "  $synopsis" &&
    fail "the long description repeats the synopsis"

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/bin/braid ./usr/bin/braid-connect ./usr/bin/braid-forward \
    ./lib/systemd/system/braid.service ./lib/systemd/system/braid@.service \
    ./lib/systemd/system/braid-forward@.service \
    ./etc/logrotate.d/braid ./etc/default/braid ./usr/share/doc/braid/README.md \
    ./usr/share/doc/braid/PROTOCOL.md ./usr/share/doc/braid/copyright \
    ./usr/share/doc/braid/changelog.gz ./usr/share/doc/braid/examples/haproxy.cfg \
    ./usr/share/doc/braid/examples/haproxy-mtls.cfg \
    ./usr/share/doc/braid/examples/haproxy-cluster.cfg \
    ./usr/share/doc/braid/examples/haproxy-cluster.sh \
    ./usr/share/doc/braid/examples/forward-9000.conf \
    ./usr/share/doc/braid/examples/demo-haproxy.cfg \
    ./usr/share/doc/braid/examples/prometheus-braid.yml \
    ./usr/share/doc/braid/examples/grafana-braid.json ./usr/share/man/man8/braid.8.gz \
    ./usr/share/man/man1/braid-connect.1.gz ./usr/share/man/man8/braid-forward.8.gz; do
    printf '%s\n' "$contents" | grep -qx "$path" || fail "missing $path"
done
for unit in "$here"/../systemd/*.service "$here"/../systemd/*.service.in; do
    [ -e "$unit" ] || continue
    path=./lib/systemd/system/$(basename "$unit" .in)
    printf '%s\n' "$contents" | grep -qx "$path" || fail "missing $path"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/logrotate.d/braid ||
    fail "/etc/logrotate.d/braid is not a conffile"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/braid ||
    fail "/etc/default/braid is not a conffile"

root=$work/root
dpkg-deb --extract "$deb" "$root"
doc=$root/usr/share/doc/braid
# The changelog's latest entry is this version, by the package's maintainer.
changes=$(gzip -dc "$doc/changelog.gz")
printf '%s\n' "$changes" | head -n 1 | grep -q "^braid ($version) " ||
    fail "the changelog's latest entry is not $version: $(printf '%s\n' "$changes" | head -n 1)"
printf '%s\n' "$changes" | grep -m 1 '^ -- ' | grep -qF " -- $(field Maintainer)  " ||
    fail "the changelog's latest entry is not by $(field Maintainer)"
head -n 1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"

# Every relative link of the installed documents reaches a file the package
# ships.
for document in $(find "$doc" -name '*.md'); do
    dir=$(dirname "$document")
    for target in $(grep -o '](\([^)[:space:]]*\))' "$document" | sed 's/^](//; s/)$//; s/#.*//' | sort -u); do
        case $target in '' | *:* | /*) continue ;; esac
        [ -e "$dir/$target" ] || fail "${document#"$root"} links to $target, which the package does not ship"
    done
done

grep -qx "BRAID_LOCAL_PORTS=9000" "$root/etc/default/braid" ||
    fail "/etc/default/braid does not limit the local ports"
# braid believes every PROXY header: as shipped, only this host reaches it.
grep -qx "BRAID_LISTEN_ADDRESS=127.0.0.1" "$root/etc/default/braid" ||
    fail "/etc/default/braid does not keep braid on loopback"
system=$root/lib/systemd/system
for unit in braid.service braid@.service; do
    # Required: without the file sessions could reach every port.
    grep -qx "EnvironmentFile=/etc/default/braid" "$system/$unit" ||
        fail "$unit does not require /etc/default/braid"
    if grep -q "^Environment=" "$system/$unit"; then
        fail "$unit sets an environment of its own: /etc/default/braid is the one place"
    fi
done
# An instance's own settings, read after /etc/default/braid (its lines win).
grep -qx "EnvironmentFile=-/etc/braid/braid-%i.conf" "$system/braid@.service" ||
    fail "braid@.service reads no /etc/braid/braid-%i.conf of its own"
# The two differ in their command and that file alone.
settings() {
    grep -v '^#' "$system/$1" | sed -n '/^\[Service\]/,/^\[/p' |
        grep -v -e '^ExecStart=' -e '^EnvironmentFile=-/etc/braid/braid-%i.conf$'
}
settings braid.service >"$work/braid.settings"
settings braid@.service >"$work/braid@.settings"
diff -u "$work/braid.settings" "$work/braid@.settings" >"$work/settings.diff" ||
    fail "braid.service and braid@.service differ: $(cat "$work/settings.diff")"
if grep -rq /usr/local "$system"; then
    fail "a unit still names /usr/local"
fi

# systemd-analyze checks that the programs exist: the units, with their
# paths moved into the unpacked tree, are checked on this host, a template
# as one of its instances.
units=$work/units
mkdir -p "$units"
for unit in "$system"/*.service; do
    sed "s|/usr/bin/|$root/usr/bin/|g" "$unit" >"$units/$(basename "$unit")"
done
mv "$units/braid@.service" "$units/braid@7163.service"
mv "$units/braid-forward@.service" "$units/braid-forward@9000.service"
for unit in "$units"/*.service; do
    # Unknown or misspelt settings are only warnings: any is a failure here.
    said=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit" 2>&1) &&
        [ -z "$said" ] || fail "systemd-analyze verify $(basename "$unit"): $said"
    # Each unit as hardened as braid.service was first written (1.7 OK).
    systemd-analyze security --offline=true --threshold=20 "$unit" >"$work/security" 2>&1 ||
        fail "systemd-analyze security $(basename "$unit"): $(tail -n 1 "$work/security")"
    echo "check-package: $(basename "$unit"): $(tail -n 1 "$work/security" | sed 's/.*: //')"
done

# The programs run (their libraries are those Depends names).
for program in braid-connect braid-forward; do
    "$root/usr/bin/$program" --help >"$work/help" 2>&1 && grep -q "^Usage: $program " "$work/help" ||
        fail "$program --help"
done

# Each braid unit's command, run as systemd runs it ($$ for $, %i the
# instance) with the environment of /etc/default/braid: the port comes from
# BRAID_PORT or the instance name, the settings from the file, and standard
# error goes to the unit's file under /var/log/braid. Port 0: the system
# picks a free one.
logs=$work/log
mkdir -p "$logs"
execStart() {
    sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)'$/\1/p" "$system/$1" |
        sed "s/\\\$\\\$/\$/g; s/%i/$2/g; s|/usr/bin/|$root/usr/bin/|g; s|/var/log/braid/|$logs/|g"
}
start() { # UNIT INSTANCE LOG ENVIRONMENT
    rm -f "$logs"/*.log
    run=$(execStart "$1" "$2")
    [ -n "$run" ] || fail "$1 does not start braid through /bin/sh -c"
    env -i PATH=/usr/bin:/bin sh -c 'set -a; . "$1"; set +a; exec sh -c "$2"' sh "$4" "$run" \
        >"$work/out" 2>"$work/err" &
    braid=$!
    tries=0
    until grep -q "^\[Server\] listening on port" "$logs/$3" 2>/dev/null &&
        grep -q "^Starting" "$work/out"; do
        kill -0 "$braid" 2>/dev/null ||
            fail "$1: braid exited: $(cat "$work/out" "$work/err" "$logs"/*.log 2>/dev/null)"
        tries=$((tries + 1))
        [ "$tries" -le 50 ] || fail "$1: not listening (no listening line in $3) in 5 s: $(cat "$work/out" "$work/err")"
        sleep 0.1
    done
    grep -qx "Starting proxy server on port 0" "$work/out" ||
        fail "$1 did not listen on the port given: $(cat "$work/out")"
    grep -q "listen address: 127.0.0.1; local ports: 9000;" "$logs/$3" ||
        fail "$1 does not run with the settings of /etc/default/braid: $(cat "$logs/$3")"
    # As shipped, braid listens on loopback alone.
    chosen=$(sed -n 's/^\[Server\] listening on port \([0-9]*\),.*/\1/p' "$logs/$3")
    listeners=$(ss -Hltn "sport = :$chosen" | awk '{print $4}')
    [ "$listeners" = "127.0.0.1:$chosen" ] ||
        fail "$1 listens on ${listeners:-nothing}, not on 127.0.0.1:$chosen alone"
    kill "$braid"
    wait "$braid" 2>/dev/null || true
    braid=""
}
sed 's/^BRAID_PORT=.*/BRAID_PORT=0/' "$root/etc/default/braid" >"$work/default"
start braid.service "" braid.log "$work/default"
# An instance's port is its name, whatever BRAID_PORT says.
sed 's/^BRAID_PORT=.*/BRAID_PORT=1/' "$root/etc/default/braid" >"$work/default"
start braid@.service 0 braid-0.log "$work/default"
# Without BRAID_PORT braid.service refuses to start (braid would take an
# empty port as 0).
sed '/^BRAID_PORT=/d' "$root/etc/default/braid" >"$work/default"
if env -i PATH=/usr/bin:/bin sh -c 'set -a; . "$1"; set +a; exec sh -c "$2"' sh "$work/default" \
    "$(execStart braid.service "")" >"$work/out" 2>&1; then
    fail "braid.service started without BRAID_PORT: $(cat "$work/out")"
fi
grep -q BRAID_PORT "$work/out" || fail "braid.service without BRAID_PORT says: $(cat "$work/out")"

# The logrotate rule on a log written through a descriptor opened for
# appending, as braid.service opens it: after the rotation the writer goes
# on at the start of the emptied file, and nothing is lost but the lines
# between the copy and the truncation.
rm -f "$logs"/*
sed "s|/var/log/braid/|$logs/|" "$root/etc/logrotate.d/braid" >"$work/rotate.conf"
(
    exec >>"$logs/braid.log"
    i=0
    while [ $i -lt 300 ]; do
        echo "line $i"
        i=$((i + 1))
        sleep 0.01
    done
) &
writer=$!
sleep 1
logrotate --state "$work/state" --force "$work/rotate.conf"
wait "$writer"
writer=""
[ -s "$logs/braid.log.1" ] || fail "logrotate left no braid.log.1"
[ "$(tr -d '\000' <"$logs/braid.log" | wc -c)" = "$(wc -c <"$logs/braid.log")" ] ||
    fail "the rotated log starts with a hole: its writer did not append"
head -n 1 "$logs/braid.log" | grep -q '^line [0-9]*$' || fail "the rotated log does not start with a line"
[ "$(tail -n 1 "$logs/braid.log")" = "line 299" ] || fail "the writer's last line is not in the log"

echo "check-package: $deb: $(field Package) $version $(field Architecture), Depends: $depends"
