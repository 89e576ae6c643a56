#!/usr/bin/env python3
"""Boots through the 16-bit setup: SeaBIOS starts bootimage with QEMU's -kernel, so the setup
gathers what the BIOS knows, sets the video mode and enters the protected-mode image.
`setup_boot_test.py CASE --image ...` runs one case and checks the serial log and the test
kernel's report (format: testkernel/REPORT.md). `--list` prints the case names for CTest."""

from __future__ import annotations

import argparse
import functools
import re
import struct
import sys
import tempfile
import threading
import time
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from human_monitor import HumanMonitor  # noqa: E402

KERNEL_PASS = 0x10
MiB = 1 << 20
GiB = 1 << 30
USABLE = 1
VGA = ("-vga", "std")
CPU_REFUSED = "Unable to boot - please use a kernel appropriate for your CPU.\n"
MENU_PROMPT = r"or wait 30 sec\n"
MODE_PROMPT = r"to scan for additional modes: "


def number(result: run_boot.BootResult, key: str) -> int:
    value = result.report.get(key)
    expect(value is not None, f"the kernel did not report {key}", result)
    return int(value, 0)


def memory_map(result: run_boot.BootResult) -> list[tuple[int, int, int]]:
    count = number(result, "memory_map_count")
    entries = []
    for index in range(count):
        text = result.report.get(f"memory_map.{index}")
        expect(text is not None, f"memory_map.{index} missing", result)
        entries.append(tuple(int(part, 16) for part in text.split(",")))
    return entries


@dataclass(frozen=True)
class SetupCase:
    check: Callable[[run_boot.BootResult], None]
    append: str = "earlyprintk=serial"
    memory: str = "1G"
    machine: str = "pc"
    cpu: str | None = None
    vga: bool = True
    initrd: bytes | None = None
    respond: tuple[tuple[str, bytes], ...] = ()
    monitor_keys: tuple[str, ...] = ()  # typed on the emulated keyboard through the monitor
    disks: int = 0  # IDE disks whose boot sectors carry a signature
    image_variant: str | None = None  # a patched copy of the image (see make_variant)
    bios_console_on_serial: bool = False  # SeaBIOS copies its screen output to COM1
    reaches_kernel: bool = True
    stop_on: tuple[str, ...] = ()


def expect_kernel(result: run_boot.BootResult, case: SetupCase) -> None:
    expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)
    expect(result.report.get("command_line") == case.append, "the command line changed", result)
    expect(result.report.get("boot_loader_kind") == "0xb0", "not QEMU's boot loader", result)


def memory_agrees(size: int) -> Callable[[run_boot.BootResult], None]:
    """The E820 table holds the emulator's memory (less what the BIOS keeps for itself), the
    E801h size reaches the end of the usable range at 1 MiB, and above 4 GiB the map goes on."""

    def check(result: run_boot.BootResult) -> None:
        entries = memory_map(result)
        usable = [(base, length) for base, length, kind in entries if kind == USABLE]
        total = sum(length for _, length in usable)
        expect(size - 2 * MiB <= total <= size, f"usable memory {total:#x} is not {size:#x}",
               result)
        expect(any(base >= 4 * GiB for base, _ in usable) == (size > 3 * GiB),
               "usable memory above 4 GiB does not match the size", result)
        at_1mib = [base + length for base, length in usable if base == MiB]
        expect(len(at_1mib) == 1, "no usable range starts at 1 MiB", result)
        expect(number(result, "alternative_memory_kib") * 1024 + MiB == at_1mib[0],
               "alternative_memory_kib does not reach the end of the range at 1 MiB", result)
        expect("Probing EDD (edd=off to disable)... " in result.log, "no disk probe", result)

    return check


def text_screen(columns: int, rows: int, mode: int = 3) -> Callable[[run_boot.BootResult], None]:
    def check(result: run_boot.BootResult) -> None:
        expect(number(result, "screen.text_video_mode") == mode, f"not text mode {mode}", result)
        expect(number(result, "screen.text_mode_columns") == columns, "columns", result)
        expect(number(result, "screen.text_mode_rows") == rows, "rows", result)
        expect(number(result, "screen.cursor_row") < rows, "cursor below the screen", result)
        expect(number(result, "screen.video_kind") == 1, "not a VGA text screen", result)
        expect(number(result, "screen.framebuffer_base") == 0, "a frame buffer in text mode",
               result)

    return check


