// The Nearby screen: the nearby mode switch and what it sees (links, contacts near,
// bundles held, carrying for others), nearby consent when IP protection hides this
// device, SOS, event rooms with their chat, and file drops to a device nearby.
import { h, fill, toast, openDialog, timeText, shortId } from "../dom.js";
import { errorText } from "../errors.js";
import { formatSize } from "../body.js";
import { STATUS_EVERY_MS } from "../offline.js";
import { ConversationView } from "./conversation.js";
import { field, errorLine, busy } from "./widgets.js";

const HOURS = [1, 2, 4, 8, 12, 24, 48, 72];
const DROP_STATE = {
  offered: "Waiting for the other side to accept", ask: "Waiting for your answer", sending: "Sending",
  receiving: "Receiving", done: "Done", declined: "Declined", cancelled: "Cancelled", failed: "Failed",
};

function section(title, ...children) {
  const id = "nb-" + title.toLowerCase().replace(/\W+/g, "-");
  return h("section", { class: "settings-section", "aria-labelledby": id }, h("h2", { id }, title), ...children);
}

function checkRow(id, label, hint, onchange) {
  const input = h("input", { type: "checkbox", id, "aria-describedby": hint ? id + "-x" : null });
  input.addEventListener("change", () => onchange(input));
  return { input, el: h("div", {}, h("div", { class: "check" }, input, h("label", { for: id }, label)),
                       hint ? h("p", { class: "muted small hint", id: id + "-x" }, hint) : null) };
}

// The IP of an address text ("10.0.0.2:47900", "[::ffff:10.0.0.2]:47900", "[fe80::1%2]:5"):
// a link and a contact's beacon name the same device on different ports.
export function hostOf(addr) {
  const t = String(addr || "");
  const close = t.indexOf("]");
  // "[v6]:port", "v4:port", or a bare address
  const ip = t.startsWith("[") ? t.slice(1, close < 0 ? t.length : close)
    : t.includes(":") && t.indexOf(":") === t.lastIndexOf(":") ? t.slice(0, t.indexOf(":")) : t;
  return ip.replace(/^::ffff:(?=\d+\.)/i, "").toLowerCase();
}

export function timeLeft(expiresS, nowMs = Date.now()) {
  const s = Math.max(0, Math.floor(expiresS - nowMs / 1000));
  if (s < 60) return "less than a minute left";
  const hours = Math.floor(s / 3600), mins = Math.floor((s % 3600) / 60);
  return hours ? `${hours} h ${mins} min left` : `${mins} min left`;
}

export function sosText(app, s) {
  const where = s.lat || s.lon ? `at ${s.lat.toFixed(5)}, ${s.lon.toFixed(5)}${s.acc ? ` (within ${s.acc} m)` : ""}` : "position not given";
  return `SOS from ${app.nameOf(s.from)}, ${timeText(s.time)}, ${where}${s.note ? `: ${s.note}` : ""}`;
}

