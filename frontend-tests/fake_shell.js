// A test-only stand-in for the shell: answers commands from canned data and can
// emit events, so the page can run in a plain browser.

const ME = "a1".repeat(32), BOB = "b2".repeat(32), CAROL = "c3".repeat(32), DAVE = "d4".repeat(32);
const hex16 = (c) => c.repeat(32);

const t0 = Date.UTC(2026, 11, 26, 9, 0);

function makeData() {
  const data = {
    info: { identity: ME, name: "Alice", account: "e5".repeat(32), saved: hex16("5"), holdsRoot: true, revoked: false, addrs: [] },
    contacts: [
      { identity: BOB, name: "Bob Marsh", online: true, relayed: false, request: false, blocked: false, keyChanged: false,
        verified: true, chatId: hex16("1"), safetyCode: "12345 67890 13579 24680 11223 34455 66778 89900 10293 84756 01928 37465", devices: 2 },
      { identity: CAROL, name: "Carol Diaz", online: false, request: true, blocked: false, keyChanged: false, verified: false,
        chatId: hex16("2"), safetyCode: "", devices: 1 },
      { identity: DAVE, name: "Dave Okafor", online: false, request: false, blocked: false, keyChanged: true, verified: false,
        chatId: hex16("3"), safetyCode: "", devices: 1 },
    ],
    groups: [{ id: hex16("9"), name: "Book club", members: [ME, BOB, CAROL] },
             { id: hex16("8"), name: "Old project", members: [], left: true }],
    devices: [{ device: "f6".repeat(32), name: "Alice's laptop", this: true, revoked: false },
              { device: "f7".repeat(32), name: "Alice's desktop", this: false, revoked: false }],
    ipMode: { mode: "unverified", contacts: [{ identity: BOB, state: "direct", verified: true, hidden: false },
                                             { identity: DAVE, state: "protected", verified: false, hidden: true }] },
    messages: {},
    net: { online: 1, contacts: 3, storageRollback: false, storageDamaged: [] },
    calls: [],
  };

  const bobChat = [
    [BOB, "Morning! Did you get the draft?"],
    [ME, "Yes, reading it now. The second part is much clearer: wexmor://i/abcdefghijklmnop234567"],
    [BOB, JSON.stringify({ t: "file", name: "draft-v3.pdf", size: 482133, manifest: "ab".repeat(40) })],
    [ME, JSON.stringify({ t: "text", text: "Thanks. I'll send my notes after lunch." })],
    [BOB, JSON.stringify({ t: "poll", q: "Lunch?" })],
    [BOB, "<b>not bold</b> — markup stays text"],
    [BOB, "Here is the group invite again: wexmor://i/abcdefghijklmnop234567"],
  ];
  data.messages[hex16("1")] = bobChat.map(([author, body], i) => ({
    id: (i + 16).toString(16).padStart(2, "0").repeat(16), author, mine: author === ME, lamport: i + 1,
    ts: t0 + i * 240000, body, state: author === ME ? (i === 3 ? "delivered" : "read") : "",
  }));
  data.messages[hex16("9")] = [
    { id: "71".repeat(16), author: BOB, mine: false, lamport: 1, ts: t0, body: "Next book: something short, please.", state: "" },
    { id: "72".repeat(16), author: CAROL, mine: false, lamport: 2, ts: t0 + 60000, body: "Agreed!", state: "" },
  ];

  // A long conversation with Bob's second chat id, for paging. Pairs share a lamport
  // value (Alice's then Bob's) and a pair straddles each page edge, so a cursor without
  // "author" and "id" loses or repeats messages.
  data.messages[hex16("6")] = Array.from({ length: 5000 }, (_, i) => ({
    id: i.toString(16).padStart(32, "0"), author: i % 2 ? ME : BOB, mine: !!(i % 2), lamport: (i + 1) >> 1,
    ts: t0 + i * 1000, body: "m" + (i + 1), state: i % 2 ? "read" : "",
  }));
  return data;
}

export let data = makeData();

const listeners = new Map();
const early = new Map();  // as the page interface does: events kept until their first listener
let scenario = { startError: null, noName: false, picked: null, savePath: null, image: null };

export function configure(s) { scenario = { ...scenario, ...s }; }

// Fresh canned data, no listeners, the default scenario.
export function reset() {
  try { for (const k of ["wexmor.open", "wexmor.files", "wexmor.thumbMax", "wexmor.deviceNames", "wexmor.ptt"]) localStorage.removeItem(k); } catch { /* no storage */ }
  data = makeData();
  listeners.clear();
  early.clear();
  scenario = { startError: null, noName: false, picked: null, savePath: null, image: null };
}

export function emit(event, payload) {
  if (!listeners.has(event)) {
    if (!early.has(event)) early.set(event, []);
    early.get(event).push(payload);
    return;
  }
  for (const fn of listeners.get(event)) fn(payload);
}

