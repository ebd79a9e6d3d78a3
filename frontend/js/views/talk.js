// The push-to-talk panel of a group's conversation: the channel to join, the button
// held (by pointer or Space) to talk, who talks now (announced), and the counters.
import { h, toast } from "../dom.js";
import { errorText } from "../errors.js";

// Frames come and go 50 times a second; the page's own counts are written out with
// every change of the panel (a turn's end among them) and otherwise at most this often.
const COUNTS_EVERY_MS = 250;

export class TalkPanel {
  constructor(view) {
    this.view = view;
    this.app = view.app;
    this.conv = view.conv;
    this.channel = h("input", { type: "text", id: "ptt-channel-" + this.conv, value: "umum", maxlength: "40", "aria-label": "Talk channel" });
    this.emergency = h("input", { type: "checkbox", id: "ptt-emergency-" + this.conv });
    this.emergencyRow = h("div", { class: "check", hidden: true }, this.emergency,
      h("label", { for: this.emergency.id }, "Emergency channel (goes before everyone else)"));
    this.joinBtn = h("button", { class: "btn small primary", type: "button", onclick: () => this.join() }, "Join");
    this.leaveBtn = h("button", { class: "btn small", type: "button", onclick: () => this.leave() }, "Leave channel");
    this.hold = h("button", { class: "btn hold", type: "button", "aria-describedby": "ptt-live-" + this.conv }, "Hold to talk");
    this.live = h("p", { class: "ptt-live", id: "ptt-live-" + this.conv, role: "status", "aria-live": "polite" });
    this.counters = h("p", { class: "muted small" });
    this.countTimer = null;
    this.bindHold();
    this.joined = h("div", { class: "ptt-joined" }, h("div", { class: "row tight" }, this.hold, this.leaveBtn), this.counters);
    this.el = h("section", { class: "ptt-panel", "aria-label": "Push to talk" },
      h("div", { class: "row tight" }, h("span", { class: "strong" }, "Push to talk"), this.channel, this.joinBtn),
      this.emergencyRow, this.joined, this.live);
    this.update();
  }

  get session() { return this.app.ptt; }
  get state() { const st = this.app.store.offline.ptt; return st && st.conv === this.conv ? st : null; }

  // Down on pointer press or Space, up on release, loss of the pointer or of focus.
  bindHold() {
    const down = () => this.session.press().catch((err) => toast(errorText(err), "error"));
    const up = () => this.session.release().catch(() => {});
    this.hold.addEventListener("pointerdown", (e) => { e.preventDefault(); this.hold.setPointerCapture?.(e.pointerId); down(); });
    for (const ev of ["pointerup", "pointercancel", "lostpointercapture", "blur"]) this.hold.addEventListener(ev, up);
    this.hold.addEventListener("keydown", (e) => {
      if (e.key !== " " && e.code !== "Space") return;
      e.preventDefault();
      if (!e.repeat) down();
    });
    this.hold.addEventListener("keyup", (e) => {
      if (e.key !== " " && e.code !== "Space") return;
      e.preventDefault();
      up();
    });
  }

  async join() {
    const name = this.channel.value.trim() || "umum";
    try {
      const a = await this.session.join(this.conv, name, this.emergency.checked);
      if (a.admin) this.emergencyRow.hidden = false;
      this.hold.focus();
    } catch (err) { toast(errorText(err), "error"); }
  }

  async leave() { await this.session.leave(); }

  update() {
    const st = this.state;
    this.joined.hidden = !st;
    this.joinBtn.textContent = st ? "Join again" : "Join";
    if (st && st.admin) this.emergencyRow.hidden = false;
    this.hold.classList.toggle("primary", !!(st && st.mine));
    this.hold.setAttribute("aria-pressed", st && st.mine ? "true" : "false");
    const text = st ? st.announce || `Joined channel ${st.emergency ? "!" : ""}${st.channel}. Hold the button or Space to talk.` : "";
    if (this.live.textContent !== text) this.live.textContent = text;
    const parts = [];
    if (st && st.tx) parts.push(`${st.tx.sent} frames sent to ${st.tx.members} members`);
    if (st && st.stats) parts.push(`last turn: ${st.stats.frames} frames heard, delay ${st.stats.median} ms (95%: ${st.stats.p95} ms)`);
    this.counters.textContent = parts.join(" · ");
    if (st) { this.showCounts(); this.scheduleCounts(); }
  }

  // The page's own counts of audio frames sent and heard, and the delay of those
  // heard (capture in the talker's page to arrival here), as data- attributes of the
  // panel: data-tx-frames, data-tx-bytes, data-rx-frames, data-rx-bytes, and with the
  // first frame heard data-rx-delay-frames, -p50 and -p95 (ms).
  scheduleCounts() {
    if (this.countTimer) return;
    this.countTimer = setTimeout(() => {
      this.countTimer = null;
      this.showCounts();
      if (this.state && this.el.isConnected) this.scheduleCounts();
    }, COUNTS_EVERY_MS);
  }

  showCounts() {
    const c = this.session.counts, d = this.joined.dataset;
    if (Number(d.rxFrames) === c.rxFrames && Number(d.txFrames) === c.txFrames) return;
    Object.assign(d, { txFrames: c.txFrames, txBytes: c.txBytes, rxFrames: c.rxFrames, rxBytes: c.rxBytes });
    const delay = this.session.delays();
    if (delay) Object.assign(d, { rxDelayFrames: delay.frames, rxDelayP50: delay.p50, rxDelayP95: delay.p95 });
  }
}
