#!/usr/bin/env bash
# Installs the npm packages of the browser-side test drivers (tests/node), once.
# Stops when the node on PATH is older than the drivers need (package.json's
# "engines"), before any test fails on it one by one.
set -euo pipefail
cd "$(dirname "$0")/../tests/node"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "install-node: $tool is missing (scripts/install-deps.sh installs Debian's nodejs and npm)" >&2
    exit 1
  fi
done
need=$(sed -n 's/.*"node": *">= *\([0-9][0-9]*\).*/\1/p' package.json | head -n 1)
found=$(node --version)
major=${found#v}
major=${major%%.*}
if ! [[ "$major" =~ ^[0-9]+$ ]] || [ "$major" -lt "$need" ]; then
  echo "install-node: the tests need Node.js $need or newer; $(command -v node) is $found." >&2
  echo "Put a newer node first on PATH, or remove this one: scripts/install-deps.sh then" \
    "installs Debian's nodejs (18 on Debian 12)." >&2
  exit 1
fi

# Installed again whenever the lock differs from the one last installed (a copy kept
# in node_modules): times of files say nothing reliable after a checkout or merge.
if ! cmp -s package-lock.json node_modules/.installed-lock.json; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.installed-lock.json
fi
