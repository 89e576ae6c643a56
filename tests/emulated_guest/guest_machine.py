"""An SEV guest machine around the Unicorn CPU emulator.

Unicorn runs the guest's x86 code; everything SEV adds is arranged around it:
- Guest RAM is mapped at 0 and again at the encryption bit, so page-table entries with and
  without the bit both reach it. A physical address with another high bit (the bit a lying
  hypervisor named) is the shared view of the same RAM: instruction fetches and table walks
  through it still see the plain bytes, as SEV treats both as private whatever the entry says,
  but data reads see ciphertext.
- Every instruction that SEV-ES intercepts (CPUID, IN, OUT, INS, OUTS, RDTSC, RDTSCP and MSR
  accesses other than the GHCB and SEV-status MSRs) raises #VC through the guest's own interrupt
  table, with the exit code as the error code.
- VMGEXIT, PVALIDATE, RMPADJUST, RDRAND and the GHCB and SEV-status MSRs are served by the
  simulated processor and hypervisor (hypervisor.py).
- Exceptions that Unicorn raises are delivered through the guest's interrupt table, as the
  processor would.
Each of these instructions is hooked at its own address: Unicorn's instruction hooks for CPUID
and port I/O cannot move the instruction pointer, so they cannot raise an exception."""

from __future__ import annotations

import ctypes
import struct
from dataclasses import dataclass

from unicorn import (UC_ARCH_X86, UC_HOOK_CODE, UC_HOOK_INSN, UC_HOOK_INTR, UC_HOOK_MEM_READ,
                     UC_HOOK_MEM_READ_AFTER, UC_MEM_READ, UC_MODE_64, UC_PROT_ALL, Uc, UcError)
from unicorn import x86_const as x86

from hypervisor import (EXIT_CPUID, EXIT_IOIO, EXIT_MSR, EXIT_RDTSC, EXIT_RDTSCP, GuestStopped,
                        Hypervisor)

PAGE = 0x1000
MASK64 = 0xFFFFFFFFFFFFFFFF
VECTOR_VC = 29
VECTORS_WITH_ERROR_CODE = {8, 10, 11, 12, 13, 14, 17, 21, 29, 30}
EFER = 0xC0000080
EFER_LMA = 1 << 10
CR0_PG = 1 << 31
RFLAGS_CF = 1 << 0
RFLAGS_TF = 1 << 8
RFLAGS_IF = 1 << 9
GATE_INTERRUPT = 0xE

# Where the rig keeps its own pieces in guest RAM, below anything the loader uses.
RIG_GDT = 0x1000
RIG_TABLES = 0x70000       # up to 7 pages: identity map of the first 4 or 5 GiB
RIG_CODE = 0x6000
RIG_STACK_TOP = 0x9000

GDT = struct.pack("<6Q", 0, 0x00CF9A000000FFFF, 0x00AF9A000000FFFF, 0x00CF92000000FFFF, 0, 0)
SELECTOR_CODE64 = 0x10


def identity_map(base: int, high_bits: int, gigabytes: int = 4) -> bytes:
    """Tables at base that map the first gigabytes one to one in 2 MiB pages (present, writable,
    global), every entry with high_bits: for 4 GiB the layout of the 32-bit head's early
    tables."""
    tables = bytearray((2 + gigabytes) * PAGE)
    struct.pack_into("<Q", tables, 0, base + PAGE | 7 | high_bits)
    for i in range(gigabytes):
        struct.pack_into("<Q", tables, PAGE + 8 * i, base + (2 + i) * PAGE | 7 | high_bits)
    for i in range(512 * gigabytes):
        struct.pack_into("<Q", tables, 2 * PAGE + 8 * i, i << 21 | 0x183 | high_bits)
    return bytes(tables)


