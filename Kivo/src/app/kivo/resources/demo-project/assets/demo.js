// The demo project's page: a client of the project's JSON API (ws://<host>/demo). It offers the first user
// when none exists, logs in, subscribes to the simulated items, shows their values as they change and writes
// the set point.
(function () {
  "use strict";

  const K = window.KivoClient;
  const project = location.pathname.split("/").filter(function (s) { return s; })[0] || "demo";
  const aliases = ["sine", "ramp", "counter", "setpoint"];
  const state = document.getElementById("state");
  const note = document.getElementById("values-note");
  const writeResult = document.getElementById("write-result");
  let api = null;

  function show(alias, value) {
    const cell = document.querySelector('td[data-alias="' + alias + '"]');
    if (!cell) return;
    if (typeof value === "number" && !Number.isInteger(value)) value = value.toFixed(3);
    cell.textContent = value === null || value === undefined ? "–" : String(value);
  }

  const unreadable = new Set();

  function onNotice(frame) {
    if (frame.cmd === "io.values" && frame.data) {
      Object.keys(frame.data).forEach(function (alias) { show(alias, frame.data[alias]); });
    } else if (frame.cmd === "item.info" && frame.data) {
      // The item's access for this session: without "read" the values never come.
      const alias = frame.data.item_alias;
      if ((frame.data.access || []).indexOf("read") < 0) unreadable.add(alias);
      else unreadable.delete(alias);
      note.textContent = unreadable.size
        ? "This session may not read " + Array.from(unreadable).sort().join(", ") + "."
        : "";
    }
  }

  document.getElementById("write-form").addEventListener("submit", async function (event) {
    event.preventDefault();
    if (!api) return;
    const value = Number(document.getElementById("setpoint-input").value);
    const answer = await api.request("io.write", { values: { setpoint: value } });
    writeResult.textContent = answer.error ? "not written: " + K.errorText(answer) : "written";
  });

  async function start() {
    api = K.connectShowingState("/" + encodeURIComponent(project), onNotice, state);
    if (!(await api.ready)) return;
    const info = await api.request("kivo.info");
    if (!info.error && info.data && info.data.version) {
      const v = info.data.version;
      document.getElementById("version").textContent = "server " + v.major + "." + v.minor + "." + v.patch;
    }
    await K.signIn(api, document.getElementById("account"), "/");
    const subscribed = await api.request("io.subscribe", aliases);
    if (subscribed.error) note.textContent = "The values cannot be subscribed: " + K.errorText(subscribed);
    if (!subscribed.error) {
      const read = await api.request("io.read", aliases);
      if (!read.error && read.data) Object.keys(read.data).forEach(function (a) { show(a, read.data[a]); });
    }
  }

  start();
})();
