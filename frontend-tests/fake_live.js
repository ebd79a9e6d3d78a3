// The fake shell's live side: engines that answer the live methods, carry "meet.send"
// to each other as "meet" events, and a swarm that hands what a host's page writes
// into its port to the ports of the viewers that host added, as the engines would.
import { useBackend } from "../frontend/js/shell.js";
import { bridgeBackend } from "./fake_call.js";

export function liveNet({ online = () => true, keyOk = true } = {}) {
  const net = { engines: new Map(), targets: new Map(), bridge: bridgeBackend(), invites: new Map() };
  useBackend(net.bridge.backend);
  let port = 43000, n = 0;
  const bridgeOf = (p) => [...net.bridge.bridges.values()].find((b) => b.port === p && b.open);
  net.engine = (id) => {
    if (net.engines.has(id)) return net.engines.get(id);
    const e = { id, log: [], swarms: new Map() };  // meeting -> {port, role, peers:Set}
    e.request = async (method, p) => {
      await new Promise((r) => setTimeout(r, 1));
      e.log.push([method, p]);
      switch (method) {
        case "live.start": {
          const meetingId = String(++n).padStart(2, "0").repeat(16);
          const invite = "wxlive1:" + meetingId.repeat(8);
          const st = { meetingId, seed: "5".repeat(64), callSigPub: "c".repeat(64), invite, title: p.title };
          net.invites.set(invite, { meetingId, title: p.title, host: id, callSigPub: st.callSigPub, created: 1, seed: "6".repeat(64) });
          return st;
        }
        case "live.join": {
          const j = net.invites.get(p.invite);
          if (!j) throw "BAD: invalid or tampered live invite";
          return j;
        }
        case "live.swarm.open": {
          const s = { port: ++port, role: p.role || "", peers: new Set() };
          e.swarms.set(p.meetingId, s);
          return { port: s.port, relays: true, neighbours: 8, tier: 1 };
        }
        case "live.swarm.key": return { ok: keyOk };
        case "live.swarm.peers": {
          const s = e.swarms.get(p.meetingId);
          if (!s) throw "NO_SWARM: not open";
          for (const a of p.add || []) s.peers.add(a.id);
          for (const d of p.drop || []) s.peers.delete(d);
          return { neighbours: s.peers.size };
        }
        case "live.swarm.close": e.swarms.delete(p.meetingId); return {};
        case "meet.connect": return { online: online(id, p.peer) };
        case "meet.send": {
          if (!online(id, p.peer)) return { ok: false };
          const to = net.targets.get(p.peer);
          if (to) setTimeout(() => to.onEvent({ type: "meet", peer: id, data: p.data, r: p.reliable }), 2);
          return { ok: true };
        }
        default: throw "NOT_BUILT: " + method;
      }
    };
    net.engines.set(id, e);
    return e;
  };
  net.attach = (id, target) => net.targets.set(id, target);
  // Hands each datagram the host's page wrote into its swarm port since the last call
  // to every viewer the host added whose own swarm of that meeting is open.
  net.flush = (hostId) => {
    const h = net.engine(hostId);
    for (const [meeting, s] of h.swarms) {
      const from = bridgeOf(s.port);
      if (!from) continue;
      const out = from.sent.splice(0);
      for (const v of s.peers) {
        const vs = net.engines.has(v) && net.engine(v).swarms.get(meeting);
        const to = vs && bridgeOf(vs.port);
        if (to) for (const d of out) to.rx.onmessage(d);
      }
    }
  };
  return net;
}
