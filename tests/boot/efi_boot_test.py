#!/usr/bin/env python3
"""Boots on 64-bit UEFI firmware (OVMF x64): `efi_boot_test.py CASE --image ... [--probe ...]`
runs one case and checks what the firmware console and the test kernel report (format:
testkernel/REPORT.md). `--list` prints the case names for CTest."""

from __future__ import annotations

import argparse
import re
import struct
import sys
import tempfile
import uuid
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import (  # noqa: E402
    KERNEL_LINK_VIRTUAL, KERNEL_PASS, RANDOMISED_FLAG, MiB, expect_kernel_ran, make_variant, number,
    usable_regions)
from planted_memory_boot_test import symbol_values  # noqa: E402

REMOVABLE_MEDIA_PATH = "EFI/BOOT/BOOTX64.EFI"
PROBE_DONE = 0x31  # tests/boot/efi_apps/common/emulator_exit.h
PROBE_PAGES_LIMIT = 0x7FFFFFFF  # tests/boot/efi_apps/firmware_probe
TIME_LIMIT = 60


def boot_from_fat_drive(application: Path, **options) -> run_boot.BootResult:
    return run_boot.boot(firmware="ovmf64", fat_files={REMOVABLE_MEDIA_PATH: application},
                         time_limit=TIME_LIMIT, **options)


def probe(arguments: argparse.Namespace) -> None:
    """Our call layer, messages and formatter against the real firmware: the probe prints
    through the firmware console and looks up the ACPI 2.0 table by its GUID."""
    # With 3 GiB the firmware's memory reaches beyond the probe's allocation limit of 2 GiB.
    result = boot_from_fat_drive(Path(arguments.probe), memory="3G")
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
    expect(result.report.get("firmware_probe.absent_table") == "0x0",
           "a table the firmware lacks was found", result)
    status, image_base = result.report.get("firmware_probe.loaded_image", "?,0").split(",")
    expect(status == "0x0" and int(image_base, 16) % 4096 == 0 and int(image_base, 16) != 0,
           "HandleProtocol did not give the probe's loaded image", result)
    status, pages = result.report.get("firmware_probe.pages_below", "?,0").split(",")
    expect(status == "0x0" and int(pages, 16) % 4096 == 0
           and int(pages, 16) + 2 * 4096 <= PROBE_PAGES_LIMIT + 1,
           "5000 bytes below the limit are not two pages at or below it", result)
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
    result = boot_planted(arguments,
                          "entry=64\nload_address=0x1000000\ncommand_line=console=ttyS0\n")
    expected = {"text_page": "present", "text_page_size": "0x200000", "text_page_writable": "yes",
                "text_page_executable": "yes"}
    for key, value in expected.items():
        expect(result.report.get(key) == value, f"expected {key}={value}", result)


# Roads into the image on OVMF x64, each asserting on the test kernel's report.
EFI_DESCRIPTOR_SIZE = 48
PE_LOADER_KIND = 0x21  # written by the PE entry
QEMU_LOADER_KIND = 0xB0  # QEMU's -kernel fills the setup header on the hand-over fallback
LAUNCHER_LOADER_KIND = 0xFF  # tests/boot/efi_apps/x64_launcher
LAUNCHER_RECORD = "0x99,0x8"
LAUNCHER_PRESET_SECURE_BOOT = 0x3
LAUNCHER_FAILED = 0x32
GARBAGE_RECORD_ADDRESS = 0x0000DEADBEEF0000
SETUP_LIST_CUT = ("EFI stub: WARNING: Setup record list cannot be followed; ignoring the records "
                  "after the last one within reach")
AMI_DEBUG = "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR"
HUGEPAGES_INFO = ("EFI stub: hugepages= detected on the kernel command line"
                  " - disabling physical KASLR")
