#!/usr/bin/env bash
# Runs one benchmark beside its reference, measured in the same run.
#   bench/run.sh hash    HashFile of a 1 GiB file vs `openssl speed -evp sha256`
#   bench/run.sh scan    full scan of an unchanged 100,000-file tree vs `find -printf`
#   bench/run.sh index   Save + Open of a 100,000-record index vs dd of the same bytes
#   bench/run.sh rtc     256 MiB over a data channel vs raw UDP (iperf3), and via coturn
#   bench/run.sh sync-mem  two engines on an in-memory link: one 1 GiB file, then
#                        10,000 files of 10 KiB in 100 folders, against reference times
#                        (REF_BIG, REF_SMALL seconds; defaults 7.0 and 16.6)
#   bench/run.sh sync-rtc  the same two cases between two processes over a room of the
#                        reference origin on loopback (syncnode), with CPU and peak RSS;
#                        then a 1 KiB change (latency) and a 1 MiB edit inside the 1 GiB file
#   bench/run.sh vs-syncthing  those four cases for syncnode and for Syncthing (Debian's
#                        package, installed when missing) in the same run: on loopback, then
#                        between two network namespaces on a veth pair (root only)
#                        (which half: all|loopback|netns, and the change repetitions,
#                        as further arguments); start it 30 s or more after a large
#                        delete on the same ext4 without a journal, whose inode
#                        allocator is slow for 30 s after one
#   bench/run.sh share   a 256 MiB file from a program to the visitor page in headless
#                        Chromium, beside the same file between two programs
#                        (MIB and visitor runs as further arguments)
#   bench/run.sh room    connection setup through a room, direct and through coturn
#   bench/run.sh storage mirroring a folder of one 1 GiB file and 1,000 files of 100 KiB
#                        into s3rver, against `rclone copy` of the same folder to the same
#                        server (MiB of the big file and the file count as further arguments)
#   bench/run.sh idle    the background program holding a 100,000-file tree, idle for 60 s
#                        after its first scan (CPU, RSS, peak RSS) vs syncthing on the same tree
#   bench/run.sh scale   two background programs on one room of a local origin beside two
#                        Syncthing instances, on folders of 10,000, 100,000 and 1,000,000
#                        files of 1 KiB: initial sync, idle, a 1 KiB change and a restart
#                        (the sizes, comma-separated, and the idle seconds as further arguments;
#                        SCALE_ONLY=ours or SCALE_ONLY=syncthing runs one side alone)
# Builds what it needs in ${BUILD_DIR:-<repo>/build} (configured when missing).
# The last line is "NAME: <figure> <unit> (<ratio> x <reference>)".
set -euo pipefail

name=${1:-}
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$src/build}

case "$name" in
  hash | scan | index) ;;
  rtc)
    if [ ! -f "$build/build.ninja" ]; then
      cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    ninja -C "$build" -j2 rtcpeer >/dev/null
    exec python3 "$src/bench/rtc_bench.py" "$build" "${2:-256}"
    ;;
  sync-mem)
    if [ ! -f "$build/build.ninja" ]; then
      cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    ninja -C "$build" -j2 sync_mem_bench >/dev/null
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/veltrane-bench.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    out=$("$build/bench/sync_mem_bench" "$tmp" all)
    echo "$out" | sed 's/^/sync-mem: /'
    big=$(echo "$out" | awk '$1 == "big" { print $2 }')
    small=$(echo "$out" | awk '$1 == "small" { print $2 }')
    ref_big=${REF_BIG:-7.0}
    ref_small=${REF_SMALL:-16.6}
    echo "sync-mem: 1 GiB $big s ($(awk "BEGIN { printf \"%.2f\", $big / $ref_big }") x reference $ref_big s)," \
      "10,000 files $small s ($(awk "BEGIN { printf \"%.2f\", $small / $ref_small }") x reference $ref_small s)"
    exit 0
    ;;
  sync-rtc | room)
    if [ ! -f "$build/build.ninja" ]; then
      cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    if [ "$name" = room ]; then
      ninja -C "$build" -j2 room_bench veltrane-origin >/dev/null
      VELTRANE_BUILD_DIR="$build" "$build/bench/room_bench" "${2:-7}" 2> >(grep -v -e libnice -e '^$' >&2)
      exit 0
    fi
    ninja -C "$build" -j2 syncnode veltrane-origin >/dev/null
    out=$(python3 "$src/bench/sync_rtc.py" "$build" "${2:-all}")
    echo "$out"
    big=$(echo "$out" | awk '$2 == "1gib:" { print $3 }')
    small=$(echo "$out" | awk '$2 == "10k:" { print $3 }')
    echo "sync-rtc: 1 GiB ${big:-?} s (reference ${REF_BIG:-7.0} s), 10,000 files ${small:-?} s (reference ${REF_SMALL:-16.6} s)"
    exit 0
    ;;
  vs-syncthing)
    if [ ! -f "$build/build.ninja" ]; then
      cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    ninja -C "$build" -j2 syncnode veltrane-origin >/dev/null
    exec python3 "$src/bench/vs_syncthing.py" "$build" "${2:-all}" "${3:-7}"
    ;;
  share)
    if [ ! -f "$build/build.ninja" ]; then
      cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    ninja -C "$build" -j2 syncnode veltrane-origin >/dev/null
    exec python3 "$src/bench/share.py" "$build" "${2:-256}" "${3:-1}" "${@:4}"
    ;;
  storage)
    if [ ! -f "$build/build.ninja" ]; then
      cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    ninja -C "$build" -j2 mirror_bench >/dev/null
    exec python3 "$src/bench/storage.py" "$build" "${2:-1024}" "${3:-1000}"
    ;;
  idle)
    # Built only when missing: another build may be running in the same folder.
    if [ ! -x "$build/veltrane" ] || [ ! -x "$build/veltrane-origin" ]; then
      if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      fi
      ninja -C "$build" -j2 veltrane veltrane-origin >/dev/null
    fi
    exec python3 "$src/bench/idle.py" "$build" "${2:-60}"
    ;;
  scale)
    # Built only when missing, as for idle.
    if [ ! -x "$build/veltrane" ] || [ ! -x "$build/veltrane-origin" ]; then
      if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      fi
      ninja -C "$build" -j2 veltrane veltrane-origin >/dev/null
    fi
    exec python3 "$src/bench/scale.py" "$build" "${2:-10000,100000,1000000}" "${3:-60}"
    ;;
  *)
    echo "usage: $0 hash|scan|index|rtc|sync-mem|sync-rtc|vs-syncthing|share|room|storage|idle|scale" >&2
    exit 2
    ;;