def framebuffer(width: int, height: int, depth: int) -> Callable[[run_boot.BootResult], None]:
    def check(result: run_boot.BootResult) -> None:
        expect(number(result, "screen.video_kind") == 0x23, "not a VESA frame buffer", result)
        expect(number(result, "screen.framebuffer_width") == width, "width", result)
        expect(number(result, "screen.framebuffer_height") == height, "height", result)
        expect(number(result, "screen.framebuffer_depth") == depth, "depth", result)
        expect(number(result, "screen.framebuffer_line_length") == width * depth // 8,
               "line length", result)
        expect(number(result, "screen.framebuffer_base") != 0, "no frame-buffer address", result)
        expect(number(result, "screen.text_mode_rows") == 0,
               "text rows on a graphics screen (the loader would write into it)", result)

    return check


def every(*checks: Callable[[run_boot.BootResult], None]) -> Callable[[run_boot.BootResult], None]:
    def check(result: run_boot.BootResult) -> None:
        for each in checks:
            each(result)

    return check


def initrd_intact(data: bytes) -> Callable[[run_boot.BootResult], None]:
    def check(result: run_boot.BootResult) -> None:
        expect(number(result, "initrd_size") == len(data), "initrd size", result)
        expect(number(result, "initrd_checksum") == zlib.crc32(data), "initrd checksum", result)

    return check


def disk_counts(disks: int) -> Callable[[run_boot.BootResult], None]:
    def check(result: run_boot.BootResult) -> None:
        expect(number(result, "edd_entry_count") == disks, f"expected {disks} EDD entries", result)
        expect(number(result, "mbr_signature_count") == disks,
               f"expected {disks} boot-disk signatures", result)

    return check


def in_log(*texts: str, absent: tuple[str, ...] = ()) -> Callable[[run_boot.BootResult], None]:
    def check(result: run_boot.BootResult) -> None:
        for text in texts:
            expect(text in result.log, f"{text!r} was not printed", result)
        for text in absent:
            expect(text not in result.log, f"{text!r} was printed", result)

    return check


def cpu_refused(cpu: str, append: str, *lines: str) -> SetupCase:
    return SetupCase(in_log(*lines, CPU_REFUSED, absent=("testkernel=start",)), append=append,
                     cpu=cpu, reaches_kernel=False, stop_on=("Unable to boot",))


def menu_case(answer: bytes, check: Callable[[run_boot.BootResult], None],
              append: str = "earlyprintk=serial vga=ask") -> SetupCase:
    return SetupCase(every(in_log("Mode: Resolution:  Type: \n"), check), append=append,
                     respond=((MENU_PROMPT, b"\r"), (MODE_PROMPT, answer + b"\r")))


INITRD = bytes((index * 7 + 3) & 0xFF for index in range(300 * 1024 + 5))
LINE = 'earlyprintk=serial console=ttyS0 root=/dev/sda1 marker="two words"'
NO_LONG_MODE = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"
MISSING = "This kernel requires the following features not present on the CPU:\n"
# A Pentium M model whose PAE flag is hidden.
HIDDEN_PAE_CPU = "qemu32,model=13,-pae"

