"""A whole boot of the linked image in the emulated guest, as a boot-protocol loader starts it:
the protected-mode image at 1 MiB, a boot parameter page with the image's setup header, a
command line, a memory map and setup records, entered at the 32-bit or the 64-bit entry. The
run stops at post_copy_entry's jump to the kernel, where the tests look at the machine."""

from __future__ import annotations

import argparse
import struct
import zlib
from dataclasses import dataclass
from pathlib import Path

from unicorn import x86_const as x86

from guest_machine import (RIG_CODE, RIG_GDT, RIG_TABLES, SELECTOR_CODE64, GuestMachine, Halt,
                           identity_map, paging_on)
from hypervisor import Hypervisor, Processor
from loader_link import LoaderLink, load_link

RAM_SIZE = 0x4000000
HIGH_RAM, HIGH_RAM_SIZE = 0x100000000, 0x200000  # firmware memory above 4 GiB
IMAGE_BASE = 0x100000
BOOT_PAGE = 0x10000
COMMAND_LINE = 0x20000
SETUP_RECORDS = 0x30000
MINIMUM_RUN_ADDRESS = 0x1000000
KERNEL_LINK_PHYSICAL = 0x1000000
KERNEL_ENTRY_STOP = "kernel entry"

SETUP_HEADER, SETUP_HEADER_END = 0x1F1, 0x26C
LOAD_ALIGNMENT, REQUIRED_MEMORY = 0x230, 0x260
BOOT_LOADER_KIND, COMMAND_LINE_ADDRESS, SETUP_RECORD_LIST = 0x210, 0x228, 0x250
MEMORY_MAP_COUNT, MEMORY_MAP = 0x1E8, 0x2D0
EFI_SIGNATURE, EFI_SYSTEM_TABLE_LOW, EFI_SYSTEM_TABLE_HIGH = 0x1C0, 0x1C4, 0x1D8
USABLE = 1


@dataclass
class Boot:
    machine: GuestMachine
    link: LoaderLink
    halt: Halt
    destination: int          # where the loader copies itself

    def describe(self) -> str:
        return self.machine.describe()

    def symbol(self, name: str) -> int:
        """A loader symbol's address in the relocated copy."""
        return self.destination + self.link[name]

    @property
    def at_kernel_entry(self) -> bool:
        return self.halt.reason == KERNEL_ENTRY_STOP


def boot_page(image: bytes, command_line_address: int, setup_record_list: int,
              efi_system_table: int) -> bytes:
    page = bytearray(0x1000)
    if efi_system_table:
        page[EFI_SIGNATURE:EFI_SIGNATURE + 4] = b"EL64"
        struct.pack_into("<I", page, EFI_SYSTEM_TABLE_LOW, efi_system_table & 0xFFFFFFFF)
        struct.pack_into("<I", page, EFI_SYSTEM_TABLE_HIGH, efi_system_table >> 32)
    header = bytes(image[SETUP_HEADER:SETUP_HEADER_END])
    page[SETUP_HEADER:SETUP_HEADER_END] = header
    page[BOOT_LOADER_KIND] = 0xFF
    struct.pack_into("<I", page, COMMAND_LINE_ADDRESS, command_line_address)
    struct.pack_into("<Q", page, SETUP_RECORD_LIST, setup_record_list)
    regions = [(0, 0x9F000), (IMAGE_BASE, RAM_SIZE - IMAGE_BASE)]
    page[MEMORY_MAP_COUNT] = len(regions)
    for index, (base, size) in enumerate(regions):
        struct.pack_into("<QQI", page, MEMORY_MAP + 20 * index, base, size, USABLE)
    return bytes(page)


def setup_record_chain(records: list[tuple[int, bytes]]) -> bytes:
    """Setup records (next u64, kind u32, length u32, payload) laid out from SETUP_RECORDS."""
    chain = bytearray()
    for index, (kind, payload) in enumerate(records):
        start = len(chain)
        chain += bytes(16) + payload
        chain += bytes(-len(chain) % 8)
        following = SETUP_RECORDS + len(chain) if index + 1 < len(records) else 0
        struct.pack_into("<QII", chain, start, following, kind, len(payload))
    return bytes(chain)


# Onto the boot loader's map, then to the entry in RBX.
TO_LONG_MODE = paging_on(RIG_TABLES) + b"\xff\xe3"  # jmp rbx


