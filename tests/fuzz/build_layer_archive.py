#!/usr/bin/env python3
"""Compiles a loader layer's sources for the fuzz targets (clang, their sanitizers and flags) into
a static archive, and writes one depfile for it. A fuzz target links the archive, so it takes the
objects it reaches and leaves the rest, as with the hand-written lists it replaces.

usage: build_layer_archive.py --output <archive> --depfile <file> --ar <ar> -- <compiler and
       flags> -- <sources>"""
import os
import subprocess
import sys


def depfile_inputs(path):
    text = open(path).read().replace('\\\n', ' ')
    return text.split(':', 1)[1].split()


def main():
    args = sys.argv[1:]
    options = {}
    while args[0] != '--':
        options[args[0]] = args[1]
        args = args[2:]
    args = args[1:]
    split = args.index('--')
    compiler, sources = args[:split], args[split + 1:]
    archive = options['--output']
    objects_dir = archive + '.objects'
    os.makedirs(objects_dir, exist_ok=True)
    objects = []
    inputs = []
    for source in sources:
        name = '_'.join(source.split('/')[-2:])
        obj = os.path.join(objects_dir, name + '.o')
        dep = obj + '.d'
        subprocess.run([*compiler, '-c', source, '-o', obj, '-MD', '-MF', dep], check=True)
        objects.append(obj)
        inputs.extend(depfile_inputs(dep))
    if os.path.exists(archive):
        os.remove(archive)
    subprocess.run([options['--ar'], 'rcs', archive, *objects], check=True)
    with open(options['--depfile'], 'w') as out:
        out.write(archive + ': ' + ' '.join(sorted(set(inputs))) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
