#!/usr/bin/env bash
# Installs every Debian package that the build, the program and the tests need.
# Idempotent and non-interactive; waits when another apt holds its lock.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # libraries
  libssl-dev nlohmann-json3-dev libnice-dev libusrsctp-dev libglib2.0-dev
  # tests and benchmarks: real peers and servers on loopback
  libgtest-dev libgmock-dev libbenchmark-dev openssl findutils coreutils procps
  python3 iproute2 util-linux coturn iperf3 python3-aiortc chromium
  # the reliability suite: a firewall inside network namespaces (the relay case)
  nftables
  # the settings page's screenshots show Chinese text; run.sh opens the page
  fonts-wqy-microhei xdg-utils curl
  # HTTP and WebSocket servers (header-only Boost.Beast and Boost.Asio)
  libboost-dev
  # outgoing HTTP(S)
  libcurl4-openssl-dev
  # regular expressions (scrubbing error reports)
  libre2-dev
  # storage: XML answers, the secret store, and the tests' signature oracle,
  # Secret Service and S3 client to compare with
  libpugixml-dev libsecret-1-dev gnome-keyring libsecret-tools dbus
  python3-botocore rclone
  # the origin behind real reverse proxies, and its metrics read by the reference parser
  nginx haproxy python3-prometheus-client
  # the lock rules check (scripts/check-threads.sh) and its ThreadRules tests
  clang-19
)

# Node.js may come from another source than Debian (with npm inside): only when
# there is none at all are Debian's packages added.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

# apt-get gets DEBIAN_FRONTEND on its command line: sudo drops the caller's
# environment, and debconf would then ask (iperf3: start as a daemon?) and wait.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo "${as_root[@]}")
fi
APT_OPTS=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)

echo "installing: ${missing[*]}"
# The package lists have their own lock: retry while another apt updates them.
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  if "${as_root[@]}" apt-get "${APT_OPTS[@]}" update -qq; then
    break
  fi
  echo "apt-get update failed (attempt $attempt); retrying in 30 s" >&2
  sleep 30
done
"${as_root[@]}" apt-get "${APT_OPTS[@]}" install -y -qq --no-install-recommends "${missing[@]}"

