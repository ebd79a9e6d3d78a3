// The call screen: a panel over the app while a call rings, runs or has just ended.
// Incoming: accept or decline. Outgoing: cancel. Live: one tile per member, mute,
// camera off and hang up. Ended: the sentence that says why, and close.
import { h, fill, toast } from "../dom.js";
import { errorText } from "../errors.js";
import { CallSession } from "./call.js";
import { CallMedia } from "./call_media.js";

export class CallView {
  constructor(app, { makeMedia } = {}) {
    this.app = app;
    this.tiles = new Map();  // origin -> {box, canvas}
    this.notices = [];
    this.session = new CallSession({
      request: (method, params) => app.actions.request(method, params),
      self: () => (app.store.info && app.store.info.identity) || "",
      nameOf: (id) => app.nameOf(id),
      makeMedia: makeMedia || ((o) => new CallMedia({ ...o, tile: (origin) => this.memberTile(origin) })),
    });
    this.session.onChange = () => this.render();
    this.session.onNotice = (text) => { if (!this.notices.includes(text)) this.notices.push(text); this.render(); };
    this.el = h("section", { class: "call-panel", "aria-label": "Call", "aria-live": "polite", hidden: true });
    this.stage = h("div", { class: "call-tiles" });
  }

  // Starts a call with a contact, or with several (a group's other members); a video
  // call unless video is false.
  async call(peer, { video = true } = {}) {
    this.notices = [];
    this.tiles.clear();
    fill(this.stage);
    try { await this.session.call(peer, { video }); } catch (err) { toast(errorText(err) || String(err), "error"); }
  }

  onEvent(ev) {
    if (ev.type !== "meet") return;
    const before = this.session.state;
    this.session.onEvent(ev).then(() => {
      if (before !== "incoming" && this.session.state === "incoming") {
        this.notices = [];
        this.tiles.clear();
        fill(this.stage);
        if (!document.hasFocus()) this.app.actions.notify(this.app.nameOf(ev.peer), "Incoming call");
      }
    });
  }

  // One tile per member in the meeting, made as it joins (so one with its camera off
  // shows too) and taken away as it leaves.
  syncTiles() {
    const r = this.session.roster;
    const want = new Set(r ? Array.from(r.members.values(), (m) => m.origin) : []);
    for (const origin of want) this.tile(origin);
    for (const [origin, t] of this.tiles) {
      if (!want.has(origin)) { t.box.remove(); this.tiles.delete(origin); }
    }
    this.stage.classList.toggle("many", this.tiles.size > 2);
  }

  // A member's tile for its media; none for an origin that left (its last packets
  // may still come) or never joined.
  memberTile(origin) {
    const r = this.session.roster;
    if (!r || ![...r.members.values()].some((m) => m.origin === origin)) return null;
    return this.tile(origin);
  }

  // The tile of a member, made at its join.
  tile(origin) {
    let t = this.tiles.get(origin);
    if (!t) {
      const canvas = h("canvas", { class: "call-video", width: 320, height: 240, "data-origin": origin });
      const name = this.nameOfOrigin(origin);
      const box = h("figure", { class: "call-tile", "data-origin": origin }, canvas, h("figcaption", {}, name));
      t = { box, canvas, frames: 0 };
      this.tiles.set(origin, t);
      this.stage.append(box);
    }
    return t;
  }

  nameOfOrigin(origin) {
    for (const [id] of this.session.roster ? this.session.roster.members : []) {
      if (id.startsWith(origin)) return this.app.nameOf(id);
    }
    return this.app.nameOf(this.session.peer || origin);
  }

  button(label, onclick, cls = "btn", attrs = {}) {
    return h("button", { class: cls, type: "button", onclick, ...attrs }, label);
  }

  render() {
    const s = this.session;
    this.el.dataset.state = s.state;
    if (s.state === "idle") { this.el.hidden = true; fill(this.el); return; }
    this.el.hidden = false;
    const who = s.title;
    if (s.state === "live") this.syncTiles();
    const status = h("p", { class: "call-status", "data-call-status": "" }, s.sentence);
    const notes = this.notices.map((t) => h("p", { class: "call-notice", role: "status" }, t));
    let actions;
    switch (s.state) {
      case "incoming":
        actions = [this.button("Accept", () => s.accept(), "btn primary", { "data-call": "accept" }),
                   this.button("Decline", () => s.decline(), "btn danger", { "data-call": "decline" })];
        break;
      case "outgoing": case "joining":
        actions = [this.button("Cancel", () => s.hangUp("Call cancelled."), "btn danger", { "data-call": "hangup" })];
        break;
      case "live":
        actions = [
          this.button(s.muted ? "Unmute" : "Mute", () => s.setMuted(!s.muted), "btn", { "data-call": "mute", "aria-pressed": String(s.muted) }),
          this.button(s.cameraOff ? "Camera on" : "Camera off", () => s.setCameraOff(!s.cameraOff), "btn",
                      { "data-call": "camera", "aria-pressed": String(s.cameraOff) }),
          this.button("Hang up", () => s.hangUp(), "btn danger", { "data-call": "hangup" })];
        break;
      default:
        actions = [this.button("Close", () => { this.tiles.clear(); fill(this.stage); s.dismiss(); }, "btn", { "data-call": "close" })];
    }
    const own = s.media && s.media.preview && s.state === "live"
      ? h("figure", { class: "call-tile own" }, s.media.preview, h("figcaption", {}, "You")) : null;
    if (own) s.media.preview.classList.add("call-video");
    fill(this.el, h("h2", { class: "call-title" }, who), status, ...notes,
         s.state === "live" ? this.stage : null, own, h("div", { class: "call-actions" }, ...actions));
  }
}
