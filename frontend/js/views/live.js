// A live broadcast in the page, apart from the screens: the host's side (start, the
// camera into one-second segments on the swarm port, the viewers it admits, stop) and
// the viewer's side (the swarm opened with the host as its seed, the host told, the
// segments played).
//
// Signalling between host and viewers rides "meet.send" as the call's does (base64 of
// a UTF-8 JSON text), in a format of its own, version 1:
//   {"v": 1, "t": "watch" | "bye" | "end", "m": <broadcast id, 2 to 64 lowercase hex digits>}
//   "watch"  viewer -> host: add me to the broadcast's swarm
//   "bye"    viewer -> host: I stopped watching
//   "end"    host -> viewer: the broadcast is over
// A text that breaks a rule is dropped, so the call's messages and these never mix.
import * as shell from "../shell.js";
import { CallMedia } from "./call_media.js";
import { KIND_AUDIO, KIND_VIDEO } from "./call_frames.js";
import { freshBaseKey } from "./call_signal.js";
import { SegmentCutter, SegmentJoiner, decodeSegment, LAYER_AUDIO, LAYER_VIDEO } from "./live_segments.js";

export const SEGMENT_MS = 1000;
export const REACH_MS = 10000;
const REACH_POLL_MS = 500;
export const SILENT_MS = 15000;  // a viewer that hears nothing this long says so
const KEEP = "wexmor.live";       // the broadcast hosted here, ended after a page reload
const KEEP_WATCH = "wexmor.live.watch";  // the one watched here, left after a page reload

// Takes what a page before a reload kept under key: its JSON value, or null.
function takeKept(storage, key) {
  try {
    const raw = storage.getItem(key);
    storage.removeItem(key);
    return JSON.parse(raw);
  } catch { return null; }
}
const MAX_TEXT = 512;
const TYPES = new Set(["watch", "bye", "end"]);
// A viewer asks for the sound and the low picture tier, the layers the host writes.
const VIEWER_DOWN_KBPS = 600;

export const LIVE_TEXT = {
  ended: "The broadcast has ended.",
  silent: "Nothing has arrived from the broadcast for a while. It may have ended, or the host may be offline.",
  unreachable: "The host of this broadcast cannot be reached right now. Try again when they are online.",
  own: "This is your own broadcast. Share the link with others to let them watch.",
  waiting: "Waiting for the broadcast…",
};

const isHex = (s, min, max) =>
  typeof s === "string" && s.length >= min && s.length <= max && s.length % 2 === 0 && /^[0-9a-f]*$/.test(s);

// The "data" of "meet.send" for a live message, or null when it breaks the format.
// The bridge and the swarm of a host or a viewer, each closed once; never fails.
async function closeSwarm(owner) {
  const bridge = owner.bridge;
  owner.bridge = null;
  if (bridge) await shell.udpClose(bridge).catch(() => {});
  if (owner.swarmOpen) {
    owner.swarmOpen = false;
    await owner.request("live.swarm.close", { meetingId: owner.meeting }).catch(() => {});
  }
}

