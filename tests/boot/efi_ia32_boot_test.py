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
import tempfile
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from efi_boot_test import GARBAGE_RECORD_ADDRESS, expect_setup_list_cut  # noqa: E402
from kernel_boot_test import KERNEL_PASS, MiB, make_variant, number  # noqa: E402
from planted_memory_boot_test import symbol_values  # noqa: E402

TIME_LIMIT = 90
LAUNCHER_PATH = "EFI/BOOT/BOOTIA32.EFI"
PROTECTED_MODE_FILE_OFFSET = 0x5000  # image offset 0 in the file, and in the placed PE image
LOADER_GDT_LIMIT = "0x2f"
IA32_DESCRIPTOR_SIZE = 0x30  # EFI_MEMORY_DESCRIPTOR on IA32 firmware, naturally aligned
LOADER_KIND_UEFI = 0x21  # boot_loader_kind of a page the PE entry builds
LOADER_KIND_LAUNCHER = 0xFF  # the launcher's own boot page on the hand-over
EFI_UNSUPPORTED_32 = 0x80000003
# Far more than the machine's memory; the kernel's allocation must fail.
OVERSIZED_FOOTPRINT = 0x3E000000
SMALL_MEMORY = "512M"
# A stub that gives up on the -kernel road waits for nothing: stop there, not at the time limit.
STUB_GAVE_UP = (r"ERROR: efi_stub_entry\(\) failed",)


def launch(arguments: argparse.Namespace, load_address: int, command_line: str | None = None,
           image: Path | None = None, settings: str = "", **options) -> run_boot.BootResult:
    config = f"load_address={load_address:#x}\n{settings}"
    if command_line is not None:
        config += f"command_line={command_line}\n"
    files = {LAUNCHER_PATH: Path(arguments.launcher),
             "bootimage": image or Path(arguments.image), "launcher.cfg": config}
    return run_boot.boot(firmware="ovmf32", fat_files=files, time_limit=TIME_LIMIT, **options)


def expect_mixed_mode_kernel(result: run_boot.BootResult, command_line: str) -> None:
    """The kernel ran on the stub's mixed-mode road and was handed the 32-bit firmware's facts."""
    expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)
    report = result.report
    for key, value in (("long_mode", "yes"), ("interrupts", "disabled"),
                       ("gdt_limit", LOADER_GDT_LIMIT), ("efi_signature", "EL32"),
                       ("command_line", command_line)):
        expect(report.get(key) == value, f"expected {key}={value}", result)
    expect(number(result, "efi_descriptor_size") == IA32_DESCRIPTOR_SIZE,
           "the memory map was not read with IA32 descriptors of 48 bytes", result)
    map_size = number(result, "efi_memory_map_size")
    expect(map_size > 0 and map_size % IA32_DESCRIPTOR_SIZE == 0,
           "the EFI memory map size is not a whole number of descriptors", result)
    for key in ("efi_system_table", "efi_memory_map"):
        expect(0 < number(result, key) < 1 << 32, f"{key} is not a 32-bit firmware address",
               result)
    physical = number(result, "physical_base")
    expect(16 * MiB <= physical < 1 << 32 and physical % (2 * MiB) == 0,
           "the kernel is not 2 MiB-aligned between 16 MiB and 4 GiB", result)
    expect(int(report.get("memory_map_count", "0")) > 0, "no E820 table was handed over", result)


def expect_run_in_place(result: run_boot.BootResult, arguments: argparse.Namespace,
                        image_offset_0: int) -> None:
    """The head ran the image where it lay and left the kernel on its early tables in the
    image's own page-table area: the GDT the kernel got is the image's, CR3 its table area."""
    symbols = symbol_values(Path(arguments.loader_elf), arguments.nm)
    base = symbols["protected_mode_entry"]
    gdt = image_offset_0 + symbols["loader_gdt_table"] - base
    expect(number(result, "gdt_base") == gdt, f"expected the image's own GDT at {gdt:#x}", result)
    tables = image_offset_0 + symbols["page_table_area"] - base
    expect(number(result, "cr3") == tables,
           f"expected CR3 at the image's own page-table area, {tables:#x}", result)


