// Engine and shell work of nearby mode: the switch and its status, nearby messages
// (which the engine does not keep: the page keeps them in its metadata space), event
// rooms, nearby file drops carried over mesh links, presence tags and SOS.
// Push-to-talk is in ptt.js. Everything goes through the allow-listed engine requests
// and the shell's path guard.
import * as shell from "./shell.js";
import { safeFileName } from "./body.js";
import { bodies } from "./rich.js";
import { readRecord, chunkRecord, presenceRecord, sosMessage, sosOfBody, readNearby, NEARBY_KEPT } from "./mesh.js";

export const STATUS_EVERY_MS = 3000;
export const CHUNK = 32768;
const nearbyKey = (conv) => "fe.nearby." + conv;
const RETRY_MS = [20, 50, 100, 200, 400];  // waits while a link's queue is full
const LINK_CHECK_MS = 2000;                // how often a wait looks whether the link is still there
const EARLY_KEPT = 256;                    // receipts kept for sends not answered yet
const MIME = { pdf: "application/pdf", png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif",
               txt: "text/plain", zip: "application/zip", mp3: "audio/mpeg", mp4: "video/mp4", webp: "image/webp" };
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

export class OfflineActions {
  constructor(actions, store) {
    this.actions = actions;
    this.store = store;
    this.saving = new Map();   // conv -> the last save of its nearby list, saves run in turn
    this.loading = new Map();  // conv -> the load of its nearby list
    this.recv = new Map();     // incoming drop id -> the chain of its chunk writes
    this.cancelled = new Set();
    this.early = new Set();    // ids of receipts that came before the answer of their send
    this.relayWanted = true;   // the user's "carry for others"; the duty plan may hold it off
    this.presenceTimer = null;
    this.onAsk = null;         // fn(drop): an incoming offer to put to the user
  }

  request(method, params = {}) { return this.actions.request(method, params); }

  // ---- the switch and its status ----
  async refreshStatus() {
    const [status, allowed] = await Promise.all([this.request("offline.status"), this.request("offline.allowed").catch(() => null)]);
    const on = !!(status && status.on);
    this.store.setOffline({ on, status: on ? status : null, ...(on ? { relay: status.relay !== false } : {}),
                            ...(allowed ? { allowed: allowed.ok !== false } : {}) });
    this.presence(on);
    return status;
  }

  async start() {
    await this.request("offline.start", { relay: this.relayWanted });
    await this.refreshStatus();
    await this.applyDuty().catch(() => {});
  }

  async stop() {
    await this.request("offline.stop");
    this.store.setOffline({ on: false, status: null });
    this.presence(false);
  }

  async setRelay(on) {
    this.relayWanted = on;
    const a = await this.request("offline.setRelay", { on });
    this.store.setOffline({ relay: a.relay !== false });
  }

  // The duty plan for the battery and whether the page is in view: while it says not
  // to carry for others, relaying is off whatever the switch says.
  async applyDuty(foreground = typeof document === "undefined" || document.visibilityState !== "hidden") {
    if (!this.store.offline.on) return;
    const plan = await this.request("event.duty", { foreground });
    const on = this.relayWanted && plan.carryForOthers !== false;
    if (on !== this.store.offline.relay) {
      const a = await this.request("offline.setRelay", { on });
      this.store.setOffline({ relay: a.relay !== false });
    }
  }

  // Nearby consent for a contact, as on "directConsentNeeded" with "nearby".
  async allowNearby(identity, once) {
    await this.actions.consent(identity, true, once, true);
    await this.refreshStatus();
  }

  // ---- nearby messages ----
  loadNearby(conv) {
    if (this.store.conv(conv).nearbyLoaded) return Promise.resolve();
    if (!this.loading.has(conv)) {
      this.loading.set(conv, this.request("meta.get", { key: nearbyKey(conv) })
        .then((a) => this.store.nearbyLoaded(conv, readNearby(a && a.value)))
        .catch(() => { this.loading.delete(conv); }));
    }
    return this.loading.get(conv);
  }

