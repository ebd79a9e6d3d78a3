// Module tests of live broadcasts in the page: the segment and chunk format, the
// host/viewer signalling, the host's and the viewer's sessions over the fake live
// engines, and their dialogs.
import { encodeSegment, decodeSegment, chunksOf, SegmentJoiner, SegmentCutter, MAX_SEGMENT, LAYER_AUDIO, LAYER_VIDEO }
  from "../frontend/js/views/live_segments.js";
import { encodeLiveSignal, decodeLiveSignal, LiveHost, LiveWatch, LIVE_TEXT } from "../frontend/js/views/live.js";
import { LiveHostPanel, LiveViewer, LiveDesk } from "../frontend/js/views/call_live.js";
import { encodeSignal, decodeSignal } from "../frontend/js/views/call_signal.js";
import { KIND_AUDIO, KIND_VIDEO } from "../frontend/js/views/call_frames.js";
import { useBackend } from "../frontend/js/shell.js";
import { liveNet } from "./fake_live.js";
import { fake } from "./fake_shell.js";

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(cond, ms = 3000) {
  for (const end = Date.now() + ms; !cond() && Date.now() < end;) await pause(5);
  return cond();
}
const own = (fn) => async () => { try { await fn(); } finally { useBackend(fake); } };
const HOST = "a1".repeat(32), VIEWER = "b2".repeat(32), OTHER = "c3".repeat(32);
const bytes = (n, x) => new Uint8Array(n).fill(x);

// A camera that encodes what the test hands it.
function fakeCapture(log) {
  return (o) => {
    const c = { keys: 0, started: false, stopped: false, onFrame: o.onFrame,
                keyFrame() { c.keys++; }, async start() { c.started = true; }, stop() { c.stopped = true; } };
    log.push(c);
    return c;
  };
}
// A screen that records what it is given to show.
function fakePlayer(log) {
  return () => ({ video: (d, key) => log.push(["v", d[0], d.length, key]), audio: (d) => log.push(["a", d[0], d.length]),
                  stop: () => log.push(["stop"]) });
}
// The segments in a list of chunks, decoded: [[seq, layer, kind, [[key, byte, length]...]]].
function segmentsIn(chunks) {
  const j = new SegmentJoiner(), out = [];
  for (const c of chunks) {
    const s = j.push(c);
    if (s) { const d = decodeSegment(s.bytes); out.push([s.seq, s.layer, d.kind, d.frames.map((f) => [f.key, f.data[0], f.data.length])]); }
  }
  return out;
}

