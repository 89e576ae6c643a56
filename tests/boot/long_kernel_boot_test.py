#!/usr/bin/env python3
"""Boots a kernel longer than one LZ4 block: the test kernel with 10 MiB more bytes in its last
load segment (lengthen_payload.py), so the loader decodes the blocks after the first straight to
their places. The kernel's own checks must pass, and the added bytes must be where they belong.
`long_kernel_boot_test.py CASE --long-image ... --lengthened ...` runs one case; `--list` prints
the case names for CTest."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import KERNEL_LINK_PHYSICAL, KERNEL_LINK_VIRTUAL, KERNEL_PASS  # noqa: E402


def added_bytes(arguments: argparse.Namespace) -> tuple[int, int, int]:
    """Offset from the kernel's base, length and CRC-32 of the bytes the filter added."""
    offset, length, crc = Path(arguments.lengthened).read_text().split()
    return int(offset, 16), int(length, 16), int(crc, 16)


def at_link_address(arguments: argparse.Namespace) -> None:
    offset, length, crc = added_bytes(arguments)
    added_at = KERNEL_LINK_PHYSICAL + offset
    result = run_boot.boot(kernel=Path(arguments.long_image),
                           append=f"nokaslr testkernel.crc={added_at:#x},{length:#x}")
    expect(result.exit_code == KERNEL_PASS, "the kernel's checks did not pass", result)
    expect(result.report.get("physical_base") == f"{KERNEL_LINK_PHYSICAL:#x}",
           "with nokaslr the kernel should run at its link address", result)
    expect(result.report.get(f"crc.{added_at:#x}") == f"{crc:#x}",
           "the added bytes are not where the loader should have placed them", result)


def randomised(arguments: argparse.Namespace) -> None:
    result = run_boot.boot(kernel=Path(arguments.long_image), append="earlyprintk=serial")
    expect(result.exit_code == KERNEL_PASS, "the kernel's checks did not pass", result)
    expect(result.report.get("virtual_base") != f"{KERNEL_LINK_VIRTUAL:#x}",
           "the kernel was not relocated, so its lists were not applied", result)


CASES = {"at_link_address": at_link_address, "randomised": randomised}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--long-image", required="--list" not in sys.argv)
    parser.add_argument("--lengthened", required="--list" not in sys.argv)


if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0], add_arguments))
