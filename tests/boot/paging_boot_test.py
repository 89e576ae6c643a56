#!/usr/bin/env python3
"""Paging depth at the kernel entry: `paging_boot_test.py CASE --image ... --testloader ...`
enters bootimage through our test boot loader on a processor with or without 5-level paging and
checks the depth the test kernel reports (CR4.LA57) against the command line's choice.
`--list` prints the case names for CTest."""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import expect_kernel_ran, scenario_text  # noqa: E402

FIVE_LEVEL_CPU = "qemu64,+la57"


@dataclass(frozen=True)
class DepthCase:
    entry: int
    command_line: str | None  # None: the boot page has no command line
    levels: int               # expected at the kernel entry
    cpu: str = FIVE_LEVEL_CPU
    arrival_levels: int = 4   # the 64-bit entry is entered in this depth


CASES = {
    "entry32_five_level": DepthCase(32, "console=ttyS0 nokaslr", 5),
    "entry32_no5lvl": DepthCase(32, "console=ttyS0 nokaslr no5lvl", 4),
    "entry32_no_command_line": DepthCase(32, None, 4),
    "entry32_without_la57": DepthCase(32, "console=ttyS0 nokaslr", 4, cpu="qemu64"),
    "entry64_four_to_five": DepthCase(64, "console=ttyS0 nokaslr", 5),
    "entry64_five_kept": DepthCase(64, "console=ttyS0 nokaslr", 5, arrival_levels=5),
    "entry64_five_to_four": DepthCase(64, "console=ttyS0 nokaslr no5lvl", 4, arrival_levels=5),
}


def run_case(name: str, paths: argparse.Namespace) -> None:
    case = CASES[name]
    extra = "load_address=0x1000000\n"
    if case.entry == 64:
        extra += f"paging={case.arrival_levels}\n"
    result = run_boot.boot_testloader(
        scenario_text(case.entry, case.command_line, extra), image=Path(paths.image),
        testloader=Path(paths.testloader), cpu=case.cpu, time_limit=30)
    expect_kernel_ran(result, case.command_line)
    expect(result.report.get("paging_levels") == str(case.levels),
           f"expected {case.levels}-level paging at the kernel entry", result)


if __name__ == "__main__":
    sys.exit(run_case_script(
        {name: (lambda arguments, name=name: run_case(name, arguments)) for name in CASES},
        __doc__.splitlines()[0],
        lambda parser: parser.add_argument("--testloader", default=str(run_boot.DEFAULT_TESTLOADER))))
