"""A WebSocket client of a running server on 127.0.0.1:<port>; exits 0 when every check holds."""

import asyncio
import base64
import http.client
import json
import os
import socket
import sys

import websockets

PORT = int(sys.argv[1])
URI = f"ws://127.0.0.1:{PORT}"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


async def recv_json(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 10))


async def main():
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    conn.request("GET", "/")
    http_server = conn.getresponse().getheader("Server")
    conn.close()

    async with websockets.connect(URI + "/", subprotocols=["lumotec-kivo"], max_size=None) as ws:
        check(ws.subprotocol == "lumotec-kivo", "subprotocol not accepted")
        check(ws.response_headers.get("Sec-WebSocket-Extensions") is None, "an extension was negotiated")
        # HTTP names no server software; the handshake names none either (the field may be present, empty).
        check(not ws.response_headers.get("Server") and not http_server,
              f"Server header: handshake {ws.response_headers.get('Server')!r}, HTTP {http_server!r}")
        await ws.send(json.dumps({"id": 1, "cmd": "kivo.now", "data": None}))
        answer = await recv_json(ws)
        check(answer.get("id") == 1 and answer.get("cmd") == "kivo.now" and answer.get("error") is None, f"kivo.now answer: {answer}")
        # Text that is not JSON gets one error notification and the client stays.
        await ws.send("not json")
        note = await recv_json(ws)
        check(note.get("cmd") == "error.notify", f"error notification: {note}")
        await ws.send(json.dumps({"id": 2, "cmd": "kivo.info", "data": None}))
        answer = await recv_json(ws)
        check(answer.get("id") == 2 and answer.get("cmd") == "kivo.info" and answer.get("error") is None, f"kivo.info answer after bad text: {answer}")

    # A binary message ends the client without a close frame.
    async with websockets.connect(URI + "/", subprotocols=["lumotec-kivo"]) as ws:
        await ws.send(b"\x01\x02")
        try:
            await asyncio.wait_for(ws.recv(), 10)
            check(False, "binary message did not end the client")
        except websockets.ConnectionClosed as e:
            check(e.rcvd is None, f"binary message got a close frame: {e.rcvd}")

    # A message over 16 MiB is refused with close code 1009.
    async with websockets.connect(URI + "/", subprotocols=["lumotec-kivo"], max_size=None) as ws:
        try:
            await ws.send("x" * (16 * 1024 * 1024 + 1))
            await asyncio.wait_for(ws.recv(), 20)
            check(False, "oversize message was taken")
        except websockets.ConnectionClosed as e:
            check(e.rcvd is not None and e.rcvd.code == 1009, f"oversize message: close {e.rcvd}")

    # A path that names no loaded project is refused.
    try:
        async with websockets.connect(URI + "/missing", subprotocols=["lumotec-kivo"]):
            check(False, "/missing was admitted")
    except websockets.InvalidStatusCode as e:
        check(e.status_code == 400, f"/missing got {e.status_code}")

    # A raw upgrade without the subprotocol still gets it in the 101.
    key = base64.b64encode(os.urandom(16)).decode()
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        text = head.decode(errors="replace").lower()
        check(text.startswith("http/1.1 101"), f"raw upgrade: {text[:40]!r}")
        check("sec-websocket-protocol: lumotec-kivo" in text, "raw upgrade without the subprotocol header")
        check("sec-websocket-extensions" not in text, "raw upgrade negotiated an extension")


asyncio.run(main())
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
