#!/usr/bin/env python3
"""Boots on OVMF x64 and ia32 with QEMU's standard VGA: `efi_graphics_boot_test.py CASE --image
...` runs one case and checks the display the stub describes in the boot page, the mode that a
"video=efifb:" value sets, and the paging depth the kernel is entered in, against the test
kernel's report (format: testkernel/REPORT.md), which also reads the adapter's frame-buffer BAR
and mode registers. `--list` prints the case names for CTest."""

from __future__ import annotations

import argparse
import re
import struct
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import KERNEL_PASS, number  # noqa: E402

TIME_LIMIT = 90
VGA = ("-device", "VGA")
UEFI_FRAMEBUFFER = 0x70
FRAMEBUFFER_GOP = 0x1
STUB_GDT_LIMIT = 0x17
STUB_CODE_SELECTOR = 0x10
LIST_HEADER = "Available graphics modes are 0-"
LIST_PROMPT = "Press any key to continue (or wait 10 seconds)"
MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\S*)$", re.MULTILINE)


@dataclass(frozen=True)
class Screen:
    """screen_information at the start of the boot page."""
    video_kind: int
    width: int
    height: int
    depth: int
    base: int
    size: int
    line_length: int
    colours: tuple[int, ...]  # red, green, blue, reserved: (bits, shift) each
    pages: int
    capabilities: int
    raw: bytes


def screen_of(result: run_boot.BootResult) -> Screen:
    page = result.report.get("boot_page_bytes", "")
    expect(len(page) == 8192, "the kernel did not report the boot page", result)
    raw = bytes.fromhex(page[:128])
    kind, = struct.unpack_from("<B", raw, 0x0F)
    width, height, depth, base_low, size = struct.unpack_from("<HHHII", raw, 0x12)
    line_length, = struct.unpack_from("<H", raw, 0x24)
    colours = struct.unpack_from("<8B", raw, 0x26)
    pages, = struct.unpack_from("<H", raw, 0x32)
    capabilities, base_high = struct.unpack_from("<II", raw, 0x36)
    return Screen(kind, width, height, depth, base_high << 32 | base_low, size, line_length,
                  colours, pages, capabilities, raw)


@dataclass(frozen=True)
class Mode:
    number: int
    current: bool
    usable: bool
    width: int
    height: int
    format_name: str


def boot(firmware: str, image: Path, options: str = "", display: bool = True,
         cpu: str | None = None, respond: tuple = ()) -> run_boot.BootResult:
    append = f"console=ttyS0 {options}".strip()
    result = run_boot.boot(firmware=firmware, kernel=image, append=append, cpu=cpu,
                           extra_args=VGA if display else (), time_limit=TIME_LIMIT,
                           respond=respond)
    expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)
    expect(result.report.get("command_line") == append, "the command line did not arrive",
           result)
    return result


def expect_described_display(result: run_boot.BootResult) -> Screen:
    """A 32-bit frame buffer in the firmware's byte order (blue first on QEMU's adapter), at the
    adapter's BAR, sized by its lines, in the resolution the adapter's registers hold."""
    screen = screen_of(result)
    expect(screen.video_kind == UEFI_FRAMEBUFFER, "video_kind is not a UEFI frame buffer", result)
    expect(screen.depth == 32, "the depth is not 32", result)
    expect(screen.colours == (8, 16, 8, 8, 8, 0, 8, 24),
           f"the colours are not the blue-first layout: {screen.colours}", result)
    expect(screen.base == number(result, "display.bar0"),
           "the frame buffer is not the adapter's BAR", result)
    expect(screen.size == screen.line_length * screen.height,
           "the size is not line length x height", result)
    expect(screen.line_length >= screen.width * 4, "the lines are shorter than the width", result)
    expect(screen.pages == 1 and screen.capabilities == FRAMEBUFFER_GOP,
           "pages or capabilities differ", result)
    expect((screen.width, screen.height, 32) == (int(result.report.get("display.width", "-1")),
                                                 int(result.report.get("display.height", "-1")),
                                                 int(result.report.get("display.depth", "-1"))),
           "the adapter's registers hold another mode", result)
    return screen


def mode_list(result: run_boot.BootResult) -> list[Mode]:
    """The list as the stub printed it on the firmware console (the serial port)."""
    text = result.log
    header = text.find(LIST_HEADER)
    expect(header >= 0, "no mode list", result)
    last = int(re.match(r"\d+", text[header + len(LIST_HEADER):]).group(0))
    legend = text[header:].splitlines()[1:3]
    expect(legend == ["  * = current mode", "  - = unusable mode"], "the legend differs", result)
    modes = [Mode(int(m[0]), m[1] == "*", m[2] == " ", int(m[3]), int(m[4]), m[5])
             for m in MODE_LINE.findall(text[header:])]
    expect(len(modes) == last + 1 and [m.number for m in modes] == list(range(last + 1)),
           "the list does not show every mode once, in order", result)
    expect(sum(m.current for m in modes) == 1, "not exactly one current mode", result)
    expect(LIST_PROMPT in text[header:], "no key prompt after the list", result)
    return modes


def listed_modes(firmware: str, image: Path) -> list[Mode]:
    result = boot(firmware, image, "video=efifb:list", respond=((re.escape(LIST_PROMPT), b" "),))
    return mode_list(result)


