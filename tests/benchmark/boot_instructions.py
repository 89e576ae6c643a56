#!/usr/bin/env python3
"""Counts the instructions bootimage runs from its 32-bit entry to the kernel's entry.

    boot_instructions.py [--image build/bootimage] [--append TEXT]

SeaBIOS starts the image through -kernel; the setup enters the protected-mode part at 0x100000.
QEMU runs one instruction per translation block (-singlestep) and logs every block it executes
(-d exec,nochain) into a pipe, which is read as it is written. The kernel reports the address
the loader jumped to (entry_address); the figure is the number of instructions from the first
one at 0x100000 to the first one there. A string instruction with a repeat prefix counts once per
iteration, as the emulator executes it. It prints the figure and never fails on it.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "boot"))
import run_boot  # noqa: E402

PROTECTED_MODE_ENTRY = 0x100000
TARGET = 4_800_000


class ExecutionCounter(threading.Thread):
    """Reads the execution log; remembers how many instructions ran since the 32-bit entry when
    each address was first reached."""

    def __init__(self, pipe: Path):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.first_reached: dict[int, int] = {}

    def run(self) -> None:
        count = -1  # -1 until the 32-bit entry runs
        first_reached = self.first_reached
        with open(self.pipe, "rb", buffering=1 << 20) as log:
            for line in log:
                if not line.startswith(b"Trace"):
                    continue
                # "Trace 0: 0x7f.. [cs_base/pc/flags/cflags] symbol"
                address = int(line.split(b"/", 2)[1], 16)
                if count < 0:
                    if address != PROTECTED_MODE_ENTRY:
                        continue
                    count = 0
                if address not in first_reached:
                    first_reached[address] = count
                count += 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", type=Path, default=run_boot.DEFAULT_IMAGE)
    parser.add_argument("--append", default="nokaslr console=ttyS0")
    parser.add_argument("--time-limit", type=float, default=900)
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="boot-instructions-") as scratch:
        pipe = Path(scratch) / "exec.log"
        os.mkfifo(pipe)
        counter = ExecutionCounter(pipe)
        counter.start()
        result = run_boot.boot(
            kernel=arguments.image,
            append=arguments.append,
            extra_args=["-singlestep", "-d", "exec,nochain", "-D", str(pipe)],
            time_limit=arguments.time_limit,
        )
        counter.join(timeout=60)

    entry = result.report.get("entry_address")
    if entry is None:
        print("boot_instructions: the kernel did not report its entry address")
        print(result.describe())
        return 0
    reached = counter.first_reached.get(int(entry, 16))
    if reached is None:
        print(f"boot_instructions: no instruction ran at the kernel's entry {entry}")
        return 0
    print(f"{arguments.image}: {reached:,} instructions from the 32-bit entry to the kernel's "
          f"entry at {entry} (target: at most {TARGET:,}; ratio {reached / TARGET:.3f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
