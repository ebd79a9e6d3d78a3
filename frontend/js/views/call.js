// A call's life in the page, apart from the screen: ringing, accepting, declining,
// joining the meeting (a one-to-one call is a meeting of two), keys, cards and peers
// for the engine, the UDP bridge to the meeting-media port, and leaving.
//
// States: "idle", "outgoing" (ringing the peer), "incoming" (rung), "joining",
// "live", "ended" (a sentence says why; dismiss() returns to idle).
import * as shell from "../shell.js";
import { encodeSignal, decodeSignal, senderIndex, keyId, originOf, reliable, freshBaseKey, Roster } from "./call_signal.js";

export const RING_MS = 45000;     // an unanswered ring gives up after this
export const REACH_MS = 10000;    // how long a dial may take before the peer counts as unreachable
const REACH_POLL_MS = 500;
const KEEP = "wexmor.call";      // the live call, joined again after a page reload

const hexOf = (bytes) => Array.from(bytes, (x) => x.toString(16).padStart(2, "0")).join("");

export class CallSession {
  // request(method, params): the engine; self(): the own identity; nameOf(id): a
  // contact's name; makeMedia(options): the page's media (views/call_media.js).
  constructor({ request, self, nameOf, makeMedia, ringMs = RING_MS, reachMs = REACH_MS, reachPollMs = REACH_POLL_MS }) {
    this.request = request;
    this.self = self;
    this.nameOf = nameOf || ((id) => id.slice(0, 8));
    this.makeMedia = makeMedia;
    this.ringMs = ringMs;
    this.reachMs = reachMs;
    this.reachPollMs = reachPollMs;
    this.onChange = () => {};
    this.onNotice = () => {};  // a sentence about media that does not end the call
    this.reset();
  }

  reset() {
    this.state = "idle";
    this.meeting = null;
    this.peer = null;        // the first one called, or the caller
    this.invited = new Set(); // who may take part: those rung, or the caller
    this.video = true;
    this.sentence = "";
    this.roster = null;
    this.bridge = null;
    this.media = null;
    this.muted = false;
    this.cameraOff = false;
    this.accepted = new Set(); // members that took the call (the caller, for a callee)
    this.declined = new Set();
    this.pending = [];       // signals of the meeting that came before the join finished
    clearTimeout(this.ringTimer);
  }

  set(state, sentence = "") {
    this.state = state;
    this.sentence = sentence;
    this.onChange();
  }

  get origin() { return originOf(this.self()); }
  get index() { return senderIndex(this.origin); }

  async signal(peer, message) {
    const data = encodeSignal({ m: this.meeting, ...message });
    if (!data) return false;
    try {
      const a = await this.request("meet.send", { peer, data, reliable: reliable(message.t) });
      return !!(a && a.ok);
    } catch { return false; }
  }

  // True once the peer has a live connection; starts a dial and waits for it.
  async reach(peer) {
    const until = Date.now() + this.reachMs;
    for (;;) {
      try { if ((await this.request("meet.connect", { peer })).online) return true; } catch { return false; }
      if (Date.now() >= until) return false;
      await new Promise((r) => setTimeout(r, this.reachPollMs));
    }
  }

  // Rings a contact (or up to five, for a meeting the caller holds together).
  // Resolves when the ring went out or the call ended early.
  async call(peers, { video = true } = {}) {
    if (this.state !== "idle") throw "A call is already going on.";
    const list = Array.isArray(peers) ? peers.slice(0, 5) : [peers];
    this.reset();
    const peer = list[0];
    this.peer = peer;
    this.invited = new Set(list);
    this.video = video;
    this.meeting = hexOf(crypto.getRandomValues(new Uint8Array(16)));
    this.set("outgoing", `Calling ${this.nameOf(peer)}…`);
    const meeting = this.meeting;
    const rung = [];
    for (const p of list) if ((await this.reach(p)) && (await this.signal(p, { t: "ring", video }))) rung.push(p);
    if (this.meeting !== meeting || this.state !== "outgoing") return;  // hung up meanwhile
    if (!rung.length) {
      this.set("ended", `${this.nameOf(peer)} cannot be reached right now. Try again when they are online.`);
      return;
    }
    this.set("outgoing", `Ringing ${this.nameOf(peer)}…`);
    this.ringTimer = setTimeout(() => {
      if (this.state !== "outgoing" || this.meeting !== meeting) return;
      this.signal(peer, { t: "leave" });
      this.set("ended", `${this.nameOf(peer)} did not answer.`);
    }, this.ringMs);
  }

