#!/usr/bin/env python3
"""Whole boots of the linked image in an emulated SEV-SNP guest with a CPUID table page and a
confidential-computing blob, and the SNP conditions the loader must refuse:
`snp_boot_test.py CASE --image bootimage --loader-elf bootimage_loader.elf --kernel-elf
testkernel.elf`. `--list` prints the case names."""

from __future__ import annotations

import argparse
import struct
import sys
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "boot"))
from boot_cases import expect, run_case_script  # noqa: E402
from guest_boot import BOOT_PAGE, HIGH_RAM, IMAGE_BASE, Boot, boot  # noqa: E402
from hypervisor import (EXIT_CPUID, SEV_ENABLED, SEV_ES_ENABLED, SEV_SNP_ENABLED,  # noqa: E402
                        Processor)
from loader_link import add_link_arguments  # noqa: E402
from sev_es_boot_test import (ENCRYPTION_BIT, RANDOMISED_COMMAND_LINE,  # noqa: E402
                              expect_every_intercept_served, expect_ghcb_shared_then_private,
                              expect_kernel_entered)

SEV_SNP = SEV_ENABLED | SEV_ES_ENABLED | SEV_SNP_ENABLED
BLOB = 0x40000
CPUID_PAGE = 0x41000
BLOB_MAGIC = 0x45444D41           # "AMDE"
CONFIDENTIAL_BLOB_LINK = 7        # setup record kind
CONFIDENTIAL_BLOB_ADDRESS = 0x13C
CONFIDENTIAL_BLOB_GUID = "067b1f5f-cf26-44c5-8554-93d777912d42"
HIGH_BLOB = HIGH_RAM + 0x3000  # its low half alone names other memory
SYSTEM_TABLE = 0x60000
EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249  # "IBI SYST"
CPUID_TABLE_LEAVES = ((0, 0), (1, 0), (7, 0), (0xD, 0), (0xD, 1), (0x80000000, 0),
                      (0x80000001, 0), (0x80000008, 0), (0x8000001F, 0))
# Leaves whose table answer the loader completes from the hypervisor.
CORRECTED_LEAVES = {1, 0xB, 0x8000001E}


def cpuid_page(processor: Processor, count: int | None = None) -> bytes:
    """The firmware's CPUID page: count, reserved, then 48-byte entries (leaf, sub-leaf,
    XCR0 in, XSS in, EAX, EBX, ECX, EDX, reserved)."""
    entries = [struct.pack("<IIQQIIIIQ", leaf, subleaf, 1, 0, *processor.cpuid(leaf, subleaf), 0)
               for leaf, subleaf in CPUID_TABLE_LEAVES]
    page = struct.pack("<IIQ", len(entries) if count is None else count, 0, 0) + b"".join(entries)
    return page + bytes(0x1000 - len(page))


def confidential_blob(cpuid_page_address: int, magic: int = BLOB_MAGIC) -> bytes:
    blob = bytearray(40)
    struct.pack_into("<I", blob, 0, magic)
    struct.pack_into("<QI", blob, 0x18, cpuid_page_address, 0x1000)
    return bytes(blob)


def snp_boot(arguments: argparse.Namespace, entry: int, status: int = SEV_SNP,
             magic: int = BLOB_MAGIC, table_count: int | None = None, with_blob: bool = True,
             blob_above_4g: bool = False, named_blob: int | None = None, **options) -> Boot:
    """An SNP boot whose blob a setup record names, or (blob_above_4g) the firmware's
    configuration table, with blob and CPUID page in the firmware's memory above 4 GiB; the
    table may name another address (named_blob) instead."""
    processor = Processor(sev_status=status, encryption_bit=ENCRYPTION_BIT,
                          vmpl=options.pop("vmpl", 0))
    blob, page = (HIGH_BLOB, HIGH_BLOB + 0x1000) if blob_above_4g else (BLOB, CPUID_PAGE)
    firmware = {blob: confidential_blob(page, magic), page: cpuid_page(processor, table_count)}
    records = []
    if blob_above_4g:
        firmware[SYSTEM_TABLE] = system_table(blob if named_blob is None else named_blob)
        options["efi_system_table"] = SYSTEM_TABLE
    elif with_blob:
        records = [(CONFIDENTIAL_BLOB_LINK, struct.pack("<I", blob))]
    return boot(arguments, processor, entry, setup_records=records, memory=firmware,
                high_memory=blob_above_4g, **options)


