#!/usr/bin/env python3
"""Boots on 64-bit UEFI firmware (OVMF x64): `efi_boot_test.py CASE --image ... [--probe ...]`
runs one case and checks what the firmware console and the test kernel report (format:
testkernel/REPORT.md). `--list` prints the case names for CTest."""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402

REMOVABLE_MEDIA_PATH = "EFI/BOOT/BOOTX64.EFI"
PROBE_DONE = 0x31  # tests/boot/efi_apps/common/emulator_exit.h
TIME_LIMIT = 60


def boot_from_fat_drive(application: Path, **options) -> run_boot.BootResult:
    return run_boot.boot(firmware="ovmf64", fat_files={REMOVABLE_MEDIA_PATH: application},
                         time_limit=TIME_LIMIT, **options)


def probe(arguments: argparse.Namespace) -> None:
    """Our call layer, messages and formatter against the real firmware: the probe prints
    through the firmware console and looks up the ACPI 2.0 table by its GUID."""
    result = boot_from_fat_drive(Path(arguments.probe))
    expect(result.exit_code == PROBE_DONE, "the probe did not run to its end", result)
    expect(re.search(r"^firmware_probe=start$", result.log, re.MULTILINE) is not None,
           "the probe's first line is missing", result)


CASES = {"probe": probe}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--probe", help="firmware_probe.efi")


if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0], add_arguments))
