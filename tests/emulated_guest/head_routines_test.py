#!/usr/bin/env python3
"""The 32-bit head's SEV routines, called from the linked loader in an emulated SEV guest:
`head_routines_test.py CASE --image bootimage --loader-elf bootimage_loader.elf`. `--list`
prints the case names."""

from __future__ import annotations

import argparse
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "boot"))
from boot_cases import expect, run_case_script  # noqa: E402
from guest_machine import CPUID_POINT, RETURN_POINT, GuestMachine, identity_map  # noqa: E402
from hypervisor import (MSR_CPUID_REQUEST, SEV_ENABLED, SEV_ES_ENABLED, Hypervisor,  # noqa: E402
                        Processor)
from loader_link import LoaderLink, add_link_arguments, load_link  # noqa: E402

IMAGE_BASE = 0x100000
EARLY_TABLES = 0x20000            # 6 pages, laid out as the head lays out its early tables
SEV_ES = SEV_ENABLED | SEV_ES_ENABLED
# Registers a routine that keeps them must give back as it found them.
KEPT = {"ebx": 0x0BB0BB0B, "ecx": 0x0CC0CC0C, "edx": 0x0DD0DD0D, "esi": 0x05105105,
        "edi": 0x0D10D10D, "ebp": 0x0B90B90B}


def head_machine(arguments: argparse.Namespace, processor: Processor,
                 **hypervisor_options) -> tuple[GuestMachine, LoaderLink]:
    link = load_link(Path(arguments.loader_elf), Path(arguments.image))
    machine = GuestMachine(Hypervisor(processor, **hypervisor_options), ram_size=0x2000000)
    machine.write_physical(IMAGE_BASE, link.protected_mode_image)
    machine.hook_instructions(IMAGE_BASE + offset for offset in link.intercepted_offsets)
    machine.enter_protected_mode()
    return machine, link


def call(machine: GuestMachine, link: LoaderLink, routine: str, **registers: int):
    return machine.call32(IMAGE_BASE + link[routine], **registers)


def expect_returned(machine: GuestMachine, halt, what: str) -> None:
    expect(halt.address == RETURN_POINT, f"{what} did not return", machine)


def load_vc_gate(machine: GuestMachine, link: LoaderLink) -> None:
    expect_returned(machine, call(machine, link, "load_idt_32"), "load_idt_32")


# --- encryption_bit_position ---

def position_case(processor: Processor, expected: int):
    def run(arguments: argparse.Namespace) -> None:
        machine, link = head_machine(arguments, processor)
        if processor.es:
            load_vc_gate(machine, link)
        halt = call(machine, link, "encryption_bit_position", eax=0x12345678, **KEPT)
        expect_returned(machine, halt, "encryption_bit_position")
        expect(machine.reg("eax") == expected,
               f"position {machine.reg('eax')}, expected {expected}", machine)
        for name, value in KEPT.items():
            expect(machine.reg(name) == value, f"{name} was not kept", machine)
        if processor.es:
            # Both CPUIDs went to the hypervisor through the #VC gate.
            expect(len(machine.vc_exits) == 2 and not machine.native,
                   "CPUID did not go through #VC", machine)
    return run


def sev_processor(status: int, bit: int, **options) -> Processor:
    return Processor(sev_status=status, encryption_bit=bit, **options)


POSITION_CASES = {
    "position_47_sev_es": position_case(sev_processor(SEV_ES, 47), 47),
    "position_51_sev_es": position_case(sev_processor(SEV_ES, 51), 51),
    "position_47_sev": position_case(sev_processor(SEV_ENABLED, 47), 47),
    "position_51_sev": position_case(sev_processor(SEV_ENABLED, 51), 51),
    "position_refused_below_encryption_leaf":
        position_case(sev_processor(SEV_ENABLED, 47, extended_maximum=0x8000001E), 0),
    "position_refused_without_sev_in_leaf":
        position_case(sev_processor(SEV_ENABLED, 47, encryption_leaf_eax=0x1), 0),
    "position_refused_sev_not_active": position_case(sev_processor(0, 47), 0),
    # The head sets the bit in the high half of an entry: a position below 32 is unusable.
    "position_refused_below_32": position_case(sev_processor(SEV_ES, 31), 0),
}


# --- early_vc_handler_32 ---

def cpuid_through_gate(machine: GuestMachine, leaf: int):
    machine.set_reg("rsp", 0x8000)
    machine.set_reg("eax", leaf)
    machine.set_reg("ecx", 0x5A5A5A5A)  # a sub-leaf the MSR protocol cannot carry
    machine.set_reg("esi", 0x51515151)
    return machine.run(CPUID_POINT)


