#!/usr/bin/env python3
"""Memory on the UEFI roads (OVMF x64 and ia32): `efi_memory_boot_test.py CASE --image ...` runs
one case and checks the test kernel's report (format: testkernel/REPORT.md): the E820 table
against the firmware's memory map the kernel was handed, the kernel's place, and PCI bridges
without bus mastering when the stub was told to stop early DMA. `--list` prints the case names
for CTest.

The firmware here offers no EFI_MEMORY_ATTRIBUTE_PROTOCOL: that road of making the kernel's text
executable is proven by the host tests alone."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import KERNEL_PASS, GiB, MiB, number  # noqa: E402

TIME_LIMIT = 90
MEMORY_MAP_TABLE_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
RANDOM_SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
TPM_EVENT_LOG_TABLE_GUID = "b7799cb0-eca2-4943-9667-1fe4ae48f0b8"
STUB_TABLES = (MEMORY_MAP_TABLE_GUID, RANDOM_SEED_TABLE_GUID, TPM_EVENT_LOG_TABLE_GUID)
LOADER_CODE = 1
CONVENTIONAL = 7
ACPI_RECLAIM = 9
USABLE_TYPES = {1, 2, 3, 4, CONVENTIONAL}  # loader code and data, boot services code and data
SPECIFIC_PURPOSE = 0x40000
HOT_PLUGGABLE = 0x100000
E820_USABLE = 1
E820_ACPI_RECLAIMABLE = 3
KERNEL_ALIGNMENT = 2 * MiB
LOWEST_KERNEL_ADDRESS = 16 * MiB
BUS_MASTER = 0x4
# A PCI Express root port with a network controller behind it: the firmware's driver for the
# controller enables bus mastering on the port above it.
ROOT_PORT_DEVICES = ("-device", "pcie-root-port,id=root_port,chassis=1,bus=pcie.0,addr=0x1c",
                     "-device", "virtio-net-pci,bus=root_port")
RANDOMISED_BOOTS = 3


@dataclass(frozen=True)
class Descriptor:
    type: int
    start: int
    pages: int
    attribute: int

    @property
    def end(self) -> int:
        return self.start + self.pages * 4096


@dataclass(frozen=True)
class Entry:
    base: int
    size: int
    kind: int

    @property
    def end(self) -> int:
        return self.base + self.size


def firmware_map(result: run_boot.BootResult) -> list[Descriptor]:
    descriptors = [Descriptor(*(int(part, 16) for part in value.split(",")))
                   for key, value in result.report_lines if key.startswith("efi_map.")]
    expect(len(descriptors) == number(result, "efi_map_count") and descriptors,
           "the kernel did not list the firmware's memory map", result)
    return descriptors


def e820_table(result: run_boot.BootResult) -> list[Entry]:
    entries = [Entry(*(int(part, 16) for part in value.split(",")))
               for key, value in result.report_lines if key.startswith("memory_map.")]
    expect(len(entries) == int(result.report.get("memory_map_count", "-1")),
           "the E820 table the kernel listed is not memory_map_count long", result)
    return entries


def entry_holding(entries: list[Entry], start: int, end: int) -> Entry | None:
    return next((e for e in entries if e.base <= start and end <= e.end), None)


def usable(descriptor: Descriptor) -> bool:
    return descriptor.type in USABLE_TYPES and descriptor.attribute & SPECIFIC_PURPOSE == 0


def expect_e820_from_firmware_map(result: run_boot.BootResult) -> None:
    """Every usable descriptor lies in a usable E820 entry, each ACPI-reclaimable one in an
    ACPI-reclaim entry, and a usable entry holds nothing else; the stub's own tables lie in
    ACPI-reclaimable memory."""
    descriptors = firmware_map(result)
    entries = e820_table(result)
    expect(number(result, "alternative_memory_kib") == 32768,
           "alternative_memory_kib is not 0x8000", result)
    for d in descriptors:
        if d.pages == 0:
            continue
        if usable(d):
            entry = entry_holding(entries, d.start, d.end)
            expect(entry is not None and entry.kind == E820_USABLE,
                   f"usable descriptor {d} is not inside a usable E820 entry", result)
        elif d.type == ACPI_RECLAIM:
            entry = entry_holding(entries, d.start, d.end)
            expect(entry is not None and entry.kind == E820_ACPI_RECLAIMABLE,
                   f"ACPI-reclaimable descriptor {d} is not inside an ACPI-reclaim entry", result)
    for entry in entries:
        if entry.kind == E820_USABLE:
            inside = sum(d.pages * 4096 for d in descriptors
                         if usable(d) and entry.base <= d.start and d.end <= entry.end)
            expect(inside == entry.size, f"usable entry {entry} holds more than usable memory",
                   result)
    tables = dict(value.split(",") for key, value in result.report_lines
                  if key.startswith("efi_config_table."))
    expect(MEMORY_MAP_TABLE_GUID in tables, "the memory-map table is not installed", result)
    for guid in STUB_TABLES:
        if guid not in tables:
            continue
        address = int(tables[guid], 16)
        holder = next((d for d in descriptors if d.start <= address < d.end), None)
        expect(holder is not None and holder.type == ACPI_RECLAIM,
               f"the table {guid} is not in ACPI-reclaimable memory", result)
        entry = entry_holding(entries, address, address + 1)
        expect(entry is not None and entry.kind == E820_ACPI_RECLAIMABLE,
               f"the table {guid} is not in an ACPI-reclaim E820 entry", result)


def expect_kernel_placed(result: run_boot.BootResult, limit: int | None) -> None:
    """The kernel lies 2 MiB-aligned at or above 16 MiB at the start of the loader-code pages
    allocated for it, in usable memory of the E820 table, and below `limit`."""
    expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)
    physical = number(result, "physical_base")
    expect(physical % KERNEL_ALIGNMENT == 0 and physical >= LOWEST_KERNEL_ADDRESS,
           "the kernel is not 2 MiB-aligned at or above 16 MiB", result)
    pages = next((d for d in firmware_map(result) if d.start == physical), None)
    expect(pages is not None and pages.type == LOADER_CODE,
           "the kernel does not start loader-code pages of its own", result)
    expect(entry_holding(e820_table(result), pages.start, pages.end) is not None,
           "the kernel's pages are not in the E820 table", result)
    expect(entry_holding(e820_table(result), pages.start, pages.end).kind == E820_USABLE,
           "the kernel's pages are not usable memory", result)
    if limit is not None:
        expect(pages.end <= limit, f"the kernel's pages pass {limit:#x}", result)
    expect(result.report.get("text_page_executable") == "yes",
           "the kernel's text is not executable", result)


def expect_first_fitting_slot(result: run_boot.BootResult) -> None:
    """No conventional memory before the kernel's pages, in map order, offers a slot, nor does
    free memory just below them."""
    descriptors = firmware_map(result)
    physical = number(result, "physical_base")
    index = next(i for i, d in enumerate(descriptors) if d.start == physical)
    size = descriptors[index].pages * 4096

    def first_slot(start: int) -> int:
        low = max(start, LOWEST_KERNEL_ADDRESS)
        return (low + KERNEL_ALIGNMENT - 1) & ~(KERNEL_ALIGNMENT - 1)

    for d in descriptors[:index]:
        if d.type == CONVENTIONAL and d.attribute & HOT_PLUGGABLE == 0:
            expect(first_slot(d.start) + size > d.end,
                   f"{d} offered a slot before the one taken", result)
    before = descriptors[index - 1] if index > 0 else None
    if before is not None and before.type == CONVENTIONAL and before.end == physical:
        expect(first_slot(before.start) == physical,
               "free memory just below the kernel offered an earlier slot", result)


def boot_x64(line: str, arguments: argparse.Namespace, *extra: str) -> run_boot.BootResult:
    return run_boot.boot(firmware="ovmf64", kernel=Path(arguments.image), append=line,
                         time_limit=TIME_LIMIT, extra_args=extra)


def boot_ia32(line: str, arguments: argparse.Namespace, *extra: str) -> run_boot.BootResult:
    return run_boot.boot(firmware="ovmf32", kernel=Path(arguments.image), append=line,
                         time_limit=TIME_LIMIT, extra_args=extra,
                         stop_on=(r"ERROR: efi_stub_entry\(\) failed",))


@dataclass(frozen=True)
class Road:
    start: Callable[..., run_boot.BootResult]
    limit: int | None
    q35: tuple[str, ...]  # what makes the machine a q35 one (the ia32 firmware's already is)


X64 = Road(boot_x64, None, ("-machine", "q35"))
IA32 = Road(boot_ia32, 4 * GiB, ())


def memory_map_handed_over(road: Road) -> Callable[[argparse.Namespace], None]:
    def run(arguments: argparse.Namespace) -> None:
        result = road.start("console=ttyS0", arguments)
        expect_kernel_placed(result, road.limit)
        expect_e820_from_firmware_map(result)
    return run


def placement_varies(road: Road) -> Callable[[argparse.Namespace], None]:
    """With a random source, boots place the kernel differently; with "nokaslr" they place it
    at the same first fitting slot."""
    def run(arguments: argparse.Namespace) -> None:
        lines = ["console=ttyS0"] * RANDOMISED_BOOTS + ["console=ttyS0 nokaslr"] * 2
        with ThreadPoolExecutor(max_workers=len(lines)) as pool:
            results = list(pool.map(
                lambda line: road.start(line, arguments, "-device", "virtio-rng-pci"), lines))
        for result in results:
            expect_kernel_placed(result, road.limit)
        randomised, fixed = results[:RANDOMISED_BOOTS], results[RANDOMISED_BOOTS:]
        places = {number(result, "physical_base") for result in randomised}
        expect(len(places) > 1, f"{RANDOMISED_BOOTS} boots put the kernel at {places}",
               randomised[0])
        expect(number(fixed[0], "physical_base") == number(fixed[1], "physical_base"),
               "two boots with nokaslr placed the kernel differently", fixed[1])
        expect_first_fitting_slot(fixed[0])
    return run


def bridges(result: run_boot.BootResult) -> dict[str, int]:
    return {key: int(value, 16) for key, value in result.report_lines
            if key.startswith("pci_bridge.")}


def bus_mastering_stopped(road: Road) -> Callable[[argparse.Namespace], None]:
    """"efi=disable_early_pci_dma": at the kernel's entry no bridge masters the bus; without it
    the root port above the network controller still does."""
    def run(arguments: argparse.Namespace) -> None:
        lines = ["console=ttyS0 efi=disable_early_pci_dma", "console=ttyS0"]
        with ThreadPoolExecutor(max_workers=2) as pool:
            stopped, left = pool.map(
                lambda line: road.start(line, arguments, *road.q35, *ROOT_PORT_DEVICES), lines)
        for result in (stopped, left):
            expect_kernel_placed(result, road.limit)
            expect(bridges(result), "the kernel found no PCI bridge", result)
        expect(all(command & BUS_MASTER for command in bridges(left).values()),
               "the firmware left a bridge without bus mastering: nothing to stop", left)
        expect(not any(command & BUS_MASTER for command in bridges(stopped).values()),
               f"a bridge still masters the bus: {bridges(stopped)}", stopped)
        expect("EFI stub: ERROR" not in stopped.log, "the shutdown reported an error", stopped)
        expect_e820_from_firmware_map(stopped)
    return run


CASES = {
    "x64_memory_map": memory_map_handed_over(X64),
    "ia32_memory_map": memory_map_handed_over(IA32),
    "x64_placement": placement_varies(X64),
    "ia32_placement": placement_varies(IA32),
    "x64_pci_bus_master": bus_mastering_stopped(X64),
    "ia32_pci_bus_master": bus_mastering_stopped(IA32),
}


if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0]))