esac

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 "${name}_bench" >/dev/null
prog="$build/bench/${name}_bench"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/veltrane-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Seconds taken by a command (its output discarded).
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk "BEGIN { print $t1 - $t0 }"
}
min() { printf '%s\n' "$@" | sort -g | head -1; }
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }

case "$name" in
  hash)
    dd if=/dev/urandom of="$tmp/f" bs=1M count=1024 status=none
    read -r _ ours < <("$prog" "$tmp/f")
    # openssl reports thousands of bytes per second.
    ref=$(openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null |
      awk '/^sha256/ { sub(/k$/, "", $2); print $2 / 1000 }')
    echo "hash: HashFile $ours MB/s, openssl $(calc "$ref" 1) MB/s"
    echo "hash: $ours MB/s ($(calc "$ours / $ref" 2) x openssl speed -evp sha256 $(calc "$ref" 1) MB/s)"
    ;;
  scan)
    "$prog" create "$tmp/tree"
    find "$tmp/tree" -printf '%s %T@ %p\n' >/dev/null  # warm the caches like the first scan
    ref=$(min "$(seconds find "$tmp/tree" -printf '%s %T@ %p\n')" \
      "$(seconds find "$tmp/tree" -printf '%s %T@ %p\n')" \
      "$(seconds find "$tmp/tree" -printf '%s %T@ %p\n')")
    read -r ours files < <("$prog" scan "$tmp/tree")
    echo "scan: Scan $(calc "$ours" 3) s, find $(calc "$ref" 3) s, $files files"
    echo "scan: $(calc "$ours" 3) s ($(calc "$ours / $ref" 2) x find -printf $(calc "$ref" 3) s)"
    ;;
  index)
    read -r save open bytes dom per small < <("$prog" "$tmp")
    mb=$(calc "$bytes / 1000000" 1)
    # dd writes the same number of bytes to a file and reads them back.
    blocks=$(((bytes + 1048575) / 1048576))
    w=$(min "$(seconds dd if=/dev/zero of="$tmp/dd" bs=1M count=$blocks status=none)" \
      "$(seconds dd if=/dev/zero of="$tmp/dd" bs=1M count=$blocks status=none)")
    r=$(min "$(seconds dd if="$tmp/dd" of=/dev/null bs=1M status=none)" \
      "$(seconds dd if="$tmp/dd" of=/dev/null bs=1M status=none)")
    ours=$(calc "$save + $open" 4)
    ref=$(calc "$w + $r" 4)
    echo "index: save $(calc "$save" 3) s, open $(calc "$open" 3) s, $mb MB," \
      "$(calc "2 * $bytes / 1000000 / $ours" 1) MB/s; document-tree parse alone $(calc "$dom" 3) s"
    echo "index: dd write $(calc "$w" 3) s, read $(calc "$r" 3) s, $(calc "2 * $bytes / 1000000 / $ref" 1) MB/s"
    echo "index: $(calc "$ours" 3) s ($(calc "$ours / $ref" 2) x dd $(calc "$ref" 3) s)"
    echo "index: $(calc "$per" 0) heap bytes per record; a save of ten changes $(calc "$small * 1000" 2) ms"
    ;;
esac
