#!/usr/bin/env bash
# Warnings stop a developer's build and never a user's or a packager's:
# - a plain cmake configure compiles nothing with -Werror;
# - scripts/build.sh compiles every source of the project with -Werror, and at
#   Release (-O3) the sources where GCC 12 reported false overlaps (-Wrestrict)
#   compile with it.
#   tests/scripts/build_flags_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
. "$(dirname "$0")/lib.sh"
tmp=$(mktemp -d /tmp/vtflags-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# flagged DIR: "with WITHOUT" counts of the project's own sources (under src/)
# compiled with and without -Werror in DIR's compile commands.
flagged() {
  /usr/bin/python3 - "$1/compile_commands.json" "$src/src/" <<'EOF'
import json, sys
cmds = [c for c in json.load(open(sys.argv[1])) if c["file"].startswith(sys.argv[2])]
on = sum("-Werror" in c["command"].split() for c in cmds)
print(on, len(cmds) - on)
EOF
}

cmake -S "$src" -B "$tmp/plain" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
read -r on off <<<"$(flagged "$tmp/plain")"
check "plain cmake: no source with -Werror ($on with, $off without)" test "$on" = 0 -a "$off" -gt 0

# sources        that GCC 12 at -O3 flagged
objects=(
  src/bucket/CMakeFiles/vt_bucket.dir/endpoint.cpp.o
  src/bucket/CMakeFiles/vt_bucket.dir/client.cpp.o
  src/app/CMakeFiles/vt_app.dir/shares.cpp.o
)
status=0
env -u SANITIZE BUILD_DIR="$tmp/dev" BUILD_TYPE=Release JOBS=3 \
  bash "$src/scripts/build.sh" "${objects[@]}" > "$tmp/dev.log" 2>&1 || status=$?
read -r on off <<<"$(flagged "$tmp/dev")"
check "build.sh: every source with -Werror ($on with, $off without)" test "$on" -gt 0 -a "$off" = 0
check "build.sh at Release: ${objects[*]##*/} compile with -Werror" test "$status" = 0
[ "$status" = 0 ] || grep -m 3 'error:' "$tmp/dev.log" >&2 || true

finish
