#!/usr/bin/env python3
"""The initrd and the load options on UEFI firmware, with a TPM 2.0 emulator (swtpm):
`efi_initrd_boot_test.py CASE --image ... --ia32-launcher ... --measured-launcher ...` runs one case and checks the
firmware console and what the test kernel reports of its initrd (format: testkernel/REPORT.md).
`--list` prints the case names for CTest.

Roads: QEMU's `-kernel` with `-initrd`, where OVMF offers the initrd through LoadFile2 on the
initrd's vendor media path (the PE entry on x64, the 32-bit hand-over on ia32); the firmware
shell starting the image from a FAT drive with "initrd=" files in its load options (x64 only:
32-bit firmware reads no files); and the IA32 launcher's compatibility entry, which passes load
options on 32-bit firmware; and our measured-boot launcher (tests/boot/efi_apps), which offers
the initrd itself and reads the firmware's TPM event log before the image leaves boot services."""

from __future__ import annotations

import argparse
import hashlib
import sys
import zlib
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import KERNEL_PASS, number  # noqa: E402

TIME_LIMIT = 90
SHELL_IMAGE = "bootimage.efi"
IA32_LAUNCHER_PATH = "EFI/BOOT/BOOTIA32.EFI"
X64_LAUNCHER_PATH = "EFI/BOOT/BOOTX64.EFI"
INITRD_TAG = 0x8F3B22EC
LOAD_OPTIONS_TAG = 0x8F3B22ED
LOADED_THROUGH_DEVICE_PATH = "EFI stub: Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path"
MEASURED = "EFI stub: Measured initrd data into PCR 9"
LOADED_FROM_OPTION = "EFI stub: Loaded initrd from command line option"
NOT_MEASURED = "EFI stub: WARNING: Failed to measure data"
STUB_GAVE_UP = (r"ERROR: efi_stub_entry\(\) failed",)
COMMAND_LINE_LIMIT = 2047


def initrd_bytes(size: int, seed: int) -> bytes:
    """Bytes that differ from file to file and from block to block."""
    return bytes((i * 131 + seed + (i >> 12)) & 0xFF for i in range(size))


def write(directory: Path, name: str, data: bytes) -> Path:
    path = directory / name
    path.write_bytes(data)
    return path


def expect_initrd(result: run_boot.BootResult, data: bytes) -> None:
    """The kernel ran and found exactly `data` as its initrd."""
    expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)
    expect(number(result, "initrd_address") != 0, "no initrd in the boot page", result)
    expect(number(result, "initrd_size") == len(data), f"initrd size is not {len(data):#x}",
           result)
    expect(number(result, "initrd_checksum") == zlib.crc32(data),
           "the initrd's CRC-32 differs from the host's", result)


def expect_line(result: run_boot.BootResult, line: str, present: bool = True) -> None:
    found = line in result.log.splitlines()
    expect(found == present, f"{line!r} {'missing' if present else 'shown'} on the console", result)


def kernel_option(firmware: str, data: bytes | None, append: str) -> Callable[..., None]:
    """QEMU -kernel with -initrd: LoadFile2 serves the initrd; it is measured into PCR 9."""
    def run(arguments: argparse.Namespace, directory: Path) -> run_boot.BootResult:
        initrd = write(directory, "initrd.img", data) if data is not None else None
        return run_boot.boot(firmware=firmware, kernel=Path(arguments.image), append=append,
                             initrd=initrd, tpm=True, time_limit=TIME_LIMIT,
                             stop_on=STUB_GAVE_UP)
    return run


def load_file2_initrd(firmware: str) -> Callable[[argparse.Namespace, Path], None]:
    def run(arguments: argparse.Namespace, directory: Path) -> None:
        data = initrd_bytes(0x123457, 1)  # more than a MiB, not a whole number of pages
        result = kernel_option(firmware, data, "console=ttyS0")(arguments, directory)
        expect_initrd(result, data)
        expect_line(result, LOADED_THROUGH_DEVICE_PATH)
        expect_line(result, MEASURED)
        expect(NOT_MEASURED not in result.log, "a measurement failed", result)
    return run


def noinitrd(arguments: argparse.Namespace, directory: Path) -> None:
    """"noinitrd": the initrd QEMU offers is not loaded."""
    result = kernel_option("ovmf64", initrd_bytes(0x3000, 2),
                           "console=ttyS0 noinitrd")(arguments, directory)
    expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)
    expect(number(result, "initrd_address") == 0 and number(result, "initrd_size") == 0,
           "an initrd reached the kernel", result)
    expect_line(result, LOADED_THROUGH_DEVICE_PATH, present=False)


def shell(arguments: argparse.Namespace, files: dict[str, bytes], options: str,
          stop_on=()) -> run_boot.BootResult:
    fat = {SHELL_IMAGE: Path(arguments.image), **files}
    return run_boot.boot(firmware="ovmf64", fat_files=fat, tpm=True,
                         startup_nsh=f"fs0:\\{SHELL_IMAGE} {options}\r\n", time_limit=TIME_LIMIT,
                         stop_on=stop_on)


