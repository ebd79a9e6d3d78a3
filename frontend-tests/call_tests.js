// Module tests of the call logic: the signalling format and the members' table, and
// cutting media frames to the reported payload and rejoining them.
import { encodeSignal, decodeSignal, senderIndex, keyId, originOf, reliable, freshBaseKey, Roster }
  from "../frontend/js/views/call_signal.js";
import { cutFrame, frontEndPacket, parseDelivered, Rejoiner, FRAME_HEADER, KIND_VIDEO, KIND_AUDIO }
  from "../frontend/js/views/call_frames.js";
import { CallSession } from "../frontend/js/views/call.js";
import { CallView } from "../frontend/js/views/call_view.js";
import { CallMedia, SENTENCES, layerOf } from "../frontend/js/views/call_media.js";
import { inviteOfLink, LiveViewer, LIVE_SENTENCES } from "../frontend/js/views/call_live.js";
import { udpOpen, udpSend, udpClose, batchDatagrams, useBackend } from "../frontend/js/shell.js";
import { callNet, bridgeBackend, records } from "./fake_call.js";
import { fake } from "./fake_shell.js";

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(cond, ms = 3000) {
  for (const end = Date.now() + ms; !cond() && Date.now() < end;) await pause(5);
  return cond();
}
// Runs fn with a backend of its own, and gives the page's usual one back after.
const own = (fn) => async () => { try { await fn(); } finally { useBackend(fake); } };

