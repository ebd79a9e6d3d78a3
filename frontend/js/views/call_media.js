// The media of a call in the page: the camera and microphone encoded with WebCodecs
// (VP8 video, Opus audio), cut into payloads for the meeting-media socket, and what
// comes back rejoined, decoded and shown in one tile per sender.
//
// Video goes in two temporal layers where the encoder can ("L1T2"): layer 0 holds every
// other frame and decodes alone, layer 1 the frames between. A member that asks for
// layer 0 only gets half the frame rate from the engine, from the same one stream; a
// receiver needs nothing special, so a page that knows no layers still decodes both.
//
// Everything the page's platform provides comes through `env` (the window by
// default), so a web view without an encoder, or without a camera, gives a plain
// sentence through onNotice and the call goes on with what remains.
import { cutFrame, frontEndPacket, parseDelivered, Rejoiner, KIND_AUDIO, KIND_VIDEO } from "./call_frames.js";

export const VIDEO = { width: 320, height: 240, fps: 15, bitrate: 350_000 };
export const AUDIO = { sampleRate: 48000, bitrate: 32_000 };
const KEY_EVERY = 60;            // frames between key frames without a request
const KEY_ASK_GAP_MS = 1000;     // at most one key-frame request per sender this often
const MAX_QUEUE = 3;             // encodes waiting: a slow encoder drops frames, not time

export const SENTENCES = {
  refused: "Wexmor was not allowed to use the camera or microphone, so the other side cannot see or hear you. You still see and hear them.",
  noCamera: "No camera or microphone was found, so the other side cannot see or hear you. You still see and hear them.",
  noVideoEncoder: "This version of the web view cannot encode video, so the call goes on without your picture.",
  noAudioEncoder: "This version of the web view cannot encode sound, so the call goes on without your voice.",
  noVideoDecoder: "This version of the web view cannot show the other side's video.",
  noAudioDecoder: "This version of the web view cannot play the other side's sound.",
};

// The sentence for a failed getUserMedia.
export function captureSentence(err) {
  const name = err && err.name;
  if (name === "NotFoundError" || name === "OverconstrainedError") return SENTENCES.noCamera;
  return SENTENCES.refused;
}

// The temporal layer of an encoded chunk: 0 without layers.
export function layerOf(meta) {
  const id = meta && meta.svc && meta.svc.temporalLayerId;
  return Number.isInteger(id) && id >= 0 && id < 256 ? id : 0;
}

async function supported(Codec, config) {
  if (typeof Codec !== "function" || typeof Codec.isConfigSupported !== "function") return false;
  try { return !!(await Codec.isConfigSupported(config)).supported; } catch { return false; }
}

// WebKitGTK's page process aborts when a WebCodecs call comes before its media
// framework is set up; asking a media element about a type sets it up first.
let primed = false;
function primeMediaFramework(env) {
  if (primed || !env.document || typeof env.document.createElement !== "function") return;
  primed = true;
  try { env.document.createElement("video").canPlayType("video/webm"); } catch { /* no media element */ }
}

export class CallMedia {
  // send(datagrams): hands front-end packets to the bridge; onNotice(text) shows a
  // sentence; askKeyFrame(origin) sends a key-frame request; tile(origin) gives the
  // {canvas, box} of a sender's tile, or null for one that is not (or no longer) a
  // member, whose media is then dropped.
  constructor({ maxPayload, send, onNotice, askKeyFrame, tile, env = globalThis }) {
    this.maxPayload = maxPayload;
    this.send = send;
    this.onNotice = onNotice || (() => {});
    this.askKeyFrame = askKeyFrame || (() => {});
    this.tile = tile;
    this.env = env;
    this.seq = 0;
    this.frameId = { [KIND_AUDIO]: 0, [KIND_VIDEO]: 0 };
    this.muted = false;
    this.cameraOff = false;
    this.forceKey = true;
    this.holds = 0;            // while above 0 nothing is sent (a key switch)
    this.rejoiner = new Rejoiner();
    this.senders = new Map();  // origin -> {video, audio, wantKey, askedAt}
    this.stopped = false;
    this.timers = [];
    this.stream = null;
    this.sent = { [KIND_AUDIO]: 0, [KIND_VIDEO]: 0 };
    this.got = { [KIND_AUDIO]: 0, [KIND_VIDEO]: 0 };
    primeMediaFramework(env);
  }

