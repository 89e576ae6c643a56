#!/usr/bin/env python3
"""Rewrites a packed payload (and its build constants) so that the kernel's first load segment
claims 4 KiB alignment: the loader must refuse it. The packer itself refuses such kernels, so
the build makes this variant from a sound payload.

    misalign_payload.py <payload directory>
"""

import struct
import sys
from pathlib import Path

from payload_rewrite import repack, unpack

PT_LOAD = 1


def main() -> int:
    directory = Path(sys.argv[1])
    unpacked = unpack(directory)
    phoff = struct.unpack_from("<Q", unpacked, 0x20)[0]
    phnum = struct.unpack_from("<H", unpacked, 0x38)[0]
    for index in range(phnum):
        header = phoff + index * 56
        if struct.unpack_from("<I", unpacked, header)[0] == PT_LOAD:
            struct.pack_into("<Q", unpacked, header + 0x30, 0x1000)
            break
    repack(directory, unpacked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
