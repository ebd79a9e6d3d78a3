// The fake shell's call side: a few engines that carry "meet.send" to each other as
// "meet" events, answer the meeting methods and keep what was installed, and a page
// interface with channels and the UDP bridge.
import { useBackend } from "../frontend/js/shell.js";

class Channel {
  constructor(fn) { this.onmessage = fn; this.closed = false; }
  close() { this.closed = true; }
}

// The datagrams of a udp_send body.
export function records(body) {
  const out = [];
  for (let at = 0; at + 2 <= body.length;) {
    const len = body[at] << 8 | body[at + 1];
    out.push(body.slice(at + 2, at + 2 + len));
    at += 2 + len;
  }
  return out;
}

// The page interface: bridges by id, each with its port, hello, channel and sends.
export function bridgeBackend({ refuse = null } = {}) {
  const b = { bridges: new Map(), calls: [], next: 1 };
  b.backend = {
    async invoke(name, args = {}, options = {}) {
      await new Promise((r) => setTimeout(r, 1));
      switch (name) {
        case "udp_open": {
          b.calls.push([name, { port: args.port, hello: args.hello }]);
          if (refuse) throw refuse;
          if (!(args.onRx instanceof Channel)) throw "invalid argument: onRx";
          const id = b.next++;
          b.bridges.set(id, { port: args.port, hello: args.hello, rx: args.onRx, sent: [], open: true });
          return id;
        }
        case "udp_send": {
          const id = Number((options.headers || {})["x-id"]);
          b.calls.push([name, { id }]);
          const br = b.bridges.get(id);
          if (!br || !br.open) throw "closed";
          br.sent.push(...records(args));
          return null;
        }
        case "udp_close": {
          b.calls.push([name, args]);
          const br = b.bridges.get(args.id);
          if (br) br.open = false;
          return null;
        }
        default: return null;
      }
    },
    listen: () => () => {},
    Channel,
  };
  return b;
}

// Engines by identity. engine(id).request is what a call session asks; sessions
// registered with attach(id, session) get the "meet" events sent to id, unless
// pass(from, to, data) says no. Each log entry ends with a count across all engines,
// for the order of steps at different members.
export function callNet({ online = () => true, pass = () => true } = {}) {
  const net = { engines: new Map(), sessions: new Map(), bridge: bridgeBackend(), steps: 0 };
  useBackend(net.bridge.backend);
  let port = 41000;
  net.engine = (id) => {
    if (net.engines.has(id)) return net.engines.get(id);
    const e = { id, log: [], open: false, keys: [], card: [], peers: [], txKeys: [] };
    e.request = async (method, p) => {
      await new Promise((r) => setTimeout(r, 1));
      e.log.push([method, p, net.steps++]);
      switch (method) {
        case "meet.connect": return { online: online(id, p.peer) };
        case "meet.send": {
          if (!online(id, p.peer)) return { ok: false };
          const to = net.sessions.get(p.peer);
          if (to && pass(id, p.peer, p.data)) setTimeout(() => to.onEvent({ type: "meet", peer: id, data: p.data, r: p.reliable }), 2);
          return { ok: true };
        }
        case "meet.join": return { seed: id.slice(0, 2).repeat(32), callSigPub: id.slice(2, 4).repeat(32), role: "leaf" };
        case "meet.media.open": e.open = true; e.port = e.port || ++port; return { port: e.port, maxPayload: 1127 };
        case "meet.media.close": e.open = false; e.port = 0; return {};
        case "meet.media.key":
          if (!e.open) throw "MEDIA_OFF: meet.media.open first";
          e.txKeys.push({ baseKey: p.baseKey, kid: p.kid, sigSeed: p.sigSeed });
          return p.sigSeed ? { maxPayload: 1063 } : {};
        case "meet.media.keys": {  // as the engine: origins not named keep their keys
          for (const k of p.keys) e.keys = [...e.keys.filter((x) => x.origin !== k.origin), k];
          return { keys: p.keys.length };
        }
        case "meet.media.card": e.card = p.pubs; return { pubs: p.pubs.length };
        case "meet.media.peers": e.peers = p.peers; return { peers: p.peers.length };
        case "meet.media.stats": return { delivered: 0, decryptFail: 0 };
        default: throw "NOT_BUILT: " + method;
      }
    };
    net.engines.set(id, e);
    return e;
  };
  net.attach = (id, session) => net.sessions.set(id, session);
  return net;
}
