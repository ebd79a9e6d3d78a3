// Rich message bodies beyond text and files: polls and votes, locations, view-once
// messages, and the carriage of channels, communities, vouches and history offers.
// Peers send any JSON; each reader checks every field it uses and answers null for
// anything malformed, so a bad body shows as unsupported and changes nothing.

import { classifyLink } from "./links.js";

const HEX = /^[0-9a-f]+$/;
const isHex = (v, len) => typeof v === "string" && HEX.test(v) && (len ? v.length === len : v.length % 2 === 0 && v.length > 0);
const isText = (v, max) => typeof v === "string" && v.trim().length > 0 && v.length <= max;
// Bounds of what the engine accepts for a poll, so that a poll made here always counts.
export const POLL_LIMITS = { question: 300, option: 100, minOptions: 2, maxOptions: 12 };
// Hexadecimal blobs carried for channels and the like; far above any real one.
const MAX_BLOB = 200000;
// A community holds at most this many groups.
const MAX_COMMUNITY_GROUPS = 100;
// The longest name the user may give one of the own devices.
export const DEVICE_NAME_MAX = 40;

function object(body) {
  if (typeof body !== "string" || !body.trimStart().startsWith("{")) return null;
  try {
    const v = JSON.parse(body);
    return v && typeof v === "object" && !Array.isArray(v) && typeof v.t === "string" ? v : null;
  } catch { return null; }
}

const readers = {
  poll: (v) => {
    if (!isText(v.q, POLL_LIMITS.question) || !Array.isArray(v.o)) return null;
    const options = v.o.filter((o) => typeof o === "string");
    if (options.length < POLL_LIMITS.minOptions || options.length > POLL_LIMITS.maxOptions ||
        options.some((o) => !isText(o, POLL_LIMITS.option))) return null;
    return { kind: "poll", question: v.q, options, multiple: v.m === true };
  },
  vote: (v) => isHex(v.poll, 32) && Array.isArray(v.c)
    ? { kind: "vote", poll: v.poll, choices: v.c.filter((c) => Number.isInteger(c) && c >= 0 && c <= 255) } : null,
  pollclose: (v) => (isHex(v.poll, 32) ? { kind: "pollclose", poll: v.poll } : null),
  loc: (v) => {
    if (!validPoint(v.lat, v.lon)) return null;
    const live = v.live && typeof v.live === "object" && typeof v.live.id === "string" && v.live.id.length <= 64
      ? { id: v.live.id, seq: Number.isInteger(v.live.seq) ? v.live.seq : 0 } : null;
    return { kind: "loc", lat: v.lat, lon: v.lon, acc: Number.isFinite(v.acc) ? v.acc : null,
             label: typeof v.label === "string" ? v.label.slice(0, 200) : "", live };
  },
  locstop: (v) => (typeof v.id === "string" ? { kind: "locstop", id: v.id } : null),
  chinv: (v) => (isHex(v.invite) && v.invite.length <= MAX_BLOB ? { kind: "chinv", invite: v.invite, name: typeof v.name === "string" ? v.name.slice(0, 80) : "" } : null),
  chsub: (v) => (isHex(v.id, 32) ? { kind: "chsub", id: v.id } : null),
  chpost: (v) => (isHex(v.post) && v.post.length <= MAX_BLOB ? { kind: "chpost", post: v.post } : null),
  chadm: (v) => (isHex(v.list) && v.list.length <= MAX_BLOB ? { kind: "chadm", list: v.list } : null),
  chdig: (v) => (isHex(v.id, 32) && Array.isArray(v.ids)
    ? { kind: "chdig", id: v.id, ids: v.ids.filter((x) => isHex(x, 32)).slice(0, 50) } : null),
  community: (v) => (isHex(v.c) && v.c.length <= MAX_BLOB
    ? { kind: "community", community: v.c, invite: isHex(v.inv) && v.inv.length <= MAX_BLOB ? v.inv : null,
        groupInvites: groupInvites(v.gi) } : null),
  vouch: (v) => (isHex(v.a) && v.a.length <= 4096 ? { kind: "vouch", attestation: v.a } : null),
  devname: (v) => (isHex(v.d, 64) && typeof v.n === "string" && v.n.length <= DEVICE_NAME_MAX
    ? { kind: "devname", device: v.d, name: v.n.trim() } : null),
  history: (v) => (isHex(v.manifest) && isHex(v.key, 64) && Number.isSafeInteger(v.size) && v.size > 0
    ? { kind: "history", manifest: v.manifest, key: v.key, size: v.size } : null),
};

// The group invites carried beside a community record: at most one per group, each a
// group invite link naming that very group, with the name the sharer knows it by.
// Anything else is left out; which groups count is the signed record's to say.
export function groupInvites(list) {
  const out = [], seen = new Set();
  for (const x of Array.isArray(list) ? list.slice(0, MAX_COMMUNITY_GROUPS) : []) {
    if (!x || typeof x !== "object" || !isHex(x.g, 32) || seen.has(x.g) || typeof x.link !== "string") continue;
    const link = classifyLink(x.link);
    if (link.kind !== "invite" || link.group !== x.g) continue;
    seen.add(x.g);
    out.push({ g: x.g, link: x.link, name: typeof x.name === "string" ? x.name.slice(0, 80) : "" });
  }
  return out;
}

