#!/usr/bin/env bash
# Builds the Debian packages, installs them into a fresh Debian root made with
# debootstrap (or, when the package mirror does not answer, into this machine) and
# checks what they put there: the files, the service's system user and relay secret,
# the unit, and both programs running from their installed places on loopback, in a
# network namespace of their own. Then purges them and checks what is left.
# Needs root; exits 77 (skipped) without it.
#   PKG_BUILD_DIR  where scripts/package.sh builds (default: build-pkg)
#   PKG_ROOT=host  install into this machine even when the mirror answers
#   DEBIAN_MIRROR  the mirror for debootstrap (default: this machine's apt source)
set -euo pipefail
cd "$(dirname "$0")/../.."
here=$PWD/tests/package

if [ "$(id -u)" -ne 0 ]; then
  echo "install test: needs root, skipped"
  exit 77
fi

# The checks that run programs: a separate step, in a network namespace where only
# loopback exists.
if [ "${1:-}" = --runtime ]; then
  exec bash "$here/runtime_checks.sh" "${@:2}"
fi

PKG_BUILD_DIR=${PKG_BUILD_DIR:-build-pkg}
BUILD_DIR=$PKG_BUILD_DIR bash scripts/package.sh
app_deb=$(ls "$PKG_BUILD_DIR"/veltrane_*.deb)
origin_deb=$(ls "$PKG_BUILD_DIR"/veltrane-origin_*.deb)
version=$(dpkg-deb -f "$app_deb" Version)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...: counts a failure when the command fails
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# The control fields: dependencies computed from the linked libraries.
for deb in "$app_deb" "$origin_deb"; do
  depends=$(dpkg-deb -f "$deb" Depends)
  check "$(basename "$deb") depends on libc6 and libssl3 ($depends)" \
    grep -q 'libc6 (>=.*libssl3' <<<"$depends"
  check "$(basename "$deb") is in section net" test "$(dpkg-deb -f "$deb" Section)" = net
done
check "veltrane depends on the WebRTC libraries" \
  grep -q 'libnice10.*libusrsctp2\|libusrsctp2.*libnice10' <<<"$(dpkg-deb -f "$app_deb" Depends)"
check "veltrane-origin depends on adduser" \
  grep -q adduser <<<"$(dpkg-deb -f "$origin_deb" Depends)"

