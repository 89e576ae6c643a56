#!/usr/bin/env python3
"""Boots that reach the kernel: `kernel_boot_test.py CASE --image ... --testloader ...` enters
bootimage through our test boot loader as the case says and checks what the test kernel reports
(format: testkernel/REPORT.md). `--list` prints the case names for CTest."""

from __future__ import annotations

import argparse
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import Failure, expect, run_case_script  # noqa: E402
from human_monitor import HumanMonitor  # noqa: E402

KERNEL_PASS = 0x10
MiB = 1 << 20
GiB = 1 << 30
KERNEL_LINK_VIRTUAL = 0xFFFFFFFF81000000
KERNEL_LINK_PHYSICAL = 0x1000000
RANDOMISED_FLAG = 0x2


def number(result: run_boot.BootResult, key: str) -> int:
    value = result.report.get(key)
    expect(value is not None, f"the kernel did not report {key}", result)
    return int(value, 0)


def heads_destination(load_address: int, alignment: int = 2 * MiB) -> int:
    """Where the protocol heads put the kernel without randomisation."""
    aligned = (load_address + alignment - 1) & ~(alignment - 1)
    return max(aligned, KERNEL_LINK_PHYSICAL)


def expect_kernel_ran(result: run_boot.BootResult, command_line: str | None) -> None:
    expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)
    report = result.report
    for key in ("relocation_64", "relocation_32", "relocation_inverse", "running_at_virtual_base"):
        expect(report.get(key) == "ok", f"{key} is not ok", result)
    expect(report.get("long_mode") == "yes", "the kernel was not entered in long mode", result)
    expect(report.get("interrupts") == "disabled", "interrupts were on at the kernel entry", result)
    expect(report.get("gdt_limit") == "0x2f", "the kernel did not get the loader's GDT", result)
    expect(report.get("idt_base") == "0x0" and report.get("idt_limit") == "0x0",
           "the kernel did not get an empty IDT", result)
    expect(number(result, "physical_base") % (2 * MiB) == 0, "physical base not 2 MiB-aligned",
           result)
    if command_line is not None:
        expect(report.get("command_line") == command_line, "the command line changed", result)


def expect_fixed_place(result: run_boot.BootResult, physical: int) -> None:
    expect(number(result, "physical_base") == physical,
           f"expected the kernel at {physical:#x}", result)
    expect(number(result, "virtual_base") == KERNEL_LINK_VIRTUAL,
           "expected the link-time virtual base", result)
    expect(number(result, "boot_load_flags") & RANDOMISED_FLAG == 0,
           "boot_load_flags says randomised", result)


def usable_regions(result: run_boot.BootResult) -> list[tuple[int, int]]:
    regions = []
    for key, value in result.report_lines:
        if key.startswith("memory_map."):
            base, size, kind = (int(part, 0) for part in value.split(","))
            if kind == 1:
                regions.append((base, base + size))
    return regions


def expect_randomised_place(result: run_boot.BootResult) -> None:
    physical = number(result, "physical_base")
    virtual = number(result, "virtual_base")
    expect(any(start <= physical < end for start, end in usable_regions(result)),
           "physical base outside the usable memory of the E820 table", result)
    expect(physical >= KERNEL_LINK_PHYSICAL, "physical base below 16 MiB", result)
    offset = virtual - (KERNEL_LINK_VIRTUAL - KERNEL_LINK_PHYSICAL)
    expect(offset % (2 * MiB) == 0 and KERNEL_LINK_PHYSICAL <= offset < GiB,
           "virtual base outside [16 MiB, 1 GiB)", result)
    expect(number(result, "boot_load_flags") & RANDOMISED_FLAG,
           "boot_load_flags does not say randomised", result)


@dataclass(frozen=True)
class KernelCase:
    scenario: str
    check: Callable[[run_boot.BootResult], None]
    command_line: str | None = None
    memory: str = "1G"
    cpu: str | None = None
    # A patched copy of the image (see make_variant), or "misaligned_segment": the build's
    # variant whose kernel claims a 4 KiB-aligned load segment.
    image_variant: str | None = None
    stop_on: tuple[str, ...] = ()
    # A check of where the kernel lies, given the bytes the loader writes from its base.
    placement: Callable[[run_boot.BootResult, int], None] | None = None


def scenario_text(entry: int, command_line: str | None, extra: str = "") -> str:
    text = f"entry={entry}\n{extra}"
    if command_line is not None:
        text += f"command_line={command_line}\n"
    return text


