#!/usr/bin/env python3
"""Checks the include graph of the updater's sources: no cycles, and the rooms'
rule of who may include whom.

Usage: scripts/include-cycles.py [DIR]   (default: src)

A class is its header and its source file together: x.cpp including y.h and
y.h including x.h is a cycle, since neither class can be understood, moved or
tested without the other. Only quoted includes of headers in DIR (and its
room folders) count. Where DIR has room folders (src/tasks, src/session, ...),
each include must also keep the rule of src/README.md: a room uses only the
rooms below it; plan/ and install/ never each other; only main sees window/.
Calls that name their target by a string (SIGNAL/SLOT, invokeMethod by
name) are refused too: they reach objects without an include, so the include
graph would no longer bound the call graph. The program prints each cycle,
each broken rule and each call by name, and exits with status 1 when there is
any.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# Calls that name their target by a string reach any object without an
# include, so they would close circles the include graph cannot show.
CALL_BY_NAME = re.compile(r'\b(SIGNAL|SLOT)\s*\(|invokeMethod\s*\([^,]*,\s*"|indexOfMethod\s*\(')

# Room -> the rooms it may use (its own is always allowed). "" is the top of
# src/ (main.cpp), which may use every room. Must match src/README.md.
ROOMS = {
    "tasks": set(),
    "session": set(),
    "banner": set(),
    "download": {"tasks", "session"},
    "plan": {"tasks", "session"},
    "install": {"tasks", "session", "download"},
    "run": {"tasks", "session", "download", "plan", "install", "banner"},
    "window": {"tasks", "session", "download", "plan", "install", "banner", "run"},
}
TOP = ""
RULE = ("a room uses only the rooms below it; plan/ and install/ never each other; "
        "only main sees window/ (src/README.md)")


def source_files(directory):
    """(room, file name, path) of every header and source of DIR and its rooms."""
    found = []
    for room in [TOP] + sorted(ROOMS):
        folder = os.path.join(directory, room) if room else directory
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if os.path.splitext(name)[1] in (".h", ".cpp"):
                found.append((room, name, os.path.join(folder, name)))
    return found


def read_graph(directory):
    """class -> {included class: [file that includes it, ...]}, class -> room"""
    files = source_files(directory)
    room_of = {}
    for room, name, _ in files:
        if name.endswith(".h"):
            room_of[name[:-2]] = room
    for room, name, _ in files:
        room_of.setdefault(os.path.splitext(name)[0], room)
    edges = {}
    for room, name, path in files:
        stem = os.path.splitext(name)[0]
        targets = edges.setdefault(stem, {})
        with open(path, encoding="utf-8", errors="replace") as source:
            for line in source:
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = os.path.basename(match.group(1))
                if not included.endswith(".h") or included[:-2] not in room_of:
                    continue
                if included[:-2] != stem:
                    targets.setdefault(included[:-2], []).append(
                        os.path.join(room, name) if room else name)
    return edges, room_of


def calls_by_name(directory):
    """(file, line number, text) of every call that names its target by a string."""
    found = []
    for room, name, path in source_files(directory):
        with open(path, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                if CALL_BY_NAME.search(line):
                    found.append((os.path.join(room, name) if room else name, number,
                                  line.strip()))
    return found


def broken_rules(edges, room_of):
    """(file, included header, its room, the including room) for every include across the rule."""
    broken = []
    for stem, targets in sorted(edges.items()):
        room = room_of[stem]
        for target, files in sorted(targets.items()):
            target_room = room_of[target]
            if room == TOP or target_room == room:
                continue
            if target_room not in ROOMS.get(room, set()):
                for name in files:
                    broken.append((name, target + ".h", target_room, room))
    return broken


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
    edges, room_of = read_graph(directory)
    cycles = strongly_connected(edges)
    broken = broken_rules(edges, room_of)
    by_name = calls_by_name(directory)
    for component in cycles:
        print("Cycle: " + " <-> ".join(component))
        members = set(component)
        for member in component:
            for target, files in sorted(edges.get(member, {}).items()):
                if target in members:
                    for name in files:
                        print(f"  {name} includes {target}.h")
    for name, header, target_room, room in broken:
        print(f"Rule broken: {name} includes {target_room}/{header}, but {room}/ may not use "
              f"{target_room}/: {RULE}")
    for name, number, text in by_name:
        print(f"Call by name: {name}:{number}: {text}: connect and call through pointers to "
              f"members or callables, which the include rule can see")
    if cycles or broken or by_name:
        return 1
    rooms = len({room for room in room_of.values() if room != TOP})
    where = f" in {rooms} rooms, keeping their rule" if rooms else ""
    print(f"No include cycles among the {len(edges)} classes of {directory}{where}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
