#!/usr/bin/env python3
"""Rewrites a packed payload (and its build constants) so that the kernel's first load segment
claims 4 KiB alignment: the loader must refuse it. The packer itself refuses such kernels, so
the build makes this variant from a sound payload.

    misalign_payload.py <payload directory>
"""

import struct
import subprocess
import sys
from pathlib import Path

LEGACY_MAGIC = 0x184C2102
PT_LOAD = 1


def main() -> int:
    directory = Path(sys.argv[1])
    packed_path = directory / "packed_kernel.bin"
    packed = packed_path.read_bytes()
    frame, total = packed[:-4], struct.unpack("<I", packed[-4:])[0]
    unpacked = bytearray(subprocess.run(["lz4", "-d", "-c"], input=frame, capture_output=True,
                                        check=True).stdout)
    if len(unpacked) != total:
        raise SystemExit("misalign_payload: the payload does not decode to its total")
    phoff = struct.unpack_from("<Q", unpacked, 0x20)[0]
    phnum = struct.unpack_from("<H", unpacked, 0x38)[0]
    for index in range(phnum):
        header = phoff + index * 56
        if struct.unpack_from("<I", unpacked, header)[0] == PT_LOAD:
            struct.pack_into("<Q", unpacked, header + 0x30, 0x1000)
            break
    frame = subprocess.run(["lz4", "-l", "-9", "-c"], input=bytes(unpacked), capture_output=True,
                           check=True).stdout
    packed = frame + struct.pack("<I", total)
    packed_path.write_bytes(packed)
    constants = directory / "build_constants.inc"
    lines = [f".set PACKED_KERNEL_LENGTH, {len(packed):#x}" if line.startswith(
        ".set PACKED_KERNEL_LENGTH") else line for line in constants.read_text().splitlines()]
    constants.write_text("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
