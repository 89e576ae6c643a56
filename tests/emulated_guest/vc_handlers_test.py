#!/usr/bin/env python3
"""The relocated loader's #VC handler serving single instructions: an SEV-ES boot from the
64-bit entry is stopped where loader_main begins (boot exception table, GHCB and identity map
in place), and each case runs one instruction of its own through the loader's gate:
`vc_handlers_test.py CASE --image bootimage --loader-elf bootimage_loader.elf`. `--list` prints
the case names."""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "boot"))
from boot_cases import expect, run_case_script  # noqa: E402
from guest_boot import boot  # noqa: E402
from guest_machine import RIG_CODE  # noqa: E402
from hypervisor import (COM1, EXIT_CPUID, EXIT_IOIO, EXIT_RDTSC, EXIT_RDTSCP,  # noqa: E402
                        SEV_ENABLED, SEV_ES_ENABLED, Processor)
from loader_link import add_link_arguments  # noqa: E402

INSTRUCTION = RIG_CODE + 0x300
BUFFER = 0x50000
UNMAPPED_BUFFER = 0x2A00000
DIRTY_UPPER = 0xDEADBEEF_00000000
RFLAGS_DF = 1 << 10


@dataclass
class Case:
    code: bytes
    registers: dict[str, int]
    expected: dict[str, int]          # registers after the instruction
    exits: list[int]                  # the GHCB exit codes it takes
    com1: bytes = b""                 # what it must send to COM1
    buffer: bytes = b""               # what the buffer holds before
    buffer_at: int = BUFFER
    memory: dict[int, bytes] = field(default_factory=dict)  # what it must leave in memory
    rflags: int = 0
    faults: int = 0                   # page faults taken on the way


PROCESSOR = Processor(sev_status=SEV_ENABLED | SEV_ES_ENABLED, encryption_bit=39)
OUTS_BYTES = bytes(range(256)) * 12  # 3072 bytes: more than one shared buffer

CASES = {
    # CPUID writes 32-bit registers: the hypervisor's dirty upper halves must not arrive.
    "cpuid_answer_zero_extended": Case(
        b"\x0f\xa2", {"rax": DIRTY_UPPER | 0x80000008, "rcx": DIRTY_UPPER},
        dict(zip(("rax", "rbx", "rcx", "rdx"), PROCESSOR.cpuid(0x80000008, 0))), [EXIT_CPUID]),
    "rdtsc_zero_extended": Case(b"\x0f\x31", {"rax": DIRTY_UPPER, "rdx": DIRTY_UPPER}, {},
                                [EXIT_RDTSC]),
    "rdtscp_zero_extended": Case(b"\x0f\x01\xf9", {"rax": DIRTY_UPPER, "rcx": DIRTY_UPPER},
                                 {"rcx": 1}, [EXIT_RDTSCP]),
    # IN AL keeps the rest of RAX, IN EAX clears the upper half; neither takes the
    # hypervisor's dirty bits.
    "in_byte_from_dx": Case(b"\xec", {"rax": DIRTY_UPPER | 0x1234, "rdx": COM1 + 5},
                            {"rax": DIRTY_UPPER | 0x1260}, [EXIT_IOIO]),
    "in_dword_from_dx": Case(b"\xed", {"rax": DIRTY_UPPER | 0x1234, "rdx": COM1 + 5},
                             {"rax": 0x60}, [EXIT_IOIO]),
    "out_byte_to_dx": Case(b"\xee", {"rax": DIRTY_UPPER | 0x1234, "rdx": COM1},
                           {"rax": DIRTY_UPPER | 0x1234}, [EXIT_IOIO], com1=b"\x34"),
    "out_byte_with_rep_is_one_exit": Case(b"\xf3\xee", {"rax": 0x41, "rdx": COM1, "rcx": 7},
                                          {"rcx": 7}, [EXIT_IOIO], com1=b"A"),
    # A string longer than the shared buffer takes one exit per 2032 bytes; RIP stays on the
    # instruction until RCX runs out.
    "rep_outsb_in_pieces": Case(b"\xf3\x6e", {"rsi": BUFFER, "rdx": COM1, "rcx": 3000},
                                {"rsi": BUFFER + 3000, "rcx": 0}, [EXIT_IOIO, EXIT_IOIO],
                                com1=OUTS_BYTES[:3000], buffer=OUTS_BYTES),
    "outsb_without_rep_moves_one": Case(b"\x6e", {"rsi": BUFFER, "rdx": COM1, "rcx": 5},
                                        {"rsi": BUFFER + 1, "rcx": 5}, [EXIT_IOIO],
                                        com1=OUTS_BYTES[:1], buffer=OUTS_BYTES),
    # The string lies where the loader has not mapped yet: its page fault arrives inside the
    # #VC handler, which goes on once the fault handler has mapped the memory.
    "rep_outsb_from_unmapped_memory": Case(
        b"\xf3\x6e", {"rsi": UNMAPPED_BUFFER, "rdx": COM1, "rcx": 100},
        {"rsi": UNMAPPED_BUFFER + 100, "rcx": 0}, [EXIT_IOIO], com1=OUTS_BYTES[:100],
        buffer=OUTS_BYTES[:100], buffer_at=UNMAPPED_BUFFER, faults=1),
    "rep_insb_downwards": Case(b"\xf3\x6c", {"rdi": BUFFER + 0x10, "rdx": COM1 + 5, "rcx": 3},
                               {"rdi": BUFFER + 0x10 - 3, "rcx": 0}, [EXIT_IOIO],
                               memory={BUFFER + 0xE: b"\x60\x60\x60"}, rflags=RFLAGS_DF),
}


