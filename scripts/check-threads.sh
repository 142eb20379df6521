#!/usr/bin/env bash
# Checks the lock rules written in the code (base/thread_annotations.h): compiles,
# with clang's thread-safety analysis, every source file under src/ that sees an
# annotated lock (it includes base/mutex.h, directly or through the project's
# headers), syntax only. Prints each finding as file:line: message and exits 1;
# exits 0 when clean.
#   check-threads.sh [FILE...]   check these source files instead (one the build does
#                                not compile gets the language and src/ only)
#   check-threads.sh --list      print the files that would be checked
#   BUILD_DIR   the build whose compile_commands.json gives the flags (default: build;
#               configured here when missing)
#   JOBS        files checked at once (default: the cores this process may use)
#   CHECK_THREADS_FLAGS  more compiler flags (the script's test defines its cases)
set -euo pipefail
cd "$(dirname "$0")/.."

# libstdc++ 12's <expected> needs clang 19 of Debian 12, not its default clang 14.
CLANG=clang++-19
bash scripts/need.sh $CLANG clang-19

BUILD_DIR=${BUILD_DIR:-build}
if [ ! -e "$BUILD_DIR/compile_commands.json" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi

exec python3 - "$CLANG" "$BUILD_DIR/compile_commands.json" "$@" <<'PY'
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

clang, db_path, *only = sys.argv[1:]
list_only = only == ["--list"]
if list_only:
    only = []
root = os.getcwd()
src = os.path.join(root, "src")
LOCK_HEADER = "base/mutex.h"

# The flags that decide what a file means (include paths, macros, language); the
# rest of the build's command is for GCC and the object file. src/ comes first, so
# that headers added since the build was configured are found too.
KEEP = re.compile(r"^(-I|-isystem|-iquote|-D|-U|-std=|-include)")
TAKES_VALUE = {"-I", "-isystem", "-iquote", "-D", "-U", "-include"}


def flags_of(entry):
    extra = shlex.split(os.environ.get("CHECK_THREADS_FLAGS", ""))
    if entry is None:
        return ["-std=c++23", "-I" + src] + extra
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, i = ["-I" + src] + extra, 1
    while i < len(args):
        a = args[i]
        if a in TAKES_VALUE and i + 1 < len(args):
            out += [a, args[i + 1]]
            i += 2
            continue
        if KEEP.match(a):
            out.append(a)
        i += 1
    return out


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
seen = {}


def sees_lock(path, stack=()):
    """Whether path includes base/mutex.h through the project's own headers."""
    if path in seen:
        return seen[path]
    seen[path] = False
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return False
    found = False
    for inc in INCLUDE.findall(text):
        if inc == LOCK_HEADER:
            found = True
            break
        for base in (os.path.dirname(path), src):
            cand = os.path.join(base, inc)
            if os.path.isfile(cand):
                if sees_lock(os.path.realpath(cand)):
                    found = True
                break
        if found:
            break
    seen[path] = found
    return found


db = json.load(open(db_path))
entries = {}
for e in db:
    f = os.path.realpath(os.path.join(e.get("directory", root), e["file"]))
    entries.setdefault(f, e)

if only:
    files = [os.path.realpath(f) for f in only]
else:
    files = sorted(f for f in entries if f.startswith(src + os.sep) and sees_lock(f))
if list_only:
    print("\n".join(os.path.relpath(f, root) for f in files))
    sys.exit(0)

DIAG = re.compile(r"^(?P<file>[^:\s]+):(?P<line>\d+):\d+: (?P<kind>error|warning): (?P<msg>.*)$")


def check(path):
    # -Wthread-safety-beta adds the lock order (ACQUIRED_BEFORE and ACQUIRED_AFTER).
    cmd = [clang, "-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Wthread-safety-beta",
           "-Werror=thread-safety", "-Werror=thread-safety-beta"]
    entry = entries.get(path)
    cmd += flags_of(entry) + [path]
    cwd = entry.get("directory", root) if entry else root
    run = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    found, other = [], []
    for line in run.stderr.splitlines():
        m = DIAG.match(line)
        if not m:
            continue
        where = os.path.realpath(os.path.join(cwd, m["file"]))
        if where.startswith(root + os.sep):
            where = os.path.relpath(where, root)
        text = "%s:%s: %s" % (where, m["line"], m["msg"])
        (found if "thread-safety" in m["msg"] else other).append(text)
    if run.returncode != 0 and not found and not other:
        other.append("%s: clang failed:\n%s" % (os.path.relpath(path, root), run.stderr))
    return found, other


jobs = int(os.environ.get("JOBS") or len(os.sched_getaffinity(0)))
findings, errors = set(), []
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for found, other in pool.map(check, files):
        findings.update(found)
        errors += other

for f in sorted(findings):
    print(f)
for e in errors:
    print(e)
sys.stdout.flush()
print("check-threads: %d files, %d findings" % (len(files), len(findings)),
      file=sys.stderr)
sys.exit(1 if findings or errors else 0)
PY
