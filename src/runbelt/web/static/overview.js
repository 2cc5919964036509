"use strict";

const cards = new Map();

stream("/stream", (msg) => {
  if (msg.type !== "overview") return;
  showBroker(msg);
  const box = document.getElementById("belts");
  for (const b of msg.belts) {
    let card = cards.get(b.name);
    if (!card) {
      card = makeCard(b.name, true);
      cards.set(b.name, card);
      box.append(card);
    }
    fillCard(card, b, b.units, msg.now);
    noteLag(b);
  }
  document.getElementById("empty").hidden = msg.belts.length > 0;
  const dropped = document.getElementById("dropped");
  dropped.hidden = !msg.dropped_clients;
  dropped.textContent = msg.dropped_clients ?
    msg.dropped_clients + " browser stream(s) dropped for falling behind" : "";
});
