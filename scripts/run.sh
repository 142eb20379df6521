#!/usr/bin/env bash
# Installs what is missing, builds, and starts Veltrane with a local origin, so
# that it works offline: a veltrane-origin and a relay (coturn) on 127.0.0.1,
# shared by every profile on this machine and reused when they already run.
#
#   bash scripts/run.sh                          this computer's settings
#   VELTRANE_PROFILE=laptop bash scripts/run.sh  a second, separate profile
#
# A configuration that names another origin keeps it. The settings page opens in
# the browser when there is one; a one-time address of it is printed in every case. End the
# background program with: build/veltrane --quit (with the same VELTRANE_PROFILE).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh

BUILD_DIR=${BUILD_DIR:-build}
bin=$PWD/$BUILD_DIR
local=$bin/local-origin
mkdir -p "$local"
origin_port=${VELTRANE_LOCAL_PORT:-47080}
relay_port=$((origin_port + 1))
origin="http://127.0.0.1:$origin_port"

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

if ! alive "$local/relay.pid" && command -v turnserver >/dev/null; then
  [ -s "$local/relay-secret" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' > "$local/relay-secret"
  chmod 600 "$local/relay-secret"
  turnserver -n --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 --listening-port="$relay_port" \
    --min-port=49400 --max-port=49600 --use-auth-secret \
    --static-auth-secret="$(cat "$local/relay-secret")" --realm=veltrane.local --fingerprint \
    --no-tls --no-dtls --no-cli --allow-loopback-peers --db="$local/turndb" \
    --pidfile="$local/turn.pid" --log-file="$local/relay.log" --simple-log >/dev/null 2>&1 &
  echo $! > "$local/relay.pid"
fi
if ! alive "$local/origin.pid"; then
  args=(--listen "127.0.0.1:$origin_port" --ice "stun:127.0.0.1:$relay_port")
  if [ -s "$local/relay-secret" ]; then
    args+=(--relay "turn:127.0.0.1:$relay_port?transport=udp" --relay-secret-file "$local/relay-secret")
  fi
  "$bin/veltrane-origin" "${args[@]}" > "$local/origin.log" 2>&1 &
  echo $! > "$local/origin.pid"
  for _ in $(seq 50); do
    curl -fs "$origin/api/trelm/ice" >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

# The profile's data directory, as the program computes it.
name=Veltrane
[ -n "${VELTRANE_PROFILE:-}" ] && name="Veltrane-$VELTRANE_PROFILE"
if [ -n "${LOCALAPPDATA:-}" ]; then
  data=$LOCALAPPDATA/$name
else
  data=${XDG_CONFIG_HOME:-$HOME/.config}/$name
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
"$bin/veltrane" --portable || true
url=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$data/service.json" 2>/dev/null || true)
# The browser's way in: a one-time address (a minute, once) that leaves the page a
# session which lasts across restarts of the program; the token URL stays in
# service.json for scripts.
page=""
if [ -n "$url" ]; then
  page=$(curl -fsS --max-time 5 -H 'Content-Type: application/json' -d '{}' "${url}api/open" 2>/dev/null |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])' 2>/dev/null || true)
fi
echo
echo "Veltrane runs in the background (data: $data)."
[ -n "$page" ] && echo "Settings (open within a minute, once): $page"
echo "Local origin: $origin (log: $local/origin.log)"
echo "End it with: ${VELTRANE_PROFILE:+VELTRANE_PROFILE=$VELTRANE_PROFILE }$BUILD_DIR/veltrane --quit"
