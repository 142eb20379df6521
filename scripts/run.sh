#!/usr/bin/env bash
# Installs what is missing, builds the two programs, and starts Veltrane with a local
# origin, so that it works offline: a veltrane-origin and a relay (coturn) on
# 127.0.0.1, shared by every profile of this build folder and reused while they run.
#
#   bash scripts/run.sh                          this computer's settings
#   VELTRANE_PROFILE=laptop bash scripts/run.sh  a second, separate profile (a-z, 0-9)
#   bash scripts/run.sh --stop                   ends the local origin and relay
#
# A configuration that names another origin keeps it. The settings page opens in
# the browser when there is one; a one-time address of it is printed in every case. End the
# background program with: build/veltrane --quit (with the same VELTRANE_PROFILE).
#   BUILD_DIR            build folder (default: build)
#   BUILD=0              use the programs already built there: no install, no build
#   VELTRANE_LOCAL_PORT  the local origin's port (default 47080; the relay's is one more)
#   VELTRANE_LOCAL_DIR   where the local origin and relay keep their state, logs and
#                        process ids (default: BUILD_DIR/local-origin)
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "run.sh: $*" >&2
  exit 1
}

BUILD_DIR=${BUILD_DIR:-build}
bin=$(realpath -m "$BUILD_DIR")
local=$(realpath -m "${VELTRANE_LOCAL_DIR:-$bin/local-origin}")
origin_port=${VELTRANE_LOCAL_PORT:-47080}
relay_port=$((origin_port + 1))
origin="http://127.0.0.1:$origin_port"

# running PIDFILE NAME: the process recorded in PIDFILE runs and is NAME (a process id
# left from before a restart may belong to another program by now).
running() {
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ]
}

# stop PIDFILE NAME WHAT: ends the process recorded in PIDFILE when it is NAME.
stop() {
  if running "$1" "$2"; then
    local pid
    pid=$(cat "$1")
    kill "$pid"
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    echo "stopped the local $3 (process $pid)"
  fi
  rm -f "$1"
}

if [ "${1:-}" = --stop ]; then
  stop "$local/origin.pid" veltrane-origin origin
  stop "$local/relay.pid" turnserver relay
  exit 0