// Gives the rich reading of a body, or null when it is none of the kinds above.
// View-once text and files are marked by "vo": 1 on a text or file body.
export function parseRich(body) {
  const v = object(body);
  if (!v) return null;
  if (v.vo === 1 && (v.t === "text" || v.t === "file")) {
    if (v.t === "text") return typeof v.text === "string" ? { kind: "viewonce", text: true } : null;
    const sized = typeof v.name === "string" && v.name && Number.isSafeInteger(v.size) && v.size >= 0 && isHex(v.manifest);
    return sized ? { kind: "viewonce", text: false, name: v.name, size: v.size, manifest: v.manifest } : null;
  }
  const read = Object.hasOwn(readers, v.t) ? readers[v.t] : null;
  return read ? read(v) : null;
}

// The text of a view-once text body, read only when the person chose to see it.
export function viewOnceText(body) {
  const v = object(body);
  return v && v.vo === 1 && typeof v.text === "string" ? v.text : "";
}

export function validPoint(lat, lon) {
  return Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180;
}

// "52.52000° N, 13.40495° E": five decimals, as the engine keeps them.
export function coordsText(lat, lon) {
  if (!validPoint(lat, lon)) return "";
  const f = (v, pos, neg) => `${Math.abs(v).toFixed(5)}° ${v >= 0 ? pos : neg}`;
  return `${f(lat, "N", "S")}, ${f(lon, "E", "W")}`;
}

// A map of the point on the open web, for the system's browser through the opener.
export function mapUrl(lat, lon) {
  if (!validPoint(lat, lon)) return null;
  const a = lat.toFixed(5), b = lon.toFixed(5);
  return `https://www.openstreetmap.org/?mlat=${a}&mlon=${b}#map=16/${a}/${b}`;
}

// The bodies as they are sent. Poll texts are trimmed; the caller checks pollProblem first.
export const bodies = {
  text: (text) => JSON.stringify({ t: "text", text }),
  poll: (question, options, multiple) => JSON.stringify({ t: "poll", q: question.trim(), o: options.map((o) => o.trim()), m: !!multiple }),
  vote: (poll, choices) => JSON.stringify({ t: "vote", poll, c: choices }),
  pollclose: (poll) => JSON.stringify({ t: "pollclose", poll }),
  viewOnceText: (text) => JSON.stringify({ t: "text", text, vo: 1 }),
  viewOnceFile: (name, size, manifest) => JSON.stringify({ t: "file", name, size, manifest, vo: 1 }),
  chinv: (invite, name) => JSON.stringify({ t: "chinv", invite, name }),
  chsub: (id) => JSON.stringify({ t: "chsub", id }),
  chpost: (post) => JSON.stringify({ t: "chpost", post }),
  chadm: (list) => JSON.stringify({ t: "chadm", list }),
  chdig: (id, ids) => JSON.stringify({ t: "chdig", id, ids }),
  community: (c, inv, gi = []) => JSON.stringify({ t: "community", c, inv, gi }),
  vouch: (a) => JSON.stringify({ t: "vouch", a }),
  history: (manifest, key, size) => JSON.stringify({ t: "history", manifest, key, size }),
  devname: (device, name) => JSON.stringify({ t: "devname", d: device, n: name }),
};

// Why a poll cannot be sent as written (the engine would not count it), or null.
export function pollProblem(question, options) {
  const q = question.trim(), o = options.map((x) => x.trim()).filter(Boolean);
  if (!q) return "Write a question.";
  if (q.length > POLL_LIMITS.question) return `Keep the question to ${POLL_LIMITS.question} characters.`;
  if (o.length < POLL_LIMITS.minOptions) return "Give at least two options.";
  if (o.length > POLL_LIMITS.maxOptions) return `Give at most ${POLL_LIMITS.maxOptions} options.`;
  if (o.some((x) => x.length > POLL_LIMITS.option)) return `Keep each option to ${POLL_LIMITS.option} characters.`;
  if (new Set(o).size !== o.length) return "Two options are the same.";
  return null;
}

// Kinds that only carry data between the front-ends; a chat shows them as one quiet line.
export const CARRIAGE_TEXT = {
  vote: "Voted in a poll", pollclose: "Closed a poll", locstop: "Stopped sharing a live location",
  chsub: "Joined a channel", chpost: "Channel post delivered", chadm: "Channel admins changed",
  chdig: "Channel catch-up", devname: "Named a device",
};
export const CARRIAGE = new Set(Object.keys(CARRIAGE_TEXT));

// One line for the chat list and notifications.
export function richPreview(r) {
  switch (r.kind) {
    case "poll": return "Poll: " + r.question;
    case "loc": return r.live ? "Live location" : "Location";
    case "viewonce": return r.text ? "View-once message" : "View-once file";
    case "chinv": return "Channel invite: " + (r.name || "a channel");
    case "community": return "Community";
    case "vouch": return "A vouch for a contact";
    case "history": return "Message history for a new device";
    default: return CARRIAGE_TEXT[r.kind] || "";
  }
}
