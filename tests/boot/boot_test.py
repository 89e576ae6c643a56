#!/usr/bin/env python3
"""Boot tests: `boot_test.py CASE --image ... --testloader ... --probe-image ...` runs one case
of the tables below and fails with the serial log when an expectation does not hold. CTest runs
each case as its own test (tests/boot/CMakeLists.txt)."""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from dataclasses import dataclass
from functools import partial
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import Failure, expect, run_case_script  # noqa: E402
from kernel_boot_test import expect_kernel_ran  # noqa: E402

ENTRY_LINE = re.compile(
    r"^testloader: entering the (?P<entry>32|64)-bit entry at (?P<address>0x[0-9a-f]+)"
    r"(?: in (?P<levels>[45])-level paging)?, boot page at (?P<page>0x[0-9a-f]+)$",
    re.MULTILINE,
)
PLACED_LINE = re.compile(
    r"^testloader: (?P<what>boot page|command line|setup records) at (?P<address>0x[0-9a-f]+)$",
    re.MULTILINE,
)
PROBE_EXIT_CODE = 0x3D  # tests/boot/probe_image.S


@dataclass(frozen=True)
class EntryCase:
    """The test loader enters `image` at the entry the scenario asks for."""

    image: str  # "probe": our stand-in image that reports its entry state; "bootimage"
    scenario: str
    entry: str
    address: int
    levels: str | None = None
    cpu: str | None = None
    # Probe only: hand the probe image over as an initrd too, and what the probe must find in
    # the boot page (its key=value lines).
    with_initrd: bool = False
    page: tuple[tuple[str, str], ...] = ()


@dataclass(frozen=True)
class TestloaderErrorCase:
    """The test loader refuses the scenario with this message and its own exit code."""

    scenario: str
    message: str
    cpu: str | None = None


ENTRY_CASES = {
    # The probe reports the state it was entered in and what it finds in the boot page, which
    # checks the hand-over and the page layout themselves.
    "probe_entry32_placed_page": EntryCase(
        "probe",
        "entry=32\nboot_page_address=0x90000\ncommand_line_address=0x20000\n"
        "command_line=console=ttyS0  two blanks\nsetup_record=7:00100000\n"
        "setup_record=0x80000000:00000000000000000010000000000000000000010000000000000000\n",
        "32", 0x100000, with_initrd=True,
        page=(("probe_boot_page", "0x00090000"), ("probe_command_line", "console=ttyS0  two blanks"),
              ("probe_memory_map_count", "0x00000007")),
    ),
    "probe_entry64_4level": EntryCase(
        "probe", "entry=64\npaging=4\nload_address=0x1800000\nmemory_map=none\n", "64",
        0x1800200, "4", "qemu64",
        page=(("probe_command_line", ""), ("probe_setup_record_list", "0x00000000"),
              ("probe_initrd_size", "0x00000000"), ("probe_memory_map_count", "0x00000000")),
    ),
    "probe_entry64_5level": EntryCase(
        "probe", "entry=64\npaging=5\ncommand_line=nokaslr\n", "64", 0x100200, "5",
        "qemu64,+la57", page=(("probe_command_line", "nokaslr"),),
    ),
    # The real image: both modules arrive and the jump goes where the scenario says.
    "bootimage_entry32": EntryCase(
        "bootimage", "entry=32\ncommand_line=console=ttyS0\n", "32", 0x100000
    ),
    "bootimage_entry64_4level": EntryCase(
        "bootimage", "entry=64\npaging=4\nload_address=0x1000000\n", "64", 0x1000200, "4"
    ),
    "bootimage_entry64_5level": EntryCase(
        "bootimage", "entry=64\npaging=5\nload_address=0x1600000\n", "64", 0x1600200, "5", "max"
    ),
}

TESTLOADER_ERROR_CASES = {
    "testloader_5level_without_la57": TestloaderErrorCase(
        "entry=64\npaging=5\n", "5-level paging asked for, but the processor has no LA57", "qemu64"
    ),
    "testloader_unknown_scenario_key": TestloaderErrorCase(
        "entry=64\nentyr=32\n", "unknown scenario key: entyr"
    ),
    "testloader_boot_page_on_itself": TestloaderErrorCase(
        "boot_page_address=0x4001000\n", "the scenario places things on top of each other"
    ),
}


