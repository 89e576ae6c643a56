#!/usr/bin/env python3
"""Boots an image under qemu-system-x86_64 and returns what it reported on COM1.

Importable by boot tests (boot(), boot_testloader()) and a command-line tool:

    run_boot.py --show [--image build/bootimage] [--firmware seabios|ovmf64|ovmf32]
                [--append TEXT] [--initrd FILE] [--cpu CPU] [--time-limit SECONDS]
                [--scenario FILE [--testloader FILE]] [--roads] [--log]

--show boots one road (SeaBIOS -kernel by default) and prints the kernel's report; when that road
does not reach the kernel yet it says so and lists which roads do. --roads lists them only.

Every boot runs headless under TCG with its own temporary directory (serial log, a fresh copy
of the firmware variables, the FAT drive, the TPM state), is killed when its time limit passes
or when the log shows a firmware dead end, and yields a BootResult: the serial log without
ANSI escapes, its key=value report lines and the code the guest wrote to isa-debug-exit.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
DEFAULT_IMAGE = REPO_ROOT / "build" / "bootimage"
DEFAULT_TESTLOADER = REPO_ROOT / "build" / "tests" / "boot" / "testloader" / "testloader"
QEMU = "qemu-system-x86_64"

OVMF_DIR = Path("/usr/share/OVMF")
SNAKEOIL_VARIABLES = OVMF_DIR / "OVMF_VARS_4M.snakeoil.fd"

SHOWN_VALUE_LENGTH = 160
ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;=?]*[a-zA-Z]")
REPORT_LINE = re.compile(r"^([A-Za-z_][A-Za-z0-9_.\-]*)=(.*)$")
# Firmware states that never end by themselves: a refused image waits for a key, and the shell
# waits for a command once its prompt is the last thing on the line for a while (it also
# prints the prompt before each command of startup.nsh).
FIRMWARE_DEAD_ENDS = ("Access Denied", "failed to start")
IDLE_PROMPT = re.compile(r"Shell> *\Z")
IDLE_SECONDS = 1.0
# The UEFI shell counts down before it runs startup.nsh; any key cuts the wait short.
SHELL_COUNTDOWN = (r"Press ESC in \d+ seconds to skip startup\.nsh", b"\r")
# The test loader's own failures end the emulator with this isa-debug-exit code.
TESTLOADER_FAILURE_EXIT_CODE = 0x3C

SECURE_MACHINE = ("-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on")


@dataclass(frozen=True)
class Firmware:
    name: str
    description: str
    code: Path | None  # None: QEMU's default BIOS (SeaBIOS)
    variables: Path | None
    machine_args: tuple[str, ...]
    time_limit: float


FIRMWARES = {
    "seabios": Firmware("seabios", "SeaBIOS", None, None, (), 10),
    "ovmf64": Firmware(
        "ovmf64", "OVMF x64", OVMF_DIR / "OVMF_CODE_4M.fd", OVMF_DIR / "OVMF_VARS_4M.fd", (), 60
    ),
    # Secure Boot capable x64 firmware; pass variables=SNAKEOIL_VARIABLES to turn it on.
    "ovmf64-secure": Firmware(
        "ovmf64-secure",
        "OVMF x64 (Secure Boot capable)",
        OVMF_DIR / "OVMF_CODE_4M.secboot.fd",
        OVMF_DIR / "OVMF_VARS_4M.fd",
        SECURE_MACHINE,
        60,
    ),
    "ovmf32": Firmware(
        "ovmf32",
        "OVMF ia32",
        OVMF_DIR / "OVMF32_CODE_4M.secboot.fd",
        OVMF_DIR / "OVMF32_VARS_4M.fd",
        SECURE_MACHINE,
        60,
    ),
}


@dataclass
class BootResult:
    log: str  # serial output, ANSI escapes and carriage returns removed
    raw_log: bytes  # serial output as the guest wrote it
    report: dict[str, str]  # key=value lines; a repeated key keeps its last value
    report_lines: list[tuple[str, str]]  # every key=value line in order
    exit_code: int | None  # value written to isa-debug-exit; None when the guest did not
    qemu_status: int | None  # QEMU's exit status; None when the rig killed it
    timed_out: bool
    stopped_on: str | None  # the log marker on which the rig stopped QEMU
    seconds: float
    command: list[str]
    qemu_messages: str  # QEMU's own stdout and stderr
    work_dir: Path | None = None  # kept only when asked for

    def lines(self, prefix: str = "") -> list[str]:
        return [line for line in self.log.splitlines() if line.startswith(prefix)]

    def describe(self) -> str:
        """A summary for failure messages: how the boot ended and its serial log."""
        if self.exit_code is not None:
            ending = f"guest exit code {self.exit_code:#x}"
        elif self.stopped_on is not None:
            ending = f"stopped on {self.stopped_on!r}"
        elif self.timed_out:
            ending = f"time limit reached after {self.seconds:.1f} s"
        else:
            ending = f"QEMU exit status {self.qemu_status}"
        text = f"{ending}\ncommand: {' '.join(self.command)}\n--- serial log ---\n{self.log}"
        if self.qemu_messages.strip():
            text += f"\n--- QEMU ---\n{self.qemu_messages}"
        return text


def strip_ansi(text: str) -> str:
    return ANSI_ESCAPE.sub("", text)


def clean_log(raw: bytes) -> str:
    return strip_ansi(raw.decode("utf-8", errors="replace")).replace("\r", "")


def parse_report(log: str) -> list[tuple[str, str]]:
    pairs = []
    for line in log.splitlines():
        match = REPORT_LINE.match(line.strip())
        if match:
            pairs.append((match.group(1), match.group(2).strip()))
    return pairs


def decode_exit_status(status: int | None, qemu_messages: str) -> int | None:
    """isa-debug-exit makes QEMU exit with (code << 1) | 1; 0 is an ordinary end (shutdown,
    or a triple fault under -no-reboot), and 1 with a message is QEMU's own failure."""
    if status is None or status < 0 or status % 2 == 0:
        return None
    if status == 1 and "qemu-system" in qemu_messages:
        return None
    return status >> 1