# Where to install: a fresh root when the mirror of this machine's sources answers.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
mirror=${DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $3 == "'"$suite"'" {print $2; exit}' /etc/apt/sources.list)
fi
mode=host
if [ "${PKG_ROOT:-}" != host ] && [ -n "$mirror" ] &&
  curl -fsS --max-time 20 -o /dev/null "$mirror/dists/$suite/Release"; then
  mode=chroot
fi
echo "install test: installing $version into $mode"

root=/
cleanup() { :; }
if [ "$mode" = chroot ]; then
  command -v debootstrap >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  root=$(mktemp -d /var/tmp/veltrane-root.XXXXXX)
  chmod 0755 "$root"
  cleanup() {
    for m in proc dev; do
      mountpoint -q "$root/$m" && umount "$root/$m"
    done
    rm -rf --one-file-system "$root"
  }
  trap cleanup EXIT
  # The base system's packages are kept between runs; unpacking them is quick.
  base=$PWD/$PKG_BUILD_DIR/debootstrap-$suite-$(dpkg --print-architecture).tar.gz
  if [ ! -s "$base" ]; then
    debootstrap --variant=minbase --make-tarball="$base.tmp" "$suite" "$root/tarball" "$mirror"
    mv "$base.tmp" "$base"
    rm -rf "$root/tarball"
  fi
  debootstrap --variant=minbase --unpack-tarball="$base" "$suite" "$root" "$mirror" >/dev/null
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The same suites as this machine (its libraries' versions built the packages).
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    rm -f "$root/etc/apt/sources.list"
    cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
  fi
  mkdir -p "$root/tmp/debs"
  cp "$app_deb" "$origin_deb" "$root/tmp/debs/"
  chroot "$root" apt-get update -qq
  # With systemd, as on a server: the unit can be checked and enabled there.
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends systemd "/tmp/debs/${app_deb##*/}" "/tmp/debs/${origin_deb##*/}" \
    >/dev/null
  run() { chroot "$root" "$@"; }
else
  if dpkg-query -W -f='${Status}' veltrane veltrane-origin 2>/dev/null | grep -q installed; then
    echo "install test: veltrane is installed on this machine already; skipped"
    exit 77
  fi
  user_before=$(getent passwd veltrane-origin || true)
  state_before=$(ls -d /var/lib/veltrane-origin 2>/dev/null || true)
  # What the test made here goes again: the packages, the user, the state folder.
  cleanup() {
    dpkg --purge veltrane veltrane-origin >/dev/null 2>&1 || true
    [ -n "$user_before" ] || deluser --system veltrane-origin >/dev/null 2>&1 || true
    [ -n "$state_before" ] || rm -rf /var/lib/veltrane-origin
  }
  trap cleanup EXIT
  dpkg -i "$app_deb" "$origin_deb" >/dev/null
  run() { "$@"; }
fi
at() { echo "${root%/}$1"; }  # the path of an installed file from here
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }

# The packages and their files.
check "both packages are installed at $version" test \
  "$(run dpkg-query -W -f='${Version} ' veltrane veltrane-origin)" = "$version $version "
for f in /usr/bin/veltrane /usr/bin/veltrane-origin; do
  check "$f is an executable" test -x "$(at "$f")"
done
for f in /usr/share/applications/app.veltrane.desktop \
  /usr/share/icons/hicolor/scalable/apps/app.veltrane.svg \
  /usr/share/man/man1/veltrane.1.gz /usr/share/man/man1/veltrane-origin.1.gz \
  /usr/share/doc/veltrane/copyright /usr/share/doc/veltrane/changelog.Debian.gz \
  /usr/share/doc/veltrane-origin/copyright \
  /usr/share/doc/veltrane-origin/examples/turnserver.conf \
  /lib/systemd/system/veltrane-origin.service /etc/veltrane/origin.conf \
  /usr/lib/systemd/user/veltrane.service /usr/lib/systemd/system/veltrane@.service; do
  check "$f is there" test -s "$(at "$f")"
done
# The version the program carries, after its mark, is the package's.
built=$(grep -aoP '\x01veltrane-version:\K[^\x00]+' "$(at /usr/bin/veltrane)" | head -1)
check "the program's version $built is the package's $version" \
  test "${version%-*}" = "${built//-/\~}"
check "the test-only crash trigger is absent" \
  test "$(grep -c VELTRANE_TEST_CRASH "$(at /usr/bin/veltrane)")" = 0
check "the menu entry is valid" desktop-file-validate "$(at /usr/share/applications/app.veltrane.desktop)"
check "the menu entry starts /usr/bin/veltrane with the icon" grep -qzP \
  '\nIcon=app.veltrane\nExec=/usr/bin/veltrane\n' "$(at /usr/share/applications/app.veltrane.desktop)"
check "the icon is an SVG" grep -q '<svg ' "$(at /usr/share/icons/hicolor/scalable/apps/app.veltrane.svg)"
check "origin.conf is a conffile" grep -q '^ /etc/veltrane/origin.conf ' \
  <<<"$(run dpkg-query -W -f='${Conffiles}\n' veltrane-origin)"
check "veltrane --help answers without a desktop" \
  grep -q -- '-background' <<<"$(run env -i /usr/bin/veltrane --help 2>&1)"

# The service's user and its secret.
passwd=$(run getent passwd veltrane-origin || true)
IFS=: read -r _ _ uid gid _ home shell <<<"$passwd"
check "veltrane-origin is a system user ($passwd)" test -n "$passwd" -a "${uid:-1000}" -lt 1000
check "its home is /var/lib/veltrane-origin and it cannot log in" \
  test "$home:$shell" = /var/lib/veltrane-origin:/usr/sbin/nologin
check "it has a group of its own" test "$(run getent group veltrane-origin | cut -d: -f3)" = "$gid"
secret_file=$(at /etc/veltrane/relay-secret)
check "the relay secret is 0640 root:veltrane-origin" \
  test "$(stat -c '%a %u %g' "$secret_file")" = "640 0 $gid"
secret=$(cat "$secret_file")
check "the relay secret is 64 hex digits" grep -qxE '[0-9a-f]{64}' <<<"$secret"
check "the sample relay configuration holds no secret" \
  grep -qx 'static-auth-secret=' "$(at /usr/share/doc/veltrane-origin/examples/turnserver.conf)"
check "no secret was shipped" \
  test -z "$(run dpkg -L veltrane-origin | grep relay-secret || true)"
# Installing again, as an upgrade does, keeps the secret (the relay shares it).
if [ "$mode" = chroot ]; then
  run dpkg -i "/tmp/debs/${origin_deb##*/}" >/dev/null
else
  dpkg -i "$origin_deb" >/dev/null
fi
check "installing again keeps the secret" test "$(cat "$secret_file")" = "$secret"

# The unit.
unit=$(at /lib/systemd/system/veltrane-origin.service)
check "the unit runs as veltrane-origin" grep -qx 'User=veltrane-origin' "$unit"
check "the unit reads /etc/veltrane/origin.conf" grep -qx 'EnvironmentFile=/etc/veltrane/origin.conf' "$unit"
if run sh -c 'command -v systemd-analyze' >/dev/null; then
  out=$(run systemd-analyze verify --man=no /lib/systemd/system/veltrane-origin.service 2>&1) &&
    rc=0 || rc=$?
  check "systemd-analyze verify accepts the unit (rc $rc: $out)" test "$rc" = 0
fi
# The program's units: a user unit and a system template, both starting the
# background program for one user; nothing enables them at installation. verify
# reports unknown keys and bad values on its output with status 0, so its output
# must be empty as well. The template is checked as an instance for root (its
# User= must name a user that exists).
for unit in veltrane@root.service veltrane.service; do
  mode_flag=
  [ "$unit" = veltrane.service ] && mode_flag=--user
  if run sh -c 'command -v systemd-analyze' >/dev/null; then
    # A user manager's search paths need a runtime folder, which a chroot lacks.
    out=$(run sh -c 'd=$(mktemp -d) && XDG_RUNTIME_DIR=$d systemd-analyze '"$mode_flag"' verify \
      --man=no '"$unit"'; rc=$?; rm -rf "$d"; exit $rc' 2>&1) && rc=0 || rc=$?
    check "systemd-analyze $mode_flag verify accepts $unit (rc $rc: $out)" test "$rc:$out" = "0:"
  fi
done
for unit in /usr/lib/systemd/user/veltrane.service /usr/lib/systemd/system/veltrane@.service; do
  check "$unit runs the background program" grep -qx 'ExecStart=/usr/bin/veltrane --service' \
    "$(at $unit)"
  check "$unit starts it again after a failure" grep -qx 'Restart=on-failure' "$(at $unit)"
done
check "the template runs as the user it is named after" \
  grep -qx 'User=%i' "$(at /usr/lib/systemd/system/veltrane@.service)"
check "nothing enables the program's units at installation" \
  test -z "$(run find /etc/systemd -name 'veltrane.service' -o -name 'veltrane@*.service')"
wants=/etc/systemd/system/multi-user.target.wants/veltrane-origin.service
if run test -x /usr/bin/deb-systemd-helper; then
  check "the service is enabled" test -L "$(at $wants)"
fi

# The programs, as the service and a user would run them.
check "the programs run from their installed places" \
  unshare --net bash "$0" --runtime "$root" "$version"

# Purging removes the files and the secret; the system user stays, as is usual.
run dpkg --purge veltrane veltrane-origin >/dev/null
for f in /usr/bin/veltrane /usr/bin/veltrane-origin /usr/share/applications/app.veltrane.desktop \
  /lib/systemd/system/veltrane-origin.service /etc/veltrane $wants \
  /usr/lib/systemd/user/veltrane.service /usr/lib/systemd/system/veltrane@.service; do
  check "$f is gone after purge" gone "$(at "$f")"
done
check "the system user stays after purge" test -n "$(run getent passwd veltrane-origin || true)"

if [ "$failures" -gt 0 ]; then
  echo "install test: $failures checks failed"
  exit 1
fi
echo "install test: all checks passed ($mode)"
