#!/usr/bin/env python3
"""Memory the loader must leave alone: `planted_memory_boot_test.py CASE --image ...
--testloader ... --loader-elf ...` has our test boot loader plant byte patterns (scenario key
`fill`) and the test kernel report the CRC-32 of those ranges at its entry
(`testkernel.crc=<address>,<length>`), which must match the planted pattern's. `--list` prints
the case names for CTest."""

from __future__ import annotations

import argparse
import struct
import sys
import tempfile
import zlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import (  # noqa: E402
    MiB, expect_kernel_ran, expect_randomised_place, heads_destination, number, scenario_text,
    symbol_values)

FIVE_LEVEL_CPU = "qemu64,+la57"
INDIRECT_RECORD_KIND = 0x80000000
# The kind an indirect record names; the loader only has to keep its range.
INDIRECTED_KIND = 0x100


@dataclass(frozen=True)
class Pattern:
    """A range planted as consecutive pieces, each of one byte value."""

    address: int
    pieces: tuple[tuple[int, int], ...]  # (length, byte)

    @property
    def length(self) -> int:
        return sum(length for length, _ in self.pieces)

    def fills(self) -> str:
        lines, at = [], self.address
        for length, byte in self.pieces:
            lines.append(f"fill={at:#x},{length:#x},{byte:#x}\n")
            at += length
        return "".join(lines)

    def option(self) -> str:
        return f"testkernel.crc={self.address:#x},{self.length:#x}"

    def crc(self) -> int:
        return zlib.crc32(b"".join(bytes([byte]) * length for length, byte in self.pieces))


def expect_intact(result: run_boot.BootResult, patterns: list[Pattern], where: str) -> None:
    for pattern in patterns:
        key = f"crc.{pattern.address:#x}"
        expect(key in result.report, f"the kernel did not report {key}", result)
        expect(number(result, key) == pattern.crc(),
               f"the pattern at [{pattern.address:#x}, {pattern.address + pattern.length:#x}) "
               f"({where}) is not intact at the kernel entry", result)


def boot(paths: argparse.Namespace, scenario: str, **options) -> run_boot.BootResult:
    return run_boot.boot_testloader(scenario, image=Path(paths.image),
                                    testloader=Path(paths.testloader), time_limit=60, **options)


# Low memory where the paging switch borrows its trampoline page and may look for room.
LOW_MEMORY = Pattern(0x9D000, ((0x800, 0x11), (0x800, 0xA5), (0x800, 0x5A), (0x800, 0xEE)))


@dataclass(frozen=True)
class SwitchCase:
    entry: int
    arrival_levels: int | None  # the 64-bit entry's paging depth; None for the 32-bit entry
    extra_options: tuple[str, ...]  # on the command line besides the console and nokaslr
    levels: int                 # expected at the kernel entry


SWITCH_CASES = {
    "low_memory_kept_four_to_five": SwitchCase(64, 4, (), 5),
    "low_memory_kept_five_to_four": SwitchCase(64, 5, ("no5lvl",), 4),
    "low_memory_kept_entry32_five_level": SwitchCase(32, None, (), 5),
}


def run_switch_case(case: SwitchCase, paths: argparse.Namespace) -> None:
    line = " ".join(["console=ttyS0", "nokaslr", *case.extra_options, LOW_MEMORY.option()])
    extra = "load_address=0x1000000\n" + LOW_MEMORY.fills()
    if case.arrival_levels is not None:
        extra += f"paging={case.arrival_levels}\n"
    result = boot(paths, scenario_text(case.entry, line, extra), cpu=FIVE_LEVEL_CPU)
    expect_kernel_ran(result, line)
    expect(result.report.get("paging_levels") == str(case.levels),
           f"expected {case.levels}-level paging at the kernel entry", result)
    expect_intact(result, [LOW_MEMORY], "low memory across the paging switch")


# Randomised placement must avoid a range reserved on the command line and one an indirect setup
# record names; the initrd and the command line come through as well.
RESERVED_BY_MEMMAP = Pattern(512 * MiB,
                             tuple((16 * MiB, byte) for byte in (0x3C, 0xC3, 0x69, 0x96)))
NAMED_BY_RECORD = Pattern(768 * MiB, ((4 * MiB, 0x77), (4 * MiB, 0x88)))
RANDOMISED_BOOTS = 12