def _check_module_path(path: Path) -> None:
    # QEMU splits -initrd at commas to form multiboot modules.
    if "," in str(path):
        raise ValueError(f"module path contains a comma: {path}")


def _write_fat_drive(directory: Path, files: dict[str, Path | str | bytes], startup_nsh: str | None):
    directory.mkdir()
    for name, content in files.items():
        target = directory / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, Path):
            shutil.copyfile(content, target)
        elif isinstance(content, bytes):
            target.write_bytes(content)
        else:
            target.write_text(content)
    if startup_nsh is not None:
        (directory / "startup.nsh").write_text(startup_nsh)


def _start_swtpm(work: Path, pcr_banks: str | None) -> tuple[subprocess.Popen, list[str]]:
    state = work / "tpm"
    state.mkdir()
    socket_path = work / "tpm.sock"
    if pcr_banks is not None:
        subprocess.run(
            ["swtpm_setup", "--tpm2", "--tpmstate", str(state), "--pcr-banks", pcr_banks,
             "--overwrite"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
        )
    process = subprocess.Popen(
        ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
         "--ctrl", f"type=unixio,path={socket_path}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 5
    while not socket_path.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            _stop(process)
            raise RuntimeError("swtpm did not open its control socket")
        time.sleep(0.02)
    args = ["-chardev", f"socket,id=chrtpm,path={socket_path}",
            "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis,tpmdev=tpm0"]
    return process, args


def _first_marker(markers: list[re.Pattern], log: str) -> str | None:
    for marker in markers:
        found = marker.search(log)
        if found:
            return found.group(0)
    return None


class _SerialCapture:
    """Collects QEMU's standard output (COM1) on a thread, so that QEMU never blocks on it."""

    def __init__(self, stream):
        self._stream = stream
        self._data = bytearray()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while chunk := os.read(self._stream.fileno(), 65536):
            with self._lock:
                self._data.extend(chunk)

    def bytes(self) -> bytes:
        with self._lock:
            return bytes(self._data)

    def finish(self):
        self._thread.join(timeout=5)
        self._stream.close()


def _answer_prompts(answers, log: str, keyboard) -> list:
    """Types the keys of every answer whose prompt has appeared; returns those still waiting."""
    waiting = []
    for prompt, keys in answers:
        if prompt.search(log):
            try:
                keyboard.write(keys)
                keyboard.flush()
            except BrokenPipeError:
                pass
        else:
            waiting.append((prompt, keys))
    return waiting


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.kill()
    process.wait()


def boot(
    *,
    kernel: Path | None = None,
    append: str | None = None,
    initrd: Path | list[Path] | None = None,
    firmware: str = "seabios",
    variables: Path | None = None,
    fat_files: dict[str, Path | str | bytes] | None = None,
    startup_nsh: str | None = None,
    tpm: bool = False,
    tpm_pcr_banks: str | None = None,
    cpu: str | None = None,
    memory: str = "1G",
    extra_args: list[str] | tuple[str, ...] = (),
    time_limit: float | None = None,
    stop_on: list[str] | tuple[str, ...] = (),
    stop_grace: float = 0.3,
    respond: list[tuple[str, bytes]] | tuple[tuple[str, bytes], ...] = (),
    keep_work_dir: bool = False,
) -> BootResult:
    """Boots once and returns the result.

    initrd: one file, or several, which QEMU hands to a multiboot image as its modules.
    variables: firmware variable store to copy instead of the firmware's default one.
    fat_files: files of a FAT drive (path inside the drive -> source file, text or bytes);
        startup_nsh becomes its startup.nsh, which the UEFI shell runs.
    stop_on: regular expressions; QEMU is stopped stop_grace seconds after the log first
        matches one (as after the firmware dead ends and an idle shell prompt, which always
        apply).
    respond: (regular expression, keys): the keys are typed on COM1 once, when the log first
        matches; the UEFI shell's startup.nsh countdown is always cut short this way.
    """
    chosen = FIRMWARES[firmware]
    limit = chosen.time_limit if time_limit is None else time_limit
    work = Path(tempfile.mkdtemp(prefix="boot-"))
    # COM1 is QEMU's standard input and output, so the rig can also answer prompts.
    command = [QEMU, "-nodefaults", "-nic", "none", "-display", "none", "-no-reboot",
               "-accel", "tcg", "-m", memory, "-chardev", "stdio,id=com1,signal=off",
               "-serial", "chardev:com1",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=4", *chosen.machine_args]
    if chosen.code is not None:
        store = work / "variables.fd"
        shutil.copyfile(variables or chosen.variables, store)
        command += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={chosen.code}",
                    "-drive", f"if=pflash,format=raw,unit=1,file={store}"]
    if cpu is not None:
        command += ["-cpu", cpu]
    if kernel is not None:
        command += ["-kernel", str(kernel)]
    if append is not None:
        command += ["-append", append]
    if initrd is not None:
        modules = initrd if isinstance(initrd, list) else [initrd]
        for module in modules:
            _check_module_path(Path(module))
        command += ["-initrd", ",".join(str(module) for module in modules)]
    if fat_files is not None or startup_nsh is not None:
        drive = work / "fat"
        _write_fat_drive(drive, fat_files or {}, startup_nsh)
        command += ["-drive", f"format=raw,file=fat:{drive},snapshot=on"]

    swtpm = None
    if tpm:
        swtpm, tpm_args = _start_swtpm(work, tpm_pcr_banks)
        command += tpm_args
    command += list(extra_args)

    markers = [re.compile(re.escape(marker)) for marker in FIRMWARE_DEAD_ENDS]
    markers += [re.compile(pattern, re.MULTILINE) for pattern in stop_on]
    answers = [(re.compile(pattern), keys) for pattern, keys in [SHELL_COUNTDOWN, *respond]]
    messages_path = work / "qemu.out"
    started = time.monotonic()
    stopped_on = None
    try:
        with open(messages_path, "wb") as messages:
            qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=messages)
            serial = _SerialCapture(qemu.stdout)
            try:
                stop_at = started + limit
                last_log, last_change = "", started
                while qemu.poll() is None and time.monotonic() < stop_at:
                    now = time.monotonic()
                    log = clean_log(serial.bytes())
                    if log != last_log:
                        last_log, last_change = log, now
                    if stopped_on is None:
                        stopped_on = _first_marker(markers, log)
                        if stopped_on is None and now - last_change >= IDLE_SECONDS:
                            found = IDLE_PROMPT.search(log)
                            stopped_on = found.group(0).strip() if found else None
                        if stopped_on is not None:
                            stop_at = min(stop_at, now + stop_grace)
                    answers = _answer_prompts(answers, log, qemu.stdin)
                    time.sleep(0.02)
                killed = qemu.poll() is None
            finally:
                _stop(qemu)
                serial.finish()
        status = None if killed else qemu.returncode
        seconds = time.monotonic() - started
        raw_log = serial.bytes()
        (work / "serial.log").write_bytes(raw_log)
        log = clean_log(raw_log)
        qemu_messages = messages_path.read_text(errors="replace")
    finally:
        if swtpm is not None:
            _stop(swtpm)
        if not keep_work_dir:
            shutil.rmtree(work, ignore_errors=True)

    pairs = parse_report(log)
    return BootResult(
        log=log,
        raw_log=raw_log,
        report=dict(pairs),
        report_lines=pairs,
        exit_code=decode_exit_status(status, qemu_messages),
        qemu_status=status,
        timed_out=killed and stopped_on is None,
        stopped_on=stopped_on,
        seconds=seconds,
        command=command,
        qemu_messages=qemu_messages,
        work_dir=work if keep_work_dir else None,
    )


def boot_testloader(
    scenario: str,
    *,
    image: Path = DEFAULT_IMAGE,
    testloader: Path = DEFAULT_TESTLOADER,
    initrd: Path | None = None,
    **options,
) -> BootResult:
    """Boots `image` through our multiboot test loader, which lays out the boot page and enters
    the image as the scenario text says (format: tests/boot/testloader/README.md)."""
    with tempfile.TemporaryDirectory(prefix="scenario-") as directory:
        scenario_file = Path(directory) / "scenario"
        scenario_file.write_text(scenario)
        modules = [Path(image), scenario_file] + ([Path(initrd)] if initrd is not None else [])
        return boot(kernel=testloader, initrd=modules, **options)


@dataclass(frozen=True)
class Road:
    """One way into the image, as the rig starts it."""

    name: str
    start: Callable[[Path, Path, float | None], BootResult]  # (image, test loader, limit)


def _firmware_road(firmware: str, **options) -> Callable[[Path, Path, float | None], BootResult]:
    return lambda image, _testloader, limit: boot(
        kernel=image, firmware=firmware, time_limit=limit, **options)


def _testloader_road(scenario: str, **options) -> Callable[[Path, Path, float | None], BootResult]:
    return lambda image, testloader, limit: boot_testloader(
        scenario, image=image, testloader=testloader, time_limit=limit, **options)


def _removable_media_road(image: Path, _testloader: Path, limit: float | None) -> BootResult:
    return boot(firmware="ovmf64", fat_files={"EFI/BOOT/BOOTX64.EFI": image}, time_limit=limit)


def _shell_road(image: Path, _testloader: Path, limit: float | None) -> BootResult:
    return boot(firmware="ovmf64", fat_files={"bootimage.efi": image},
                startup_nsh="fs0:\\bootimage.efi console=ttyS0\r\n", time_limit=limit)


def _x64_launcher_road(image: Path, testloader: Path, limit: float | None) -> BootResult:
    """Our x64 launcher (tests/boot/efi_apps), from the build that holds the test loader, calls
    the 64-bit hand-over entry."""
    launcher = Path(testloader).parents[1] / "efi_apps" / "x64_launcher" / "x64_launcher.efi"
    if not launcher.is_file():
        raise FileNotFoundError(f"{launcher} is not built")
    return boot(firmware="ovmf64", time_limit=limit,
                fat_files={"EFI/BOOT/BOOTX64.EFI": launcher, "bootimage": image,
                           "launcher.cfg": "command_line=console=ttyS0\n"})


FIRMWARE_ROAD_PREFIX = {"seabios": "SeaBIOS -kernel", "ovmf64": "OVMF x64 -kernel",
                        "ovmf32": "OVMF ia32 -kernel"}
ROADS = [
    Road("SeaBIOS -kernel -> 16-bit setup -> 32-bit entry",
         _firmware_road("seabios", append="console=ttyS0")),
    Road("OVMF x64 -kernel -> PE entry", _firmware_road("ovmf64", append="console=ttyS0")),
    Road("OVMF x64 EFI/BOOT/BOOTX64.EFI -> PE entry", _removable_media_road),
    Road("OVMF x64 shell startup.nsh -> PE entry with load options", _shell_road),
    Road("OVMF x64 x64 launcher -> 64-bit hand-over", _x64_launcher_road),
    Road("OVMF ia32 -kernel -> 32-bit firmware hand-over",
         _firmware_road("ovmf32", append="console=ttyS0")),
    Road("test boot loader -> 32-bit entry", _testloader_road("entry=32\ncommand_line=console=ttyS0\n")),
    Road("test boot loader -> 64-bit entry, 4-level paging",
         _testloader_road("entry=64\ncommand_line=console=ttyS0\n")),
    Road("test boot loader -> 64-bit entry, 5-level paging",
         _testloader_road("entry=64\npaging=5\ncommand_line=console=ttyS0\n", cpu="max")),
]


def reached_kernel(result: BootResult) -> bool:
    """The kernel ran: it reported key=value lines or ended the boot itself."""
    own_failure = result.exit_code == TESTLOADER_FAILURE_EXIT_CODE
    return bool(result.report_lines) or (result.exit_code is not None and not own_failure)


def _road_summary(result: BootResult) -> str:
    if reached_kernel(result):
        checks = result.report.get("checks")
        return "reaches the kernel" + (f" (checks={checks})" if checks else "")
    if result.timed_out:
        return f"not built yet (no report within {result.seconds:.0f} s)"
    return f"not built yet (no report; {result.describe().splitlines()[0]})"


# Long enough for an OVMF boot to reach the kernel with all roads booting at once.
ROAD_SUMMARY_TIME_LIMIT = 25


def show_roads(image: Path, testloader: Path, limit: float | None, skip: str | None = None):
    """Boots every road at once and prints which of them reach the kernel."""
    roads = [road for road in ROADS if road.name != skip]
    limit = ROAD_SUMMARY_TIME_LIMIT if limit is None else limit
    def start(road: Road) -> BootResult | str:
        try:
            return road.start(image, testloader, limit)
        except FileNotFoundError as missing:
            return f"not started ({missing})"

    with ThreadPoolExecutor(max_workers=len(roads)) as pool:
        results = list(pool.map(start, roads))
    for road, result in zip(roads, results):
        summary = result if isinstance(result, str) else _road_summary(result)
        print(f"  {road.name}: {summary}")


def show(arguments: argparse.Namespace) -> int:
    image = Path(arguments.image)
    testloader = Path(arguments.testloader)
    if not image.is_file():
        print(f"{image} does not exist: the image is not built yet (build the target 'bootimage').")
        return 1
    if arguments.roads:
        print(f"Roads into {image}:")
        show_roads(image, testloader, arguments.time_limit)
        return 0
    options = dict(initrd=Path(arguments.initrd) if arguments.initrd else None,
                   cpu=arguments.cpu, time_limit=arguments.time_limit)
    if arguments.scenario:
        road = f"test boot loader, scenario {arguments.scenario}"
        result = boot_testloader(Path(arguments.scenario).read_text(), image=image,
                                 testloader=testloader, **options)
    else:
        road = next(r.name for r in ROADS if r.name.startswith(FIRMWARE_ROAD_PREFIX[arguments.firmware]))
        result = boot(kernel=image, append=arguments.append, firmware=arguments.firmware, **options)
    print(f"road: {road}\nimage: {image}")
    if arguments.log:
        print("--- serial log ---")
        print(result.log, end="" if result.log.endswith("\n") else "\n")
        print("------------------")
    for key, value in result.report_lines:
        # Dumps such as the boot page's bytes are for tests; a person sees their start.
        shown = value if len(value) <= SHOWN_VALUE_LENGTH else f"{value[:SHOWN_VALUE_LENGTH]}..."
        print(f"{key}={shown}")
    if result.qemu_status is not None and "qemu-system" in result.qemu_messages:
        print(f"QEMU failed:\n{result.qemu_messages}")
        return 2
    if reached_kernel(result):
        ending = (f"ended the boot with exit code {result.exit_code:#x}"
                  if result.exit_code is not None else "did not end the boot")
        print(f"the kernel {ending} after {result.seconds:.1f} s")
        return 0
    print(f"Not built yet: the road {road} does not reach the kernel "
          f"({_road_summary(result).removeprefix('not built yet (')}: an entry on it is still a "
          "placeholder that halts, or the boot hangs.")
    tail = result.log.strip().splitlines()[-10:]
    if tail:
        print("last serial output:\n  " + "\n  ".join(tail))
    print("The other roads:")
    show_roads(image, testloader, arguments.time_limit, skip=road)
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--show", action="store_true", required=True,
                        help="boot the image and print what the kernel reports")
    parser.add_argument("--image", default=str(DEFAULT_IMAGE))
    parser.add_argument("--firmware", choices=sorted(FIRMWARE_ROAD_PREFIX), default="seabios")
    parser.add_argument("--append", help="kernel command line")
    parser.add_argument("--initrd", help="initial RAM disk file")
    parser.add_argument("--cpu", help="QEMU -cpu model, e.g. max for 5-level paging")
    parser.add_argument("--time-limit", type=float,
                        help="seconds before a boot is stopped (default: per firmware; "
                        f"{ROAD_SUMMARY_TIME_LIMIT} s for each road of a list)")
    parser.add_argument("--scenario", help="boot through the test boot loader with this scenario")
    parser.add_argument("--testloader", default=str(DEFAULT_TESTLOADER))
    parser.add_argument("--roads", action="store_true",
                        help="boot every road at once and say which reach the kernel")
    parser.add_argument("--log", action="store_true", help="also print the whole serial log")
    return show(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