def paging_on(tables: int) -> bytes:
    """64-bit code from Unicorn's start state (long mode with paging off, which no processor
    has) to long mode with paging on the tables."""
    return bytes.fromhex(
        "48c7c0" + struct.pack("<I", tables).hex() +  # mov rax, tables
        "0f22d8"                          # mov cr3, rax
        "0f20e0" "4883c820" "0f22e0"      # cr4 |= PAE
        "0f20c0" "480fbae81f" "0f22c0")   # cr0 |= PG


# From Unicorn's start state to 32-bit protected mode with paging off: turn paging on, drop into
# a 32-bit segment, turn paging and long mode off again.
TO_PROTECTED_MODE = paging_on(RIG_TABLES) + bytes.fromhex(
    "6a08"                    # push 0x08
    "488d0503000000"          # lea rax, [rip + 3]
    "50"                      # push rax
    "48cb"                    # retfq
    # 32-bit from here
    "0f20c0" "0fbaf01f" "0f22c0"  # cr0 &= ~PG
    "b9800000c0" "0f32" "0fbaf008" "0f30"  # EFER.LME off
    "b818000000" "8ed8" "8ec0" "8ee0" "8ee8" "8ed0"  # data segments 0x18
    "f4")                     # hlt: the rig takes over
TO_PROTECTED_MODE_HALT = RIG_CODE + len(TO_PROTECTED_MODE) - 1
RETURN_POINT = RIG_CODE + 0x200        # a called routine returns to this HLT
CPUID_POINT = RIG_CODE + 0x210         # cpuid; hlt


# The state a fresh processor takes over, in an order that each write is valid in.
MIGRATED_REGISTERS = [getattr(x86, f"UC_X86_REG_{name}") for name in (
    "CR4 CR3 CR0 GDTR IDTR LDTR TR CS SS DS ES FS GS FS_BASE GS_BASE RAX RBX RCX RDX RSI RDI "
    "RBP RSP R8 R9 R10 R11 R12 R13 R14 R15 RIP RFLAGS CR2").split()]


@dataclass
class Halt:
    address: int
    reason: str

    def __str__(self) -> str:
        return f"{self.reason} at {self.address:#x}"


