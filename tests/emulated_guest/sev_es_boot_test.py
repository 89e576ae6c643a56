#!/usr/bin/env python3
"""Whole boots of the linked image in an emulated SEV-ES guest, from the 32-bit and the 64-bit
entry to the kernel's entry: `sev_es_boot_test.py CASE --image bootimage --loader-elf
bootimage_loader.elf --kernel-elf testkernel.elf`. `--list` prints the case names."""

from __future__ import annotations

import argparse
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "boot"))
from boot_cases import expect, run_case_script  # noqa: E402
from guest_boot import (BOOT_PAGE, IMAGE_BASE, KERNEL_LINK_PHYSICAL, Boot, boot,  # noqa: E402
                        kernel_image_intact)
from guest_machine import RIG_TABLES  # noqa: E402
from hypervisor import (EXIT_CPUID, EXIT_IOIO, EXIT_RDTSC, MSR_CPUID_REQUEST,  # noqa: E402
                        SEV_ENABLED, SEV_ES_ENABLED, Processor)
from loader_link import add_link_arguments  # noqa: E402

SEV_ES = SEV_ENABLED | SEV_ES_ENABLED
ENCRYPTION_BIT = 39
NOKASLR_WARNING = b"KASLR disabled: 'nokaslr' on cmdline."
RANDOMISED_COMMAND_LINE = "earlyprintk=serial,ttyS0,115200"
FAILED_CHECK_STACK = 0xFFFFFFFFFFFFF000


def in_copy(run: Boot, rip: int) -> bool:
    return run.destination <= rip < run.destination + run.link["loader_image_end"]


def expect_every_intercept_served(run: Boot, cpuid_table: bool = False) -> None:
    """Each #VC went to the hypervisor: through the GHCB from the relocated loader, through the
    MSR protocol's CPUID request before it; nothing ran past the processor's intercepts. With
    an SNP CPUID table, CPUID is the table's to answer."""
    machine = run.machine
    expect(not machine.native, f"instructions ran without #VC: {machine.native[:5]}", run)
    log = machine.hypervisor.log
    for index, event in enumerate(log):
        if event[0] != "vc":
            continue
        _, exit_code, rip = event
        if cpuid_table and exit_code == EXIT_CPUID:
            continue
        served = next((later for later in log[index + 1:]
                       if later[0] == "ghcb" or later[0] == "msr" and
                       later[1] & 0xFFF == MSR_CPUID_REQUEST), None)
        if in_copy(run, rip):
            expect(served is not None and served[0] == "ghcb" and served[1] == exit_code,
                   f"#VC {exit_code:#x} at {rip:#x} was not served through the GHCB", run)
        else:
            expect(exit_code == EXIT_CPUID and served is not None and served[0] == "msr",
                   f"#VC {exit_code:#x} at {rip:#x} before the copy was not a CPUID through "
                   "the MSR protocol", run)
    kinds = {exit_code for exit_code, rip in machine.vc_exits if in_copy(run, rip)}
    expect({EXIT_CPUID, EXIT_IOIO} <= kinds, f"the relocated loader raised only {kinds}", run)


def expect_kernel_entered(run: Boot, arguments: argparse.Namespace,
                          randomised: bool = False) -> None:
    machine = run.machine
    expect(run.at_kernel_entry, "the kernel was not entered", run)
    expect(machine.reg("rsi") == BOOT_PAGE, "RSI does not hold the boot page", run)
    entry = machine.reg("rax")
    encryption_bit = 1 << ENCRYPTION_BIT
    for what, address in (("the kernel entry", entry), ("the boot page", BOOT_PAGE),
                          ("the loader", run.symbol("post_copy_entry"))):
        mapping = machine.leaf_entry(address)
        expect(mapping is not None and mapping[0] & 1 and mapping[0] & encryption_bit,
               f"{what} is not mapped encrypted at the kernel entry", run)
    if randomised:
        # A moved kernel's relocated fields differ from its file; its place must be new.
        expect(entry & ~0x1FFFFF != KERNEL_LINK_PHYSICAL, "the kernel was not moved", run)
        return
    differing = kernel_image_intact(run, Path(arguments.kernel_elf), entry & ~0x1FFFFF)
    expect(not differing, f"the kernel image differs from its file: {differing}", run)
    expect(NOKASLR_WARNING in machine.hypervisor.com1_output,
           "the loader's console output did not arrive on COM1", run)


def expect_ghcb_shared_then_private(run: Boot) -> None:
    exits = run.machine.hypervisor.events("ghcb")
    expect(exits, "no GHCB exit", run)
    for event in exits:
        expect(event[4]["shared_mapping"], f"GHCB used while mapped encrypted: {event}", run)
        expect(event[4]["version"] == 2 and event[4]["usage"] == 0,
               f"GHCB version or usage wrong: {event}", run)
    ghcb = run.symbol("_ZN4boot16loader_ghcb_pageE")
    mapping = run.machine.leaf_entry(ghcb)
    expect(mapping is not None and mapping[1] == 0x1000 and
           mapping[0] & 1 << ENCRYPTION_BIT and not mapping[0] & 1,
           "the GHCB page is not encrypted and unmapped at the kernel entry", run)


