#!/usr/bin/env python3
"""Boots on 32-bit UEFI firmware (OVMF ia32), where the 64-bit stub runs in mixed mode:
`efi_ia32_boot_test.py CASE --image ... --launcher ... --loader-elf ...` runs one case and checks
what the firmware console and the test kernel report (format: testkernel/REPORT.md). `--list`
prints the case names for CTest.

Two roads: the firmware's own `-kernel`, which uses the 32-bit hand-over (it refuses an x64 PE),
and our IA32 launcher (tests/boot/efi_apps/ia32_launcher), which places the image where the
case says and calls the 32-bit entry named in its compatibility table."""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402

TIME_LIMIT = 90
LAUNCHER_PATH = "EFI/BOOT/BOOTIA32.EFI"
EFI_UNSUPPORTED_32 = 0x80000003


def launch(arguments: argparse.Namespace, load_address: int, command_line: str | None = None,
           image: Path | None = None, **options) -> run_boot.BootResult:
    config = f"load_address={load_address:#x}\n"
    if command_line is not None:
        config += f"command_line={command_line}\n"
    files = {LAUNCHER_PATH: Path(arguments.launcher),
             "bootimage": image or Path(arguments.image), "launcher.cfg": config}
    return run_boot.boot(firmware="ovmf32", fat_files=files, time_limit=TIME_LIMIT, **options)


def launcher_refused_without_long_mode(arguments: argparse.Namespace) -> None:
    """A processor without long mode: image_entry_32 returns EFI_UNSUPPORTED to its caller."""
    result = launch(arguments, 0x3000000, cpu="qemu32")
    expect(f"ia32_launcher_returned={EFI_UNSUPPORTED_32:#010x}" in result.log,
           "the launcher did not get EFI_UNSUPPORTED back", result)
    expect(re.search(r"BdsDxe: failed to start .*: Unsupported", result.log) is not None,
           "the firmware did not report the status the launcher returned", result)
    expect("testkernel=start" not in result.log, "the kernel ran", result)


CASES = {
    "launcher_refused_without_long_mode": launcher_refused_without_long_mode,
}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--launcher", help="ia32_launcher.efi")
    parser.add_argument("--loader-elf")
    parser.add_argument("--nm", default="nm")


if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0], add_arguments))
