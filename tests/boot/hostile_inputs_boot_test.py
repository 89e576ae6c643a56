#!/usr/bin/env python3
"""Boot pages and command lines that a buggy boot loader or a typing error produce:
`hostile_inputs_boot_test.py CASE --image ... --testloader ...` boots each through our test boot
loader, on both protocol entries, and checks that the boot ends either with the test kernel's
passing report (the bad value ignored, with its warning on COM1 where the command line survives,
and the kernel where the boot loader's buffer puts it) or with the loader's framed fatal message
on COM1, or, where no boot is possible before a console exists, in the entry's halt loop -- never
with a reset (QEMU's log of resets shows no triple fault).
`--list` prints the case names for CTest."""

from __future__ import annotations

import argparse
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import (ENTRY32_LOAD_ADDRESS, boot_until_halted_at,  # noqa: E402
                               expect_fixed_place, expect_kernel_ran, image_address_of,
                               scenario_text)
from planted_memory_boot_test import Pattern, expect_intact  # noqa: E402

COMMAND_LINE = "earlyprintk=serial console=ttyS0 nokaslr"
RANDOMISED = "earlyprintk=serial console=ttyS0"
HALTED = " -- System halted"
RECORD_WARNING = "Setup record address out of reach; ignoring it and the records after it"
RSDP_WARNING = "acpi_rsdp= address out of reach; ignoring"
# qemu64 reports 40 address bits: 2^48 is canonical but beyond them.
BEYOND_WIDTH = 1 << 48


@dataclass(frozen=True)
class Case:
    extra: str  # scenario lines after the entry and the command line
    command_line: str = COMMAND_LINE
    warning: str | None = None  # printed, framed by blank lines, before the kernel runs
    fatal: str | None = None  # the framed message the boot ends with instead
    planted: tuple[Pattern, ...] = ()  # ranges that must come through unchanged
    halts: bool = False  # no valid boot: the entry stops in its halt loop, before any console
    placed_at: int | None = None  # the kernel's physical base, where the buffer fixes it


def high_command_line(high: int) -> str:
    """The test loader's command line, moved by the high half of its address."""
    return f"u32.0xc8={high:#x}\n"


def record_list(address: int) -> str:
    return f"u64.0x250={address:#x}\n"


def memory_map(*usable: tuple[int, int]) -> str:
    """Raw writes that replace the boot page's memory map by these usable (start, size) ranges."""
    lines = [f"u8.0x1e8={len(usable)}"]
    for index, (start, size) in enumerate(usable):
        entry = 0x2D0 + 20 * index
        lines += [f"u64.{entry:#x}={start:#x}", f"u64.{entry + 8:#x}={size:#x}",
                  f"u32.{entry + 16:#x}=1"]
    return "\n".join(lines) + "\n"


# Where the image is loaded for the buffer cases: above the test loader's modules.
IMAGE_AT = 0x8000000
OVERLAP = "Destination overlaps the running loader"


def loaded_high(*, required_memory: int | None = None, alignment: int | None = None) -> str:
    """The image at IMAGE_AT, with the boot page's buffer size or alignment replaced."""
    text = f"load_address={IMAGE_AT:#x}\n"
    if required_memory is not None:
        text += f"u32.0x260={required_memory:#x}\n"
    if alignment is not None:
        text += f"load_alignment={alignment:#x}\n"
    return text


# Where the test loader maps nothing on the 64-bit entry (it maps the first 4 GiB) and no RAM is.
ABOVE_THE_MAP = 5 << 30
# The start of the video BIOS area, right above the colour text buffer (the part of it that the
# emulator leaves writable: 12 KiB); a 255 x 255 screen reaches far beyond it.
VIDEO_BIOS_AREA = Pattern(0xC0000, ((0x1800, 0x5A), (0x1800, 0xC3)))

