#!/usr/bin/env python3
"""Rewrites a packed payload (and its build constants) so that the kernel's last load segment
carries 10 MiB more bytes after its own memory image: a kernel longer than one LZ4 block, which
the loader decodes straight to its places when every segment shares one shift, as the packer
lays them out. The added bytes are a pattern no kernel code touches; their place and CRC-32 go
to lengthened.txt beside the payload, for the boot test to ask the kernel for.

    lengthen_payload.py <payload directory>
"""

import struct
import sys
import zlib
from pathlib import Path

from payload_rewrite import repack, unpack

PT_LOAD = 1
LINK_ADDRESS = 0x1000000
ADDED = 10 << 20


def main() -> int:
    directory = Path(sys.argv[1])
    unpacked = unpack(directory)
    phoff = struct.unpack_from("<Q", unpacked, 0x20)[0]
    phnum = struct.unpack_from("<H", unpacked, 0x38)[0]
    last = max((phoff + i * 56 for i in range(phnum)
                if struct.unpack_from("<I", unpacked, phoff + i * 56)[0] == PT_LOAD),
               key=lambda header: struct.unpack_from("<Q", unpacked, header + 0x18)[0])
    offset, _, paddr, file_size, memory_size = struct.unpack_from("<QQQQQ", unpacked, last + 8)
    # The segment's memory image beyond its file bytes must stay zero, then the pattern follows.
    pattern = bytes((i * 7 + (i >> 12)) & 0xff for i in range(ADDED))
    added = bytes(memory_size - file_size) + pattern
    end = offset + file_size
    unpacked[end:end] = added
    struct.pack_into("<QQ", unpacked, last + 0x20, file_size + len(added), memory_size + ADDED)
    footprint = (paddr - LINK_ADDRESS + memory_size + ADDED + 0xfff) & ~0xfff
    repack(directory, unpacked, {"KERNEL_MEMORY_FOOTPRINT": footprint})
    (directory / "lengthened.txt").write_text(
        f"{paddr - LINK_ADDRESS + memory_size:#x} {ADDED:#x} {zlib.crc32(pattern):#x}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