ALL_KASLR_NOTES = re.compile(r"^EFI stub: .*disabling physical KASLR$", re.MULTILINE)
SHELL_IMAGE = "bootimage.efi"
# Larger than the guest's free memory (the boot runs with SMALL_MEMORY), below the 1 GiB the
# virtual-base formula is made for.
OVERSIZED_FOOTPRINT = 0x30000000
SMALL_MEMORY = "512M"


def expect_uefi_kernel(result: run_boot.BootResult, command_line: str | None,
                       loader_kind: int) -> None:
    """The kernel ran after the stub left boot services, with what the stub hands over (and the
    command line, unless it is None)."""
    expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)
    report = result.report
    expected_words = {"long_mode": "yes", "paging_levels": "4", "interrupts": "disabled",
                      "efi_signature": "EL64", "efi_descriptor_version": "0x1",
                      "efi_descriptor_size": f"{EFI_DESCRIPTOR_SIZE:#x}",
                      "alternative_memory_kib": "32768", "text_page": "present",
                      "text_page_executable": "yes", "boot_loader_kind": f"{loader_kind:#x}"}
    if command_line is not None:
        expected_words["command_line"] = command_line
    for key, value in expected_words.items():
        expect(report.get(key) == value, f"expected {key}={value}", result)
    map_size = number(result, "efi_memory_map_size")
    expect(number(result, "efi_memory_map") != 0 and map_size > 0
           and map_size % EFI_DESCRIPTOR_SIZE == 0,
           "the EFI memory map is not a whole number of descriptors", result)
    expect(number(result, "efi_system_table") != 0, "no system table handed over", result)
    expect(int(report.get("memory_map_count", "0")) > 0, "no E820 table", result)
    tables = [value for key, value in result.report_lines if key.startswith("efi_config_table.")]
    expect(any(value.startswith(ACPI_20_GUID + ",") for value in tables),
           "the kernel did not find the ACPI 2.0 table through the system table", result)
    physical = number(result, "physical_base")
    expect(physical % (2 * MiB) == 0 and physical >= 16 * MiB,
           "the kernel is not 2 MiB-aligned at or above 16 MiB", result)
    expect(any(start <= physical < end for start, end in usable_regions(result)),
           "the kernel's pages are not usable memory in the E820 table", result)
    expect(number(result, "entry_address") == physical + 0x40, "entered beside its ELF entry",
           result)


def expect_randomised_flags(result: run_boot.BootResult) -> None:
    expect(number(result, "boot_load_flags") & RANDOMISED_FLAG != 0,
           "boot_load_flags does not say randomised", result)
    expect(report_virtual_base_in_range(result), "virtual base outside the kernel's 1 GiB", result)


def report_virtual_base_in_range(result: run_boot.BootResult) -> bool:
    offset = number(result, "virtual_base") - KERNEL_LINK_VIRTUAL
    return 0 <= offset < (1 << 30) and offset % (2 * MiB) == 0


def boot_kernel_option(image: Path, append: str, **options) -> run_boot.BootResult:
    return run_boot.boot(firmware="ovmf64", kernel=image, append=append, time_limit=TIME_LIMIT,
                         **options)


def launcher_files(arguments: argparse.Namespace, settings: str, image: Path | None = None):
    return {REMOVABLE_MEDIA_PATH: Path(arguments.launcher),
            "bootimage": image or Path(arguments.image), "launcher.cfg": settings}


def boot_launcher(arguments: argparse.Namespace, settings: str) -> run_boot.BootResult:
    return run_boot.boot(firmware="ovmf64", fat_files=launcher_files(arguments, settings),
                         time_limit=TIME_LIMIT)


def pe_kernel_option(arguments: argparse.Namespace) -> None:
    """QEMU's -kernel: the firmware loads the PE image and the load options carry -append.
    The kernel reads the firmware's ACPI 2.0 table, the root pointer, through the system table."""
    line = f"console=ttyS0 marker=pe testkernel.efi_table={ACPI_20_GUID},0x8"
    result = boot_kernel_option(Path(arguments.image), line)
    expect_uefi_kernel(result, line, PE_LOADER_KIND)
    expect_randomised_flags(result)
    expect(result.report.get(f"efi_table.{ACPI_20_GUID}") == b"RSD PTR ".hex(),
           "the ACPI 2.0 table the system table names is not the root pointer", result)