export class NearbyView {
  constructor(app) {
    this.app = app;
    const off = () => app.offline;
    this.mode = checkRow("nearby-on", "Nearby mode", "Reach people close by without the internet, over the local network. Messages hop from device to device.",
      (i) => this.toggle(i));
    this.relay = checkRow("nearby-relay", "Carry messages for others", "Other people's sealed messages may travel through this computer; it cannot read them.",
      async (i) => { const want = i.checked; try { await off().setRelay(want); } catch (err) { i.checked = !want; toast(errorText(err), "error"); } });
    this.statusEl = h("div", { class: "nearby-status" });
    this.consentEl = h("div", {});
    this.nearEl = h("ul", { class: "plain-list", "aria-label": "People near" });
    this.sosBtn = h("button", { class: "btn danger", type: "button", onclick: () => this.sosDialog() }, "Send SOS…");
    this.roomName = h("input", { type: "text", maxlength: "60", placeholder: "Summer fair" });
    this.roomHours = h("select", {}, HOURS.map((n) => h("option", { value: String(n), selected: n === 12 }, n === 1 ? "1 hour" : `${n} hours`)));
    this.joinText = h("input", { type: "text", placeholder: "wexmor-event:1:…", spellcheck: "false" });
    this.roomErr = errorLine();
    this.roomsEl = h("ul", { class: "plain-list", "aria-label": "Event rooms" });
    this.roomChat = h("div", { class: "room-chat" });
    this.dropBtn = h("button", { class: "btn", type: "button", onclick: () => this.sendDrop() }, "Send a file nearby…");
    this.dropLink = h("select", { "data-drop-link": "" });
    this.dropsEl = h("ul", { class: "plain-list", "aria-label": "Nearby file drops" });
    this.el = h("div", { class: "page nearby" },
      h("header", { class: "page-head" }, h("h1", {}, "Nearby")),
      section("Nearby mode", this.mode.el, this.statusEl, this.relay.el, this.consentEl),
      section("Who is near", this.nearEl),
      section("SOS", h("p", { class: "muted" }, "Ask everyone in your event rooms and groups for help, with your position if you give it."), this.sosBtn),
      section("Event rooms",
        h("p", { class: "muted" }, "A room for everyone at the same place, for a few hours. Whoever has its code can read and write."),
        h("form", { class: "row", onsubmit: (e) => { e.preventDefault(); this.createRoom(); } },
          field("Room name", this.roomName), field("Open for", this.roomHours),
          h("button", { class: "btn primary", type: "submit" }, "Create room")),
        h("form", { class: "row", onsubmit: (e) => { e.preventDefault(); this.joinRoom(this.joinText.value); } },
          field("Room code", this.joinText),
          h("button", { class: "btn", type: "submit" }, "Join"),
          h("button", { class: "btn", type: "button", onclick: () => this.joinFromPicture() }, "From a picture…")),
        this.roomErr, this.roomsEl, this.roomChat),
      section("Nearby file drop",
        h("p", { class: "muted" }, "Send a file to a device nearby. Both screens show the same code: compare it before you trust the file."),
        h("div", { class: "row" }, field("Send to", this.dropLink), this.dropBtn), this.dropsEl));
  }

  get shown() { return this.app.screen === "nearby" && this.el.isConnected; }

  show() {
    this.poll();
    this.loadRooms();
  }

  // The status every few seconds while the screen is shown.
  async poll() {
    clearTimeout(this.timer);
    if (!this.shown) return;
    try { await this.app.offline.refreshStatus(); } catch (err) { this.statusEl.textContent = errorText(err); }
    this.timer = setTimeout(() => this.poll(), STATUS_EVERY_MS);
  }

  async toggle(input) {
    const want = input.checked;
    busy(input, true);
    try { await (want ? this.app.offline.start() : this.app.offline.stop()); }
    catch (err) { input.checked = !want; toast(errorText(err), "error"); }
    busy(input, false);
  }

  update() {
    const app = this.app, o = app.store.offline, st = o.status;
    this.mode.input.checked = o.on;
    this.relay.input.checked = o.relay;
    this.relay.input.disabled = !o.on;
    const key = JSON.stringify([o.on, st && st.links, st && st.held, st && st.heldBytes, st && st.nearbyContacts]);
    if (key !== this.statusKey) {
      this.statusKey = key;
      fill(this.statusEl, !o.on ? h("p", { class: "muted" }, "Nearby mode is off.") : [
        h("p", {}, `${st.links.length ? `${st.links.length} link${st.links.length === 1 ? "" : "s"}` : "No links yet"} · ` +
                   `${st.held} message${st.held === 1 ? "" : "s"} held (${formatSize(st.heldBytes || 0)})`),
        st.links.length ? h("ul", { class: "plain-list small", "aria-label": "Links" },
          st.links.map((l) => h("li", {}, `${l.addr} (${l.via})`))) : null]);
      fill(this.dropLink, (st ? st.links : []).map((l) => h("option", { value: String(l.id) }, this.linkName(l))));
      this.dropBtn.disabled = !(st && st.links.length);
    }
    this.renderConsent(o);
    this.renderNear(o);
    this.renderDrops(o);
    if (this.room) this.room.update();
  }

  linkName(l) {
    const c = (this.app.store.offline.status?.nearbyContacts || []).find((n) => hostOf(n.addr) === hostOf(l.addr));
    return c ? `${this.app.nameOf(c.identity)} (${l.addr})` : l.addr;
  }

