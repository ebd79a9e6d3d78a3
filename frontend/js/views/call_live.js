// Live broadcasts on screen. The host's dialog ("Go live"): a title, the camera's
// preview, the invite to copy and the viewers' count, and Stop. The viewer's dialog:
// a "wexmor-live:" link is checked by the engine ("live.join" with the invite text),
// and the broadcast it names plays in it until it ends or the dialog closes.
import { h, fill, openDialog, toast } from "../dom.js";
import { describeError, errorText } from "../errors.js";
import { field, errorLine } from "./widgets.js";
import { LiveHost, LiveWatch, LivePlayer } from "./live.js";

const SCHEME = /^wexmor-live:(\/\/)?/i;
const INVITE = "wxlive1:";

// The invite text a link carries: what follows the scheme, "wxlive1:" included.
export function inviteOfLink(link) {
  const rest = String(link).replace(SCHEME, "");
  return rest.toLowerCase().startsWith(INVITE) ? INVITE + rest.slice(INVITE.length) : INVITE + rest;
}

export const LIVE_SENTENCES = {
  tampered: "This live broadcast link is damaged or was changed. Ask the host for the link again.",
};

function copyButton(text) {
  return h("button", {
    class: "btn small", type: "button", "aria-label": "Copy live link",
    onclick: async () => {
      try { await navigator.clipboard.writeText(text); toast("Copied."); }
      catch { toast("Copying is not available here. Select the text and copy it.", "error"); }
    },
  }, "Copy");
}

// The picture of a broadcast: a canvas in a figure that counts the frames drawn.
function liveTile(label) {
  const canvas = h("canvas", { class: "call-video", width: 320, height: 240, "aria-label": label });
  const box = h("figure", { class: "live-tile" }, canvas);
  return { canvas, box };
}

// Routes the engine's "meet" events to the broadcast hosted here and the one watched.
export class LiveDesk {
  constructor(app) {
    this.app = app;
    this.host = null;
    this.watches = new Set();
  }
  onEvent(ev) {
    if (ev.type !== "meet") return;
    if (this.host) this.host.onEvent(ev);
    for (const w of this.watches) w.onEvent(ev);
  }
  goLive() { return new LiveHostPanel(this.app).open(); }
  // Ends a broadcast that a reloaded page hosted, and leaves one it watched; once
  // the engine runs.
  recover() {
    const request = (m, p) => this.app.actions.request(m, p);
    return Promise.all([LiveHost.recover({ request }), LiveWatch.recover({ request })]).catch(() => {});
  }
  watch(link) { return new LiveViewer(this.app).open(link); }
}

export class LiveHostPanel {
  constructor(app, { makeCapture, segmentMs } = {}) {
    this.app = app;
    this.session = new LiveHost({ request: (m, p) => app.actions.request(m, p), makeCapture, segmentMs });
  }

  open() {
    const desk = this.app.live;
    if (desk && desk.host && desk.host.state === "live") { toast("A broadcast is already going on.", "error"); return null; }
    const s = this.session;
    const title = h("input", { type: "text", maxlength: "120", autocomplete: "off", autofocus: true });
    const err = errorLine();
    const status = h("p", { class: "live-status", "data-live-host": "", "aria-live": "polite" });
    const preview = h("div", { class: "live-preview" });
    const inviteSlot = h("div", {});
    const start = h("button", { class: "btn primary", type: "button", onclick: () => this.start(title.value) }, "Start broadcast");
    const stop = h("button", { class: "btn danger", type: "button", hidden: true, onclick: () => s.stop() }, "Stop");
    const form = h("form", { class: "form", onsubmit: (e) => { e.preventDefault(); this.start(title.value); } },
      field("Title", title, "Whoever has the link sees the title."));
    this.ui = { title, err, status, preview, inviteSlot, start, stop, form };
    s.onNotice = (t) => { err.textContent = t; };
    s.onChange = () => this.render();
    this.dialog = openDialog({
      title: "Go live",
      body: h("div", { class: "live-host" }, form, preview, inviteSlot, status, err, h("div", { class: "live-actions" }, start, stop)),
      onClose: () => { s.stop(); if (desk && desk.host === s) desk.host = null; },
    });
    if (desk) desk.host = s;
    this.render();
    return this;
  }

