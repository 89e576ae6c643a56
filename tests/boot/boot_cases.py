"""The frame every boot test script shares: a table of named cases, one CTest test per case
(`script.py CASE --image ... [more options]`), and failures that carry the boot's serial log."""

from __future__ import annotations

import argparse
from collections.abc import Callable

import run_boot


class Failure(Exception):
    pass


def expect(condition: bool, message: str, result: run_boot.BootResult) -> None:
    """Fails the case with the message and how the boot went."""
    if not condition:
        raise Failure(f"{message}\n{result.describe()}")


def run_case_script(
    cases: dict[str, Callable[[argparse.Namespace], None]],
    description: str,
    add_arguments: Callable[[argparse.ArgumentParser], None] | None = None,
) -> int:
    """Parses `CASE --image IMAGE` (and whatever add_arguments adds), runs the case with the
    parsed arguments and prints PASS or FAIL with the reason; returns the exit status.
    `--list` prints the case names, separated by ';', for CTest."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("case", nargs="?", choices=list(cases))
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--image", default=str(run_boot.DEFAULT_IMAGE))
    if add_arguments is not None:
        add_arguments(parser)
    arguments = parser.parse_args()
    if arguments.list:
        print(";".join(cases))
        return 0
    if arguments.case is None:
        parser.error("a case is needed")
    try:
        cases[arguments.case](arguments)
    except Failure as failure:
        print(f"FAIL {arguments.case}: {failure}")
        return 1
    print(f"PASS {arguments.case}")
    return 0