export function callTests({ test, eq, ok }) {
  const M = "ab".repeat(8), ORIGIN = "0102030405060708", PUB = "e".repeat(64), KEY = "7".repeat(64);

  test("call signal: every type round-trips; broken texts are dropped", () => {
    const good = [
      { t: "ring", m: M, video: true }, { t: "accept", m: M }, { t: "decline", m: M },
      { t: "join", m: M, origin: ORIGIN, index: 0x01020304, pub: PUB },
      { t: "key", m: M, kid: keyId(0x01020304, 257), key: KEY }, { t: "leave", m: M },
      { t: "keyframe", m: M, origin: ORIGIN }, { t: "keyok", m: M, kid: keyId(0x01020304, 1) },
      { t: "layers", m: M, max: 0 }, { t: "layers", m: M, max: 255 },
      { t: "ring", m: M, video: false, members: ["a1".repeat(32), "b2".repeat(32), "c3".repeat(32)] },
    ];
    for (const g of good) eq(decodeSignal(encodeSignal(g)), { v: 1, ...g }, g.t);
    const bad = [
      { t: "ring", m: M }, { t: "ring", m: M, video: 1 }, { t: "hello", m: M }, { t: "accept", m: "A1" },
      { t: "accept", m: "a" }, { t: "accept", m: "ab".repeat(33) }, { t: "accept" },
      { t: "join", m: M, origin: ORIGIN, index: 5, pub: PUB },
      { t: "join", m: M, origin: "0A0B0C0D0E0F1011", index: 0x0a0b0c0d, pub: PUB },
      { t: "key", m: M, kid: -1, key: KEY }, { t: "key", m: M, kid: 1.5, key: KEY },
      { t: "key", m: M, kid: 1, key: "77" }, { t: "keyframe", m: M }, { t: "keyok", m: M }, { t: "keyok", m: M, kid: -1 },
      { t: "layers", m: M, max: 256 }, { t: "layers", m: M },
      { v: 2, t: "accept", m: M },
      { t: "ring", m: M, video: true, members: ["a1".repeat(32)] },
      { t: "ring", m: M, video: true, members: Array.from({ length: 7 }, (_, i) => String(i + 1).repeat(64)) },
      { t: "ring", m: M, video: true, members: ["a1".repeat(32), "a1".repeat(32)] },
      { t: "ring", m: M, video: true, members: ["A1".repeat(32), "b2".repeat(32)] },
      { t: "ring", m: M, video: true, members: "a1".repeat(32) },
    ];
    for (const b of bad) eq(encodeSignal(b), null, JSON.stringify(b));
    const texts = [btoa('{"v":1,"t":"accept"}'), btoa("[1]"), btoa("not json"), "%%%", "", 5,
                   btoa(JSON.stringify({ v: 1, t: "leave", m: M, pad: "x".repeat(9000) }))];
    for (const t of texts) eq(decodeSignal(t), null, String(t).slice(0, 20));
    eq(decodeSignal(btoa('{"v":1,"t":"leave","m":"' + M + '"}')), { v: 1, t: "leave", m: M }, "foreign writer");
    ok(!reliable("keyframe") && reliable("key") && reliable("ring"), "only key-frame requests are lossy");
  });

  test("call signal: origins, sender indexes and key ids", () => {
    eq(originOf("0a0b0c0d0e0f1011" + "22".repeat(24)), "0a0b0c0d0e0f1011");
    eq(senderIndex("ffffffff00000000"), 0xffffffff);
    eq(senderIndex(ORIGIN), 0x01020304);
    eq(keyId(3, 0), 768);
    eq(keyId(3, 257), 769, "generation wraps at 256");
    eq(keyId(0xffffffff, 255), 0xffffffff * 256 + 255, "exact beyond 32 bits");
    const k = freshBaseKey();
    ok(/^[0-9a-f]{64}$/.test(k) && k !== freshBaseKey(), "fresh 32-byte keys");
  });

  test("call roster: joins, keys under the member's own index, leaves re-key", () => {
    const bob = "b2".repeat(32), carol = "c3".repeat(32), me = "a1".repeat(32);
    const r = new Roster(me);
    const joinOf = (d) => ({ origin: originOf(d), index: senderIndex(originOf(d)), pub: PUB });
    ok(r.join(bob, joinOf(bob)) && r.join(carol, joinOf(carol)), "two joined");
    ok(!r.join(bob, joinOf(bob)), "a repeated join is not new");
    ok(!r.join(me, joinOf(me)), "not oneself");
    ok(!r.key(bob, { kid: keyId(senderIndex(originOf(carol)), 0), key: KEY }), "carol's index refused");
    ok(r.key(bob, { kid: keyId(senderIndex(originOf(bob)), 1), key: KEY }), "bob's key");
    eq(r.keysParams(), { keys: [{ origin: originOf(bob), baseKey: KEY, kid: keyId(senderIndex(originOf(bob)), 1) }] });
    eq(r.cardParams().pubs.length, 2);
    eq(r.peersParams(), { peers: [{ id: bob }, { id: carol }] });
    ok(r.leave(carol) && r.generation === 1, "a leave asks for a new own key");
    ok(!r.leave(carol), "twice is nothing");
    eq(r.peersParams(), { peers: [{ id: bob }] });
  });

  test("call frames: cut to the payload limit and rejoined in any order", () => {
    const frame = Uint8Array.from({ length: 5000 }, (_, i) => (i * 13) & 0xff);
    const parts = cutFrame(frame, 0x1234, 1063, true);
    eq(parts.length, Math.ceil(5000 / (1063 - FRAME_HEADER)));
    ok(parts.every((p) => p.length <= 1063), "each fits");
    const r = new Rejoiner();
    const order = [3, 0, 4, 1, 2];
    let got = null;
    for (const i of order) {
      const out = r.push(ORIGIN, KIND_VIDEO, parts[i]);
      if (i !== 2) eq(out, null, "not yet");
      else got = out;
    }
    eq(Array.from(got.frame), Array.from(frame), "whole frame");
    eq(got.keyFrame, true);
    eq(r.push(ORIGIN, KIND_VIDEO, parts[0]), null, "a late part of a done frame starts nothing whole");
    eq(cutFrame(new Uint8Array(0), 1, 100).length, 1, "an empty frame is one part");
    eq(cutFrame(new Uint8Array(300 * 100), 1, 100), null, "over 255 parts");
    eq(cutFrame(frame, 1, FRAME_HEADER), null, "no room");
    for (const bad of [new Uint8Array(4), Uint8Array.of(0, 1, 2, 2, 0), Uint8Array.of(0, 1, 0, 0, 0)])
      eq(new Rejoiner().push(ORIGIN, 1, bad), null, "malformed");
  });

  test("call frames: partials are capped and packets parsed", () => {
    const r = new Rejoiner();
    for (let id = 0; id < 20; id++) r.push(ORIGIN, 1, cutFrame(new Uint8Array(50), id, 30)[0]);
    eq(r.streams.get(`${ORIGIN}/1`).size, 8, "at most 8 partials");
    const p = frontEndPacket(0x01020304, KIND_VIDEO, 1, Uint8Array.of(9, 9, 9, 9, 9));
    eq(Array.from(p.subarray(0, 6)), [1, 2, 3, 4, 2, 1]);
    const delivered = new Uint8Array(8 + p.length);
    delivered.set([1, 2, 3, 4, 5, 6, 7, 8]);
    delivered.set(p, 8);
    const d = parseDelivered(delivered);
    eq([d.origin, d.seq, d.kind, d.layer, d.payload.length], [ORIGIN, 0x01020304, KIND_VIDEO, 1, 5]);
    eq(parseDelivered(new Uint8Array(18)), null, "too short");
  });

  const ALICE = "a1".repeat(32), BOB = "b2".repeat(32), CAROL = "c3".repeat(32), DAVE = "d4".repeat(32);
  const NAMES = { [ALICE]: "Alice", [BOB]: "Bob", [CAROL]: "Carol", [DAVE]: "Dave" };
  // A session per member on one fake network; media is a recorder, not the devices.
  function members(net, ids, opts = {}) {
    return ids.map((id) => {
      const made = [];
      const s = new CallSession({
        request: net.engine(id).request, self: () => id, nameOf: (x) => NAMES[x] || "?",
        makeMedia: (o) => {
          const m = { o, started: null, muted: null, cameraOff: null, keyFrames: 0, stopped: false,
                      async start(x) { this.started = x; }, setMuted(v) { this.muted = v; }, setCameraOff(v) { this.cameraOff = v; },
                      keyFrame() { this.keyFrames++; }, receive() {}, quiet() { this.quieted = true; }, stop() { this.stopped = true; } };
          made.push(m);
          return m;
        },
        ringMs: 5000, reachMs: 50, reachPollMs: 10, keyAckMs: 60000, ...opts,
      });
      s.made = made;
      s.notices = [];
      s.onNotice = (t) => s.notices.push(t);
      net.attach(id, s);
      return s;
    });
  }
  const lastKey = (e) => e.txKeys[e.txKeys.length - 1];
  const keyFrom = (e, id) => e.keys.find((k) => k.origin === id.slice(0, 16));
  // Every member's engine holds the current key of every other member, and cards and
  // fan-out entries (which let in and send out media) of them and no one else; it
  // sends each of them its own media only.
  const meshed = (net, ids) => ids.every((me) => {
    const e = net.engine(me), others = ids.filter((x) => x !== me);
    const origins = (list) => list.map((x) => x.slice(0, 16)).sort().join();
    return others.every((o) => keyFrom(e, o)?.baseKey === lastKey(net.engine(o))?.baseKey) &&
           origins(e.card.map((c) => c[0])) === origins(others) && origins(e.peers.map((p) => p.id)) === origins(others) &&
           e.peers.every((p) => p.audio && p.tiles.join() === me.slice(0, 16));
  });

  test("call shell bridge: open with a channel and hello, batched sends by id, close", own(async () => {
    const b = bridgeBackend();
    useBackend(b.backend);
    const got = [];
    const bridge = await udpOpen(41234, { hello: true, onRx: (x) => got.push(x) });
    const br = b.bridges.get(bridge.id);
    eq([br.port, br.hello], [41234, true]);
    br.rx.onmessage(Uint8Array.of(7, 7));
    eq(got.map((x) => Array.from(x)), [[7, 7]], "the channel delivers");
    const dgs = [Uint8Array.of(1), new Uint8Array(0), new Uint8Array(1133).fill(9)];
    await udpSend(bridge.id, dgs);
    eq(br.sent.map((x) => x.length), [1, 0, 1133], "each datagram whole, in order");
    eq(records(batchDatagrams(dgs)).map((x) => x.length), [1, 0, 1133]);
    let threw = null;
    try { batchDatagrams([new Uint8Array(65536)]); } catch (e) { threw = e; }
    eq(threw, "datagram too large");
    await udpClose(bridge);
    ok(bridge.channel.closed && !br.open, "closed on both sides");
    threw = null;
    try { await udpSend(bridge.id, dgs); } catch (e) { threw = e; }
    eq(threw, "closed");
    const refusing = bridgeBackend({ refuse: "port not issued by the engine" });
    useBackend(refusing.backend);
    threw = null;
    try { await udpOpen(9, { onRx: () => {} }); } catch (e) { threw = e; }
    eq(threw, "port not issued by the engine", "the shell's refusal");
  }));

  test("call flow: ring, accept, keys and cards both ways, hang-up closes both", own(async () => {
    const net = callNet();
    const [a, b] = members(net, [ALICE, BOB]);
    await a.call(BOB);
    ok(await until(() => b.state === "incoming"), "Bob is rung, " + b.state);
    eq([a.state, b.sentence], ["outgoing", "Alice is calling…"]);
    await b.accept();
    ok(await until(() => a.state === "live" && b.state === "live" && net.engine(ALICE).keys.length && net.engine(BOB).keys.length),
       `both live and keyed: ${a.state} ${b.state}`);
    for (const [me, other, s] of [[ALICE, BOB, a], [BOB, ALICE, b]]) {
      const e = net.engine(me), o = net.engine(other);
      const own = lastKey(e), theirs = lastKey(o);
      const index = parseInt(me.slice(0, 8), 16);
      eq([own.kid, own.sigSeed, own.baseKey.length], [index * 256, me.slice(0, 2).repeat(32), 64], me + " own key, signed");
      eq(e.keys, [{ origin: other.slice(0, 16), baseKey: theirs.baseKey, kid: theirs.kid }], me + " has the other's key");
      eq(e.card, [[other.slice(0, 16), parseInt(other.slice(0, 8), 16), other.slice(2, 4).repeat(32)]], me + " card");
      eq(e.peers, [{ id: other, tiles: [me.slice(0, 16)], audio: true, maxLayer: 255 }], me + " peers: our own media only, every layer");
      const br = net.bridge.bridges.get(s.bridge.id);
      eq([br.port, br.hello], [e.port, true], me + " bridge to the media port, with hello");
      eq(s.made[0].o.maxPayload, 1063, "the signed payload limit");
      eq(s.made[0].started, { video: true });
    }
    a.setMuted(true);
    a.setCameraOff(true);
    eq([a.made[0].muted, a.made[0].cameraOff], [true, true], "mute and camera off reach the media");
    const bridges = [a.bridge.id, b.bridge.id];
    await a.hangUp();
    ok(await until(() => b.state === "ended"), "Bob's side ends");
    eq([a.sentence, b.sentence], ["Call ended.", "Alice left the call."]);
    for (const [id, s, e] of [[bridges[0], a, net.engine(ALICE)], [bridges[1], b, net.engine(BOB)]]) {
      ok(!net.bridge.bridges.get(id).open && s.made[0].quieted && !e.open, "bridge and socket closed, media quiet");
      ok(await until(() => s.made[0].stopped), "the devices released after");
    }
    a.dismiss();
    eq(a.state, "idle");
  }));

  test("call flow: a page reloaded during a call joins again and both sides re-key", own(async () => {
    sessionStorage.removeItem("wexmor.call");
    const net = callNet();
    const [a, b] = members(net, [ALICE, BOB]);
    await a.call(BOB);
    await until(() => b.state === "incoming");
    await b.accept();
    const ea = net.engine(ALICE), eb = net.engine(BOB);
    ok(await until(() => ea.keys.length && eb.keys.length), "keyed");
    const bobKey = lastKey(eb).baseKey, aliceFirst = lastKey(ea).baseKey;
    // The reload: the page's session is gone, the engine's meeting media stays open.
    const [a2] = members(net, [ALICE]);
    ea.keys = [];
    ea.card = [];
    await a2.resume();
    ok(await until(() => a2.state === "live" && ea.keys.length === 1 && eb.keys[0].baseKey !== aliceFirst),
       `rejoined: ${a2.state} ${ea.keys.length}`);
    eq(ea.keys[0].baseKey, bobKey, "Bob's key heard again");
    eq(ea.card.map((c) => c[0]), [BOB.slice(0, 16)], "and his card");
    eq(eb.keys[0].baseKey, lastKey(ea).baseKey, "Bob holds the new key of Alice");
    eq(b.state, "live");
    await a2.hangUp();
    ok(await until(() => b.state === "ended"), "ends on both");
    eq(sessionStorage.getItem("wexmor.call"), null, "nothing kept after the call");
    const [a3] = members(net, [ALICE]);
    await a3.resume();
    eq(a3.state, "idle", "no rejoin without a kept call");
  }));

  test("call flow: declined, unreachable, unanswered and cancelled calls say so", own(async () => {
    const cases = [
      { what: "declined", act: async (a, b) => { await until(() => b.state === "incoming"); await b.decline(); },
        want: "Bob declined the call.", bob: "idle" },
      { what: "unreachable", online: () => false, want: "Bob cannot be reached right now. Try again when they are online.", bob: "idle" },
      { what: "unanswered", opts: { ringMs: 30 }, act: async (a, b) => { await until(() => a.state === "ended"); },
        want: "Bob did not answer.", bob: "ended", bobSays: "Missed call from Alice." },
      { what: "cancelled", act: async (a, b) => { await until(() => b.state === "incoming"); await a.hangUp("Call cancelled."); },
        want: "Call cancelled.", bob: "ended", bobSays: "Missed call from Alice." },
    ];
    for (const c of cases) {
      const net = callNet({ online: c.online });
      const [a, b] = members(net, [ALICE, BOB], c.opts);
      await a.call(BOB);
      if (c.act) await c.act(a, b);
      ok(await until(() => a.state === "ended" && b.state === c.bob), `${c.what}: ${a.state}/${b.state}`);
      eq(a.sentence, c.want, c.what);
      if (c.bobSays) eq(b.sentence, c.bobSays, c.what + " at Bob");
      ok(!net.engine(ALICE).log.some(([m]) => m === "meet.media.open"), c.what + ": no media opened");
    }
  }));

  test("call flow: a member's leave re-keys for those who stay; strangers and busy lines", own(async () => {
    const net = callNet();
    const [a, b, c] = members(net, [ALICE, BOB, CAROL]);
    await a.call([BOB, CAROL]);
    await until(() => b.state === "incoming" && c.state === "incoming");
    await b.accept();
    await c.accept();
    const ea = net.engine(ALICE);
    ok(await until(() => ea.keys.length === 2 && ea.peers.length === 2 && net.engine(BOB).keys.length && net.engine(CAROL).keys.length),
       "all keyed");
    const first = lastKey(ea);
    ok(await until(() => meshed(net, [ALICE, BOB, CAROL])), "Bob and Carol hold each other's keys too");
    eq(keyFrom(net.engine(CAROL), ALICE).baseKey, first.baseKey, "Carol had Alice's first key");
    await c.hangUp();
    ok(await until(() => ea.txKeys.length === 2 && keyFrom(net.engine(BOB), ALICE)?.kid === lastKey(ea).kid),
       "Bob got Alice's new key");
    const second = lastKey(ea);
    eq(second.kid, first.kid + 1, "next generation");
    ok(second.baseKey !== first.baseKey, "a fresh key");
    eq(keyFrom(net.engine(BOB), ALICE).baseKey, second.baseKey);
    eq(keyFrom(net.engine(CAROL), ALICE).baseKey, first.baseKey, "Carol never hears the new one");
    eq(ea.card.map((c) => c[0]), [BOB.slice(0, 16)], "Carol's card gone: her packets are let in no more");
    eq(ea.peers.map((p) => p.id), [BOB]);
    eq(a.state, "live", "the meeting goes on");

    // Signals of someone not rung change nothing; a second ring while busy is declined.
    const dave = "d4".repeat(32);
    const before = JSON.stringify([ea.keys, ea.card, ea.peers]);
    await a.onEvent({ type: "meet", peer: dave, data: btoa(JSON.stringify({ v: 1, t: "join", m: a.meeting, origin: dave.slice(0, 16),
                                                                          index: 0xd4d4d4d4, pub: PUB })) });
    await a.onEvent({ type: "meet", peer: BOB, data: "%%%" });
    await a.onEvent({ type: "meet", peer: BOB, data: btoa(JSON.stringify({ v: 1, t: "join", m: a.meeting, origin: CAROL.slice(0, 16),
                                                                         index: 0xc3c3c3c3, pub: "f".repeat(64) })) });
    eq(JSON.stringify([ea.keys, ea.card, ea.peers]), before, "nothing installed for a stranger, nor for Bob claiming Carol's origin");
    eq(a.roster.members.get(BOB).origin, BOB.slice(0, 16), "Bob keeps his own origin");
    const other = "99".repeat(16);
    await a.onEvent({ type: "meet", peer: CAROL, data: btoa(JSON.stringify({ v: 1, t: "ring", m: other, video: false })) });
    ok(await until(() => ea.log.some(([m, p]) => m === "meet.send" && atob(p.data).includes('"decline"'))),
       "busy answers a decline");
    eq(a.meeting !== other && a.state === "live", true, "still in the first call");
    await b.hangUp();
    ok(await until(() => a.state === "ended"), "the last member's leave ends it");
    eq(a.sentence, "Bob left the call.");
  }));

  test("call meeting: a group's ring names everyone, three mesh with a tile each, a leave re-keys the two who stay", own(async () => {
    const net = callNet();
    // Alice through the call screen, for her tiles.
    const recorder = () => ({ async start() {}, setMuted() {}, setCameraOff() {}, keyFrame() {}, receive() {}, quiet() {}, stop() {},
                              forgot: [], forget(o) { this.forgot.push(o); }, held: [], hold(on) { this.held.push(on); } });
    const app = { actions: { request: net.engine(ALICE).request, notify() {} }, store: { info: { identity: ALICE } },
                  nameOf: (x) => NAMES[x] || "?" };
    const view = new CallView(app, { makeMedia: recorder });
    const a = view.session;
    net.attach(ALICE, a);
    const [b, c] = members(net, [BOB, CAROL]);
    await view.call([BOB, CAROL]);
    ok(await until(() => b.state === "incoming" && c.state === "incoming"), `both rung: ${b.state} ${c.state}`);
    const ring = net.engine(ALICE).log.find(([m, p]) => m === "meet.send" && p.peer === CAROL);
    eq(decodeSignal(ring[1].data).members, [ALICE, BOB, CAROL], "the ring names the members");
    eq([a.sentence, b.sentence, c.sentence], ["Ringing Bob and Carol…", "Alice is calling you and Carol…", "Alice is calling you and Bob…"]);
    eq([a.title, b.title], ["Bob and Carol", "Alice and Carol"]);
    await b.accept();
    await c.accept();
    const all = [ALICE, BOB, CAROL];
    ok(await until(() => [a, b, c].every((s) => s.state === "live") && meshed(net, all)),
       `every member keyed by both others: ${a.state} ${b.state} ${c.state}`);
    for (const id of all) eq(net.bridge.bridges.get([a, b, c][all.indexOf(id)].bridge.id).port, net.engine(id).port, "a bridge each");
    const tiles = () => Array.from(view.stage.querySelectorAll("figure.call-tile"), (f) => [f.dataset.origin, f.textContent]);
    ok(await until(() => tiles().length === 2), "two tiles");
    eq(tiles().sort(), [[BOB.slice(0, 16), "Bob"], [CAROL.slice(0, 16), "Carol"]], "a named tile for each other member");

    const ea = net.engine(ALICE), eb = net.engine(BOB), ec = net.engine(CAROL);
    const before = { a: lastKey(ea), c: lastKey(ec) };
    await b.hangUp();
    ok(await until(() => ea.txKeys.length === 2 && ec.txKeys.length === 2 && meshed(net, [ALICE, CAROL])),
       "Alice and Carol hold each other's new keys and nothing of Bob");
    for (const [who, e, was] of [[ALICE, ea, before.a], [CAROL, ec, before.c]]) {
      const now = lastKey(e);
      eq(now.kid, was.kid + 1, who + " next generation");
      ok(now.baseKey !== was.baseKey && keyFrom(eb, who).baseKey === was.baseKey, who + ": a fresh key Bob never hears");
    }
    const fresh = lastKey(ea).baseKey;
    const sentAt = ea.log.findIndex(([m, p]) => m === "meet.send" && atob(p.data).includes(fresh));
    const usedAt = ea.log.findIndex(([m, p]) => m === "meet.media.key" && p.baseKey === fresh);
    ok(sentAt >= 0 && sentAt < usedAt, "the new key goes out before Alice's packets use it");
    ok(ea.log.filter(([m]) => m === "meet.media.keys").every(([, p]) => p.keys.length === 1),
       "a key heard installs that key alone, leaving the others' replay windows be");
    eq([a.state, c.state, b.state, b.sentence], ["live", "live", "ended", "Call ended."]);
    eq(tiles(), [[CAROL.slice(0, 16), "Carol"]], "Bob's tile gone");
    eq(view.memberTile(BOB.slice(0, 16)), null, "and his last packets find none to make again");
    eq(tiles().length, 1);
    eq(a.media.forgot, [BOB.slice(0, 16)], "and his decoders");
    eq(a.media.held, [true, false], "Alice's media paused over her key switch");
    await a.hangUp();
    ok(await until(() => c.state === "ended"), "the last two end together");
    eq(c.sentence, "Alice left the call.");
  }));

  test("call meeting: a late joiner meets everyone in it; a member who declines is said to the others", own(async () => {
    const net = callNet();
    const [a, b, c, d] = members(net, [ALICE, BOB, CAROL, DAVE]);
    await a.call([BOB, CAROL, DAVE]);
    ok(await until(() => [b, c, d].every((s) => s.state === "incoming")), "three rung");
    await b.accept();
    ok(await until(() => a.state === "live" && b.state === "live" && meshed(net, [ALICE, BOB])), "Alice and Bob talk");
    await d.decline();
    ok(await until(() => a.notices.includes("Dave declined the call.") && b.notices.includes("Dave declined the call.")),
       "both hear that Dave declined");
    eq([d.state, c.state], ["idle", "incoming"], "Carol still rings");
    await c.accept();
    ok(await until(() => c.state === "live" && meshed(net, [ALICE, BOB, CAROL])), "the late joiner is keyed by both and keys both");
    ok(!net.engine(DAVE).log.some(([m]) => m === "meet.media.open"), "Dave opened nothing");
    eq(net.engine(BOB).peers.map((p) => p.id).sort(), [ALICE, CAROL], "Bob sends to both");
  }));

  test("call meeting: after a leave a member seals with its new key once the others installed it, or after a while without word", own(async () => {
    const cases = [
      { what: "Carol says she installed it", ackMs: 60000, ok: true },
      { what: "Carol's word never comes", ackMs: 30, ok: false },
    ];
    for (const k of cases) {
      const net = callNet({ pass: (from, to, data) => k.ok || !(from === CAROL && atob(data).includes('"keyok"')) });
      const [a, b, c] = members(net, [ALICE, BOB, CAROL], { keyAckMs: k.ackMs });
      await a.call([BOB, CAROL]);
      await until(() => b.state === "incoming" && c.state === "incoming");
      await b.accept();
      await c.accept();
      ok(await until(() => meshed(net, [ALICE, BOB, CAROL])), k.what + ": meshed");
      await b.hangUp();
      const ea = net.engine(ALICE), ec = net.engine(CAROL);
      ok(await until(() => ea.txKeys.length === 2 && meshed(net, [ALICE, CAROL])), k.what + ": Alice switched");
      const fresh = lastKey(ea).baseKey;
      const installed = ec.log.find(([m, p]) => m === "meet.media.keys" && p.keys[0].baseKey === fresh)[2];
      const used = ea.log.find(([m, p]) => m === "meet.media.key" && p.baseKey === fresh)[2];
      if (k.ok) ok(installed < used, k.what + ": Carol held the key before Alice sealed with it");
    }
  }));

  test("call meeting: hanging up while the others' signals are being handled throws nothing and installs nothing", own(async () => {
    const net = callNet();
    const [a, b, c] = members(net, [ALICE, BOB, CAROL]);
    await a.call([BOB, CAROL]);
    await until(() => b.state === "incoming" && c.state === "incoming");
    await b.accept();
    ok(await until(() => meshed(net, [ALICE, BOB])), "Alice and Bob talk");
    const ea = net.engine(ALICE);
    const join = { v: 1, t: "join", m: a.meeting, origin: CAROL.slice(0, 16), index: 0xc3c3c3c3, pub: PUB };
    const key = { v: 1, t: "key", m: a.meeting, kid: keyId(0xc3c3c3c3, 0), key: KEY };
    const handling = [a.onMeetingSignal(CAROL, join), a.onMeetingSignal(BOB, { v: 1, t: "leave", m: a.meeting }),
                      a.onMeetingSignal(CAROL, key)];
    await a.hangUp();
    const errors = (await Promise.allSettled(handling)).filter((x) => x.status === "rejected").map((x) => String(x.reason));
    eq(errors, [], "no step failed");
    const after = ea.log.findIndex(([m]) => m === "meet.media.close");
    eq(ea.log.slice(after + 1).filter(([m]) => m.startsWith("meet.media.")).map(([m]) => m), [], "nothing installed after the close");
    eq(a.state, "ended");
  }));

  test("call meeting: with more than two others each asks for the base video layer only, and for all again when fewer", own(async () => {
    const net = callNet();
    const ids = [ALICE, BOB, CAROL, DAVE];
    const [a, b, c, d] = members(net, ids);
    const layersAt = (list) => list.map((id) => net.engine(id).peers.map((p) => p.maxLayer).join());
    await a.call([BOB, CAROL, DAVE]);
    ok(await until(() => [b, c, d].every((s) => s.state === "incoming")), "three rung");
    await Promise.all([b.accept(), c.accept(), d.accept()]);
    ok(await until(() => meshed(net, ids) && layersAt(ids).every((x) => x === "0,0,0")),
       "four in the mesh send each other the base layer: " + layersAt(ids));
    await d.hangUp();
    const three = [ALICE, BOB, CAROL];
    ok(await until(() => meshed(net, three) && layersAt(three).every((x) => x === "255,255")),
       "three send each other every layer: " + layersAt(three));
  }));

  test("call meeting: when the last two in it part, a member still rung hears a missed call", own(async () => {
    const net = callNet();
    const [a, b, c] = members(net, [ALICE, BOB, CAROL]);
    await a.call([BOB, CAROL]);
    ok(await until(() => b.state === "incoming" && c.state === "incoming"), "both rung");
    await b.accept();
    ok(await until(() => a.state === "live" && b.state === "live" && c.accepted.has(BOB)), "Alice and Bob talk; Carol knows");
    await a.hangUp();
    ok(await until(() => b.state === "ended"), "Bob's side ends");
    ok(await until(() => c.state === "ended"), "Carol's ring ends with the meeting");
    eq([b.sentence, c.sentence], ["Alice left the call.", "Missed call from Alice."]);
  }));

  test("call meeting: rings of other builds and broken member lists; group calls nobody takes", own(async () => {
    // At Bob: what a ring from Alice makes of him.
    const rings = [
      ["a one-to-one ring of an earlier build", {}, "incoming", [ALICE]],
      ["a ring that names Bob", { members: [ALICE, BOB, CAROL] }, "incoming", [ALICE, CAROL]],
      ["a ring that leaves Bob out", { members: [ALICE, CAROL] }, "idle", []],
      ["a ring that leaves its caller out", { members: [BOB, CAROL] }, "idle", []],
    ];
    for (const [what, extra, state, invited] of rings) {
      const [b] = members(callNet(), [BOB]);
      await b.onEvent({ type: "meet", peer: ALICE, data: encodeSignal({ t: "ring", m: M, video: true, ...extra }) });
      eq([b.state, [...b.invited].sort()], [state, invited], what);
    }
    // At Alice, ringing Bob and Carol.
    const outcomes = [
      { what: "both decline", act: (b, c) => Promise.all([b.decline(), c.decline()]),
        want: "Bob and Carol declined the call.", notices: ["Bob declined the call."] },
      { what: "Carol unreachable, Bob declines", online: (id, p) => p !== CAROL, act: (b) => b.decline(),
        want: "Bob declined the call.", notices: ["Carol cannot be reached right now and was not rung."] },
      { what: "no one reachable", online: () => false, want: "Bob and Carol cannot be reached right now. Try again when they are online.",
        notices: [] },
    ];
    for (const o of outcomes) {
      const net = callNet({ online: o.online });
      const [a, b, c] = members(net, [ALICE, BOB, CAROL]);
      await a.call([BOB, CAROL]);
      if (o.act) { await until(() => b.state === "incoming"); await o.act(b, c); }
      ok(await until(() => a.state === "ended"), o.what + ": " + a.state);
      eq(a.sentence, o.want, o.what);
      ok(o.notices.every((n) => a.notices.includes(n)), `${o.what}: ${JSON.stringify(a.notices)}`);
    }
    const [a] = members(callNet(), [ALICE]);
    let threw = null;
    try { await a.call(["01", "02", "03", "04", "05", "06"].map((x) => x.repeat(32))); } catch (e) { threw = e; }
    eq([threw, a.state], ["A call takes at most 6 people.", "idle"], "a mesh holds six");
  }));

  test("call media: what the web view lacks is said, never thrown", async () => {
    const noticesOf = async (env, video = true) => {
      const said = [];
      const m = new CallMedia({ maxPayload: 1063, send: () => {}, onNotice: (t) => said.push(t), tile: () => ({}), env });
      await m.start({ video });
      m.stop();
      return said;
    };
    const track = (kind) => ({ kind, enabled: true, stop() {} });
    const stream = { getVideoTracks: () => [track("video")], getAudioTracks: () => [track("audio")], getTracks: () => [] };
    const md = (impl) => ({ navigator: { mediaDevices: { getUserMedia: impl } } });
    const cases = [
      ["refused", md(async () => { throw Object.assign(new Error("no"), { name: "NotAllowedError" }); }), [SENTENCES.refused]],
      ["no devices", md(async () => { throw Object.assign(new Error("no"), { name: "NotFoundError" }); }), [SENTENCES.noCamera]],
      ["no media devices", { navigator: {} }, [SENTENCES.noCamera]],
      ["no encoders", md(async () => stream), [SENTENCES.noVideoEncoder, SENTENCES.noAudioEncoder]],
      ["unsupported codec", { ...md(async () => stream), VideoFrame: function () {}, AudioData: function () {}, AudioContext: function () {},
                              VideoEncoder: { isConfigSupported: async () => ({ supported: false }) },
                              AudioEncoder: { isConfigSupported: async () => { throw new Error("x"); } } },
       [SENTENCES.noVideoEncoder, SENTENCES.noAudioEncoder]],
    ];
    for (const [what, env, want] of cases) eq(await noticesOf(env), want, what);
  });

  test("call media: frames cut for the bridge are rejoined and decoded from a key frame on", async () => {
    const decoded = [], asked = [], said = [];
    class EncodedVideoChunk { constructor(o) { Object.assign(this, o); } }
    class VideoDecoder {
      constructor(o) { this.o = o; }
      configure(c) { this.codec = c.codec; }
      decode(chunk) { decoded.push([this.codec, chunk.type, chunk.data.length, chunk.data[0]]); }
      close() {}
    }
    let now = 0;
    const env = { VideoDecoder, EncodedVideoChunk, performance: { now: () => now } };
    const sent = [];
    const m = new CallMedia({ maxPayload: 1063, send: (d) => sent.push(...d), askKeyFrame: (o) => asked.push(o),
                              onNotice: (t) => said.push(t), tile: () => ({ canvas: {} }), env });
    const chunk = (type, n, first) => ({ type, byteLength: n, copyTo: (b) => { b.fill(first); } });
    m.sendChunk(KIND_VIDEO, chunk("delta", 3000, 1));
    m.sendChunk(KIND_VIDEO, chunk("key", 2500, 2));
    m.sendChunk(KIND_VIDEO, chunk("delta", 10, 3));
    ok(sent.every((p) => p.length <= 6 + 1063), "each packet within the limit");
    const deliver = (p) => { const d = new Uint8Array(8 + p.length); d.set([1, 2, 3, 4, 5, 6, 7, 8]); d.set(p, 8); m.receive(d); };
    for (const p of sent) deliver(p);
    eq(decoded, [["vp8", "key", 2500, 2], ["vp8", "delta", 10, 3]], "the delta before the first key frame is skipped");
    eq(asked, [ORIGIN], "and a key frame asked for, once");
    m.receive(Uint8Array.of(1, 2, 3));
    m.receive(frontEndPacket(0, 9, 0, new Uint8Array(20)));
    eq(decoded.length, 2, "short and unknown-kind packets dropped");
    m.sendChunk(KIND_VIDEO, chunk("delta", 10, 6), layerOf({ svc: { temporalLayerId: 1 } }));
    eq(sent[sent.length - 1][5], 1, "a temporal layer's frame goes out under its layer");
    eq([layerOf(undefined), layerOf({}), layerOf({ svc: { temporalLayerId: -1 } })], [0, 0, 0], "no layer is layer 0");
    const was = sent.length;
    m.hold(true);
    m.sendChunk(KIND_VIDEO, chunk("delta", 10, 5));
    eq(sent.length, was, "nothing sent while held");
    m.hold(false);
    m.sendChunk(KIND_AUDIO, chunk("key", 80, 4));
    deliver(sent[sent.length - 1]);
    eq(said, [SENTENCES.noAudioDecoder], "no audio decoder: said once");
    m.stop();
    m.stop();
  });

  test("live link: the invite it carries; a tampered one is said plainly", async () => {
    const inv = "wxlive1:" + "ab".repeat(40);
    for (const link of ["wexmor-live:" + inv, "wexmor-live://" + inv, "WEXMOR-LIVE:" + inv, "wexmor-live:" + "ab".repeat(40)])
      eq(inviteOfLink(link), inv, link.slice(0, 16));
    const asked = [];
    // Only the join answers: what comes after it is the live tests' part.
    const app = (answer) => ({ nameOf: () => "Bob", actions: { request: async (m, p) => {
      asked.push([m, p]);
      if (m !== "live.join") throw "NOT_BUILT: " + m;
      return answer(p);
    } } });
    const good = await new LiveViewer(app(() => ({ meetingId: "aa", title: "Garden tour", host: BOB, callSigPub: PUB, seed: KEY })))
      .open("wexmor-live:" + inv);
    eq(asked[0], ["live.join", { invite: inv }]);
    eq(good.title, "Garden tour");
    const closeDialog = () => document.querySelector(".backdrop .dialog-actions .btn").click();
    let dlg = document.querySelector("[data-live-status]");
    ok(dlg && dlg.closest(".dialog").textContent.includes("Garden tour — hosted by Bob"), "the broadcast named");
    closeDialog();
    const bad = await new LiveViewer(app(() => { throw "BAD: invalid or tampered live invite"; })).open("wexmor-live:" + inv);
    eq(bad, null);
    dlg = document.querySelector("[data-live-status]");
    eq(dlg.textContent, LIVE_SENTENCES.tampered);
    closeDialog();
    ok(!document.querySelector("[data-live-status]"), "closed");
  });
}
