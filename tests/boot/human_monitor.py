"""QEMU's human monitor on a Unix socket, for boot cases that look at or drive the emulated
machine while it runs: pass `arguments()` to QEMU, `connect()` once it has started, then send
`command()`s and read their answers."""

from __future__ import annotations

import socket
import time
from pathlib import Path


class HumanMonitor:
    PROMPT = b"(qemu) "

    def __init__(self, directory: Path):
        self.path = directory / "monitor.sock"
        self.socket: socket.socket | None = None

    def arguments(self) -> list[str]:
        return ["-monitor", f"unix:{self.path},server=on,wait=off"]

    def connect(self, deadline: float) -> bool:
        """Waits for QEMU's socket until `deadline` (time.monotonic()) and reads the greeting;
        False when the socket never appeared."""
        while not self.path.exists():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(str(self.path))
        self._answer()
        return True

    def command(self, text: str) -> str:
        assert self.socket is not None, "connect first"
        self.socket.sendall(text.encode() + b"\n")
        return self._answer()

    def close(self) -> None:
        if self.socket is not None:
            self.socket.close()
            self.socket = None

    def _answer(self) -> str:
        assert self.socket is not None
        answer = b""
        while not answer.endswith(self.PROMPT):
            chunk = self.socket.recv(4096)
            if not chunk:
                raise OSError("the monitor closed")
            answer += chunk
        return answer.decode(errors="replace")