  // Opens the devices and the encoders; never throws: what fails is said once.
  async start({ video = true } = {}) {
    const md = this.env.navigator && this.env.navigator.mediaDevices;
    if (!md || typeof md.getUserMedia !== "function") { this.onNotice(SENTENCES.noCamera); return; }
    try {
      this.stream = await md.getUserMedia({
        audio: true,
        video: video ? { width: VIDEO.width, height: VIDEO.height, frameRate: VIDEO.fps } : false,
      });
    } catch (err) {
      this.onNotice(captureSentence(err));
      return;
    }
    if (this.stopped) { for (const t of this.stream.getTracks()) t.enabled = false; this.stream = null; return; }
    const [vt] = this.stream.getVideoTracks(), [at] = this.stream.getAudioTracks();
    if (vt) await this.startVideo(vt);
    if (at) await this.startAudio(at);
  }

  // ---- sending ----

  async startVideo(track) {
    const { VideoEncoder, VideoFrame } = this.env;
    const plain = { codec: "vp8", width: VIDEO.width, height: VIDEO.height, bitrate: VIDEO.bitrate,
                    framerate: VIDEO.fps, latencyMode: "realtime" };
    const layered = { ...plain, scalabilityMode: "L1T2" };
    if (typeof VideoFrame !== "function") { this.onNotice(SENTENCES.noVideoEncoder); return; }
    const config = (await supported(VideoEncoder, layered)) ? layered : (await supported(VideoEncoder, plain)) ? plain : null;
    if (!config) { this.onNotice(SENTENCES.noVideoEncoder); return; }
    this.videoLayers = config === layered ? 2 : 1;
    this.videoEncoder = new VideoEncoder({
      output: (chunk, meta) => this.sendChunk(KIND_VIDEO, chunk, layerOf(meta)),
      error: () => { this.videoEncoder = null; this.onNotice(SENTENCES.noVideoEncoder); },
    });
    this.videoEncoder.configure(config);
    // Frames from a playing element drawn into a canvas: works whether or not the web
    // view offers track processors.
    const doc = this.env.document;
    const el = doc.createElement("video");
    el.muted = true;
    el.playsInline = true;
    el.srcObject = new this.env.MediaStream([track]);
    el.play().catch(() => {});
    this.preview = el;
    const canvas = doc.createElement("canvas");
    canvas.width = VIDEO.width;
    canvas.height = VIDEO.height;
    const g = canvas.getContext("2d");
    let n = 0;
    this.every(1000 / VIDEO.fps, () => {
      const enc = this.videoEncoder;
      if (!enc || this.cameraOff || this.holds > 0 || el.readyState < 2 || enc.encodeQueueSize > MAX_QUEUE) return;
      g.drawImage(el, 0, 0, canvas.width, canvas.height);
      const frame = new VideoFrame(canvas, { timestamp: Math.round(this.env.performance.now() * 1000) });
      const keyFrame = this.forceKey || n++ % KEY_EVERY === 0;
      this.forceKey = false;
      try { enc.encode(frame, { keyFrame }); } catch { /* closed meanwhile */ }
      frame.close();
    });
  }

  async startAudio(track) {
    const { AudioEncoder, AudioData, AudioContext } = this.env;
    const config = { codec: "opus", sampleRate: AUDIO.sampleRate, numberOfChannels: 1, bitrate: AUDIO.bitrate };
    if (typeof AudioData !== "function" || typeof AudioContext !== "function" || !(await supported(AudioEncoder, config))) {
      this.onNotice(SENTENCES.noAudioEncoder);
      return;
    }
    this.audioEncoder = new AudioEncoder({
      output: (chunk) => this.sendChunk(KIND_AUDIO, chunk),
      error: () => { this.audioEncoder = null; this.onNotice(SENTENCES.noAudioEncoder); },
    });
    this.audioEncoder.configure(config);
    const ctx = this.audioContext();
    const src = ctx.createMediaStreamSource(new this.env.MediaStream([track]));
    const proc = ctx.createScriptProcessor(1024, 1, 1);
    let at = 0;
    proc.onaudioprocess = (e) => {
      const enc = this.audioEncoder;
      if (!enc || this.muted || this.stopped) return;
      const samples = new Float32Array(e.inputBuffer.getChannelData(0));
      const data = new AudioData({ format: "f32-planar", sampleRate: ctx.sampleRate, numberOfFrames: samples.length,
                                   numberOfChannels: 1, timestamp: at, data: samples });
      at += Math.round((samples.length * 1e6) / ctx.sampleRate);
      try { enc.encode(data); } catch { /* closed meanwhile */ }
      data.close();
    };
    src.connect(proc);
    proc.connect(ctx.destination);  // a script processor only runs when connected
    this.capture = { src, proc };
  }

