#!/usr/bin/env bash
# Checks the module layers of design.md section 2: every #include "..." in src/ and tools/
# must name a header of the including file's own module or of a module it may use.
# Prints each offending file:line with the rule it breaks and exits 1; exits 0 when clean.
#   check-layers.sh [ROOT]   ROOT is the checkout to check (default: this one)
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}

exec python3 - "$root" <<'PY'
import os
import re
import sys

# The allowed graph, written once. A unit may include its own headers and those of the
# units it USES, and of the units those use, and so on. FILES are single headers a unit
# may include from a unit it does not use (the engine sees rooms only through the Handler
# and Peer interfaces of room/peer.h); they pass on to the units that use it, like USES.
# It matches design.md section 2 and the libraries each module's CMakeLists.txt links.
LAYERS = {
    "base": {"uses": []},  # base/http is part of base
    "pcp": {"uses": ["base"]},
    "index": {"uses": ["pcp"]},
    "watch": {"uses": ["index"]},
    "rtc": {"uses": ["base"]},
    "room": {"uses": ["rtc"]},
    "bucket": {"uses": ["base"]},
    "netcheck": {"uses": ["base"]},
    "report": {"uses": ["base"]},
    "update": {"uses": ["base"]},
    "platform": {"uses": ["base"]},
    "web": {"uses": []},  # the pages compiled into the program
    "engine": {"uses": ["index", "pcp", "watch", "bucket"], "files": ["room/peer.h"]},
    "app": {"uses": ["engine", "room", "bucket", "netcheck", "report", "update", "platform", "web"]},
    "cmd/veltrane": {"uses": ["app"]},
    "cmd/veltrane-origin": {"uses": ["base"]},  # the reference origin: HTTP and nothing else
    # The tools use the modules their programs link (tools/CMakeLists.txt).
    "tools/rtcpeer.cpp": {"uses": ["rtc"]},
    "tools/syncnode.cpp": {"uses": ["engine", "room"]},
}
# Units named by more than one path segment; any other unit is src/<first segment>.
LONG_UNITS = sorted((u for u in LAYERS if "/" in u), key=len, reverse=True)

root = sys.argv[1]
include_re = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def unit_of(path):
    """The unit of a path relative to src/ (or tools/...), or None."""
    for u in LONG_UNITS:
        if path == u or path.startswith(u + "/"):
            return u
    head = path.split("/", 1)[0]
    return head if "/" in path and head in LAYERS else None


def closure(unit):
    """The units and single files that unit may include, its own unit aside."""
    units, files, todo = set(), set(), list(LAYERS[unit]["uses"])
    files.update(LAYERS[unit].get("files", []))
    while todo:
        u = todo.pop()
        if u in units:
            continue
        units.add(u)
        files.update(LAYERS[u].get("files", []))
        todo.extend(LAYERS[u]["uses"])
    return units, files


def describe(unit):
    units, files = closure(unit)
    allowed = ", ".join(sorted(units)) or "nothing"
    files = sorted(f for f in files if unit_of(f) not in units)
    if files:
        allowed += " and, of the others, only " + ", ".join(files)
    return f"{unit} may use {allowed}"


problems = []
sources = []
for top in ("src", "tools"):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith((".h", ".hpp", ".cpp", ".cc", ".c", ".inc")):
                sources.append(os.path.relpath(os.path.join(dirpath, name), root))

for src in sources:
    rel = src[len("src/"):] if src.startswith("src/") else src
    unit = unit_of(rel)
    if unit is None:
        problems.append(f"{src}: its module is not in the layer table of scripts/check-layers.sh")
        continue
    allowed_units, allowed_files = closure(unit)
    with open(os.path.join(root, src), encoding="utf-8", errors="replace") as f:
        for lineno, line in enumerate(f, 1):
            m = include_re.match(line)
            if not m:
                continue
            kind, inc = m.groups()
            in_src = os.path.isfile(os.path.join(root, "src", inc))
            if kind == "<" and not in_src:
                continue  # a system or third-party header
            if not in_src:
                here = os.path.join(os.path.dirname(os.path.join(root, src)), inc)
                if os.path.isfile(here):
                    target = unit_of(os.path.relpath(here, os.path.join(root, "src")))
                    if target == unit:
                        continue  # a header beside the file, in its own module
                problems.append(f'{src}:{lineno}: "{inc}" is not a header under src/ '
                                f"(project headers are included as \"<module>/<file>.h\")")
                continue
            target = unit_of(inc)
            if target is None:
                problems.append(f'{src}:{lineno}: "{inc}" belongs to no module of the layer table')
            elif target == unit or target in allowed_units or inc in allowed_files:
                continue
            else:
                problems.append(f'{src}:{lineno}: includes "{inc}" of {target}, but {describe(unit)}')

if problems:
    print("check-layers: includes that break the module layers (design.md section 2):")
    for p in problems:
        print("  " + p)
    print(f"check-layers: {len(problems)} problem(s) in {len(sources)} files")
    sys.exit(1)
print(f"check-layers: {len(sources)} files in src/ and tools/ keep the module layers")
PY