def pe_removable_media(arguments: argparse.Namespace) -> None:
    """EFI/BOOT/BOOTX64.EFI of a FAT drive: no load options, an empty command line."""
    result = boot_from_fat_drive(Path(arguments.image))
    expect_uefi_kernel(result, "", PE_LOADER_KIND)


def pe_shell_load_options(arguments: argparse.Namespace) -> None:
    """The firmware shell's startup.nsh starts the image with arguments: its load options."""
    result = run_boot.boot(firmware="ovmf64", fat_files={SHELL_IMAGE: Path(arguments.image)},
                           startup_nsh=f"fs0:\\{SHELL_IMAGE} console=ttyS0 marker=shell\r\n",
                           time_limit=TIME_LIMIT)
    # The shell passes its whole command, the image's path included (the report escapes "\\").
    expect_uefi_kernel(result, f"fs0:\\x5c{SHELL_IMAGE} console=ttyS0 marker=shell",
                       PE_LOADER_KIND)


def handover_launcher(arguments: argparse.Namespace) -> None:
    """Our x64 launcher calls handover_entry_64 with a boot page of its own: the page, its
    setup record and its secure_boot_state reach the kernel."""
    line = "console=ttyS0 marker=handover"
    result = boot_launcher(arguments, f"command_line={line}\n"
                                      f"secure_boot_state={LAUNCHER_PRESET_SECURE_BOOT:#x}\n")
    expect_uefi_kernel(result, line, LAUNCHER_LOADER_KIND)
    report = result.report
    expect(report.get("boot_params") == report.get("x64_launcher_boot_page"),
           "the kernel did not get the launcher's boot page", result)
    expect(report.get("efi_system_table") == report.get("x64_launcher_system_table"),
           "the handed-over system table is not the one the kernel names", result)
    records = [value for key, value in result.report_lines if key.startswith("setup_record.")]
    expect(LAUNCHER_RECORD in records, "the launcher's setup record is lost", result)
    expect(number(result, "secure_boot_state") == LAUNCHER_PRESET_SECURE_BOOT,
           "the boot loader's secure_boot_state was overwritten", result)
    expect_randomised_flags(result)


def handover_garbage_setup_records(arguments: argparse.Namespace) -> None:
    """A boot page whose record list leads on to garbage, as a boot loader that did not clear its
    page leaves it: the stub warns before the exit and cuts the list behind the last record it
    can reach, so the kernel walks an ordinary list that still holds the launcher's record."""
    line = "console=ttyS0 marker=garbage_records"
    result = boot_launcher(arguments, f"command_line={line}\n"
                                      f"setup_record_next={GARBAGE_RECORD_ADDRESS:#x}\n")
    expect_uefi_kernel(result, line, LAUNCHER_LOADER_KIND)
    expect_setup_list_cut(result)


def expect_setup_list_cut(result: run_boot.BootResult) -> None:
    """The stub warned of a list it could not follow before the kernel ran, and the kernel's list
    ends in memory, with the launcher's record."""
    expect(SETUP_LIST_CUT in result.log.splitlines(), "the stub did not warn of the list", result)
    expect(result.log.index(SETUP_LIST_CUT) < result.log.index("testkernel=start"),
           "the warning came after the kernel started", result)
    records = [value for key, value in result.report_lines if key.startswith("setup_record.")]
    expect(LAUNCHER_RECORD in records and "unmapped" not in records,
           "the kernel's list lost the launcher's record or leads out of memory", result)


