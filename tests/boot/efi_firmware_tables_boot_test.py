#!/usr/bin/env python3
"""What the stub hands the kernel from the firmware, on OVMF: the Secure Boot state, the random
seed table, the TPM event log table and the PCI option ROM records.
`efi_firmware_tables_boot_test.py CASE --image ...` runs one case and checks what the test kernel
reports (format: testkernel/REPORT.md); `--list` prints the case names for CTest.

Secure Boot: OVMF's default store has it off; the Secure Boot firmware with Debian's snakeoil
keys enrolled starts only an image signed with that key (sbsign), from a FAT drive."""

from __future__ import annotations

import argparse
import hashlib
import struct
import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run_boot  # noqa: E402
from boot_cases import expect, run_case_script  # noqa: E402
from kernel_boot_test import KERNEL_PASS, number  # noqa: E402

TIME_LIMIT = 90
SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
TPM_LOG_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
ENABLED = "EFI stub: UEFI Secure Boot is enabled."
SNAKEOIL_KEY = Path("/usr/share/ovmf/PkKek-1-snakeoil.key")
SNAKEOIL_CERTIFICATE = Path("/usr/share/ovmf/PkKek-1-snakeoil.pem")
E820_ACPI_RECLAIM = 3
# The stub's tagged events (PCR 9, EV_EVENT_TAG) and their event identifiers.
TAGGED_PCR = 9
EV_EVENT_TAG = 6
EV_NO_ACTION = 3
INITRD_TAG = 0x8F3B22EC
LOAD_OPTIONS_TAG = 0x8F3B22ED
SHA256 = 0x000B


def expect_kernel(result: run_boot.BootResult) -> None:
    expect(result.exit_code == KERNEL_PASS, "the kernel did not pass its own checks", result)


def config_table(result: run_boot.BootResult, guid: str) -> int | None:
    for key, value in result.report_lines:
        if key.startswith("efi_config_table.") and value.startswith(guid + ","):
            return int(value.split(",")[1], 16)
    return None


def e820_kind(result: run_boot.BootResult, address: int, length: int) -> int | None:
    """The kind of the E820 entry that holds [address, address + length), or None."""
    for key, value in result.report_lines:
        if key.startswith("memory_map."):
            base, size, kind = (int(part, 16) for part in value.split(","))
            if base <= address and address + length <= base + size:
                return kind
    return None


def expect_in_acpi_reclaim(result: run_boot.BootResult, guid: str, length: int, what: str) -> None:
    """The kernel finds the table among the configuration tables, in ACPI-reclaim memory."""
    address = config_table(result, guid)
    expect(address is not None, f"no {what}", result)
    expect(e820_kind(result, address, length) == E820_ACPI_RECLAIM,
           f"the {what} is not in ACPI-reclaim memory", result)


def table_bytes(result: run_boot.BootResult, guid: str) -> bytes:
    text = result.report.get(f"efi_table.{guid}", "")
    expect(text not in ("", "absent", "unmapped"), f"the kernel found no table {guid}", result)
    return bytes.fromhex(text)


def boot_kernel(arguments: argparse.Namespace, append: str, firmware: str = "ovmf64",
                **options) -> run_boot.BootResult:
    return run_boot.boot(firmware=firmware, kernel=Path(arguments.image),
                         append="console=ttyS0 " + append, time_limit=TIME_LIMIT, **options)


def secure_boot_off(firmware: str) -> Callable[[argparse.Namespace, Path], None]:
    """The firmware's default store has Secure Boot off: state 2, and no message."""
    def run(arguments: argparse.Namespace, _directory: Path) -> None:
        result = boot_kernel(arguments, "", firmware=firmware)
        expect_kernel(result)
        expect(number(result, "secure_boot_state") == 2, "secure_boot_state is not 2", result)
        expect(ENABLED not in result.log.splitlines(), "the enabled message was shown", result)
    return run


def signed_image(arguments: argparse.Namespace, directory: Path) -> Path:
    """bootimage signed with the snakeoil key (sbsign takes no passphrase: an unprotected copy)."""
    key = directory / "key.pem"
    subprocess.run(["openssl", "pkey", "-in", str(SNAKEOIL_KEY), "-passin", "pass:snakeoil",
                    "-out", str(key)], check=True, capture_output=True)
    signed = directory / "bootimage.signed"
    subprocess.run(["sbsign", "--key", str(key), "--cert", str(SNAKEOIL_CERTIFICATE),
                    "--output", str(signed), arguments.image], check=True, capture_output=True)
    return signed


