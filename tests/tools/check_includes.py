#!/usr/bin/env python3
"""Fails when a product target includes a header of a target it does not depend on.

The build writes a manifest (layers.txt in the build folder) with every product target, its
files (headers included) and the targets it links directly. A header belongs to the one
target that lists it. A file may include headers of its own target and of the targets its
target links directly: reaching a lower layer through a dependency's dependency still works
in the compiler, but it hides an edge of the graph, so it fails here too. A product
dependency that no file of the target includes fails as well, so the declared graph stays
the real one.

Usage: check_includes.py <manifest> <source root>
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](orvelle/[^>"]+)[>"]', re.M)


def read_manifest(path):
    """{target: (files, deps)} from the manifest's tab-separated lines."""
    targets = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "target":
                current = fields[1]
                targets[current] = ([], [], fields[2])
            elif fields[0] == "sources":
                source_dir = targets[current][2]
                targets[current][0].extend(os.path.normpath(os.path.join(source_dir, s)) for s in fields[1:] if s)
            elif fields[0] == "deps":
                targets[current][1].extend(d for d in fields[1:] if d)
    return {name: (files, deps) for name, (files, deps, _) in targets.items()}


def check(targets, root):
    """Returns the problems as lines of text, none when the tree keeps its layers."""
    root = os.path.realpath(root)
    owner = {}
    problems = []
    for name, (files, _) in sorted(targets.items()):
        for path in files:
            rel = os.path.relpath(os.path.realpath(path), root)
            if rel.endswith(".hpp"):
                if rel in owner and owner[rel] != name:
                    problems.append(f"{rel}: listed by both {owner[rel]} and {name}")
                owner[rel] = name
    for dirpath, _, names in os.walk(os.path.join(root, "orvelle")):
        for n in names:
            rel = os.path.relpath(os.path.join(dirpath, n), root)
            if n.endswith(".hpp") and rel not in owner:
                problems.append(f"{rel}: no target lists this header")

    for name, (files, deps) in sorted(targets.items()):
        allowed = {name} | set(deps)
        used = set()
        for path in sorted(files):
            rel = os.path.relpath(os.path.realpath(path), root)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                header = match.group(1)
                line = text.count("\n", 0, match.start()) + 1
                target = owner.get(header)
                if target is None:
                    problems.append(f"{rel}:{line}: includes {header}, which no target lists")
                elif target not in allowed:
                    problems.append(f"{rel}:{line}: {name} includes {header} of {target}, "
                                    f"but does not link {target}")
                else:
                    used.add(target)
        for dep in deps:
            if dep in targets and dep not in used:
                problems.append(f"{name}: links {dep}, but no file of it includes a header of {dep}")
    return problems


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems = check(read_manifest(argv[1]), argv[2])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layering problem(s)")
        return 1
    print(f"includes match the declared dependencies of {len(read_manifest(argv[1]))} targets")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
