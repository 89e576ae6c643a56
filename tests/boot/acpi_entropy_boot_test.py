#!/usr/bin/env python3
"""ACPI and entropy boot tests: `acpi_entropy_boot_test.py CASE --image ... --testloader ...`
boots bootimage on SeaBIOS through our test loader and checks what the loader found in the
firmware's ACPI tables (the root pointer it hands to the kernel, the SRAT's fixed memory that the
kernel must land in) and that the bases vary from boot to boot whichever entropy sources the
processor offers. CTest runs each case as its own test."""

from __future__ import annotations

import argparse
import struct
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402

MIB = 1 << 20
# SeaBIOS places the RSDP in its read-only area.
BIOS_AREA = range(0xE0000, 0x100000)
# SRAT memory-affinity flags (ACPI 6.5, 5.2.16.2).
ENABLED, HOT_PLUGGABLE = 0x1, 0x2
# The crafted SRAT: of the guest's 1 GiB only 256-512 MiB is present and not hot-pluggable.
FIXED_RANGE = range(256 * MIB, 512 * MIB)
CRAFTED_RANGES = [
    (0, 256 * MIB, ENABLED | HOT_PLUGGABLE),
    (FIXED_RANGE.start, len(FIXED_RANGE), ENABLED),
    (512 * MIB, 512 * MIB, ENABLED | HOT_PLUGGABLE),
]
PLACEMENT_BOOTS = 3


def srat_body(ranges: list[tuple[int, int, int]]) -> bytes:
    """The SRAT after its 36-byte header (QEMU's -acpitable sig=SRAT writes the header): table
    revision and reserved bytes, then one 40-byte memory-affinity entry per range."""
    body = struct.pack("<I8x", 1)
    for base, length, flags in ranges:
        body += struct.pack("<BBIHQQIIQ", 1, 40, 0, 0, base, length, 0, flags, 0)
    return body


def boot(paths: argparse.Namespace, *, command_line: str = "", cpu: str | None = None,
         srat: bool = False) -> run_boot.BootResult:
    """One boot through our test loader's 64-bit entry road, on SeaBIOS and its ACPI tables."""
    scenario = "entry=64\npaging=4\n" + (f"command_line={command_line}\n" if command_line else "")
    with tempfile.TemporaryDirectory(prefix="srat-") as directory:
        extra = []
        if srat:
            body = Path(directory) / "srat.bin"
            body.write_bytes(srat_body(CRAFTED_RANGES))
            extra = ["-acpitable", f"sig=SRAT,rev=3,data={body}"]
        result = run_boot.boot_testloader(scenario, image=Path(paths.image),
                                          testloader=Path(paths.testloader), cpu=cpu,
                                          extra_args=extra, time_limit=30)
    expect(result.report.get("checks") == "pass", "the kernel did not report a passing boot",
           result)
    return result


def root_pointer(result: run_boot.BootResult) -> int:
    expect(result.report.get("acpi_root_signature") == "valid",
           "acpi_root_pointer does not lead to an \"RSD PTR \" structure", result)
    return int(result.report["acpi_root_pointer"], 16)


def expect_in_fixed_range(result: run_boot.BootResult) -> None:
    base = int(result.report.get("physical_base", "0"), 16)
    expect(base in FIXED_RANGE,
           f"the kernel at {base:#x} lies outside the only fixed range "
           f"{FIXED_RANGE.start:#x}-{FIXED_RANGE.stop:#x}", result)


def root_pointer_found(paths: argparse.Namespace) -> None:
    result = boot(paths)
    pointer = root_pointer(result)
    expect(pointer in BIOS_AREA, f"the RSDP at {pointer:#x} is not in the BIOS area", result)


def kernel_lands_in_fixed_memory(paths: argparse.Namespace) -> None:
    for _ in range(PLACEMENT_BOOTS):
        expect_in_fixed_range(boot(paths, srat=True))


def rsdp_option_passes_through(paths: argparse.Namespace) -> None:
    # The option steers only the SRAT walk: the boot page keeps the pointer the loader found.
    pointer = root_pointer(boot(paths))
    result = boot(paths, command_line=f"acpi_rsdp={pointer:#x}", srat=True)
    expect(root_pointer(result) == pointer, "the boot page's root pointer changed", result)
    expect_in_fixed_range(result)


ENTROPY_BOOTS = 8
# Eight boots drawing from hundreds of slots: fewer distinct bases than this means the source
# gives (next to) nothing.
DISTINCT_BASES = 5


def bases_vary_with_cpu(cpu: str):
    """Boots that reach the kernel on a processor offering only some entropy sources, and whose
    physical and virtual bases vary from boot to boot."""
    def case(paths: argparse.Namespace) -> None:
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda _: boot(paths, cpu=cpu), range(ENTROPY_BOOTS)))
        physical = {result.report.get("physical_base") for result in results}
        virtual = {result.report.get("virtual_base") for result in results}
        expect(len(physical) >= DISTINCT_BASES and len(virtual) >= DISTINCT_BASES,
               f"only {len(physical)} physical and {len(virtual)} virtual bases in "
               f"{ENTROPY_BOOTS} boots on {cpu}", results[-1])
    return case


CASES = {
    "acpi_root_pointer_found": root_pointer_found,
    "acpi_srat_fixed_memory_holds_kernel": kernel_lands_in_fixed_memory,
    "acpi_rsdp_option_passes_through": rsdp_option_passes_through,
    "entropy_rdrand_varies_the_bases": bases_vary_with_cpu("max,-tsc"),
    "entropy_time_stamp_counter_varies_the_bases": bases_vary_with_cpu("qemu64,-rdrand"),
    "entropy_timer_alone_varies_the_bases": bases_vary_with_cpu("qemu64,-rdrand,-tsc"),
}


if __name__ == "__main__":
    sys.exit(run_case_script(
        CASES, __doc__.splitlines()[0],
        lambda parser: parser.add_argument("--testloader", default=str(run_boot.DEFAULT_TESTLOADER))))
