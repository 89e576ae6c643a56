#!/usr/bin/env python3
"""SEV detection on a processor without SEV: `sev_boot_test.py CASE --image ... --testloader ...
--launcher ... --ia32-launcher ...` boots every road on a CPU whose highest extended CPUID leaf
stops just short of the encryption leaf (0x8000001e) or reaches it without SEV in it
(0x8000001f), the two early exits of the detection. The kernel must run, with the boot page's
confidential_blob_address cleared to 0, also where the boot loader handed it over set. `--list`
prints the case names."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import KERNEL_PASS, expect_kernel_ran, page_word  # noqa: E402

CONFIDENTIAL_BLOB_ADDRESS = 0x13C
PLANTED_BLOB_ADDRESS = 0xDEADB000

CPUS = {
    "below_encryption_leaf": "qemu64,xlevel=0x8000001E",
    "encryption_leaf_without_sev": "qemu64,xlevel=0x8000001F",
}

Start = Callable[[argparse.Namespace, str], run_boot.BootResult]


def testloader_road(entry: int) -> Start:
    # The test loader hands over a page whose blob address is already set.
    scenario = (f"entry={entry}\ncommand_line=console=ttyS0\n"
                f"u32.{CONFIDENTIAL_BLOB_ADDRESS:#x}={PLANTED_BLOB_ADDRESS:#x}\n")
    return lambda arguments, cpu: run_boot.boot_testloader(
        scenario, image=Path(arguments.image), testloader=Path(arguments.testloader), cpu=cpu,
        time_limit=60)


def firmware_road(firmware: str) -> Start:
    return lambda arguments, cpu: run_boot.boot(
        kernel=Path(arguments.image), firmware=firmware, append="console=ttyS0", cpu=cpu,
        time_limit=60)


def launcher_road(arguments: argparse.Namespace, cpu: str) -> run_boot.BootResult:
    return run_boot.boot(
        firmware="ovmf64", cpu=cpu, time_limit=60,
        fat_files={"EFI/BOOT/BOOTX64.EFI": Path(arguments.launcher),
                   "bootimage": Path(arguments.image),
                   "launcher.cfg": "command_line=console=ttyS0\n"})


def compat_entry_road(arguments: argparse.Namespace, cpu: str) -> run_boot.BootResult:
    """Our IA32 launcher calls image_entry_32, which passes the 32-bit head in mixed mode."""
    return run_boot.boot(
        firmware="ovmf32", cpu=cpu, time_limit=90,
        fat_files={"EFI/BOOT/BOOTIA32.EFI": Path(arguments.ia32_launcher),
                   "bootimage": Path(arguments.image),
                   "launcher.cfg": "load_address=0x3000000\ncommand_line=console=ttyS0\n"})


# The UEFI roads enter the kernel with the firmware's descriptor tables.
PROTOCOL_ROADS = {"entry32", "entry64", "bios_setup"}
ROADS: dict[str, Start] = {
    "entry32": testloader_road(32),
    "entry64": testloader_road(64),
    "bios_setup": firmware_road("seabios"),
    "efi64_pe": firmware_road("ovmf64"),
    "efi64_handover": launcher_road,
    "efi32_handover": firmware_road("ovmf32"),
    "efi32_compat_entry": compat_entry_road,
}


def run_case(road: str, cpu: str, arguments: argparse.Namespace) -> None:
    result = ROADS[road](arguments, CPUS[cpu])
    if road in PROTOCOL_ROADS:
        expect_kernel_ran(result, None)
    else:
        expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)
    expect(page_word(result, CONFIDENTIAL_BLOB_ADDRESS) == 0,
           "confidential_blob_address was not cleared", result)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--testloader", default=str(run_boot.DEFAULT_TESTLOADER))
    parser.add_argument("--launcher", default="", help="x64_launcher.efi")
    parser.add_argument("--ia32-launcher", default="", help="ia32_launcher.efi")


if __name__ == "__main__":
    sys.exit(run_case_script(
        {f"{road}_{cpu}": (lambda arguments, road=road, cpu=cpu: run_case(road, cpu, arguments))
         for road in ROADS for cpu in CPUS},
        __doc__.splitlines()[0], add_arguments))
