#!/usr/bin/env bash
# Builds the Debian packages "veltrane" (the program, its menu entry and icon) and
# "veltrane-origin" (the origin as a system service) from a Release build without
# tests, benchmarks or test hooks, and checks them with lintian.
#   BUILD_DIR  build directory (default: build-pkg); the .deb files land in it
#   JOBS       compile jobs (default: the number of cores)
#   LINTIAN=0  skip the lintian check
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-pkg}
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh
# Beyond the build: dpkg-shlibdeps computes the dependencies, file finds the ELF files
# for it, lintian checks the result.
need=(dpkg-dev file gzip)
[ "${LINTIAN:-1}" = 0 ] || need+=(lintian)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# Debian's compiler and linker flags (hardening included, -O2 as Debian builds; the
# Release type adds only NDEBUG); no debug information, as the packaged files are
# stripped.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
CFLAGS=${CFLAGS//-g /}
CXXFLAGS=${CXXFLAGS//-g /}

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# The changelog's date: the last commit's, so that a build of one commit is repeatable.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi

# The install step builds only what the packages hold (not the tools). Warnings do
# not stop a packager's build (VELTRANE_WERROR off).
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_WERROR=OFF \
  -DVELTRANE_TESTS=OFF -DVELTRANE_BENCH=OFF -DVELTRANE_TEST_HOOKS=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_STRIP="$PWD/packaging/strip.sh" \
  -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
nice -n 10 cmake --build "$BUILD_DIR" --target veltrane veltrane-origin -j "$JOBS"

rm -f "$BUILD_DIR"/*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
debs=("$BUILD_DIR"/*.deb)
for deb in "${debs[@]}"; do
  echo "built $deb"
done

if [ "${LINTIAN:-1}" != 0 ]; then
  lintian --fail-on error,warning --display-info "${debs[@]}"
  echo "lintian: no errors or warnings"
fi