def relocation_destination(image: bytes, link: LoaderLink) -> int:
    """Where the loader's copy begins, from the header the boot loader hands over."""
    alignment = struct.unpack_from("<I", image, LOAD_ALIGNMENT)[0]
    aligned = max((IMAGE_BASE + alignment - 1) & ~(alignment - 1), MINIMUM_RUN_ADDRESS)
    image_size = link["loader_image_end"]
    return aligned + max(struct.unpack_from("<I", image, REQUIRED_MEMORY)[0], image_size) - \
        image_size


def boot(arguments: argparse.Namespace, processor: Processor, entry: int,
         command_line: str = "earlyprintk=serial,ttyS0,115200 nokaslr",
         setup_records: list[tuple[int, bytes]] | None = None,
         stop_at: dict[str, str] | None = None, memory: dict[int, bytes] | None = None,
         high_memory: bool = False, efi_system_table: int = 0,
         **hypervisor_options) -> Boot:
    """Boots through the entry (32 or 64) until the kernel is entered or the guest stops.
    stop_at names loader symbols where the run stops instead; memory holds what the firmware
    left in RAM; high_memory adds RAM at HIGH_RAM, which the 64-bit entry's map covers;
    efi_system_table names a UEFI x64 system table in the boot page."""
    link = load_link(Path(arguments.loader_elf), Path(arguments.image))
    bootimage = Path(arguments.image).read_bytes()
    machine = GuestMachine(Hypervisor(processor, **hypervisor_options), ram_size=RAM_SIZE,
                           high_ram=(HIGH_RAM, HIGH_RAM_SIZE) if high_memory else None)
    machine.write_physical(IMAGE_BASE, link.protected_mode_image)
    machine.write_physical(BOOT_PAGE, boot_page(bootimage, COMMAND_LINE, SETUP_RECORDS if
                                                setup_records else 0, efi_system_table))
    machine.write_physical(COMMAND_LINE, command_line.encode() + b"\0")
    if setup_records:
        machine.write_physical(SETUP_RECORDS, setup_record_chain(setup_records))
    for address, content in (memory or {}).items():
        machine.write_physical(address, content)
    destination = relocation_destination(bootimage, link)
    for base in (IMAGE_BASE, destination):
        machine.hook_instructions(base + offset for offset in link.intercepted_offsets)
    breakpoints = {destination + link.kernel_jump_offset: KERNEL_ENTRY_STOP}
    for name, reason in (stop_at or {}).items():
        breakpoints[destination + link[name]] = reason
        breakpoints[IMAGE_BASE + link[name]] = reason
    machine.breakpoints.update(breakpoints)
    machine.hook_instructions(breakpoints)
    if entry == 32:
        machine.enter_protected_mode()
        machine.set_reg("esi", BOOT_PAGE)
        halt = machine.run(IMAGE_BASE)
    else:
        # The boot loader's map, encrypted as an SEV guest's firmware leaves it.
        machine.write_physical(RIG_TABLES, identity_map(RIG_TABLES, machine.encryption_bit,
                                                        5 if high_memory else 4))
        machine.write_physical(RIG_CODE, TO_LONG_MODE)
        machine.uc.reg_write(x86.UC_X86_REG_GDTR, (0, RIG_GDT, 0x2F, 0))
        machine.set_reg("cs", SELECTOR_CODE64)
        machine.set_reg("rsp", 0x9000)
        machine.set_reg("rsi", BOOT_PAGE)
        machine.set_reg("rbx", IMAGE_BASE + link["long_mode_entry"])
        halt = machine.run(RIG_CODE)
    return Boot(machine, link, halt, destination)


def kernel_segments(kernel_elf: Path) -> list[tuple[int, bytes, int]]:
    """(link physical address, file bytes, memory size) of each load segment."""
    data = kernel_elf.read_bytes()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    entry_size, count = struct.unpack_from("<HH", data, 0x36)
    segments = []
    for index in range(count):
        kind, _, offset, _, physical, file_size, memory_size = struct.unpack_from(
            "<IIQQQQQ", data, phoff + index * entry_size)
        if kind == 1:
            segments.append((physical, data[offset:offset + file_size], memory_size))
    return segments


def kernel_image_intact(boot_run: Boot, kernel_elf: Path, physical_base: int) -> list[str]:
    """The load segments whose bytes in memory differ from the kernel file (CRC-32)."""
    differing = []
    for physical, content, _ in kernel_segments(kernel_elf):
        at = physical - KERNEL_LINK_PHYSICAL + physical_base
        found = boot_run.machine.read_physical(at, len(content))
        if zlib.crc32(found) != zlib.crc32(content):
            differing.append(f"segment at {at:#x}")
    return differing
