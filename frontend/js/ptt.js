// Push-to-talk in a group: joining a channel, the loopback bridge to the engine's
// audio port, holding the floor while the microphone's 20 ms frames go out, and the
// frames that come in played behind a small jitter buffer.
import * as shell from "./shell.js";
import { pttDatagram, pttHello, readPttRx, batch, Framer, floatFromPcm, RATE, FRAME_MS, FRAME_BYTES } from "./mesh.js";

const KEEP = "wexmor.ptt";      // the joined channel, joined again after a reload
const JITTER_S = 0.08;          // how far ahead received audio is scheduled
const SILENCE_EVERY_MS = 100;   // the silent pump's period without a microphone
const MIC_WAIT_MS = 1500;       // a microphone that does not open by then is not waited for

// Where the microphone's blocks come from: fn(onBlock(Float32Array, rate)) -> stop().
// The test page puts its own in.
let captureSource = micCapture;
export function useCapture(fn) { captureSource = fn || micCapture; }

async function micCapture(onBlock) {
  const media = navigator.mediaDevices && navigator.mediaDevices.getUserMedia
    ? navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true }, video: false })
    : Promise.reject(new Error("no microphone"));
  const stream = await Promise.race([media, new Promise((_, no) => setTimeout(() => no(new Error("no microphone")), MIC_WAIT_MS))]);
  const ctx = new AudioContext();
  const src = ctx.createMediaStreamSource(stream);
  const proc = ctx.createScriptProcessor(1024, 1, 1);
  proc.onaudioprocess = (e) => onBlock(new Float32Array(e.inputBuffer.getChannelData(0)), ctx.sampleRate);
  src.connect(proc);
  proc.connect(ctx.destination);  // a processor only runs while connected; it writes silence
  return () => { proc.disconnect(); src.disconnect(); for (const t of stream.getTracks()) t.stop(); ctx.close().catch(() => {}); };
}

// Silence at the frame rate, for a page without a microphone: the floor stays held,
// since a holder who sends nothing for 1.5 s loses it.
function silence(onFrames) {
  const start = Date.now();
  let sent = 0;
  const timer = setInterval(() => {
    const due = Math.floor((Date.now() - start) / FRAME_MS);
    const frames = [];
    for (; sent < due; sent++) frames.push(new Uint8Array(FRAME_BYTES));
    if (frames.length) onFrames(frames);
  }, SILENCE_EVERY_MS);
  return () => clearInterval(timer);
}

class Player {
  constructor() { this.ctx = null; this.next = 0; }
  play(frame) {
    if (typeof AudioContext === "undefined") return;
    if (!this.ctx) this.ctx = new AudioContext();
    const samples = floatFromPcm(frame);
    if (!samples.length) return;
    const buf = this.ctx.createBuffer(1, samples.length, RATE);
    buf.copyToChannel(samples, 0);
    const src = this.ctx.createBufferSource();
    src.buffer = buf;
    src.connect(this.ctx.destination);
    const now = this.ctx.currentTime;
    // Late audio starts a fresh buffer instead of piling up delay.
    if (this.next < now) this.next = now + JITTER_S;
    src.start(this.next);
    this.next += buf.duration;
  }
  close() { if (this.ctx) this.ctx.close().catch(() => {}); this.ctx = null; }
}

export class PttSession {
  constructor(actions, store) {
    this.actions = actions;
    this.store = store;
    this.bridge = null;     // udp_open's id
    this.rx = null;         // its channel
    this.stopCapture = null;
    this.holding = false;   // the user holds the button
    this.player = new Player();
    this.counts = { txFrames: 0, txBytes: 0, rxFrames: 0, rxBytes: 0 };  // audio frames only
    this.rxTimes = [];      // arrival minus capture time of received frames, for the figures
    this.inflight = new Set();  // batches of the turn not yet handed to the engine's port
    this.releasing = null;      // the last turn's release until the engine has it
  }

  request(method, params = {}) { return this.actions.request(method, params); }
  get state() { return this.store.offline.ptt; }

  async join(conv, channel = "umum", emergency = false) {
    if (this.state) await this.leave();
    const a = await this.request("ptt.join", { conv, channel, emergency });
    this.rx = shell.channel((bytes) => this.onRx(bytes));
    try {
      this.bridge = await shell.invoke("udp_open", { port: a.port, hello: false, onRx: this.rx });
      await this.send([pttHello(Date.now())]);
    } catch (err) {
      this.rx.close();
      this.rx = null;
      await this.request("ptt.leave").catch(() => {});
      throw err;
    }
    this.store.setPtt({ conv, channel, emergency, admin: !!a.admin, holder: null, mine: false, announce: "", tx: null, stats: null });
    try { localStorage.setItem(KEEP, JSON.stringify({ conv, channel, emergency })); } catch { /* not joined again after a reload */ }
    return a;
  }

  // The channel joined before a reload, joined again.
  async resume() {
    let k = null;
    try { k = JSON.parse(localStorage.getItem(KEEP) || "null"); } catch { return; }
    if (!k || !/^[0-9a-f]{32}$/.test(k.conv) || typeof k.channel !== "string" || this.state) return;
    await this.join(k.conv, k.channel, k.emergency === true).catch(() => {});
  }

