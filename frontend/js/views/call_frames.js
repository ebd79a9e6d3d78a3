// Encoded media frames (Opus audio, VP8 video) on the meeting-media socket.
//
// Page -> engine: a front-end packet, seq (u32, big-endian) | kind (u8) | layer (u8)
// | payload. Engine -> page: origin (8 bytes) | the same 6 bytes | payload.
// Each frame is cut into payloads of at most the reported maxPayload, each starting
// with a 5-byte frame header: frame id (u16, big-endian) | part | count | flags
// (bit 0: key frame). The receiver rejoins the parts of one frame id.

export const KIND_AUDIO = 1;
export const KIND_VIDEO = 2;
export const FRAME_HEADER = 5;
const MAX_PARTS = 255;
const MAX_PARTIALS = 8; // per origin and kind: older partials are given up

// The payloads of one frame, or null when it needs more than 255 of them.
export function cutFrame(frame, frameId, maxPayload, keyFrame = false) {
  const body = maxPayload - FRAME_HEADER;
  if (body < 1) return null;
  const count = Math.max(1, Math.ceil(frame.length / body));
  if (count > MAX_PARTS) return null;
  const out = [];
  for (let i = 0; i < count; i++) {
    const part = frame.subarray(i * body, Math.min(frame.length, (i + 1) * body));
    const p = new Uint8Array(FRAME_HEADER + part.length);
    p[0] = (frameId >> 8) & 0xff;
    p[1] = frameId & 0xff;
    p[2] = i;
    p[3] = count;
    p[4] = keyFrame ? 1 : 0;
    p.set(part, FRAME_HEADER);
    out.push(p);
  }
  return out;
}

// One front-end packet.
export function frontEndPacket(seq, kind, layer, payload) {
  const p = new Uint8Array(6 + payload.length);
  new DataView(p.buffer).setUint32(0, seq >>> 0);
  p[4] = kind;
  p[5] = layer;
  p.set(payload, 6);
  return p;
}

// A packet the engine delivered, or null when it is too short.
export function parseDelivered(bytes) {
  if (!(bytes instanceof Uint8Array) || bytes.length < 14 + FRAME_HEADER) return null;
  const origin = Array.from(bytes.subarray(0, 8), (x) => x.toString(16).padStart(2, "0")).join("");
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { origin, seq: v.getUint32(8), kind: bytes[12] & 0x7f, layer: bytes[13], payload: bytes.subarray(14) };
}

// Rejoins frames per origin and kind. push() gives {frame, keyFrame} when a payload
// completes its frame, else null; malformed payloads are dropped.
export class Rejoiner {
  constructor() {
    this.streams = new Map(); // origin/kind -> Map(frameId -> {count, parts[], have})
  }
  push(origin, kind, payload) {
    if (payload.length < FRAME_HEADER) return null;
    const id = (payload[0] << 8) | payload[1], part = payload[2], count = payload[3];
    if (count < 1 || part >= count) return null;
    const key = `${origin}/${kind}`;
    let stream = this.streams.get(key);
    if (!stream) this.streams.set(key, (stream = new Map()));
    let f = stream.get(id);
    if (!f || f.count !== count) {
      f = { count, parts: new Array(count), have: 0 };
      stream.set(id, f);
      while (stream.size > MAX_PARTIALS) stream.delete(stream.keys().next().value);
    }
    if (f.parts[part]) return null;
    f.parts[part] = payload.subarray(FRAME_HEADER);
    if (++f.have < count) return null;
    stream.delete(id);
    const size = f.parts.reduce((n, p) => n + p.length, 0);
    const frame = new Uint8Array(size);
    let at = 0;
    for (const p of f.parts) { frame.set(p, at); at += p.length; }
    return { frame, keyFrame: (payload[4] & 1) === 1 };
  }
  forget(origin) {
    for (const key of [...this.streams.keys()]) if (key.startsWith(origin + "/")) this.streams.delete(key);
  }
}