CASES: dict[str, SetupCase] = {
    # What the BIOS knows arrives in the kernel's boot page, on both emulated chipsets.
    **{f"bios_road_{memory.lower()}_{machine}": SetupCase(
        every(memory_agrees(int(memory[:-1]) * GiB), text_screen(80, 25), initrd_intact(INITRD)),
        append=LINE, memory=memory, machine=machine, initrd=INITRD)
       for memory in ("1G", "6G") for machine in ("pc", "q35")},
    # Without a video BIOS there is no text screen to describe.
    "no_video_bios_no_screen": SetupCase(
        lambda r: expect(number(r, "screen.text_mode_rows") == 0, "rows without a VGA", r),
        vga=False),
    "early_console_message_with_debug": SetupCase(
        in_log("early console in setup code\n"), append="debug earlyprintk=serial"),
    "no_early_console_message_without_debug": SetupCase(
        in_log("Probing EDD", absent=("early console in setup code",))),
    # The disk probe reads each disk's parameters and boot sector on the way to the kernel.
    "edd_probe_with_two_disks": SetupCase(
        every(in_log("Probing EDD (edd=off to disable)... ok\n"), disk_counts(2)), disks=2),
    "edd_off_prints_no_probe_message": SetupCase(
        in_log(absent=("Probing EDD",)), append="earlyprintk=serial edd=off"),
    "quiet_prints_no_probe_message": SetupCase(
        in_log(absent=("Probing EDD",)), append="earlyprintk=serial quiet"),
    # Processors the kernel cannot run on.
    "cpu_without_long_mode": cpu_refused(
        "qemu32", "earlyprintk=serial", NO_LONG_MODE, MISSING + "lm \n"),
    "cpu_with_hidden_pae": cpu_refused(
        HIDDEN_PAE_CPU, "earlyprintk=serial",
        "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n",
        MISSING + "pae lm \n"),
    "cpu_with_hidden_pae_forced": cpu_refused(
        HIDDEN_PAE_CPU, "earlyprintk=serial forcepae", "WARNING: Forcing PAE in CPU flags\n",
        MISSING + "lm \n"),
    # The video-mode menu, answered over the serial console.
    "video_menu_row_80x50": menu_case(b"1", text_screen(80, 50)),
    "video_menu_80x28_by_number": menu_case(b"f03", text_screen(80, 28)),
    "video_menu_vesa_1024x768x32": menu_case(b"344", framebuffer(1024, 768, 32)),
    "video_menu_enter_keeps_mode": menu_case(b"", text_screen(80, 25)),
    "video_menu_space_continues": SetupCase(
        every(in_log(absent=("Mode: Resolution:",)), text_screen(80, 25)),
        append="earlyprintk=serial vga=ask", respond=((MENU_PROMPT, b" "),)),
    "video_menu_undefined_mode_asks_again": SetupCase(
        every(in_log("Undefined video mode number: 123\n"), text_screen(80, 50)),
        append="earlyprintk=serial vga=ask",
        respond=((MENU_PROMPT, b"\r"), (MODE_PROMPT, b"123\r"),
                 (r"number: 123\n(?s:.*)" + MODE_PROMPT, b"1\r"))),
    # The scan lists the BIOS's other text modes (here 40x25, BIOS mode 0) for the next answer.
    "video_menu_scan_finds_bios_mode": SetupCase(
        every(in_log("  100   40x25      BIOS  \n"), text_screen(40, 25, mode=0)),
        append="earlyprintk=serial vga=ask",
        respond=((MENU_PROMPT, b"\r"), (MODE_PROMPT, b"scan\r"),
                 (r"BIOS  \n(?s:.*)" + MODE_PROMPT, b"100\r"))),
    "video_mode_from_header_without_menu": SetupCase(
        every(in_log(absent=("Press <ENTER>",)), text_screen(80, 50)),
        append="earlyprintk=serial vga=0xf01"),
    # The emulated VGA's BIOS cannot give 43 rows: the mode is refused, not misreported.
    "video_80x43_refused_where_the_rows_do_not_come": SetupCase(
        every(in_log("Undefined video mode number: f02\n"), text_screen(80, 25)),
        append="earlyprintk=serial vga=0xf02", respond=((MENU_PROMPT, b" "),)),
    "video_undefined_header_mode_falls_back": SetupCase(
        every(in_log("Undefined video mode number: f09\n", "Press <ENTER>"), text_screen(80, 25)),
        append="earlyprintk=serial vga=0xf09", respond=((MENU_PROMPT, b" "),)),
    # A boot loader of protocol 2.00 gives no heap and passes the command line the old way: an
    # offset in the boot sector's segment behind a magic word.
    "old_boot_loader_without_heap": SetupCase(
        every(in_log("WARNING: Ancient bootloader, some functionality may be limited!\n"),
              text_screen(80, 25)),
        append="earlyprintk=serial old_style=yes", image_variant="protocol_2_00"),
    # A setup whose last sectors did not arrive stops with the one message its first code holds.
    "no_setup_signature_halts": SetupCase(
        in_log("No setup signature found...\n", absent=("testkernel=start",)),
        image_variant="no_signature", bios_console_on_serial=True, reaches_kernel=False,
        stop_on=("No setup signature found",)),
    # A boot loader's hook runs in place of the setup's own interrupt disabling.
    "real_mode_switch_hook_called": SetupCase(
        in_log("switch hook\n"), image_variant="switch_hook"),
    # Keys typed on the emulated keyboard: Enter opens the menu, "1" Enter picks 80x50.
    "video_menu_keyboard_from_monitor": SetupCase(
        every(in_log("Mode: Resolution:  Type: \n"), text_screen(80, 50)),
        append="earlyprintk=serial vga=ask", monitor_keys=("ret", "1", "ret")),
}


# Code the switch-hook variant puts into the fill bytes of the PE header area (file 0x1a0): it
# writes "switch hook\n" to COM1, disables interrupts and returns far.
HOOK_OFFSET = 0x1A0
QEMU_SETUP_SEGMENT = 0x1000
SETUP_SIGNATURE = struct.pack("<I", 0x5A5AAA55)


