#!/bin/sh
# Installs a built braid_*.deb with apt, as an operator on Debian 12 would,
# checks that the installed braid starts and says so, enables the units (an
# instance of each template too), removes the package, which keeps them
# enabled for a reinstall, and purges it, which forgets them. Meant for CI
# (root, a throwaway host): it refuses to run where braid is installed
# already, so that it never replaces or removes an operator's.
# Usage: check-install.sh PACKAGE.deb
set -eu
fail() { echo "check-install: $*" >&2; exit 1; }
[ "$#" = 1 ] && [ -f "$1" ] || fail "usage: check-install.sh PACKAGE.deb"
deb=$(readlink -f "$1")
[ "$(id -u)" = 0 ] || fail "needs root"
if dpkg-query -W -f='${Status}' braid 2>/dev/null | grep -q "install ok installed"; then
    fail "braid is installed on this host already; leaving it alone"
fi
log=$(mktemp /tmp/braid-install-XXXXXX)
pid=""
enabled=""
cleanup() {
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq braid </dev/null >/dev/null 2>&1 || true
    rm -f $enabled
    rm -f "$log"
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" </dev/null >"$log" 2>&1 ||
    fail "apt-get install failed: $(cat "$log")"
dpkg-query -W -f='${Status}' braid | grep -q "install ok installed" || fail "not installed"
for program in braid braid-connect braid-forward; do
    [ -x /usr/bin/$program ] || fail "/usr/bin/$program missing"
done
for unit in braid.service braid@.service braid-forward@.service; do
    [ -f /lib/systemd/system/$unit ] || fail "$unit missing"
done
[ -f /etc/default/braid ] || fail "/etc/default/braid missing"
[ -f /usr/share/doc/braid/copyright ] || fail "/usr/share/doc/braid/copyright missing"

# Port 0: the system picks a free one.
/usr/bin/braid 0 >"$log" 2>&1 &
pid=$!
tries=0
until grep -q "^Starting proxy server on port" "$log"; do
    kill -0 "$pid" 2>/dev/null || fail "the installed braid exited: $(cat "$log")"
    tries=$((tries + 1))
    [ "$tries" -le 50 ] || fail "the installed braid said nothing in 5 s"
    sleep 0.1
done
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""

# systemctl enables without a running systemd: it only makes the links.
wants=/etc/systemd/system/multi-user.target.wants
links="$wants/braid.service $wants/braid@7162.service $wants/braid-forward@9000.service"
for link in $links; do
    [ ! -e "$link" ] && [ ! -L "$link" ] || fail "$link is there already; leaving it alone"
done
enabled=$links
systemctl enable braid.service braid@7162.service braid-forward@9000.service >"$log" 2>&1 ||
    fail "systemctl enable failed: $(cat "$log")"
for link in $enabled; do
    [ -L "$link" ] || fail "systemctl enable made no $link"
done
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq braid </dev/null >"$log" 2>&1 ||
    fail "apt-get remove failed: $(cat "$log")"
[ ! -e /usr/bin/braid ] || fail "/usr/bin/braid left behind by the removal"
[ -f /etc/default/braid ] || fail "the removal took /etc/default/braid, a conffile"
for link in $enabled; do
    [ -L "$link" ] || fail "the removal took $link: a reinstall would not find braid enabled"
done
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq braid </dev/null >"$log" 2>&1 ||
    fail "apt-get purge failed: $(cat "$log")"
[ ! -e /etc/default/braid ] || fail "/etc/default/braid left behind by the purge"
for link in $enabled; do
    [ ! -L "$link" ] || fail "$link left behind by the purge"
done
enabled=""
echo "check-install: $(basename "$deb") installs, starts, is removed and purged"
