// Call signalling between the members' pages, carried by "meet.send" (base64 of the
// UTF-8 JSON text). One-to-one calls are meetings of two.
//
// Format, version 1: a JSON object {"v": 1, "t": <type>, "m": <meeting id, 2 to 64
// lowercase hexadecimal digits>, ...} with, per type:
//   "ring"     {"video": bool, "members"?: [hex64]}  invites the peer into meeting m;
//              members (2 to 6 distinct device ids, the caller and the one rung among
//              them) are everyone rung; without it the meeting is the caller and the
//              one rung, as in a one-to-one call
//   "accept"   {}                                   the callee takes the call: to the
//              caller, and to every other member so that those already in it answer
//              with their "join"
//   "decline"  {}                                   the callee refuses it (to every member)
//   "join"     {"origin": hex16, "index": u32, "pub": hex64}
//              origin = the first 8 bytes of the device id; index = the origin's
//              first 4 bytes as a big-endian u32; pub = "callSigPub" of "meet.join"
//   "key"      {"kid": u40, "key": hex64}            the sender's base key, to one member
//   "keyok"    {"kid": u40}                         that key is installed: the sender of
//              the key may now seal with it
//   "layers"   {"max": u8}                          the highest video layer the sender
//              wants from us (255: all); a member never told sends all
//   "leave"    {}
//   "keyframe" {"origin": hex16}                     asks that origin for a key frame
// "keyframe" goes unreliably, every other type reliably. A text that breaks any rule
// (unknown type or version, a missing or mistyped field, extra size) is dropped.

const MAX_TEXT = 4096;
export const MAX_MEMBERS = 6;  // a meeting in the app is a mesh: every member sends to every other
const TYPES = new Set(["ring", "accept", "decline", "join", "key", "keyok", "layers", "leave", "keyframe"]);
const isHex = (s, min, max) =>
  typeof s === "string" && s.length >= min && s.length <= max && s.length % 2 === 0 && /^[0-9a-f]*$/.test(s);
const isU = (n, max) => Number.isInteger(n) && n >= 0 && n <= max;

// The sender index of an origin: its first 4 bytes, big-endian.
export function senderIndex(originHex) {
  return parseInt(originHex.slice(0, 8), 16) >>> 0;
}

// The SFrame key id of a sender's key generation: index x 256 + generation (mod 256).
export function keyId(index, generation) {
  return index * 256 + (generation & 0xff);
}

// The device id's origin: its first 8 bytes.
export function originOf(deviceHex) {
  return deviceHex.slice(0, 16);
}

export function reliable(type) {
  return type !== "keyframe";
}

function validMembers(list) {
  return Array.isArray(list) && list.length >= 2 && list.length <= MAX_MEMBERS &&
         list.every((x) => isHex(x, 64, 64)) && new Set(list).size === list.length;
}

function valid(m) {
  if (!m || typeof m !== "object" || Array.isArray(m)) return false;
  if (m.v !== 1 || !TYPES.has(m.t) || !isHex(m.m, 2, 64)) return false;
  switch (m.t) {
    case "ring": return typeof m.video === "boolean" && (m.members === undefined || validMembers(m.members));
    case "join":
      return isHex(m.origin, 16, 16) && isU(m.index, 0xffffffff) && m.index === senderIndex(m.origin) &&
             isHex(m.pub, 64, 64);
    case "key": return isU(m.kid, 2 ** 40 - 1) && isHex(m.key, 64, 64);
    case "keyok": return isU(m.kid, 2 ** 40 - 1);
    case "layers": return isU(m.max, 255);
    case "keyframe": return isHex(m.origin, 16, 16);
    default: return true;
  }
}

function toBase64(bytes) {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

// The "data" of "meet.send" for message, or null when message breaks the format.
export function encodeSignal(message) {
  const m = { v: 1, ...message };
  if (!valid(m)) return null;
  const bytes = new TextEncoder().encode(JSON.stringify(m));
  return bytes.length <= MAX_TEXT ? toBase64(bytes) : null;
}

// The message in the "data" of a "meet" event, or null.
export function decodeSignal(data) {
  if (typeof data !== "string" || data.length > (MAX_TEXT * 4) / 3 + 4) return null;
  try {
    const raw = atob(data);
    const bytes = Uint8Array.from(raw, (c) => c.charCodeAt(0));
    const m = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
    return valid(m) ? m : null;
  } catch {
    return null;
  }
}

// A fresh 32-byte base key as 64 hexadecimal digits.
export function freshBaseKey() {
  const b = crypto.getRandomValues(new Uint8Array(32));
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

// The members' table of one meeting: who joined with which origin, card and current
// key; what the engine's "meet.media.keys", "meet.media.card" and "meet.media.peers"
// take. Pure: the caller sends the requests.
export class Roster {
  constructor(selfDevice) {
    this.self = selfDevice;
    this.members = new Map(); // device -> {origin, index, pub, kid?, key?}
    this.generation = 0;
  }
  join(device, m) {
    if (device === this.self) return false;
    const had = this.members.get(device) || {};
    this.members.set(device, { ...had, origin: m.origin, index: m.index, pub: m.pub });
    return !had.origin;
  }
  key(device, m) {
    const x = this.members.get(device);
    // A key under another member's index would fail every card check.
    if (!x || Math.floor(m.kid / 256) !== x.index) return false;
    x.kid = m.kid;
    x.key = m.key;
    return true;
  }
  // A member left: true when it was one, and the own key must be made again.
  leave(device) {
    if (!this.members.delete(device)) return false;
    this.generation += 1;
    return true;
  }
  // What "meet.media.keys" takes for one member's key, or null before it has one.
  keyOf(device) {
    const x = this.members.get(device);
    return x && x.key ? { origin: x.origin, baseKey: x.key, kid: x.kid } : null;
  }
  keysParams() {
    const keys = [];
    for (const x of this.members.values()) if (x.key) keys.push({ origin: x.origin, baseKey: x.key, kid: x.kid });
    return { keys };
  }
  cardParams() {
    return { pubs: Array.from(this.members.values(), (x) => [x.origin, x.index, x.pub]) };
  }
  peersParams() {
    return { peers: Array.from(this.members.keys(), (id) => ({ id })) };
  }
}