def handover_dirty_uninitialised_data(arguments: argparse.Namespace) -> None:
    """handover_entry_64 with the image's uninitialised data full of what a boot loader may leave
    there (the launcher places the image itself): the entry clears it before the stub runs."""
    symbols = symbol_values(Path(arguments.loader_elf), arguments.nm)
    start = symbols["loader_uninitialised_data"] - symbols["protected_mode_entry"]
    length = symbols["loader_uninitialised_data_end"] - symbols["loader_uninitialised_data"]
    line = "console=ttyS0 marker=dirty_data"
    result = boot_launcher(arguments, f"command_line={line}\nfill={start:#x},{length:#x}\n")
    expect_uefi_kernel(result, line, LAUNCHER_LOADER_KIND)
    expect_randomised_flags(result)


def handover_without_command_line(arguments: argparse.Namespace) -> None:
    """A boot page without a command line (address 0) is handed over as it is."""
    result = boot_launcher(arguments, "")
    expect_uefi_kernel(result, None, LAUNCHER_LOADER_KIND)
    expect(result.report.get("command_line_address") == "0x0" and "command_line" not in
           result.report, "a command line appeared", result)


def broken_pe_signature(image: Path, directory: Path) -> Path:
    data = bytearray(image.read_bytes())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    data[pe:pe + 4] = b"XE\0\0"
    path = directory / "bootimage-no-pe"
    path.write_bytes(bytes(data))
    return path


def handover_firmware_fallback(arguments: argparse.Namespace) -> None:
    """An image the firmware cannot load as PE: QEMU's -kernel falls back to handover_entry_64
    with a boot page it filled itself."""
    line = "console=ttyS0 marker=fallback"
    with tempfile.TemporaryDirectory(prefix="efi-variant-") as directory:
        result = boot_kernel_option(broken_pe_signature(Path(arguments.image), Path(directory)),
                                    line)
    expect_uefi_kernel(result, line, QEMU_LOADER_KIND)


def nokaslr_fixed_placement(arguments: argparse.Namespace) -> None:
    """With "nokaslr" two boots put the kernel at the same first fitting slot, at the link-time
    virtual base, without the randomised flag."""
    line = "console=ttyS0 nokaslr"
    with ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(lambda _: boot_kernel_option(Path(arguments.image), line),
                                range(2)))
    for result in results:
        expect_uefi_kernel(result, line, PE_LOADER_KIND)
        expect(number(result, "virtual_base") == KERNEL_LINK_VIRTUAL,
               "expected the link-time virtual base", result)
        expect(number(result, "boot_load_flags") & RANDOMISED_FLAG == 0,
               "boot_load_flags says randomised", result)
        expect(ALL_KASLR_NOTES.search(result.log) is None, "a KASLR note with nokaslr", result)
    expect(results[0].report.get("physical_base") == results[1].report.get("physical_base"),
           "two boots with nokaslr placed the kernel differently", results[1])


def beside_nokaslr(start: Callable[[str], run_boot.BootResult],
                   line: str) -> run_boot.BootResult:
    """Boots `line` and, at the same time, the same road with "nokaslr" only; checks that the
    first boot's kernel lies where nokaslr puts it, the first fitting slot."""
    fixed_line = "console=ttyS0 nokaslr"
    with ThreadPoolExecutor(max_workers=2) as pool:
        result, fixed = pool.map(start, [line, fixed_line])
    expect(fixed.exit_code == KERNEL_PASS and fixed.report.get("command_line") == fixed_line,
           "the boot with nokaslr beside it failed", fixed)
    expect(result.report.get("physical_base") == fixed.report.get("physical_base"),
           f"the physical choice was not fixed: nokaslr places the kernel at "
           f"{fixed.report.get('physical_base')}", result)
    return result