  // Writes a conversation's list once its earlier writes are done, so the last one wins.
  saveNearby(conv) {
    const run = () => this.request("meta.put", {
      key: nearbyKey(conv),
      value: JSON.stringify(this.store.conv(conv).nearby.slice(-NEARBY_KEPT).map(({ id, author, mine, ts, body, hops, state }) =>
        ({ id, author, mine, ts, body, hops, state }))),
    });
    const next = (this.saving.get(conv) || Promise.resolve()).then(run, run);
    this.saving.set(conv, next.catch(() => {}));
    return next;
  }

  // Sends a text over the mesh: to a contact ("peer"), a group or an event room.
  async sendNearby(conv, text, peer, body = bodies.text(text)) {
    await this.loadNearby(conv);
    const params = { conv, body };
    if (peer) params.peer = peer;
    const a = await this.request("offline.send", params);
    const me = this.store.info ? this.store.info.identity : "";
    const state = this.early.delete(a.id) ? "delivered" : "sent";
    this.store.nearbyAdd(conv, { id: a.id, author: me, mine: true, ts: Date.now(), body, hops: 0, state });
    await this.saveNearby(conv);
    return a;
  }

  async onMessage(ev) {
    if (!/^[0-9a-f]{32}$/.test(ev.conv) || !/^[0-9a-f]{32}$/.test(ev.id) || !/^[0-9a-f]{64}$/.test(ev.from)) return;
    await this.loadNearby(ev.conv);
    const ts = Date.now() - (Number.isInteger(ev.latencyMs) && ev.latencyMs > 0 ? ev.latencyMs : 0);
    const body = typeof ev.body === "string" ? ev.body : "";
    const added = this.store.nearbyAdd(ev.conv, { id: ev.id, author: ev.from, mine: this.store.isOwn(ev.from), ts, body,
                                                  hops: Number.isInteger(ev.hops) && ev.hops >= 0 ? ev.hops : 0, state: "" });
    if (!added) return;
    const sos = sosOfBody(body);
    // One SOS goes to every room and group its sender is in: shown once however many carried it.
    const again = sos && this.store.offline.sos.some((s) => s.from === ev.from && s.time === sos.time);
    if (sos && !again && !this.store.isOwn(ev.from) && this.store.sosReceived({ ...sos, id: ev.id, from: ev.from, conv: ev.conv }) &&
        typeof document !== "undefined" && !document.hasFocus())
      this.actions.notify("SOS nearby", sos.note || "Someone nearby needs help.");
    await this.saveNearby(ev.conv);
  }

  async onReceipt(ev) {
    const conv = this.store.nearbyDelivered(ev.id);
    if (conv) return this.saveNearby(conv);
    // Over one link the receipt can come back before the send's own answer.
    if (typeof ev.id !== "string" || !/^[0-9a-f]{32}$/.test(ev.id)) return;
    if (this.early.size >= EARLY_KEPT) this.early.delete(this.early.values().next().value);
    this.early.add(ev.id);
  }

  // ---- event rooms ----
  async createRoom(name, hours) {
    const a = await this.request("event.room.create", { name, hours });
    await this.request("offline.refresh").catch(() => {});  // serve the room at once when nearby mode is on
    return a;
  }
  async joinRoom(qr) {
    const a = await this.request("event.room.join", { qr: String(qr).trim() });
    await this.request("offline.refresh").catch(() => {});
    return a;
  }
  async rooms() {
    const list = await this.request("event.room.list");
    return Array.isArray(list) ? list : [];
  }

