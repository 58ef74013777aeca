#!/usr/bin/env python3
"""The log field's include graph, drawn from the sources: which folder
includes which, any include from a lower folder to a higher one or between
the two on one level, and any loop of files across folders. Exits 1 on any
of those.

Usage: scripts/logfield_layers.py [LOGFIELD_DIR]"""
import argparse, os, re, sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
# Lower first; a folder may include its own files and those of folders below
# it. include/ holds the public headers: a header there belongs to the folder
# of its source, and one without a source (Pos.h) to the bottom.
LAYERS = {"include": 0, "text": 1, "find": 2, "view": 2, "tools": 3}


def modules(root):
    """Each file's module (a header and its source are one) and folder."""
    found = {}
    for folder in LAYERS:
        base = os.path.join(root, "include", "logfield") if folder == "include" else os.path.join(root, folder)
        if not os.path.isdir(base):
            continue
        for name in sorted(os.listdir(base)):
            if name.endswith((".h", ".cpp")):
                found[os.path.join(base, name)] = (folder, os.path.splitext(name)[0])
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root", nargs="?", default="logfield")
    args = parser.parse_args()
    files = modules(args.root)
    # A module lives in the folder of its source when it has one.
    home = {}
    for path, (folder, stem) in files.items():
        if path.endswith(".cpp") or stem not in home:
            home[stem] = folder
    by_path = {}
    for path, (folder, stem) in files.items():
        rel = os.path.relpath(path, args.root)
        by_path[rel] = stem
        if folder == "include":
            by_path["logfield/" + os.path.basename(path)] = stem
    edges = defaultdict(set)
    for path, (folder, stem) in files.items():
        text = open(path, encoding="utf-8").read()
        for target in INCLUDE.findall(text):
            if target in by_path:
                to = by_path[target]
            elif "/" not in target and os.path.exists(os.path.join(os.path.dirname(path), target)):
                to = files[os.path.join(os.path.dirname(path), target)][1]
            else:
                continue
            if to != stem:
                edges[stem].add(to)
    bad = 0
    print("folders (who includes whom):")
    folder_edges = defaultdict(set)
    for a, tos in edges.items():
        for b in tos:
            if home[a] != home[b]:
                folder_edges[home[a]].add(home[b])
    for a in sorted(folder_edges, key=lambda f: -LAYERS[f]):
        print(f"  {a} -> {', '.join(sorted(folder_edges[a]))}")
    for a, tos in sorted(edges.items()):
        for b in sorted(tos):
            fa, fb = home[a], home[b]
            if fa != fb and LAYERS[fb] >= LAYERS[fa]:
                print(f"upward or sideways: {fa}/{a} includes {fb}/{b}")
                bad += 1
    # Loops: strongly connected components of more than one module.
    index, low, stack, on, comps = {}, {}, [], set(), []
    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v); on.add(v)
        for w in edges.get(v, ()):
            if w not in index:
                visit(w); low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop(); on.discard(w); comp.append(w)
                if w == v: break
            comps.append(comp)
    sys.setrecursionlimit(10000)
    for v in sorted(home):
        if v not in index:
            visit(v)
    for comp in comps:
        if len(comp) > 1:
            print("loop: " + " <-> ".join(f"{home[m]}/{m}" for m in sorted(comp)))
            if len({home[m] for m in comp}) > 1:
                bad += 1
    print("clean" if bad == 0 else f"{bad} faults")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
