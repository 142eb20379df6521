#!/usr/bin/env bash
# Checks that every C++ file git tracks is formatted as .clang-format says, with
# Debian 12's clang-format 14 (pinned: another version formats some lines otherwise).
# Prints each file that would change with the lines clang-format objects to and exits
# 1; exits 0 when clean. To format: git ls-files '*.cpp' '*.h' | xargs clang-format-14 -i
set -euo pipefail
cd "$(dirname "$0")/.."

tool=clang-format-14
bash scripts/need.sh "$tool" clang-format-14

bad=0
while IFS= read -r f; do
  if ! out=$("$tool" --dry-run --Werror "$f" 2>&1); then
    bad=$((bad + 1))
    printf '%s\n' "$out" | grep -E '^[^ ].*:[0-9]+:[0-9]+: ' | sed 's/: error: code should be clang-formatted.*//' | head -n 10
  fi
done < <(git ls-files '*.cpp' '*.h')

if [ "$bad" -gt 0 ]; then
  echo "check-format: $bad file(s) are not formatted; run: git ls-files '*.cpp' '*.h' | xargs $tool -i" >&2
  exit 1
fi
echo "check-format: every C++ file is formatted"
