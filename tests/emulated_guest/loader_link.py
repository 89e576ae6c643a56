"""What the rig needs of the linked loader: its symbols, the protected-mode image inside
`bootimage`, and the places where it executes an instruction that an SEV processor or its
hypervisor intercepts (found by disassembling the link, so every such instruction is hooked
exactly where it lies)."""

from __future__ import annotations

import argparse
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

SETUP_SECTORS_OFFSET = 0x1F1
SECTOR = 512

# Instructions that the simulated processor serves itself or turns into a #VC, and the loads of
# CR3, which the rig records.
INTERCEPTED = re.compile(
    r"\t(cpuid|in|out|ins[bwl]?|outs[bwl]?|rdmsr|wrmsr|rdtscp?|rdrand|vmgexit|pvalidate|"
    r"rmpadjust|hlt)\b|\tmov\s+%\w+,%cr3")


@dataclass
class LoaderLink:
    symbols: dict[str, int]
    # Image offsets of every intercepted instruction, as 64-bit or 32-bit code reads them:
    # the loader mixes both, and an offset that is no instruction start is never reached.
    intercepted_offsets: set[int]
    protected_mode_image: bytes
    # Image offset of post_copy_entry's jump to the kernel: where a boot is stopped and looked at.
    kernel_jump_offset: int

    def __getitem__(self, name: str) -> int:
        return self.symbols[name]


def read_symbols(elf: Path) -> dict[str, int]:
    output = subprocess.run(["nm", str(elf)], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in output.splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols[fields[2]] = int(fields[0], 16)
    return symbols


def intercepted_offsets(elf: Path) -> set[int]:
    offsets = set()
    for architecture in ("i386:x86-64", "i386"):
        listing = subprocess.run(
            ["objdump", "-d", "-m", architecture, "-j", ".head.text", "-j", ".text", str(elf)],
            check=True, capture_output=True, text=True).stdout
        for line in listing.splitlines():
            address, _, rest = line.partition(":")
            if INTERCEPTED.search(rest) and re.fullmatch(r"\s*[0-9a-f]+", address):
                offsets.add(int(address, 16))
    return offsets


def kernel_jump_offset(elf: Path, post_copy_entry: int) -> int:
    listing = subprocess.run(
        ["objdump", "-d", f"--start-address={post_copy_entry:#x}",
         f"--stop-address={post_copy_entry + 0x100:#x}", str(elf)],
        check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        if re.search(r"\tjmp\s+\*%rax", line):
            return int(line.split(":")[0], 16)
    raise SystemExit(f"{elf}: post_copy_entry jumps nowhere")


def protected_mode_image(bootimage: Path) -> bytes:
    data = bootimage.read_bytes()
    setup_sectors = data[SETUP_SECTORS_OFFSET] or 4
    return data[(setup_sectors + 1) * SECTOR:]


def load_link(loader_elf: Path, bootimage: Path) -> LoaderLink:
    symbols = read_symbols(loader_elf)
    link = LoaderLink(symbols, intercepted_offsets(loader_elf), protected_mode_image(bootimage),
                      kernel_jump_offset(loader_elf, symbols["post_copy_entry"]))
    # The symbols describe this image only when its code is the link's.
    head = subprocess.run(["objcopy", "-O", "binary", "-j", ".head.text", str(loader_elf),
                           "/dev/stdout"], check=True, capture_output=True).stdout
    if not link.protected_mode_image.startswith(head):
        raise SystemExit(f"{bootimage} does not hold the code of {loader_elf}")
    return link


def add_link_arguments(parser: argparse.ArgumentParser) -> None:
    """The build's files every emulated-guest script reads besides `--image`."""
    parser.add_argument("--loader-elf", required=True, help="the linked loader, for its symbols")
    parser.add_argument("--kernel-elf", default="", help="the kernel packed into the image")
