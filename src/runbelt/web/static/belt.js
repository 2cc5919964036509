"use strict";

const NAME = decodeURIComponent(location.pathname.split("/").pop());
const HISTORY = 900;
document.getElementById("title").textContent = NAME;
document.title = NAME + ": live view";

// Columns as the server sends them: speed [t, speed, gradient], steps [t, foot, duration, load], abnormal [t, kind].
const data = { belt: [[], [], []], steps: [[], [], [], []], abnormal: [[], []] };
let windowSeconds = 60;
let units = {};
let dirty = true;
let card = null;

function unit(k) {
  return units[k] && units[k] !== "device units" ? units[k] : "";
}

function append(into, cols) {
  // Points already held (from the history the stream began with) are not added twice.
  const t = into[0], last = t.length ? t[t.length - 1] : -Infinity;
  let k = 0;
  while (k < cols[0].length && cols[0][k] <= last) k++;
  for (let i = 0; i < into.length; i++) for (let j = k; j < cols[i].length; j++) into[i].push(cols[i][j]);
}

function reset(h) {
  for (const cols of Object.values(data)) for (const c of cols) c.length = 0;
  append(data.belt, h.speed); append(data.steps, h.steps); append(data.abnormal, h.abnormal);
}

function trim(cols, now) {
  // Keep the longest window only; the arrays are in time order.
  let k = 0;
  const t = cols[0];
  while (k < t.length && t[k] < now - HISTORY) k++;
  if (k) for (const c of cols) c.splice(0, k);
}

function from(t, since) {
  let lo = 0, hi = t.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (t[mid] < since) lo = mid + 1; else hi = mid; }
  return lo;
}

function markAbnormal(u) {
  // Abnormal-gait events as vertical lines across every chart.
  const ctx = u.ctx, top = u.bbox.top, height = u.bbox.height;
  ctx.save();
  ctx.strokeStyle = "#d9480f";
  ctx.setLineDash([4, 3]);
  ctx.lineWidth = 1.5 * devicePixelRatio;
  for (const t of data.abnormal[0]) {
    const x = Math.round(u.valToPos(t, "x", true));
    if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) continue;
    ctx.beginPath(); ctx.moveTo(x, top); ctx.lineTo(x, top + height); ctx.stroke();
  }
  ctx.restore();
}

const LEFT = "#1971c2", RIGHT = "#2f9e44";

function chart(id, series, axes) {
  const box = document.getElementById(id);
  const opts = {
    width: box.clientWidth, height: 220,
    legend: { live: false },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: true } },
    series: [{}].concat(series),
    axes: axes,
    hooks: { draw: [markAbnormal] },
  };
  return new uPlot(opts, [[]].concat(series.map(() => [])), box);
}

let charts = null;

function build() {
  const sp = unit("speed"), gr = unit("gradient"), du = unit("step_duration"), lo = unit("step_load");
  document.getElementById("h-belt").textContent = "speed" + (sp ? " (" + sp + ")" : "") +
    " and gradient" + (gr ? " (" + gr + ")" : "");
  document.getElementById("h-duration").textContent = "step duration" + (du ? " (" + du + ")" : "");
  document.getElementById("h-load").textContent = "step load" + (lo ? " (" + lo + ")" : "");
  const foot = (label, colour) => ({ label: label, stroke: colour, width: 1.5, spanGaps: true,
    points: { show: true, size: 4, fill: colour } });
  charts = {
    belt: chart("c-belt", [
      { label: "speed", stroke: "#343a40", width: 2, scale: "speed" },
      { label: "gradient", stroke: "#ae3ec9", width: 1.5, scale: "gradient" },
    ], [{}, { scale: "speed" }, { scale: "gradient", side: 1, grid: { show: false } }]),
    duration: chart("c-duration", [foot("left", LEFT), foot("right", RIGHT)], [{}, {}]),
    load: chart("c-load", [foot("left", LEFT), foot("right", RIGHT)], [{}, {}]),
  };
}

function draw() {
  requestAnimationFrame(draw);
  if (!dirty || !charts) return;
  dirty = false;
  const now = Date.now() / 1000, since = now - windowSeconds;
  const b = data.belt, i = from(b[0], since);
  charts.belt.setData([b[0].slice(i), b[1].slice(i), b[2].slice(i)], false);
  const s = data.steps, j = from(s[0], since);
  const t = s[0].slice(j), foot = s[1].slice(j);
  const side = (col, f) => col.slice(j).map((v, k) => (foot[k] === f ? v : null));
  const scale = { min: since, max: now };
  charts.duration.setData([t, side(s[2], 0), side(s[2], 1)], false);
  charts.load.setData([t, side(s[3], 0), side(s[3], 1)], false);
  for (const c of Object.values(charts)) {
    c.setScale("x", scale);
  }
}

function showEvents() {
  const list = document.getElementById("events");
  const a = data.abnormal, shown = Math.min(a[0].length, 8);
  const items = [];
  for (let k = a[0].length - 1; k >= a[0].length - shown; k--) {
    const li = el("li");
    li.append(el("time", null, new Date(a[0][k] * 1000).toLocaleTimeString()), el("span", null, a[1][k]));
    items.push(li);
  }
  if (!items.length) items.push(el("li", "dim", "none in the last quarter of an hour"));
  list.replaceChildren(...items);
}

for (const button of document.querySelectorAll("[data-window]")) {
  button.addEventListener("click", () => {
    windowSeconds = Number(button.dataset.window);
    for (const other of document.querySelectorAll("[data-window]")) {
      other.setAttribute("aria-pressed", String(other === button));
    }
    dirty = true;
  });
}

window.addEventListener("resize", () => {
  if (!charts) return;
  for (const [key, c] of Object.entries(charts)) {
    c.setSize({ width: document.getElementById("c-" + key).clientWidth, height: 220 });
  }
});

requestAnimationFrame(draw);
stream("/stream?belt=" + encodeURIComponent(NAME), (msg) => {
  if (msg.type === "history" && msg.belt === NAME) {
    // The first message of every (re)connection: what the server holds replaces what we had.
    units = msg.units;
    reset(msg);
    if (!charts) build();
    showEvents();
    dirty = true;
  } else if (msg.type === "overview") {
    showBroker(msg);
    const b = msg.belts.find((x) => x.name === NAME);
    if (!b) return;
    if (!card) { card = makeCard(NAME, false); document.getElementById("card").append(card); }
    fillCard(card, b, b.units, msg.now);
    noteLag(b);
    dirty = true; // the window slides even while nothing comes
  } else if (msg.type === "points" && msg.belt === NAME) {
    append(data.belt, msg.speed); append(data.steps, msg.steps); append(data.abnormal, msg.abnormal);
    const now = msg.now;
    trim(data.belt, now); trim(data.steps, now); trim(data.abnormal, now);
    if (msg.abnormal[0].length) showEvents();
    dirty = true;
  }
});