def memory_option_information(quiet: bool) -> Callable[[argparse.Namespace], None]:
    """A memory option switches physical randomisation off with a level-6 message, which
    "quiet" silences; the virtual base stays random."""
    def run(arguments: argparse.Namespace) -> None:
        line = "console=ttyS0 hugepages=1" + (" quiet" if quiet else "")
        result = beside_nokaslr(lambda text: boot_kernel_option(Path(arguments.image), text), line)
        expect_uefi_kernel(result, line, PE_LOADER_KIND)
        expect_randomised_flags(result)
        shown = re.search(f"^{re.escape(HUGEPAGES_INFO)}$", result.log, re.MULTILINE) is not None
        expect(shown != quiet, "the information message " + ("shows despite quiet" if quiet
                                                             else "is missing"), result)
    return run


def old_firmware(debug: bool, revision: int | None = None) -> Callable[[argparse.Namespace], None]:
    """The launcher hands over a system table that claims AMI firmware, of revision 2.0 unless
    `revision` says otherwise. Up to 2.0 the physical choice is fixed, the virtual base still
    random; only "efi=debug" shows why, and the AMI note stands alone beside a memory option. A
    later revision is not old AMI firmware: the memory option's note shows instead."""
    def run(arguments: argparse.Namespace) -> None:
        line = "console=ttyS0 hugepages=1" + (" efi=debug" if debug else "")
        settings = "firmware_vendor=ami\n"
        if revision is not None:
            settings += f"firmware_revision={revision:#x}\n"
        expected_notes = [AMI_DEBUG] if debug else []
        if revision is not None and revision > 0x20000:
            expected_notes = [HUGEPAGES_INFO]
        result = beside_nokaslr(
            lambda text: boot_launcher(arguments, f"command_line={text}\n{settings}"), line)
        expect_uefi_kernel(result, line, LAUNCHER_LOADER_KIND)
        handed = result.report.get("x64_launcher_system_table")
        expect(result.report.get("efi_system_table") == handed,
               "the kernel was not handed the patched copy of the system table", result)
        expect_randomised_flags(result)
        notes = ALL_KASLR_NOTES.findall(result.log)
        expect(notes == expected_notes, f"expected the notes {expected_notes}, not {notes}",
               result)
    return run


def expect_stub_failure(result: run_boot.BootResult, messages: list[str], status: str) -> None:
    lines = [line for line in result.log.splitlines() if line.startswith("EFI stub: ")]
    expect(lines[-len(messages):] == messages, f"expected the messages {messages}", result)
    expect(re.search(rf"^BdsDxe: failed to start .*: {status}$", result.log, re.MULTILINE)
           is not None, f"the firmware did not report {status}", result)
    expect("testkernel=start" not in result.log, "the kernel ran", result)


def oversized_footprint(arguments: argparse.Namespace, directory: Path) -> Path:
    symbols = symbol_values(Path(arguments.loader_elf), arguments.nm)
    data = bytearray(Path(arguments.image).read_bytes())
    header = data[0x1F1]
    struct.pack_into("<Q", data, (header + 1) * 512 + symbols["kernel_memory_footprint"],
                     OVERSIZED_FOOTPRINT)
    path = directory / "bootimage-oversized"
    path.write_bytes(bytes(data))
    return path


def no_memory_for_kernel(arguments: argparse.Namespace) -> None:
    """A kernel that needs more than the free memory: no slot, the image returns the
    allocation's status."""
    with tempfile.TemporaryDirectory(prefix="efi-variant-") as directory:
        result = boot_from_fat_drive(oversized_footprint(arguments, Path(directory)),
                                     memory=SMALL_MEMORY)
    expect_stub_failure(result, ["EFI stub: ERROR: Failed to decompress kernel",
                                 "EFI stub: ERROR: efi_stub_entry() failed!"], "Out of Resources")


