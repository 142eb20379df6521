#!/usr/bin/env bash
# Checks the naming rules (CONTRIBUTING.md): clang-tidy's readability-identifier-naming
# with the repository's .clang-tidy over every translation unit of the build, and
# "ID" rather than "Id" in identifiers. Prints each name it objects to as
# file:line:col and exits 1; exits 0 when clean.
#   BUILD_DIR  a configured and built build directory (default: build)
# Units whose sources and headers have not changed since a clean check are not
# checked again (scripts/tu_checks.py keeps the results).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
# Pinned: libstdc++ 12's headers need clang 16 or later, and another version may
# read a name's kind otherwise. Debian 12 has clang-tidy-19.
tool=clang-tidy-19
bash scripts/need.sh "$tool" clang-tidy-19
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "check-names: $BUILD_DIR is not built; run scripts/build.sh first" >&2
  exit 2
fi

# Compiler warnings are the build's business (gcc, -Werror): here only names count.
status=0
python3 scripts/check_id_names.py || status=1
root=$PWD
python3 scripts/tu_checks.py names "$BUILD_DIR" "^$root/(src|tests|fuzz|bench|tools)/" -- \
  "$tool" -p "{build}" --quiet --extra-arg=-Wno-error --extra-arg=-Wno-everything \
  "--header-filter=^$root/(src|tests|fuzz|bench|tools|$BUILD_DIR/include)/" "{file}" ||
  status=$?
if [ "$status" -ne 0 ]; then
  echo "check-names: names above break the rules in CONTRIBUTING.md" >&2
  exit "$status"
fi
echo "check-names: every name follows the rules"
