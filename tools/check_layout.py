#!/usr/bin/env python3
"""The code's size rules: no procedure in volume/, programs/ or platform/
runs past 80 lines (from its opening line to its closing brace), and no
.cpp or .h file in volume/ past 700 lines.  Prints each breach; exit 1 when
there is one.  Usage: tools/check_layout.py [ROOT]"""
import os
import re
import sys

MAX_PROC = 80
MAX_FILE = 700


def procedures(lines):
    """(name, first line, last line) of every body that opens with a '{' at
    the end of a signature line and closes at the same indentation."""
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r'^(\s*)\{\s*$', line)
        if m and i > 0:
            indent = m.group(1)
            # the signature: back over lines until a blank line, a
            # comment, a preprocessor line or the end of a statement
            j = i - 1
            while j > 0:
                prev = lines[j - 1].rstrip()
                if (not prev.strip() or prev.strip().startswith(('//', '#', '}', 'public:', 'private:'))
                        or prev.endswith((';', '{', '}'))):
                    break
                j -= 1
            sig = ' '.join(l.strip() for l in lines[j:i])
            is_proc = '(' in sig and not re.match(r'^(struct|class|enum|union|namespace|extern)\b', sig) \
                and not sig.endswith(('=', ','))
            k = i + 1
            while k < len(lines) and not re.match('^' + re.escape(indent) + r'\}', lines[k]):
                k += 1
            if is_proc:
                name = sig.split('(')[0].split()[-1] if sig.split('(')[0].split() else sig
                out.append((name, j + 1, k + 1))
            i = i + 1
            continue
        i += 1
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    breaches = []
    for top in ('volume', 'programs', 'platform'):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if not f.endswith(('.cpp', '.h')):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root)
                with open(path, encoding='utf-8', errors='replace') as fh:
                    lines = fh.read().split('\n')
                if lines and lines[-1] == '':
                    lines.pop()
                if top == 'volume' and len(lines) > MAX_FILE:
                    breaches.append(f'{rel}: {len(lines)} lines (at most {MAX_FILE})')
                for name, first, last in procedures(lines):
                    if last - first + 1 > MAX_PROC:
                        breaches.append(f'{rel}:{first}: {name} runs {last - first + 1} lines (at most {MAX_PROC})')
    for b in breaches:
        print(b)
    return 1 if breaches else 0


if __name__ == '__main__':
    sys.exit(main())
