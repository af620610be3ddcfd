"""WebSocket peers of the test server on 127.0.0.1:<port>: `websocket_peer.py PORT SCENARIO`.

The server answers {"id": N, ...} with the same object and serves the project "demo" (data-store capacity
"normal"). Every check that fails prints one "FAIL:" line; the exit status is 1 then.
"""

import asyncio
import base64
import json
import os
import socket
import sys
import time

import websockets

PORT = int(sys.argv[1])
SCENARIO = sys.argv[2]
URI = f"ws://127.0.0.1:{PORT}"
PROTOCOL = ["lumotec-kivo"]
failures = []

CAPACITY = ('{"cmd":"kivo.event","data":{"detail":"normal","source":"internal",'
            '"type":"project_data_store_capacity_state"}}')


def check(condition, what):
    if not condition:
        failures.append(what)


async def recv(ws, timeout=10):
    return await asyncio.wait_for(ws.recv(), timeout)


def raw_upgrade(path, extra=""):
    """Sends an upgrade without a subprotocol; returns the socket and the response head (lower case)."""
    key = base64.b64encode(os.urandom(16)).decode()
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Sec-WebSocket-Extensions: permessage-deflate\r\n{extra}\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    return s, head.decode(errors="replace").lower()


async def admission():
    # Server root: permessage-deflate is offered by default and must not be negotiated; no capacity event.
    async with websockets.connect(URI + "/", subprotocols=PROTOCOL) as ws:
        check(ws.subprotocol == "lumotec-kivo", "subprotocol not accepted")
        check(ws.response_headers.get("Sec-WebSocket-Extensions") is None, "an extension was negotiated")
        server = ws.response_headers.get("Server")
        check(not server, f"handshake names server software: {server!r}")
        await ws.send('{"id":1}')
        check(await recv(ws) == '{"id":1}', "first frame of a server client is not the answer")
        # Text that is not JSON: one error notification, the client stays.
        await ws.send("not json")
        note = json.loads(await recv(ws))
        check(note.get("cmd") == "error.notify" and isinstance(note.get("data"), str)
              and note.get("error") == {"category": "lumo:kivo:api:generic", "errc": 2, "message": "parser error"},
              f"error notification: {note}")
        await ws.send('{"id":2}')
        check(await recv(ws) == '{"id":2}', "no answer after the error notification")

    # Paths that name the loaded project bind to it; the first frame is its data-store capacity.
    for path in ["/demo", "/demo/", "/x/../demo?token=x"]:
        async with websockets.connect(URI + path, subprotocols=PROTOCOL) as ws:
            check(await recv(ws) == CAPACITY, f"{path}: no capacity event first")
            await ws.send('{"id":3}')
            check(await recv(ws) == '{"id":3,"project":"demo"}', f"{path}: not answered by the project")

    for path in ["/missing", "/demo/extra"]:
        try:
            async with websockets.connect(URI + path, subprotocols=PROTOCOL):
                check(False, f"{path} was admitted")
        except websockets.InvalidStatusCode as e:
            check(e.status_code == 400, f"{path} got {e.status_code}")

    # A raw upgrade without the subprotocol still gets it in the 101, and no extension.
    s, head = raw_upgrade("/")
    s.close()
    check(head.startswith("http/1.1 101"), f"raw upgrade: {head[:40]!r}")
    check("sec-websocket-protocol: lumotec-kivo\r\n" in head, "raw upgrade without the subprotocol header")
    check("sec-websocket-extensions" not in head, "raw upgrade negotiated an extension")
    check("boost" not in head and "beast" not in head, "handshake names the library")

    # Behind the trusted proxy the forwarded address is the client's (the server checks what it was given).
    s, head = raw_upgrade("/demo", "X-Forwarded-For: 192.0.2.7\r\n")
    check(head.startswith("http/1.1 101"), f"forwarded upgrade: {head[:40]!r}")
    time.sleep(0.2)
    s.close()


async def binary():
    async with websockets.connect(URI + "/", subprotocols=PROTOCOL) as ws:
        await ws.send(b"\x01\x02")
        try:
            await recv(ws)
            check(False, "binary message did not end the client")
        except websockets.ConnectionClosed as e:
            check(e.rcvd is None, f"binary message got a close frame: {e.rcvd}")