CASES: dict[str, Case] = {
    # The command line's own address: dropped (non-canonical, beyond the width) or read where it
    # can be (64 GiB, nothing there). Its serial console goes with it, so only the report counts.
    "command_line_non_canonical": Case(high_command_line(0x80000000)),
    "command_line_beyond_the_address_width": Case(high_command_line(BEYOND_WIDTH >> 32)),
    "command_line_far_beyond_ram": Case(high_command_line(0x10)),
    # Runs up to 4 GiB without a NUL: the lookups stop where readable memory does.
    "command_line_ending_at_4gib": Case("u32.0x228=0xfffffff0\n"),
    "setup_records_non_canonical": Case(record_list(0x8000000000000000), warning=RECORD_WARNING),
    "setup_records_beyond_the_address_width": Case(record_list(BEYOND_WIDTH),
                                                   warning=RECORD_WARNING),
    "setup_records_at_the_top_page": Case(record_list(0xFFFFFFFFFFFFF000), warning=RECORD_WARNING),
    "setup_records_beyond_the_boot_loaders_map": Case(record_list(ABOVE_THE_MAP)),
    # The option steers only the randomised placement's SRAT walk.
    "acpi_rsdp_non_canonical": Case("", f"{RANDOMISED} acpi_rsdp=0x8000000000000000",
                                    warning=RSDP_WARNING),
    "acpi_rsdp_beyond_the_address_width": Case("", f"{RANDOMISED} acpi_rsdp={BEYOND_WIDTH:#x}",
                                               warning=RSDP_WARNING),
    "acpi_rsdp_far_beyond_ram": Case("", f"{RANDOMISED} acpi_rsdp=0x1000000000"),
    # RAM without a signature: whatever its bytes name is checked before it is read.
    "acpi_rsdp_without_signature": Case("fill=0x6000000,0x1000,0xa5\n",
                                        f"{RANDOMISED} acpi_rsdp=0x6000000"),
    # Below the loader's own size: the kernel would be unpacked over the running loader.
    "required_memory_below_the_loaders_size": Case(
        "u32.0x260=0x1000\n", fatal=OVERLAP),
    # Randomised, the kernel goes elsewhere: the running loader's copy counts as taken.
    "required_memory_below_the_loaders_size_randomised": Case("u32.0x260=0x1000\n", RANDOMISED),
    # A buffer that is not RAM (past the guest's 1 GiB, up to or across 4 GiB) counts as the
    # image's own size, as one below it does; a sound one is used.
    **{name: Case(loaded_high(required_memory=size), fatal=OVERLAP)
       for name, size in (("required_memory_huge", 0xF0000000),
                          ("required_memory_ending_at_4gib", (1 << 32) - IMAGE_AT),
                          ("required_memory_past_4gib", (1 << 32) - IMAGE_AT + 0x200000))},
    "required_memory_huge_randomised": Case(loaded_high(required_memory=0xF0000000), RANDOMISED),
    "required_memory_large_within_ram": Case(loaded_high(required_memory=0x10000000),
                                             placed_at=IMAGE_AT),
    # The same buffer across two usable entries of the memory map, split at 144 MiB.
    "required_memory_across_two_map_entries": Case(
        loaded_high(required_memory=0x10000000) + memory_map(
            (0, 0x9F000), (0x100000, 0x9000000 - 0x100000), (0x9000000, 0x3FFE0000 - 0x9000000)),
        placed_at=IMAGE_AT),
    # RAM ends at 16 MiB, below the lowest place the loader may run: nothing can be used.
    "no_usable_buffer": Case(memory_map((0, 0x9F000), (0x100000, 0xF00000)), halts=True),
    # An alignment that puts the buffer beyond RAM, or is no power of two (rounding with it
    # would give 1 GiB, at RAM's end): the default one.
    **{name: Case(loaded_high(alignment=alignment), placed_at=IMAGE_AT)
       for name, alignment in (("load_alignment_huge", 0x80000000),
                               ("load_alignment_not_a_power_of_two", 0x38000001))},
    # A 255 x 255 screen with the cursor on its last row: the first line scrolls the screen.
    "screen_of_255_by_255": Case(
        "u8.0x07=255\nu8.0x0e=255\nu8.0x01=254\n" + VIDEO_BIOS_AREA.fills(),
        f"{COMMAND_LINE} {VIDEO_BIOS_AREA.option()}", planted=(VIDEO_BIOS_AREA,)),
}


def run_halting_case(scenario: str, entry: int, paths: argparse.Namespace) -> None:
    loop = "halt_forever_32" if entry == 32 else "halt_forever"
    halt_loop = image_address_of(loop, ENTRY32_LOAD_ADDRESS, paths)
    result, halted = boot_until_halted_at(scenario, halt_loop, paths)
    expect(halted, f"the processor was not seen halted in {loop} ({halt_loop:#x})", result)


def run_case(case: Case, entry: int, paths: argparse.Namespace) -> None:
    scenario = scenario_text(entry, case.command_line, case.extra)
    if case.halts:
        run_halting_case(scenario, entry, paths)
        return
    with tempfile.TemporaryDirectory(prefix="hostile-") as directory:
        qemu_log = Path(directory) / "qemu.log"
        result = run_boot.boot_testloader(scenario, image=Path(paths.image),
                                          testloader=Path(paths.testloader), time_limit=60,
                                          stop_on=[HALTED],
                                          extra_args=["-d", "cpu_reset", "-D", str(qemu_log)])
        resets = qemu_log.read_text(errors="replace") if qemu_log.exists() else ""
    # A reset ends QEMU by itself (-no-reboot) with neither the kernel's exit nor the halt; QEMU's
    # own log names it.
    expect("Triple fault" not in resets, "the processor was reset (triple fault)", result)
    if case.fatal is not None:
        expect(result.stopped_on == HALTED, "the boot did not end in the loader's halt", result)
        expect(f"\n\n{case.fatal}\n\n{HALTED}" in result.log,
               f"the framed message {case.fatal!r} is missing", result)
        return
    expect_kernel_ran(result, None)
    expect("System halted" not in result.log, "the loader stopped", result)
    if case.placed_at is not None:
        expect_fixed_place(result, case.placed_at)
    if case.warning is not None:
        before_kernel = result.log.split("testkernel=start")[0]
        expect(f"\n\n{case.warning}\n\n" in before_kernel,
               f"the warning {case.warning!r} is missing", result)
    expect_intact(result, list(case.planted), "planted before the jump")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--testloader", default=str(run_boot.DEFAULT_TESTLOADER))
    parser.add_argument("--loader-elf", help="the linked loader (default: beside the image, in "
                        "boot/image/bootimage_loader.elf)")
    parser.add_argument("--nm", default="nm")


if __name__ == "__main__":
    runners = {
        f"{name}_entry{entry}": (lambda arguments, case=case, entry=entry:
                                 run_case(case, entry, arguments))
        for name, case in CASES.items() for entry in (32, 64)
    }
    sys.exit(run_case_script(runners, __doc__.splitlines()[0], add_arguments))