def secure_boot(image: Path) -> run_boot.BootResult:
    return run_boot.boot(firmware="ovmf64-secure", variables=run_boot.SNAKEOIL_VARIABLES,
                         fat_files={"EFI/BOOT/BOOTX64.EFI": image}, time_limit=TIME_LIMIT)


def secure_boot_on(arguments: argparse.Namespace, directory: Path) -> None:
    """The signed image starts on the firmware with its key enrolled: state 3, with the message."""
    result = secure_boot(signed_image(arguments, directory))
    expect_kernel(result)
    expect(number(result, "secure_boot_state") == 3, "secure_boot_state is not 3", result)
    expect(ENABLED in result.log.splitlines(), "the enabled message is missing", result)


def unsigned_refused(arguments: argparse.Namespace, _directory: Path) -> None:
    """The same firmware refuses the unsigned image."""
    result = secure_boot(Path(arguments.image))
    expect("Access Denied" in result.log, "the firmware did not refuse the image", result)
    expect("testkernel=start" not in result.log, "the unsigned image ran", result)


def seed_table(firmware: str) -> Callable[[argparse.Namespace, Path], None]:
    """With virtio-rng the kernel finds 32 seed bytes in ACPI-reclaim memory, new at every boot."""
    def run(arguments: argparse.Namespace, _directory: Path) -> None:
        first, _ = seed_of_one_boot(arguments, firmware)
        second, result = seed_of_one_boot(arguments, firmware)
        expect(first != second, "two boots got the same seed", result)
        expect(len(set(second)) > 8, "the seed bytes look constant", result)
    return run


def seed_of_one_boot(arguments: argparse.Namespace,
                     firmware: str) -> tuple[bytes, run_boot.BootResult]:
    result = boot_kernel(arguments, f"testkernel.efi_table={SEED_GUID},0x24", firmware=firmware,
                         extra_args=["-device", "virtio-rng-pci"])
    expect_kernel(result)
    expect_in_acpi_reclaim(result, SEED_GUID, 0x24, "random seed table")
    record = table_bytes(result, SEED_GUID)
    expect(struct.unpack_from("<I", record)[0] == 32, "the seed size is not 32", result)
    return record[4:36], result


def no_rng_no_seed_table(arguments: argparse.Namespace, _directory: Path) -> None:
    """Without a random source no seed table is installed, and the kernel still runs."""
    result = boot_kernel(arguments, "")
    expect_kernel(result)
    expect(config_table(result, SEED_GUID) is None, "a seed table without a source", result)


def crypto_agile_events(log: bytes) -> tuple[list[tuple[int, int, dict[int, bytes], bytes]], int]:
    """The events of a crypto-agile log after its header event, and the offset where the walk
    ended: (PCR, type, digests by algorithm, event data) each."""
    header_size = struct.unpack_from("<I", log, 28)[0]
    count = struct.unpack_from("<I", log, 32 + 24)[0]
    sizes = dict(struct.unpack_from("<HH", log, 60 + 4 * i) for i in range(count))
    offset = 32 + header_size
    events = []
    while offset < len(log):
        pcr, kind, digest_count = struct.unpack_from("<III", log, offset)
        at = offset + 12
        digests = {}
        for _ in range(digest_count):
            algorithm = struct.unpack_from("<H", log, at)[0]
            digests[algorithm] = log[at + 2:at + 2 + sizes[algorithm]]
            at += 2 + sizes[algorithm]
        data_size = struct.unpack_from("<I", log, at)[0]
        data = log[at + 4:at + 4 + data_size]
        events.append((pcr, kind, digests, data))
        offset = at + 4 + data_size
    return events, offset


def tpm_event_log(firmware: str) -> Callable[[argparse.Namespace, Path], None]:
    """With the TPM emulator the kernel's TPM log table holds the crypto-agile log, ending exactly
    at its last event, with the stub's tagged events of PCR 9: the initrd's and, where the PE
    entry has load options (x64), theirs, with the host's SHA-256 digests."""
    return lambda arguments, directory: check_tpm_event_log(arguments, directory, firmware)


