// The bytes of a live broadcast between the page and its swarm port.
//
// The host's page writes one segment per second per layer: layer 0 the sound, layer 1
// the picture (the swarm plays no tier without layer 0, so a sound segment goes out
// every second even when it holds no frames). A segment is
//   version (u8, 1) | kind (u8: 1 sound, 2 picture) | count (u16)
// followed by count frames, each
//   flags (u8, bit 0: key frame) | at (u16, ms after the segment began) | length (u32) | bytes.
// On the port a segment travels as chunks: seq (u32) | layer (u8) | flags (u8, bit 0:
// the segment's last chunk) | data; the engine hands the viewer's page the same chunks.
// Every integer is big-endian.
import { KIND_AUDIO, KIND_VIDEO } from "./call_frames.js";

export const LAYER_AUDIO = 0;
export const LAYER_VIDEO = 1;
export const CHUNK_HEADER = 6;
export const CHUNK_DATA = 1200;
export const MAX_SEGMENT = 1 << 20;  // what the swarm carries at most
const VERSION = 1;
const SEGMENT_HEADER = 4;
const FRAME_HEADER = 7;
const MAX_FRAMES = 0xffff;
const MAX_HELD = 8;  // segments being joined at once; a new one past this drops the oldest

// The segment of frames [{key, at, data}], or null when it would exceed what the
// swarm carries.
export function encodeSegment(kind, frames) {
  let size = SEGMENT_HEADER;
  for (const f of frames) size += FRAME_HEADER + f.data.length;
  if (size > MAX_SEGMENT || frames.length > MAX_FRAMES) return null;
  const out = new Uint8Array(size);
  const v = new DataView(out.buffer);
  out[0] = VERSION;
  out[1] = kind;
  v.setUint16(2, frames.length);
  let at = SEGMENT_HEADER;
  for (const f of frames) {
    out[at] = f.key ? 1 : 0;
    v.setUint16(at + 1, Math.max(0, Math.min(0xffff, Math.round(f.at))));
    v.setUint32(at + 3, f.data.length);
    out.set(f.data, at + FRAME_HEADER);
    at += FRAME_HEADER + f.data.length;
  }
  return out;
}

// {kind, frames: [{key, at, data}]}, or null unless the bytes are exactly one
// well-formed segment of a known kind.
export function decodeSegment(bytes) {
  if (!(bytes instanceof Uint8Array) || bytes.length < SEGMENT_HEADER || bytes.length > MAX_SEGMENT) return null;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const kind = bytes[1];
  if (bytes[0] !== VERSION || (kind !== KIND_AUDIO && kind !== KIND_VIDEO)) return null;
  const count = v.getUint16(2);
  const frames = [];
  let at = SEGMENT_HEADER;
  for (let i = 0; i < count; i++) {
    if (at + FRAME_HEADER > bytes.length) return null;
    const len = v.getUint32(at + 3);
    if (len > bytes.length - at - FRAME_HEADER) return null;
    frames.push({ key: (bytes[at] & 1) === 1, at: v.getUint16(at + 1),
                  data: bytes.slice(at + FRAME_HEADER, at + FRAME_HEADER + len) });
    at += FRAME_HEADER + len;
  }
  return at === bytes.length ? { kind, frames } : null;
}

// The port's chunks of one segment; at least one.
export function chunksOf(seq, layer, data, size = CHUNK_DATA) {
  const count = Math.max(1, Math.ceil(data.length / size));
  const out = [];
  for (let i = 0; i < count; i++) {
    const part = data.subarray(i * size, Math.min(data.length, (i + 1) * size));
    const c = new Uint8Array(CHUNK_HEADER + part.length);
    new DataView(c.buffer).setUint32(0, seq >>> 0);
    c[4] = layer;
    c[5] = i + 1 === count ? 1 : 0;
    c.set(part, CHUNK_HEADER);
    out.push(c);
  }
  return out;
}

// Joins the chunks the port delivers into segments, per (seq, layer).
export class SegmentJoiner {
  constructor() { this.held = new Map(); }  // "seq/layer" -> {seq, parts, size}

  // {seq, layer, bytes} when this chunk completes its segment, else null. A segment
  // growing past the swarm's limit is dropped.
  push(chunk) {
    if (!(chunk instanceof Uint8Array) || chunk.length < CHUNK_HEADER) return null;
    const v = new DataView(chunk.buffer, chunk.byteOffset, chunk.byteLength);
    const seq = v.getUint32(0), layer = chunk[4], last = (chunk[5] & 1) === 1;
    const id = seq + "/" + layer;
    let s = this.held.get(id);
    if (!s) {
      if (this.held.size >= MAX_HELD) {
        let oldest = null;
        for (const [k, x] of this.held) if (!oldest || x.seq < this.held.get(oldest).seq) oldest = k;
        this.held.delete(oldest);
      }
      this.held.set(id, (s = { seq, parts: [], size: 0 }));
    }
    const data = chunk.subarray(CHUNK_HEADER);
    s.size += data.length;
    if (s.size > MAX_SEGMENT) { this.held.delete(id); return null; }
    s.parts.push(data);
    if (!last) return null;
    this.held.delete(id);
    const bytes = new Uint8Array(s.size);
    let at = 0;
    for (const p of s.parts) { bytes.set(p, at); at += p.length; }
    return { seq, layer, bytes };
  }
}

// Collects the host's encoded frames and cuts them into one segment per layer.
export class SegmentCutter {
  constructor(now) {
    this.now = now;
    this.began = now();
    this.frames = { [LAYER_AUDIO]: [], [LAYER_VIDEO]: [] };
  }

  add(kind, data, key) {
    const layer = kind === KIND_AUDIO ? LAYER_AUDIO : LAYER_VIDEO;
    this.frames[layer].push({ key: !!key, at: this.now() - this.began, data });
  }

  // The chunks of segment seq: the sound layer always, the picture layer when it
  // holds frames. What is collected next belongs to the next segment.
  cut(seq) {
    const out = [];
    for (const [layer, kind] of [[LAYER_AUDIO, KIND_AUDIO], [LAYER_VIDEO, KIND_VIDEO]]) {
      const frames = this.frames[layer];
      if (layer === LAYER_VIDEO && !frames.length) continue;
      // Too much for one segment (never at the encoders' rates): the frames are lost
      // and the next key frame mends the picture.
      const bytes = encodeSegment(kind, frames) || encodeSegment(kind, []);
      out.push(...chunksOf(seq, layer, bytes));
    }
    this.frames = { [LAYER_AUDIO]: [], [LAYER_VIDEO]: [] };
    this.began = this.now();
    return out;
  }
}