def fixed_case(entry: int, load_address: int) -> KernelCase:
    line = "nokaslr console=ttyS0 marker=\"quoted text\""
    return KernelCase(
        scenario_text(entry, line, f"load_address={load_address:#x}\n"),
        lambda r: expect_fixed_place(r, heads_destination(load_address)),
        command_line=line,
    )


def randomised_case(memory: str, extra_line: str = "", check=None, placement=None) -> KernelCase:
    line = f"console=ttyS0 earlyprintk=serial {extra_line}".strip()

    def default_check(result: run_boot.BootResult) -> None:
        expect_randomised_place(result)
        if check is not None:
            check(result)

    return KernelCase(scenario_text(64, line, "load_address=0x1000000\n"), default_check,
                      command_line=line, memory=memory, placement=placement)


def no_slot(result: run_boot.BootResult) -> None:
    log = result.log
    first = log.find("Invalid physical address chosen!")
    second = log.find("Physical KASLR disabled: no suitable memory region!")
    expect(0 <= first < second, "expected both warnings, in order", result)
    expect(number(result, "physical_base") == KERNEL_LINK_PHYSICAL,
           "expected the kernel kept at the relocation destination", result)


def build_constant(path: Path, name: str) -> int:
    match = re.search(rf"^\.set {name}, (0x[0-9a-f]+)$", path.read_text(), re.MULTILINE)
    if match is None:
        raise ValueError(f"{path} does not set {name}")
    return int(match[1], 16)


def kernel_output_area(paths: argparse.Namespace) -> int:
    """The bytes the loader writes from the kernel's physical base: the unpacked payload or the
    kernel's memory image, whichever is larger, in whole 2 MiB steps."""
    constants = (Path(paths.build_constants) if paths.build_constants else
                 Path(paths.image).parent / "boot/image/bootimage_payload/build_constants.inc")
    larger = max(build_constant(constants, "UNPACKED_KERNEL_LENGTH"),
                 build_constant(constants, "KERNEL_MEMORY_FOOTPRINT"))
    return (larger + 2 * MiB - 1) & ~(2 * MiB - 1)


def physical_below(limit: int):
    def check(result: run_boot.BootResult, area: int) -> None:
        expect(number(result, "physical_base") + area <= limit,
               f"kernel placed above {limit:#x}", result)
    return check


def physical_outside(start: int, end: int):
    def check(result: run_boot.BootResult, area: int) -> None:
        base = number(result, "physical_base")
        expect(base + area <= start or base >= end,
               f"kernel overlaps the reserved range [{start:#x}, {end:#x})", result)
    return check


def physical_choice_made(result: run_boot.BootResult) -> None:
    expect("Physical KASLR disabled" not in result.log, "the physical choice was disabled", result)


def kept_at_destination(result: run_boot.BootResult) -> None:
    expect("Physical KASLR disabled: no suitable memory region!" in result.log,
           "expected the physical choice to be disabled", result)
    expect(number(result, "physical_base") == KERNEL_LINK_PHYSICAL,
           "expected the kernel kept at the relocation destination", result)


def fatal(message: str):
    def check(result: run_boot.BootResult) -> None:
        expect(message in result.log, f"the loader did not print {message!r}", result)
        expect(" -- System halted" in result.log, "no ' -- System halted'", result)
        expect("testkernel=start" not in result.log, "the kernel was entered anyway", result)
    return check


def serial_divisor(divisor: int):
    def check(result: run_boot.BootResult) -> None:
        expect(number(result, "serial_divisor_at_entry") == divisor,
               f"the loader did not program the UART with divisor {divisor}", result)
    return check


def page_word(result: run_boot.BootResult, offset: int) -> int:
    page = bytes.fromhex(result.report.get("boot_page_bytes", ""))
    expect(len(page) == 4096, "the kernel did not report the boot page's bytes", result)
    return struct.unpack_from("<I", page, offset)[0]


# Words planted by the test loader in a page whose legacy-loader sentinel is set: the scrub must
# keep those inside the keep table and clear the others (and the sentinel itself).
SCRUB_KEPT = {0x044: 0x11223344, 0x0A4: 0x55667788, 0xD10: 0x99AABBCC}
SCRUB_CLEARED = {0x0CC: 0xDEADBEEF, 0x270: 0x12345678, 0xF00: 0xCAFEF00D, 0x1EC: 0x01000000}


def scrub_kept_exactly(result: run_boot.BootResult) -> None:
    for offset, value in SCRUB_KEPT.items():
        expect(page_word(result, offset) == value, f"the kept word at {offset:#x} changed", result)
    for offset in SCRUB_CLEARED:
        expect(page_word(result, offset) & (0xFFFFFF00 if offset == 0x1EC else 0xFFFFFFFF) == 0,
               f"the word at {offset:#x} was not cleared", result)


