#!/usr/bin/env bash
# Installs Debian packages when a command the caller needs is missing.
#   bash scripts/need.sh COMMAND PACKAGE...
# COMMAND is a program name or, when it holds a slash, a file that must exist.
# Nothing happens when it is there; otherwise the package lists are refreshed and
# the packages installed (as root, or through sudo).
set -euo pipefail
want=$1
shift
if [[ "$want" == */* ]]; then
  [ -e "$want" ] && exit 0
else
  command -v "$want" >/dev/null && exit 0
fi
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
  install -y -qq --no-install-recommends "$@"
