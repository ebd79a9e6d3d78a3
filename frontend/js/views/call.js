// A call's life in the page, apart from the screen: ringing, accepting, declining,
// joining the meeting (a one-to-one call is a meeting of two), keys, cards and peers
// for the engine, the UDP bridge to the meeting-media port, and leaving.
//
// States: "idle", "outgoing" (ringing the peer), "incoming" (rung), "joining",
// "live", "ended" (a sentence says why; dismiss() returns to idle).
//
// A meeting of three or more is a mesh: the ring names every member, each member who
// accepts tells all the others, and every pair of members that are both in it trade
// "join" and "key", so each member's engine sends to and takes from every other.
import * as shell from "../shell.js";
import { encodeSignal, decodeSignal, senderIndex, keyId, originOf, reliable, freshBaseKey, Roster, MAX_MEMBERS }
  from "./call_signal.js";

export const RING_MS = 45000;     // an unanswered ring gives up after this
export const REACH_MS = 10000;    // how long a dial may take before the peer counts as unreachable
const REACH_POLL_MS = 500;
// The engine holds one key per sender, so after a leave our media pauses from handing
// out the new key until every member still in says it installed it ("keyok"): nothing
// then arrives under a key the others no longer, or do not yet, hold. A member that
// never answers (a page of an earlier build) holds us this long at most; a busy
// machine's page can take more than two seconds to answer.
export const KEY_ACK_MS = 6000;
const KEEP = "wexmor.call";      // the live call, joined again after a page reload
// With more than this many others on screen a member asks for the base video layer
// only: half the frames to decode per tile, and half the video traffic.
export const FULL_LAYERS_UP_TO = 2;

const hexOf = (bytes) => Array.from(bytes, (x) => x.toString(16).padStart(2, "0")).join("");

// "Bob", "Bob and Carol", "Bob, Carol and Dave".
export function joinNames(names) {
  if (names.length < 2) return names.join("");
  return names.slice(0, -1).join(", ") + " and " + names[names.length - 1];
}

export class CallSession {
  // request(method, params): the engine; self(): the own identity; nameOf(id): a
  // contact's name; makeMedia(options): the page's media (views/call_media.js).
  constructor({ request, self, nameOf, makeMedia, ringMs = RING_MS, reachMs = REACH_MS, reachPollMs = REACH_POLL_MS,
                keyAckMs = KEY_ACK_MS }) {
    this.request = request;
    this.self = self;
    this.nameOf = nameOf || ((id) => id.slice(0, 8));
    this.makeMedia = makeMedia;
    this.ringMs = ringMs;
    this.reachMs = reachMs;
    this.reachPollMs = reachPollMs;
    this.keyAckMs = keyAckMs;
    this.onChange = () => {};
    this.onNotice = () => {};  // a sentence about media that does not end the call
    this.reset();
  }

  reset() {
    this.state = "idle";
    this.meeting = null;
    this.peer = null;        // the first one called, or the caller
    this.invited = new Set(); // who may take part: the other members the ring named
    this.rung = new Set();    // at the caller: those the ring reached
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
    this.told = new Set();   // members that were sent our "join" in this page
    this.acks = new Map();   // "peer/kid" -> resolves when that member installed our key
    this.saidLayers = null;  // the highest video layer we last asked the others for
    clearTimeout(this.ringTimer);
  }

  set(state, sentence = "") {
    this.state = state;
    this.sentence = sentence;
    this.onChange();
  }

  get origin() { return originOf(this.self()); }
  namesOf(ids) { return joinNames([...ids].map((id) => this.nameOf(id))); }
  // Who the call is with, for the screen's title.
  get title() { return this.namesOf(this.invited); }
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

  // Rings a contact, or up to five for a meeting (a group's other members).
  // Resolves when the ring went out or the call ended early; throws a sentence when
  // the list cannot make a call.
  async call(peers, { video = true } = {}) {
    if (this.state !== "idle") throw "A call is already going on.";
    const list = [...new Set(Array.isArray(peers) ? peers : [peers])].filter((p) => p !== this.self());
    if (!list.length) throw "There is no one else to call.";
    if (list.length > MAX_MEMBERS - 1) throw `A call takes at most ${MAX_MEMBERS} people.`;
    this.reset();
    const peer = list[0];
    this.peer = peer;
    this.invited = new Set(list);
    this.video = video;
    this.meeting = hexOf(crypto.getRandomValues(new Uint8Array(16)));
    this.set("outgoing", `Calling ${this.namesOf(list)}…`);
    const meeting = this.meeting;
    // Two members are a one-to-one call, whose ring names no one.
    const ring = list.length > 1 ? { t: "ring", video, members: [this.self(), ...list] } : { t: "ring", video };
    const went = await Promise.all(list.map(async (p) => (await this.reach(p)) && this.signal(p, ring)));
    if (this.meeting !== meeting || this.state !== "outgoing") return;  // hung up meanwhile
    const rung = list.filter((_, i) => went[i]), missed = list.filter((_, i) => !went[i]);
    if (!rung.length) {
      this.set("ended", `${this.namesOf(list)} cannot be reached right now. Try again when they are online.`);
      return;
    }
    this.rung = new Set(rung);
    if (missed.length) this.onNotice(`${this.namesOf(missed)} cannot be reached right now and ${missed.length > 1 ? "were" : "was"} not rung.`);
    this.set("outgoing", `Ringing ${this.namesOf(rung)}…`);
    this.ringTimer = setTimeout(() => {
      if (this.state !== "outgoing" || this.meeting !== meeting) return;
      for (const p of rung) this.signal(p, { t: "leave" });
      this.set("ended", `${this.namesOf(rung)} did not answer.`);
    }, this.ringMs);
  }