// Log order, and paging as the engine answers "messages": at most a page of entries
// strictly before the cursor (lamport, author, id), oldest first.
const logKey = (m) => [m.lamport, m.author, m.id];
function keyBefore(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i];
  return false;
}
function page(conv, p) {
  const all = data.messages[conv] || [];
  const n = Number.isInteger(p.limit) && p.limit >= 0 ? Math.min(Math.max(p.limit, 1), 1000) : 200;
  let end = all.length;
  if (p.before != null) {
    const b = p.before;
    if (typeof b !== "object" || !Number.isInteger(b.lamport) || b.lamport < 0) throw "BAD: before.lamport";
    if (!/^[0-9a-f]{64}$/.test(b.author)) throw "BAD: before.author";
    if (!/^[0-9a-f]{32}$/.test(b.id)) throw "BAD: before.id";
    const cursor = logKey(b);
    end = all.filter((m) => keyBefore(logKey(m), cursor)).length;
  }
  return all.slice(Math.max(0, end - n), end);
}

const methods = {
  info: () => (scenario.noName ? { ...data.info, name: "" } : data.info),
  contacts: () => data.contacts,
  groups: () => data.groups,
  devices: () => data.devices,
  unread: () => ({ total: 2, convs: [{ conv: hex16("9"), count: 2 }] }),
  "ip.mode": (p) => { if (p.mode) data.ipMode = { ...data.ipMode, mode: p.mode }; return data.ipMode; },
  messages: (p) => page(p.conv, p),
  net: () => data.net,
  send: () => ({ id: Math.random().toString(16).slice(2).padEnd(32, "0").slice(0, 32), state: scenario.sendState || "queued" }),
  read: () => ({}),
  typing: () => ({ sent: 1 }),
  setName: (p) => { data.info = { ...data.info, name: p.name }; scenario.noName = false; return {}; },
  "invite.create": () => ({ id: "9e".repeat(16), link: "wexmor://i/" + "q".repeat(120), code: "WX-7K2M-Q9PX-4TRB-8VWN-C3HZ-6DJF",
                            expiresAt: t0 + 86400000, addrs: 2, multi: false, maxUses: 0, approval: false }),
  "invite.redeem": (p) => { if (!p.link.startsWith("wexmor://i/")) throw "INVITE_MALFORMED: Malformed"; return { chatId: hex16("4"), inviter: "e1".repeat(32) }; },
  "invite.redeemCode": (p) => { if (!/^WX(-[0-9A-Z]{4}){6}$/.test(p.code)) throw "INVITE_MALFORMED: not a Wexmor code"; return {}; },
  "recovery.suggest": (p) => ({ words: ["abandon", "ability", "able", "about"].filter((w) => w.startsWith(p.prefix)) }),
  "recovery.valid": () => ({ ok: false }),
  "qr.decode": (p) => ({ text: scenario.qrText !== undefined ? scenario.qrText : p.path.endsWith("invite.png") ? "wexmor://i/" + "q".repeat(120) : null }),
  "file.share": (p) => ({ manifest: "cd".repeat(40), file: "fa".repeat(32), size: 1234 }),
  "file.download": (p) => ({ file: "fb".repeat(32) }),
  "file.cancel": () => ({}),
  "live.join": (p) => {
    if (!/^wxlive1:[0-9a-f]{200,}$/.test(p.invite || "")) throw "BAD: invalid or tampered live invite";
    return { meetingId: hex16("7"), title: "Garden tour", host: BOB, callSigPub: "e".repeat(64), created: 1900000000, seed: "5".repeat(64) };
  },
  "group.members": (p) => ({ total: 3, members: (data.groups.find((g) => g.id === p.conv) || { members: [] }).members }),
};

export const fake = {
  async invoke(name, args = {}) {
    data.calls.push([name, args]);
    await new Promise((r) => setTimeout(r, 1));
    switch (name) {
      case "engine_start":
        if (scenario.startHang) {
          if (scenario.startPhase) emit("start-phase", scenario.startPhase);
          await new Promise((r) => { scenario.release = r; });
        }
        if (scenario.startError) throw scenario.startError;
        return methods.info();
      case "engine_request": {
        const m = methods[args.method];
        if (!m) return {};
        // A copy, as the page gets one from the shell.
        const v = m(args.params || {});
        return v === undefined ? v : JSON.parse(JSON.stringify(v));
      }
      case "qr_svg":
        return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29"><rect width="29" height="29" fill="#fff"/>' +
          Array.from({ length: 120 }, (_, i) => `<rect x="${4 + (i * 7) % 21}" y="${4 + (i * 11) % 21}" width="1" height="1" fill="#0F1419"/>`).join("") + "</svg>";
      case "recovery_show":
        if (scenario.recovery) return scenario.recovery;
        throw scenario.recoveryError || "AUTH_UNAVAILABLE";
      case "autostart_get": return false;
      case "autostart_set": return args.on;
      case "pick_files": return scenario.picked || [];
      case "save_path": return scenario.savePath || null;
      case "pick_image": return scenario.image || null;
      case "cache_path": return "/home/alice/.cache/wexmor/" + args.name;
      case "preview_stage": return "/home/alice/.cache/wexmor/preview/" + args.hash + ".img";
      case "open_file": if (scenario.openError) throw scenario.openError; return null;
      default: return null;
    }
  },
  listen(event, fn) {
    if (!listeners.has(event)) {
      listeners.set(event, new Set());
      const kept = early.get(event) || [];
      early.delete(event);
      setTimeout(() => { for (const p of kept) emit(event, p); });
    }
    listeners.get(event).add(fn);
    return () => listeners.get(event).delete(fn);
  },
};

export const ids = { ME, BOB, CAROL, DAVE, hex16 };
