"""Black-box test kit: a real `kivo` on a temporary configuration root, and WebSocket clients of it.

Use from a test folder's conftest.py:

    import os, sys
    sys.path.insert(0, os.environ["KIVO_PYTEST_KIT"])
    from kivo_pytest import *  # noqa: F401,F403  (registers the fixtures)

Fixtures:
    kivo_server   a running server (`KivoServer`): .port, .root, .log() (everything it printed so far),
                  .connect() → `KivoClient`; stopped (SIGINT, then SIGKILL) when the test ends.
Helpers:
    KivoClient.call(cmd, data) → the answer frame (a dict) of that request, notifications kept aside in .events;
    totp(secret_base32, at=None) → the 6-digit time-based code of that moment (SHA1, 30 s steps).

Environment: KIVO_TEST_BINARY_DIR (the folder of the `kivo` binary and its "plugins"), set by CTest.
Run the tests with Debian's /usr/bin/python3 -m pytest.
"""

import asyncio
import base64
import hashlib
import hmac
import itertools
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest
import websockets

__all__ = ["KivoServer", "KivoClient", "kivo_server", "totp", "run"]


def totp(secret, at=None, digits=6, step=30):
    key = base64.b32decode(secret.upper() + "=" * (-len(secret) % 8))
    counter = int((time.time() if at is None else at) // step)
    mac = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(value % (10 ** digits)).zfill(digits)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class KivoClient:
    def __init__(self, ws):
        self.ws = ws
        self.ids = itertools.count(1)
        self.events = []

    async def call(self, cmd, data=None, timeout=20):
        request_id = next(self.ids)
        await self.ws.send(json.dumps({"id": request_id, "cmd": cmd, "data": data}))
        return await self.answer(request_id, timeout)

    async def send(self, cmd, data=None):
        """Sends without waiting; returns the request id for `answer`."""
        request_id = next(self.ids)
        await self.ws.send(json.dumps({"id": request_id, "cmd": cmd, "data": data}))
        return request_id

    async def answer(self, request_id, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            frame = json.loads(await asyncio.wait_for(self.ws.recv(), max(0.1, deadline - time.monotonic())))
            if frame.get("id") == request_id and "cmd" in frame and frame.get("cmd") != "kivo.event":
                return frame
            self.events.append(frame)

    async def event(self, timeout=20):
        if self.events:
            return self.events.pop(0)
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))

    async def close(self):
        await self.ws.close()


class KivoServer:
    def __init__(self, binary_dir, root, config=None):
        self.root = root
        self.port = _free_port()
        cwd = os.path.join(root, "cwd")
        os.makedirs(cwd, exist_ok=True)
        settings = {"version": 2,
                    "listeners": [{"id": 1, "address": "127.0.0.1", "port": self.port, "tls": {"enabled": False}}]}
        settings.update(config or {})
        with open(os.path.join(cwd, "kivo.json"), "w") as f:
            json.dump(settings, f)
        env = dict(os.environ, KIVO_PROGRAM_DATA_DIR=os.path.join(root, "machine"),
                   XDG_CONFIG_HOME=os.path.join(root, "user"), KIVO_SYSTEMD_UNIT_DIR=os.path.join(root, "units"))
        self.log_path = os.path.join(root, "output.log")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen([os.path.join(binary_dir, "kivo"), "--loglevel-std", "trace", "--no-logfile"],
                                        cwd=cwd, env=env, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while "Entering main loop..." not in self.log():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("kivo did not start:\n" + self.log())
            time.sleep(0.05)

    def log(self):
        if not self._log.closed:
            self._log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    async def connect(self):
        ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/", subprotocols=["lumotec-kivo"], max_size=None)
        return KivoClient(ws)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not self._log.closed:
            self._log.close()


@pytest.fixture
def kivo_server():
    binary_dir = os.environ.get("KIVO_TEST_BINARY_DIR")
    if not binary_dir:
        pytest.skip("KIVO_TEST_BINARY_DIR is not set")
    root = tempfile.mkdtemp(prefix="kivo_pytest_")
    server = KivoServer(binary_dir, root)
    try:
        yield server
    finally:
        server.stop()
        # Shown by pytest only when the test failed.
        print(server.log()[-60000:])
        shutil.rmtree(root, ignore_errors=True)
