// Shared by the pages: the live stream and the belt cards. Everything a belt
// sends reaches the page through textContent only, never as markup.
"use strict";

const live = {
  // Lag of each update reaching the page, in ms: the newest value's arrival at
  // the server against the moment the page showed it (for the benchmark).
  lags: [],
  updates: 0,
  seen: {},
};
window.runbeltLive = live;

const FIELDS = [
  ["state", "state"], ["speed", "speed"], ["gradient", "gradient"], ["cadence", "cadence"],
  ["symmetry", "L/R symmetry", "left against right step duration, last minute"],
  ["problems", "problems"], ["abnormal", "last abnormal gait"],
];

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function num(v, digits) {
  return v === null || v === undefined || !Number.isFinite(v) ? "–" : v.toFixed(digits);
}

function ago(t, now) {
  const s = Math.max(0, now - t);
  if (s < 60) return Math.round(s) + " s ago";
  if (s < 3600) return Math.round(s / 60) + " min ago";
  return Math.round(s / 3600) + " h ago";
}

function makeCard(name, link) {
  const card = el("article", "card");
  card.dataset.belt = name;
  const head = el("div", "head");
  const title = link ? el("a", "name", name) : el("span", "name", name);
  if (link) title.href = "/belt/" + encodeURIComponent(name);
  head.append(title, el("span", "link"));
  const dl = el("dl");
  for (const [key, label, hint] of FIELDS) {
    const row = el("div", "f-" + key);
    const dt = el("dt", null, label);
    if (hint) dt.title = hint;
    row.append(dt, el("dd", key));
    dl.append(row);
  }
  card.append(head, dl);
  return card;
}

function fillCard(card, b, units, now) {
  const set = (cls, text) => {
    const e = card.querySelector("." + cls);
    if (e.textContent !== text) e.textContent = text;
  };
  card.dataset.link = b.link;
  set("link", b.link);
  set("state", b.state === "-" ? "–" : b.state);
  const u = (k) => (units && units[k] && units[k] !== "device units" ? " " + units[k] : "");
  set("speed", num(b.speed, 1) + u("speed"));
  set("gradient", num(b.gradient, 1) + u("gradient"));
  set("cadence", b.cadence === null ? "–" : num(b.cadence, 0) + " steps/min");
  set("symmetry", b.symmetry === null ? "–" : num(b.symmetry, 1) + " %");
  set("abnormal", b.abnormal ? b.abnormal.kind + ", " + ago(b.abnormal.t, now) : "none");
  set("problems", String(b.problems));
}

// Records how long the newest value of each belt took to reach the page.
function noteLag(b) {
  if (b.rx && live.seen[b.name] !== b.rx) {
    live.seen[b.name] = b.rx;
    live.lags.push(Date.now() - b.rx * 1000);
    if (live.lags.length > 20000) live.lags.splice(0, 10000);
  }
}

function showBroker(msg) {
  const banner = document.getElementById("broker");
  if (!msg.broker) return;
  const ok = msg.broker_link === "connected";
  banner.hidden = ok;
  banner.textContent = ok ? "" : "Broker " + msg.broker + ": " + msg.broker_link + "; retrying";
}

function stream(url, onmessage) {
  const conn = document.getElementById("conn");
  const es = new EventSource(url);
  es.onopen = () => { conn.dataset.state = "live"; conn.textContent = "live"; };
  es.onerror = () => { conn.dataset.state = "lost"; conn.textContent = "server lost, retrying"; };
  es.onmessage = (e) => {
    if (!e.data) return;
    onmessage(JSON.parse(e.data));
    live.updates++;
  };
  return es;
}