  // IP protection hides this device from everyone until a contact is allowed nearby.
  renderConsent(o) {
    const key = o.allowed ? "" : [...this.app.store.contacts.keys()].join();
    if (key === this.consentKey) return;
    this.consentKey = key;
    if (o.allowed) { fill(this.consentEl); return; }
    const people = [...this.app.store.contacts.values()].filter((c) => !c.request && !c.blocked && !c.revoked);
    const pick = h("select", {}, people.map((c) => h("option", { value: c.identity }, c.name || shortId(c.identity))));
    const allow = (once) => async () => {
      try { await this.app.offline.allowNearby(pick.value, once); toast("Allowed nearby."); }
      catch (err) { toast(errorText(err), "error"); }
    };
    fill(this.consentEl, h("div", { class: "banner warn", "data-consent": "" },
      h("p", {}, "IP protection hides this device from everyone nearby. Allow a contact to reach you on the nearby network, " +
                 "and they will see your local address."),
      people.length ? h("div", { class: "row tight" }, field("Contact", pick),
        h("button", { class: "btn small", type: "button", onclick: allow(true) }, "Allow once"),
        h("button", { class: "btn small primary", type: "button", onclick: allow(false) }, "Always allow")) : null));
  }

  // Near: the contacts the status lists now, and those whose presence tags were heard.
  renderNear(o) {
    const rows = new Map();
    for (const c of (o.status && o.status.nearbyContacts) || []) rows.set(c.identity, "on the local network");
    const cutoff = Date.now() - 5 * 60000;
    for (const [id, at] of o.heard) if (at >= cutoff && !rows.has(id)) rows.set(id, `heard ${timeText(at)}`);
    const key = JSON.stringify([...rows]);
    if (key === this.nearKey) return;
    this.nearKey = key;
    fill(this.nearEl, rows.size ? [...rows].map(([id, how]) => h("li", {}, h("span", { class: "strong" }, this.app.nameOf(id)), ` · near, ${how}`))
                                : h("li", { class: "muted" }, o.on ? "Nobody you know is near yet." : "Switch nearby mode on to see who is near."));
  }

