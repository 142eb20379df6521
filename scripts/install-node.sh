#!/usr/bin/env bash
# Installs the npm packages of the browser-side test drivers (tests/node), once.
set -euo pipefail
cd "$(dirname "$0")/../tests/node"
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
