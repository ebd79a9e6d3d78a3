// The front-end's own byte formats of nearby mode: the records it carries on a mesh
// link for file drops and presence, the SOS body it reads, and the push-to-talk
// datagrams and audio frames it exchanges with the engine. Pure functions only.

export function toHex(bytes) {
  let s = "";
  for (const b of bytes) s += b.toString(16).padStart(2, "0");
  return s;
}

// Bytes of lowercase or uppercase hexadecimal text; null for anything else.
export function fromHex(text) {
  if (typeof text !== "string" || text.length % 2 || /[^0-9a-f]/i.test(text)) return null;
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.substr(i * 2, 2), 16);
  return out;
}

// ---- link records ----
// Every record on a link begins with a four-letter magic. Offers ("WXD1") and accepts
// ("WXA1") travel as the engine made them; a chunk goes out as "WXC1", the 16-byte drop
// id and the engine's chunk record (which names no drop); presence as "WXP1" and 6-byte
// tags. Anything else is ignored.
const MAGIC = { offer: "57584431", accept: "57584131", chunk: "57584331", presence: "57585031" };
export const MAX_TAGS = 64;           // tags read from one presence record
const OFFER_MIN = 71, ACCEPT_MIN = 52, CHUNK_MIN = 4 + 16 + 4 + 16;

// {kind: "offer", id, hex} | {kind: "accept", id, hex} | {kind: "chunk", id, data}
// | {kind: "presence", tags} | null, from the "hex" of a "mesh.drop" event.
export function readRecord(hex) {
  if (typeof hex !== "string" || hex.length < 8 || hex.length % 2 || /[^0-9a-f]/i.test(hex)) return null;
  hex = hex.toLowerCase();
  const magic = hex.slice(0, 8), bytes = hex.length / 2;
  const id = hex.slice(8, 40);
  if (magic === MAGIC.offer && bytes >= OFFER_MIN) return { kind: "offer", id, hex };
  if (magic === MAGIC.accept && bytes >= ACCEPT_MIN) return { kind: "accept", id, hex };
  if (magic === MAGIC.chunk && bytes >= CHUNK_MIN) return { kind: "chunk", id, data: hex.slice(40) };
  if (magic === MAGIC.presence && bytes > 4 && (bytes - 4) % 6 === 0) {
    const tags = [];
    for (let at = 8; at < hex.length && tags.length < MAX_TAGS; at += 12) tags.push(hex.slice(at, at + 12));
    return { kind: "presence", tags };
  }
  return null;
}

export const chunkRecord = (id, data) => MAGIC.chunk + id + data;
export const presenceRecord = (tags) => MAGIC.presence + tags.join("");

// ---- SOS ----
// The body of an SOS message as it travels in a room or group: {"t": "sos", "b": hex}.
export const sosMessage = (hex) => JSON.stringify({ t: "sos", b: hex });

const CONTROL = /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g;

// {time, lat, lon, acc, note} of an "SOS1" body in hexadecimal, or null.
export function readSos(hex) {
  const b = fromHex(hex);
  if (!b || b.length < 22 || b[0] !== 0x53 || b[1] !== 0x4f || b[2] !== 0x53 || b[3] !== 0x31) return null;
  const v = new DataView(b.buffer);
  const time = v.getUint32(4) * 2 ** 32 + v.getUint32(8);
  const note = new TextDecoder("utf-8", { fatal: false }).decode(b.subarray(22)).replace(CONTROL, "");
  return { time, lat: v.getInt32(12) / 1e7, lon: v.getInt32(16) / 1e7, acc: v.getUint16(20), note: [...note].slice(0, 140).join("") };
}

// The SOS of a message body, or null when the body is no SOS.
export function sosOfBody(body) {
  if (typeof body !== "string" || !body.trimStart().startsWith("{")) return null;
  try {
    const o = JSON.parse(body);
    return o && o.t === "sos" && typeof o.b === "string" ? readSos(o.b) : null;
  } catch { return null; }
}

