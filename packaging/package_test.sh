#!/usr/bin/env bash
# Builds the Debian package from the build's install rules, checks it with
# lintian (no error allowed), installs it on this machine with dpkg and checks
# files, modes, owners, the tevra account and the node's directory tree, and
# that nothing was started or enabled; then `dpkg -r` must keep the node's
# configuration, keys and logs and `dpkg --purge` must remove them. The
# maintainer script's account creation is also run in a private mount
# namespace whose /etc has no tevra account. The package is purged at the end,
# whatever happened, and a tevra account this test created is removed.
set -euo pipefail
build=$(realpath "${1:?build directory}")
if [[ $(id -u) != 0 ]]; then
  echo "package_test: skipped: needs root (installs the package on this machine)"
  exit 0
fi
for tool in lintian dpkg-deb dpkg-shlibdeps logrotate; do
  command -v "$tool" >/dev/null || { echo "package_test: $tool missing (scripts/install-deps)"; exit 1; }
done
pkg=tevra-vc-cluster
tree=/var/tevra/vc-cluster
# Never touch an installation or a node tree that was here before.
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok \(installed\|config-files\)\|half'; then
  echo "package_test: $pkg is already known to dpkg on this machine; not touching it"
  exit 1
fi
for path in "$tree" /etc/logrotate.d/vc-cluster; do
  [[ ! -e $path ]] || { echo "package_test: $path exists already; not touching it"; exit 1; }
done

work=$(mktemp -d)
account_existed=0 var_tevra_existed=0
getent passwd tevra >/dev/null && account_existed=1
[[ -d /var/tevra ]] && var_tevra_existed=1
cleanup() {  # the tree and the logrotate file were absent at the start
  dpkg --purge "$pkg" >/dev/null 2>&1 || true
  rm -rf "$tree" /etc/logrotate.d/vc-cluster
  if ((!account_existed)) && getent passwd tevra >/dev/null; then
    userdel tevra 2>/dev/null || true
    groupdel tevra 2>/dev/null || true
  fi
  ((var_tevra_existed)) || rmdir /var/tevra 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
must() {  # LOG COMMAND...: runs the command, its output to LOG; a failure shows LOG
  local log=$1; shift
  "$@" >"$log" 2>&1 && return 0
  echo "FAIL $*:"; cat "$log"; failures=$((failures + 1)); return 1
}
has_mode() {  # PATH OWNER:GROUP OCTAL-MODE
  [[ $(stat -c '%U:%G %a' "$1" 2>/dev/null) == "$2 $3" ]] || {
    echo "     $1: $(stat -c '%U:%G %a' "$1" 2>&1), want $2 $3"
    return 1
  }
}
units_enabled() { find /etc/systemd/system -name '*vc-cluster*' -o -name '*vc-relayd*' 2>/dev/null; }
programs_running() {  # processes started from the installed programs
  local exe
  for exe in /proc/[0-9]*/exe; do
    case $(readlink "$exe" 2>/dev/null) in /usr/bin/vc-cluster | /usr/bin/vc-relayd) echo "$exe" ;; esac
  done
}

# --- build and lint
must "$work/cpack.log" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" || exit 1
deb=$(find "$work/out" -maxdepth 1 -name "${pkg}_*.deb")
[[ -f $deb ]] || { echo "FAIL no package built"; cat "$work/cpack.log"; exit 1; }
echo "built $(basename "$deb")"
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
sed 's/^/     lintian: /' "$work/lintian.log"
check "lintian reports no error" test -z "$(grep '^E:' "$work/lintian.log")"
check "package depends on the shared libraries' packages" \
  bash -c "dpkg-deb -f '$deb' Depends | grep -q libssl3"

# --- the maintainer script makes the account when it is missing
dpkg-deb -e "$deb" "$work/control"
cp -a /etc "$work/etc"
sed -i '/^tevra:/d' "$work"/etc/{passwd,group,shadow,gshadow}
mkdir -p "$work/var-tevra" /var/tevra
# shellcheck disable=SC2016
must "$work/postinst.log" unshare --mount --propagation private sh -c \
  'mount --bind "$1/etc" /etc && mount --bind "$1/var-tevra" /var/tevra &&
   "$1/control/postinst" configure && "$1/control/postinst" configure' postinst "$work" || true
