#!/usr/bin/env bash
# scripts/run.sh end to end with this build's programs (BUILD=0) and coturn, in a
# home, configuration and local-origin folder of its own on free loopback ports:
# - a profile name the program would not take is refused before anything starts;
# - a run starts the local origin and relay, the relay's secret only in its 0600
#   configuration file (no command line shows it), and the background program;
# - a second profile reuses that origin; --stop ends the origin and the relay;
# - a port held by another origin fails the run with the port named, and starts no
#   background program.
#   tests/scripts/run_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
. "$(dirname "$0")/lib.sh"
tmp=$(mktemp -d /tmp/vtrun-XXXXXX)
other_pid=""

# A port whose TCP and the next one's TCP and UDP are free on 127.0.0.1.
free_port() {
  /usr/bin/python3 - <<'EOF'
import socket
for _ in range(100):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    try:
        held = [socket.socket(), socket.socket(), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)]
        for sock, p in zip(held, (port, port + 1, port + 1)):
            sock.bind(("127.0.0.1", p))
        for sock in held:
            sock.close()
        print(port)
        break
    except OSError:
        pass
EOF
}

# run_sh CASE [ARGS...]: scripts/run.sh with the case's folders ($tmp/CASE) and port.
run_sh() {
  local case=$1
  shift
  env -u LOCALAPPDATA -u DBUS_SESSION_BUS_ADDRESS -u XDG_CURRENT_DESKTOP \
    HOME="$tmp/$case/home" XDG_CONFIG_HOME="$tmp/$case/config" DISPLAY= WAYLAND_DISPLAY= \
    BROWSER=true VELTRANE_LOOPBACK_ONLY=1 BUILD=0 BUILD_DIR="$build" \
    VELTRANE_LOCAL_DIR="$tmp/$case/local" VELTRANE_LOCAL_PORT="${port[$case]}" \
    bash "$src/scripts/run.sh" "$@"
}

# Ends what the runs started: the local origins and relays, then each background
# program (by its record), then the origin this test started itself.
cleanup() {
  local case record pid
  for case in "${!port[@]}"; do run_sh "$case" --stop > /dev/null 2>&1 || true; done
  for record in "$tmp"/*/config/*/service.json; do
    [ -f "$record" ] || continue
    pid=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$record")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  if [ -n "$other_pid" ]; then kill "$other_pid" 2>/dev/null || true; wait "$other_pid" || true; fi
  rm -rf "$tmp"
}
declare -A port=([main]=$(free_port))
trap cleanup EXIT
mkdir -p "$tmp/main/home"
local_dir=$tmp/main/local

# Refused profiles: nothing made, nothing started.
for profile in Laptop my-laptop "two words" ../up ü; do
  status=0
  VELTRANE_PROFILE=$profile run_sh main > "$tmp/out" 2> "$tmp/err" || status=$?
  check "profile \"$profile\": refused" test "$status" -ne 0
  check "profile \"$profile\": the message names VELTRANE_PROFILE" grep -q VELTRANE_PROFILE "$tmp/err"
  check "profile \"$profile\": no data directory" test -z "$(ls -A "$tmp/main/config" 2>/dev/null)"
  check "profile \"$profile\": no local origin" test ! -e "$local_dir/origin.pid"
done

# The first run.
origin=http://127.0.0.1:${port[main]}
status=0
run_sh main > "$tmp/out" 2> "$tmp/err" || status=$?
check "run: finished" test "$status" = 0
[ "$status" = 0 ] || cat "$tmp/err" >&2
origin_pid=$(cat "$local_dir/origin.pid" 2>/dev/null || echo 0)
relay_pid=$(cat "$local_dir/relay.pid" 2>/dev/null || echo 0)
check "run: the recorded origin is a veltrane-origin" \
  test "$(cat "/proc/$origin_pid/comm" 2>/dev/null)" = veltrane-origin
check "run: the local origin answers at $origin" curl -fsS -o /dev/null "$origin/api/trelm/ice"
check "run: the recorded relay is a turnserver" \
  test "$(cat "/proc/$relay_pid/comm" 2>/dev/null)" = turnserver
secret=$(cat "$local_dir/relay-secret" 2>/dev/null || true)
check "run: a relay secret was made" test -n "$secret"
check "run: the relay's command line does not hold the secret" \
  bash -c '! tr "\0" "\n" < "/proc/$1/cmdline" | grep -qF -- "$2"' _ "$relay_pid" "$secret"
check "run: the relay's configuration holds the secret" \
  grep -qx "static-auth-secret=$secret" "$local_dir/turnserver.conf"
check "run: the relay's configuration is for this user only" \
  test "$(stat -c %a "$local_dir/turnserver.conf")" = 600
check "run: the configuration names the local origin" \
  grep -q "\"origin\": \"$origin\"" "$tmp/main/config/Veltrane/config.json"
url=$(sed -n "s/^Settings (open within a minute, once): //p" "$tmp/out")
check "run: the settings page printed answers ($url)" curl -fsS -o /dev/null "$url"

# A second profile reuses the origin.
status=0
VELTRANE_PROFILE=laptop2 run_sh main > "$tmp/out" 2> "$tmp/err" || status=$?
check "second profile: finished" test "$status" = 0
check "second profile: the same origin" test "$(cat "$local_dir/origin.pid")" = "$origin_pid"
check "second profile: a background program of its own" \
  test -f "$tmp/main/config/Veltrane-laptop2/service.json"

# --stop ends the origin and the relay.
run_sh main --stop > "$tmp/out" 2>&1 || true
for _ in $(seq 50); do
  kill -0 "$origin_pid" 2>/dev/null || kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
check "--stop: the origin ended" bash -c '! kill -0 "$1" 2>/dev/null' _ "$origin_pid"
check "--stop: the relay ended" bash -c '! kill -0 "$1" 2>/dev/null' _ "$relay_pid"
check "--stop: no process ids left" test ! -e "$local_dir/origin.pid" -a ! -e "$local_dir/relay.pid"

# Another program holds the origin's port: the run fails and says so.
port[taken]=$(free_port)
mkdir -p "$tmp/taken/home"
"$build/veltrane-origin" --listen "127.0.0.1:${port[taken]}" --ice stun:127.0.0.1:9 \
  > "$tmp/other.log" 2>&1 &
other_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$tmp/other.log" && break; sleep 0.1; done
status=0
run_sh taken > "$tmp/out" 2> "$tmp/err" || status=$?
check "port taken: the run failed" test "$status" -ne 0
check "port taken: the message names the port" grep -q "127.0.0.1:${port[taken]}" "$tmp/err"
check "port taken: no success reported" bash -c '! grep -q "runs in the background" "$1"' _ "$tmp/out"
check "port taken: no background program" test ! -e "$tmp/taken/config/Veltrane/service.json"

finish
