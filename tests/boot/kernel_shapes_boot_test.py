#!/usr/bin/env python3
"""Boots kernels shaped like real ones (lengthen_payload.py): longer than one LZ4 block, with MiBs
of uninitialised data, or poorly compressible, on every road the build's buffer sizing matters
to, with "nokaslr" (the kernel unpacked at the start of the boot loader's buffer, over the
payload) and randomised. The kernel's own checks must pass, and the CRC-32 it reports of its added
bytes, wherever it was placed, must be theirs.
`kernel_shapes_boot_test.py CASE --testloader ... --long-image ... ...` runs one case; `--list`
prints the case names for CTest."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import (  # noqa: E402
    KERNEL_LINK_PHYSICAL, KERNEL_LINK_VIRTUAL, KERNEL_PASS, RANDOMISED_FLAG)


# The image variants; each comes with --<shape>-image and --<shape>-added (lengthened.txt).
SHAPES = (
    "long",  # 10 MiB of a compressible pattern: later blocks decoded straight to their places
    "uninitialised",  # 4 MiB of .bss beyond the file bytes, where the build puts the loader's copy
    # 10 MiB that LZ4 can hardly compress, then 4 MiB of .bss: the payload starts soon after the
    # first block's output.
    "poorly_compressible",
)

Road = Callable[[argparse.Namespace, Path, str], run_boot.BootResult]


def testloader_road(entry: str) -> Road:
    def start(arguments: argparse.Namespace, image: Path, command_line: str) -> run_boot.BootResult:
        return run_boot.boot_testloader(f"entry={entry}\ncommand_line={command_line}\n",
                                        image=image, testloader=Path(arguments.testloader))
    return start


def firmware_road(firmware: str) -> Road:
    def start(_arguments: argparse.Namespace, image: Path, command_line: str) -> run_boot.BootResult:
        return run_boot.boot(kernel=image, firmware=firmware, append=command_line)
    return start


ROADS = {
    "setup": firmware_road("seabios"),  # SeaBIOS -kernel: 16-bit setup, then the 32-bit entry
    "entry32": testloader_road("32"),
    "entry64": testloader_road("64"),
    "ovmf64": firmware_road("ovmf64"),  # OVMF x64 -kernel: the PE entry
}


def added_bytes(arguments: argparse.Namespace, shape: str) -> tuple[int, int, int]:
    """Offset from the kernel's base, length and CRC-32 of the bytes the filter added."""
    offset, length, crc = Path(getattr(arguments, f"{shape}_added")).read_text().split()
    return int(offset, 16), int(length, 16), int(crc, 16)


def boots(shape_name: str, road_name: str, randomised: bool) -> Callable[[argparse.Namespace], None]:
    road = ROADS[road_name]

    def case(arguments: argparse.Namespace) -> None:
        offset, length, crc = added_bytes(arguments, shape_name)
        command_line = "console=ttyS0" + ("" if randomised else " nokaslr")
        if length:
            command_line += f" testkernel.image_crc={offset:#x},{length:#x}"
        result = road(arguments, Path(getattr(arguments, f"{shape_name}_image")), command_line)
        expect(result.exit_code == KERNEL_PASS, "the kernel's checks did not pass", result)
        expect(result.report.get("command_line") == command_line, "the command line changed",
               result)
        # A randomised virtual base may be the link address too (one slot in some hundreds), so
        # the loader's own flag tells a randomised boot; the kernel checks its relocated fields.
        flagged = int(result.report.get("boot_load_flags", "0"), 0) & RANDOMISED_FLAG != 0
        expect(flagged == randomised, "boot_load_flags does not say how the kernel was placed",
               result)
        if not randomised:
            expect(result.report.get("virtual_base") == f"{KERNEL_LINK_VIRTUAL:#x}",
                   "with nokaslr the kernel should run at its link address", result)
        if length:
            expect(result.report.get(f"image_crc.{offset:#x}") == f"{crc:#x}",
                   "the added bytes are not where the loader should have placed them", result)
        if road_name == "setup" and not randomised:
            expect(result.report.get("physical_base") == f"{KERNEL_LINK_PHYSICAL:#x}",
                   "SeaBIOS with nokaslr should put the kernel at its link address", result)

    return case


CASES = {
    f"{shape}.{road}.{'randomised' if randomised else 'nokaslr'}": boots(shape, road, randomised)
    for shape in SHAPES for road in ROADS for randomised in (False, True)
    if shape != "long" or road == "setup"
}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    required = "--list" not in sys.argv
    parser.add_argument("--testloader", required=required)
    for shape in SHAPES:
        for kind in ("image", "added"):
            parser.add_argument(f"--{shape.replace('_', '-')}-{kind}", dest=f"{shape}_{kind}",
                                required=required)

if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0], add_arguments))
