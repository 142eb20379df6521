# Shared by the page tests against real programs: a local origin and background
# programs with data directories of their own under $tmp. Source after setting
# build, then call setup_run.

# setup_run PREFIX: a fresh $tmp, and a trap that ends every process started
# (they are in pids) and removes $tmp.
setup_run() {
  tmp=$(mktemp -d "/tmp/$1-XXXXXX")
  pids=()
  trap cleanup_run EXIT
}

cleanup_run() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}

# Starts veltrane-origin on a free loopback port; sets origin to its URL.
start_origin() {
  "$build/veltrane-origin" --listen 127.0.0.1:0 --ice stun:127.0.0.1:9 > "$tmp/origin.out" 2>&1 &
  pids+=($!)
  origin=""
  for _ in $(seq 100); do
    origin=$(sed -n 's/.*listening on \(http[^ ]*\).*/\1/p' "$tmp/origin.out" | head -1)
    [ -n "$origin" ] && return 0
    sleep 0.1
  done
  echo "the origin did not start"; cat "$tmp/origin.out"; return 1
}

# start_program NAME DEVICE: a background program whose home is $tmp/NAME/home;
# sets url to its settings URL.
start_program() {
  local root=$tmp/$1 data=$tmp/$1/appdata/Veltrane
  mkdir -p "$data" "$root/home/Documents"
  printf '{"origin":"%s","deviceName":"%s"}' "$origin" "$2" > "$data/config.json"
  LOCALAPPDATA=$root/appdata HOME=$root/home VELTRANE_LOOPBACK_ONLY=1 DISPLAY= WAYLAND_DISPLAY= \
    "$build/veltrane" --service &
  pids+=($!)
  url=""
  for _ in $(seq 100); do
    url=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$data/service.json" 2>/dev/null || true)
    [ -n "$url" ] && return 0
    sleep 0.1
  done
  echo "the background program $1 did not announce itself"; cat "$data/log.txt"; return 1
}

# act URL ACTION JSON: posts an action and prints the answer.
act() {
  curl -sS --max-time 120 -H 'Content-Type: application/json' -d "$3" "$1$2"
}

# Fails the run when a settings server failed a request.
no_handler_failures() {
  local status=0 log
  for log in "$tmp"/*/appdata/Veltrane/log.txt; do
    if grep -q "handler failed" "$log"; then
      echo "the settings server failed a request ($log):"; grep "handler failed" "$log"; status=1
    fi
  done
  return $status
}
