#!/usr/bin/env python3
"""Boots on 64-bit UEFI firmware (OVMF x64): `efi_boot_test.py CASE --image ... [--probe ...]`
runs one case and checks what the firmware console and the test kernel report (format:
testkernel/REPORT.md). `--list` prints the case names for CTest."""

from __future__ import annotations

import argparse
import re
import struct
import sys
import uuid
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import expect_kernel_ran  # noqa: E402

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
    lines = result.log.splitlines()
    start = lines.index("firmware_probe=start") if "firmware_probe=start" in lines else None
    expect(start is not None, "the probe's first line is missing", result)
    expect(lines[start + 1:start + 3] == [
        "EFI stub: firmware_probe: log_message at level 6",
        "firmware_probe.formatted=18446744073709551615,0x123456789abcdef0,-7  |,text"],
        "the levelled message or the formatted numbers differ", result)
    expect("filtered out" not in result.log, "a debug message passed the default level", result)
    acpi = result.report.get("firmware_probe.acpi_20_table", "0x0")
    expect(int(acpi, 16) != 0 and int(acpi, 16) % 4 == 0, "no ACPI 2.0 table found", result)
    expect(result.report.get("firmware_probe.acpi_20_signature") == "valid",
           "the ACPI 2.0 table is not the root pointer", result)
    expect(result.report.get("firmware_probe") == "end", "the probe did not finish", result)


# The kernel's reading of the firmware's tables, apart from the stub: our test boot loader plants
# a system table (as the payload of a setup record at a fixed address) and names it in the boot
# page's efi_boot_information, in the layout of either firmware width.
PLANTED_RECORD = 0x800000
PLANTED_TABLE = PLANTED_RECORD + 16  # after the setup record's header
SETUP_RECORD_KIND = 0x99
EFI_INFORMATION = 0x1C0  # boot page offsets of efi_boot_information's fields
EFI_SYSTEM_TABLE_LOW = 0x1C4
EFI_SYSTEM_TABLE_HIGH = 0x1D8
SYSTEM_TABLE_SIGNATURE = 0x5453595320494249  # "IBI SYST"
ACPI_20_GUID = "8868e871-e4f1-11d3-bc22-0080c73c8881"
DXE_SERVICES_GUID = "05ad34ba-6f02-4214-952e-4da0398e2bb9"
ABSENT_GUID = "00000000-0000-0000-0000-000000000001"
TABLE_BYTES = bytes(range(0xA0, 0xB8))


@dataclass(frozen=True)
class Width:
    signature: str
    system_table_size: int
    entry_count_at: int
    entries_at: int
    pointer: str  # struct format of a UINTN and a pointer


X64 = Width("EL64", 120, 104, 112, "<Q")
IA32 = Width("EL32", 72, 64, 68, "<I")


def planted_system_table(width: Width, signature: int = SYSTEM_TABLE_SIGNATURE) -> bytes:
    """A system table, its two configuration-table entries and the bytes the second points
    at, as they lie from PLANTED_TABLE on."""
    table = bytearray(width.system_table_size)
    entries_address = PLANTED_TABLE + len(table)
    entry_size = 16 + struct.calcsize(width.pointer)
    bytes_address = entries_address + 2 * entry_size
    struct.pack_into("<Q", table, 0, signature)
    struct.pack_into(width.pointer, table, width.entry_count_at, 2)
    struct.pack_into(width.pointer, table, width.entries_at, entries_address)
    entries = b""
    for guid, address in ((ACPI_20_GUID, 0xE0000), (DXE_SERVICES_GUID, bytes_address)):
        entries += uuid.UUID(guid).bytes_le + struct.pack(width.pointer, address)
    return bytes(table) + entries + TABLE_BYTES


