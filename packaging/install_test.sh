#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks what a package would
# carry: the programs, both units pointing at the installed programs, the
# vc-cluster alias, the log rotation file, and that systemd accepts the units.
set -euo pipefail
build=${1:?build directory}
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
failures=0
check() {  # DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

DESTDIR=$dest cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
units=$prefix/lib/systemd/system
logrotate_dir=$(sed -n 's/^VT_LOGROTATE_DIR:PATH=//p' "$build/CMakeCache.txt")

for program in vc-cluster vc-relayd vc-interface; do
  check "$program installed" test -x "$dest$prefix/bin/$program"
done
check "provisioning script installed" test -x "$dest$prefix/sbin/vc-cluster-provision"
check "node unit starts the installed node" \
  grep -qx "ExecStart=$prefix/bin/vc-cluster" "$dest$units/tevra-vc-clusterd.service"
check "relay unit starts the installed relay" \
  grep -qx "ExecStart=$prefix/bin/vc-relayd" "$dest$units/vc-relayd.service"
check "vc-cluster is an alias of the node unit" \
  test "$(readlink "$dest$units/vc-cluster.service")" = tevra-vc-clusterd.service
check "log rotation file installed" test -f "$dest$logrotate_dir/vc-cluster"
check "no test-bed program installed" \
  test -z "$(find "$dest" -name 'vt-*-standin' -o -name agent_control -o -name agent_groups)"
if command -v systemd-analyze >/dev/null; then
  # Checked as copies that start the programs from the scratch tree, since
  # verify wants every ExecStart to exist.
  mkdir "$dest/verify"
  for unit in tevra-vc-clusterd vc-relayd; do
    sed "s#^ExecStart=#ExecStart=$dest#" "$dest$units/$unit.service" >"$dest/verify/$unit.service"
    check "systemd accepts $unit" \
      systemd-analyze verify --recursive-errors=no "$dest/verify/$unit.service"
  done
fi
exit $((failures > 0))