def serves_cpuid_leaves(arguments: argparse.Namespace) -> None:
    processor = sev_processor(SEV_ES, 51)
    machine, link = head_machine(arguments, processor)
    load_vc_gate(machine, link)
    for leaf in (0, 1, 0x80000000, 0x80000001, 0x80000008, 0x8000001F):
        requests_before = len(machine.hypervisor.events("msr"))
        halt = cpuid_through_gate(machine, leaf)
        expect(halt.address == CPUID_POINT + 2, f"CPUID {leaf:#x} did not return past itself",
               machine)
        answer = tuple(machine.reg(name) for name in ("eax", "ebx", "ecx", "edx"))
        expect(answer == processor.cpuid(leaf, 0),
               f"CPUID {leaf:#x} answered {[hex(v) for v in answer]}", machine)
        expect(machine.reg("esp") == 0x8000 and machine.reg("esi") == 0x51515151,
               "the handler left the stack or ESI changed", machine)
        requests = [event[1] for event in machine.hypervisor.events("msr")[requests_before:]]
        expect(requests == [leaf << 32 | index << 30 | MSR_CPUID_REQUEST for index in range(4)],
               f"MSR requests {[hex(r) for r in requests]} for CPUID {leaf:#x}", machine)
    expect(machine.vc_exits == [(0x72, CPUID_POINT)] * 6 and not machine.native,
           "not every CPUID raised #VC", machine)


def terminates(processor: Processor, exit_point: str = "cpuid", leaf: int = 0,
               **hypervisor_options):
    def run(arguments: argparse.Namespace) -> None:
        machine, link = head_machine(arguments, processor, **hypervisor_options)
        load_vc_gate(machine, link)
        if exit_point == "cpuid":
            halt = cpuid_through_gate(machine, leaf)
        else:
            # IN AL, DX: an exit the handler does not serve.
            machine.write_physical(CPUID_POINT + 0x10, b"\xec\xf4")
            machine.hook_instructions([CPUID_POINT + 0x10])
            machine.set_reg("rsp", 0x8000)
            halt = machine.run(CPUID_POINT + 0x10)
        expect(machine.hypervisor.events("terminate") == [("terminate", 0, 0)],
               f"no termination (0, 0): {halt}", machine)
    return run


HANDLER_CASES = {
    "vc_handler_serves_cpuid_leaves": serves_cpuid_leaves,
    "vc_handler_refuses_hidden_encryption_leaf":
        terminates(sev_processor(SEV_ES, 51), leaf=0x80000000,
                   cpuid_lies={(0x80000000, 0): 0x8000001E}),
    "vc_handler_refuses_encryption_leaf_without_sev":
        terminates(sev_processor(SEV_ES, 51), leaf=0x8000001F,
                   cpuid_lies={(0x8000001F, 0): 0x1}),
    "vc_handler_refuses_answer_with_reserved_bits":
        terminates(sev_processor(SEV_ES, 51), leaf=1, cpuid_response_extra=0x1000),
    "vc_handler_refuses_wrong_response_code":
        terminates(sev_processor(SEV_ES, 51), leaf=1, cpuid_response_extra=0x2),
    "vc_handler_refuses_other_exits": terminates(sev_processor(SEV_ES, 51), exit_point="in"),
}


# --- check_encryption_bit_32 ---

def prepare_check(arguments: argparse.Namespace, reported_bit: int, sev_active: bool):
    processor = sev_processor(SEV_ES, 39, reported_encryption_bit=reported_bit)
    machine, link = head_machine(arguments, processor)
    load_vc_gate(machine, link)
    machine.write_physical(EARLY_TABLES, identity_map(EARLY_TABLES, 1 << reported_bit))
    machine.write_physical(IMAGE_BASE + link["sev_status_bits"], struct.pack("<Q", sev_active))
    machine.set_reg("cr4", machine.reg("cr4") | 0x20)
    machine.set_reg("cr3", EARLY_TABLES)
    machine.uc.msr_write(0xC0000080, 1 << 8)
    return machine, link


def check_case(reported_bit: int, sev_active: bool, passes: bool):
    def run(arguments: argparse.Namespace) -> None:
        machine, link = prepare_check(arguments, reported_bit, sev_active)
        cr0 = machine.reg("cr0")
        halt = call(machine, link, "check_encryption_bit_32", eax=0xEAEAEAEA, **KEPT)
        if passes:
            expect_returned(machine, halt, "check_encryption_bit_32")
            expect(machine.reg("cr0") == cr0, "paging was left on", machine)
            for name, value in {"eax": 0xEAEAEAEA, **KEPT}.items():
                expect(machine.reg(name) == value, f"{name} was not kept", machine)
        else:
            check = IMAGE_BASE + link["check_encryption_bit_32"]
            end = IMAGE_BASE + link["random_u32"] + 0x20
            expect(halt.reason == "halted" and check <= halt.address < end,
                   f"the check did not halt in itself: {halt}", machine)
            expect(machine.paging() and machine.hypervisor.events("shared_view_read"),
                   "the halt did not follow a read through the new tables", machine)
        random_draws = machine.hypervisor.random_state != Hypervisor(Processor()).random_state
        expect(random_draws == sev_active, "random words drawn only when SEV is active",
               machine)
    return run


CHECK_CASES = {
    "check_passes_with_the_encryption_bit": check_case(39, True, True),
    "check_halts_with_a_wrong_bit": check_case(38, True, False),
    "check_skipped_without_sev": check_case(38, False, True),
}


if __name__ == "__main__":
    sys.exit(run_case_script({**POSITION_CASES, **HANDLER_CASES, **CHECK_CASES},
                             __doc__.splitlines()[0], add_link_arguments))