def handover_kernel(arguments: argparse.Namespace) -> None:
    """OVMF ia32 -kernel: the firmware calls handover_entry_32 with a boot page of its own, at a
    load address of its choosing (found from the GDT the kernel was given)."""
    line = "console=ttyS0 ia32_handover"
    result = run_boot.boot(firmware="ovmf32", kernel=Path(arguments.image), append=line,
                           time_limit=TIME_LIMIT, stop_on=STUB_GAVE_UP)
    expect_mixed_mode_kernel(result, line)
    symbols = symbol_values(Path(arguments.loader_elf), arguments.nm)
    image_offset_0 = number(result, "gdt_base") - symbols["loader_gdt_table"]
    expect(image_offset_0 % 0x1000 == 0, "the image does not start on a page", result)
    expect_run_in_place(result, arguments, image_offset_0)


def launched_kernel(load_address: int) -> Callable[[argparse.Namespace], None]:
    """image_entry_32 through the launcher at `load_address`: the image stays in place, and the
    head's page tables, which the kernel is entered on, lie in the image's own page-table area
    (not at 16 MiB when the image lies below it)."""
    def run(arguments: argparse.Namespace) -> None:
        line = f"console=ttyS0 ia32_launched={load_address:#x}"
        result = launch(arguments, load_address, line)
        expect_mixed_mode_kernel(result, line)
        expect(number(result, "boot_loader_kind") == LOADER_KIND_UEFI,
               "the PE entry did not build the boot page", result)
        expect_run_in_place(result, arguments, load_address + PROTECTED_MODE_FILE_OFFSET)
    return run


def launcher_handover_below_16mib(arguments: argparse.Namespace) -> None:
    """handover_entry_32 through the launcher, with the image below 16 MiB and its uninitialised
    data full of what a boot loader may leave there: the entry clears it, keeps the image in
    place with the head's tables in its own area, and hands the launcher's page to the stub."""
    symbols = symbol_values(Path(arguments.loader_elf), arguments.nm)
    start = symbols["loader_uninitialised_data"] - symbols["protected_mode_entry"]
    length = symbols["loader_uninitialised_data_end"] - symbols["loader_uninitialised_data"]
    load_address = 0x100000
    line = "console=ttyS0 ia32_handover_launched"
    result = launch(arguments, load_address, line,
                    settings=f"entry=handover\nfill={start:#x},{length:#x}\n")
    expect_mixed_mode_kernel(result, line)
    expect(number(result, "boot_loader_kind") == LOADER_KIND_LAUNCHER,
           "the stub did not keep the launcher's boot page", result)
    expect_run_in_place(result, arguments, load_address + PROTECTED_MODE_FILE_OFFSET)


def launcher_handover_garbage_setup_records(arguments: argparse.Namespace) -> None:
    """handover_entry_32 with a page whose record list leads on to garbage (the launcher's own
    record links there): the stub warns before the exit and cuts the list behind the record, so
    the kernel walks an ordinary list that still holds it."""
    line = "console=ttyS0 ia32_garbage_records"
    result = launch(arguments, 0x3000000, line,
                    settings=f"entry=handover\nsetup_record_next={GARBAGE_RECORD_ADDRESS:#x}\n")
    expect_mixed_mode_kernel(result, line)
    expect_setup_list_cut(result)


def launcher_refused_without_long_mode(arguments: argparse.Namespace) -> None:
    """A processor without long mode: image_entry_32 returns EFI_UNSUPPORTED to its caller."""
    result = launch(arguments, 0x3000000, cpu="qemu32")
    expect(f"ia32_launcher_returned={EFI_UNSUPPORTED_32:#010x}" in result.log,
           "the launcher did not get EFI_UNSUPPORTED back", result)
    expect(re.search(r"BdsDxe: failed to start .*: Unsupported", result.log) is not None,
           "the firmware did not report the status the launcher returned", result)
    expect("testkernel=start" not in result.log, "the kernel ran", result)


