#!/usr/bin/env python3
"""Runs a clang tool over every translation unit of a build, with a result cache.

    tu_checks.py NAME BUILD_DIR REGEX -- TOOL [ARG...]

For each entry of BUILD_DIR/compile_commands.json whose source path matches REGEX,
runs TOOL ARG... with "{file}" replaced by the source path, "{flags}" by the
entry's compile flags (includes, defines, -std), and "{build}" by BUILD_DIR. A unit
whose inputs have not changed since a run that found nothing is not run again: the
key is the tool's arguments plus the contents of every file the unit includes, as
ninja recorded them when it last built the unit (so build first), with paths taken
relative to the checkout and the build directory. Results live in
${XDG_CACHE_HOME:-~/.cache}/veltrane-checks/NAME.

Prints the tool's findings (lines "path:line:col: warning|error: ...", paths made
relative to the checkout, each once) and exits 1 when there are any, 2 when the
tool itself failed, 0 when every unit is clean.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), '..'))
FINDING = re.compile(r'^(/[^:\s]+):(\d+):(\d+): (warning|error): (.*)$')


def unit_deps(build):
    """Maps each object path ninja built to the files it depended on."""
    out = subprocess.run(['ninja', '-C', build, '-t', 'deps'], capture_output=True,
                         text=True, check=True).stdout
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(' '):
            current = os.path.join(build, line.split(':', 1)[0])
            deps[current] = []
        elif current:
            deps[current].append(line.strip())
    return deps


def flags_of(command):
    args = shlex.split(command)
    keep, i = [], 1
    while i < len(args):
        a = args[i]
        if a in ('-I', '-isystem', '-D', '-include'):
            keep += [a, args[i + 1]]
            i += 2
            continue
        if a.startswith(('-I', '-D', '-std=', '-isystem')):
            keep.append(a)
        i += 1
    return keep


def object_of(entry):
    args = shlex.split(entry['command'])
    if '-o' in args:
        return os.path.normpath(os.path.join(entry['directory'], args[args.index('-o') + 1]))
    return None


class Hasher:
    def __init__(self):
        self.seen = {}

    def file(self, path):
        if path not in self.seen:
            try:
                with open(path, 'rb') as f:
                    self.seen[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                self.seen[path] = 'missing'
        return self.seen[path]


def main():
    if len(sys.argv) < 6 or sys.argv[4] != '--':
        sys.exit(__doc__)
    name, build, pattern, tool = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3], sys.argv[5:]
    cache = os.path.join(os.environ.get('XDG_CACHE_HOME', os.path.expanduser('~/.cache')),
                         'veltrane-checks', name)
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(build, 'compile_commands.json')) as f:
        entries = [e for e in json.load(f) if re.search(pattern, e['file'])
                   and '/_deps/' not in e['file'] and not e['file'].startswith(build)]
    deps = unit_deps(build)
    hasher = Hasher()
    version = subprocess.run([tool[0], '--version'], capture_output=True, text=True).stdout

    jobs = []
    for e in entries:
        argv = [a.replace('{file}', e['file']).replace('{build}', build) for a in tool]
        if '{flags}' in argv:
            at = argv.index('{flags}')
            argv[at:at + 1] = flags_of(e['command'])
        # Keyed on paths relative to the checkout and the build, so that clones in
        # other folders share the results (as ccache does for the build).
        def place(text):
            return text.replace(build, '<build>').replace(ROOT, '<root>')
        key = hashlib.sha256()
        key.update(version.encode())
        key.update('\0'.join(place(a) for a in argv).encode())
        inputs = deps.get(object_of(e)) or [e['file']]
        for p in sorted(set(inputs + [os.path.join(ROOT, '.clang-tidy')])):
            key.update(place(p).encode())
            key.update(hasher.file(p).encode())
        jobs.append((e['file'], argv, os.path.join(cache, key.hexdigest())))

    def run(job):
        src, argv, mark = job
        if os.path.exists(mark):
            return src, '', 0, True
        p = subprocess.run(argv, capture_output=True, text=True, cwd=build)
        return src, p.stdout + p.stderr, p.returncode, False

    findings, broken, ran = {}, [], 0
    workers = int(os.environ.get('JOBS', os.cpu_count() or 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for src, out, rc, cached in pool.map(run, jobs):
            ran += 0 if cached else 1
            mine = []
            for line in out.splitlines():
                m = FINDING.match(line)
                if m:
                    path = os.path.realpath(m.group(1))
                    rel = os.path.relpath(path, ROOT)
                    mine.append(f'{rel}:{m.group(2)}:{m.group(3)}: {m.group(4)}: {m.group(5)}')
            for f in mine:
                findings.setdefault(f, src)
            if rc != 0 and not mine:
                broken.append((src, out))
            if rc == 0 and not mine and not cached:
                mark = [j[2] for j in jobs if j[0] == src][0]
                open(mark, 'w').close()
    for f in sorted(findings):
        print(f)
    for src, out in broken:
        print(f'{name}: the tool failed on {os.path.relpath(src, ROOT)}:\n{out[-3000:]}',
              file=sys.stderr)
    print(f'{name}: {len(jobs)} units, {ran} checked, {len(jobs) - ran} unchanged since a clean run,'
          f' {len(findings)} findings', file=sys.stderr)
    sys.exit(2 if broken else 1 if findings else 0)


if __name__ == '__main__':
    main()