SCRUB_WRITES = "".join(f"u32.{offset:#x}={value:#x}\n"
                       for offset, value in {**SCRUB_KEPT, **SCRUB_CLEARED}.items())
# A root pointer left in the page by the boot loader: a scrub clears it, and the loader then finds
# the firmware's own.
PLANTED_ROOT_POINTER = 0x12345670


def scrubbed_page_gets_the_firmware_root_pointer(result: run_boot.BootResult) -> None:
    scrub_kept_exactly(result)
    expect(number(result, "acpi_root_pointer") not in (0, PLANTED_ROOT_POINTER),
           "acpi_root_pointer is not the one the loader found after the scrub", result)
    expect(result.report.get("acpi_root_signature") == "valid",
           "acpi_root_pointer does not lead to \"RSD PTR \"", result)


# Without the sentinel nothing is scrubbed: every planted word outside the sentinel's own u32
# (0x1ec holds the sentinel byte at 0x1ef) comes through.
UNSCRUBBED = {offset: value for offset, value in {**SCRUB_KEPT, **SCRUB_CLEARED}.items()
              if offset != 0x1EC}


def unscrubbed_page_keeps_every_word(result: run_boot.BootResult) -> None:
    for offset, value in UNSCRUBBED.items():
        expect(page_word(result, offset) == value, f"the word at {offset:#x} changed", result)

FATAL_LINE = "earlyprintk=serial,ttyS0,115200 nokaslr"

CASES: dict[str, KernelCase] = {
    # Protocol entries and self-relocation at the load addresses real loaders use.
    "entry32_at_1mib": fixed_case(32, 0x100000),
    "entry64_at_48mib": fixed_case(64, 0x3000000),
    **{f"entry{entry}_at_{address:#x}": fixed_case(entry, address)
       for entry in (32, 64) for address in (0x400000, 0x1600000, 0x30001000)},
    # The loader's main flow: the scrub of a legacy loader's page, the serial console options.
    "legacy_sentinel_scrub": KernelCase(
        scenario_text(64, "nokaslr", SCRUB_WRITES + f"u64.0x70={PLANTED_ROOT_POINTER:#x}\n"
                      + "u8.0x1ef=1\n"),
        scrubbed_page_gets_the_firmware_root_pointer, command_line="nokaslr"),
    "no_sentinel_no_scrub": KernelCase(
        scenario_text(64, "nokaslr", "".join(f"u32.{offset:#x}={value:#x}\n"
                                             for offset, value in UNSCRUBBED.items())),
        unscrubbed_page_keeps_every_word, command_line="nokaslr"),
    # A processor with long mode and SSE2 passes the 32-bit entry's check.
    "entry32_on_penryn": KernelCase(
        scenario_text(32, "nokaslr console=ttyS0"),
        lambda r: expect_fixed_place(r, KERNEL_LINK_PHYSICAL), command_line="nokaslr console=ttyS0",
        cpu="Penryn"),
    "earlyprintk_programs_uart": KernelCase(
        scenario_text(32, "earlyprintk=serial,ttyS0,9600 nokaslr"), serial_divisor(12),
        command_line="earlyprintk=serial,ttyS0,9600 nokaslr"),
    "console_uart8250_programs_uart": KernelCase(
        scenario_text(64, "console=uart8250,io,0x3f8,19200 nokaslr"), serial_divisor(6),
        command_line="console=uart8250,io,0x3f8,19200 nokaslr"),
    # Load-address randomisation.
    # Every byte above 16 MiB reserved: no slot at all.
    "kaslr_no_slot": randomised_case("96M", "memmap=128M$16M", check=no_slot),
    **{f"kaslr_{memory.lower()}": randomised_case(memory)
       for memory in ("128M", "1G", "3G", "6G")},
    "kaslr_nokaslr": KernelCase(
        scenario_text(64, "nokaslr", "load_address=0x1000000\n"),
        lambda r: expect_fixed_place(r, KERNEL_LINK_PHYSICAL), command_line="nokaslr"),
    "kaslr_mem_512m": randomised_case("1G", "mem=512M", placement=physical_below(512 * MiB)),
    "kaslr_memmap_reserved": randomised_case(
        "1G", "memmap=384M$256M", placement=physical_outside(256 * MiB, 640 * MiB)),
    "kaslr_memmap_overflow": randomised_case(
        "1G", "memmap=1M$100M,1M$200M,1M$300M,1M$400M efi_fake_mem=1M$500M", kept_at_destination),
    # Ranges named after what ends the option scan are unknown: no physical choice.
    "kaslr_mem_0_before_memmap": randomised_case(
        "1G", "mem=0 memmap=64M$200M", kept_at_destination),
    "kaslr_exactmap_before_range": randomised_case(
        "1G", "memmap=exactmap,64M$200M", kept_at_destination),
    "kaslr_hugepages": randomised_case(
        "4G", "hugepagesz=1G hugepages=1", placement=physical_outside(1 * GiB, 2 * GiB)),
    "kaslr_options_after_dashes_ignored": randomised_case("1G", "-- mem=32M", physical_choice_made),
    # Fatal paths print their framed message on the serial console and halt.
    "fatal_invalid_header": KernelCase(
        scenario_text(64, FATAL_LINE), fatal("invalid header"), image_variant="bad_magic",
        stop_on=("System halted",)),
    "fatal_data_corrupted": KernelCase(
        scenario_text(64, FATAL_LINE), fatal("data corrupted"), image_variant="oversized_block",
        stop_on=("System halted",)),
    "fatal_decoding_failed": KernelCase(
        scenario_text(64, FATAL_LINE), fatal("Decoding failed"), image_variant="garbled_block",
        stop_on=("System halted",)),
    "fatal_misaligned_segment": KernelCase(
        scenario_text(64, FATAL_LINE), fatal("Alignment of LOAD segment isn't multiple of 2MB"),
        image_variant="misaligned_segment", stop_on=("System halted",)),
    "fatal_not_elf": KernelCase(
        scenario_text(32, FATAL_LINE), fatal("Kernel is not a valid ELF file"),
        image_variant="not_elf", stop_on=("System halted",)),
}