export function liveTests({ test, eq, ok }) {
  test("live segments: frames round-trip; anything but one whole segment is refused", () => {
    const frames = [{ key: true, at: 0, data: bytes(3, 1) }, { key: false, at: 66.6, data: new Uint8Array(0) },
                    { key: false, at: 70000, data: bytes(500, 2) }];
    const seg = encodeSegment(KIND_VIDEO, frames);
    eq(decodeSegment(seg).frames.map((f) => [f.key, f.at, Array.from(f.data.slice(0, 2)), f.data.length]),
       [[true, 0, [1, 1], 3], [false, 67, [], 0], [false, 65535, [2, 2], 500]], "at rounded and held to 16 bits");
    eq(decodeSegment(encodeSegment(KIND_AUDIO, [])), { kind: KIND_AUDIO, frames: [] }, "an empty sound segment");
    const bad = (f) => { const b = seg.slice(); f(b); return b; };
    const cases = [
      ["truncated", seg.slice(0, seg.length - 1)], ["a byte more", Uint8Array.from([...seg, 0])],
      ["version 2", bad((b) => { b[0] = 2; })], ["kind 3", bad((b) => { b[1] = 3; })],
      ["more frames than written", bad((b) => { b[3] = 4; })],
      ["a length past the end", bad((b) => { new DataView(b.buffer).setUint32(4 + 3, 0xffffffff); })],
      ["too short", Uint8Array.of(1, 2, 0)], ["not bytes", [1, 2, 0, 0]],
    ];
    for (const [what, b] of cases) eq(decodeSegment(b), null, what);
    eq(encodeSegment(KIND_VIDEO, [{ key: true, at: 0, data: new Uint8Array(MAX_SEGMENT) }]), null, "over the swarm's limit");
  });

  test("live segments: a segment's chunks for the port, joined back per seq and layer", () => {
    const data = Uint8Array.from({ length: 2401 }, (_, i) => i & 0xff);
    const cs = chunksOf(0x01020304, 1, data);
    eq(cs.map((c) => [c.length - 6, c[5]]), [[1200, 0], [1200, 0], [1, 1]], "1,200-byte chunks, the last flagged");
    eq(Array.from(cs[0].slice(0, 5)), [1, 2, 3, 4, 1], "seq and layer lead");
    eq(chunksOf(7, 0, new Uint8Array(0)).map((c) => c.length), [6], "an empty segment is one chunk");
    const j = new SegmentJoiner();
    const other = chunksOf(0x01020304, 0, bytes(10, 9));
    eq([j.push(cs[0]), j.push(other[0])].map((x) => x && [x.seq, x.layer, x.bytes.length]), [null, [0x01020304, 0, 10]],
       "layers of one seq are joined apart");
    eq(j.push(Uint8Array.of(0, 0, 0)), null, "a short chunk is nothing");
    const whole = [j.push(cs[1]), j.push(cs[2])][1];
    eq(Array.from(whole.bytes), Array.from(data), "the segment joined whole");
    const big = new SegmentJoiner();
    let done = null;
    for (const c of chunksOf(5, 1, new Uint8Array(MAX_SEGMENT + 1), 60000)) done = big.push(c) || done;
    eq(done, null, "a segment past the limit is dropped");
    const many = new SegmentJoiner();
    for (let seq = 1; seq <= 20; seq++) many.push(chunksOf(seq, 1, bytes(2400, 1))[0]);
    eq(many.held.size, 8, "half-joined segments are bounded");
    ok(many.push(chunksOf(20, 1, bytes(2400, 1))[1]), "the newest still completes");
  });

  test("live signal: each type round-trips; broken texts and call messages are not taken", () => {
    const M = "ab".repeat(16);
    for (const t of ["watch", "bye", "end"]) eq(decodeLiveSignal(encodeLiveSignal(t, M)), { t, m: M }, t);
    for (const [t, m] of [["ring", M], ["watch", "AB"], ["watch", "a"], ["watch", "ab".repeat(33)], ["end", 5]])
      eq(encodeLiveSignal(t, m), null, `${t} ${m}`);
    const texts = [btoa(JSON.stringify({ v: 2, t: "end", m: M })), btoa(JSON.stringify({ t: "end", m: M })), btoa("[]"),
                   "%%", 7, btoa(JSON.stringify({ v: 1, t: "end", m: M, pad: "x".repeat(600) })),
                   encodeSignal({ t: "leave", m: M })];
    for (const x of texts) eq(decodeLiveSignal(x), null, String(x).slice(0, 16));
    eq(decodeSignal(encodeLiveSignal("end", M)), null, "the call does not take a live message");
  });

  test("live host: goes live as the swarm's seed, writes a segment per layer each second, admits watchers, and Stop closes all",
    own(async () => {
      const net = liveNet();
      const e = net.engine(HOST);
      const caps = [];
      let now = 1000;
      const host = new LiveHost({ request: e.request, makeCapture: fakeCapture(caps), segmentMs: 1e9, now: () => now, storage: null });
      net.attach(HOST, host);
      await host.start("Garden tour");
      eq(host.state, "live");
      eq(e.log.map(([m]) => m), ["live.start", "live.swarm.open", "live.swarm.key"]);
      const [, open] = e.log[1], [, key] = e.log[2];
      eq([open.role, open.callSeed, open.meetingId], ["seed", "5".repeat(64), host.meeting], "opened as the seed");
      ok(/^[0-9a-f]{64}$/.test(key.baseKey) && key.epoch === 1 && key.meetingId === host.meeting, "a fresh key, epoch 1");
      const br = [...net.bridge.bridges.values()][0];
      eq([br.port, br.hello], [43001, true], "the bridge to the answered port");
      eq(host.invite, "wexmor-live:wxlive1:" + host.meeting.repeat(8));
      const cap = caps[0];
      ok(cap.started && cap.keys === 1, "the camera starts with a key frame");

      cap.onFrame(KIND_VIDEO, bytes(3000, 7), true);
      now += 500;
      cap.onFrame(KIND_AUDIO, bytes(80, 4), true);
      cap.onFrame(KIND_VIDEO, bytes(40, 8), false);
      host.cut();
      now += 1000;
      host.cut();
      await pause(10);
      eq(segmentsIn(br.sent), [
        [1, LAYER_AUDIO, KIND_AUDIO, [[true, 4, 80]]],
        [1, LAYER_VIDEO, KIND_VIDEO, [[true, 7, 3000], [false, 8, 40]]],
        [2, LAYER_AUDIO, KIND_AUDIO, []],
      ], "a second without frames still has its sound segment");
      eq(cap.keys, 3, "each new segment asks for a key frame");

      const watch = (peer, t, m = host.meeting) => host.onEvent({ type: "meet", peer, data: encodeLiveSignal(t, m) });
      await watch(VIEWER, "watch");
      await watch(VIEWER, "watch");
      await watch(OTHER, "watch", "cd".repeat(16));
      await watch("not-an-id", "watch");
      await host.onEvent({ type: "meet", peer: OTHER, data: encodeSignal({ t: "leave", m: host.meeting }) });
      eq([...e.swarms.get(host.meeting).peers], [VIEWER], "the engine holds the viewer as a neighbour");
      eq([...host.viewers], [VIEWER], "one viewer, added once");
      eq(e.log.filter(([m]) => m === "live.swarm.peers").map(([, p]) => p.add),
         [[{ id: VIEWER, relays: true }]], "as a relaying neighbour");
      await watch(OTHER, "watch");
      await watch(OTHER, "bye");
      eq([...host.viewers], [VIEWER], "a viewer that leaves is dropped");

      const viewerHeard = [];
      net.attach(VIEWER, { onEvent: (ev) => viewerHeard.push([ev.peer, decodeLiveSignal(ev.data)]) });
      await host.stop();
      eq(host.state, "ended");
      ok(cap.stopped && !br.open && !e.swarms.has(host.meeting), "camera, bridge and swarm closed");
      ok(await until(() => viewerHeard.length === 1), "the viewer is told");
      eq(viewerHeard[0], [HOST, { t: "end", m: host.meeting }]);
      await host.stop();
      eq(e.log.filter(([m]) => m === "live.swarm.close").length, 1, "stopping twice closes once");
    }));

  test("live host: a page reloaded while live ends its broadcast; one stopped while it starts leaves nothing open",
    own(async () => {
      const net = liveNet();
      const e = net.engine(HOST);
      const mem = new Map();
      const storage = { getItem: (k) => mem.get(k) ?? null, setItem: (k, v) => mem.set(k, v), removeItem: (k) => mem.delete(k) };
      const host = new LiveHost({ request: e.request, makeCapture: fakeCapture([]), segmentMs: 1e9, storage });
      net.attach(HOST, host);
      await host.start("x");
      await host.onEvent({ type: "meet", peer: VIEWER, data: encodeLiveSignal("watch", host.meeting) });
      const heard = [];
      net.attach(VIEWER, { onEvent: (ev) => heard.push(decodeLiveSignal(ev.data)) });
      clearTimeout(host.timer);  // the old page is gone: nothing of it runs on
      await LiveHost.recover({ request: e.request, storage });
      ok(await until(() => heard.length === 1), "the viewer is told");
      eq(heard[0], { t: "end", m: host.meeting });
      ok(!e.swarms.has(host.meeting) && mem.size === 0, "swarm closed, nothing kept");
      const sent = e.log.length;
      for (const kept of [null, "{not json", JSON.stringify({ m: 5, viewers: [] })]) {
        if (kept !== null) mem.set("wexmor.live", kept);
        await LiveHost.recover({ request: e.request, storage });
      }
      eq(e.log.length, sent, "nothing kept, or nothing usable: nothing asked");
      eq(mem.size, 0, "and nothing left kept");

      // Stopped while it starts: nothing stays open.
      const before = net.bridge.bridges.size;
      const early = new LiveHost({ request: e.request, makeCapture: fakeCapture([]), segmentMs: 1e9, storage });
      const starting = early.start("y");
      await early.stop();
      await starting;
      ok(early.state === "ended" && !e.swarms.size && [...net.bridge.bridges.values()].slice(before).every((b) => !b.open) &&
         mem.size === 0,
         `stopped while starting: ${early.state}, ${e.swarms.size} swarms`);
    }));

  test("live host: a refused key leaves nothing open", own(async () => {
    const net = liveNet({ keyOk: false });
    const e = net.engine(HOST);
    const host = new LiveHost({ request: e.request, makeCapture: fakeCapture([]), storage: null });
    let err = null;
    try { await host.start("x"); } catch (x) { err = x; }
    eq(err, "The broadcast key was refused.");
    eq([host.state, e.swarms.size, net.bridge.bridges.size], ["idle", 0, 0]);
  }));

  test("live viewer: the host's camera plays at the viewer from the first key frame; the host's end is said",
    own(async () => {
      const net = liveNet();
      const caps = [], shown = [];
      const host = new LiveHost({ request: net.engine(HOST).request, makeCapture: fakeCapture(caps), segmentMs: 1e9, storage: null });
      net.attach(HOST, host);
      await host.start("Launch");
      const joined = await net.engine(VIEWER).request("live.join", { invite: host.invite.slice("wexmor-live:".length) });
      const v = new LiveWatch({ request: net.engine(VIEWER).request, joined, self: VIEWER, makePlayer: fakePlayer(shown), storage: null });
      net.attach(VIEWER, v);
      await v.start();
      eq(v.state, "waiting");
      const vlog = net.engine(VIEWER).log;
      const open = vlog.find(([m]) => m === "live.swarm.open")[1], peers = vlog.find(([m]) => m === "live.swarm.peers")[1];
      eq([open.role, open.hostSigPub], [undefined, "c".repeat(64)], "opened as a viewer of the host's key");
      eq(peers.add, [{ id: HOST, relays: true, seed: true }], "the host as the seed neighbour");
      ok(vlog.some(([m, p]) => m === "meet.send" && p.peer === HOST && decodeLiveSignal(p.data).t === "watch"), "host told");
      ok(await until(() => host.viewers.has(VIEWER)), "the host added the viewer");
      const vbr = [...net.bridge.bridges.values()].find((b) => b.port === 43002);
      eq(vbr.hello, true, "the viewer's bridge says hello");

      const cap = caps[0];
      cap.onFrame(KIND_VIDEO, bytes(30, 1), false);  // a delta before the first key frame
      cap.onFrame(KIND_VIDEO, bytes(5000, 2), true);
      cap.onFrame(KIND_AUDIO, bytes(60, 3), true);
      host.cut();
      await pause(5);
      net.flush(HOST);
      eq(v.state, "playing");
      ok(await until(() => shown.filter((x) => x[0] === "v").length === 2), "both pictures shown");
      eq(shown, [["a", 3, 60], ["v", 1, 30, false], ["v", 2, 5000, true]], "sound, then the pictures in order");
      v.onChunk(Uint8Array.of(0, 0, 0, 9, 1, 1, 0xff));  // a whole chunk that is no segment
      eq(shown.length, 3, "a malformed segment shows nothing");

      await v.onEvent({ type: "meet", peer: OTHER, data: encodeLiveSignal("end", v.meeting) });
      eq(v.state, "playing", "only the host ends it");
      await host.stop();
      ok(await until(() => v.state === "ended"), "the end arrives");
      eq(v.sentence, LIVE_TEXT.ended);
      ok(await until(() => !vbr.open && !net.engine(VIEWER).swarms.size), "bridge and swarm closed");
      eq(shown[shown.length - 1], ["stop"]);
    }));

  test("live viewer: a page reloaded while watching leaves: the host drops it and its swarm closes", own(async () => {
    const net = liveNet();
    const mem = new Map();
    const storage = { getItem: (k) => mem.get(k) ?? null, setItem: (k, v) => mem.set(k, v), removeItem: (k) => mem.delete(k) };
    const host = new LiveHost({ request: net.engine(HOST).request, makeCapture: fakeCapture([]), segmentMs: 1e9, storage: null });
    net.attach(HOST, host);
    await host.start("t");
    const joined = await net.engine(VIEWER).request("live.join", { invite: host.invite.slice("wexmor-live:".length) });
    const v = new LiveWatch({ request: net.engine(VIEWER).request, joined, self: VIEWER, makePlayer: fakePlayer([]), storage });
    await v.start();
    ok(await until(() => host.viewers.has(VIEWER)), "watching");
    clearInterval(v.watchdog);  // the old page is gone: nothing of it runs on
    await LiveWatch.recover({ request: net.engine(VIEWER).request, storage });
    ok(await until(() => !host.viewers.has(VIEWER)), "the host dropped the viewer");
    ok(!net.engine(VIEWER).swarms.size && mem.size === 0, "the viewer's swarm closed, nothing kept");
    await host.stop();
  }));

  test("live viewer: an unreachable host, one's own broadcast and silence are said plainly", own(async () => {
    const joined = { meetingId: "77".repeat(16), host: HOST, callSigPub: "c".repeat(64), title: "t" };
    const cases = [
      ["unreachable", { online: () => false }, VIEWER, {}, LIVE_TEXT.unreachable],
      ["own", {}, HOST, {}, LIVE_TEXT.own],
      ["silent", {}, VIEWER, { silentMs: 30 }, LIVE_TEXT.silent],
    ];
    for (const [what, netOpts, self, opts, want] of cases) {
      const net = liveNet(netOpts);
      const e = net.engine(self);
      const v = new LiveWatch({ request: e.request, joined, self, makePlayer: fakePlayer([]), reachMs: 20, reachPollMs: 5,
                                storage: null, ...opts });
      await v.start();
      ok(await until(() => v.state === "ended"), what + ": ended");
      eq(v.sentence, want, what);
      ok(await until(() => e.swarms.size === 0 && [...net.bridge.bridges.values()].every((b) => !b.open)), what + ": closed");
    }
  }));

  test("live dialogs: Go live shows the link and the viewers; a pasted link plays and shows the end", own(async () => {
    const net = liveNet();
    const caps = [];
    const mkApp = (id) => {
      const app = { actions: { request: net.engine(id).request }, nameOf: (x) => (x === HOST ? "Alice" : "Bob"),
                    store: { info: { identity: id } } };
      app.live = new LiveDesk(app);
      net.attach(id, app.live);
      return app;
    };
    const a = mkApp(HOST), b = mkApp(VIEWER);
    const panel = new LiveHostPanel(a, { makeCapture: fakeCapture(caps), segmentMs: 1e9 }).open();
    const dlg = () => [...document.querySelectorAll("[role=dialog]")].pop();
    const button = (label) => [...dlg().querySelectorAll("button")].find((x) => x.textContent === label && !x.hidden);
    ok(!button("Stop") && button("Start broadcast"), "not live yet");
    dlg().querySelector("input").value = "Garden tour";
    button("Start broadcast").click();
    ok(await until(() => dlg().querySelector('output[aria-label="Live link"]')), "the link shown");
    const link = dlg().querySelector('output[aria-label="Live link"]').textContent;
    const status = () => dlg().querySelector("[data-live-host]").textContent;
    eq(status(), "Live: “Garden tour”. No one is watching yet.");
    ok(button("Stop") && !button("Start broadcast"), "Stop offered");
    const hostBox = dlg();

    const viewer = new LiveViewer(b, { makePlayer: fakePlayer([]) });
    const opened = viewer.open(link);
    ok(await until(() => hostBox.querySelector("[data-live-host]").textContent.endsWith("1 viewer.")), "the viewer counted");
    eq((await opened).title, "Garden tour");
    const vbox = dlg();
    ok(vbox.textContent.includes("Garden tour — hosted by Alice"), vbox.textContent);
    caps[0].onFrame(KIND_AUDIO, bytes(20, 1), true);
    panel.session.cut();
    await pause(5);
    net.flush(HOST);
    eq(vbox.querySelector("[data-live-status]").textContent, "Live");
    ok(vbox.querySelector(".live-tile canvas"), "the picture shown");

    [...hostBox.querySelectorAll("button")].find((x) => x.textContent === "Stop").click();
    ok(await until(() => vbox.querySelector("[data-live-status]").textContent === LIVE_TEXT.ended), "the end said");
    ok(!vbox.querySelector(".live-tile"), "the picture gone");
    eq(hostBox.querySelector("[data-live-host]").textContent, "The broadcast has ended.");
    for (const box of [vbox, hostBox]) box.querySelector(".dialog-head button").click();
    ok(!document.querySelector("[data-live-host], [data-live-status]"), "both closed");
  }));
}
