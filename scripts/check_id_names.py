#!/usr/bin/env python3
"""Reports C++ identifiers that spell the abbreviation "ID" as "Id" (fileId, IdOf).

Strings, characters and comments are skipped, so wire and file keys such as
"folderId" stay as they are. Prints file:line: name for each and exits 1 if any.
"""
import re
import subprocess
import sys

TOKEN = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|[A-Za-z_][A-Za-z0-9_]*',
    re.S)
BAD = re.compile(r'(?:(?<=[a-z0-9])|^)Id(?=[A-Z0-9_]|s?$)')


def main(paths):
    found = 0
    for path in paths:
        text = open(path, encoding='utf-8').read()
        for m in TOKEN.finditer(text):
            tok = m.group(0)
            if not (tok[0].isalpha() or tok[0] == '_'):
                continue
            if BAD.search(tok):
                line = text.count('\n', 0, m.start()) + 1
                print(f'{path}:{line}: {tok}: write ID, not Id')
                found += 1
    return 1 if found else 0


if __name__ == '__main__':
    files = sys.argv[1:] or subprocess.run(
        ['git', 'ls-files', '*.cpp', '*.h'], capture_output=True, text=True,
        check=True).stdout.split()
    sys.exit(main(files))
