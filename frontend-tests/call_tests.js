// Module tests of the call logic: the signalling format and the members' table, and
// cutting media frames to the reported payload and rejoining them.
import { encodeSignal, decodeSignal, senderIndex, keyId, originOf, reliable, freshBaseKey, Roster }
  from "../frontend/js/views/call_signal.js";
import { cutFrame, frontEndPacket, parseDelivered, Rejoiner, FRAME_HEADER, KIND_VIDEO }
  from "../frontend/js/views/call_frames.js";

export function callTests({ test, eq, ok }) {
  const M = "ab".repeat(8), ORIGIN = "0102030405060708", PUB = "e".repeat(64), KEY = "7".repeat(64);

  test("call signal: every type round-trips; broken texts are dropped", () => {
    const good = [
      { t: "ring", m: M, video: true }, { t: "accept", m: M }, { t: "decline", m: M },
      { t: "join", m: M, origin: ORIGIN, index: 0x01020304, pub: PUB },
      { t: "key", m: M, kid: keyId(0x01020304, 257), key: KEY }, { t: "leave", m: M },
      { t: "keyframe", m: M, origin: ORIGIN },
    ];
    for (const g of good) eq(decodeSignal(encodeSignal(g)), { v: 1, ...g }, g.t);
    const bad = [
      { t: "ring", m: M }, { t: "ring", m: M, video: 1 }, { t: "hello", m: M }, { t: "accept", m: "A1" },
      { t: "accept", m: "a" }, { t: "accept", m: "ab".repeat(33) }, { t: "accept" },
      { t: "join", m: M, origin: ORIGIN, index: 5, pub: PUB },
      { t: "join", m: M, origin: "0A0B0C0D0E0F1011", index: 0x0a0b0c0d, pub: PUB },
      { t: "key", m: M, kid: -1, key: KEY }, { t: "key", m: M, kid: 1.5, key: KEY },
      { t: "key", m: M, kid: 1, key: "77" }, { t: "keyframe", m: M },
      { v: 2, t: "accept", m: M },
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
}
