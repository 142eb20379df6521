#!/usr/bin/env bash
# Installs what is missing, builds, and runs the background program in the
# foreground (Ctrl-C ends it). Its data directory is build/run-data unless
# VELTRANE_DATA (a parent folder) is given; the log is in <dir>/Veltrane/log.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh

BUILD_DIR=${BUILD_DIR:-build}
data=${VELTRANE_DATA:-$PWD/$BUILD_DIR/run-data}
mkdir -p "$data"
echo "Veltrane runs with its data in $data/Veltrane (log: $data/Veltrane/log.txt); Ctrl-C ends it."
LOCALAPPDATA="$data" exec "$BUILD_DIR/veltrane" --service
