"""A simulated AMD SEV processor and its hypervisor, written from AMD's GHCB specification and
APM vol. 2 (15.34-15.36): what CPUID and the SEV status MSR report, the GHCB MSR protocol, the
GHCB exits (CPUID, IOIO, RDTSC, RDTSCP, termination), the guest's COM1, and under SEV-SNP the
reverse-map table with page-state changes, PVALIDATE and RMPADJUST.

Every value here is the hypervisor's own. Register answers carry dirty upper halves wherever
the guest must take only the low ones."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

PAGE = 0x1000

# SEV status MSR (0xC0010131) bits.
SEV_ENABLED = 1 << 0
SEV_ES_ENABLED = 1 << 1
SEV_SNP_ENABLED = 1 << 2

MSR_GHCB = 0xC0010130
MSR_SEV_STATUS = 0xC0010131

# GHCB MSR protocol: request and response codes in bits 11:0.
MSR_SEV_INFO_REQUEST, MSR_SEV_INFO_RESPONSE = 0x002, 0x001
MSR_CPUID_REQUEST, MSR_CPUID_RESPONSE = 0x004, 0x005
MSR_REGISTER_GHCB_REQUEST, MSR_REGISTER_GHCB_RESPONSE = 0x012, 0x013
MSR_PAGE_STATE_REQUEST, MSR_PAGE_STATE_RESPONSE = 0x014, 0x015
MSR_FEATURES_REQUEST, MSR_FEATURES_RESPONSE = 0x080, 0x081
MSR_TERMINATE_REQUEST = 0x100

# GHCB page layout: saved-state fields are 8 bytes, valid bit n covers the field at 8 * n.
GHCB_RAX, GHCB_RCX, GHCB_RDX, GHCB_RBX = 0x1F8, 0x308, 0x310, 0x318
GHCB_EXIT_CODE, GHCB_EXIT_INFO_1, GHCB_EXIT_INFO_2, GHCB_SCRATCH = 0x390, 0x398, 0x3A0, 0x3A8
GHCB_XCR0, GHCB_VALID_BITMAP, GHCB_SHARED_BUFFER = 0x3E8, 0x3F0, 0x800
GHCB_SHARED_BUFFER_SIZE = 0x7F0
GHCB_PROTOCOL_VERSION, GHCB_USAGE = 0xFFA, 0xFFC

# Exit codes (AMD APM vol. 2, appendix C; GHCB specification).
EXIT_RDTSC, EXIT_CPUID, EXIT_IOIO, EXIT_MSR, EXIT_RDTSCP = 0x6E, 0x72, 0x7B, 0x7C, 0x87
EXIT_TERMINATE = 0x8000FFFE

COM1 = 0x3F8
DIRTY = 0xA5A5A5A5_00000000  # upper half a well-behaved guest ignores



class GuestStopped(Exception):
    """The guest can run no further: it asked to be terminated, or the hypervisor refused it."""


@dataclass
class RmpEntry:
    assigned: bool = True   # private to the guest
    validated: bool = True


@dataclass
class Processor:
    """What the guest's processor reports and how it runs the guest."""
    sev_status: int = 0
    encryption_bit: int = 39          # where the processor takes the bit in page-table entries
    reported_encryption_bit: int | None = None  # what CPUID tells the guest, when it lies
    extended_maximum: int = 0x8000001F
    encryption_leaf_eax: int | None = None
    rdrand: bool = True
    vmpl: int = 0

    @property
    def encrypted(self) -> bool:
        return bool(self.sev_status & SEV_ENABLED)

    @property
    def es(self) -> bool:
        return bool(self.sev_status & SEV_ES_ENABLED)

    @property
    def snp(self) -> bool:
        return bool(self.sev_status & SEV_SNP_ENABLED)

    def cpuid(self, leaf: int, subleaf: int) -> tuple[int, int, int, int]:
        """An EPYC-like processor: AMD, long mode, NX, SSE2, RDRAND, no LA57, 40 address bits."""
        if leaf == 0:
            return 0x10, 0x68747541, 0x444D4163, 0x69746E65  # "AuthenticAMD"
        if leaf == 1:
            rdrand = 1 << 30 if self.rdrand else 0
            return 0x00A00F11, 0x00000800, 0x76F8320B | rdrand, 0x178BFBFF
        if leaf == 7 and subleaf == 0:
            return 0, 0x219C91A9, 0, 0
        if leaf == 0x80000000:
            return self.extended_maximum, 0x68747541, 0x444D4163, 0x69746E65
        if leaf == 0x80000001:
            return 0x00A00F11, 0, 0x75C237FF, 0x2FD3FBFF  # long mode, NX, 1 GiB pages
        if leaf == 0x80000008:
            return 0x3028, 0, 0, 0
        if leaf == 0x8000001F and leaf <= self.extended_maximum:
            if self.encryption_leaf_eax is not None:
                eax = self.encryption_leaf_eax
            else:
                eax = 0x1 | 0x2 | 0x8 | 0x10  # SME, SEV, SEV-ES, SEV-SNP
            bit = self.reported_encryption_bit
            if bit is None:
                bit = self.encryption_bit
            return eax, (1 << 6) | bit, 0x1FD, 0x64  # EBX 11:6 address bits lost to it
        return 0, 0, 0, 0


