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

ENTRY_LINE = re.compile(
    r"^testloader: entering the (?P<entry>32|64)-bit entry at (?P<address>0x[0-9a-f]+)"
    r"(?: in (?P<levels>[45])-level paging)?, boot page at (?P<page>0x[0-9a-f]+)$",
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


@dataclass(frozen=True)
class TestloaderErrorCase:
    """The test loader refuses the scenario with this message and its own exit code."""

    scenario: str
    message: str
    cpu: str | None = None


ENTRY_CASES = {
    # The probe reports the state it was entered in, which checks the hand-over itself.
    "probe_entry32": EntryCase("probe", "entry=32\n", "32", 0x100000),
    "probe_entry64_4level": EntryCase(
        "probe", "entry=64\npaging=4\nload_address=0x1800000\n", "64", 0x1800200, "4", "qemu64"
    ),
    "probe_entry64_5level": EntryCase(
        "probe", "entry=64\npaging=5\n", "64", 0x100200, "5", "qemu64,+la57"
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
}


def run_entry_case(case: EntryCase, paths: argparse.Namespace) -> None:
    image = Path(paths.probe_image if case.image == "probe" else paths.image)
    # The real image's entries may still halt: stop once the jump is announced.
    stop_on = [] if case.image == "probe" else [ENTRY_LINE.pattern]
    result = run_boot.boot_testloader(
        case.scenario, image=image, testloader=Path(paths.testloader), cpu=case.cpu,
        stop_on=stop_on, stop_grace=0.5, time_limit=20,
    )
    expect("testloader: found 2 modules" in result.log, "the test loader did not find 2 modules",
           result)
    for index, name, size in ((0, image.name, image.stat().st_size),
                              (1, "scenario", len(case.scenario))):
        expect(f"testloader: module {index} name={name} size={size} at 0x" in result.log,
               f"module {index} ({name}, {size} bytes) is not reported", result)
    jump = ENTRY_LINE.search(result.log)
    expect(jump is not None, "the test loader announced no entry", result)
    expect(jump["entry"] == case.entry and int(jump["address"], 16) == case.address
           and jump["levels"] == case.levels,
           f"expected the {case.entry}-bit entry at {case.address:#x}"
           f"{f' in {case.levels}-level paging' if case.levels else ''}", result)
    if case.image != "probe":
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
    """scripts/run's command ends within its time limit and says what it found."""
    show = subprocess.run(
        [sys.executable, str(Path(run_boot.__file__)), "--show", "--image", paths.image,
         "--time-limit", "5"],
        capture_output=True, text=True, timeout=60,
    )
    said = show.stdout + show.stderr
    reached = "the kernel ended the boot" in said or "the kernel reported" in said
    unbuilt = "Not built yet: the road SeaBIOS -kernel" in said
    if show.returncode != 0 or not (reached or unbuilt):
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