def make_variant(image: Path, variant: str, directory: Path) -> Path:
    """A copy of `image` whose packed payload is damaged in one way."""
    data = bytearray(image.read_bytes())
    payload_at = 0x5000 + struct.unpack_from("<I", data, 0x248)[0]
    block_size = struct.unpack_from("<I", data, payload_at + 4)[0]
    if variant == "bad_magic":
        data[payload_at] ^= 0xFF
    elif variant == "oversized_block":
        struct.pack_into("<I", data, payload_at + 4, 0x7FFFFFF0)
    elif variant == "garbled_block":
        # A match offset of 0 is never valid; fill the block's body with such sequences.
        body = payload_at + 8 + 16
        count = block_size // 6
        data[body:body + 3 * count] = b"\x0f\x00\x00" * count
    elif variant == "not_elf":
        # The first sequence of a block starts with literals: the ELF magic is its first byte.
        data[payload_at + 9] ^= 0xFF
    else:
        raise ValueError(variant)
    path = directory / f"bootimage-{variant}"
    path.write_bytes(bytes(data))
    return path


SPREAD_BOOTS = 30


def run_spread(paths: argparse.Namespace) -> None:
    """Many boots of one configuration: every placement valid, and the bases vary."""
    line = "console=ttyS0"
    scenario = scenario_text(64, line, "load_address=0x1000000\n")

    def one(_index: int) -> run_boot.BootResult:
        return run_boot.boot_testloader(scenario, image=Path(paths.image),
                                        testloader=Path(paths.testloader), time_limit=30)

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(one, range(SPREAD_BOOTS)))
    physical, virtual = set(), set()
    for result in results:
        expect_kernel_ran(result, line)
        expect_randomised_place(result)
        physical.add(number(result, "physical_base"))
        virtual.add(number(result, "virtual_base"))
    expect(len(physical) >= 5 and len(virtual) >= 5,
           f"only {len(physical)} physical and {len(virtual)} virtual bases in {SPREAD_BOOTS} boots",
           results[-1])


def symbol_values(elf: Path, nm: str) -> dict[str, int]:
    listing = subprocess.run([nm, str(elf)], check=True, capture_output=True, text=True).stdout
    return {match[2]: int(match[1], 16)
            for match in re.finditer(r"^([0-9a-f]+) \w (\S+)$", listing, re.MULTILINE)}


def loader_elf(paths: argparse.Namespace) -> Path:
    return (Path(paths.loader_elf) if paths.loader_elf else
            Path(paths.image).parent / "boot/image/bootimage_loader.elf")


# The 32-bit entry refuses a processor that cannot run the kernel: it halts in its own halt loop
# before it writes anything, so the serial port stays silent after the test loader's jump.
REFUSED_CPUS = {
    "entry32_refuses_cpu_without_long_mode": "qemu64,-lm",
    "entry32_refuses_cpu_without_sse2": "qemu64,-sse2",
}
ENTRY32_LOAD_ADDRESS = 0x100000
HALTED_AT = re.compile(r"[ER]IP=(?P<ip>[0-9a-f]+) .* HLT=1\b")
WATCH_SECONDS = 20


