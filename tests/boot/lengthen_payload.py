#!/usr/bin/env python3
"""Rewrites a packed payload (and its build constants) into the shape of a real kernel: the
kernel's last load segment carries more bytes after its own memory image (by default 10 MiB of a
compressible pattern, so that the kernel is longer than one LZ4 block) and may end in a larger
memory image beyond its file bytes (uninitialised data, as every real kernel's .bss). The added
bytes are a pattern no kernel code touches; their offset from the kernel's base, length and
CRC-32 go to lengthened.txt beside the payload, for the boot test to ask the kernel for.

    lengthen_payload.py [--added BYTES] [--contents pattern|random] [--uninitialised BYTES]
                        <payload directory>
"""

import argparse
import random
import struct
import sys
import zlib
from pathlib import Path

from payload_rewrite import repack, unpack

PT_LOAD = 1
LINK_ADDRESS = 0x1000000


def added_contents(kind: str, length: int) -> bytes:
    if kind == "random":  # what LZ4 can hardly compress, the same in every build
        return random.Random(28).randbytes(length)
    return bytes((i * 7 + (i >> 12)) & 0xff for i in range(length))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--added", type=lambda text: int(text, 0), default=10 << 20)
    parser.add_argument("--contents", choices=("pattern", "random"), default="pattern")
    parser.add_argument("--uninitialised", type=lambda text: int(text, 0), default=0)
    parser.add_argument("directory", type=Path)
    arguments = parser.parse_args()

    unpacked = unpack(arguments.directory)
    phoff = struct.unpack_from("<Q", unpacked, 0x20)[0]
    phnum = struct.unpack_from("<H", unpacked, 0x38)[0]
    last = max((phoff + i * 56 for i in range(phnum)
                if struct.unpack_from("<I", unpacked, phoff + i * 56)[0] == PT_LOAD),
               key=lambda header: struct.unpack_from("<Q", unpacked, header + 0x18)[0])
    offset, _, paddr, file_size, memory_size = struct.unpack_from("<QQQQQ", unpacked, last + 8)
    added = added_contents(arguments.contents, arguments.added)
    # With added bytes the segment's memory image beyond its file bytes must stay zero, then the
    # added bytes follow.
    file_bytes = bytes(memory_size - file_size) + added if added else b""
    end = offset + file_size
    unpacked[end:end] = file_bytes
    grown_memory = memory_size + len(added) + arguments.uninitialised
    struct.pack_into("<QQ", unpacked, last + 0x20, file_size + len(file_bytes), grown_memory)
    footprint = (paddr - LINK_ADDRESS + grown_memory + 0xfff) & ~0xfff
    # The packer makes the relocatable span the whole memory image, as for any kernel.
    repack(arguments.directory, unpacked,
           {"KERNEL_MEMORY_FOOTPRINT": footprint, "KERNEL_RELOCATION_SPAN": footprint})
    (arguments.directory / "lengthened.txt").write_text(
        f"{paddr - LINK_ADDRESS + memory_size:#x} {len(added):#x} {zlib.crc32(added):#x}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