def hook_code(text: bytes) -> bytes:
    code = bytes([0xFA, 0xBA, 0xF8, 0x03])  # cli; mov $0x3f8, %dx
    for byte in text:
        code += bytes([0xB0, byte, 0xEE])  # mov $byte, %al; out %al, (%dx)
    return code + bytes([0xCB])  # lret


def make_variant(image: Path, variant: str, directory: Path) -> Path:
    data = bytearray(image.read_bytes())
    if variant == "protocol_2_00":
        struct.pack_into("<H", data, 0x206, 0x0200)
    elif variant == "no_signature":
        at = data.find(SETUP_SIGNATURE, 0x4000, 0x5000)
        assert at > 0
        data[at] ^= 0xFF
    elif variant == "switch_hook":
        code = hook_code(b"switch hook\n")
        assert data[HOOK_OFFSET:HOOK_OFFSET + len(code)] == b"\xff" * len(code)
        data[HOOK_OFFSET:HOOK_OFFSET + len(code)] = code
        struct.pack_into("<I", data, 0x208, QEMU_SETUP_SEGMENT << 16 | HOOK_OFFSET)
    else:
        raise ValueError(variant)
    path = directory / f"bootimage-{variant}"
    path.write_bytes(bytes(data))
    return path


def boot_sector(signature: int) -> bytes:
    sector = bytearray(512)
    sector[0x1B8:0x1BC] = signature.to_bytes(4, "little")
    sector[510:512] = b"\x55\xaa"
    return bytes(sector)


class MonitorTyping:
    """Types keys through QEMU's human monitor once the setup runs (the processor is seen in its
    code segment), so that the BIOS keyboard is ready; the keys wait in the BIOS keyboard buffer
    until the setup reads them."""

    SETUP_RUNNING = re.compile(rf"^CS =0*{QEMU_SETUP_SEGMENT:x} ", re.MULTILINE)
    WAIT_SECONDS = 20

    def __init__(self, directory: Path, keys: tuple[str, ...]):
        self.monitor = HumanMonitor(directory)
        self.keys = keys
        self.thread = threading.Thread(target=self._type, daemon=True)

    def arguments(self) -> list[str]:
        return self.monitor.arguments()

    def _type(self) -> None:
        deadline = time.monotonic() + self.WAIT_SECONDS
        try:
            if not self.monitor.connect(deadline):
                return
            while not self.SETUP_RUNNING.search(self.monitor.command("info registers")):
                if time.monotonic() > deadline:
                    return
                time.sleep(0.02)
            for key in self.keys:
                self.monitor.command(f"sendkey {key}")
                time.sleep(0.1)
        except OSError:
            pass  # QEMU ended first; the case's checks report what is missing
        finally:
            self.monitor.close()

    def start(self) -> None:
        self.thread.start()


def run_case(name: str, arguments: argparse.Namespace) -> None:
    case = CASES[name]
    with tempfile.TemporaryDirectory(prefix="setup-") as directory:
        extra = ["-machine", case.machine] + (list(VGA) if case.vga else [])
        image = Path(arguments.image)
        if case.image_variant is not None:
            image = make_variant(image, case.image_variant, Path(directory))
        initrd = None
        if case.initrd is not None:
            initrd = Path(directory) / "initrd"
            initrd.write_bytes(case.initrd)
        if case.bios_console_on_serial:
            port = Path(directory) / "sercon-port"
            port.write_bytes(struct.pack("<H", 0x3F8))
            extra += ["-fw_cfg", f"name=etc/sercon-port,file={port}"]
        for index in range(case.disks):
            disk = Path(directory) / f"disk{index}.img"
            disk.write_bytes(boot_sector(0x12345678 + index).ljust(MiB, b"\0"))
            extra += ["-drive", f"file={disk},format=raw,if=ide,index={index}"]
        if case.monitor_keys:
            typing = MonitorTyping(Path(directory), case.monitor_keys)
            extra += typing.arguments()
            typing.start()
        result = run_boot.boot(kernel=image, append=case.append, initrd=initrd,
                               memory=case.memory, cpu=case.cpu, extra_args=extra,
                               respond=list(case.respond), stop_on=list(case.stop_on),
                               time_limit=30)
    if case.reaches_kernel:
        expect_kernel(result, case)
    case.check(result)


if __name__ == "__main__":
    sys.exit(run_case_script({name: functools.partial(run_case, name) for name in CASES},
                             __doc__.splitlines()[0]))
