#!/usr/bin/env python3
"""Refuses an include from one loader layer into another that it does not depend on.

The layer table (written by cmake/layers.cmake) has one line per layer:
    <layer>: <folder> <folder>... | <layer it depends on> ...
Every include names its file from the repository root, so the folder of the included file tells
its layer. A folder of the repository that no layer owns (the simulations, the tools) is refused
too; names that are no folder of the repository (the lz4 tree, generated files) are not checked.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE = re.compile(r'\.(h|cpp|S)$')


def read_table(path):
    owner = {}
    depends = {}
    for line in open(path):
        if not line.strip():
            continue
        layer, rest = line.split(':', 1)
        folders, dependencies = rest.split('|', 1)
        layer = layer.strip()
        depends[layer] = set(dependencies.split())
        for folder in folders.split():
            if folder in owner:
                sys.exit(f'layer table: folder {folder} is in both {owner[folder]} and {layer}')
            owner[folder] = layer
    return owner, depends


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', required=True, help='the repository root')
    parser.add_argument('--layers', required=True, help='the layer table')
    args = parser.parse_args()
    owner, depends = read_table(args.layers)
    refusals = []
    for folder, layer in sorted(owner.items()):
        directory = os.path.join(args.root, folder)
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if not SOURCE.search(name) or not os.path.isfile(path):
                continue
            text = open(path, encoding='utf-8').read()
            for match in INCLUDE.finditer(text):
                included = match.group(1)
                included_folder = os.path.dirname(included)
                target = owner.get(included_folder)
                line = text.count('\n', 0, match.start()) + 1
                if target is None:
                    if included_folder and os.path.isdir(os.path.join(args.root, included_folder)):
                        refusals.append(f'{folder}/{name}:{line}: includes "{included}": layer '
                                        f'{layer} includes a folder that is no layer')
                    continue
                if target == layer or target in depends[layer]:
                    continue
                refusals.append(f'{folder}/{name}:{line}: includes "{included}": layer {layer} '
                                f'does not depend on layer {target}')
    for refusal in refusals:
        print(refusal, file=sys.stderr)
    if refusals:
        print(f'{len(refusals)} include(s) refused: a layer includes only its own folders and those '
              'of the layers it depends on (the loader_layer calls in the CMakeLists.txt files)',
              file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
