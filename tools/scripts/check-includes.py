#!/usr/bin/env python3
"""Holds the service's includes to its layers: a folder of src/ includes only its own folder and
the folders below it, a header of a detail/ folder includes none of its parent folder's own
headers (detail sits below them), and no chain of includes between files comes back to where it
started.

Exit status 0 when both hold; otherwise every offending include or cycle is printed and the
status is 1. Run from anywhere: python3 tools/scripts/check-includes.py
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.path.join(ROOT, "src")

# Lower first. A folder may include the folders of lower ranks; folders of one rank know
# nothing of each other. Generated code (the proto folders) sits below everything.
RANKS = {
    "core": 1,
    "models": 2, "config": 2, "admin": 2,
    "storage": 3, "broker": 3, "peers": 3, "grpc": 3, "http": 3,
    "domain": 4,
    "api": 5,
    "app": 6,
}
GENERATED = {"discount", "treasurer", "customer", "callback"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources():
    for folder, _, files in os.walk(SRC):
        for name in files:
            if name.endswith((".h", ".cpp")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, SRC).replace(os.sep, "/"), path


def main():
    graph = {}
    faults = []
    for rel, path in sources():
        with open(path, encoding="utf-8") as f:
            text = f.read()
        top = rel.split("/", 1)[0]
        if top not in RANKS:
            faults.append(f"{rel}: folder {top!r} has no rank; give it one")
            continue
        edges = []
        for target in INCLUDE.findall(text):
            first = target.split("/", 1)[0]
            if "/" not in target or first in GENERATED or target.endswith(".pb.h"):
                continue
            if first not in RANKS:
                continue  # an installed library's header
            edges.append(target)
            if first != top and RANKS[first] >= RANKS[top]:
                faults.append(f"{rel} includes {target}: {first} is not below {top}")
            if rel.endswith(".h") and "/detail/" in rel:
                parent = rel.rsplit("/detail/", 1)[0]
                if target.rsplit("/", 1)[0] == parent:
                    faults.append(f"{rel} includes {target}: detail is below {parent}/")
        graph[rel] = edges

    # Cycles between files, by a depth-first walk that reports each back edge's loop.
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in graph.get(node, []):
            if nxt not in graph:
                continue
            if state.get(nxt) == "open":
                loop = stack[stack.index(nxt):] + [nxt]
                faults.append("cycle: " + " -> ".join(loop))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    sys.setrecursionlimit(10000)
    for node in sorted(graph):
        if node not in state:
            visit(node)

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"includes one-way: {len(graph)} files, {sum(map(len, graph.values()))} includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
