// The server's start page: talks to the server's JSON API over WebSocket like any other client and shows
// the server information and the loaded projects. Commands the server does not offer yet are shown as such.
(function () {
  "use strict";

  const state = document.getElementById("state");
  const info = document.getElementById("info");
  const projects = document.getElementById("projects");
  const pending = new Map();
  let nextId = 1;

  function text(tag, content, cls) {
    const e = document.createElement(tag);
    e.textContent = content;
    if (cls) e.className = cls;
    return e;
  }

  function request(ws, cmd, data) {
    const id = nextId++;
    ws.send(JSON.stringify({ id: id, cmd: cmd, data: data === undefined ? null : data }));
    return new Promise(function (resolve) { pending.set(id, resolve); });
  }

  function flatten(prefix, value, out) {
    if (value !== null && typeof value === "object" && !Array.isArray(value)) {
      Object.keys(value).forEach(function (k) { flatten(prefix ? prefix + "." + k : k, value[k], out); });
    } else {
      out.push([prefix, Array.isArray(value) ? JSON.stringify(value) : String(value)]);
    }
  }

  function showInfo(answer) {
    info.replaceChildren();
    if (answer.error) {
      info.append(text("dt", "Error"), text("dd", JSON.stringify(answer.error)));
      return;
    }
    const rows = [];
    flatten("", answer.data, rows);
    rows.forEach(function (r) { info.append(text("dt", r[0]), text("dd", r[1])); });
  }

  function projectNames(data) {
    const list = Array.isArray(data) ? data : (data && (data.projects || data.items || data.list)) || [];
    return list.map(function (p) { return typeof p === "string" ? p : (p && (p.name || p.project)) || null; })
      .filter(function (n) { return n; });
  }

  function showProjects(answer) {
    projects.replaceChildren();
    if (answer.error) {
      projects.append(text("li", "The project list is not available on this server yet.", "muted"));
      return;
    }
    const names = projectNames(answer.data);
    if (names.length === 0) {
      projects.append(text("li", "No project is loaded.", "muted"));
      return;
    }
    names.forEach(function (name) {
      const li = document.createElement("li");
      const a = text("a", name);
      a.href = "/" + encodeURIComponent(name) + "/";
      li.append(a);
      projects.append(li);
    });
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const ws = new WebSocket(scheme + location.host + "/", "lumotec-kivo");
    ws.onopen = function () {
      state.textContent = "connected";
      request(ws, "kivo.info").then(showInfo);
      request(ws, "project.list").then(showProjects);
    };
    ws.onmessage = function (event) {
      let message;
      try { message = JSON.parse(event.data); } catch (e) { return; }
      const resolve = pending.get(message.id);
      if (resolve) {
        pending.delete(message.id);
        resolve(message);
      }
    };
    ws.onclose = function () {
      state.textContent = "disconnected; retrying…";
      pending.clear();
      setTimeout(connect, 3000);
    };
  }

  connect();
})();
