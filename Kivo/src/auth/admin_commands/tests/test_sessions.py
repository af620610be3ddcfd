"""Sessions of the real server over WebSocket from loopback: listing, the caller's own record, ending one."""

import asyncio

import websockets

from kivo_pytest import run

PASSWORD = "Sess-pass-1234"
NIL = "00000000-0000-0000-0000-000000000000"


def error_of(frame):
    e = frame.get("error")
    return None if e is None else (e["category"], e["errc"])


def test_list_info_and_terminate(kivo_server):
    async def scenario():
        first = await kivo_server.connect()
        assert (await first.call("user.initialize"))["data"] is True
        assert error_of(await first.call("usergroup.add", {"groupname": "admin"})) is None
        assert error_of(await first.call("user.add", {"username": "alice", "password": PASSWORD,
                                                      "groups": ["admin"]})) is None
        await first.close()

        admin = await kivo_server.connect()
        assert error_of(await admin.call("user.login", {"username": "alice", "password": PASSWORD})) is None
        anonymous = await kivo_server.connect()
        # The server's tree opens the session area to logged-in users only.
        assert error_of(await anonymous.call("session.info")) is not None
        assert error_of(await anonymous.call("session.list")) is not None
        other = await kivo_server.connect()
        assert error_of(await other.call("user.login", {"username": "alice", "password": PASSWORD})) is None

        info = await other.call("session.info")
        mine = info["data"]
        assert error_of(info) is None, info
        assert mine["user"]["username"] == "alice" and mine["project_name"] is None, mine
        assert mine["ip_address"] == "127.0.0.1" and mine["is_ip_trusted"] is False, mine
        assert mine["last_login"] >= mine["session_start"] > 0, mine

        listed = (await admin.call("session.list"))["data"]
        by_id = {s["session_id"]: s for s in listed}
        assert mine["session_id"] in by_id and len(listed) == 3, listed
        assert [s["user"] is None for s in listed] == [False, True, False], listed
        assert by_id[mine["session_id"]]["user"]["realm"] == "internal"

        # An id in no session: refused, nothing closed.
        assert error_of(await admin.call("session.terminate", {"session_id": NIL})) == ("lumo:kivo:api:session", 1)
        assert error_of(await admin.call("session.terminate", {"sessionId": mine["session_id"]})) is not None

        ended = await admin.call("session.terminate", {"session_id": mine["session_id"].upper()})
        assert error_of(ended) is None and ended["data"]["session_id"] == mine["session_id"], ended
        # The server closes the ended client's connection.
        closed = False
        try:
            while True:
                await asyncio.wait_for(other.ws.recv(), 10)
        except websockets.ConnectionClosed:
            closed = True
        assert closed
        remaining = (await admin.call("session.list"))["data"]
        assert mine["session_id"] not in {s["session_id"] for s in remaining}, remaining
        await admin.close()
        await anonymous.close()

    run(scenario())
