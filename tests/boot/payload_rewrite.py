"""Reading and rewriting the packed payload of a build's payload directory (packed_kernel.bin and
build_constants.inc), for the filters that make test variants of the image."""

import struct
import subprocess
from pathlib import Path


def unpack(directory: Path) -> bytearray:
    """The payload's unpacked bytes: the kernel's ELF image and its relocation lists."""
    packed = (directory / "packed_kernel.bin").read_bytes()
    frame, total = packed[:-4], struct.unpack("<I", packed[-4:])[0]
    unpacked = bytearray(subprocess.run(["lz4", "-d", "-c"], input=frame, capture_output=True,
                                        check=True).stdout)
    if len(unpacked) != total:
        raise SystemExit(f"{directory}: the payload does not decode to its total")
    return unpacked


def repack(directory: Path, unpacked: bytes, constants: dict[str, int] | None = None) -> None:
    """Packs `unpacked` as the payload (legacy frame and trailing total) and sets its lengths and
    the given constants in build_constants.inc."""
    frame = subprocess.run(["lz4", "-l", "-9", "-c"], input=bytes(unpacked), capture_output=True,
                           check=True).stdout
    packed = frame + struct.pack("<I", len(unpacked))
    (directory / "packed_kernel.bin").write_bytes(packed)
    replaced = {"PACKED_KERNEL_LENGTH": len(packed), "UNPACKED_KERNEL_LENGTH": len(unpacked),
                **(constants or {})}
    path = directory / "build_constants.inc"
    lines = []
    for line in path.read_text().splitlines():
        name = line.split()[1].rstrip(",")
        lines.append(f".set {name}, {replaced[name]:#x}" if name in replaced else line)
    path.write_text("\n".join(lines) + "\n")