def run_case(case: Case, arguments: argparse.Namespace) -> None:
    run = boot(arguments, PROCESSOR, 64, stop_at={"loader_main": "loader_main"})
    expect(run.halt.reason == "loader_main", "loader_main was not reached", run)
    machine = run.machine
    machine.write_physical(case.buffer_at, case.buffer)
    machine.write_physical(INSTRUCTION, case.code + b"\xf4")
    machine.hook_instructions([INSTRUCTION, INSTRUCTION + len(case.code)])
    for name, value in case.registers.items():
        machine.set_reg(name, value)
    machine.set_reg("rflags", machine.reg("rflags") | case.rflags)
    exits_before = len(machine.hypervisor.events("ghcb"))
    faults_before = len(machine.hypervisor.events("exception"))
    com1_before = len(machine.hypervisor.com1_output)
    halt = machine.run(INSTRUCTION)
    expect(halt.address == INSTRUCTION + len(case.code) and halt.reason == "halted",
           f"the instruction was not completed: {halt}", run)
    exits = [event[1] for event in machine.hypervisor.events("ghcb")[exits_before:]]
    expect(exits == case.exits, f"GHCB exits {[hex(e) for e in exits]}", run)
    expected = dict(case.expected)
    if case.exits[0] in (EXIT_RDTSC, EXIT_RDTSCP):
        tsc = machine.hypervisor.tsc
        expected.update(rax=tsc & 0xFFFFFFFF, rdx=tsc >> 32)
    for name, value in expected.items():
        expect(machine.reg(name) == value,
               f"{name} = {machine.reg(name):#x}, expected {value:#x}", run)
    faults = machine.hypervisor.events("exception")[faults_before:]
    expect(len(faults) == case.faults and all(fault[1] == 14 for fault in faults),
           f"exceptions on the way: {faults}", run)
    sent = bytes(machine.hypervisor.com1_output[com1_before:])
    expect(sent == case.com1, f"COM1 received {sent[:16]!r}... ({len(sent)} bytes)", run)
    for address, content in case.memory.items():
        found = machine.read_physical(address, len(content))
        expect(found == content, f"memory at {address:#x} holds {found.hex()}", run)


if __name__ == "__main__":
    sys.exit(run_case_script(
        {name: (lambda arguments, case=case: run_case(case, arguments))
         for name, case in CASES.items()},
        __doc__.splitlines()[0], add_link_arguments))