def launcher_kernel_too_large(arguments: argparse.Namespace) -> None:
    """A kernel whose memory footprint exceeds the machine's memory: the stub says so and ends
    the image through Exit, whose status the firmware reports."""
    symbols = symbol_values(Path(arguments.loader_elf), arguments.nm)
    field = (PROTECTED_MODE_FILE_OFFSET + symbols["kernel_memory_footprint"]
             - symbols["protected_mode_entry"])
    image = bytearray(Path(arguments.image).read_bytes())
    image[field:field + 8] = OVERSIZED_FOOTPRINT.to_bytes(8, "little")
    with tempfile.TemporaryDirectory(prefix="ia32-oversized-") as directory:
        oversized = Path(directory) / "bootimage"
        oversized.write_bytes(image)
        result = launch(arguments, 0x3000000, "console=ttyS0", image=oversized,
                        memory=SMALL_MEMORY)
    for message in ("EFI stub: ERROR: Failed to decompress kernel",
                    "EFI stub: ERROR: efi_stub_entry() failed!"):
        expect(message in result.log, f"the stub did not print {message!r}", result)
    expect(re.search(r"BdsDxe: failed to start .*: Out of Resources", result.log) is not None,
           "the firmware did not report EFI_OUT_OF_RESOURCES from the image", result)
    expect("testkernel=start" not in result.log, "the kernel ran", result)


def launcher_damaged_kernel(entry: str) -> Callable[[argparse.Namespace], None]:
    """A payload that decodes to no ELF kernel, through the compatibility entry or the 32-bit
    hand-over: the stub says so in mixed mode and ends the launcher through Exit with
    EFI_LOAD_ERROR, which the firmware reports."""
    def run(arguments: argparse.Namespace) -> None:
        with tempfile.TemporaryDirectory(prefix="ia32-damaged-") as directory:
            image = make_variant(Path(arguments.image), "not_elf", Path(directory))
            result = launch(arguments, 0x3000000, "console=ttyS0", image=image,
                            settings=f"entry={entry}\n")
        messages = [line for line in result.log.splitlines() if line.startswith("EFI stub: ")]
        expected = ["EFI stub: ERROR: Kernel is not a valid ELF file",
                    "EFI stub: ERROR: Failed to decompress kernel",
                    "EFI stub: ERROR: efi_stub_entry() failed!"]
        expect(messages[-3:] == expected, f"expected the messages {expected}", result)
        status_line = re.search(r"^BdsDxe: failed to start .*: Load Error$", result.log,
                                re.MULTILINE)
        expect(status_line is not None and status_line.start() > result.log.index(expected[-1]),
               "the firmware did not report EFI_LOAD_ERROR after the stub's messages", result)
        expect("testkernel=start" not in result.log, "the kernel ran", result)
    return run


CASES = {
    "handover_kernel": handover_kernel,
    "launcher_above_16mib": launched_kernel(0x3000000),
    "launcher_below_16mib": launched_kernel(0x100000),
    "launcher_handover_below_16mib": launcher_handover_below_16mib,
    "launcher_handover_garbage_setup_records": launcher_handover_garbage_setup_records,
    "launcher_refused_without_long_mode": launcher_refused_without_long_mode,
    "launcher_kernel_too_large": launcher_kernel_too_large,
    "launcher_damaged_kernel": launcher_damaged_kernel("compat"),
    "launcher_handover_damaged_kernel": launcher_damaged_kernel("handover"),
}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--launcher", help="ia32_launcher.efi")
    parser.add_argument("--loader-elf", default=str(run_boot.REPO_ROOT / "build" / "boot" / "image"
                                                    / "bootimage_loader.elf"))
    parser.add_argument("--nm", default="nm")


if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0], add_arguments))