  sendChunk(kind, chunk, layer = 0) {
    if (this.stopped || this.holds > 0) return;
    // What the encoder still held when the user muted or hid the camera stays here.
    if ((kind === KIND_AUDIO && this.muted) || (kind === KIND_VIDEO && this.cameraOff)) return;
    const bytes = new Uint8Array(chunk.byteLength);
    chunk.copyTo(bytes);
    const id = this.frameId[kind];
    this.frameId[kind] = (id + 1) & 0xffff;
    const parts = cutFrame(bytes, id, this.maxPayload, chunk.type === "key");
    if (!parts) return;  // larger than a frame may be: the next key frame mends it
    this.sent[kind] += 1;
    if (this.preview) this.preview.dataset[kind === KIND_AUDIO ? "sentAudio" : "sentVideo"] = String(this.sent[kind]);
    this.send(parts.map((p) => frontEndPacket(this.seq++, kind, layer, p)));
  }

  // Holds back (on) or lets go (off) what is sent; nested holds add up. The first
  // video frame after is a key frame, as the deltas in between were not sent.
  hold(on) {
    this.holds = Math.max(0, this.holds + (on ? 1 : -1));
    if (!on) this.forceKey = true;
  }

  // A member asked for a key frame: the next video frame is one.
  keyFrame() { this.forceKey = true; }

  setMuted(on) {
    this.muted = on;
    if (this.stream) for (const t of this.stream.getAudioTracks()) t.enabled = !on;
  }

  setCameraOff(on) {
    this.cameraOff = on;
    if (this.stream) for (const t of this.stream.getVideoTracks()) t.enabled = !on;
    if (!on) this.forceKey = true;
  }

  // ---- receiving ----

  // One datagram from the bridge; malformed ones are dropped.
  receive(bytes) {
    if (this.stopped) return;
    const p = parseDelivered(bytes);
    if (!p || (p.kind !== KIND_AUDIO && p.kind !== KIND_VIDEO)) return;
    const done = this.rejoiner.push(p.origin, p.kind, p.payload);
    if (!done) return;
    this.got[p.kind] += 1;
    const s = this.sender(p.origin);
    if (p.kind === KIND_VIDEO) this.decodeVideo(p.origin, s, { ...done, layer: p.layer });
    else this.decodeAudio(p.origin, s, done);
  }

  sender(origin) {
    let s = this.senders.get(origin);
    if (!s) this.senders.set(origin, (s = { video: null, audio: null, wantKey: true, askedAt: -Infinity, playAt: 0 }));
    return s;
  }

  askKey(origin, s) {
    const now = this.env.performance.now();
    if (now - s.askedAt < KEY_ASK_GAP_MS) return;
    s.askedAt = now;
    this.askKeyFrame(origin);
  }

  decodeVideo(origin, s, { frame, keyFrame, layer = 0 }) {
    const { VideoDecoder, EncodedVideoChunk } = this.env;
    if (typeof VideoDecoder !== "function" || typeof EncodedVideoChunk !== "function") {
      if (!this.saidNoVideoDecoder) { this.saidNoVideoDecoder = true; this.onNotice(SENTENCES.noVideoDecoder); }
      return;
    }
    if (!s.video) {
      const tile = this.tile(origin);
      if (!tile) return;
      s.tile = tile;
      s.video = new VideoDecoder({
        output: (f) => {
          const c = tile.canvas;
          if (c.width !== f.displayWidth) { c.width = f.displayWidth; c.height = f.displayHeight; }
          c.getContext("2d").drawImage(f, 0, 0);
          f.close();
          tile.frames = (tile.frames || 0) + 1;
          if (tile.box) tile.box.dataset.frames = String(tile.frames);
        },
        error: () => { s.video = null; s.wantKey = true; },
      });
      s.video.configure({ codec: "vp8" });
    }
    if (s.wantKey && !keyFrame) { this.askKey(origin, s); return; }
    s.wantKey = false;
    // Which video layers came, as a bit mask on the tile: what the engine let through.
    s.layers = (s.layers || 0) | (1 << Math.min(layer, 7));
    if (s.tile && s.tile.box) s.tile.box.dataset.layers = String(s.layers);
    try {
      s.video.decode(new EncodedVideoChunk({ type: keyFrame ? "key" : "delta", timestamp: 0, data: frame }));
    } catch {
      s.wantKey = true;
      this.askKey(origin, s);
    }
  }