def quiet_keeps_errors(arguments: argparse.Namespace) -> None:
    """Errors still show with "quiet": the same failure on the launcher's hand-over, where Exit
    ends the launcher with the status."""
    with tempfile.TemporaryDirectory(prefix="efi-variant-") as directory:
        image = oversized_footprint(arguments, Path(directory))
        result = run_boot.boot(
            firmware="ovmf64", memory=SMALL_MEMORY, time_limit=TIME_LIMIT,
            fat_files=launcher_files(arguments, "command_line=console=ttyS0 quiet\n", image))
    expect_stub_failure(result, ["EFI stub: ERROR: Failed to decompress kernel",
                                 "EFI stub: ERROR: efi_stub_entry() failed!"], "Out of Resources")
    expect("x64_launcher_returned" not in result.log, "the hand-over returned", result)


def damaged_payload(arguments: argparse.Namespace) -> None:
    """A payload the decoder refuses: the decoder's warning, then the image returns
    EFI_LOAD_ERROR."""
    with tempfile.TemporaryDirectory(prefix="efi-variant-") as directory:
        result = boot_from_fat_drive(make_variant(Path(arguments.image), "bad_magic",
                                                  Path(directory)))
    failure = ["EFI stub: ERROR: Failed to decompress kernel",
               "EFI stub: ERROR: efi_stub_entry() failed!"]
    expect_stub_failure(result, failure, "Load Error")
    warnings = [line for line in result.log.splitlines()
                if line.startswith("EFI stub: WARNING: Decompression failed: ")]
    expect(len(warnings) == 1, "expected the decoder's warning", result)


NOT_ELF_MESSAGES = ["EFI stub: ERROR: Kernel is not a valid ELF file",
                    "EFI stub: ERROR: Failed to decompress kernel",
                    "EFI stub: ERROR: efi_stub_entry() failed!"]


def damaged_kernel(handover: bool) -> Callable[[argparse.Namespace], None]:
    """A payload that decodes to no ELF kernel, on the PE road or the launcher's hand-over: the
    stub says so (no loader console is up on these roads) and returns EFI_LOAD_ERROR to the
    firmware, rather than halting without a word."""
    def run(arguments: argparse.Namespace) -> None:
        with tempfile.TemporaryDirectory(prefix="efi-variant-") as directory:
            image = make_variant(Path(arguments.image), "not_elf", Path(directory))
            if handover:
                result = run_boot.boot(
                    firmware="ovmf64", time_limit=TIME_LIMIT,
                    fat_files=launcher_files(arguments, "command_line=console=ttyS0\n", image))
            else:
                result = boot_from_fat_drive(image)
        expect_stub_failure(result, NOT_ELF_MESSAGES, "Load Error")
        expect("System halted" not in result.log, "the loader's fatal path ran", result)
    return run


CASES = {
    "probe": probe,
    "pe_kernel_option": pe_kernel_option,
    "pe_removable_media": pe_removable_media,
    "pe_shell_load_options": pe_shell_load_options,
    "handover_launcher": handover_launcher,
    "handover_without_command_line": handover_without_command_line,
    "handover_garbage_setup_records": handover_garbage_setup_records,
    "handover_dirty_uninitialised_data": handover_dirty_uninitialised_data,
    "handover_firmware_fallback": handover_firmware_fallback,
    "nokaslr_fixed_placement": nokaslr_fixed_placement,
    "memory_option_information": memory_option_information(quiet=False),
    "quiet_silences_information": memory_option_information(quiet=True),
    "old_firmware_debug": old_firmware(debug=True),
    "old_firmware_without_debug": old_firmware(debug=False),
    "newer_ami_firmware": old_firmware(debug=True, revision=0x20001),
    "no_memory_for_kernel": no_memory_for_kernel,
    "quiet_keeps_errors": quiet_keeps_errors,
    "damaged_payload": damaged_payload,
    "damaged_kernel_pe": damaged_kernel(handover=False),
    "damaged_kernel_handover": damaged_kernel(handover=True),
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
    parser.add_argument("--launcher", help="x64_launcher.efi")
    parser.add_argument("--loader-elf", help="the linked loader, for the build's constants")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--testloader", default=str(run_boot.DEFAULT_TESTLOADER))


if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0], add_arguments))