export function encodeLiveSignal(t, m) {
  if (!TYPES.has(t) || !isHex(m, 2, 64)) return null;
  const bytes = new TextEncoder().encode(JSON.stringify({ v: 1, t, m }));
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

// {t, m} of a live message in a "meet" event's data, or null.
export function decodeLiveSignal(data) {
  if (typeof data !== "string" || data.length > MAX_TEXT) return null;
  try {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const x = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
    if (!x || typeof x !== "object" || x.v !== 1 || !TYPES.has(x.t) || !isHex(x.m, 2, 64)) return null;
    return { t: x.t, m: x.m };
  } catch {
    return null;
  }
}

// The host's camera and microphone through the call's encoders, each encoded frame
// handed to onFrame(kind, bytes, key) whole instead of cut for the meeting socket.
export class LiveCapture extends CallMedia {
  constructor({ onFrame, onNotice, env }) {
    super({ maxPayload: 0, send: () => {}, onNotice, tile: () => null, env });
    this.onFrame = onFrame;
  }

  sendChunk(kind, chunk) {
    if (this.stopped) return;
    const bytes = new Uint8Array(chunk.byteLength);
    chunk.copyTo(bytes);
    this.sent[kind] += 1;
    if (this.preview) this.preview.dataset[kind === KIND_AUDIO ? "sentAudio" : "sentVideo"] = String(this.sent[kind]);
    this.onFrame(kind, bytes, chunk.type === "key");
  }
}

// Plays a broadcast's frames through the call's decoders into one tile.
export class LivePlayer {
  constructor({ tile, onNotice, env }) {
    this.media = new CallMedia({ maxPayload: 0, send: () => {}, onNotice, tile: () => tile, env });
    this.sender = this.media.sender("host");
  }
  video(data, key) { this.media.decodeVideo("host", this.sender, { frame: data, keyFrame: key }); }
  audio(data) { this.media.decodeAudio("host", this.sender, { frame: data }); }
  stop() { this.media.stop(); }
}

// The host's broadcast. States: "idle", "starting", "live", "ended" (sentence says why).
export class LiveHost {
  // request(method, params): the engine; makeCapture({onFrame, onNotice}): the camera.
  constructor({ request, makeCapture, segmentMs = SEGMENT_MS, now = () => performance.now(), storage = globalThis.sessionStorage }) {
    this.request = request;
    this.storage = storage;
    this.makeCapture = makeCapture || ((o) => new LiveCapture(o));
    this.segmentMs = segmentMs;
    this.now = now;
    this.onChange = () => {};
    this.onNotice = () => {};
    this.state = "idle";
    this.viewers = new Set();
  }

  set(state, sentence = "") {
    this.state = state;
    this.sentence = sentence;
    this.onChange();
  }

  // Starts a broadcast titled title; throws the engine's error text, leaving nothing open.
  async start(title) {
    if (this.state === "starting" || this.state === "live") throw "A broadcast is already going on.";
    this.viewers = new Set();
    this.seq = 0;
    this.set("starting");
    try {
      const st = await this.request("live.start", { title: String(title || "") });
      this.meeting = st.meetingId;
      this.title = st.title;
      this.invite = "wexmor-live:" + st.invite;
      const sw = await this.request("live.swarm.open", { meetingId: this.meeting, role: "seed", callSeed: st.seed,
                                                         uploadKbps: 5000, desktop: true });
      this.swarmOpen = true;
      // The broadcast key, signed with the call seed and handed to each viewer it adds.
      const k = await this.request("live.swarm.key", { meetingId: this.meeting, baseKey: freshBaseKey(), epoch: 1 });
      if (!k || k.ok !== true) throw "The broadcast key was refused.";
      this.bridge = await shell.udpOpen(sw.port, { hello: true });
    } catch (err) {
      await this.close();
      if (this.state === "starting") this.set("idle");
      throw err;
    }
    // Stopped while starting: what opened meanwhile closes again.
    if (this.state !== "starting") { await this.close(); return; }
    this.cutter = new SegmentCutter(this.now);
    this.capture = this.makeCapture({
      onFrame: (kind, bytes, key) => this.cutter && this.cutter.add(kind, bytes, key),
      onNotice: (t) => this.onNotice(t),
    });
    this.capture.keyFrame();
    this.started = this.now();
    this.keep();
    this.schedule();
    this.set("live");
    // The preview exists once the camera opened: the screen is told again then.
    this.capture.start().then(() => this.onChange());
  }

  // What a reloaded page needs to end this broadcast: its id and whom to tell.
  keep() {
    try { this.storage && this.storage.setItem(KEEP, JSON.stringify({ m: this.meeting, viewers: [...this.viewers] })); }
    catch { /* no storage: a reload leaves the swarm to the engine's end */ }
  }

  // A page reloaded while it hosted: that broadcast's camera is gone with the old
  // page, so its viewers hear the end and its swarm closes.
  static async recover({ request, storage = globalThis.sessionStorage }) {
    const kept = takeKept(storage, KEEP);
    if (!kept || typeof kept.m !== "string" || !Array.isArray(kept.viewers)) return;
    const data = encodeLiveSignal("end", kept.m);
    if (!data) return;
    await Promise.all(kept.viewers.filter((v) => /^[0-9a-f]{64}$/.test(v)).map((peer) =>
      request("meet.send", { peer, data, reliable: true }).catch(() => {})));
    await request("live.swarm.close", { meetingId: kept.m }).catch(() => {});
  }

  // One segment per segmentMs, on a schedule that does not drift with timer lateness:
  // the viewers play one seq a second.
  schedule() {
    const due = this.started + (this.seq + 1) * this.segmentMs;
    this.timer = setTimeout(() => { this.cut(); if (this.state === "live") this.schedule(); },
                            Math.max(0, due - this.now()));
  }

  // Writes the segments collected since the last cut; the next picture segment starts
  // at a key frame, so that a viewer can begin with it.
  cut() {
    if (this.state !== "live" || !this.bridge) return;
    this.seq += 1;
    const chunks = this.cutter.cut(this.seq);
    this.capture.keyFrame();
    shell.udpSend(this.bridge.id, chunks).catch(() => {});
  }

  async onEvent(ev) {
    if (!ev || ev.type !== "meet" || typeof ev.peer !== "string" || !/^[0-9a-f]{64}$/.test(ev.peer)) return;
    const m = decodeLiveSignal(ev.data);
    if (!m || this.state !== "live" || m.m !== this.meeting) return;
    if (m.t === "watch" && !this.viewers.has(ev.peer)) {
      this.viewers.add(ev.peer);
      this.keep();
      this.onChange();
      await this.request("live.swarm.peers", { meetingId: this.meeting, add: [{ id: ev.peer, relays: true }] }).catch(() => {});
    } else if (m.t === "bye" && this.viewers.delete(ev.peer)) {
      this.keep();
      this.onChange();
      await this.request("live.swarm.peers", { meetingId: this.meeting, drop: [ev.peer] }).catch(() => {});
    }
  }

  // Ends the broadcast: the viewers are told, and camera, bridge and swarm close.
  async stop() {
    if (this.state !== "live" && this.state !== "starting") return;
    this.set("ended", "The broadcast has ended.");
    const data = encodeLiveSignal("end", this.meeting);
    await Promise.all([...this.viewers].map((peer) =>
      this.request("meet.send", { peer, data, reliable: true }).catch(() => {})));
    await this.close();
  }

  async close() {
    clearTimeout(this.timer);
    try { this.storage && this.storage.removeItem(KEEP); } catch { /* no storage */ }
    this.cutter = null;
    if (this.capture) { this.capture.stop(); this.capture = null; }
    await closeSwarm(this);
  }
}

// A viewer of one broadcast. States: "opening", "waiting", "playing", "ended"
// (sentence says why).
export class LiveWatch {
  // joined: the answer of "live.join"; self: the own identity; makePlayer(): frames to
  // the screen ({video(bytes, key), audio(bytes), stop()}).
  constructor({ request, joined, self, makePlayer, reachMs = REACH_MS, reachPollMs = REACH_POLL_MS,
                silentMs = SILENT_MS, storage = globalThis.sessionStorage }) {
    this.request = request;
    this.storage = storage;
    this.joined = joined;
    this.self = self;
    this.makePlayer = makePlayer;
    this.reachMs = reachMs;
    this.reachPollMs = reachPollMs;
    this.silentMs = silentMs;
    this.joiner = new SegmentJoiner();
    this.played = -1;  // the newest seq played
    this.timers = [];  // frames waiting for their moment
    this.onChange = () => {};
    this.state = "opening";
    this.sentence = "";
  }

  get meeting() { return this.joined.meetingId; }
  get host() { return this.joined.host; }

  set(state, sentence = "") {
    this.state = state;
    this.sentence = sentence;
    this.onChange();
  }

  async reach() {
    const until = Date.now() + this.reachMs;
    for (;;) {
      try { if ((await this.request("meet.connect", { peer: this.host })).online) return true; } catch { return false; }
      if (Date.now() >= until) return false;
      await new Promise((r) => setTimeout(r, this.reachPollMs));
    }
  }

  // Opens the swarm and the bridge and tells the host; throws the engine's error
  // text, leaving nothing open. Ends with a sentence when the host cannot be reached
  // or the broadcast is one's own.
  async start() {
    if (this.host === this.self) return this.set("ended", LIVE_TEXT.own);
    try {
      const sw = await this.request("live.swarm.open", { meetingId: this.meeting, hostSigPub: this.joined.callSigPub,
                                                         downKbps: VIEWER_DOWN_KBPS, uploadKbps: 2000, desktop: true });
      this.swarmOpen = true;
      try { this.storage && this.storage.setItem(KEEP_WATCH, JSON.stringify({ m: this.meeting, host: this.host })); }
      catch { /* no storage: a reload leaves the swarm to the engine's end */ }
      await this.request("live.swarm.peers", { meetingId: this.meeting, add: [{ id: this.host, relays: true, seed: true }] });
      // With hello, so that the engine knows where to play before we send anything.
      this.bridge = await shell.udpOpen(sw.port, { hello: true, onRx: (b) => this.onChunk(b) });
    } catch (err) {
      await this.close();
      this.set("ended", "");
      throw err;
    }
    this.player = this.makePlayer();
    this.set("waiting", LIVE_TEXT.waiting);
    const told = (await this.reach()) &&
      (await this.request("meet.send", { peer: this.host, data: encodeLiveSignal("watch", this.meeting), reliable: true })
        .then((a) => !!(a && a.ok), () => false));
    if (this.state !== "waiting") return;  // closed meanwhile
    if (!told) { await this.end(LIVE_TEXT.unreachable); return; }
    this.heard = Date.now();
    this.watchdog = setInterval(() => {
      if (Date.now() - this.heard > this.silentMs) this.end(LIVE_TEXT.silent);
    }, Math.min(1000, this.silentMs));
  }

  // One chunk from the swarm port.
  onChunk(bytes) {
    if (this.state !== "waiting" && this.state !== "playing") return;
    const seg = this.joiner.push(bytes);
    if (!seg) return;
    this.heard = Date.now();
    const s = decodeSegment(seg.bytes);
    if (!s) return;
    if (seg.layer === LAYER_AUDIO && s.kind === KIND_AUDIO) {
      for (const f of s.frames) this.player.audio(f.data);
    } else if (seg.layer === LAYER_VIDEO && s.kind === KIND_VIDEO) {
      // Frames shown at their place within the second, as they were taken.
      const first = s.frames.length ? s.frames[0].at : 0;
      for (const f of s.frames) {
        const show = () => { if (this.player) this.player.video(f.data, f.key); };
        if (f.at - first <= 0) show();
        else this.timers.push(setTimeout(show, f.at - first));
      }
      this.timers = this.timers.slice(-64);
    }
    if (seg.seq > this.played) this.played = seg.seq;
    if (this.state === "waiting") this.set("playing");
  }

  onEvent(ev) {
    if (!ev || ev.type !== "meet" || ev.peer !== this.host) return;
    const m = decodeLiveSignal(ev.data);
    if (m && m.t === "end" && m.m === this.meeting) this.end(LIVE_TEXT.ended);
  }

  async end(sentence) {
    if (this.state === "ended") return;
    this.set("ended", sentence);
    await this.close();
  }

  // The viewer closed the screen: the host hears so, and everything closes.
  async leave() {
    const was = this.state;
    if (was === "ended") return;
    this.set("ended", "");
    if (was === "playing" || was === "waiting") {
      this.request("meet.send", { peer: this.host, data: encodeLiveSignal("bye", this.meeting), reliable: true }).catch(() => {});
    }
    await this.close();
  }

  // A page reloaded while it watched: the host hears it left, and its swarm closes.
  static async recover({ request, storage = globalThis.sessionStorage }) {
    const kept = takeKept(storage, KEEP_WATCH);
    if (!kept || typeof kept.host !== "string" || !/^[0-9a-f]{64}$/.test(kept.host)) return;
    const data = encodeLiveSignal("bye", kept.m);
    if (!data) return;
    await request("meet.send", { peer: kept.host, data, reliable: true }).catch(() => {});
    await request("live.swarm.close", { meetingId: kept.m }).catch(() => {});
  }

  async close() {
    clearInterval(this.watchdog);
    try { this.storage && this.storage.removeItem(KEEP_WATCH); } catch { /* no storage */ }
    for (const t of this.timers) clearTimeout(t);
    this.timers = [];
    if (this.player) { this.player.stop(); this.player = null; }
    await closeSwarm(this);
  }
}

