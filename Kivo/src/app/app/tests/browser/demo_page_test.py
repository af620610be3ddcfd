"""The demo in a real browser: headless Chromium, driven over its DevTools protocol, opens the server's start page
on a fresh server, creates the first user there (the person's own password), logs in, then opens the demo project's
page, logs in, sees a simulated value change between two reads and writes the set point. A screenshot of the demo
page is kept for CI.

Usage: demo_page_test.py KIVO_PROGRAM DEMO_PROJECT_DIR ARTIFACT_DIR
Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, or the server does not offer logins or I/O yet).
"""

import asyncio
import base64
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import websockets

SKIP = 77


class Skip(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """`kivo` on a temporary configuration root: plain HTTP on loopback, the user-database realm that may receive
    the first user, and the demo project to load at start-up."""

    def __init__(self, program, demo_source, root):
        self.port = free_port()
        cwd = os.path.join(root, "cwd")
        projects = os.path.join(root, "projects")
        os.makedirs(cwd)
        shutil.copytree(demo_source, os.path.join(projects, "demo"))
        with open(os.path.join(cwd, "kivo.json"), "w") as f:
            json.dump({"version": 2,
                       "listeners": [{"id": 1, "address": "127.0.0.1", "port": self.port, "tls": {"enabled": False}}],
                       "authenticationRealms": [{"name": "internal", "displayName": "Internal",
                                                 "libraryPath": "user_db_realm", "configuration": {},
                                                 "canCreateInitialUser": True}]}, f)
        env = dict(os.environ, KIVO_PROGRAM_DATA_DIR=os.path.join(root, "machine"),
                   XDG_CONFIG_HOME=os.path.join(root, "user"), KIVO_SYSTEMD_UNIT_DIR=os.path.join(root, "units"))
        self.log_path = os.path.join(root, "kivo.log")
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [program, "--loglevel-std", "debug", "--logfile", os.path.join(root, "server.log"), "--project-directory",
             projects,
             "--autostart-project", "demo"],
            cwd=cwd, env=env, stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.wait_for_any(["Loaded 1 autostart projects.", "Skipping autostart projects"])

    def log(self):
        self._log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_any(self, texts, timeout=60, after=0):
        deadline = time.monotonic() + timeout
        while True:
            text = self.log()[after:]
            for t in texts:
                if t in text:
                    return t
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"kivo never logged {texts}:\n{self.log()[-4000:]}")
            time.sleep(0.05)

    def restart(self):
        """A restart pass runs the start-up again, the autostart included."""
        mark = len(self.log())
        self.process.send_signal(signal.SIGUSR1)
        self.wait_for_any(["Loaded 1 autostart projects."], after=mark)

    async def call(self, path, cmd, data=None):
        async with websockets.connect(f"ws://127.0.0.1:{self.port}{path}", subprotocols=["lumotec-kivo"]) as ws:
            await ws.send(json.dumps({"id": 1, "cmd": cmd, "data": data}))
            while True:
                frame = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if frame.get("id") == 1:
                    return frame

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


