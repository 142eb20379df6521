#!/usr/bin/env bash
# The installed programs at work, for install_test.sh: run in a network namespace
# where only loopback exists, against the root the packages went into.
#   runtime_checks.sh ROOT VERSION
# The origin runs as its system user with the service's flags from origin.conf and
# signs relay credentials with the generated secret; veltrane, started as a user
# would start it, stays where the package put it, registers its start at sign-in
# and says that the package updates it.
set -euo pipefail
root=$1
version=$2
ip link set lo up

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
# The prefix that runs an installed program: a plain command, so that a program
# started in the background is the process whose id $! holds.
run=()
[ "$root" = / ] || run=(chroot "$root")
at() { echo "${root%/}$1"; }
json() {  # json FILE EXPRESSION: a value of the JSON document in FILE, in Python terms
  /usr/bin/python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$@"
}

tmp=$(mktemp -d "$(at /tmp)/veltrane-run.XXXXXX")
inside=${tmp#"${root%/}"}  # the same folder as the installed programs see it
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# wait_for FILE PATTERN: waits up to 30 s for a line matching PATTERN.
wait_for() {
  for _ in $(seq 300); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The origin as the service runs it: its user, the secret file, the flags of
# origin.conf (the state folders that systemd makes for it made here), on a free
# loopback port and with a relay to hand out credentials for.
state=/var/lib/veltrane-origin
"${run[@]}" install -d -m 0750 -o veltrane-origin -g veltrane-origin $state $state/downloads
# shellcheck source=/dev/null # the installed settings file
opts=$(set -a && . "$(at /etc/veltrane/origin.conf)" && echo "$VELTRANE_ORIGIN_OPTS")
# shellcheck disable=SC2086 # the options split on blanks, as systemd splits them
"${run[@]}" setpriv --reuid=veltrane-origin --regid=veltrane-origin --init-groups \
  /usr/bin/veltrane-origin --relay-secret-file /etc/veltrane/relay-secret $opts \
  --listen 127.0.0.1:0 --relay 'turn:127.0.0.1:3478?transport=udp' \
  >"$tmp/origin.out" 2>"$tmp/origin.err" &
pids+=($!)
if ! wait_for "$tmp/origin.out" '^listening on '; then
  fail "the origin did not start: $(cat "$tmp/origin.err")"
  exit 1
fi
origin=$(sed -n 's/^listening on //p' "$tmp/origin.out")
curl -fsS -X POST "$origin/api/trelm/relay" -o "$tmp/relay.json"
user=$(json "$tmp/relay.json" 'd["iceServers"][0]["username"]')
credential=$(json "$tmp/relay.json" 'd["iceServers"][0]["credential"]')
secret=$(tr -d '\n' <"$(at /etc/veltrane/relay-secret)")
want=$(printf %s "$user" | openssl dgst -sha1 -hmac "$secret" -binary | base64)
check "the origin signs relay credentials with the generated secret" test "$credential" = "$want"
check "the origin writes its reports file as its user" \
  test "$("${run[@]}" stat -c %U $state/reports.jsonl)" = veltrane-origin
# Anyone else cannot read the secret.
out=$("${run[@]}" setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/veltrane-origin \
  --relay-secret-file /etc/veltrane/relay-secret --listen 127.0.0.1:0 2>&1) && rc=0 || rc=$?
check "another user cannot read the secret (rc $rc)" \
  test "$rc" = 1 -a -n "$(grep 'relay-secret-file' <<<"$out")"

# veltrane started from the menu by a user (root here), with its origin on loopback.
home=$inside/home
mkdir -p "$(at "$home")/.config/Veltrane"
printf '{"origin": "%s"}\n' "$origin" >"$(at "$home")/.config/Veltrane/config.json"
user_env=(env -i "HOME=$home" PATH=/usr/bin:/bin VELTRANE_LOOPBACK_ONLY=1)
"${run[@]}" "${user_env[@]}" /usr/bin/veltrane --background
record=$(at "$home")/.config/Veltrane/service.json
check "the background program runs" test -s "$record"
pid=$(json "$record" 'd["pid"]')
pids+=("$pid")
url=$(json "$record" 'd["url"]')
curl -fsS "${url}api/state" -o "$tmp/state.json"
built=$(grep -aoP '\x01veltrane-version:\K[^\x00]+' "$(at /usr/bin/veltrane)" | head -1)
check "it answers as version $built (package $version)" \
  test "$(json "$tmp/state.json" 'd["state"]["version"]')" = "$built"
check "its updates are off, left to the package manager" test \
  "$(json "$tmp/state.json" 'd["state"]["update"].get("state") + "|" + d["state"]["update"].get("error", "")')" = \
  "off|這個版本由系統的套件管理員更新"
autostart=$(at "$home")/.config/autostart/app.veltrane.desktop
check "it starts at sign-in from /usr/bin" grep -qx 'Exec=/usr/bin/veltrane --background' "$autostart"
check "its autostart entry names the icon" grep -qx 'Icon=app.veltrane' "$autostart"
check "it did not copy itself into ~/.local/bin" test ! -e "$(at "$home")/.local/bin/veltrane"
check "it left the menu entry to the package" \
  test ! -e "$(at "$home")/.local/share/applications/app.veltrane.desktop"
"${run[@]}" "${user_env[@]}" /usr/bin/veltrane --quit
ended=no
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || { ended=yes; break; }
  sleep 0.1
done
check "it ends on --quit" test "$ended" = yes

exit $((failures > 0))