def system_table(blob: int) -> bytes:
    """A UEFI x64 system table whose one configuration table is the blob."""
    table = bytearray(0x100)
    struct.pack_into("<Q", table, 0, EFI_SYSTEM_TABLE_SIGNATURE)
    struct.pack_into("<QQ", table, 0x68, 1, SYSTEM_TABLE + 0x80)
    table[0x80:0x90] = uuid.UUID(CONFIDENTIAL_BLOB_GUID).bytes_le
    struct.pack_into("<Q", table, 0x90, blob)
    return bytes(table)


def expect_rmp_agrees(run: Boot) -> None:
    """Every page the loader converted went the way the RMP allows (rescind, then shared;
    private, then validate), no PVALIDATE failed, and every such page is private and
    validated again at the kernel entry."""
    hypervisor = run.machine.hypervisor
    steps = [event for event in hypervisor.log if event[0] in ("pvalidate", "page_state")]
    expect(steps, "no page changed its state", run)
    for event in hypervisor.events("pvalidate"):
        expect(event[3] == (0, False), f"PVALIDATE failed: {event}", run)
    ghcb = run.symbol("_ZN4boot16loader_ghcb_pageE")
    expected = [("pvalidate", ghcb, False, (0, False)), ("page_state", ghcb, 2),
                ("page_state", ghcb, 1), ("pvalidate", ghcb, True, (0, False))]
    expect(steps == expected, f"page conversions {steps}, expected {expected}", run)
    for page in {event[1] for event in steps}:
        entry = hypervisor.rmp_entry(page)
        expect(entry.assigned and entry.validated,
               f"page {page:#x} is not private and validated at the kernel entry", run)
    expect(hypervisor.registered_ghcb == ghcb, "the GHCB page was not registered", run)


def boots_to_kernel(entry: int, randomised: bool = False, blob_above_4g: bool = False):
    def run(arguments: argparse.Namespace) -> None:
        options = {"command_line": RANDOMISED_COMMAND_LINE} if randomised else {}
        result = snp_boot(arguments, entry, blob_above_4g=blob_above_4g, **options)
        expect_kernel_entered(result, arguments, randomised)
        expect_every_intercept_served(result, cpuid_table=True)
        expect_ghcb_shared_then_private(result)
        expect_rmp_agrees(result)
        # The boot page's field is 32 bits: a blob beyond them is not named there.
        blob, = struct.unpack("<I", result.machine.read_physical(
            BOOT_PAGE + CONFIDENTIAL_BLOB_ADDRESS, 4))
        expected = 0 if blob_above_4g else BLOB
        expect(blob == expected,
               f"confidential_blob_address holds {blob:#x}, expected {expected:#x}", result)
        # The table answers CPUID; the hypervisor is asked only for what it must complete.
        asked = {event[4]["leaf"] & 0xFFFFFFFF for event in result.machine.hypervisor.events("ghcb")
                 if event[1] == EXIT_CPUID}
        expect(asked <= CORRECTED_LEAVES, f"CPUID leaves {asked} went to the hypervisor", result)
        rmpadjust = result.machine.hypervisor.events("rmpadjust")
        expect(len(rmpadjust) == 1 and rmpadjust[0][2] == 1,
               f"the VMPL check was not one RMPADJUST to VMPL 1: {rmpadjust}", result)
    return run


def blob_with_sev_inactive(arguments: argparse.Namespace) -> None:
    """CPUID offers SEV but the status MSR says it is off: the blob is recorded for the kernel
    and the boot goes on without encryption."""
    result = snp_boot(arguments, 64, status=0)
    expect(result.at_kernel_entry, "the kernel was not entered", result)
    blob = result.machine.read_physical(BOOT_PAGE + CONFIDENTIAL_BLOB_ADDRESS, 4)
    expect(blob == struct.pack("<I", BLOB), "confidential_blob_address is not the blob's", result)
    mapping = result.machine.leaf_entry(result.machine.reg("rax"))
    expect(mapping is not None and not mapping[0] >> 32,
           "the kernel is mapped with high bits though SEV is off", result)