// ---- push-to-talk ----
// Audio: 16 kHz mono, signed 16-bit little-endian samples, 20 ms (320 samples, 640
// bytes) a frame, one frame a datagram.
export const RATE = 16000, FRAME_SAMPLES = 320, FRAME_BYTES = 640, FRAME_MS = 20;
export const RX_HEADER = 20;

// Page to engine: the capture time (Unix ms, u64 big-endian), then the frame.
export function pttDatagram(timeMs, frame) {
  const out = new Uint8Array(8 + frame.length);
  const v = new DataView(out.buffer);
  v.setUint32(0, Math.floor(timeMs / 2 ** 32));
  v.setUint32(4, timeMs >>> 0);
  out.set(frame, 8);
  return out;
}

// The registration datagram: the time and one byte, sent once after joining so the
// engine knows where to send audio before anyone presses.
export const pttHello = (timeMs) => pttDatagram(timeMs, new Uint8Array(1));

// Engine to page: {sender (8 bytes, hex), seq, time, frame} or null.
export function readPttRx(bytes) {
  if (!(bytes instanceof Uint8Array) || bytes.length < RX_HEADER) return null;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { sender: toHex(bytes.subarray(0, 8)), seq: v.getUint32(8), time: v.getUint32(12) * 2 ** 32 + v.getUint32(16),
           frame: bytes.subarray(RX_HEADER) };
}

// A `udp_send` body: each datagram after its 16-bit big-endian length.
export function batch(datagrams) {
  const total = datagrams.reduce((n, d) => n + 2 + d.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const d of datagrams) {
    out[at] = d.length >> 8; out[at + 1] = d.length & 255;
    out.set(d, at + 2);
    at += 2 + d.length;
  }
  return out;
}

export function pcmFromFloat(samples) {
  const out = new Uint8Array(samples.length * 2);
  const v = new DataView(out.buffer);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i] || 0));
    v.setInt16(i * 2, Math.round(s * 32767), true);
  }
  return out;
}

export function floatFromPcm(frame) {
  const n = frame.length >> 1, out = new Float32Array(n);
  const v = new DataView(frame.buffer, frame.byteOffset, n * 2);
  for (let i = 0; i < n; i++) out[i] = v.getInt16(i * 2, true) / 32768;
  return out;
}

// Turns the capture's sample rate into 16 kHz by linear interpolation and cuts 20 ms
// frames; keeps the remainder for the next block.
export class Framer {
  constructor(fromRate) { this.step = fromRate / RATE; this.pos = 1; this.last = 0; this.out = []; }
  push(block) {
    // The block after the last sample of the one before, so that interpolation runs
    // across the seam; `pos` counts in these samples.
    const src = new Float32Array(block.length + 1);
    src[0] = this.last;
    src.set(block, 1);
    const frames = [];
    for (; this.pos <= src.length - 1; this.pos += this.step) {
      const i = Math.floor(this.pos), f = this.pos - i;
      this.out.push(src[i] + (src[Math.min(i + 1, src.length - 1)] - src[i]) * f);
      if (this.out.length === FRAME_SAMPLES) { frames.push(pcmFromFloat(this.out)); this.out = []; }
    }
    this.pos -= block.length;
    this.last = src[src.length - 1];
    return frames;
  }
}

// ---- nearby messages kept by the page ----
export const NEARBY_KEPT = 500;
const HEX32 = /^[0-9a-f]{32}$/, HEX64 = /^[0-9a-f]{64}$/;

// The entries of a stored list that hold together, the newest NEARBY_KEPT.
export function readNearby(text) {
  let list;
  try { list = JSON.parse(text || "[]"); } catch { return []; }
  if (!Array.isArray(list)) return [];
  return list.filter((m) => m && HEX32.test(m.id) && HEX64.test(m.author) && typeof m.body === "string" &&
                            Number.isFinite(m.ts) && Number.isInteger(m.hops) && m.hops >= 0)
    .map((m) => ({ id: m.id, author: m.author, mine: m.mine === true, ts: m.ts, body: m.body, hops: m.hops,
                   state: m.state === "delivered" ? "delivered" : m.mine === true ? "sent" : "" }))
    .slice(-NEARBY_KEPT);
}