def default_display(firmware: str) -> Callable[[argparse.Namespace], None]:
    def run(arguments: argparse.Namespace) -> None:
        result = boot(firmware, Path(arguments.image))
        expect_described_display(result)
        expect(not any(line.startswith("EFI stub: ERROR") for line in result.log.splitlines()),
               "the stub reported an error", result)
    return run


def no_display(firmware: str) -> Callable[[argparse.Namespace], None]:
    def run(arguments: argparse.Namespace) -> None:
        result = boot(firmware, Path(arguments.image), "video=efifb:auto", display=False)
        expect(result.report.get("display") == "none", "the machine has a display", result)
        expect(screen_of(result).raw == bytes(64), "screen_information is not all zero", result)
    return run


def resolution_request(firmware: str, width: int, height: int) -> Callable[[argparse.Namespace], None]:
    def run(arguments: argparse.Namespace) -> None:
        result = boot(firmware, Path(arguments.image), f"video=efifb:{width}x{height}")
        screen = expect_described_display(result)
        expect((screen.width, screen.height) == (width, height), "not the requested mode", result)
    return run


def mode_number_request(firmware: str) -> Callable[[argparse.Namespace], None]:
    """The list names the modes; "mode=N" sets the last usable one that differs from the current
    mode's resolution."""
    def run(arguments: argparse.Namespace) -> None:
        modes = listed_modes(firmware, Path(arguments.image))
        current = next(m for m in modes if m.current)
        chosen = [m for m in modes
                  if m.usable and (m.width, m.height) != (current.width, current.height)][-1]
        result = boot(firmware, Path(arguments.image), f"video=efifb:mode={chosen.number}")
        screen = expect_described_display(result)
        expect((screen.width, screen.height) == (chosen.width, chosen.height),
               f"mode {chosen.number} ({chosen.width}x{chosen.height}) was not set", result)
    return run


def auto_request(firmware: str) -> Callable[[argparse.Namespace], None]:
    """"auto" sets the usable mode of the largest area; all of QEMU's modes have one depth."""
    def run(arguments: argparse.Namespace) -> None:
        modes = listed_modes(firmware, Path(arguments.image))
        largest = max(m.width * m.height for m in modes if m.usable)
        result = boot(firmware, Path(arguments.image), "video=efifb:auto")
        screen = expect_described_display(result)
        expect(screen.width * screen.height == largest,
               f"{screen.width}x{screen.height} is not the largest area {largest}", result)
    return run


def list_request(firmware: str, answer_key: bool) -> Callable[[argparse.Namespace], None]:
    """The list is printed at every log level ("quiet" too), the boot goes on after a key or
    after the 10-second wait, and the current mode stays."""
    def run(arguments: argparse.Namespace) -> None:
        respond = ((re.escape(LIST_PROMPT), b" "),) if answer_key else ()
        result = boot(firmware, Path(arguments.image), "quiet video=efifb:list", respond=respond)
        modes = mode_list(result)
        current = next(m for m in modes if m.current)
        screen = expect_described_display(result)
        expect((screen.width, screen.height) == (current.width, current.height),
               "the list changed the mode", result)
        expect("Unable to read key" not in result.log, "the key wait failed", result)
        if not answer_key:
            expect(result.seconds >= 10, "the boot went on before the 10-second wait", result)
    return run


def paging_depth(firmware: str, no5lvl: bool, levels: int) -> Callable[[argparse.Namespace], None]:
    """On a processor with 5-level paging the kernel is entered in 5-level paging, through the
    stub's switch on the firmware's 4-level tables; "no5lvl", and 32-bit firmware, keep 4."""
    def run(arguments: argparse.Namespace) -> None:
        result = boot(firmware, Path(arguments.image), "no5lvl" if no5lvl else "",
                      display=False, cpu="qemu64,+la57")
        expect(number(result, "paging_levels") == levels, f"not entered in {levels}-level paging",
               result)
        switched = (number(result, "gdt_limit") == STUB_GDT_LIMIT
                    and number(result, "code_selector") == STUB_CODE_SELECTOR)
        expect(switched == (levels == 5), "the switch's descriptor table is not the one in force"
               if levels == 5 else "the depth was switched", result)
        expect(result.report.get("interrupts") == "disabled", "entered with interrupts on", result)
    return run


CASES = {}
for width, firmware in (("x64", "ovmf64"), ("ia32", "ovmf32")):
    CASES.update({
        f"{width}_default_display": default_display(firmware),
        f"{width}_no_display": no_display(firmware),
        f"{width}_resolution_1024x768": resolution_request(firmware, 1024, 768),
        f"{width}_resolution_800x600": resolution_request(firmware, 800, 600),
        f"{width}_mode_number": mode_number_request(firmware),
        f"{width}_auto": auto_request(firmware),
        f"{width}_list_key": list_request(firmware, answer_key=True),
        f"{width}_list_waits": list_request(firmware, answer_key=False),
    })
CASES.update({
    "x64_five_level_paging": paging_depth("ovmf64", no5lvl=False, levels=5),
    "x64_no5lvl": paging_depth("ovmf64", no5lvl=True, levels=4),
    "ia32_four_level_paging": paging_depth("ovmf32", no5lvl=False, levels=4),
})


if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0]))