  renderDrops(o) {
    const list = [...o.drops.values()].filter((d) => d.state !== "ask");
    const key = JSON.stringify(list.map((d) => [d.id, d.state, d.done, d.code]));
    if (key === this.dropsKey) return;
    this.dropsKey = key;
    fill(this.dropsEl, list.map((d) => {
      const pct = d.chunks ? Math.round((d.done || 0) / d.chunks * 100) : 0;
      const moving = d.state === "sending" || d.state === "receiving";
      return h("li", { class: "drop-row", "data-drop": d.id },
        h("p", {}, h("span", { class: "strong" }, d.name), ` · ${d.dir === "out" ? "to a device nearby" : `from ${d.from}`} · ${DROP_STATE[d.state] || d.state}`),
        d.code ? h("p", {}, "Code: ", h("span", { class: "mono strong", "data-code": "" }, d.code)) : null,
        moving || d.state === "done" ? h("div", { class: "progress", role: "progressbar", "aria-label": (d.dir === "out" ? "Sending " : "Receiving ") + d.name,
          "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(pct) }, h("div", { class: "bar", style: `width:${pct}%` })) : null,
        d.state === "failed" && d.error ? h("p", { class: "form-error" }, errorText(d.error)) : null,
        d.dir === "out" && (d.state === "offered" || d.state === "sending")
          ? h("button", { class: "btn small", type: "button", onclick: () => this.app.offline.cancelDrop(d.id).catch((e) => toast(errorText(e), "error")) },
              "Cancel " + d.name) : null);
    }));
  }

  async sendDrop() {
    const link = Number(this.dropLink.value);
    if (!Number.isInteger(link) || this.dropBtn.disabled) return;
    try { await this.app.offline.offerDrop(link); }
    catch (err) { const t = errorText(err); if (t) toast(t, "error"); }
  }

  // ---- rooms ----
  async loadRooms() {
    let rooms;
    try { rooms = await this.app.offline.rooms(); } catch (err) { this.roomErr.textContent = errorText(err); return; }
    fill(this.roomsEl, rooms.map((r) => h("li", { class: "row tight", "data-room": r.id },
      h("span", { class: "strong" }, r.name || "Event room"), h("span", { class: "muted small" }, timeLeft(r.expires)),
      h("button", { class: "btn small", type: "button", onclick: () => this.openRoom(r) }, "Open " + (r.name || "room")),
      h("button", { class: "btn small", type: "button", onclick: () => this.showCode(r.name, r.qr) }, "Show code of " + (r.name || "room")))));
  }

  async createRoom() {
    const name = this.roomName.value.trim();
    this.roomErr.textContent = "";
    if (!name) { this.roomErr.textContent = "Give the room a name."; return; }
    try {
      const a = await this.app.offline.createRoom(name, Number(this.roomHours.value));
      this.roomName.value = "";
      await this.loadRooms();
      this.showCode(name, a.qr);
    } catch (err) { this.roomErr.textContent = errorText(err); }
  }

  async joinRoom(text) {
    this.roomErr.textContent = "";
    if (!String(text || "").trim()) { this.roomErr.textContent = "Paste a room code first."; return; }
    try {
      const a = await this.app.offline.joinRoom(text);
      this.joinText.value = "";
      toast(`You joined ${a.name || "the room"}.`);
      await this.loadRooms();
      this.openRoom(a);
    } catch (err) { this.roomErr.textContent = errorText(err); }
  }

  async joinFromPicture() {
    try {
      const text = await this.app.actions.qrFromPicture();
      if (text === undefined) return;
      if (text === null) { this.roomErr.textContent = "No code was found in this picture."; return; }
      await this.joinRoom(text);
    } catch (err) { this.roomErr.textContent = errorText(err); }
  }

  async showCode(name, qr) {
    const img = h("img", { class: "qr", alt: "QR code of the room " + name });
    const text = h("input", { type: "text", readonly: true, value: qr, "aria-label": "Room code", class: "mono" });
    openDialog({
      title: name, body: [h("p", {}, "Others join by scanning this code or by pasting the text."), img, text],
      actions: [{ label: "Copy code", run: () => { text.select(); navigator.clipboard?.writeText(qr).catch(() => {}); toast("Copied."); return true; } },
                { label: "Done", primary: true }],
    });
    try { img.src = await this.app.actions.qrSvgUrl(qr); } catch { img.alt = "The QR code could not be drawn: use the text."; }
  }

  openRoom(r) {
    this.room = new ConversationView(this.app, { conv: r.id, room: { name: r.name || "Event room" } });
    fill(this.roomChat, this.room.el);
    this.room.start();
  }

  // ---- SOS ----
  // Sending takes more than one key press: the dialog opens on the position fields,
  // and the send button stays disabled until "I need help" is ticked.
  sosDialog() {
    const lat = h("input", { type: "text", inputmode: "decimal", autofocus: true });
    const lon = h("input", { type: "text", inputmode: "decimal" });
    const acc = h("input", { type: "text", inputmode: "numeric" });
    const note = h("textarea", { rows: "2", maxlength: "140" });
    const sure = h("input", { type: "checkbox", id: "sos-sure" });
    const err = errorLine();
    const d = openDialog({
      title: "Send an SOS",
      body: [h("p", {}, "Everyone in your event rooms and groups nearby sees it at the top of their screen for six hours."),
             h("div", { class: "row tight" }, field("Latitude (optional)", lat), field("Longitude (optional)", lon), field("Accuracy in metres", acc)),
             field("Note", note), h("div", { class: "check" }, sure, h("label", { for: "sos-sure" }, "I need help now")), err],
      actions: [{ label: "Cancel" }, { label: "Send SOS", destroy: true, run: async () => {
        if (!sure.checked) { err.textContent = "Tick “I need help now” first."; return true; }
        const num = (i) => (i.value.trim() === "" ? NaN : Number(i.value.replace(",", ".")));
        const p = { lat: num(lat), lon: num(lon), acc: Math.round(num(acc)), note: note.value.trim() };
        if (Number.isNaN(p.lat) !== Number.isNaN(p.lon) || Math.abs(p.lat) > 90 || Math.abs(p.lon) > 180) {
          err.textContent = "Give both latitude and longitude, or neither."; return true;
        }
        try {
          const n = await this.app.offline.sos(p);
          toast(n ? `SOS sent to ${n} ${n === 1 ? "chat" : "chats"} nearby.` : "The SOS reached no room or group. Join an event room first.",
                n ? "info" : "error");
        } catch (x) { err.textContent = errorText(x); return true; }
      } }],
    });
    const send = [...d.box.querySelectorAll(".dialog-actions button")].find((b) => b.textContent === "Send SOS");
    send.disabled = true;
    sure.addEventListener("change", () => { send.disabled = !sure.checked; });
  }
}