class Browser:
    """Headless Chromium with one page, driven over the DevTools protocol."""

    def __init__(self, root):
        program = shutil.which("chromium")
        if not program:
            raise Skip("Chromium is not installed (scripts/setup.sh installs it)")
        self.profile = os.path.join(root, "chromium")
        self.process = subprocess.Popen(
            [program, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
             "--window-size=1000,800", "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             f"--user-data-dir={self.profile}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.ws = None
        self.ids = 0

    async def open(self):
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("Chromium did not start")
            await asyncio.sleep(0.05)
        port = int(open(port_file).read().split()[0])
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
            pages = [t for t in json.load(r) if t["type"] == "page"]
        self.ws = await websockets.connect(pages[0]["webSocketDebuggerUrl"], max_size=None)

    async def send(self, method, **params):
        self.ids += 1
        request_id = self.ids
        await self.ws.send(json.dumps({"id": request_id, "method": method, "params": params}))
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if message.get("id") == request_id:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message["result"]

    async def navigate(self, url):
        await self.send("Page.navigate", url=url)

    async def evaluate(self, expression):
        result = await self.send("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            return None
        return result["result"].get("value")

    async def wait_for(self, expression, what, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            value = await self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                page = await self.evaluate("document.body ? document.body.innerText : ''")
                raise AssertionError(f"the page never showed {what}; it shows:\n{page}")
            await asyncio.sleep(0.1)

    async def text(self, element_id):
        return await self.evaluate(f"(document.getElementById({json.dumps(element_id)}) || {{}}).textContent")

    async def fill_and_submit(self, values):
        assignments = "".join(f"document.getElementById({json.dumps(k)}).value = {json.dumps(v)};"
                              for k, v in values.items())
        await self.evaluate(assignments + "document.getElementById('account-submit').click(); true")

    async def screenshot(self, path):
        shot = await self.send("Page.captureScreenshot", format="png")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    async def close(self):
        if self.ws:
            await self.ws.close()
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


async def scenario(server, browser, artifacts):
    base = f"http://127.0.0.1:{server.port}"
    # Logins and subscriptions come from other parts of the server: without them there is nothing to drive yet.
    init = await server.call("/", "user.initialize")
    if init.get("error"):
        raise Skip(f"the server offers no first user yet: {init['error']}")

    await browser.open()
    await browser.send("Page.enable")
    await browser.send("Runtime.enable")

    # The start page of a fresh server offers the first user; the person chooses name and password.
    username, password = "operator", "Demo-" + secrets.token_urlsafe(12) + "-7"
    await browser.navigate(base + "/")
    await browser.wait_for("location.pathname === '/.webui/'", "the web UI address")
    await browser.wait_for("document.getElementById('info').textContent.includes('version.major')",
                           "the server information")
    title = await browser.wait_for(
        "(document.querySelector('#account-form h2') || {}).textContent", "the account form")
    assert title == "Create the first user", title
    await browser.fill_and_submit({"username": username, "password": password, "repeat": password})
    await browser.wait_for("(document.getElementById('account-user') || {}).textContent === 'Logged in as operator'",
                           "the logged-in user", timeout=30)

    # The server's log file is for users only.
    log_url = base + "/.system/server.log"
    try:
        urllib.request.urlopen(log_url, timeout=10)
        raise AssertionError("the log file was served without credentials")
    except urllib.error.HTTPError as e:
        assert e.code == 401, e.code
    request = urllib.request.Request(log_url, headers={
        "Authorization": "Basic " + base64.b64encode(f"{username}:{password}".encode()).decode()})
    with urllib.request.urlopen(request, timeout=10) as r:
        body = r.read()
        assert r.status == 200 and b"Skipping autostart projects" in body, (r.status, body[-500:])

    # Autostart waits for the first user; a restart loads the demo project.
    if "Skipping autostart projects" in server.log():
        server.restart()

    # The start page lists the loaded demo project with a link to its page.
    await browser.navigate(base + "/")
    title = await browser.wait_for(
        "(document.querySelector('#account-form h2') || {}).textContent", "the login form of the start page")
    assert title == "Log in", title
    await browser.fill_and_submit({"username": username, "password": password})
    link = await browser.wait_for("(document.querySelector('#projects a') || {}).href", "the link to the demo")
    assert link == base + "/demo/", link

    await browser.navigate(link)
    await browser.wait_for("(document.getElementById('version') || {}).textContent.startsWith('server ')",
                           "the server version from kivo.info")
    title = await browser.wait_for(
        "(document.querySelector('#account-form h2') || {}).textContent", "the login form")
    if title == "Create the first user":
        # The project keeps its own users: its first one is made here, by the same person.
        await browser.fill_and_submit({"username": username, "password": password, "repeat": password})
    else:
        assert title == "Log in", title
        # A wrong password first: the page says so and asks again.
        await browser.fill_and_submit({"username": username, "password": password + "x"})
        await browser.wait_for(
            "(document.getElementById('account-message') || {}).textContent.startsWith('Login failed')",
            "the failed login")
        await browser.fill_and_submit({"username": username, "password": password})
    await browser.wait_for("(document.getElementById('account-user') || {}).textContent === 'Logged in as operator'",
                           "the logged-in user on the demo page", timeout=30)
    # The person's password is chosen in the browser and never logged.
    assert password not in server.log()

    note = await browser.wait_for(
        "(() => { const n = document.getElementById('values-note').textContent;"
        " const v = document.getElementById('value-sine').textContent; return n || (v !== '–' && v); })()",
        "a sine value")
    if "not implemented" in str(note):
        raise Skip(f"the server does not serve subscriptions yet: {note}")
    if "may not read" in str(note):
        # Items are for logged-in users; a project that takes no logins of its own leaves its session anonymous.
        login = await server.call("/demo", "user.login", {"username": username, "password": password})
        if "not implemented" in json.dumps(login.get("error")):
            raise Skip(f"the project takes no logins of its own yet: {note}")
        raise AssertionError(f"the logged-in session may not read the items: {note}")
    first = await browser.text("value-sine")
    changed = await browser.wait_for(
        f"(() => {{ const v = document.getElementById('value-sine').textContent;"
        f" return v !== {json.dumps(first)} && v !== '–' && v; }})()", "a new sine value", timeout=15)
    assert changed != first

    await browser.evaluate("document.getElementById('setpoint-input').value = '42.5';"
                           "document.getElementById('setpoint-write').click(); true")
    await browser.wait_for("document.getElementById('write-result').textContent === 'written'", "the written set point")
    await browser.wait_for("document.getElementById('value-setpoint').textContent === '42.500'",
                           "the new set point value")
    await browser.screenshot(os.path.join(artifacts, "demo-page.png"))



def main():
    program, demo_source, artifacts = sys.argv[1:4]
    root = tempfile.mkdtemp(prefix="kivo_browser_")
    server = browser = None
    try:
        server = Server(program, demo_source, root)
        browser = Browser(root)

        async def run():
            try:
                await asyncio.wait_for(scenario(server, browser, artifacts), 150)
            except Skip:
                if browser.ws:
                    await browser.screenshot(os.path.join(artifacts, "demo-page.png"))
                raise
            except (AssertionError, asyncio.TimeoutError):
                if browser.ws:
                    await browser.screenshot(os.path.join(artifacts, "demo-page-failed.png"))
                raise
            finally:
                await browser.close()

        asyncio.run(run())
        return 0
    except Skip as reason:
        print(f"skipped: {reason}")
        return SKIP
    except (AssertionError, asyncio.TimeoutError) as failure:
        print(f"FAILED: {failure!r}")
        if server:
            print(server.log()[-3000:])
        return 1
    finally:
        if server:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
