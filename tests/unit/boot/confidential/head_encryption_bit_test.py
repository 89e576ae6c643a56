#!/usr/bin/env python3
"""The 32-bit head's `encryption_bit_position`, run from the linked loader in the Unicorn CPU
emulator with CPUID and RDMSR answered as a test asks: `head_encryption_bit_test.py --loader-elf
LOADER --nm NM --objcopy OBJCOPY --readelf READELF`. The head sets the bit in the high half of its early entries
with BTS, which takes the bit number modulo 32: a position below 32 must be refused (0), as a
machine that is no active SEV guest is."""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

from unicorn import UC_ARCH_X86, UC_HOOK_CODE, UC_HOOK_INSN, UC_MODE_32, Uc
from unicorn.x86_const import (UC_X86_INS_CPUID, UC_X86_REG_EAX, UC_X86_REG_EBX,
                               UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EIP, UC_X86_REG_ESP)

RDMSR = b"\x0f\x32"
SEV_STATUS_MSR = 0xC0010131
MEMORY = 0x100000
STACK_TOP = MEMORY - 0x1000
RETURN_ADDRESS = MEMORY - 0x10  # holds HLT; the run stops when it is reached


def loader_text(args: argparse.Namespace) -> tuple[int, bytes, int]:
    """The loader's .text (its address and bytes) and the routine's address in it."""
    symbols = subprocess.run([args.nm, args.loader_elf], check=True, capture_output=True,
                             text=True).stdout
    addresses = {f[2]: int(f[0], 16) for f in map(str.split, symbols.splitlines()) if len(f) == 3}
    sections = subprocess.run([args.readelf, "-SW", args.loader_elf], check=True,
                              capture_output=True, text=True).stdout
    text_line = next(line for line in sections.splitlines() if " .text " in line)
    base = int(text_line.split("]", 1)[1].split()[2], 16)
    with tempfile.TemporaryDirectory() as scratch:
        text = Path(scratch) / "text.bin"
        subprocess.run([args.objcopy, "-O", "binary", "-j", ".text", args.loader_elf, str(text)],
                       check=True)
        return base, text.read_bytes(), addresses["encryption_bit_position"]


def position(text: tuple[int, bytes, int], encryption_ebx: int, sev_status: int) -> int:
    """EAX of encryption_bit_position on a processor whose CPUID 0x8000001F reports SEV with
    `encryption_ebx` and whose SEV status MSR holds `sev_status`."""
    base, code, entry = text
    uc = Uc(UC_ARCH_X86, UC_MODE_32)
    uc.mem_map(0, MEMORY)
    uc.mem_write(base, code)
    uc.mem_write(RETURN_ADDRESS, b"\xf4")
    uc.reg_write(UC_X86_REG_ESP, STACK_TOP)
    uc.mem_write(STACK_TOP, RETURN_ADDRESS.to_bytes(4, "little"))
    leaves = {0x80000000: (0x8000001F, 0, 0, 0), 0x8000001F: (0x2, encryption_ebx, 0, 0)}
    registers = (UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX)

    def cpuid(uc: Uc, _data: object) -> int:
        answer = leaves.get(uc.reg_read(UC_X86_REG_EAX), (0, 0, 0, 0))
        for register, value in zip(registers, answer):
            uc.reg_write(register, value)
        return 1  # served: the emulator's own CPUID is skipped

    def rdmsr(uc: Uc, address: int, _size: int, _data: object) -> None:
        if bytes(uc.mem_read(address, 2)) != RDMSR:
            return
        assert uc.reg_read(UC_X86_REG_ECX) == SEV_STATUS_MSR
        uc.reg_write(UC_X86_REG_EAX, sev_status & 0xFFFFFFFF)
        uc.reg_write(UC_X86_REG_EDX, sev_status >> 32)
        uc.reg_write(UC_X86_REG_EIP, address + len(RDMSR))

    uc.hook_add(UC_HOOK_INSN, cpuid, None, 1, 0, UC_X86_INS_CPUID)
    uc.hook_add(UC_HOOK_CODE, rdmsr, None, base, base + len(code))
    uc.emu_start(entry, RETURN_ADDRESS)
    return uc.reg_read(UC_X86_REG_EAX)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--loader-elf", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--objcopy", required=True)
    parser.add_argument("--readelf", required=True)
    args = parser.parse_args()
    text = loader_text(args)
    # (CPUID 0x8000001F EBX, SEV status, expected position); EBX bits 11:6 are another field.
    cases = [(51, 1, 51), (47, 7, 47), (32, 1, 32), (0x140 | 51, 1, 51), (51, 6, 0),
             (31, 1, 0), (5, 1, 0), (0, 1, 0)]
    failures = [f"EBX {ebx:#x} status {status:#x}: {got}, expected {expected}"
                for ebx, status, expected in cases
                if (got := position(text, ebx, status)) != expected]
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