def run_entry_case(case: EntryCase, paths: argparse.Namespace) -> None:
    image = Path(paths.probe_image if case.image == "probe" else paths.image)
    initrd = image if case.with_initrd else None
    result = run_boot.boot_testloader(
        case.scenario, image=image, testloader=Path(paths.testloader), initrd=initrd,
        cpu=case.cpu, time_limit=20,
    )
    modules = [(image.name, image.stat().st_size), ("scenario", len(case.scenario))]
    modules += [(initrd.name, initrd.stat().st_size)] if initrd else []
    expect(f"testloader: found {len(modules)} modules" in result.log,
           f"the test loader did not find {len(modules)} modules", result)
    for index, (name, size) in enumerate(modules):
        expect(f"testloader: module {index} name={name} size={size} at 0x" in result.log,
               f"module {index} ({name}, {size} bytes) is not reported", result)
    jump = ENTRY_LINE.search(result.log)
    expect(jump is not None, "the test loader announced no entry", result)
    expect(jump["entry"] == case.entry and int(jump["address"], 16) == case.address
           and jump["levels"] == case.levels,
           f"expected the {case.entry}-bit entry at {case.address:#x}"
           f"{f' in {case.levels}-level paging' if case.levels else ''}", result)
    if case.image != "probe":
        # The real image carries the test kernel through: its report shows the entry led there.
        expect_kernel_ran(result, dict(line.split("=", 1) for line in case.scenario.splitlines())
                          .get("command_line"))
        return
    report = result.report
    expect(result.exit_code == PROBE_EXIT_CODE, "the probe did not end the boot", result)
    expect(report.get("probe_entry") == case.entry, "the probe ran the wrong entry", result)
    expect(int(report.get("probe_boot_page", "0"), 16) == int(jump["page"], 16),
           "the probe's boot page register differs from the page the test loader laid out",
           result)
    expect(report.get("probe_header_magic") == "HdrS",
           "the boot page holds no copy of the setup header", result)
    paging = "off" if case.entry == "32" else f"{case.levels}-level"
    expect(report.get("probe_paging") == paging, f"the probe ran with paging {paging!r}", result)
    if case.entry == "64":
        expect(report.get("probe_long_mode") == "1", "the probe ran outside long mode", result)
    for key, value in case.page:
        expect(report.get(key) == value, f"the probe found {key}={report.get(key)!r}, "
               f"not {value!r}", result)
    placed = {match["what"]: int(match["address"], 16) for match in PLACED_LINE.finditer(result.log)}
    if "setup records" in placed:
        expect(int(report.get("probe_setup_record_list", "0"), 16) == placed["setup records"],
               "the boot page does not lead to the setup records", result)
    if initrd is not None:
        expect(int(report.get("probe_initrd_size", "0"), 16) == initrd.stat().st_size,
               "the boot page does not give the initrd's size", result)


def run_testloader_error_case(case: TestloaderErrorCase, paths: argparse.Namespace) -> None:
    result = run_boot.boot_testloader(case.scenario, image=Path(paths.probe_image),
                                      testloader=Path(paths.testloader), cpu=case.cpu,
                                      time_limit=20)
    expect(f"testloader: error: {case.message}" in result.log,
           f"the test loader did not refuse with {case.message!r}", result)
    expect(result.exit_code == run_boot.TESTLOADER_FAILURE_EXIT_CODE,
           "the test loader did not end the boot with its failure code", result)
    expect("testloader: entering" not in result.log, "the test loader entered the image anyway",
           result)


# The rig's UEFI peers: a fresh variable store, the FAT drive and its startup.nsh, and the
# stop at the shell's idle prompt.
RIG_FIRMWARE_CASES = {"rig_ovmf64_fat_drive": "ovmf64", "rig_ovmf32_fat_drive": "ovmf32"}


def run_rig_firmware_case(firmware: str, _paths: argparse.Namespace) -> None:
    result = run_boot.boot(firmware=firmware, fat_files={"marker.txt": "fat-drive-contents\n"},
                           startup_nsh="type fs0:\\marker.txt\r\n", time_limit=60)
    expect(re.search(r"^fat-drive-contents$", result.log, re.MULTILINE) is not None,
           "the shell did not show the FAT drive's file", result)
    expect(result.stopped_on == "Shell>", "the rig did not stop at the idle shell prompt", result)
    expect("\x1b" not in result.log, "ANSI escapes are left in the log", result)


def run_show_case(paths: argparse.Namespace) -> None:
    """scripts/run's command ends within its time limits and shows the kernel's report of a boot
    that passed its checks."""
    show = subprocess.run(
        [sys.executable, str(Path(run_boot.__file__)), "--show", "--image", paths.image,
         "--testloader", paths.testloader, "--time-limit", "5"],
        capture_output=True, text=True, timeout=60,
    )
    said = show.stdout + show.stderr
    passed = (re.search(r"^checks=pass$", said, re.MULTILINE)
              and re.search(r"^the kernel ended the boot with exit code 0x10 ", said, re.MULTILINE))
    if show.returncode != 0 or not passed:
        raise Failure(f"--show exited {show.returncode} and said:\n{said}")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--testloader", default=str(run_boot.DEFAULT_TESTLOADER))
    parser.add_argument("--probe-image")


CASES = {
    **{name: partial(run_entry_case, case) for name, case in ENTRY_CASES.items()},
    **{name: partial(run_testloader_error_case, case)
       for name, case in TESTLOADER_ERROR_CASES.items()},
    **{name: partial(run_rig_firmware_case, firmware)
       for name, firmware in RIG_FIRMWARE_CASES.items()},
    "show": run_show_case,
}


if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0], add_arguments))