# (A system table at 0 or beyond 4 GiB cannot be planted: the loader itself stops on it.)
def planted_scenario(width: Width, table: bytes, system_table: int = PLANTED_TABLE) -> str:
    command_line = (f"console=ttyS0 testkernel.efi_table={DXE_SERVICES_GUID},0x{len(TABLE_BYTES):x}"
                    f" testkernel.efi_table={ABSENT_GUID},0x10"
                    " testkernel.efi_table=not-a-guid,0x10")
    signature = struct.unpack("<I", width.signature.encode())[0]
    return (f"entry=64\nload_address=0x1000000\ncommand_line={command_line}\n"
            f"setup_record_address={PLANTED_RECORD:#x}\n"
            f"setup_record={SETUP_RECORD_KIND:#x}:{table.hex()}\n"
            f"u32.{EFI_INFORMATION:#x}={signature:#x}\n"
            f"u32.{EFI_SYSTEM_TABLE_LOW:#x}={system_table & 0xFFFFFFFF:#x}\n"
            f"u32.{EFI_SYSTEM_TABLE_HIGH:#x}={system_table >> 32:#x}\n")


def boot_planted(arguments: argparse.Namespace, scenario: str) -> run_boot.BootResult:
    result = run_boot.boot_testloader(scenario, image=Path(arguments.image),
                                      testloader=Path(arguments.testloader), time_limit=30)
    expect_kernel_ran(result, None)
    return result


def planted_tables(width: Width) -> Callable[[argparse.Namespace], None]:
    def run(arguments: argparse.Namespace) -> None:
        result = boot_planted(arguments, planted_scenario(width, planted_system_table(width)))
        entries_address = PLANTED_TABLE + width.system_table_size
        entry_size = 16 + struct.calcsize(width.pointer)
        expected = {
            "efi_signature": width.signature,
            "efi_config_table_count": "2",
            "efi_config_table.0": f"{ACPI_20_GUID},0xe0000",
            "efi_config_table.1": f"{DXE_SERVICES_GUID},{entries_address + 2 * entry_size:#x}",
            f"efi_table.{DXE_SERVICES_GUID}": TABLE_BYTES.hex(),
            f"efi_table.{ABSENT_GUID}": "absent",
            "efi_table.malformed": "not-a-guid,0x10",
        }
        for key, value in expected.items():
            expect(result.report.get(key) == value, f"expected {key}={value}", result)
        expect("efi_config_tables" not in result.report, "the tables were not found", result)
    return run


def unreadable_tables(why: str, scenario: str) -> Callable[[argparse.Namespace], None]:
    def run(arguments: argparse.Namespace) -> None:
        result = boot_planted(arguments, scenario)
        expect(result.report.get("efi_config_tables") == why, f"expected efi_config_tables={why}",
               result)
        expect(result.report.get("efi_config_table_count") == "0", "expected no tables listed",
               result)
        expect(result.report.get(f"efi_table.{DXE_SERVICES_GUID}") == "absent",
               "a named table must be absent when there are none", result)
    return run


def text_page_on_loader_map(arguments: argparse.Namespace) -> None:
    """The loader's identity map: 2 MiB pages, writable and executable."""
    result = boot_planted(arguments, "entry=64\nload_address=0x1000000\ncommand_line=console=ttyS0\n")
    expected = {"text_page": "present", "text_page_size": "0x200000", "text_page_writable": "yes",
                "text_page_executable": "yes"}
    for key, value in expected.items():
        expect(result.report.get(key) == value, f"expected {key}={value}", result)


CASES = {
    "probe": probe,
    "report_tables_x64": planted_tables(X64),
    "report_tables_ia32": planted_tables(IA32),
    "report_tables_bad_signature": unreadable_tables(
        "invalid_system_table",
        planted_scenario(X64, planted_system_table(X64, signature=SYSTEM_TABLE_SIGNATURE ^ 1))),
    "report_tables_no_signature": unreadable_tables(
        "none", planted_scenario(Width("\0\0\0\0", 120, 104, 112, "<Q"), b"")),
    "report_text_page": text_page_on_loader_map,
}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--probe", help="firmware_probe.efi")
    parser.add_argument("--testloader", default=str(run_boot.DEFAULT_TESTLOADER))


if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0], add_arguments))