def es_boot(entry: int, randomised: bool = False):
    def run(arguments: argparse.Namespace) -> None:
        options = {"command_line": RANDOMISED_COMMAND_LINE} if randomised else {}
        result = boot(arguments, Processor(sev_status=SEV_ES, encryption_bit=ENCRYPTION_BIT),
                      entry, **options)
        expect_kernel_entered(result, arguments, randomised)
        expect_every_intercept_served(result)
        expect_ghcb_shared_then_private(result)
        if randomised:
            expect(any(code == EXIT_RDTSC for code, rip in result.machine.vc_exits
                       if in_copy(result, rip)), "the entropy's RDTSC raised no #VC", result)
    return run


def wrong_encryption_bit(entry: int):
    def run(arguments: argparse.Namespace) -> None:
        processor = Processor(sev_status=SEV_ES, encryption_bit=ENCRYPTION_BIT,
                              reported_encryption_bit=ENCRYPTION_BIT - 1)
        result = boot(arguments, processor, entry)
        halt = result.halt
        expect(halt.reason == "halted", f"the guest did not halt: {halt}", result)
        expect(result.machine.hypervisor.events("shared_view_read"),
               "the halt did not follow a read through the wrong bit", result)
        if entry == 32:
            check = IMAGE_BASE + result.link["check_encryption_bit_32"]
            # The check and its RDRAND helper end in the halt of a failed check.
            expect(check <= halt.address < IMAGE_BASE + result.link["random_u32"] + 0x20,
                   f"the 32-bit check did not halt: {halt}", result)
        else:
            expect(result.machine.reg("rsp") == FAILED_CHECK_STACK,
                   f"the 64-bit check did not halt: {halt}", result)
        expect(not result.machine.hypervisor.events("ghcb"),
               "the loader went on to use a GHCB", result)
    return run


def proves_new_tables_before_loading_them(arguments: argparse.Namespace) -> None:
    """On the 64-bit road the loader builds a fresh top table; its check loads it once and
    goes back to the boot loader's tables before the loader takes it for good."""
    result = boot(arguments, Processor(sev_status=SEV_ES, encryption_bit=ENCRYPTION_BIT), 64)
    expect(result.at_kernel_entry, "the kernel was not entered", result)
    top_table = result.destination + result.link["page_table_area"]
    loads = [event[1] & ~0xFFF & ~(1 << ENCRYPTION_BIT)
             for event in result.machine.hypervisor.events("cr3")]
    first = loads.index(top_table) if top_table in loads else None
    expect(first is not None and loads[first + 1:first + 2] == [RIG_TABLES] and
           top_table in loads[first + 2:],
           f"CR3 loads {[hex(v) for v in loads]}: the new table was not tried and left first",
           result)


def early_tables_high_bits(result: Boot) -> set[int]:
    tables = result.machine.read_physical(result.destination + result.link["page_table_area"],
                                          0x6000)
    return {struct.unpack_from("<I", tables, at + 4)[0] for at in range(0, 0x6000, 8)
            if struct.unpack_from("<I", tables, at)[0] & 1}


def head_sets_the_bit(position: int):
    """The 32-bit head's early tables carry the bit in every present entry, and it records SEV
    in the low half of sev_status_bits."""
    def run(arguments: argparse.Namespace) -> None:
        result = boot(arguments, Processor(sev_status=SEV_ES, encryption_bit=position), 32,
                      stop_at={"long_mode_entry": "long mode"})
        expect(result.halt.reason == "long mode", f"long mode not reached: {result.halt}",
               result)
        high_bits = early_tables_high_bits(result)
        expect(high_bits == {1 << (position - 32)},
               f"present entries carry high bits {[hex(b) for b in high_bits]}", result)
        status = result.machine.read_physical(IMAGE_BASE + result.link["sev_status_bits"], 8)
        expect(status == struct.pack("<Q", 1), f"sev_status_bits holds {status.hex()}", result)
    return run


def refuses_position_below_32(arguments: argparse.Namespace) -> None:
    """An SEV guest whose processor names bit 31: the head cannot set it in the high dword of
    an entry, so it must take the answer as unusable and build its tables without a bit."""
    result = boot(arguments, Processor(sev_status=SEV_ENABLED, encryption_bit=31), 32,
                  stop_at={"long_mode_entry": "long mode"})
    expect(result.halt.reason == "long mode", f"long mode not reached: {result.halt}", result)
    high_bits = early_tables_high_bits(result)
    expect(high_bits == {0}, f"entries carry high bits {[hex(b) for b in high_bits]}", result)
    status = result.machine.read_physical(IMAGE_BASE + result.link["sev_status_bits"], 8)
    expect(status == bytes(8), "sev_status_bits was set for an unusable position", result)


CASES = {
    "entry32_to_kernel": es_boot(32),
    "entry64_to_kernel": es_boot(64),
    "entry32_randomised_to_kernel": es_boot(32, randomised=True),
    "entry64_randomised_to_kernel": es_boot(64, randomised=True),
    "entry32_wrong_encryption_bit_halts": wrong_encryption_bit(32),
    "entry64_wrong_encryption_bit_halts": wrong_encryption_bit(64),
    "entry64_check_proves_new_tables_before_loading_them":
        proves_new_tables_before_loading_them,
    "entry32_head_sets_bit_32": head_sets_the_bit(32),
    "entry32_head_sets_bit_39": head_sets_the_bit(39),
    "entry32_refuses_position_below_32": refuses_position_below_32,
}


if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0], add_link_arguments))