async def oversize():
    async with websockets.connect(URI + "/", subprotocols=PROTOCOL, max_size=None, compression=None) as ws:
        try:
            await ws.send("x" * (16 * 1024 * 1024 + 1))
            await recv(ws, 30)
            check(False, "oversize message was taken")
        except websockets.ConnectionClosed as e:
            check(e.rcvd is not None and e.rcvd.code == 1009, f"oversize message: close {e.rcvd}")
    # Exactly 16 MiB is still taken.
    async with websockets.connect(URI + "/", subprotocols=PROTOCOL, max_size=None, compression=None) as ws:
        payload = '{"id":4,"pad":"' + "x" * (16 * 1024 * 1024 - 17) + '"}'
        await ws.send(payload)
        check(len(await recv(ws, 30)) == len(payload), "a 16 MiB message was not answered")


async def rate_limited():
    """The server reads at most 5 messages a second: 12 sent at once are all answered, in order, after the
    later windows open."""
    async with websockets.connect(URI + "/", subprotocols=PROTOCOL) as ws:
        start = time.monotonic()
        for i in range(12):
            await ws.send('{"id":%d}' % i)
        for i in range(12):
            check(await recv(ws) == '{"id":%d}' % i, f"answer {i} missing or out of order")
        elapsed = time.monotonic() - start
        check(elapsed >= 1.5, f"12 messages at 5 a second answered within {elapsed:.2f} s")


def opcodes(data):
    """The opcodes of the complete unmasked server frames in `data` (short payloads only)."""
    found, i = [], 0
    while i + 2 <= len(data):
        size = data[i + 1] & 0x7F
        if size >= 126 or i + 2 + size > len(data):
            break
        found.append(data[i] & 0x0F)
        i += 2 + size
    return found


def silent_client(result):
    """Upgrades, then never answers: expects a ping after the idle period and the end one period later."""
    s, head = raw_upgrade("/")
    if not head.startswith("http/1.1 101"):
        result["error"] = head[:40]
        return
    start = time.monotonic()
    s.settimeout(45)
    data = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
            if "ping" not in result and 0x9 in opcodes(data):
                result["ping"] = time.monotonic() - start
    except (socket.timeout, ConnectionResetError):
        pass
    result["closed"] = time.monotonic() - start
    result["close_frame"] = 0x8 in opcodes(data)
    s.close()


async def slow_reader():
    """Sends more requests than the server queues for it and reads nothing for two idle periods: the server parks
    its read instead of pinging, so the client is neither dropped nor loses an answer."""
    count, pad = 2500, "x" * 30000
    async with websockets.connect(URI + "/", subprotocols=PROTOCOL, ping_interval=None, max_queue=4,
                                  compression=None) as ws:
        async def send_all():
            for i in range(count):
                await ws.send('{"id":%d,"pad":"%s"}' % (i, pad))
        sender = asyncio.create_task(send_all())
        await asyncio.sleep(36)
        check(not sender.done(), "the server read every request although its queue for the client was full")
        received = 0
        try:
            while received < count:
                answer = await recv(ws, 30)
                check(answer.startswith('{"id":%d,' % received), f"answer {received} out of order")
                received += 1
        except (asyncio.TimeoutError, websockets.ConnectionClosed) as e:
            check(False, f"slow reader got {received} of {count} answers: {e!r}")
        await sender


async def liveness():
    result = {}
    silent = asyncio.get_running_loop().run_in_executor(None, silent_client, result)
    slow = asyncio.create_task(slow_reader())
    # This client answers pings (the library does) and stays past two idle periods.
    async with websockets.connect(URI + "/", subprotocols=PROTOCOL, ping_interval=None) as ws:
        await asyncio.sleep(36)
        await ws.send('{"id":5}')
        check(await recv(ws) == '{"id":5}', "a client that answers pings was dropped")
    await silent
    await slow
    check("error" not in result, f"silent client upgrade: {result.get('error')}")
    ping = result.get("ping")
    check(ping is not None and 13 <= ping <= 20, f"ping after {ping} s")
    closed = result.get("closed")
    check(closed is not None and 27 <= closed <= 40, f"silent client ended after {closed} s")
    check(not result.get("close_frame"), "silent client got a close frame")


SCENARIOS = {"admission": admission, "binary": binary, "oversize": oversize, "liveness": liveness,
             "rate_limited": rate_limited}
asyncio.run(SCENARIOS[SCENARIO]())
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
