#!/usr/bin/env python3
"""Lists the include cycles among the updater's sources.

Usage: scripts/include-cycles.py [DIR]   (default: src)

A class is its header and its source file together: x.cpp including y.h and
y.h including x.h is a cycle, since neither class can be understood, moved or
tested without the other. Only quoted includes of headers in DIR count; the
program prints each cycle's classes and the includes that close it, and exits
with status 1 when there is any.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_edges(directory):
    """class -> {included class: [file that includes it, ...]}"""
    headers = {name[:-2] for name in os.listdir(directory) if name.endswith(".h")}
    edges = {}
    for name in sorted(os.listdir(directory)):
        stem, ext = os.path.splitext(name)
        if ext not in (".h", ".cpp"):
            continue
        targets = edges.setdefault(stem, {})
        with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as source:
            for line in source:
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = os.path.basename(match.group(1))
                if not included.endswith(".h") or included[:-2] not in headers:
                    continue
                if included[:-2] != stem:
                    targets.setdefault(included[:-2], []).append(name)
    return edges


def strongly_connected(edges):
    """Tarjan's algorithm, iterative so that deep graphs do not hit the recursion limit."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    components = []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, {}))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for successor in successors:
                if successor not in index:
                    index[successor] = low[successor] = counter
                    counter += 1
                    stack.append(successor)
                    on_stack.add(successor)
                    work.append((successor, iter(sorted(edges.get(successor, {})))))
                    advanced = True
                    break
                if successor in on_stack:
                    low[node] = min(low[node], index[successor])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    components.append(sorted(component))
    return components


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else "src"
    if not os.path.isdir(directory):
        print(f"{directory}: not a directory", file=sys.stderr)
        return 2
    edges = read_edges(directory)
    cycles = strongly_connected(edges)
    if not cycles:
        print(f"No include cycles among the {len(edges)} classes of {directory}")
        return 0
    for component in cycles:
        print("Cycle: " + " <-> ".join(component))
        members = set(component)
        for member in component:
            for target, files in sorted(edges.get(member, {}).items()):
                if target in members:
                    for name in files:
                        print(f"  {name} includes {target}.h")
    return 1


if __name__ == "__main__":
    sys.exit(main())