def files_from_options(arguments: argparse.Namespace, _directory: Path) -> None:
    """initrd=\\a.img initrd=/b.img from the shell: both files, joined in their order."""
    a, b = initrd_bytes(0x2345, 3), initrd_bytes(0x101000, 4)
    result = shell(arguments, {"a.img": a, "b.img": b},
                   "console=ttyS0 initrd=\\a.img initrd=/b.img")
    expect_initrd(result, a + b)
    expect_line(result, LOADED_FROM_OPTION)
    expect_line(result, MEASURED, present=False)  # files named by the options are not measured


def missing_file(arguments: argparse.Namespace, _directory: Path) -> None:
    """A file that is not on the drive ends the image with Open's status, after its messages."""
    result = shell(arguments, {"a.img": initrd_bytes(0x1000, 5)},
                   "console=ttyS0 initrd=\\a.img initrd=\\missing.img", stop_on=STUB_GAVE_UP)
    expect("testkernel=start" not in result.log, "the kernel ran", result)
    lines = [line for line in result.log.splitlines() if line.startswith("EFI stub: ")]
    expect(lines[-3:] == ["EFI stub: ERROR: Failed to open file: missing.img",
                          "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e",
                          "EFI stub: ERROR: efi_stub_entry() failed!"],
           "the messages of a missing file differ", result)


def long_command_line(arguments: argparse.Namespace, directory: Path) -> None:
    """Options longer than 2047 bytes are cut at the last blank outside quotes, with a message."""
    kept = "console=ttyS0 " + "k" * 1900
    line = kept + " " + '"quoted ' + "q" * 200 + '"'
    result = kernel_option("ovmf64", None, line)(arguments, directory)
    expect(len(line) > COMMAND_LINE_LIMIT, "the case's line is not too long", result)
    expect_line(result, f"EFI stub: ERROR: Command line is too long: truncated to {len(kept)} bytes")
    expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)
    expect(result.report.get("command_line") == kept, "the kernel's command line is not the cut",
           result)


def ia32_launcher_load_options(arguments: argparse.Namespace, _directory: Path) -> None:
    """The IA32 launcher's compatibility entry passes load options: they are measured through
    the 32-bit TCG2 protocol without a warning, and no file is read on 32-bit firmware."""
    line = "console=ttyS0 initrd=/a.img"
    files = {IA32_LAUNCHER_PATH: Path(arguments.ia32_launcher), "bootimage": Path(arguments.image),
             "launcher.cfg": f"load_address=0x2000000\ncommand_line={line}\n",
             "a.img": initrd_bytes(0x1000, 6)}
    result = run_boot.boot(firmware="ovmf32", fat_files=files, tpm=True, time_limit=TIME_LIMIT,
                           stop_on=STUB_GAVE_UP)
    expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)
    expect(result.report.get("command_line") == line, "the command line differs", result)
    expect(NOT_MEASURED not in result.log, "a measurement failed", result)
    expect(number(result, "initrd_size") == 0, "32-bit firmware read a file", result)


def tpm_event_log(arguments: argparse.Namespace, _directory: Path) -> None:
    """The firmware's TPM event log, read by the measured-boot launcher when the image leaves boot
    services, holds the two tagged events of PCR 9: the load options exactly as passed (UTF-16,
    NUL included) and the initrd served through LoadFile2, with the host's SHA-256 digests."""
    line = "console=ttyS0 marker=measured"
    data = initrd_bytes(0x54321, 7)
    files = {X64_LAUNCHER_PATH: Path(arguments.measured_launcher),
             "bootimage": Path(arguments.image), "initrd.img": data,
             "launcher.cfg": f"command_line={line}\n"}
    result = run_boot.boot(firmware="ovmf64", fat_files=files, tpm=True, time_limit=TIME_LIMIT,
                           stop_on=STUB_GAVE_UP)
    expect_initrd(result, data)
    expect_line(result, MEASURED)
    events = [value for key, value in result.report_lines
              if key == "measured_boot_launcher_event"]
    options = (line + "\0").encode("utf-16-le")
    expect(events == [f"{LOAD_OPTIONS_TAG:#010x},{hashlib.sha256(options).hexdigest()}",
                      f"{INITRD_TAG:#010x},{hashlib.sha256(data).hexdigest()}"],
           "the log's tagged events of PCR 9 are not the options' and the initrd's", result)
    expect(result.report.get("command_line") == line, "the command line differs", result)


CASES: dict[str, Callable[[argparse.Namespace, Path], None]] = {
    "load_file2_x64": load_file2_initrd("ovmf64"),
    "load_file2_ia32": load_file2_initrd("ovmf32"),
    "noinitrd": noinitrd,
    "files_from_options": files_from_options,
    "missing_file": missing_file,
    "long_command_line": long_command_line,
    "ia32_launcher_load_options": ia32_launcher_load_options,
    "tpm_event_log": tpm_event_log,
}


def in_directory(case: Callable[[argparse.Namespace, Path], None]):
    def run(arguments: argparse.Namespace) -> None:
        import tempfile
        with tempfile.TemporaryDirectory(prefix="initrd-") as directory:
            case(arguments, Path(directory))
    return run


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--ia32-launcher", help="ia32_launcher.efi")
    parser.add_argument("--measured-launcher", help="measured_boot_launcher.efi")


if __name__ == "__main__":
    sys.exit(run_case_script({name: in_directory(case) for name, case in CASES.items()},
                             __doc__, add_arguments))