@dataclass
class Hypervisor:
    processor: Processor
    protocol_minimum: int = 1
    protocol_maximum: int = 2
    features: int = 1        # hypervisor features, bit 0 SEV-SNP
    # (leaf, register index) -> value the hypervisor answers instead of the truth
    cpuid_lies: dict[tuple[int, int], int] = field(default_factory=dict)
    # a CPUID answer in the MSR protocol with these bits added to its low half
    cpuid_response_extra: int = 0
    # misbehaviour under SNP: registering another page, refusing page-state changes
    registration_page_offset: int = 0
    page_state_error: int = 0
    launch_validated: bool = True  # whether the guest's memory arrives validated
    log: list[tuple] = field(default_factory=list)
    com1_output: bytearray = field(default_factory=bytearray)
    uart: bytearray = field(default_factory=lambda: bytearray(8))  # COM1's registers
    ghcb_msr: int = 0
    registered_ghcb: int | None = None
    rmp: dict[int, RmpEntry] = field(default_factory=dict)
    tsc: int = 0x1_0000_0000
    random_state: int = 0x2545F4914F6CDD1D
    # filled by the machine: reads and writes the guest's memory by guest-physical address
    read_physical: object = None
    write_physical: object = None
    # filled by the machine: whether the guest's page tables map a page shared
    mapped_shared: object = None

    # --- what the processor does itself ---

    def guest_cpuid(self, leaf: int, subleaf: int) -> tuple[int, int, int, int]:
        answer = list(self.processor.cpuid(leaf, subleaf))
        for index in range(4):
            answer[index] = self.cpuid_lies.get((leaf, index), answer[index])
        return tuple(answer)

    def read_msr(self, index: int) -> int:
        if index == MSR_GHCB:
            return self.ghcb_msr
        if index == MSR_SEV_STATUS:
            return self.processor.sev_status
        raise KeyError(index)

    def write_msr(self, index: int, value: int) -> None:
        if index != MSR_GHCB:
            raise KeyError(index)
        self.ghcb_msr = value

    def random_u64(self) -> int:
        # xorshift64: any value will do, as long as it is not the same each time
        x = self.random_state
        x ^= (x << 13) & 0xFFFFFFFFFFFFFFFF
        x ^= x >> 7
        x ^= (x << 17) & 0xFFFFFFFFFFFFFFFF
        self.random_state = x
        return x

    def rmp_entry(self, address: int) -> RmpEntry:
        return self.rmp.setdefault(address & ~(PAGE - 1),
                                   RmpEntry(validated=self.launch_validated))

    def pvalidate(self, address: int, large: bool, validate: bool) -> tuple[int, bool]:
        """(result in EAX, carry flag): APM vol. 3, PVALIDATE."""
        result = self.rmp_validate(address, large, validate)
        self.log.append(("pvalidate", address, validate, result))
        return result

    def rmp_validate(self, address: int, large: bool, validate: bool) -> tuple[int, bool]:
        if large or address & (PAGE - 1):
            return 1, False  # FAIL_INPUT
        entry = self.rmp_entry(address)
        if not entry.assigned:
            return 6, False  # FAIL_SIZEMISMATCH stands for any RMP refusal here
        if entry.validated == validate:
            return 0, True   # nothing changed
        entry.validated = validate
        return 0, False

    def rmpadjust(self, address: int, large: bool, attributes: int) -> int:
        self.log.append(("rmpadjust", address, attributes))
        target_vmpl = attributes & 0xFF
        if large or address & (PAGE - 1):
            return 1
        if self.processor.vmpl != 0 or target_vmpl <= self.processor.vmpl:
            return 2  # FAIL_PERMISSION
        return 0

    # --- VMGEXIT ---

    def vmgexit(self) -> None:
        request = self.ghcb_msr
        code = request & 0xFFF
        if code == 0 and request:
            self.ghcb_exit(request)
            return
        self.log.append(("msr", request))
        if code == MSR_SEV_INFO_REQUEST:
            self.ghcb_msr = (self.protocol_maximum << 48 | self.protocol_minimum << 32 |
                             self.processor.encryption_bit << 24 | MSR_SEV_INFO_RESPONSE)
        elif code == MSR_CPUID_REQUEST:
            index = (request >> 30) & 3
            value = self.guest_cpuid(request >> 32, 0)[index]
            self.ghcb_msr = (value << 32 | index << 30 | self.cpuid_response_extra |
                             MSR_CPUID_RESPONSE)
        elif code == MSR_REGISTER_GHCB_REQUEST:
            self.registered_ghcb = (request & ~0xFFF) + self.registration_page_offset
            self.ghcb_msr = self.registered_ghcb | MSR_REGISTER_GHCB_RESPONSE
        elif code == MSR_PAGE_STATE_REQUEST:
            address = request & 0xFFFFFFFFFF000
            operation = (request >> 52) & 0xF
            self.log.append(("page_state", address, operation))
            entry = self.rmp_entry(address)
            if self.page_state_error:
                self.ghcb_msr = self.page_state_error << 32 | MSR_PAGE_STATE_RESPONSE
            elif operation in (1, 2):
                # The hypervisor's RMPUPDATE: the page changes owner and is not validated.
                entry.assigned = operation == 1
                entry.validated = False
                self.ghcb_msr = MSR_PAGE_STATE_RESPONSE
            else:
                self.ghcb_msr = 1 << 32 | MSR_PAGE_STATE_RESPONSE
        elif code == MSR_FEATURES_REQUEST:
            self.ghcb_msr = self.features << 12 | MSR_FEATURES_RESPONSE
        elif code == MSR_TERMINATE_REQUEST:
            reason = ((request >> 12) & 0xF, (request >> 16) & 0xFF)
            self.log.append(("terminate", *reason))
            raise GuestStopped(f"terminated with reason {reason}")
        else:
            self.ghcb_msr = 0  # unknown request: no valid response code

    def ghcb_exit(self, ghcb: int) -> None:
        page = bytearray(self.read_physical(ghcb, PAGE))

        def get(offset: int) -> int:
            return struct.unpack_from("<Q", page, offset)[0]

        def put(offset: int, value: int) -> None:
            struct.pack_into("<Q", page, offset, value & 0xFFFFFFFFFFFFFFFF)
            bit = offset // 8
            page[GHCB_VALID_BITMAP + bit // 8] |= 1 << (bit % 8)

        def valid(offset: int) -> bool:
            bit = offset // 8
            return bool(page[GHCB_VALID_BITMAP + bit // 8] & (1 << (bit % 8)))

        exit_code, info1, info2 = get(GHCB_EXIT_CODE), get(GHCB_EXIT_INFO_1), get(GHCB_EXIT_INFO_2)
        shared = self.mapped_shared(ghcb)
        rmp = self.rmp_entry(ghcb) if self.processor.snp else None
        self.log.append(("ghcb", exit_code, info1, info2, {
            "leaf": get(GHCB_RAX) if exit_code == EXIT_CPUID else None,
            "shared_mapping": shared,
            "rmp_shared": None if rmp is None else not rmp.assigned,
            "registered": self.registered_ghcb == ghcb,
            "version": struct.unpack_from("<H", page, GHCB_PROTOCOL_VERSION)[0],
            "usage": struct.unpack_from("<I", page, GHCB_USAGE)[0],
            "inputs_valid": all(valid(f) for f in (GHCB_EXIT_CODE, GHCB_EXIT_INFO_1,
                                                  GHCB_EXIT_INFO_2))}))
        if not shared or (rmp is not None and (rmp.assigned or
                                               self.registered_ghcb != ghcb)):
            raise GuestStopped(f"the GHCB at {ghcb:#x} is not a registered shared page")
        result = 0
        if exit_code == EXIT_TERMINATE:
            self.log.append(("terminate", info1 & 0xF, (info1 >> 4) & 0xFF, info2))
            raise GuestStopped(f"terminated through the GHCB, detail {info2:#x}")
        elif exit_code == EXIT_CPUID:
            if not (valid(GHCB_RAX) and valid(GHCB_RCX) and valid(GHCB_XCR0)):
                result = 1
            else:
                answer = self.guest_cpuid(get(GHCB_RAX) & 0xFFFFFFFF, get(GHCB_RCX) & 0xFFFFFFFF)
                for offset, value in zip((GHCB_RAX, GHCB_RBX, GHCB_RCX, GHCB_RDX), answer):
                    put(offset, DIRTY | value)
        elif exit_code in (EXIT_RDTSC, EXIT_RDTSCP):
            self.tsc += 0x12345
            put(GHCB_RAX, DIRTY | (self.tsc & 0xFFFFFFFF))
            put(GHCB_RDX, DIRTY | (self.tsc >> 32))
            if exit_code == EXIT_RDTSCP:
                put(GHCB_RCX, DIRTY | 0x1)
        elif exit_code == EXIT_IOIO:
            result = self.ioio(info1, info2, page, get, put, valid)
        else:
            result = 1
        struct.pack_into("<Q", page, GHCB_EXIT_INFO_1, result)
        if result:
            struct.pack_into("<Q", page, GHCB_EXIT_INFO_2, 0)
        self.write_physical(ghcb, bytes(page))

    def ioio(self, info1, info2, page, get, put, valid) -> int:
        port = info1 >> 16
        size = 1 if info1 & 0x10 else 2 if info1 & 0x20 else 4
        is_in = bool(info1 & 1)
        if info1 & 4:  # string
            # The string must lie in the GHCB's shared buffer.
            if not valid(GHCB_SCRATCH) or get(GHCB_SCRATCH) & 0xFFF != GHCB_SHARED_BUFFER or \
                    info2 * size > GHCB_SHARED_BUFFER_SIZE:
                return 1
            for i in range(info2):
                at = GHCB_SHARED_BUFFER + i * size
                if is_in:
                    page[at:at + size] = self.port_in(port, size).to_bytes(size, "little")
                else:
                    self.port_out(port, size, int.from_bytes(page[at:at + size], "little"))
            return 0
        if not valid(GHCB_RAX):
            return 1
        if is_in:
            put(GHCB_RAX, DIRTY | self.port_in(port, size))
        else:
            self.port_out(port, size, get(GHCB_RAX) & ((1 << 8 * size) - 1))
        return 0

    # --- devices ---

    def port_out(self, port: int, size: int, value: int) -> None:
        self.log.append(("out", port, size, value))
        if port == COM1 and not self.com1_divisor_latch():
            self.com1_output.append(value & 0xFF)
        elif COM1 <= port < COM1 + 8:
            self.uart[port - COM1] = value & 0xFF

    def port_in(self, port: int, size: int) -> int:
        self.log.append(("in", port, size))
        if port == COM1 + 5:
            return 0x60  # transmitter empty
        if COM1 < port < COM1 + 8:
            return self.uart[port - COM1]
        if 0x40 <= port <= 0x42:
            self.tsc += 0x777
            return (self.tsc >> 4) & 0xFF
        return (1 << 8 * size) - 1

    def com1_divisor_latch(self) -> bool:
        return bool(self.uart[3] & 0x80)

    def events(self, kind: str) -> list[tuple]:
        return [event for event in self.log if event[0] == kind]