  async accept() {
    if (this.state !== "incoming") return;
    await this.signal(this.peer, { t: "accept" });
    await this.join();
  }

  async decline() {
    if (this.state !== "incoming") return;
    await this.signal(this.peer, { t: "decline" });
    this.reset();
    this.onChange();
  }

  // Hangs up (or stops ringing): the others hear "leave"; media and bridge close.
  async hangUp(sentence = "Call ended.") {
    if (this.state === "idle" || this.state === "ended") return;
    const to = [...this.invited];
    await Promise.all(to.map((p) => this.signal(p, { t: "leave" })));
    await this.teardown();
    this.set("ended", sentence);
  }

  dismiss() {
    if (this.state !== "ended") return;
    this.reset();
    this.onChange();
  }

  // Never fails: whatever one step leaves, the next still runs. The bridge and the
  // engine's socket close first; the devices stop a turn later, since stopping a
  // capture track can keep this web view busy for a while.
  async teardown() {
    clearTimeout(this.ringTimer);
    this.forget();
    const media = this.media, bridge = this.bridge, joined = !!this.roster;
    this.media = null;
    this.bridge = null;
    this.roster = null;
    if (media) media.quiet();
    if (bridge) await shell.udpClose(bridge).catch(() => {});
    if (joined) await this.request("meet.media.close", {}).catch(() => {});
    if (media) setTimeout(() => { try { media.stop(); } catch { /* the devices' own trouble */ } }, 0);
  }

  // ---- the meeting ----

  async join() {
    this.set("joining", "Connecting…");
    const meeting = this.meeting;
    try {
      const j = await this.request("meet.join", { meetingId: meeting, desktop: true, unmeteredLink: true });
      const open = await this.request("meet.media.open", {});
      this.seed = j.seed;
      this.pub = j.callSigPub;
      this.roster = new Roster(this.self());
      const k = await this.installOwnKey();
      this.maxPayload = (k && k.maxPayload) || open.maxPayload;
      if (this.meeting !== meeting) return;
      // With hello, so that the engine knows where to deliver before we send anything.
      this.bridge = await shell.udpOpen(open.port, { hello: true, onRx: (b) => this.media && this.media.receive(b) });
    } catch (err) {
      await this.teardown();
      this.set("ended", "The call could not start: " + String(err));
      return;
    }
    if (this.meeting !== meeting) return;
    this.set("live", "");
    this.remember();
    const me = { t: "join", origin: this.origin, index: this.index, pub: this.pub };
    for (const p of this.accepted) await this.signal(p, me);
    const kept = this.pending;
    this.pending = [];
    for (const [peer, m] of kept) await this.onMeetingSignal(peer, m);
    if (this.makeMedia) {
      this.media = this.makeMedia({
        maxPayload: this.maxPayload,
        send: (datagrams) => this.bridge && shell.udpSend(this.bridge.id, datagrams).catch(() => {}),
        onNotice: (text) => this.onNotice(text),
        askKeyFrame: (origin) => this.askKeyFrame(origin),
      });
      this.media.setMuted(this.muted);
      this.media.setCameraOff(this.cameraOff || !this.video);
      // Drawn again once the devices are open, for the own picture.
      this.media.start({ video: this.video }).then(() => this.onChange());
    }
  }

  // A fresh base key under the current generation, signed with the meeting's seed.
  async installOwnKey() {
    this.baseKey = freshBaseKey();
    this.kid = keyId(this.index, this.roster.generation);
    return this.request("meet.media.key", { baseKey: this.baseKey, kid: this.kid, sigSeed: this.seed });
  }

  async sendKey(peer) { return this.signal(peer, { t: "key", kid: this.kid, key: this.baseKey }); }

  // Cards and the fan-out set follow the roster.
  async installMembers() {
    await this.request("meet.media.card", this.roster.cardParams());
    const peers = this.roster.peersParams().peers.map((p) => ({ ...p, audio: true }));
    await this.request("meet.media.peers", { peers });
  }

  askKeyFrame(origin) {
    for (const [peer, m] of this.roster ? this.roster.members : []) {
      if (m.origin === origin) this.signal(peer, { t: "keyframe", origin });
    }
  }

  setMuted(on) { this.muted = on; if (this.media) this.media.setMuted(on); this.onChange(); }
  setCameraOff(on) { this.cameraOff = on; if (this.media) this.media.setCameraOff(on); this.onChange(); }

  // ---- signals from the others ("meet" events) ----