  // ---- SOS ----
  // Builds the SOS and sends it to every room and group held here; gives how many it went to.
  async sos({ lat, lon, acc, note }) {
    const params = { note: note || "" };
    if (Number.isFinite(lat) && Number.isFinite(lon)) Object.assign(params, { lat, lon });
    if (Number.isInteger(acc) && acc >= 0) params.acc = acc;
    const a = await this.request("event.sos", params);
    const body = sosMessage(a.body);
    const rooms = await this.rooms().catch(() => []);
    const convs = [...rooms.map((r) => r.id), ...[...this.store.groups.values()].filter((g) => !g.left).map((g) => g.id)];
    let n = 0;
    for (const conv of convs) {
      try {
        const sent = await this.request("offline.send", { conv, body, ttlS: a.ttlS });
        const me = this.store.info ? this.store.info.identity : "";
        await this.loadNearby(conv);
        this.store.nearbyAdd(conv, { id: sent.id, author: me, mine: true, ts: Date.now(), body, hops: 0, state: "sent" });
        await this.saveNearby(conv);
        n++;
      } catch { /* a scope without a key is skipped; the others still get it */ }
    }
    return n;
  }

  // ---- presence ----
  // While nearby mode is on, the own tags go to every link once an epoch.
  presence(on) {
    if (!on) { clearTimeout(this.presenceTimer); this.presenceTimer = null; return; }
    if (this.presenceTimer) return;
    const tick = async () => {
      let epoch = 120000;
      try {
        const a = await this.request("event.presence.tags");
        if (a && Number.isInteger(a.epochMs) && a.epochMs > 0) epoch = a.epochMs;
        const tags = ((a && a.tags) || []).filter((t) => /^[0-9a-f]{12}$/.test(t));
        if (tags.length) await this.request("offline.drop.send", { hex: presenceRecord(tags) });
      } catch { /* tried again next epoch */ }
      if (this.presenceTimer) this.presenceTimer = setTimeout(tick, epoch);
    };
    this.presenceTimer = setTimeout(tick, 0);
  }

  async heard(tags) {
    for (const tag of tags) {
      const a = await this.request("event.presence.heard", { tag }).catch(() => null);
      if (a && typeof a.contact === "string") this.store.heardNear(a.contact);
    }
  }

  // ---- records from links ----
  async onDrop(ev) {
    const r = readRecord(ev.hex);
    if (!r || !Number.isInteger(ev.link)) return;
    switch (r.kind) {
      case "offer": return this.incoming(r, ev);
      case "accept": return this.accepted(r, ev);
      case "chunk": return this.chunkIn(r);
      case "presence": return this.heard(r.tags);
      default: return undefined;
    }
  }

  // Sends one record on a link, waiting while its queue is full; fails when the link
  // is gone.
  async toLink(hex, link) {
    let checked = Date.now();
    for (let attempt = 0; ; attempt++) {
      const a = await this.request("offline.drop.send", { hex, link });
      if (a && a.links > 0) return;
      if (Date.now() - checked >= LINK_CHECK_MS || attempt === 0) {
        checked = Date.now();
        const st = await this.request("offline.status");
        if (!st || !st.on || !(st.links || []).some((l) => l.id === link)) throw "LINK_LOST: the nearby link was lost";
      }
      await pause(RETRY_MS[Math.min(attempt, RETRY_MS.length - 1)]);
    }
  }

  // ---- sending a drop ----
  // Offers a picked file on a link; gives the drop, or null when nothing was picked.
  async offerDrop(link) {
    const paths = await shell.invoke("pick_files");
    const path = paths && paths[0];
    if (!path) return null;
    const fileName = safeFileName(path.split(/[/\\]/).pop());
    const ext = (fileName.match(/\.([a-z0-9]+)$/i) || [, ""])[1].toLowerCase();
    const o = await this.request("event.drop.offer", { path, fileName, name: (this.store.info && this.store.info.name) || "Wexmor",
                                                       mime: MIME[ext] || "application/octet-stream" });
    this.store.dropUpdate(o.id, { dir: "out", name: fileName, chunks: o.chunks, link, state: "offered", done: 0 });
    try { await this.toLink(o.offer, link); }
    catch (err) { this.store.dropUpdate(o.id, { state: "failed", error: err }); throw err; }
    return this.store.offline.drops.get(o.id);
  }