  async leave() {
    this.endCapture();
    this.holding = false;
    try { localStorage.removeItem(KEEP); } catch { /* nothing kept */ }
    await this.request("ptt.leave").catch(() => {});
    if (this.bridge !== null) await shell.invoke("udp_close", { id: this.bridge }).catch(() => {});
    if (this.rx) this.rx.close();
    this.bridge = null;
    this.rx = null;
    this.player.close();
    this.store.setPtt(null);
  }

  send(datagrams) {
    return shell.invokeBytes("udp_send", batch(datagrams), { "x-id": String(this.bridge) });
  }

  // A batch of the turn's audio, counted and kept until the shell has sent it.
  sendAudio(datagrams) {
    for (const d of datagrams) { this.counts.txFrames++; this.counts.txBytes += d.length - 8; }
    const p = this.send(datagrams).catch(() => {}).finally(() => this.inflight.delete(p));
    this.inflight.add(p);
  }

  // The median and 95th percentile of arrival minus capture time, in ms, over the
  // frames heard so far; null before any.
  delays() {
    const n = this.rxTimes.length;
    if (!n) return null;
    const s = [...this.rxTimes].sort((a, b) => a - b);
    return { frames: n, p50: s[Math.floor(n / 2)], p95: s[Math.floor((95 * n - 95) / 100)] };
  }

  // The button went down: ask for the floor; while it is held, frames go out.
  async press() {
    if (this.holding || !this.state) return;
    this.holding = true;
    // A turn still letting go goes first, or its release would end this one.
    if (this.releasing) await this.releasing;
    if (!this.holding) return;
    let a;
    try { a = await this.request("ptt.press"); } catch (err) { this.holding = false; throw err; }
    if (!a.ok) {
      this.holding = false;
      this.store.setPtt({ announce: `${this.name(a.holder)} is talking. Wait until the channel is free.` });
      return;
    }
    if (!this.holding) { await this.request("ptt.release").catch(() => {}); return; }  // let go meanwhile
    this.store.setPtt({ holder: this.me(), mine: true, announce: "You are talking." });
    this.startCapture();
  }

  async release() {
    if (!this.holding) return;
    this.holding = false;
    const talked = !!this.stopCapture;
    this.endCapture();
    if (!talked) return;  // the press is still on its way; it lets go itself
    // The turn's last frames first: the engine drops audio that comes after the release.
    const done = Promise.all([...this.inflight]).then(() => this.request("ptt.release")).catch(() => {});
    this.releasing = done;
    await done;
    if (this.releasing === done) this.releasing = null;
  }

  startCapture() {
    const out = (frames) => {
      if (!this.stopCapture || !frames.length) return;
      const now = Date.now();
      // Each frame stamped with the time its last sample was taken.
      this.sendAudio(frames.map((f, i) => pttDatagram(now - (frames.length - 1 - i) * FRAME_MS, f)));
    };
    let framer = null, stop = () => {};
    this.stopCapture = () => stop();
    captureSource((block, rate) => {
      if (!framer) framer = new Framer(rate);
      out(framer.push(block));
    }).then((s) => { if (this.stopCapture) stop = s; else s(); },
            () => { if (this.stopCapture) stop = silence(out); });
  }

  endCapture() { const s = this.stopCapture; this.stopCapture = null; if (s) s(); }

  onRx(bytes) {
    const d = readPttRx(bytes);
    if (!d) return;
    this.counts.rxFrames++;
    this.counts.rxBytes += d.frame.length;
    if (this.rxTimes.length < 10000) this.rxTimes.push(Date.now() - d.time);
    try { this.player.play(d.frame); } catch { /* no sound output: the frame is only counted */ }
  }

  me() { return this.store.info ? this.store.info.identity : ""; }
  name(identity) { return this.nameOf ? this.nameOf(identity) : String(identity || "").slice(0, 8); }

  // "ptt.floor", "ptt.tx" and "ptt.stats" of the joined channel.
  onEvent(ev) {
    const st = this.state;
    if (!st || ev.conv !== st.conv) return;
    if (ev.type === "ptt.tx") { this.store.setPtt({ tx: { sent: ev.sent, dropped: ev.dropped, members: ev.members } }); return; }
    if (ev.type === "ptt.stats") { this.store.setPtt({ stats: { frames: ev.frames, median: ev.netMedianMs, p95: ev.netP95Ms } }); return; }
    if (ev.type !== "ptt.floor") return;
    switch (ev.state) {
      case "taken": {
        const mine = ev.mine === true || ev.holder === this.me();
        this.store.setPtt({ holder: ev.holder, mine, announce: mine ? "You are talking." : `${this.name(ev.holder)} is talking.` });
        break;
      }
      case "free":
        this.store.setPtt({ holder: null, mine: false, announce: "The channel is free." });
        break;
      case "preempted":
        this.holding = false;
        this.endCapture();
        this.store.setPtt({ holder: ev.holder || null, mine: false,
                            announce: ev.reason === "turn_limit" ? "Your turn reached its time limit. Press again to go on."
                                                                 : `${this.name(ev.holder)} took over the channel.` });
        break;
      default: break;
    }
  }
}