account=$(grep '^tevra:' "$work/etc/passwd" || true)
gid=$(sed -n 's/^tevra:x:\([0-9]*\):.*/\1/p' "$work/etc/group")
check "postinst creates one tevra group" test "$(grep -c '^tevra:' "$work/etc/group")" = 1
check "postinst creates one tevra system user in that group, without a login" \
  bash -c "[[ '$account' =~ ^tevra:x:([0-9]+):$gid:.*:/usr/sbin/nologin$ ]] && ((\${BASH_REMATCH[1]} < 1000))"
for dir in "" /etc /logs /data; do
  check "postinst makes vc-cluster$dir root:tevra 0750" \
    test "$(stat -c '%u:%g %a' "$work/var-tevra/vc-cluster$dir" 2>&1)" = "0:$gid 750"
done

# --- install on this machine
enabled_before=$(units_enabled)
must "$work/dpkg-i.log" dpkg -i "$deb" || exit 1
for program in vc-cluster vc-relayd vc-interface; do
  check "/usr/bin/$program root 0755" has_mode "/usr/bin/$program" root:root 755
done
check "/usr/sbin/vc-cluster-provision root 0755" has_mode /usr/sbin/vc-cluster-provision root:root 755
units=/usr/lib/systemd/system
check "node unit starts /usr/bin/vc-cluster" \
  grep -qx "ExecStart=/usr/bin/vc-cluster" "$units/tevra-vc-clusterd.service"
check "relay unit starts /usr/bin/vc-relayd" grep -qx "ExecStart=/usr/bin/vc-relayd" "$units/vc-relayd.service"
check "vc-cluster.service is an alias of the node unit" \
  test "$(readlink "$units/vc-cluster.service")" = tevra-vc-clusterd.service
check "logrotate file root 0644" has_mode /etc/logrotate.d/vc-cluster root:root 644
check "logrotate file is a conffile" \
  bash -c "dpkg-query -W -f='\${Conffiles}' $pkg | grep -q ' /etc/logrotate.d/vc-cluster '"
check "logrotate accepts the file" bash -c 'logrotate -d /etc/logrotate.d/vc-cluster >/dev/null 2>&1'
check "tevra group exists" bash -c "getent group tevra >/dev/null"
check "tevra user exists" bash -c "getent passwd tevra >/dev/null"
for dir in "" /etc /logs /data; do
  check "$tree$dir root:tevra 0750" has_mode "$tree$dir" root:tevra 750
done
check "no unit enabled (no link under /etc/systemd/system)" test "$(units_enabled)" = "$enabled_before"
check "no program started" test -z "$(programs_running)"
if [[ -d /run/systemd/system ]]; then
  check "node unit not active" bash -c '! systemctl -q is-active tevra-vc-clusterd.service'
  check "node unit not enabled" bash -c '! systemctl -q is-enabled tevra-vc-clusterd.service'
fi

# --- remove keeps the node's files; purge removes them
mkdir -p "$tree/etc/.ssl"
echo '{}' >"$tree/etc/cluster.json"
head -c 32 /dev/urandom >"$tree/etc/.comms.key"
echo key >"$tree/etc/.ssl/vt_cluster_server.key"
echo line >"$tree/logs/vc-cluster.log"
echo line >"$tree/logs/vc-cluster.log.1"
must "$work/dpkg-r.log" dpkg -r "$pkg" || true
check "remove takes the programs and units" \
  test ! -e /usr/bin/vc-cluster -a ! -e "$units/tevra-vc-clusterd.service" -a ! -L "$units/vc-cluster.service"
for kept in etc/cluster.json etc/.comms.key etc/.ssl/vt_cluster_server.key logs/vc-cluster.log \
  logs/vc-cluster.log.1; do
  check "remove keeps $kept" test -s "$tree/$kept"
done
check "remove keeps the logrotate conffile" test -f /etc/logrotate.d/vc-cluster
check "nothing started or enabled by removal" \
  test -z "$(programs_running)" -a "$(units_enabled)" = "$enabled_before"
must "$work/dpkg-purge.log" dpkg --purge "$pkg" || true
check "purge removes the node tree (configuration, keys, logs)" test ! -e "$tree"
check "purge removes the logrotate conffile" test ! -e /etc/logrotate.d/vc-cluster
check "purge leaves dpkg without the package" \
  bash -c "! dpkg-query -W -f='\${Status}' $pkg 2>/dev/null | grep -q ok"
check "purge keeps the tevra account" bash -c "getent passwd tevra >/dev/null"
exit $((failures > 0))