  async start(titleText) {
    const { err, start } = this.ui;
    if (start.disabled) return;
    err.textContent = "";
    start.disabled = true;
    try { await this.session.start(titleText); }
    catch (x) { err.textContent = errorText(x) || String(x); }
    finally { start.disabled = false; }
  }

  render() {
    const s = this.session, { status, preview, inviteSlot, start, stop, form } = this.ui;
    const live = s.state === "live";
    form.hidden = live || s.state === "ended";
    start.hidden = live || s.state === "ended";
    stop.hidden = !live;
    if (live && s.capture && s.capture.preview && !preview.firstChild) {
      s.capture.preview.className = "call-video";
      preview.append(s.capture.preview);
    }
    if (!live) fill(preview);
    if (live && !inviteSlot.firstChild) {
      fill(inviteSlot,
        h("p", {}, "Share this link with those you want to watch. Anyone who has it can watch."),
        h("div", { class: "kv" }, h("span", { class: "k" }, "Link"),
          h("output", { class: "mono selectable", "aria-label": "Live link" }, s.invite), copyButton(s.invite)));
    }
    if (!live) fill(inviteSlot);
    status.dataset.state = s.state;
    const n = s.viewers.size;
    status.textContent = s.state === "starting" ? "Starting the broadcast…"
      : live ? `Live: “${s.title || "Untitled broadcast"}”. ${n === 0 ? "No one is watching yet." : n === 1 ? "1 viewer." : `${n} viewers.`}`
      : s.sentence || "";
  }
}

export class LiveViewer {
  constructor(app, { makePlayer } = {}) {
    this.app = app;
    this.makePlayer = makePlayer;
  }

  // Resolves with the joined broadcast's details, or null when the link was refused.
  async open(link) {
    const status = h("p", { "data-live-status": "" }, "Opening the broadcast…");
    const head = h("p", { class: "live-head" });
    const picture = h("div", { class: "live-picture" });
    let watch = null;
    const desk = this.app.live;
    openDialog({
      title: "Live broadcast", body: h("div", { class: "live-watch" }, head, picture, status),
      actions: [{ label: "Close", primary: true }],
      onClose: () => { if (watch) { watch.leave(); if (desk) desk.watches.delete(watch); } },
    });
    let joined;
    try {
      joined = await this.app.actions.request("live.join", { invite: inviteOfLink(link) });
    } catch (err) {
      const d = describeError(err);
      status.textContent = d && d.code === "BAD" ? LIVE_SENTENCES.tampered : (d ? d.text : String(err));
      return null;
    }
    const host = joined && typeof joined.host === "string" ? this.app.nameOf(joined.host) : "an unknown host";
    head.replaceChildren(h("strong", {}, (joined && joined.title) || "Untitled broadcast"), " — hosted by ", host);
    const tile = liveTile("The broadcast's picture");
    watch = new LiveWatch({
      request: (m, p) => this.app.actions.request(m, p),
      joined,
      self: this.app.store && this.app.store.info ? this.app.store.info.identity : "",
      makePlayer: this.makePlayer || (() => new LivePlayer({ tile, onNotice: (t) => { status.textContent = t; } })),
    });
    watch.onChange = () => {
      status.dataset.state = watch.state;
      if (watch.state === "playing") { if (!tile.box.isConnected) picture.append(tile.box); status.textContent = "Live"; }
      else if (watch.sentence) status.textContent = watch.sentence;
      if (watch.state === "ended") fill(picture);
    };
    if (desk) desk.watches.add(watch);
    try { await watch.start(); } catch (err) { status.textContent = errorText(err) || String(err); }
    return joined;
  }
}