  decodeAudio(origin, s, { frame }) {
    const { AudioDecoder, EncodedAudioChunk } = this.env;
    if (typeof AudioDecoder !== "function" || typeof EncodedAudioChunk !== "function") {
      if (!this.saidNoAudioDecoder) { this.saidNoAudioDecoder = true; this.onNotice(SENTENCES.noAudioDecoder); }
      return;
    }
    if (!s.audio) {
      s.audio = new AudioDecoder({ output: (d) => this.play(origin, s, d), error: () => { s.audio = null; } });
      s.audio.configure({ codec: "opus", sampleRate: AUDIO.sampleRate, numberOfChannels: 1 });
    }
    try { s.audio.decode(new EncodedAudioChunk({ type: "key", timestamp: 0, data: frame })); } catch { s.audio = null; }
  }

  play(origin, s, data) {
    const n = data.numberOfFrames;
    const samples = new Float32Array(n);
    try { data.copyTo(samples, { planeIndex: 0, format: "f32-planar" }); } catch { data.close(); return; }
    const rate = data.sampleRate;
    data.close();
    let sum = 0;
    for (const x of samples) sum += x * x;
    s.level = Math.sqrt(sum / Math.max(1, n));
    const tile = this.tile(origin);
    if (!tile) return;
    if (tile.box) tile.box.dataset.level = s.level.toFixed(4);
    const ctx = this.audioContext();
    const buf = ctx.createBuffer(1, n, rate);
    buf.copyToChannel(samples, 0);
    const node = ctx.createBufferSource();
    node.buffer = buf;
    node.connect(ctx.destination);
    // A small lead absorbs jitter; a late packet starts now rather than in the past.
    s.playAt = Math.max(s.playAt, ctx.currentTime + 0.06);
    node.start(s.playAt);
    s.playAt += n / rate;
  }

  audioContext() {
    if (!this.ctx) {
      this.ctx = new this.env.AudioContext({ sampleRate: AUDIO.sampleRate });
      // A context made outside a click may start suspended: capture and playback need it running.
      if (this.ctx.state === "suspended") this.ctx.resume().catch(() => {});
    }
    return this.ctx;
  }

  // A member left: its decoders close and its half-rejoined frames go.
  forget(origin) {
    const s = this.senders.get(origin);
    this.senders.delete(origin);
    this.rejoiner.forget(origin);
    if (s) for (const c of [s.video, s.audio]) if (c) { try { c.close(); } catch { /* already closed */ } }
  }

  // The sound level last heard from a sender, 0 to 1.
  levelOf(origin) { return this.senders.get(origin)?.level || 0; }

  every(ms, fn) { this.timers.push(this.env.setInterval(fn, ms)); }

  // Sends and shows nothing more, at once; stop() then releases the devices.
  quiet() { this.stopped = true; }

  // Stops capture, encoders and decoders; safe to call twice. Each step goes on when
  // an earlier one fails, so that a device that will not stop holds nothing else open.
  stop() {
    if (this.released) return;
    this.released = true;
    this.stopped = true;
    const step = (fn) => { try { fn(); } catch { /* already closed or gone */ } };
    for (const t of this.timers) step(() => this.env.clearInterval(t));
    if (this.capture) {
      const { src, proc } = this.capture;
      step(() => { proc.onaudioprocess = null; });
      step(() => src.disconnect());
      step(() => proc.disconnect());
    }
    for (const c of [this.videoEncoder, this.audioEncoder]) if (c) step(() => c.close());
    for (const s of this.senders.values()) for (const c of [s.video, s.audio]) if (c) step(() => c.close());
    // Disabled and dropped rather than stopped: stop() on a capture track can block
    // WebKitGTK's page process for good; the device closes when the stream is collected.
    if (this.stream) for (const t of this.stream.getTracks()) step(() => { t.enabled = false; });
    this.stream = null;
    if (this.ctx) step(() => this.ctx.close().catch(() => {}));
    if (this.preview) step(() => { this.preview.srcObject = null; });
  }
}
