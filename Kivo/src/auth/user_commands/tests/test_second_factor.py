"""A second factor enrolled and used over WebSocket with the real user-database realm."""

import time

from kivo_pytest import run, totp

PASSWORD = "Second-factor-1"
USER_ERRORS = "lumo:kivo:api:user"


def error_of(frame):
    e = frame.get("error")
    return None if e is None else (e["category"], e["errc"])


async def bootstrap(server):
    anon = await server.connect()
    assert (await anon.call("user.initialize"))["data"] is True
    assert (await anon.call("user.add", {"username": "carol", "password": PASSWORD}))["error"] is None
    await anon.close()


async def password_login(server, **extra):
    client = await server.connect()
    answer = await client.call("user.login", {"username": "carol", "password": PASSWORD, **extra})
    return client, answer


def test_enrolment_then_logins_ask_for_the_code(kivo_server):
    async def scenario():
        await bootstrap(kivo_server)

        # A token login is not fresh enough to change the second factor: the server asks for the password again
        # and the enrolment waits for it.
        client, login = await password_login(kivo_server)
        assert login["error"] is None and login["data"]["mfa_enabled"] is False
        token = (await client.call("user.token", {}))["data"]
        by_token = await kivo_server.connect()
        assert (await by_token.call("user.auth", {"token": token}))["error"] is None
        setup_id = await by_token.send("user.mfa_setup")
        refresh = await by_token.event()
        assert refresh["cmd"] == "kivo.event" and refresh["data"]["type"] == "session_refresh_request", refresh
        assert refresh["data"]["source"] == "user" and refresh["data"]["detail"]["timeout"] > 0
        relogin = await by_token.call("user.relogin", {"password": PASSWORD, "options": {"mfa_supported": True}})
        assert relogin["error"] is None and relogin["data"]["mfa_required"] is False, relogin
        setup = (await by_token.answer(setup_id))["data"]
        assert set(setup) == {"type", "secret", "code_length", "hmac_algorithm", "time_step_period", "mfa_id"}
        assert (setup["type"], setup["code_length"], setup["hmac_algorithm"], setup["time_step_period"]) == \
            ("totp", 6, "SHA1", 30), setup
        assert len(setup["secret"]) == 32  # 20 random bytes in Base32

        wrong = await by_token.call("user.mfa_verify", {"mfa_id": setup["mfa_id"], "otp": "000000"
                                                        if totp(setup["secret"]) != "000000" else "111111"})
        assert error_of(wrong) == (USER_ERRORS, 3), wrong
        # The waiting enrolment was used up by the wrong code.
        again = await by_token.call("user.mfa_verify", {"mfa_id": setup["mfa_id"], "otp": totp(setup["secret"])})
        assert error_of(again) == (USER_ERRORS, 10), again

        # A password login right after the password was confirmed needs no refresh.
        setup = (await client.call("user.mfa_setup"))["data"]
        secret = setup["secret"]
        verified = await client.call("user.mfa_verify", {"mfa_id": setup["mfa_id"], "otp": totp(secret)})
        assert verified["error"] is None and verified["data"]["additional_factor_required"] is False, verified
        assert verified["data"]["userinfo"]["username"] == "carol"
        await client.close()
        await by_token.close()

        # Logins now ask for the code: refused outright for a client that cannot give one.
        plain, refused = await password_login(kivo_server)
        assert error_of(refused) == (USER_ERRORS, 9), refused
        assert error_of(await plain.call("user.realms")) == ("lumo:kivo:api:generic", 4)
        await plain.close()

        next_step = totp(secret, at=time.time() + 30)  # inside the accepted window, never used before
        for otp, expected in [(next_step, None), (next_step, (USER_ERRORS, 3))]:  # a code counts once
            client, first = await password_login(kivo_server, options={"mfa_supported": True})
            assert first["error"] is None, first
            assert first["data"]["userinfo"] is None and first["data"]["mfa_required"] is True
            # Until the code is given the session has no rights.
            assert error_of(await client.call("user.realms")) == ("lumo:kivo:api:generic", 4)
            second = await client.call("user.mfa_verify", {"mfa_id": first["data"]["mfa_id"], "otp": otp})
            assert error_of(second) == expected, second
            if expected is None:
                assert second["data"]["userinfo"]["username"] == "carol"
                assert second["data"]["userinfo"]["groups"][-2:] == ["@user", "@system"]
                assert (await client.call("user.realms"))["error"] is None
            await client.close()

    run(scenario())
    kivo_server.stop()
    assert PASSWORD not in kivo_server.log()