def check_tpm_event_log(arguments: argparse.Namespace, directory: Path, firmware: str) -> None:
    initrd = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(0x4321))
    (directory / "initrd.img").write_bytes(initrd)
    append = f"marker=tpm testkernel.efi_table={TPM_LOG_GUID},0x10000"
    result = boot_kernel(arguments, append, firmware=firmware, initrd=directory / "initrd.img",
                         tpm=True)
    expect_kernel(result)
    expect_in_acpi_reclaim(result, TPM_LOG_GUID, 12, "TPM event log table")
    record = table_bytes(result, TPM_LOG_GUID)
    log_size, _final_size, log_format = struct.unpack_from("<IIB", record)
    expect(log_format == 2, "the log is not in the crypto-agile format", result)
    log = record[9:9 + log_size]
    expect(record[9 + log_size:12 + log_size] == bytes(3), "the record's end is not zero", result)
    expect(log[32:48] == b"Spec ID Event03\0", "the log does not start with its header event",
           result)
    events, end = crypto_agile_events(log)
    expect(end == log_size, f"the walk ends at {end:#x}, not at the log size {log_size:#x}",
           result)
    tagged = {}
    for pcr, kind, digests, data in events:
        if pcr == TAGGED_PCR and kind == EV_EVENT_TAG:
            tagged[struct.unpack_from("<I", data)[0]] = digests.get(SHA256)
    # QEMU passes the command line and the initrd's name as the load options (UTF-16, NUL).
    options = ("console=ttyS0 " + append + " initrd=initrd\0").encode("utf-16-le")
    expect(tagged.get(INITRD_TAG) == hashlib.sha256(initrd).digest(),
           "no tagged event with the initrd's SHA-256", result)
    if firmware == "ovmf64":
        expect(tagged.get(LOAD_OPTIONS_TAG) == hashlib.sha256(options).digest(),
               "no tagged event with the load options' SHA-256", result)


def pci_rom(firmware: str) -> Callable[[argparse.Namespace, Path], None]:
    """An e1000e at 00:05.0 carries an option ROM: the kernel finds its pci_rom record."""
    return lambda arguments, _directory: check_pci_rom(arguments, firmware)


def check_pci_rom(arguments: argparse.Namespace, firmware: str) -> None:
    result = boot_kernel(arguments, "", firmware=firmware,
                         extra_args=["-device", "e1000e,addr=05.0"])
    expect_kernel(result)
    roms = [value for key, value in result.report_lines if key.startswith("pci_rom.")]
    expect(len(roms) == 1, "not one pci_rom record", result)
    vendor, device, segment, bus, slot, function, size, signature = (
        int(part, 16) for part in roms[0].split(","))
    expect((vendor, device) == (0x8086, 0x10D3), "the identifiers are not the e1000e's", result)
    expect((segment, bus, slot, function) == (0, 0, 5, 0), "the location is not 00:05.0", result)
    expect(signature == 0xAA55 and size > 0, "the record holds no option ROM image", result)
    kinds = [value for key, value in result.report_lines if key.startswith("setup_record.")]
    expect(f"0x3,{size + 0x30:#x}" in kinds, "the record's length is not the ROM's + 0x30", result)


CASES: dict[str, Callable[[argparse.Namespace, Path], None]] = {
    "secure_boot_off_x64": secure_boot_off("ovmf64"),
    "secure_boot_off_ia32": secure_boot_off("ovmf32"),
    "secure_boot_on": secure_boot_on,
    "unsigned_refused": unsigned_refused,
    "seed_table_x64": seed_table("ovmf64"),
    "seed_table_ia32": seed_table("ovmf32"),
    "no_rng_no_seed_table": no_rng_no_seed_table,
    "tpm_event_log_x64": tpm_event_log("ovmf64"),
    "tpm_event_log_ia32": tpm_event_log("ovmf32"),
    "pci_rom_x64": pci_rom("ovmf64"),
    "pci_rom_ia32": pci_rom("ovmf32"),
}


def in_directory(case: Callable[[argparse.Namespace, Path], None]):
    def run(arguments: argparse.Namespace) -> None:
        with tempfile.TemporaryDirectory(prefix="firmware-tables-") as directory:
            case(arguments, Path(directory))
    return run


if __name__ == "__main__":
    sys.exit(run_case_script({name: in_directory(case) for name, case in CASES.items()}, __doc__))
