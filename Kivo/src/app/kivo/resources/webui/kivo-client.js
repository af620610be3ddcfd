// A small client of the server's JSON API over WebSocket, shared by the web UI and the project pages: requests
// with answers as promises, notifications to a handler, and the account steps (first user, login).
(function (global) {
  "use strict";

  // Opens ws[s]://<this host><path> with the API's subprotocol; `onNotice` receives frames that answer nothing.
  function connect(path, onNotice, onClose) {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const ws = new WebSocket(scheme + location.host + path, "lumotec-kivo");
    const pending = new Map();
    let nextId = 1;
    const opened = new Promise(function (resolve, reject) {
      ws.onopen = function () { resolve(); };
      ws.onerror = function () { reject(new Error("The connection to the server failed.")); };
    });
    ws.onmessage = function (event) {
      let frame;
      try { frame = JSON.parse(event.data); } catch (e) { return; }
      const resolve = frame.id !== undefined ? pending.get(frame.id) : undefined;
      if (resolve) {
        pending.delete(frame.id);
        resolve(frame);
      } else if (onNotice) {
        onNotice(frame);
      }
    };
    ws.onclose = function () {
      pending.forEach(function (resolve) {
        resolve({ error: { message: "connection closed" } });
      });
      pending.clear();
      if (onClose) onClose();
    };
    return {
      opened: opened,
      request: function (cmd, data) {
        const id = nextId++;
        ws.send(JSON.stringify({ id: id, cmd: cmd, data: data === undefined ? null : data }));
        return new Promise(function (resolve) { pending.set(id, resolve); });
      },
      close: function () { ws.close(); }
    };
  }

  // As `connect`, with `state` (an element) telling how the connection stands; `ready` says whether it opened.
  function connectShowingState(path, onNotice, state) {
    const api = connect(path, onNotice, function () {
      state.textContent = "disconnected; reload the page to reconnect";
    });
    api.ready = api.opened.then(
      function () { state.textContent = "connected"; return true; },
      function (e) { state.textContent = e.message; return false; });
    return api;
  }

  // An answer of a command this API does not serve (yet).
  function notServed(frame) {
    return Boolean(frame && frame.error && frame.error.errc === 7 && /not implemented/.test(frame.error.message || ""));
  }

  class NotServed extends Error {}

  function errorText(frame) {
    const e = frame && frame.error;
    if (!e) return "";
    return e.message || JSON.stringify(e);
  }

  function element(tag, attributes, children) {
    const e = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (k) {
      if (k === "text") e.textContent = attributes[k];
      else e.setAttribute(k, attributes[k]);
    });
    (children || []).forEach(function (c) { e.append(c); });
    return e;
  }

  // A form with the given fields and a message line; resolves with the field values on a submit that `check`
  // (which may return an error text) accepts.
  function askForm(container, title, fields, button, note, check) {
    return new Promise(function (resolve) {
      const inputs = {};
      const message = element("p", { class: "message", id: "account-message", text: note || "" });
      const form = element("form", { class: "account", id: "account-form" }, [element("h2", { text: title })]);
      fields.forEach(function (f) {
        const input = element("input", { id: f.id, name: f.id, type: f.type || "text",
                                          autocomplete: f.autocomplete || "off" });
        if (f.value !== undefined) input.value = f.value;
        if (f.readonly) input.readOnly = true;
        inputs[f.id] = input;
        form.append(element("label", { for: f.id, text: f.label }), input);
      });
      form.append(element("button", { type: "submit", id: "account-submit", text: button }), message);
      form.addEventListener("submit", function (event) {
        event.preventDefault();
        const values = {};
        Object.keys(inputs).forEach(function (k) { values[k] = inputs[k].value; });
        const problem = check ? check(values) : "";
        if (problem) message.textContent = problem;
        else resolve(values);
      });
      container.replaceChildren(form);
      const first = fields.find(function (f) { return !f.readonly; });
      if (first) inputs[first.id].focus();
    });
  }

  function checkNewUser(v) {
    if (!v.username) return "Choose a user name.";
    if (!v.password) return "Choose a password.";
    return v.password === v.repeat ? "" : "The two passwords differ.";
  }

  // Creates the first user where the server offers it: a fresh server (the session may add the first group and
  // user) or a project with configured initial users (the person gives the primary user's password). The person
  // always chooses the password.
  async function createFirstUser(api, container, offer) {
    const fixedName = offer !== true && offer.username && !offer.custom_username ? offer.username : undefined;
    let note = "No user exists yet.";
    for (;;) {
      const v = await askForm(container, "Create the first user", [
        { id: "username", label: "User name", value: fixedName || "", readonly: fixedName !== undefined,
          autocomplete: "username" },
        { id: "password", label: "Password", type: "password", autocomplete: "new-password" },
        { id: "repeat", label: "Password again", type: "password", autocomplete: "new-password" }
      ], "Create", note, checkNewUser);
      let answer;
      if (offer === true) {
        answer = await api.request("usergroup.add", { groupname: "admin", comment: "Administrators" });
        if (!answer.error || /exist/i.test(errorText(answer)))
          answer = await api.request("user.add", { username: v.username, password: v.password, groups: ["admin"] });
      } else {
        answer = await api.request("user.create_initial", { username: v.username, password: v.password });
      }
      if (!answer.error) return { username: v.username, password: v.password };
      if (notServed(answer)) throw new NotServed(errorText(answer));
      note = "The user was not created: " + errorText(answer);
    }
  }

  async function login(api, container, credentials) {
    let note = "";
    for (;;) {
      if (!credentials) {
        credentials = await askForm(container, "Log in", [
          { id: "username", label: "User name", autocomplete: "username" },
          { id: "password", label: "Password", type: "password", autocomplete: "current-password" }
        ], "Log in", note);
      }
      const answer = await api.request("user.login",
                                        { username: credentials.username, password: credentials.password });
      if (!answer.error && answer.data) return answer.data;
      if (notServed(answer)) {
        const e = new NotServed(errorText(answer));
        e.credentials = credentials;  // the person need not type them again for the server
        throw e;
      }
      note = "Login failed: " + errorText(answer);
      credentials = null;
    }
  }

  async function accountSteps(api, container, init, known) {
    let credentials = known || null;
    if (init.data === true || (init.data && typeof init.data === "object")) {
      credentials = await createFirstUser(api, container, init.data);
    }
    return login(api, container, credentials);
  }

  // The account steps of a page: the first user when the server offers it, then the login. A project whose API
  // serves no logins of its own leaves them to the server's API at `serverPath`; the page's own session then gets
  // the server's token when the project accepts one. Resolves with the logged-in user, or with null and a note
  // when there are no logins to offer.
  async function signIn(api, container, serverPath) {
    let init = await api.request("user.initialize");
    let user = null;
    try {
      if (notServed(init)) throw new NotServed(errorText(init));
      if (!init.error) user = await accountSteps(api, container, init);
    } catch (e) {
      if (!(e instanceof NotServed)) throw e;
      init = { error: { message: e.message } };
      const server = serverPath ? connect(serverPath) : null;
      try {
        if (server) await server.opened;
        if (server) init = await server.request("user.initialize");
        if (server && !init.error) {
          user = await accountSteps(server, container, init, init.data === false ? e.credentials : null);
          const token = await server.request("user.token", {});
          if (!token.error && token.data) await api.request("user.auth", { token: token.data });
        }
      } catch (failure) {
        init = { error: { message: failure.message } };
      } finally {
        if (server) server.close();
      }
    }
    if (!user) {
      container.replaceChildren(element("p", { class: "muted", id: "account-note",
        text: "Logins are not available here: " + errorText(init) }));
      return null;
    }
    container.replaceChildren(element("p", { id: "account-user", text: "Logged in as " + user.username }));
    return user;
  }

  global.KivoClient = {
    connect: connect, connectShowingState: connectShowingState, signIn: signIn, errorText: errorText, element: element
  };
})(window);
