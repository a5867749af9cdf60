#!/bin/sh
# Checks a built braid_*.deb without installing it on this host: its
# metadata, its files, its systemd units (systemd-analyze verify against the
# unpacked tree), that its programs run, and that its logrotate rule rotates
# a log that a process keeps writing through a descriptor opened for
# appending. Usage: check-package.sh PACKAGE.deb
set -eu
deb=$1
work=$(mktemp -d /tmp/braid-package-XXXXXX)
writer=""
cleanup() {
    [ -z "$writer" ] || kill "$writer" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

info=$(dpkg-deb --info "$deb")
field() { printf '%s\n' "$info" | sed -n "s/^ $1: //p"; }
[ "$(field Package)" = braid ] || fail "package name is not braid"
[ -n "$(field Version)" ] || fail "no version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
depends=$(field Depends)
for library in libc6 libstdc++6 libgcc-s1; do
    printf '%s\n' "$depends" | grep -q "$library" || fail "Depends lacks $library: $depends"
done
for script in postinst prerm postrm conffiles; do
    printf '%s\n' "$info" | grep -q " $script" || fail "no $script in the control archive"
done

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for path in ./usr/bin/braid ./usr/bin/braid-connect ./usr/bin/braid-forward \
    ./lib/systemd/system/braid.service ./lib/systemd/system/braid-forward@.service \
    ./etc/logrotate.d/braid ./etc/default/braid ./usr/share/doc/braid/README.md \
    ./usr/share/doc/braid/PROTOCOL.md ./usr/share/doc/braid/examples/haproxy.cfg \
    ./usr/share/doc/braid/examples/forward-9000.conf; do
    printf '%s\n' "$contents" | grep -qx "$path" || fail "missing $path"
done
for unit in deploy/*.service; do
    path=./lib/systemd/system/$(basename "$unit")
    printf '%s\n' "$contents" | grep -qx "$path" || fail "missing $path"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/logrotate.d/braid ||
    fail "/etc/logrotate.d/braid is not a conffile"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/braid ||
    fail "/etc/default/braid is not a conffile"

root=$work/root
dpkg-deb --extract "$deb" "$root"
grep -q "/usr/bin/braid 7162" "$root/lib/systemd/system/braid.service" ||
    fail "braid.service does not start /usr/bin/braid"
grep -qx "BRAID_LOCAL_PORTS=9000" "$root/etc/default/braid" ||
    fail "/etc/default/braid does not limit the local ports"
for unit in braid.service braid@.service; do
    grep -q "BRAID_LOCAL_PORTS=9000" "$root/lib/systemd/system/$unit" ||
        fail "$unit does not limit the local ports"
    grep -qx "EnvironmentFile=-/etc/default/braid" "$root/lib/systemd/system/$unit" ||
        fail "$unit does not read /etc/default/braid"
done
if grep -rq /usr/local "$root/lib/systemd/system"; then
    fail "a unit still names /usr/local"
fi
# systemd-analyze verify checks that the programs exist: the units, with
# their paths moved into the unpacked tree, are verified on this host.
units=$work/units
mkdir -p "$units"
for unit in "$root"/lib/systemd/system/*.service; do
    sed "s|/usr/bin/|$root/usr/bin/|g" "$unit" >"$units/$(basename "$unit")"
done
cp "$units/braid-forward@.service" "$units/braid-forward@9000.service"
for unit in "$units"/*.service; do
    case $unit in *@.service) continue ;; esac
    # Unknown or misspelt settings are only warnings: any is a failure here.
    said=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$unit" 2>&1) &&
        [ -z "$said" ] || fail "systemd-analyze verify $(basename "$unit"): $said"
done

# The programs run (their libraries are those Depends names).
for program in braid-connect braid-forward; do
    "$root/usr/bin/$program" --help >"$work/help" 2>&1 && grep -q "usage: $program" "$work/help" ||
        fail "$program --help"
done

# The logrotate rule on a log written through a descriptor opened for
# appending, as braid.service opens it: after the rotation the writer goes
# on at the start of the emptied file, and nothing is lost but the lines
# between the copy and the truncation.
logs=$work/log
mkdir -p "$logs"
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

echo "check-package: $deb: $(field Package) $(field Version) $(field Architecture), Depends: $depends"