def indirect_record(pattern: Pattern) -> str:
    payload = struct.pack("<IIQQ", INDIRECTED_KIND, 0, pattern.length, pattern.address)
    return f"setup_record={INDIRECT_RECORD_KIND:#x}:{payload.hex()}\n"


def run_randomised_case(paths: argparse.Namespace) -> None:
    patterns = [RESERVED_BY_MEMMAP, NAMED_BY_RECORD]
    line = " ".join(["console=ttyS0", "memmap=64M$512M", *(p.option() for p in patterns)])
    scenario = scenario_text(64, line, "load_address=0x1000000\n" + indirect_record(NAMED_BY_RECORD)
                             + "".join(p.fills() for p in patterns))
    with tempfile.TemporaryDirectory(prefix="initrd-") as directory:
        initrd = Path(directory) / "initrd"
        initrd.write_bytes(bytes((i * 131 + (i >> 9)) & 0xFF for i in range(3 * MiB + 123)))
        initrd_crc = zlib.crc32(initrd.read_bytes())
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda _: boot(paths, scenario, initrd=initrd),
                                    range(RANDOMISED_BOOTS)))
    for result in results:
        expect_kernel_ran(result, line)
        expect_randomised_place(result)
        expect(number(result, "initrd_checksum") == initrd_crc,
               "the initrd is not intact at the kernel entry", result)
        expect_intact(result, [RESERVED_BY_MEMMAP], "reserved by memmap=64M$512M")
        expect_intact(result, [NAMED_BY_RECORD], "named by an indirect setup record")


def expected_table_area(paths: argparse.Namespace, load_address: int) -> int:
    """The first page of the page-table area in the loader's copy: the copy starts at the
    aligned load address (at least 16 MiB) plus what the image's buffer holds beyond the
    loader's own image."""
    symbols = symbol_values(Path(paths.loader_elf), paths.nm)
    base = symbols["protected_mode_entry"]
    header = Path(paths.image).read_bytes()
    alignment = struct.unpack_from("<I", header, 0x230)[0]
    required = struct.unpack_from("<I", header, 0x260)[0]
    beyond_image = max(0, required - (symbols["loader_image_end"] - base))
    return (heads_destination(load_address, alignment) + beyond_image
            + symbols["page_table_area"] - base)


CR3_LOAD_ADDRESSES = {
    "cr3_table_area_at_16mib": 0x1000000,
    "cr3_table_area_at_0x30001000": 0x30001000,
}


def run_cr3_case(load_address: int, paths: argparse.Namespace) -> None:
    line = "console=ttyS0 nokaslr"
    scenario = scenario_text(64, line, f"load_address={load_address:#x}\npaging=4\n")
    result = boot(paths, scenario)
    expect_kernel_ran(result, line)
    expect(result.report.get("paging_levels") == "4", "expected no paging switch", result)
    expected = expected_table_area(paths, load_address)
    expect(number(result, "cr3") == expected,
           f"expected CR3 at the first page of the page-table area, {expected:#x}", result)


def run_fill_refused(paths: argparse.Namespace) -> None:
    result = boot(paths, scenario_text(64, "nokaslr", "fill=0x4000ff0,0x20,0\n"))
    expect("testloader: a fill [0x4000ff0, 0x4001010) meets the test loader" in result.log,
           "the test loader did not name the fill and what it meets", result)
    expect("the scenario places things on top of each other" in result.log
           and result.exit_code == run_boot.TESTLOADER_FAILURE_EXIT_CODE,
           "the test loader did not refuse the fill", result)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--testloader", default=str(run_boot.DEFAULT_TESTLOADER))
    parser.add_argument("--loader-elf", default=str(run_boot.REPO_ROOT / "build" / "boot" / "image"
                                                    / "bootimage_loader.elf"))
    parser.add_argument("--nm", default="nm")


if __name__ == "__main__":
    runners = {name: (lambda arguments, case=case: run_switch_case(case, arguments))
               for name, case in SWITCH_CASES.items()}
    runners["randomised_placement_keeps_planted_ranges"] = run_randomised_case
    runners.update({name: (lambda arguments, address=address: run_cr3_case(address, arguments))
                    for name, address in CR3_LOAD_ADDRESSES.items()})
    runners["fill_on_test_loader_refused"] = run_fill_refused
    sys.exit(run_case_script(runners, __doc__.splitlines()[0], add_arguments))
