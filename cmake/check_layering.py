#!/usr/bin/env python3
"""Fails when a source file includes a file its row of the layering table does not allow.

Usage: check_layering.py <repository root> <table> [<stamp file>]
The table's format is described at its top (cmake/layering.txt). On success the stamp file is
written with a depfile beside it (<stamp>.d) naming every file and folder read, so the build
checks again when one of them changes or a folder gains a file.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".m", ".mm")
INCLUDE = re.compile(r'^\s*#\s*(?:include|import)\s*([<"])([^>"]+)[>"]')


class Table:
    def __init__(self):
        self.roots = []
        self.allowed = {}  # from prefix -> allowed prefixes
        self.denied = []  # (from prefix, denied prefixes)


def read_table(path):
    table = Table()
    errors = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if words[0] == "search":
                table.roots += [w if w.endswith("/") else w + "/" for w in words[1:]]
            elif words[1:3] == ["may", "include"]:
                if words[0] in table.allowed:
                    errors.append(f"{path}:{number}: a second 'may include' row for {words[0]}")
                table.allowed[words[0]] = words[3:]
            elif words[1:4] == ["must", "not", "include"]:
                table.denied.append((words[0], words[4:]))
            else:
                errors.append(f"{path}:{number}: not a row: {line.strip()}")
    return table, errors


def under(path, prefix):
    # A prefix ending in / is a folder; any other names one file or folder exactly.
    if prefix.endswith("/"):
        return path.startswith(prefix)
    return path == prefix or path.startswith(prefix + "/")


def files_to_check(repo, table):
    """The source files the rows govern, and the folders walked to find them."""
    prefixes = set(table.allowed) | {prefix for prefix, _ in table.denied}
    found, folders = set(), set()
    for prefix in prefixes:
        full = os.path.join(repo, prefix)
        if os.path.isfile(full):
            found.add(prefix)
            continue
        for folder, _, names in os.walk(full):
            folders.add(folder)
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    found.add(os.path.relpath(os.path.join(folder, name), repo).replace(os.sep, "/"))
    return sorted(found), sorted(folders)


def write_stamp(stamp, repo, table_path, sources, folders):
    def escaped(path):
        return os.path.abspath(path).replace("\\", "\\\\").replace(" ", "\\ ")

    inputs = [table_path, __file__] + [os.path.join(repo, s) for s in sources] + folders
    with open(stamp + ".d", "w", encoding="utf-8") as depfile:
        depfile.write(escaped(stamp) + ":")
        for path in inputs:
            depfile.write(" \\\n  " + escaped(path))
        depfile.write("\n")
    with open(stamp, "w", encoding="utf-8") as out:
        out.write("ok\n")


def resolve(repo, table, source, quoted, written):
    """The repository path an include names, or None for a header from outside the repository."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(source), written))
    candidates += [os.path.join(root, written) for root in table.roots]
    for candidate in candidates:
        relative = os.path.normpath(candidate).replace(os.sep, "/")
        if relative.startswith("../"):
            continue
        if os.path.isfile(os.path.join(repo, relative)):
            return relative
    return None


def check_file(repo, table, source):
    errors = []
    allow_from = max((p for p in table.allowed if under(source, p)), key=len, default=None)
    denials = [(p, denied) for p, denied in table.denied if under(source, p)]
    source_root = next((r for r in table.roots if under(source, r)), None)
    with open(os.path.join(repo, source), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, written = match.group(1) == '"', match.group(2)
            target = resolve(repo, table, source, quoted, written)
            if target is None:
                continue
            where = f'{source}:{number}: includes "{written}" ({target})'
            if source_root and under(target, source_root):
                below_root = target[len(source_root):]
                if below_root != written:
                    errors.append(f'{where}: write it as "{below_root}", its path below {source_root}')
            if allow_from is not None:
                allowed = [allow_from] + table.allowed[allow_from]
                if not any(under(target, prefix) for prefix in allowed):
                    names = " ".join(table.allowed[allow_from]) or "nothing outside itself"
                    errors.append(f"{where}, but {allow_from} may include only {names}")
            for from_prefix, denied in denials:
                for prefix in denied:
                    if under(target, prefix):
                        errors.append(f"{where}, but {from_prefix} must not include {prefix}")
    return errors


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    repo, table_path = argv[1], argv[2]
    table, errors = read_table(table_path)
    sources, folders = files_to_check(repo, table)
    if not errors:
        for source in sources:
            errors += check_file(repo, table, source)
    if errors:
        print("\n".join(errors), file=sys.stderr)
        print(f"layering: {len(errors)} include(s) break {table_path}", file=sys.stderr)
        return 1
    if len(argv) == 4:
        write_stamp(argv[3], repo, table_path, sources, folders)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
