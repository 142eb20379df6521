#!/usr/bin/env bash
# scripts/install-node.sh and scripts/install-deps.sh, each copied into a scratch tree
# and run with stand-ins for the programs they call (node, npm; id, dpkg-query, sudo,
# apt-get) that record how they were called:
# - install-node refuses a node older than tests/node/package.json names, before npm;
#   it installs with a new enough one, and again only when the lock changed;
# - install-deps hands apt-get DEBIAN_FRONTEND=noninteractive also through sudo,
#   which drops the caller's environment, so that no debconf question waits.
#   tests/scripts/install_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
. "$(dirname "$0")/lib.sh"
tmp=$(mktemp -d /tmp/vtscripts-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

fake=$tmp/bin
mkdir -p "$fake"
calls=$tmp/calls
# Each stand-in records "name DEBIAN_FRONTEND=... args" in $calls.
stand_in() {  # stand_in NAME BODY
  printf '#!/bin/bash\necho "%s DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} $*" >> %s\n%s\n' \
    "$1" "$calls" "$2" > "$fake/$1"
  chmod +x "$fake/$1"
}
stand_in node 'echo "$FAKE_NODE_VERSION"'
stand_in npm 'mkdir -p node_modules'
stand_in id 'echo "$FAKE_UID"'
stand_in dpkg-query '[ "${@: -1}" = iperf3 ] && exit 1; echo "install ok installed"'
# sudo resets the environment to a few variables (env_reset), as Debian's does.
stand_in sudo 'exec env -i PATH="$PATH" HOME="$HOME" "$@"'
stand_in apt-get 'exit 0'
export PATH=$fake:$PATH
count() { grep -c "^$1 " "$calls" 2>/dev/null || true; }

# install-node: which node versions it takes.
tree=$tmp/tree
mkdir -p "$tree/scripts" "$tree/tests/node"
cp "$src/scripts/install-node.sh" "$tree/scripts/"
need=$(sed -n 's/.*"node": *">= *\([0-9]*\).*/\1/p' "$src/tests/node/package.json" | head -n 1)
check "tests/node/package.json names the Node.js it needs ($need)" test -n "$need"
older=v$((need - 1)).20.2
# version   outcome
cases="
$older      refused
v9.11.2     refused
v$need.20.4 installed
v$((need + 4)).3.0  installed
"
while read -r version outcome; do
  [ -n "$version" ] || continue
  rm -rf "$tree/tests/node" "$calls"
  mkdir -p "$tree/tests/node"
  cp "$src/tests/node/package.json" "$src/tests/node/package-lock.json" "$tree/tests/node/"
  status=0
  FAKE_NODE_VERSION=$version bash "$tree/scripts/install-node.sh" 2> "$tmp/err" || status=$?
  if [ "$outcome" = refused ]; then
    check "node $version: refused" test "$status" -ne 0
    check "node $version: the message names the version found and the one needed" \
      grep -q "Node.js $need or newer.*$version" "$tmp/err"
    check "node $version: npm never ran" test "$(count npm)" = 0
  else
    check "node $version: installed" test "$status" -eq 0
    check "node $version: npm ci ran once" test "$(grep -c '^npm DEBIAN_FRONTEND=[^ ]* ci ' "$calls")" = 1
  fi
done <<<"$cases"

# The last install above stays: the same lock installs nothing, a changed one again.
FAKE_NODE_VERSION=v$need.20.4 bash "$tree/scripts/install-node.sh"
check "the same lock: npm did not run again" test "$(count npm)" = 1
echo " " >> "$tree/tests/node/package-lock.json"
FAKE_NODE_VERSION=v$need.20.4 bash "$tree/scripts/install-node.sh"
check "a changed lock: npm ran again" test "$(count npm)" = 2

# install-deps: how apt-get is called for the one package missing (iperf3).
cp "$src/scripts/install-deps.sh" "$tree/scripts/"
# uid  how
cases="
1000 through-sudo
0    as-root
"
while read -r uid how; do
  [ -n "$uid" ] || continue
  rm -f "$calls"
  status=0
  env -u DEBIAN_FRONTEND FAKE_UID=$uid bash "$tree/scripts/install-deps.sh" > /dev/null 2>&1 ||
    status=$?
  check "install-deps $how: finished" test "$status" -eq 0
  install=$(grep '^apt-get .* install ' "$calls" || true)
  check "install-deps $how: apt-get installed iperf3" grep -q ' iperf3' <<<"$install"
  check "install-deps $how: apt-get ran with DEBIAN_FRONTEND=noninteractive ($install)" \
    grep -q '^apt-get DEBIAN_FRONTEND=noninteractive ' <<<"$install"
  if [ "$uid" = 0 ]; then
    check "install-deps $how: no sudo" test "$(count sudo)" = 0
  else
    check "install-deps $how: through sudo" test "$(count sudo)" -ge 1
  fi
done <<<"$cases"

finish
