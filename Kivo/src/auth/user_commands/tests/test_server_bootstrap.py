"""A fresh server made usable over WebSocket with the real user-database realm."""

import json

from kivo_pytest import run

MARKER = "Mk7-q9Zx-marker-41"  # a password that must never reach a log or a record
USER_INFO_KEYS = {"id", "guid", "realm", "username", "first_name", "middle_name", "last_name", "locale_id", "groups",
                  "password_timestamp", "password_expiry_duration", "password_is_expired", "auto_logout_duration",
                  "deactivated", "disabled", "mfa_enabled", "network_trust_requirement", "data", "group_data",
                  "description", "comment", "missing_recovery_keys"}


def error_of(frame):
    e = frame.get("error")
    return None if e is None else (e["category"], e["errc"])


DENIED = ("lumo:kivo:api:generic", 4)


def test_bootstrap_login_token_logout(kivo_server):
    async def scenario():
        anon = await kivo_server.connect()
        # Anonymous clients reach only the login road and the server facts.
        for cmd, data in [("user.auth", {"token": "x.y.z"}), ("user.login", {"username": "nobody", "password": "x"}),
                          ("user.mfa_verify", {"mfa_id": "00000000-0000-0000-0000-000000000001", "otp": "1"}),
                          ("kivo.info", None), ("kivo.now", None), ("util.istrusted", None)]:
            answer = await anon.call(cmd, data)
            assert error_of(answer) != DENIED, (cmd, answer)
        for cmd, data in [("user.add", {"username": "a", "password": "b"}), ("usergroup.add", {"groupname": "g"}),
                          ("user.realms", None), ("user.token", {}), ("user.password_requirements", {}),
                          ("user.logout", None), ("user.get", "alice")]:
            assert error_of(await anon.call(cmd, data)) == DENIED, cmd

        # Initialization mode: the first group and user.
        assert await anon.call("user.initialize") == {"cmd": "user.initialize", "data": True, "error": None,
                                                     "fragmented": False, "id": 14}
        rules = await anon.call("user.password_requirements", {})
        assert rules["data"] == {"min_length": 8, "num_digit": 1, "num_lowercase": 0, "num_special": 0,
                                 "num_uppercase": 0}, rules
        assert error_of(await anon.call("usergroup.add", {"groupname": "@nousers"})) is not None
        group = await anon.call("usergroup.add", {"groupname": "admin", "comment": "Administrators",
                                                  "data": {"theme": {"value": "dark", "priority": 2}}})
        assert group["data"] == "admin", group
        added = await anon.call("user.add", {"username": "alice", "password": MARKER, "groups": ["admin"],
                                             "first_name": "Alice", "auto_logout_duration": 300,
                                             "data": {"color": "blue", "level": 3}})
        assert added["data"] == "alice", added
        # The mode ends with the first user: the same session can no longer create accounts.
        assert error_of(await anon.call("user.add", {"username": "mallory", "password": MARKER + "1"})) == DENIED
        assert error_of(await anon.call("usergroup.add", {"groupname": "admins2"})) == DENIED
        await anon.close()

        client = await kivo_server.connect()
        assert (await client.call("user.initialize"))["data"] is False
        wrong = await client.call("user.login", {"username": "alice", "password": MARKER + "-wrong"})
        assert error_of(wrong) == ("lumo:kivo:api:user", 3), wrong
        unknown_realm = await client.call("user.login", {"username": "alice", "password": MARKER, "realm": "nope"})
        assert error_of(unknown_realm) == ("lumo:kivo:authentication_manager", 1), unknown_realm
        # Malformed requests that carry the secret: answered, and the secret is not echoed into the log.
        await client.ws.send('{"id": 90, "cmd": "user.login", "data": {"username": "alice", "password": "' + MARKER)
        await client.event()
        bad = await client.call("user.login", {"username": 7, "password": MARKER})
        assert bad["error"] is not None

        login = await client.call("user.login", {"username": "alice", "password": MARKER})
        user = login["data"]
        assert login["error"] is None, login
        assert set(user) == USER_INFO_KEYS and len(user) == 22
        assert user["id"] == "$<internal>:alice" and user["realm"] == "internal" and user["first_name"] == "Alice"
        assert user["groups"][-2:] == ["@user", "@system"] and "admin" in user["groups"], user["groups"]
        assert user["auto_logout_duration"] == 300 and user["deactivated"] is False
        assert user["network_trust_requirement"] == "untrusted"
        # The user's and the group's data went to the server's user data store.
        assert user["data"] == {"color": "blue", "level": 3}, user["data"]
        assert user["group_data"] == {"theme": "dark"}, user["group_data"]

        realms = await client.call("user.realms")
        assert [r["realm_name"] for r in realms["data"]] == ["internal", "builtin"], realms
        info = await client.call("user.info", "$<internal>:alice")
        assert info["error"] is None, info
        assert info["data"]["username"] == "alice" and "password_timestamp" not in info["data"], info

        assert error_of(await client.call("user.token", {"lifetime": -1})) == ("lumo:kivo:api:generic", 14)
        token = (await client.call("user.token", {"lifetime": 3600}))["data"]
        assert isinstance(token, str) and token.count(".") == 2

        other = await kivo_server.connect()
        by_token = await other.call("user.auth", {"token": token})
        assert by_token["error"] is None and by_token["data"]["username"] == "alice", by_token
        assert by_token["data"]["groups"][-2:] == ["@user", "@system"]
        bad_token = await other.call("user.auth", {"token": token[:-4] + "AAAA"})
        assert error_of(bad_token) == ("lumo:kivo:api:user", 3)
        # The failed token login logged the session out.
        assert error_of(await other.call("user.realms")) == DENIED

        # The own account: language, data and password, never the password in a record or the log.
        assert (await client.call("user.setlang", {"locale_id": "de-DE"}))["error"] is None
        assert (await client.call("user.set_data", {"color": None, "mood": "calm"}))["error"] is None
        own = (await client.call("user.get", "$<internal>:alice"))["data"]
        assert own["locale_id"] == "de-DE" and own["data"] == {"level": 3, "mood": "calm"}, own
        wrong_pw = await client.call("user.setpw", {"current_password": MARKER + "x", "new_password": MARKER + "2"})
        assert error_of(wrong_pw) == ("lumo:kivo:api:user", 3), wrong_pw
        changed = await client.call("user.setpw", {"current_password": MARKER, "new_password": MARKER + "2"})
        assert changed["error"] is None, changed
        third = await kivo_server.connect()
        assert error_of(await third.call("user.login", {"username": "alice", "password": MARKER})) is not None
        assert (await third.call("user.login", {"username": "alice", "password": MARKER + "2"}))["error"] is None
        await third.close()

        logout = await client.call("user.logout")
        assert logout["error"] is None and logout["data"] == {}, logout
        assert error_of(await client.call("user.realms")) == DENIED
        await client.close()
        await other.close()

    run(scenario())
    kivo_server.stop()
    log = kivo_server.log()
    assert MARKER not in log
    assert "Client request is malformed" in log or "error" in log