  async accept() {
    if (this.state !== "incoming") return;
    clearTimeout(this.ringTimer);
    await this.signal(this.peer, { t: "accept" });
    // The other members, dialled first when need be: those already in the meeting
    // answer with their join. Not waited for: one unreachable member must not hold up
    // the call with the rest.
    for (const p of this.invited) if (p !== this.peer) this.tellMember(p, { t: "accept" });
    await this.join();
  }

  async tellMember(peer, message) {
    const meeting = this.meeting;
    const sent = (await this.reach(peer)) && this.meeting === meeting && (await this.signal(peer, message));
    if (!sent && this.meeting === meeting && this.state !== "ended" && this.state !== "idle") {
      this.onNotice(`${this.nameOf(peer)} cannot be reached right now, so you may not see or hear each other.`);
    }
  }

  async decline() {
    if (this.state !== "incoming") return;
    const to = [...this.invited];
    await Promise.all(to.map((p) => this.signal(p, { t: "decline" })));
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
    for (const p of this.accepted) await this.sayJoin(p);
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
    this.makeOwnKey();
    return this.useOwnKey();
  }

  makeOwnKey() {
    this.baseKey = freshBaseKey();
    this.kid = keyId(this.index, this.roster.generation);
  }

  useOwnKey() { return this.request("meet.media.key", { baseKey: this.baseKey, kid: this.kid, sigSeed: this.seed }); }

  // A new own key for the members in the meeting: handed out while our media pauses,
  // sealed with once each has installed it (or KEY_ACK_MS went by).
  async rekey() {
    const media = this.media, members = [...this.roster.members.keys()];
    if (media && media.hold) media.hold(true);
    this.makeOwnKey();
    const kid = this.kid;
    const acked = members.map((p) => new Promise((done) => this.acks.set(`${p}/${kid}`, done)));
    let timer;
    const late = new Promise((done) => { timer = setTimeout(done, this.keyAckMs); });
    await Promise.all(members.map((p) => this.sendKey(p)));
    await Promise.race([Promise.all(acked), late]);
    clearTimeout(timer);
    for (const p of members) this.acks.delete(`${p}/${kid}`);
    if (this.roster) await this.useOwnKey().catch(() => {});
    if (media && media.hold) media.hold(false);
  }

  async sendKey(peer) { return this.signal(peer, { t: "key", kid: this.kid, key: this.baseKey }); }

  async sayJoin(peer) {
    this.told.add(peer);
    return this.signal(peer, { t: "join", origin: this.origin, index: this.index, pub: this.pub });
  }

  // Cards and the fan-out set follow the roster; false when the call ended meanwhile
  // (the caller then stops). In a mesh every member sends its own media to every other,
  // so each peer takes only our own origin from us: relaying the others' packets as
  // well would send each of them twice.
  async installMembers() {
    const r = this.roster;
    if (!r) return false;
    await this.request("meet.media.card", r.cardParams());
    if (this.roster !== r) return false;
    const peers = Array.from(r.members, ([id, x]) => ({ id, tiles: [this.origin], audio: true, maxLayer: x.maxLayer ?? 255 }));
    await this.request("meet.media.peers", { peers });
    return this.roster === r;
  }

  // The highest video layer we want from the others, told to those named and to all
  // when it changed.
  layerWish() { return this.roster && this.roster.members.size > FULL_LAYERS_UP_TO ? 0 : 255; }
  async sayLayers(peers) {
    const max = this.layerWish();
    if (max !== this.saidLayers) peers = [...this.roster.members.keys()];
    this.saidLayers = max;
    await Promise.all(peers.map((p) => this.signal(p, { t: "layers", max })));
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
    if (m.t === "decline") return this.onDecline(peer);
    switch (this.state) {
      case "outgoing":
        if (m.t === "accept") { clearTimeout(this.ringTimer); this.accepted.add(peer); return this.join(); }
        return;
      case "incoming":
        // Rung as long as someone is in the meeting or still calling.
        if (m.t === "accept") this.accepted.add(peer);
        if (m.t === "leave" && this.accepted.delete(peer) && this.accepted.size === 0) {
          const caller = this.peer;
          this.reset();
          this.set("ended", `Missed call from ${this.nameOf(caller)}.`);
        }
        return;
      case "joining":
        if (m.t === "accept") this.accepted.add(peer);  // hears our join when it is made
        else this.pending.push([peer, m]);
        return;
      case "live":
        if (m.t === "accept") {  // a later member of a meeting: it hears who we are, once
          this.accepted.add(peer);
          return this.told.has(peer) ? undefined : this.sayJoin(peer);
        }
        return this.onMeetingSignal(peer, m);
      default:
    }
  }

