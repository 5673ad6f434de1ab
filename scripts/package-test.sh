#!/usr/bin/env bash
# package-test.sh: builds the Debian package the Debian way, runs lintian, installs it on this machine
# with dpkg, checks what it put there, then removes and purges it and checks that nothing is left.
# Needs root (dpkg -i). Not part of scripts/test.sh: a package build compiles the whole tree.
#   VORLANE_DEB_DIR  where the source is copied and built (default /tmp/vorlane-deb; a fixed path lets
#                    ccache hit on the next run)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
pkg=vorlane-coap-bridged
user=_vorlane-coap
work=${VORLANE_DEB_DIR:-/tmp/vorlane-deb}
src="$work/$pkg"
passed=0
failed=0

check() {  # check DESCRIPTION COMMAND...: one line per check, counted
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    passed=$((passed + 1))
    echo "ok:   $what"
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}
absent() { ! "$@"; }

[ "$(id -u)" -eq 0 ] || { echo "package-test.sh: run as root (dpkg -i)" >&2; exit 2; }
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed; then
  echo "package-test.sh: $pkg is already installed here; purge it first" >&2
  exit 2
fi
"$top/scripts/deps.sh" build
missing=()
for p in debhelper lintian fakeroot dpkg-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

echo "== build ($src)" >&2
rm -rf "$src" "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$work"/*.dsc "$work"/*.tar.*
mkdir -p "$src"
# The working tree as git sees it, new files included, without build trees.
(cd "$top" && git ls-files -z --cached --others --exclude-standard) |
  (cd "$top" && xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$src"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
fi
start=$(date +%s)
(cd "$src" && DEB_BUILD_OPTIONS="parallel=${VORLANE_JOBS:-$(nproc)} nocheck" \
  dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }
echo "package built in $(($(date +%s) - start)) s" >&2
deb=$(ls "$work"/${pkg}_*.deb | grep -v dbgsym | head -1)
ls -l "$work"/*.deb >&2

echo "== lintian" >&2
lintian --fail-on error --info "$work"/${pkg}_*.changes | tee "$work/lintian.log" >&2 && lint=0 || lint=$?
check "lintian reports no errors" test "$lint" -eq 0
grep '^W:' "$work/lintian.log" | sed 's/^/  warning kept: /' >&2 || true

echo "== install" >&2
check "dpkg -i succeeds without systemd as PID 1" dpkg -i "$deb"
unit=$(dpkg -L "$pkg" | grep "^/lib/systemd/system/$pkg.service$" | head -1)
for f in /usr/bin/$pkg /usr/bin/vorlane-coap-bench /etc/$pkg/bridge.yaml "$unit" \
  /usr/lib/sysusers.d/$pkg.conf /usr/share/doc/$pkg/README.md.gz /usr/share/doc/$pkg/copyright \
  /usr/share/doc/$pkg/examples/bridge.yaml /usr/share/$pkg/$pkg.grafana.json; do
  check "installed: $f" test -s "$f"
done
check "bridge.yaml is a conffile" grep -qx " /etc/$pkg/bridge.yaml [0-9a-f]*" <(dpkg-query -W -f='${Conffiles}\n' "$pkg")
check "system user $user exists" getent passwd "$user"
check "$user has no login shell" test "$(getent passwd "$user" | cut -d: -f7)" = /usr/sbin/nologin
check "--version answers" grep -q "^vorlane-coap-bridged " <(/usr/bin/$pkg --version)
# The installed daemon with the installed configuration, as the package's user, in a private network
# namespace with only lo: its DDS participant cannot reach any other host from there.
run_installed() {
  unshare -n sh -c "ip link set lo up && exec setpriv --reuid=$user --regid=$user --clear-groups \
    timeout -s TERM 4 /usr/bin/$pkg --config /etc/$pkg/bridge.yaml" >"$work/run.log" 2>&1
  # timeout's SIGTERM is the daemon's normal stop: exit 0 and the lines of a clean start and stop.
  grep -q '^\[vorlane-coap-bridged\] running$' "$work/run.log" && grep -q '^\[vorlane-coap-bridged\] stopped$' "$work/run.log"
}
check "runs as $user with the installed configuration and stops on SIGTERM" run_installed
for setting in Type=notify NotifyAccess=main User=$user NoNewPrivileges=yes ProtectSystem=strict \
  ProtectHome=yes PrivateTmp=yes PrivateDevices=yes CapabilityBoundingSet= RemoveIPC=yes \
  "ExecStart=/usr/bin/$pkg --config /etc/$pkg/bridge.yaml"; do
  check "unit: $setting" grep -qx "$setting" "$unit"
done
# Shared memory: segments live in /dev/shm, which ProtectSystem=strict leaves writable and PrivateDevices
# keeps as the host's; nothing may take it away.
check "unit leaves /dev/shm reachable" absent grep -Eq '^(InaccessiblePaths|ReadOnlyPaths|TemporaryFileSystem)=.*(/dev/shm|/dev( |$))' "$unit"
check "unit starts after enabling (wants link)" test -L /etc/systemd/system/multi-user.target.wants/$pkg.service
if command -v systemd-analyze >/dev/null; then
  check "systemd-analyze verify" systemd-analyze verify "$unit"
  systemd-analyze security --offline=yes "$unit" 2>/dev/null | tail -1 | sed 's/^/  /' >&2 || true
fi

echo "== remove and purge" >&2
check "dpkg -r succeeds" dpkg -r "$pkg"
check "binary gone after remove" test ! -e /usr/bin/$pkg
check "conffile kept after remove" test -e /etc/$pkg/bridge.yaml
check "dpkg -P succeeds" dpkg -P "$pkg"
leftovers=$(find /etc /usr /var/lib/systemd -name "*$pkg*" 2>/dev/null | grep -v "^$work" || true)
check "nothing left after purge${leftovers:+: $leftovers}" test -z "$leftovers"
check "package unknown to dpkg after purge" absent dpkg-query -W -f='${Status}' "$pkg"
# The system user stays, as Debian does for system users: files it owned elsewhere keep a valid owner
# and its uid is not handed to another account.
check "system user $user kept after purge" getent passwd "$user"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
