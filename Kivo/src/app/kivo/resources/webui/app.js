// The server's start page: talks to the server's JSON API over WebSocket like any other client. It shows the
// server information, offers the first user on a fresh server and the login, and lists the projects with links
// to the loaded ones.
(function () {
  "use strict";

  const K = window.KivoClient;
  const state = document.getElementById("state");
  const info = document.getElementById("info");
  const account = document.getElementById("account");
  const projects = document.getElementById("projects");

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
      info.append(K.element("dt", { text: "Error" }), K.element("dd", { text: K.errorText(answer) }));
      return;
    }
    const rows = [];
    flatten("", answer.data, rows);
    rows.forEach(function (r) { info.append(K.element("dt", { text: r[0] }), K.element("dd", { text: r[1] })); });
  }

  function showProjects(answer) {
    projects.replaceChildren();
    if (answer.error) {
      projects.append(K.element("li", { class: "muted", text: "The project list is not available: " + K.errorText(answer) }));
      return;
    }
    const list = Array.isArray(answer.data) ? answer.data : [];
    if (list.length === 0) {
      projects.append(K.element("li", { class: "muted", text: "The projects directory holds no project." }));
      return;
    }
    list.forEach(function (p) {
      const name = p.folder || p.name;
      const li = K.element("li", {}, [K.element(p.active ? "a" : "span", { text: name })]);
      if (p.active) li.firstChild.href = "/" + encodeURIComponent(name) + "/";
      else li.append(K.element("span", { class: "muted", text: " (not loaded)" }));
      if (p.description) li.append(K.element("span", { class: "muted", text: " — " + p.description }));
      projects.append(li);
    });
  }

  async function start() {
    const api = K.connectShowingState("/", null, state);
    if (!(await api.ready)) return;
    showInfo(await api.request("kivo.info"));
    const user = await K.signIn(api, account);
    if (user) showProjects(await api.request("project.list"));
  }

  start();
})();