def blob_out_of_reach(arguments: argparse.Namespace) -> None:
    """A firmware table naming a blob beyond the processor's address bits: the blob counts as
    absent, unread, and SNP goes on without a CPUID table."""
    result = snp_boot(arguments, 64, blob_above_4g=True, named_blob=1 << 45)
    expect(result.at_kernel_entry, "the kernel was not entered", result)
    blob, = struct.unpack("<I", result.machine.read_physical(
        BOOT_PAGE + CONFIDENTIAL_BLOB_ADDRESS, 4))
    expect(blob == 0, f"confidential_blob_address holds {blob:#x}", result)
    asked = {event[4]["leaf"] & 0xFFFFFFFF for event in result.machine.hypervisor.events("ghcb")
             if event[1] == EXIT_CPUID}
    expect(not asked <= CORRECTED_LEAVES, "CPUID was answered from a table", result)


def terminates(reason: tuple, entry: int = 64, **options):
    def run(arguments: argparse.Namespace) -> None:
        result = snp_boot(arguments, entry, **options)
        terminations = result.machine.hypervisor.events("terminate")
        expect(terminations and terminations[-1][:len(reason) + 1] == ("terminate", *reason),
               f"terminations {terminations}, expected {reason}", result)
        expect(not result.at_kernel_entry, "the kernel was entered", result)
    return run


def halts_in_detection(**options):
    """A fatal stop of SEV detection: before the console is up its message goes nowhere, so
    what shows is the halt of the fatal path, with no termination asked for."""
    def run(arguments: argparse.Namespace) -> None:
        result = snp_boot(arguments, 64, **options)
        halt_forever = IMAGE_BASE + result.link["_ZN4arch12halt_foreverEv"]
        expect(result.halt.reason == "halted" and
               halt_forever <= result.halt.address < halt_forever + 3,
               f"the loader did not stop in its fatal path: {result.halt}", result)
        expect(not result.machine.hypervisor.events("terminate"),
               "a termination was asked for", result)
    return run


CASES = {
    "entry32_to_kernel": boots_to_kernel(32),
    "entry64_to_kernel": boots_to_kernel(64),
    "entry32_randomised_to_kernel": boots_to_kernel(32, randomised=True),
    "entry64_randomised_to_kernel": boots_to_kernel(64, randomised=True),
    "entry64_blob_above_4g_to_kernel": boots_to_kernel(64, blob_above_4g=True),
    # Status bit 3 is an SNP feature the loader does not support: the GHCB termination names it.
    "unsupported_feature_refused_through_ghcb": terminates((0, 2, 0x8), status=SEV_SNP | 0x8),
    "unsupported_feature_refused_from_entry32": terminates((0, 2, 0x8), entry=32,
                                                          status=SEV_SNP | 0x8),
    "protocol_below_2_refused": terminates((0, 2), protocol_maximum=1),
    "hypervisor_without_snp_refused": terminates((0, 2), features=0),
    "guest_not_at_vmpl0_refused": terminates((1, 3), vmpl=1),
    "blob_with_wrong_magic_refused": terminates((0, 2), magic=0x12345678),
    "empty_cpuid_table_refused": terminates((1, 4), table_count=0),
    "ghcb_registered_elsewhere_refused": terminates((1, 0), registration_page_offset=0x1000),
    "page_state_change_refused": terminates((1, 1), page_state_error=1),
    # Rescinding a page that was never validated changes nothing: PVALIDATE reports it.
    "pvalidate_without_effect_refused": terminates((1, 2), launch_validated=False),
    "blob_with_sev_inactive_boots_unencrypted": blob_with_sev_inactive,
    "blob_out_of_reach_is_absent": blob_out_of_reach,
    "blob_without_snp_in_status_halts": halts_in_detection(status=SEV_ENABLED | SEV_ES_ENABLED),
}


if __name__ == "__main__":
    sys.exit(run_case_script(CASES, __doc__.splitlines()[0], add_link_arguments))
