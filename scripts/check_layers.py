#!/usr/bin/env python3
# Checks the layering of the sources from their #include lines (docs/architecture.md): each folder
# includes only itself and the folders below it, and no files include each other in a loop.
# Usage: python3 scripts/check_layers.py [SOURCE_DIR]; exits 1 and names every offending include.
import os
import re
import subprocess
import sys

# Folder -> the folders its files may include. Every folder holding sources that is not listed in
# UNLAYERED needs a line here: a new library or program states its place before it builds.
MAY_INCLUDE = {
    "lib/base": {"lib/base"},
    "lib/image": {"lib/base", "lib/image"},
    "fwpack": {"lib/base", "lib/image", "fwpack"},
    "blocksieve": {"lib/base", "blocksieve"},
    "lib/fwverify": {"lib/fwverify"},
    "fwverify": {"lib/base", "lib/fwverify", "fwverify"},
}
# Tests, benchmarks, fuzz targets and examples may include any layer (they are not part of the programs).
UNLAYERED = {"tests", "bench", "fuzz", "examples"}
# Where the build looks for an include's name after the including file's own folder.
INCLUDE_DIRS = ["lib", "."]
SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".h", ".hpp", ".inc")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def source_files(root):
    """The tree's sources, tracked or new (not ignored) when root is a git work tree's top; every
    file under root but build directories otherwise."""
    def git(*args):
        return subprocess.run(["git", "-C", root, *args], check=True, capture_output=True).stdout.decode()
    try:
        if os.path.realpath(git("rev-parse", "--show-toplevel").strip()) != os.path.realpath(root):
            raise ValueError("not the top of a work tree")
        names = [n for n in git("ls-files", "-z", "--cached", "--others", "--exclude-standard").split("\0") if n]
    except (OSError, ValueError, subprocess.CalledProcessError):
        names = []
        for top, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
            names += [os.path.relpath(os.path.join(top, f), root) for f in files]
    return sorted(n for n in names if n.endswith(SOURCE_SUFFIXES) and os.path.isfile(os.path.join(root, n)))


def layer_of(path):
    """The folder of MAY_INCLUDE a file belongs to, None for unlayered ones, "" when none fits."""
    parts = path.split("/")
    if len(parts) == 1 or parts[0] in UNLAYERED:
        return None
    folder = "/".join(parts[:2]) if parts[0] == "lib" else parts[0]
    return folder if folder in MAY_INCLUDE else ""


def resolve(root, files, including, quoted, name):
    """The tree files an include may name: beside the including file (quoted only), then in the
    include directories. Angle includes that name no tree file are the system's."""
    bases = ([os.path.dirname(including)] if quoted else []) + INCLUDE_DIRS
    found = []
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, name))
        if candidate in files and candidate not in found:
            found.append(candidate)
    return found


def includes(root, files):
    """path -> [(line number, include text, [resolved tree files])] for every tree include."""
    graph = {}
    for path in files:
        edges = []
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE_LINE.match(line)
                if not m:
                    continue
                quoted = m.group(1) == '"'
                targets = resolve(root, files, path, quoted, m.group(2))
                if targets or quoted:
                    edges.append((number, m.group(1) + m.group(2) + ('"' if quoted else ">"), targets))
        graph[path] = edges
    return graph


def layer_faults(graph):
    faults = []
    for path, edges in graph.items():
        layer = layer_of(path)
        if layer is None:
            continue
        if layer == "":
            faults.append(f"{path}: its folder has no layer (add it to MAY_INCLUDE in scripts/check_layers.py "
                          "and to docs/architecture.md)")
            continue
        for number, text, targets in edges:
            where = f"{path}:{number}: #include {text}"
            if not targets:
                faults.append(f"{where} names no file of the tree")
            elif len(targets) > 1:
                faults.append(f"{where} names more than one file ({', '.join(targets)})")
            elif layer_of(targets[0]) not in MAY_INCLUDE[layer]:
                faults.append(f"{where}: {layer} may not include {layer_of(targets[0]) or targets[0]}")
    return faults


def cycles(graph):
    """One loop of includes per strongly connected group of files (iterative Tarjan)."""
    succ = {p: sorted({t for _, _, ts in edges for t in ts}) for p, edges in graph.items()}
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    for start in sorted(succ):
        if start in index:
            continue
        work = [(start, 0)]
        while work:
            node, i = work.pop()
            if i == 0:
                index[node] = low[node] = len(index)
                stack.append(node)
                on_stack.add(node)
            nexts = succ.get(node, [])
            if i < len(nexts):
                work.append((node, i + 1))
                nxt = nexts[i]
                if nxt not in index:
                    work.append((nxt, 0))
                elif nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
                continue
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1 or node in succ.get(node, []):
                    groups.append(set(group))
    faults = []
    for group in groups:
        first = min(group)
        path, seen = [first], {first}
        while True:  # walk inside the group until a file repeats: that is one loop
            nxt = next(t for t in succ[path[-1]] if t in group)
            if nxt in seen:
                loop = path[path.index(nxt):] + [nxt]
                break
            path.append(nxt)
            seen.add(nxt)
        faults.append("include loop: " + " -> ".join(loop))
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    files = source_files(root)
    graph = includes(root, set(files))
    faults = layer_faults(graph) + cycles(graph)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    print(f"layers: {len(files)} sources, includes within their layers, no include loop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