class GuestMachine:
    def __init__(self, hypervisor: Hypervisor, ram_size: int = 0x8000000,
                 high_ram: tuple[int, int] | None = None) -> None:
        """RAM from 0 to ram_size, and high_ram (base, size) beyond it when given."""
        self.hypervisor = hypervisor
        self.processor = hypervisor.processor
        self.regions = [(0, ram_size, ctypes.create_string_buffer(ram_size))]
        if high_ram is not None:
            self.regions.append((*high_ram, ctypes.create_string_buffer(high_ram[1])))
        self.encryption_bit = 1 << self.processor.encryption_bit if self.processor.encrypted else 0
        # A lying hypervisor's bit: the processor ignores it as an encryption bit, and the
        # address it forms is RAM's shared view.
        self.shared_view_bit = 0
        reported = self.processor.reported_encryption_bit
        if self.encryption_bit and reported not in (None, self.processor.encryption_bit):
            self.shared_view_bit = 1 << reported
        self.ciphertext_reads: dict[int, tuple[int, bytes]] = {}
        self.stop: Halt | None = None
        self.vc_exits: list[tuple[int, int]] = []      # (exit code, guest RIP)
        self.native: list[tuple[str, int]] = []        # intercepted kinds Unicorn ran itself
        self.breakpoints: dict[int, str] = {}
        self.hooked: list[int] = []
        hypervisor.read_physical = self.read_physical
        hypervisor.write_physical = self.write_physical
        hypervisor.mapped_shared = self.mapped_shared
        self.uc = self.new_emulator()
        self.write_physical(RIG_GDT, GDT)
        self.uc.reg_write(x86.UC_X86_REG_GDTR, (0, RIG_GDT, len(GDT) - 1, 0))
        self.write_physical(RIG_TABLES, identity_map(RIG_TABLES, 0))
        self.write_physical(RIG_CODE, TO_PROTECTED_MODE)
        self.write_physical(RETURN_POINT, b"\xf4")
        self.write_physical(CPUID_POINT, b"\x0f\xa2\xf4")
        self.hook_instructions([CPUID_POINT, CPUID_POINT + 2, RETURN_POINT,
                                TO_PROTECTED_MODE_HALT])

    def new_emulator(self) -> Uc:
        """A Unicorn processor on the guest's RAM with every hook of the rig."""
        uc = Uc(UC_ARCH_X86, UC_MODE_64)
        for alias in {0, self.encryption_bit, self.shared_view_bit}:
            for base, size, memory in self.regions:
                uc.mem_map_ptr(alias | base, size, UC_PROT_ALL, memory)
        if self.shared_view_bit:
            uc.hook_add(UC_HOOK_MEM_READ | UC_HOOK_MEM_READ_AFTER, self.read_through_shared_view)
        uc.hook_add(UC_HOOK_INTR, self.on_exception)
        for instruction in (x86.UC_X86_INS_CPUID, x86.UC_X86_INS_IN, x86.UC_X86_INS_OUT):
            uc.hook_add(UC_HOOK_INSN, self.on_native, instruction, 1, 0, instruction)
        for address in self.hooked:
            uc.hook_add(UC_HOOK_CODE, self.on_instruction, None, address, address)
        return uc

    def end_delivery(self) -> None:
        """Unicorn never delivers an exception itself, so its processor goes on holding the
        last one as in delivery: the next page fault would be reported as a double fault and
        the one after would shut it down. After a delivery the guest moves to a fresh processor
        with the same state."""
        old, new = self.uc, self.new_emulator()
        new.msr_write(EFER, old.msr_read(EFER))
        for register in MIGRATED_REGISTERS:
            new.reg_write(register, old.reg_read(register))
        self.uc = new

    # --- memory ---

    def host_address(self, address: int, length: int) -> int:
        """Where the guest-physical range lies in the rig's memory."""
        address &= ~(self.encryption_bit | self.shared_view_bit)
        for base, size, memory in self.regions:
            if base <= address and address + length <= base + size:
                return ctypes.addressof(memory) + address - base
        raise GuestStopped(f"guest-physical address {address:#x} lies outside RAM")

    def read_physical(self, address: int, length: int) -> bytes:
        return ctypes.string_at(self.host_address(address, length), length)

    def write_physical(self, address: int, data: bytes) -> None:
        ctypes.memmove(self.host_address(address, len(data)), data, len(data))

    def u64(self, address: int) -> int:
        return struct.unpack("<Q", self.read_physical(address, 8))[0]

    def paging(self) -> bool:
        return bool(self.uc.reg_read(x86.UC_X86_REG_CR0) & CR0_PG)

    def leaf_entry(self, virtual: int) -> tuple[int, int] | None:
        """(the entry that maps the address, its page size), present or not, through the
        tables in CR3; None when a table on the way is missing."""
        table = self.uc.reg_read(x86.UC_X86_REG_CR3) & 0x000FFFFFFFFFF000
        for shift in (39, 30, 21, 12):
            entry = self.u64(table + ((virtual >> shift) & 511) * 8)
            if shift == 12 or entry & 1 and shift in (30, 21) and entry & 0x80:
                return entry, 1 << shift
            if not entry & 1:
                return None
            table = entry & 0x000FFFFFFFFFF000
        return None

    def translate(self, virtual: int) -> tuple[int, int] | None:
        """(physical address, the leaf entry's flags) through the tables in CR3 (4-level), or
        None when not present. Without paging the address is physical."""
        if not self.paging():
            return virtual, 0
        mapping = self.leaf_entry(virtual)
        if mapping is None or not mapping[0] & 1:
            return None
        entry, size = mapping
        frame = entry & 0x000FFFFFFFFFF000 & ~(size - 1)
        return frame | (virtual & (size - 1)), entry

    def mapped_shared(self, virtual: int) -> bool:
        """Whether the page at this identity-mapped address is mapped without the encryption
        bit, as a page the hypervisor can read must be."""
        translated = self.translate(virtual)
        return translated is not None and self.paging() and not (
            translated[0] & self.encryption_bit)

    def read_virtual(self, address: int, length: int) -> bytes:
        translated = self.translate(address)
        if translated is None:
            raise GuestStopped(f"the rig found {address:#x} unmapped")
        return self.read_physical(translated[0], length)

    def write_virtual(self, address: int, data: bytes) -> None:
        translated = self.translate(address)
        if translated is None:
            raise GuestStopped(f"the rig found {address:#x} unmapped")
        self.write_physical(translated[0], data)

    def read_through_shared_view(self, uc, access, address, size, value, user_data) -> None:
        """A data read through an entry with the wrong encryption bit reaches the page's shared
        view and sees ciphertext: the bytes are scrambled for the read and restored after."""
        if access == UC_MEM_READ:
            translated = self.translate(address)
            if translated is None or not translated[0] & self.shared_view_bit:
                return
            original = self.read_physical(translated[0], size)
            self.ciphertext_reads[address] = (translated[0], original)
            self.write_physical(translated[0], bytes(b ^ 0x5C for b in original))
            self.hypervisor.log.append(("shared_view_read", translated[0], size))
        elif address in self.ciphertext_reads:
            physical, original = self.ciphertext_reads.pop(address)
            self.write_physical(physical, original)

    # --- registers ---

    def reg(self, name: str) -> int:
        return self.uc.reg_read(getattr(x86, f"UC_X86_REG_{name.upper()}"))

    def set_reg(self, name: str, value: int) -> None:
        self.uc.reg_write(getattr(x86, f"UC_X86_REG_{name.upper()}"), value & MASK64)

    def long_mode(self) -> bool:
        return bool(self.uc.msr_read(EFER) & EFER_LMA)

    def code64(self) -> bool:
        if not self.long_mode():
            return False
        gdt_base = self.uc.reg_read(x86.UC_X86_REG_GDTR)[1]
        selector = self.reg("cs") & ~7
        descriptor = struct.unpack("<Q", self.read_virtual(gdt_base + selector, 8))[0]
        return bool(descriptor & (1 << 53))

    # --- exceptions ---

    def push(self, value: int, width: int) -> None:
        rsp = (self.reg("rsp") - width) & (MASK64 if width == 8 else 0xFFFFFFFF)
        self.write_virtual(rsp, value.to_bytes(width, "little"))
        self.set_reg("rsp", rsp)

    def deliver(self, vector: int, error_code: int | None, rip: int) -> None:
        """Raises an exception in the guest through its interrupt table (AMD APM vol. 2, 8.7
        and 8.9): the frame on the stack, then the gate's handler."""
        _, base, limit, _ = self.uc.reg_read(x86.UC_X86_REG_IDTR)
        rflags = self.reg("rflags")
        if self.long_mode():
            # The only compatibility-mode code, the 32-bit head's check, has a 32-bit table.
            if not self.code64():
                raise GuestStopped(f"shutdown: vector {vector} at {rip:#x} in compatibility mode")
            if vector * 16 + 15 > limit:
                raise GuestStopped(f"shutdown: vector {vector} at {rip:#x} has no gate")
            low, high = struct.unpack("<QQ", self.read_virtual(base + vector * 16, 16))
            if not low & (1 << 47):
                raise GuestStopped(f"shutdown: vector {vector} at {rip:#x} has no gate")
            target = (low & 0xFFFF) | ((low >> 32) & 0xFFFF0000) | (high & 0xFFFFFFFF) << 32
            old_rsp = self.reg("rsp")
            self.set_reg("rsp", old_rsp & ~0xF)
            for value in (self.reg("ss"), old_rsp, rflags, self.reg("cs"), rip):
                self.push(value, 8)
            if error_code is not None:
                self.push(error_code, 8)
            gate_type = (low >> 40) & 0xF
        else:
            if vector * 8 + 7 > limit:
                raise GuestStopped(f"shutdown: vector {vector} at {rip:#x} has no gate")
            low = struct.unpack("<Q", self.read_virtual(base + vector * 8, 8))[0]
            if not low & (1 << 47):
                raise GuestStopped(f"shutdown: vector {vector} at {rip:#x} has no gate")
            target = (low & 0xFFFF) | ((low >> 32) & 0xFFFF0000)
            for value in (rflags & 0xFFFFFFFF, self.reg("cs"), rip):
                self.push(value, 4)
            if error_code is not None:
                self.push(error_code, 4)
            gate_type = (low >> 40) & 0xF
        rflags &= ~RFLAGS_TF
        if gate_type == GATE_INTERRUPT:
            rflags &= ~RFLAGS_IF
        self.set_reg("rflags", rflags)
        self.set_reg("rip", target)

    def raise_vc(self, exit_code: int, rip: int) -> None:
        self.vc_exits.append((exit_code, rip))
        self.hypervisor.log.append(("vc", exit_code, rip))
        self.deliver(VECTOR_VC, exit_code, rip)

    def page_fault_error(self, address: int, rip: int) -> int:
        fetch = 0x10 if address == rip else 0
        return fetch | (1 if self.translate(address) is not None else 0)

    def on_exception(self, uc, vector, user_data) -> None:
        try:
            rip = self.reg("rip")
            error_code = None
            if vector == 14:
                error_code = self.page_fault_error(self.reg("cr2"), rip)
            elif vector in VECTORS_WITH_ERROR_CODE:
                error_code = 0
            self.hypervisor.log.append(("exception", vector, rip, error_code))
            self.deliver(vector, error_code, rip)
            # The processor is replaced at the handler's first instruction: a stop asked for in
            # this hook is not heeded.
            handler = self.reg("rip")
            uc.hook_add(UC_HOOK_CODE, self.on_handler_entry, None, handler, handler)
            self.delivered = True
            uc.ctl_remove_cache(handler, handler + 1)

        except GuestStopped as stopped:
            self.halt(self.reg("rip"), str(stopped))

    def on_handler_entry(self, uc, address, size, user_data) -> None:
        uc.emu_stop()

    def on_native(self, uc, *arguments) -> int:
        self.native.append(("instruction", self.reg("rip")))
        return 0

    # --- intercepted instructions ---

    def hook_instructions(self, addresses) -> None:
        for address in addresses:
            self.hooked.append(address)
            self.uc.hook_add(UC_HOOK_CODE, self.on_instruction, None, address, address)

    def halt(self, address: int, reason: str) -> None:
        self.stop = Halt(address, reason)
        self.uc.emu_stop()

    def on_instruction(self, uc, address, size, user_data) -> None:
        try:
            if address in self.breakpoints:
                self.halt(address, self.breakpoints[address])
                return
            self.intercept(address)
        except GuestStopped as stopped:
            self.halt(address, str(stopped))

    def decode(self, address: int) -> tuple[bytes, bytes, int]:
        """(prefix bytes, opcode bytes, length) of the instruction at address, for the few
        instructions intercepted; opcode b"" for any other."""
        code = self.read_virtual(address, 16)
        code64 = self.code64()
        at = 0
        while code[at] in (0x66, 0x67, 0xF2, 0xF3, 0x2E, 0x3E, 0x26, 0x36, 0x64, 0x65) or (
                code64 and 0x40 <= code[at] <= 0x4F):
            at += 1
        prefixes, rest = code[:at], code[at:]
        for opcode in (b"\x0f\x01\xd9", b"\x0f\x01\xff", b"\x0f\x01\xfe", b"\x0f\x01\xf9"):
            if rest.startswith(opcode):
                return prefixes, opcode, at + 3
        if rest[:2] in (b"\x0f\xa2", b"\x0f\x30", b"\x0f\x31", b"\x0f\x32"):
            return prefixes, rest[:2], at + 2
        if rest[:2] in (b"\x0f\xc7", b"\x0f\x22") and rest[2] >> 6 == 3:
            return prefixes, rest[:3], at + 3
        if rest[0] in (0xE4, 0xE5, 0xE6, 0xE7):
            return prefixes, rest[:1], at + 2
        if rest[0] in (0xEC, 0xED, 0xEE, 0xEF, 0x6C, 0x6D, 0x6E, 0x6F, 0xF4):
            return prefixes, rest[:1], at + 1
        return prefixes, b"", 0

    def intercept(self, address: int) -> None:
        prefixes, opcode, length = self.decode(address)
        if not opcode:
            return
        es = self.processor.es
        after = address + length
        if opcode == b"\xf4":
            self.halt(address, "halted")
        elif opcode == b"\x0f\xa2":
            if es:
                self.raise_vc(EXIT_CPUID, address)
                return
            answer = self.hypervisor.guest_cpuid(self.reg("eax"), self.reg("ecx"))
            for name, value in zip(("rax", "rbx", "rcx", "rdx"), answer):
                self.set_reg(name, value)
            self.set_reg("rip", after)
        elif opcode[0] in (0xE4, 0xE5, 0xE6, 0xE7, 0xEC, 0xED, 0xEE, 0xEF, 0x6C, 0x6D, 0x6E,
                           0x6F):
            if es:
                self.raise_vc(EXIT_IOIO, address)
                return
            self.port_io_without_sev(opcode[0], prefixes, address, after)
        elif opcode in (b"\x0f\x31", b"\x0f\x01\xf9"):
            if es:
                self.raise_vc(EXIT_RDTSC if opcode == b"\x0f\x31" else EXIT_RDTSCP, address)
                return
            self.hypervisor.tsc += 0x12345
            self.set_reg("rax", self.hypervisor.tsc & 0xFFFFFFFF)
            self.set_reg("rdx", self.hypervisor.tsc >> 32)
            self.set_reg("rip", after)
        elif opcode in (b"\x0f\x32", b"\x0f\x30"):
            self.msr_access(opcode == b"\x0f\x30", address, after)
        elif opcode == b"\x0f\x01\xd9":
            if 0xF3 not in prefixes:
                raise GuestStopped("VMMCALL without REP outside an SEV-ES guest")
            if not es:
                raise GuestStopped("VMGEXIT outside an SEV-ES guest raises #UD")
            self.hypervisor.vmgexit()
            self.set_reg("rip", after)
        elif opcode == b"\x0f\x01\xff":
            if not self.processor.snp:
                raise GuestStopped("PVALIDATE outside an SEV-SNP guest raises #UD")
            result, carry = self.hypervisor.pvalidate(self.reg("rax"), bool(self.reg("ecx") & 1),
                                                      bool(self.reg("edx") & 1))
            self.finish_with_result(result, carry, after)
        elif opcode == b"\x0f\x01\xfe":
            if not self.processor.snp:
                raise GuestStopped("RMPADJUST outside an SEV-SNP guest raises #UD")
            result = self.hypervisor.rmpadjust(self.reg("rax"), bool(self.reg("ecx") & 1),
                                               self.reg("rdx"))
            self.finish_with_result(result, False, after)
        elif opcode[:2] == b"\x0f\xc7" and (opcode[2] >> 3) & 7 == 6:
            self.rdrand(prefixes, opcode[2] & 7, after)
        elif opcode[:2] == b"\x0f\x22" and (opcode[2] >> 3) & 7 == 3:
            # Recorded only; the processor loads it.
            self.hypervisor.log.append(("cr3", self.reg(self.register_name(prefixes,
                                                                           opcode[2] & 7))))

    def finish_with_result(self, result: int, carry: bool, after: int) -> None:
        self.set_reg("rax", result)
        rflags = self.reg("rflags") & ~RFLAGS_CF
        self.set_reg("rflags", rflags | (RFLAGS_CF if carry else 0))
        self.set_reg("rip", after)

    def msr_access(self, write: bool, address: int, after: int) -> None:
        index = self.reg("ecx")
        try:
            if write:
                self.hypervisor.write_msr(index, self.reg("edx") << 32 | self.reg("eax"))
            else:
                value = self.hypervisor.read_msr(index)
                self.set_reg("rax", value & 0xFFFFFFFF)
                self.set_reg("rdx", value >> 32)
        except KeyError:
            # Unicorn runs the processor's own MSRs (EFER); under SEV-ES any other one is
            # the hypervisor's to intercept.
            if self.processor.es and index != EFER:
                self.raise_vc(EXIT_MSR, address)
            return
        self.set_reg("rip", after)

    @staticmethod
    def register_name(prefixes: bytes, number: int) -> str:
        """The general register a ModRM r/m field names, with REX.B."""
        rex = next((p for p in prefixes if 0x40 <= p <= 0x4F), 0)
        if rex & 1:
            return f"r{number + 8}"
        return ("rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi")[number]

    def rdrand(self, prefixes: bytes, register: int, after: int) -> None:
        rex = next((p for p in prefixes if 0x40 <= p <= 0x4F), 0)
        value = self.hypervisor.random_u64()
        if not rex & 8:
            value &= 0xFFFF if 0x66 in prefixes else 0xFFFFFFFF
        self.set_reg(self.register_name(prefixes, register), value)
        self.set_reg("rflags", self.reg("rflags") | RFLAGS_CF)
        self.set_reg("rip", after)

    def port_io_without_sev(self, opcode: int, prefixes: bytes, address: int, after: int) -> None:
        if opcode in (0x6C, 0x6D, 0x6E, 0x6F):
            raise GuestStopped(f"string port I/O at {address:#x} is not served without SEV-ES")
        size = 1 if opcode % 2 == 0 else 2 if 0x66 in prefixes else 4
        port = self.read_virtual(address + len(prefixes) + 1, 1)[0] if opcode < 0xEC else \
            self.reg("edx") & 0xFFFF
        if opcode in (0xE4, 0xE5, 0xEC, 0xED):
            value = self.hypervisor.port_in(port, size)
            mask = (1 << 8 * size) - 1
            self.set_reg("rax", value if size == 4 else (self.reg("rax") & ~mask) | value)
        else:
            self.hypervisor.port_out(port, size, self.reg("rax") & ((1 << 8 * size) - 1))
        self.set_reg("rip", after)

    # --- running ---

    def run(self, start: int, limit: int = 50_000_000) -> Halt:
        self.stop = None
        self.delivered = True
        while self.delivered and self.stop is None:
            self.delivered = False
            try:
                self.uc.emu_start(start, 0, count=limit)
            except UcError as error:
                self.stop = Halt(self.reg("rip"), f"emulator error: {error}")
            if self.delivered:
                self.end_delivery()
                start = self.reg("rip")
        if self.stop is None:
            self.stop = Halt(self.reg("rip"), "stopped without halting")
        return self.stop

    def enter_protected_mode(self) -> None:
        """From Unicorn's start state into 32-bit protected mode, flat segments, paging off."""
        self.set_reg("rsp", RIG_STACK_TOP)
        halt = self.run(RIG_CODE)
        if halt.address != TO_PROTECTED_MODE_HALT:
            raise GuestStopped(f"the rig's way into protected mode stopped: {halt}")

    def call32(self, routine: int, stack_top: int = RIG_STACK_TOP, **registers: int) -> Halt:
        """Calls a 32-bit routine; it returns to RETURN_POINT."""
        self.set_reg("rsp", stack_top - 4)
        self.write_physical(stack_top - 4, struct.pack("<I", RETURN_POINT))
        for name, value in registers.items():
            self.set_reg(name, value)
        return self.run(routine)

    def describe(self) -> str:
        """How the run went, for a failing case."""
        lines = [f"stopped: {self.stop}", f"#VC exits: {len(self.vc_exits)}",
                 f"COM1: {self.hypervisor.com1_output.decode('latin-1')!r}"]
        lines += [f"  {event}" for event in self.hypervisor.log[-40:]]
        return "\n".join(lines)