  async accepted(r, ev) {
    const d = this.store.offline.drops.get(r.id);
    if (!d || d.dir !== "out" || d.state !== "offered" || d.link !== ev.link) return;
    let a;
    try { a = await this.request("event.drop.accepted", { id: r.id, accept: r.hex }); }
    catch (err) { this.store.dropUpdate(r.id, { state: "failed", error: err }); return; }
    this.store.dropUpdate(r.id, { state: "sending", code: a.code });
    try {
      for (let i = 0; i < d.chunks; i++) {
        if (this.cancelled.has(r.id)) return;
        const c = await this.request("event.drop.chunk", { id: r.id, i });
        await this.toLink(chunkRecord(r.id, c.data), d.link);
        this.store.dropUpdate(r.id, { done: i + 1 });
      }
      this.store.dropUpdate(r.id, { state: "done" });
    } catch (err) { this.store.dropUpdate(r.id, { state: "failed", error: err }); }
  }

  async cancelDrop(id) {
    this.cancelled.add(id);
    await this.request("event.drop.cancel", { id });
    this.store.dropUpdate(id, { state: "cancelled" });
  }

  // ---- receiving a drop ----
  async incoming(r, ev) {
    if (!/^[0-9a-f]{64}$/.test(ev.linkKey)) return;
    const a = await this.request("event.drop.incoming", { offer: r.hex, link: ev.linkKey }).catch(() => null);
    if (!a || a.verdict !== "ask" || !a.offer) return;
    const o = a.offer;
    const d = this.store.dropUpdate(o.id, { dir: "in", from: String(o.from || ""), name: String(o.fileName || "file"),
                                            mime: String(o.mime || ""), size: Number(o.size) || 0, link: ev.link,
                                            chunks: Math.ceil((Number(o.size) || 0) / CHUNK), done: 0, state: "ask" });
    if (this.onAsk) this.onAsk(d);
  }

  // The user accepted: where to save, then the accept record back on the offer's link.
  // Gives the code, or null when no place was chosen (which declines).
  async acceptDrop(id) {
    const d = this.store.offline.drops.get(id);
    if (!d || d.state !== "ask") return null;
    const dest = await shell.invoke("save_path", { name: safeFileName(d.name) });
    if (!dest) { await this.declineDrop(id); return null; }
    let a;
    try { a = await this.request("event.drop.accept", { id }); }
    catch (err) { this.store.dropUpdate(id, { state: "failed", error: err }); throw err; }
    this.store.dropUpdate(id, { state: "receiving", code: a.code, dest });
    try { await this.toLink(a.accept, d.link); }
    catch (err) { this.store.dropUpdate(id, { state: "failed", error: err }); throw err; }
    return a.code;
  }

  async declineDrop(id) {
    this.store.dropUpdate(id, { state: "declined" });
    await this.request("event.drop.decline", { id });
  }

  chunkIn(r) {
    const d = this.store.offline.drops.get(r.id);
    if (!d || d.dir !== "in" || d.state !== "receiving") return undefined;
    const run = async () => {
      const now = this.store.offline.drops.get(r.id);
      if (!now || now.state !== "receiving") return;
      try {
        const a = await this.request("event.drop.recv", { id: r.id, dest: now.dest, data: r.data });
        this.store.dropUpdate(r.id, { done: Math.min(now.chunks, (this.store.offline.drops.get(r.id).done || 0) + 1),
                                      ...(a.done ? { state: "done", done: now.chunks } : {}) });
      } catch (err) { this.store.dropUpdate(r.id, { state: "failed", error: err }); }
    };
    const next = (this.recv.get(r.id) || Promise.resolve()).then(run);
    this.recv.set(r.id, next);
    return next;
  }
}