  async onEvent(ev) {
    if (!ev || ev.type !== "meet" || typeof ev.peer !== "string") return;
    const m = decodeSignal(ev.data);
    if (!m) return;
    const peer = ev.peer;
    if (m.t === "ring") return this.onRing(peer, m);
    if (m.m !== this.meeting) return;  // another (or an old) meeting
    // Only those rung (or the caller) take part.
    if (!this.invited.has(peer)) return;
    switch (this.state) {
      case "outgoing":
        if (m.t === "accept") { clearTimeout(this.ringTimer); this.accepted.add(peer); return this.join(); }
        if (m.t === "decline") {
          this.declined.add(peer);
          if (this.declined.size < this.invited.size) return;
          this.reset();
          this.set("ended", `${this.nameOf(peer)} declined the call.`);
        }
        return;
      case "incoming":
        if (m.t === "leave") { this.reset(); this.set("ended", `Missed call from ${this.nameOf(peer)}.`); }
        return;
      case "joining":
        if (m.t === "accept") this.accepted.add(peer);  // hears our join when it is made
        else this.pending.push([peer, m]);
        return;
      case "live":
        if (m.t === "accept") {  // a later member of a meeting: it hears who we are
          this.accepted.add(peer);
          return this.signal(peer, { t: "join", origin: this.origin, index: this.index, pub: this.pub });
        }
        return this.onMeetingSignal(peer, m);
      default:
    }
  }

  async onRing(peer, m) {
    if (this.state !== "idle" && this.state !== "ended") {
      // Busy: the caller hears a decline for its own meeting.
      if (m.m !== this.meeting) {
        const data = encodeSignal({ t: "decline", m: m.m });
        this.request("meet.send", { peer, data, reliable: true }).catch(() => {});
      }
      return;
    }
    this.reset();
    this.peer = peer;
    this.invited = new Set([peer]);
    this.accepted = new Set([peer]);
    this.meeting = m.m;
    this.video = m.video;
    this.set("incoming", `${this.nameOf(peer)} is calling…`);
  }

  async onMeetingSignal(peer, m) {
    const r = this.roster;
    switch (m.t) {
      case "join": {
        // A member speaks for its own origin only: another's would take over that
        // member's card and so its media.
        if (m.origin !== originOf(peer)) return;
        const fresh = r.join(peer, m);
        await this.installMembers();
        // A repeated join is a member whose page was reloaded: it has lost our key and
        // card, so it hears both again.
        if (!fresh) await this.signal(peer, { t: "join", origin: this.origin, index: this.index, pub: this.pub });
        await this.sendKey(peer);
        return;
      }
      case "key":
        if (r.key(peer, m)) await this.request("meet.media.keys", r.keysParams());
        return;
      case "keyframe":
        if (m.origin === this.origin && this.media) this.media.keyFrame();
        return;
      case "leave":
        if (!r.leave(peer)) return;
        if (r.members.size === 0) {
          await this.teardown();
          this.set("ended", `${this.nameOf(peer)} left the call.`);
          return;
        }
        // Who left must not read what follows: a new own key to those who stay.
        await this.installMembers();
        await this.request("meet.media.keys", r.keysParams());
        await this.installOwnKey();
        for (const p of r.members.keys()) await this.sendKey(p);
        return;
      default:
    }
  }

  remember() {
    const kept = { meeting: this.meeting, peer: this.peer, video: this.video, invited: [...this.invited],
                   accepted: [...this.accepted] };
    try { sessionStorage.setItem(KEEP, JSON.stringify(kept)); } catch { /* no storage: no rejoin */ }
  }

  forget() { try { sessionStorage.removeItem(KEEP); } catch { /* no storage */ } }

  // After a page reload during a call: joins the same meeting again with a fresh key.
  async resume() {
    if (this.state !== "idle") return;
    let kept = null;
    try { kept = JSON.parse(sessionStorage.getItem(KEEP) || "null"); } catch { /* none */ }
    if (!kept || typeof kept.meeting !== "string" || typeof kept.peer !== "string") return;
    this.reset();
    this.meeting = kept.meeting;
    this.peer = kept.peer;
    this.video = kept.video !== false;
    this.invited = new Set(kept.invited || [kept.peer]);
    this.accepted = new Set(kept.accepted || [kept.peer]);
    await this.join();
  }

  // Counters of the meeting-media socket, or null outside a call.
  async stats() {
    if (!this.roster) return null;
    try { return await this.request("meet.media.stats", {}); } catch { return null; }
  }
}
