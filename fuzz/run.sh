#!/usr/bin/env bash
# One reliability test of a fuzz target: a run of SECONDS on a copy of its corpus
# (the repository is never written), then a replay of every regression input.
# A crash found by the run is kept in ./artifacts/TARGET/ of the working directory.
#   run.sh BINARY FUZZ_DIR TARGET SECONDS
set -euo pipefail
bin=$1 dir=$2 name=$3 secs=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "artifacts/$name"
cp "$dir/corpus/$name"/* "$work/corpus/"
opts=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$PWD/artifacts/$name/")
if [ -f "$dir/dict/$name.dict" ]; then opts+=(-dict="$dir/dict/$name.dict"); fi
if ! "$bin" "${opts[@]}" "$work/corpus"; then
  echo "fuzz: $name failed; the input is in $PWD/artifacts/$name/" >&2
  exit 1
fi

shopt -s nullglob
inputs=("$dir/regressions/$name"/*)
if [ ${#inputs[@]} -gt 0 ]; then
  "$bin" -timeout=10 "${inputs[@]}"
  echo "fuzz: $name: ${#inputs[@]} regression inputs pass"
fi
