"""A real MQTT broker for the tests: Debian's mosquitto on a free loopback port.

`Mosquitto` can be stopped and started again on the same port (a broker
outage) and can ask for a login (`users`). Where mosquitto is not installed
the tests that need it are skipped, except under CI (`CI` set), where that is
a failure: .ci/run installs it.
"""

from __future__ import annotations

import getpass
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

MOSQUITTO = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)
PASSWD = shutil.which("mosquitto_passwd")


def need_mosquitto() -> str:
    if MOSQUITTO is None:
        if os.environ.get("CI"):
            pytest.fail("mosquitto is not installed (.ci/run installs it)")
        pytest.skip("mosquitto is not installed")
    return MOSQUITTO


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


class Mosquitto:
    """One mosquitto process on 127.0.0.1:`port`, with its config and log in `folder`."""

    def __init__(self, folder: Path, *, users: dict[str, str] | None = None) -> None:
        self.binary = need_mosquitto()
        self.folder = folder
        self.port = free_port()
        self.log = folder / "mosquitto.log"
        self.proc: subprocess.Popen[bytes] | None = None
        lines = [f"listener {self.port} 127.0.0.1",
                 # As a broker in service would: sessions, their queued messages and retained
                 # messages outlive a restart (written out when it stops).
                 "persistence true", f"persistence_location {folder}/", f"log_dest file {self.log}",
                 # Started as root, mosquitto would become user "mosquitto", who may not read the
                 # test's folder (its log, its password file): it stays who started it.
                 f"user {getpass.getuser()}",
                 "log_type error", "log_type warning", "log_type notice",
                 # A bench sends many messages at once: no cap on what waits for a slow client.
                 "max_queued_messages 0", "max_inflight_messages 0"]
        if users:
            passwd = folder / "passwd"
            passwd.write_text("".join(f"{user}:{password}\n" for user, password in users.items()))
            passwd.chmod(0o600)
            subprocess.run([PASSWD or "mosquitto_passwd", "-U", str(passwd)], check=True)
            lines += ["allow_anonymous false", f"password_file {passwd}"]
        else:
            lines.append("allow_anonymous true")
        self.config = folder / "mosquitto.conf"
        self.config.write_text("\n".join(lines) + "\n")

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    def start(self) -> None:
        assert self.proc is None or self.proc.poll() is not None, "already running"
        self.proc = subprocess.Popen([self.binary, "-c", str(self.config)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"mosquitto exited: {self.proc.stderr.read().decode() if self.proc.stderr else ''}"
                                   f"{self.log.read_text() if self.log.exists() else ''}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("mosquitto did not start listening within 10 s")

    def stop(self) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stderr is not None:
            self.proc.stderr.close()

    def __enter__(self) -> Mosquitto:
        self.start()
        return self

    def __exit__(self, *_: object) -> None:
        self.stop()