  onDecline(peer) {
    if (this.state === "outgoing") {
      this.declined.add(peer);
      if ([...this.rung].every((p) => this.declined.has(p))) {
        const who = this.namesOf(this.declined);
        this.reset();
        this.set("ended", `${who} declined the call.`);
        return;
      }
    }
    if (["outgoing", "joining", "live"].includes(this.state)) this.onNotice(`${this.nameOf(peer)} declined the call.`);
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
    // A ring that names members must name this device and the caller.
    const me = this.self();
    const list = m.members || [peer, me];
    if (!list.includes(me) || !list.includes(peer)) return;
    this.reset();
    this.peer = peer;
    const others = list.filter((x) => x !== me);
    this.invited = new Set(others);
    this.accepted = new Set([peer]);
    this.meeting = m.m;
    this.video = m.video;
    const also = others.filter((x) => x !== peer);
    this.set("incoming", also.length ? `${this.nameOf(peer)} is calling you and ${this.namesOf(also)}…`
                                     : `${this.nameOf(peer)} is calling…`);
    const meeting = this.meeting;
    this.ringTimer = setTimeout(() => {
      if (this.state !== "incoming" || this.meeting !== meeting) return;
      this.reset();
      this.set("ended", `Missed call from ${this.nameOf(peer)}.`);
    }, this.ringMs);
  }

  // Each step may find the call hung up meanwhile (no roster, or another one): it
  // then does nothing more.
  async onMeetingSignal(peer, m) {
    const r = this.roster;
    if (!r) return;
    switch (m.t) {
      case "join": {
        // A member speaks for its own origin only: another's would take over that
        // member's card and so its media.
        if (m.origin !== originOf(peer)) return;
        const fresh = r.join(peer, m);
        if (!(await this.installMembers())) return;
        this.onChange();  // a tile for the member
        // A repeated join is a member whose page was reloaded: it has lost our key and
        // card, so it hears both again. A member that joined before our accept reached
        // it has not heard ours yet.
        if (!fresh || !this.told.has(peer)) await this.sayJoin(peer);
        await this.sendKey(peer);
        if (this.roster === r) await this.sayLayers([peer]);
        return;
      }
      case "key":
        // Only this member's key: installing a key again restarts its replay window.
        if (!r.key(peer, m)) return;
        await this.request("meet.media.keys", { keys: [r.keyOf(peer)] });
        if (this.roster === r) await this.signal(peer, { t: "keyok", kid: m.kid });
        return;
      case "layers": {
        const x = r.members.get(peer);
        if (!x || x.maxLayer === m.max) return;
        x.maxLayer = m.max;
        await this.installMembers();
        return;
      }
      case "keyok": {
        const done = this.acks.get(`${peer}/${m.kid}`);
        if (done) done();
        return;
      }
      case "keyframe":
        if (m.origin === this.origin && this.media) this.media.keyFrame();
        return;
      case "leave": {
        this.accepted.delete(peer);
        const gone = r.members.get(peer);
        if (!r.leave(peer)) return;
        if (this.media && this.media.forget) this.media.forget(gone.origin);
        // Its tile goes now, not once the re-key below is done with every member.
        this.onChange();
        if (r.members.size === 0) {
          // The meeting is over: one still rung must not join it alone.
          const rest = [...this.invited].filter((p) => p !== peer);
          await Promise.all(rest.map((p) => this.signal(p, { t: "leave" })));
          await this.teardown();
          this.set("ended", `${this.nameOf(peer)} left the call.`);
          return;
        }
        // Who left must not read what follows: a new own key to those who stay.
        if (!(await this.installMembers())) return;
        await this.rekey();
        if (this.roster === r && this.layerWish() !== this.saidLayers) await this.sayLayers([]);
        this.onChange();
        return;
      }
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
    // Everyone named hears the join: who came in after the call was kept included;
    // who is not in the meeting drops it.
    this.accepted = new Set([...(kept.accepted || []), ...this.invited]);
    await this.join();
  }

  // Counters of the meeting-media socket, or null outside a call.
  async stats() {
    if (!this.roster) return null;
    try { return await this.request("meet.media.stats", {}); } catch { return null; }
  }
}