def image_address_of(symbol: str, load_address: int, paths: argparse.Namespace) -> int:
    """Where `symbol` of the loader lies with the image loaded at `load_address`."""
    symbols = symbol_values(loader_elf(paths), paths.nm)
    return load_address + symbols[symbol] - symbols["protected_mode_entry"]


def boot_until_halted_at(scenario: str, halt_loop: int, paths: argparse.Namespace,
                         cpu: str | None = None) -> tuple[run_boot.BootResult, bool]:
    """Boots through the test loader while the monitor reads the processor's state, until it sits
    halted in the loop at `halt_loop` (cli; hlt; jmp: the instruction pointer rests just behind
    the hlt); then ends the emulator. Returns the boot and whether the halt was seen."""
    seen: list[str] = []
    with tempfile.TemporaryDirectory(prefix="monitor-") as directory:
        monitor = HumanMonitor(Path(directory))

        def watch() -> None:
            deadline = time.monotonic() + WATCH_SECONDS
            try:
                if not monitor.connect(deadline):
                    return
                while time.monotonic() < deadline:
                    state = HALTED_AT.search(monitor.command("info registers"))
                    if state and halt_loop <= int(state["ip"], 16) < halt_loop + 4:
                        seen.append(state["ip"])
                        break
                    time.sleep(0.1)
                monitor.command("quit")
            except OSError:
                pass  # the emulator ended
            finally:
                monitor.close()

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        result = run_boot.boot_testloader(
            scenario, image=Path(paths.image), testloader=Path(paths.testloader),
            cpu=cpu, extra_args=monitor.arguments(), time_limit=WATCH_SECONDS + 5)
        watcher.join()
    return result, seen != []


def run_refused_cpu(cpu: str, paths: argparse.Namespace) -> None:
    halt_loop = image_address_of("halt_forever_32", ENTRY32_LOAD_ADDRESS, paths)
    line = "console=ttyS0 earlyprintk=serial"
    result, halted = boot_until_halted_at(scenario_text(32, line), halt_loop, paths, cpu)
    entering = re.search(r"^testloader: entering the 32-bit entry at .*$", result.log, re.MULTILINE)
    expect(entering is not None, "the test loader did not enter the 32-bit entry", result)
    expect(halted, f"the processor was not seen halted in halt_forever_32 ({halt_loop:#x})",
           result)
    expect(result.log[entering.end():].strip() == "",
           "something was written to the serial port after the jump", result)


# A random placement is judged over several boots: one boot lands on a bad slot only by chance.
PLACEMENT_BOOTS = 12


def run_case(name: str, paths: argparse.Namespace) -> None:
    if name == "kaslr_spread":
        run_spread(paths)
        return
    if name in REFUSED_CPUS:
        run_refused_cpu(REFUSED_CPUS[name], paths)
        return
    case = CASES[name]
    with tempfile.TemporaryDirectory(prefix="variant-") as directory:
        image = Path(paths.image)
        if case.image_variant == "misaligned_segment":
            image = Path(paths.misaligned_image)
        elif case.image_variant:
            image = make_variant(image, case.image_variant, Path(directory))

        def one(_index: int) -> run_boot.BootResult:
            return run_boot.boot_testloader(
                case.scenario, image=image, testloader=Path(paths.testloader),
                memory=case.memory, cpu=case.cpu, stop_on=list(case.stop_on), time_limit=30)

        boots = PLACEMENT_BOOTS if case.placement is not None else 1
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(one, range(boots)))
    for result in results:
        if case.image_variant is None:
            expect_kernel_ran(result, case.command_line)
        case.check(result)
        if case.placement is not None:
            case.placement(result, kernel_output_area(paths))


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--testloader", default=str(run_boot.DEFAULT_TESTLOADER))
    parser.add_argument("--misaligned-image", help="an image whose kernel has a 4 KiB-aligned segment")
    parser.add_argument("--loader-elf", help="the linked loader (default: beside the image, in "
                        "boot/image/bootimage_loader.elf)")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--build-constants", help="the build's payload constants (default: beside "
                        "the image, in boot/image/bootimage_payload/build_constants.inc)")


if __name__ == "__main__":
    runners = {name: (lambda arguments, name=name: run_case(name, arguments))
               for name in [*CASES, "kaslr_spread", *REFUSED_CPUS]}
    sys.exit(run_case_script(runners, __doc__.splitlines()[0], add_arguments))
