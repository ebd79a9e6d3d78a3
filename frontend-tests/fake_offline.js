// The fake shell's nearby mode: answers for the "offline.", "event." and "ptt."
// methods laid over the further fake, and the byte side of the page interface
// (channels, raw-body commands, the UDP bridge) that push-to-talk uses.
import { useBackend } from "../frontend/js/shell.js";
import { records } from "./fake_call.js";
import { data, ids } from "./fake_shell.js";
import { installMore, moreBackend, state } from "./fake_more.js";

const { BOB, hex16 } = ids;
export const ROOM = "e0".repeat(16), LINK_KEY = "1c".repeat(32);
export const QR = "wexmor-event:1:" + "ab".repeat(32) + ":" + 1900000000 + ":Summer fair";

function answers(off) {
  const status = () => (off.on ? { on: true, meshPort: 47900, links: off.links, held: 2, heldBytes: 2048, relay: off.relay,
                                   nearbyContacts: off.near, stats: {} } : { on: false });
  let n = 0;
  const id = () => (++n).toString(16).padStart(32, "0");
  return {
    "offline.start": (p) => { off.on = true; off.relay = p.relay !== false; return { meshPort: 47900, enginePort: 47000 }; },
    "offline.stop": () => { off.on = false; return {}; },
    "offline.status": status,
    "offline.allowed": () => ({ ok: off.allowed }),
    "offline.setRelay": (p) => { off.relay = p.on !== false; return { relay: off.relay }; },
    "offline.refresh": () => ({}),
    "offline.send": async () => {
      const sent = id();
      if (off.onSend) await off.onSend(sent);  // what the engine says before it answers
      return { id: sent };
    },
    "offline.drop.send": (p) => {
      off.linkSends.push(p);
      if (off.full > 0) { off.full--; return { links: 0 }; }
      return { links: 1 };
    },
    "protect.consent": () => ({}),
    "event.duty": () => ({ carryBytes: 1 << 25, carryForOthers: off.carry, periodS: 30, scanOnS: 6 }),
    "event.room.create": (p) => ({ expires: 1900000000, id: ROOM, qr: QR.replace("Summer fair", p.name) }),
    "event.room.join": (p) => {
      if (!p.qr.startsWith("wexmor-event:1:")) throw "BAD_QR: not a Wexmor event QR or expired";
      off.rooms = [{ expires: Math.floor(Date.now() / 1000) + 7200, id: ROOM, name: "Summer fair", qr: p.qr }];
      return { expires: off.rooms[0].expires, id: ROOM, name: "Summer fair" };
    },
    "event.room.list": () => off.rooms,
    "event.presence.tags": () => ({ epochMs: 120000, tags: ["0a0b0c0d0e0f"] }),
    "event.presence.heard": (p) => (p.tag === "112233445566" ? { contact: BOB, metres: 43.7, near: "far" } : { contact: null }),
    "event.sos": (p) => ({ body: off.sosBody, ttlS: 21600, params: p }),
    "event.drop.offer": () => ({ id: "d1".repeat(16), offer: "57584431" + "d1".repeat(16) + "00".repeat(60), chunks: 3 }),
    "event.drop.accepted": () => ({ code: "4821" }),
    "event.drop.chunk": (p) => ({ data: p.i.toString(16).padStart(8, "0") + "ee".repeat(20), last: p.i === 2 }),
    "event.drop.cancel": () => ({}),
    "event.drop.incoming": (p) => ({ verdict: "ask", offer: { fileName: off.offerName, from: "Bob's laptop", id: p.offer.slice(8, 40), mime: "image/png", size: 70000 } }),
    "event.drop.accept": (p) => ({ accept: "57584131" + p.id + "aa".repeat(32), code: "4821" }),
    "event.drop.decline": () => ({}),
    "event.drop.recv": (p) => ({ i: parseInt(p.data.slice(0, 8), 16), bytes: 32768, done: ++off.recvd >= 3 }),
    "ptt.join": () => ({ port: 40123, admin: off.admin }),
    "ptt.leave": () => ({}),
    "ptt.press": () => (off.holder ? { ok: false, holder: off.holder } : { ok: true, prio: 1 }),
    "ptt.release": () => ({}),
  };
}

export const off = {};
function fresh() {
  return { on: false, relay: true, allowed: true, carry: true, admin: false, holder: null, full: 0, recvd: 0,
           links: [{ id: 3, addr: "10.0.0.2:47900", via: "lan" }], near: [{ identity: BOB, addr: "10.0.0.2:47000" }],
           rooms: [], linkSends: [], udp: [], udpGate: null, rx: null, offerName: "photo.png",
           sosBody: "534f5331" + "0000018d00000000" + "1f45c840" + "07fd7a4f" + "000c" + "48656c70" };
}

class Channel {
  constructor(fn) { this.onmessage = fn; this.closed = false; }
  close() { this.closed = true; }
}


const backend = {
  async invoke(name, args = {}, options = {}) {
    switch (name) {
      case "udp_open": data.calls.push([name, args]); off.rx = args.onRx; return 7;
      case "udp_send": {
        if (off.udpGate) await off.udpGate;  // a test holding the shell's send back
        data.calls.push([name, { id: (options.headers || {})["x-id"], bytes: args.length }]);
        off.udp.push(...records(args));
        return null;
      }
      case "udp_close": data.calls.push([name, args]); return null;
      default: return moreBackend.invoke(name, args);
    }
  },
  listen: (event, fn) => moreBackend.listen(event, fn),
  Channel,
};

// Call after the scene started, in place of installMore.
export function installOffline() {
  installMore();
  Object.assign(off, fresh());
  Object.assign(state.answers, answers(off));
  useBackend(backend);
}

export const GROUP = hex16("9");