elif [ $# -gt 0 ]; then
  fail "unknown argument $1 (run.sh takes none, or --stop)"
fi

# The program takes a profile name of a-z and 0-9 only, and runs the main profile for
# any other: refuse it here rather than start the wrong one.
profile=${VELTRANE_PROFILE:-}
if [ -n "$profile" ] && ! [[ "$profile" =~ ^[a-z0-9]+$ ]]; then
  fail "VELTRANE_PROFILE=\"$profile\": a profile name has only the letters a-z and the digits 0-9"
fi
[[ "$origin_port" =~ ^[0-9]+$ ]] && [ "$origin_port" -ge 1 ] && [ "$origin_port" -le 65534 ] ||
  fail "VELTRANE_LOCAL_PORT=$origin_port is not a port number"

if [ "${BUILD:-1}" != 0 ]; then
  bash scripts/install-deps.sh
  BUILD_DIR=$bin bash scripts/build.sh veltrane veltrane-origin
fi
for p in veltrane veltrane-origin; do
  [ -x "$bin/$p" ] || fail "$bin/$p is not built"
done
# What follows (the relay's secret and configuration, logs) is for this user only.
umask 077
mkdir -p "$local"

# listens PID PROTO PORT: process PID has a socket bound to 127.0.0.1:PORT (PROTO t or u).
# ss names the owners of sockets only for one's own processes.
listens() {
  ss -Hln"$2"p "src 127.0.0.1:$3" 2>/dev/null | grep -q "pid=$1,"
}

# await_own PIDFILE PROTO PORT WHAT LOG: waits up to 10 s until the process just
# started listens on PORT; otherwise ends it and stops with what its log says.
await_own() {
  local pid
  pid=$(cat "$1")
  for _ in $(seq 100); do
    listens "$pid" "$2" "$3" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  rm -f "$1"
  echo "run.sh: the local $4 did not start on 127.0.0.1:$3; its log ($5) ends:" >&2
  tail -n 5 "$5" >&2 2>/dev/null || true
  fail "is the port taken by another program? Choose others with VELTRANE_LOCAL_PORT=PORT (the relay takes PORT+1)"
}

if ! running "$local/relay.pid" turnserver && command -v turnserver >/dev/null; then
  [ -s "$local/relay-secret" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$local/relay-secret"
  # The secret goes to coturn in its configuration file, readable by this user only:
  # a command line is readable by every user of the machine.
  cat > "$local/turnserver.conf" <<EOF
listening-ip=127.0.0.1
relay-ip=127.0.0.1
listening-port=$relay_port
min-port=49400
max-port=49600
use-auth-secret
static-auth-secret=$(cat "$local/relay-secret")
realm=veltrane.local
fingerprint
no-tls
no-dtls
no-cli
allow-loopback-peers
db=$local/turndb
pidfile=$local/turn.pid
log-file=$local/relay.log
simple-log
EOF
  chmod 600 "$local/relay-secret" "$local/turnserver.conf"
  rm -f "$local/relay.log"
  turnserver -c "$local/turnserver.conf" >/dev/null 2>&1 &
  echo $! > "$local/relay.pid"
  await_own "$local/relay.pid" u "$relay_port" relay "$local/relay.log"
fi
if ! running "$local/origin.pid" veltrane-origin; then
  args=(--listen "127.0.0.1:$origin_port" --ice "stun:127.0.0.1:$relay_port")
  if running "$local/relay.pid" turnserver; then
    args+=(--relay "turn:127.0.0.1:$relay_port?transport=udp" --relay-secret-file "$local/relay-secret")
  fi
  "$bin/veltrane-origin" "${args[@]}" > "$local/origin.log" 2>&1 &
  echo $! > "$local/origin.pid"
  await_own "$local/origin.pid" t "$origin_port" origin "$local/origin.log"
elif ! listens "$(cat "$local/origin.pid")" t "$origin_port"; then
  fail "the local origin of an earlier run does not listen on 127.0.0.1:$origin_port; end it with: bash scripts/run.sh --stop"
fi

# The profile's data directory, as the program computes it.
name=Veltrane
[ -n "$profile" ] && name="Veltrane-$profile"
if [ -n "${LOCALAPPDATA:-}" ]; then
  data=$LOCALAPPDATA/$name
elif [[ "${XDG_CONFIG_HOME:-}" == /* ]]; then
  data=$XDG_CONFIG_HOME/$name
else
  data=$HOME/.config/$name
fi
mkdir -p "$data" && chmod 700 "$data"
# Point a new configuration (or one still on the built-in origin) at the local one.
/usr/bin/python3 - "$data/config.json" "$origin" <<'EOF'
import json, os, sys
path, origin = sys.argv[1], sys.argv[2]
try:
    with open(path) as f:
        cfg = json.load(f)
except FileNotFoundError:
    cfg = {}
if cfg.get("origin") in (None, "", "https://origin.veltrane.example"):
    cfg["origin"] = origin
    tmp = path + ".tmp"
    with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(cfg, f, indent=2, ensure_ascii=False)
    os.replace(tmp, path)
EOF

# --portable: run the program just built from the build folder; started without
# it, the program installs itself into ~/.local/bin and starts at sign-in.
"$bin/veltrane" --portable ||
  fail "the background program did not start (its log: $data/log.txt)"
url=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$data/service.json" 2>/dev/null) ||
  fail "the background program left no record of its settings page in $data/service.json"
# The browser's way in: a one-time address (a minute, once) that leaves the page a
# session which lasts across restarts of the program; the token URL stays in
# service.json for scripts.
page=$(curl -fsS --max-time 5 -H 'Content-Type: application/json' -d '{}' "${url}api/open" 2>/dev/null |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])' 2>/dev/null) ||
  fail "the background program gave no address for its settings page (its log: $data/log.txt)"
echo
echo "Veltrane runs in the background (data: $data)."
echo "Settings (open within a minute, once): $page"
echo "Local origin: $origin (log: $local/origin.log)"
echo "End it with: ${profile:+VELTRANE_PROFILE=$profile }$BUILD_DIR/veltrane --quit"
echo "End the local origin and relay with: bash scripts/run.sh --stop"
