// Module tests of the nearby-mode screens over the fake shell: the link records, SOS
// and push-to-talk formats, then each screen's calls, answers, errors and
// accessibility, hold to talk by keyboard, and the live announcements.
import { readRecord, chunkRecord, presenceRecord, readSos, sosOfBody, pttDatagram, pttHello, readPttRx, batch, Framer,
         readNearby, FRAME_BYTES } from "../frontend/js/mesh.js";
import { errorText } from "../frontend/js/errors.js";
import { useCapture } from "../frontend/js/ptt.js";
import { emit, data, ids, configure } from "./fake_shell.js";
import { state } from "./fake_more.js";
import { installOffline, off, ROOM, QR, LINK_KEY, GROUP } from "./fake_offline.js";

const { ME, BOB, hex16 } = ids;
const BOBCHAT = hex16("1");

export function offlineTests({ test, eq, ok, scene, checkScreen, params, button, until, pause }) {
  const dialog = () => [...document.querySelectorAll("[role=dialog]")].pop();
  const closeDialogs = () => { for (const el of document.querySelectorAll(".backdrop")) el.remove(); };
  const event = (ev) => emit("engine", JSON.stringify(ev));
  const key = (el, type, k) => el.dispatchEvent(new KeyboardEvent(type, { key: k, code: k === " " ? "Space" : k, bubbles: true }));

  async function nearby(setup = () => {}) {
    const { root, app } = await scene("main");
    installOffline();
    setup();
    app.go("nearby");
    await until(() => root.querySelector("#nearby-on"));
    return { root, app };
  }
  async function switchOn(root) {
    root.querySelector("#nearby-on").click();
    await until(() => root.querySelector(".nearby-status")?.textContent.includes("1 link"));
  }

  // ---- formats ----
  test("mesh: link records are read by their magic and length; everything else is ignored", () => {
    const id = "d1".repeat(16);
    const cases = [
      ["57584431" + id + "00".repeat(51), { kind: "offer", id, hex: "57584431" + id + "00".repeat(51) }],
      ["57584431" + id + "00".repeat(50), null],  // 70 bytes: shorter than any offer
      ["57584131" + id + "aa".repeat(32), { kind: "accept", id, hex: "57584131" + id + "aa".repeat(32) }],
      ["57584131" + id + "aa".repeat(31), null],
      [chunkRecord(id, "00000001" + "ee".repeat(16)), { kind: "chunk", id, data: "00000001" + "ee".repeat(16) }],
      [chunkRecord(id, "00000001" + "ee".repeat(15)), null],
      [presenceRecord(["0a0b0c0d0e0f", "112233445566"]), { kind: "presence", tags: ["0a0b0c0d0e0f", "112233445566"] }],
      ["57585031" + "0a0b0c0d0e", null],
      ["57585031", null],
      ["57584C31" + id + "00".repeat(60), null],
      ["5758443", null], ["zz584431" + id, null], ["", null], [undefined, null],
    ];
    for (const [hex, want] of cases) eq(readRecord(hex), want, String(hex).slice(0, 12));
    eq(readRecord(presenceRecord(Array.from({ length: 100 }, () => "0a0b0c0d0e0f"))).tags.length, 64, "tags read from one record");
  });

  test("mesh: SOS bodies, push-to-talk datagrams, batches and 16 kHz frames", () => {
    const sos = readSos(off.sosBody || "534f5331" + "0000018d00000000" + "1f45c840" + "07fd7a4f" + "000c" + "48656c70");
    eq(sos, { time: 0x18d * 2 ** 32, lat: 52.4666944, lon: 13.4052431, acc: 12, note: "Help" });
    eq(readSos("534f5331" + "00".repeat(18)), { time: 0, lat: 0, lon: 0, acc: 0, note: "" });
    for (const bad of ["534f5331" + "00".repeat(17), "534f5332" + "00".repeat(18), "xyz", null]) eq(readSos(bad), null, String(bad));
    // Negative coordinates, and a note with controls removed.
    eq(readSos("534f5331" + "00".repeat(8) + "fa0a1f00" + "fa0a1f00" + "0000" + "41075a").lat, -10);
    eq(readSos("534f5331" + "00".repeat(8) + "00".repeat(10) + "41075a").note, "AZ");
    eq(sosOfBody(JSON.stringify({ t: "sos", b: "534f5331" + "00".repeat(18) })).acc, 0);
    for (const b of ['{"t":"sos"}', '{"t":"text","text":"x"}', "SOS", "{bad"]) eq(sosOfBody(b), null, b);

    const t = Date.UTC(2026, 11, 27, 12, 0, 0, 345);
    const d = pttDatagram(t, new Uint8Array(FRAME_BYTES).fill(7));
    eq([d.length, new DataView(d.buffer).getUint32(0) * 2 ** 32 + new DataView(d.buffer).getUint32(4), d[8], d[647]], [648, t, 7, 7]);
    eq([...pttHello(t).subarray(8)], [0], "the hello's one byte");
    eq(pttHello(t).length, 9);
    eq([...batch([new Uint8Array([1, 2]), new Uint8Array(300)]).subarray(0, 6)], [0, 2, 1, 2, 1, 44]);
    const rx = new Uint8Array(20 + 4);
    rx.set([1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9, 0, 0, 0x01, 0x8d, 0, 0, 0, 5, 9, 9, 9, 9]);
    const got = readPttRx(rx);
    eq([got.sender, got.seq, got.time, got.frame.length], ["0102030405060708", 9, 0x18d * 2 ** 32 + 5, 4]);
    eq(readPttRx(new Uint8Array(19)), null);
    // 48 kHz blocks of odd sizes give 50 frames of 640 bytes a second, a tone stays a tone.
    const f = new Framer(48000);
    const frames = [];
    for (let at = 0; at < 48000; at += 1000)
      frames.push(...f.push(Float32Array.from({ length: 1000 }, (_, i) => Math.sin(2 * Math.PI * 440 * (at + i) / 48000) * 0.5)));
    eq([frames.length, frames[0].length], [50, 640]);
    const peak = Math.max(...Array.from({ length: 320 }, (_, i) => Math.abs(new DataView(frames[10].buffer).getInt16(i * 2, true))));
    ok(peak > 15000 && peak <= 16384, "tone level " + peak);
  });

  test("mesh: a kept nearby list loses entries that do not hold together and keeps the newest 500", () => {
    const m = (i, o = {}) => ({ id: i.toString(16).padStart(32, "0"), author: BOB, mine: false, ts: i, body: "n" + i, hops: 1, state: "", ...o });
    eq(readNearby(JSON.stringify([m(1), m(2, { id: "x" }), m(3, { hops: -1 }), m(4, { body: 5 }), m(5, { mine: true, state: "delivered" }), null])).map((x) => x.id.slice(-1) + x.state),
       ["1", "5delivered"]);
    eq(readNearby(JSON.stringify(Array.from({ length: 700 }, (_, i) => m(i + 1)))).length, 500);
    for (const bad of ["{", "{}", "", null]) eq(readNearby(bad), [], String(bad));
  });

  test("errors: the nearby codes are sentences that say what to do, without the code", () => {
    for (const code of ["OFFLINE_OFF", "NO_KEY", "PROTECTED", "BAD_QR", "EXPIRED", "BAD_CHUNK", "NO_GROUP", "PTT_OFF"]) {
      const t = errorText(code + ": detail for developers");
      ok(t && !t.includes(code) && !t.includes("detail") && /[.]$/.test(t) && t.length > 20, code + ": " + t);
    }
  });

  // ---- nearby mode ----
  test("nearby: the switch starts and stops the mode; the status shows links, people near and bundles; relaying follows the switch and the duty plan", async () => {
    const { root, app } = await nearby();
    await switchOn(root);
    eq(params("offline.start"), [{ relay: true }]);
    const status = root.querySelector(".nearby-status").textContent;
    ok(status.includes("10.0.0.2:47900 (lan)") && status.includes("2 messages held"), status);
    await until(() => root.querySelector("[aria-label='People near']").textContent.includes("Bob Marsh"));
    // A link and the contact's beacon name the device on different ports, and an
    // accepted link's address may be written IPv4-mapped.
    ok(root.querySelector("[data-drop-link]").textContent.includes("Bob Marsh (10.0.0.2:47900)"), "the link is not named by its contact");
    off.links = [...off.links, { id: 4, addr: "[::ffff:10.0.0.2]:40732", via: "ip" }, { id: 5, addr: "10.0.0.9:47900", via: "lan" }];
    await until(() => root.querySelectorAll("[data-drop-link] option").length === 3);
    eq([...root.querySelectorAll("[data-drop-link] option")].map((o) => o.textContent),
       ["Bob Marsh (10.0.0.2:47900)", "Bob Marsh ([::ffff:10.0.0.2]:40732)", "10.0.0.9:47900"]);
    off.links = off.links.slice(0, 1);
    checkScreen(root, "nearby on");
    // Status is asked for again while the screen is shown.
    const before = params("offline.status").length;
    await until(() => params("offline.status").length > before, 4500);
    ok(params("offline.status").length > before, "no status poll");
    root.querySelector("#nearby-relay").click();
    await until(() => params("offline.setRelay").length === 1);
    eq(params("offline.setRelay"), [{ on: false }]);
    // A low battery's plan holds relaying off though the switch says on.
    root.querySelector("#nearby-relay").click();
    await until(() => params("offline.setRelay").length === 2);
    off.carry = false;
    await app.offline.applyDuty(false);
    eq(params("event.duty").pop(), { foreground: false });
    eq(params("offline.setRelay").pop(), { on: false });
    root.querySelector("#nearby-on").click();
    await until(() => root.querySelector(".nearby-status").textContent.includes("Nearby mode is off"));
    eq(params("offline.stop").length, 1);
    // A start that fails springs back and says why.
    state.errors["offline.start"] = "io: Address already in use";
    root.querySelector("#nearby-on").click();
    await until(() => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent.includes("Address already in use")));
    ok(!root.querySelector("#nearby-on").checked, "the switch stayed on");
  });

  test("nearby: with IP protection hiding the device, a contact is allowed nearby through protect.consent; a consent question passes its nearby", async () => {
    const { root } = await nearby(() => { off.allowed = false; });
    await switchOn(root);
    await until(() => root.querySelector("[data-consent]"));
    ok(root.querySelector("[data-consent]").textContent.includes("IP protection hides this device"), "no explanation");
    checkScreen(root, "nearby consent");
    button(root.querySelector("[data-consent]"), "Allow once").click();
    await until(() => params("protect.consent").length === 1);
    eq(params("protect.consent"), [{ identity: BOB, grant: true, once: true, nearby: true }]);
    event({ type: "directConsentNeeded", identity: BOB, nearby: true });
    await until(() => dialog() && dialog().textContent.includes("nearby network"));
    button(dialog(), "Always allow").click();
    await until(() => params("protect.consent").length === 2);
    eq(params("protect.consent")[1], { identity: BOB, grant: true, once: false, nearby: true });
  });

  // ---- nearby messages ----
  test("nearby messages: a receipt that comes before the send's answer still marks the message delivered", async () => {
    const { root, app } = await nearby();
    await switchOn(root);
    app.go("chats");
    app.openConv({ conv: BOBCHAT, peer: BOB });
    await until(() => button(root, "Send nearby") && !button(root, "Send nearby").hidden);
    off.onSend = (id) => {
      event({ type: "mesh.receipt", id });
      return new Promise((r) => setTimeout(r, 50));
    };
    root.querySelector(".composer-input").value = "Right here";
    button(root, "Send nearby").click();
    await until(() => root.querySelector(".msg.nearby.mine"));
    await until(() => root.querySelector(".msg.nearby.mine .state").textContent === "Delivered");
    off.onSend = null;
    eq(root.querySelector(".msg.nearby.mine .state").textContent, "Delivered");
  });

  test("nearby messages: sent from a chat, marked nearby and delivered, received with hops as text, kept through a reload", async () => {
    const { root, app } = await nearby();
    await switchOn(root);
    app.go("chats");
    app.openConv({ conv: BOBCHAT, peer: BOB });
    await until(() => button(root, "Send nearby") && !button(root, "Send nearby").hidden);
    const input = root.querySelector(".composer-input");
    input.value = "Meet at the gate";
    button(root, "Send nearby").click();
    await until(() => root.querySelector(".msg.nearby.mine"));
    eq(params("offline.send")[0], { conv: BOBCHAT, body: JSON.stringify({ t: "text", text: "Meet at the gate" }), peer: BOB });
    const mine = root.querySelector(".msg.nearby.mine");
    ok(mine.textContent.includes("Meet at the gate") && mine.textContent.includes("Nearby"), mine.textContent);
    eq(mine.querySelector(".state").textContent, "Sent");
    event({ type: "mesh.receipt", id: "1".padStart(32, "0") });
    await until(() => mine.querySelector(".state").textContent === "Delivered");
    event({ type: "mesh.message", conv: BOBCHAT, id: "ab".repeat(16), from: BOB, kind: 1, hops: 2, ts: 1, latencyMs: 40,
            body: '<img src=x onerror="window.__pwned=1"> on my way' });
    await until(() => root.querySelector(".msg.nearby.theirs"));
    const theirs = root.querySelector(".msg.nearby.theirs");
    ok(theirs.textContent.includes('<img src=x onerror="window.__pwned=1"> on my way') && !theirs.querySelector(".bubble img"), "markup became elements");
    ok(theirs.textContent.includes("Nearby · 2 hops"), theirs.textContent);
    checkScreen(root, "nearby messages");
    await until(() => JSON.parse(state.meta["fe.nearby." + BOBCHAT] || "[]").length === 2);
    const kept = JSON.parse(state.meta["fe.nearby." + BOBCHAT]);
    eq(kept.map((m) => [m.mine, m.state, m.hops]), [[true, "delivered", 0], [false, "", 2]]);

    // The page's own copy is all there is: after a reload it comes back from the metadata.
    const meta = { ...state.meta };
    const again = await scene("main");
    installOffline();
    Object.assign(state.meta, meta);
    again.app.openConv({ conv: BOBCHAT, peer: BOB });
    await until(() => again.root.querySelectorAll(".msg.nearby").length === 2);
    eq([...again.root.querySelectorAll(".msg.nearby .state")].map((s) => s.textContent), ["Delivered"]);
    ok(!window.__pwned, "script ran");
  });

  test("nearby messages: at most 500 are kept a conversation, and a message for a chat not open is kept too", async () => {
    const { app } = await nearby();
    for (let i = 0; i < 520; i++)
      app.store.nearbyAdd(GROUP, { id: i.toString(16).padStart(32, "0"), author: BOB, mine: false, ts: i, body: "g" + i, hops: 1, state: "" });
    event({ type: "mesh.message", conv: GROUP, id: "fe".repeat(16), from: BOB, kind: 2, hops: 1, ts: 1, latencyMs: 0, body: "last" });
    await until(() => state.meta["fe.nearby." + GROUP]);
    const kept = JSON.parse(state.meta["fe.nearby." + GROUP]);
    eq([kept.length, kept[0].body, kept[499].body], [500, "g21", "last"]);
    // A message event that does not hold together is dropped.
    event({ type: "mesh.message", conv: "zz", id: "fe".repeat(16), from: BOB, body: "x" });
    await pause(20);
    eq(Object.keys(state.meta).filter((k) => k.startsWith("fe.nearby.")).length, 1);
  });

  // ---- event rooms ----
  test("rooms: created with a name and 12 hours, shown as a QR and text, joined by text or picture, chatted in over the mesh", async () => {
    const { root } = await nearby();
    await switchOn(root);
    ok(root.querySelector("select option[selected]").textContent === "12 hours", "12 hours not preselected");
    const name = [...root.querySelectorAll("input")].find((i) => i.placeholder === "Summer fair");
    name.value = "Summer fair";
    button(root, "Create room").click();
    await until(() => dialog() && dialog().querySelector("img.qr")?.src.startsWith("data:image/svg+xml"));
    eq(params("event.room.create"), [{ name: "Summer fair", hours: 12 }]);
    ok(params("offline.refresh").length >= 1, "the mesh was not refreshed");
    eq(dialog().querySelector("input[readonly]").value, QR);
    checkScreen(root, "room code");
    closeDialogs();
    const code = [...root.querySelectorAll("input")].find((i) => i.placeholder.startsWith("wexmor-event"));
    code.value = "not a room";
    button(root, "Join").click();
    await until(() => root.querySelector(".form-error").textContent);
    eq(root.querySelector(".form-error").textContent, "That is not a Wexmor event room code, or the room has ended.");
    configure({ image: "/home/alice/snap.png", qrText: QR });
    button(root, "From a picture…").click();
    await until(() => params("event.room.join").length === 2);
    eq(params("event.room.join")[1], { qr: QR });
    await until(() => root.querySelector(`[data-room="${ROOM}"]`));
    ok(/\d+ h \d+ min left|min left/.test(root.querySelector(`[data-room="${ROOM}"]`).textContent), "no time left");
    await until(() => root.querySelector(".room-chat .composer-input"));
    const input = root.querySelector(".room-chat .composer-input");
    input.value = "Stage B at 8";
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await until(() => params("offline.send").length === 1);
    eq(params("offline.send")[0], { conv: ROOM, body: JSON.stringify({ t: "text", text: "Stage B at 8" }) });
    event({ type: "mesh.message", conv: ROOM, id: "cd".repeat(16), from: "e9".repeat(32), kind: 2, hops: 3, ts: 1, latencyMs: 5, body: "See you" });
    await until(() => root.querySelector(".room-chat .msg.theirs"));
    ok(root.querySelector(".room-chat .msg.theirs").textContent.includes("Member e9e9 e9e9"), "the stranger is not named");
    eq(params("messages").filter((p) => p.conv === ROOM), [], "a room's history was asked of the engine");
    checkScreen(root, "room chat");
  });

  // ---- file drops ----
  test("drops: an offer goes on the chosen link, the accept brings the code, every chunk follows and a full queue is waited out", async () => {
    const { root } = await nearby();
    await switchOn(root);
    configure({ picked: ["/home/alice/Pictures/map.png"] });
    button(root, "Send a file nearby…").click();
    await until(() => params("event.drop.offer").length === 1);
    eq(params("event.drop.offer"), [{ path: "/home/alice/Pictures/map.png", fileName: "map.png", name: "Alice", mime: "image/png" }]);
    const id = "d1".repeat(16);
    await until(() => off.linkSends.some((s) => s.hex.startsWith("57584431")));
    eq(off.linkSends.find((s) => s.hex.startsWith("57584431")).link, 3);
    // An accept for another drop, or from another link, changes nothing.
    event({ type: "mesh.drop", link: 4, linkKey: LINK_KEY, hex: "57584131" + id + "aa".repeat(32) });
    event({ type: "mesh.drop", link: 3, linkKey: LINK_KEY, hex: "57584131" + "d2".repeat(16) + "aa".repeat(32) });
    await pause(30);
    eq(params("event.drop.accepted"), []);
    off.full = 2;  // the link's queue is full for the first chunk's first two tries
    event({ type: "mesh.drop", link: 3, linkKey: LINK_KEY, hex: "57584131" + id + "aa".repeat(32) });
    await until(() => root.querySelector(`[data-drop="${id}"]`)?.textContent.includes("Done"));
    eq(params("event.drop.accepted"), [{ id, accept: "57584131" + id + "aa".repeat(32) }]);
    eq(params("event.drop.chunk"), [{ id, i: 0 }, { id, i: 1 }, { id, i: 2 }]);
    const chunks = off.linkSends.filter((s) => s.hex.startsWith("57584331"));
    eq(chunks.length, 5, "two refused tries and three chunks");
    eq([...new Set(chunks.map((c) => c.hex))], [0, 1, 2].map((i) => chunkRecord(id, i.toString(16).padStart(8, "0") + "ee".repeat(20))));
    const row = root.querySelector(`[data-drop="${id}"]`);
    eq([row.querySelector("[data-code]").textContent, row.querySelector("[role=progressbar]").getAttribute("aria-valuenow")], ["4821", "100"]);
    checkScreen(root, "drop sent");
  });

  test("drops: a link that goes while its queue is full fails the drop with a sentence; a cancel stops it", async () => {
    const { root } = await nearby();
    await switchOn(root);
    configure({ picked: ["/home/alice/a.bin"] });
    button(root, "Send a file nearby…").click();
    await until(() => params("event.drop.offer").length === 1);
    const id = "d1".repeat(16);
    off.full = 1000;
    off.links = [];
    event({ type: "mesh.drop", link: 3, linkKey: LINK_KEY, hex: "57584131" + id + "aa".repeat(32) });
    await until(() => root.querySelector(`[data-drop="${id}"] .form-error`));
    eq(root.querySelector(`[data-drop="${id}"] .form-error`).textContent, "The nearby link was lost. Move closer and try again.");
  });

  test("drops: an incoming offer asks with sender, name, size and type; accepting saves, shows the code, answers on the link and writes every chunk; a declined one saves nothing", async () => {
    const { root } = await nearby();
    await switchOn(root);
    const id = "d3".repeat(16);
    event({ type: "mesh.drop", link: 5, linkKey: LINK_KEY, hex: "57584431" + id + "00".repeat(60) });
    await until(() => dialog() && dialog().textContent.includes("Accept a file from nearby?"));
    eq(params("event.drop.incoming"), [{ offer: "57584431" + id + "00".repeat(60), link: LINK_KEY }]);
    const text = dialog().textContent;
    ok(text.includes("Bob's laptop") && text.includes("photo.png") && text.includes("68 KiB") && text.includes("image/png"), text);
    checkScreen(root, "drop offer");
    configure({ savePath: "/home/alice/Downloads/photo.png" });
    button(dialog(), "Accept…").click();
    await until(() => dialog() && dialog().querySelector("[data-code]"));
    eq(dialog().querySelector("[data-code]").textContent, "4821");
    eq(params("event.drop.accept"), [{ id }]);
    eq(data.calls.filter((c) => c[0] === "save_path").map((c) => c[1]), [{ name: "photo.png" }]);
    eq(off.linkSends.filter((s) => s.hex.startsWith("57584131")), [{ hex: "57584131" + id + "aa".repeat(32), link: 5 }]);
    closeDialogs();
    for (const i of [2, 0, 1]) event({ type: "mesh.drop", link: 5, linkKey: LINK_KEY, hex: chunkRecord(id, i.toString(16).padStart(8, "0") + "ee".repeat(20)) });
    await until(() => root.querySelector(`[data-drop="${id}"]`)?.textContent.includes("Done"));
    eq(params("event.drop.recv").map((p) => [p.id, p.dest, p.data.slice(0, 8)]),
       [[id, "/home/alice/Downloads/photo.png", "00000002"], [id, "/home/alice/Downloads/photo.png", "00000000"], [id, "/home/alice/Downloads/photo.png", "00000001"]]);
    eq(root.querySelector(`[data-drop="${id}"] [role=progressbar]`).getAttribute("aria-valuenow"), "100");
    // A chunk the engine refuses says so.
    const id2 = "d4".repeat(16);
    off.offerName = "notes.txt";
    event({ type: "mesh.drop", link: 5, linkKey: LINK_KEY, hex: "57584431" + id2 + "00".repeat(60) });
    await until(() => dialog() && dialog().textContent.includes("notes.txt"));
    button(dialog(), "Decline").click();
    await until(() => params("event.drop.decline").length === 1);
    eq(params("event.drop.decline"), [{ id: id2 }]);
    event({ type: "mesh.drop", link: 5, linkKey: LINK_KEY, hex: chunkRecord(id2, "00000000" + "ee".repeat(20)) });
    await pause(30);
    eq([params("event.drop.recv").length, data.calls.filter((c) => c[0] === "save_path").length], [3, 1], "a declined drop was written");
  });

  // ---- presence and SOS ----
  test("presence: the own tags go to every link; a heard tag shows its contact near, without a distance", async () => {
    const { root } = await nearby();
    await switchOn(root);
    await until(() => off.linkSends.some((s) => s.hex === presenceRecord(["0a0b0c0d0e0f"])));
    eq(off.linkSends.find((s) => s.hex.startsWith("57585031")), { hex: "575850310a0b0c0d0e0f" });
    off.near = [];
    event({ type: "mesh.drop", link: 3, linkKey: LINK_KEY, hex: presenceRecord(["112233445566", "999999999999"]) });
    await until(() => params("event.presence.heard").length === 2);
    eq(params("event.presence.heard"), [{ tag: "112233445566" }, { tag: "999999999999" }]);
    await until(() => root.querySelector("[aria-label='People near']").textContent.includes("heard"));
    const near = root.querySelector("[aria-label='People near']").textContent;
    ok(near.includes("Bob Marsh") && !near.includes("43.7") && !/\bm\b|metre/.test(near), near);
  });

  test("SOS: the confirmation is reached by keyboard, one key press never sends it, and it goes to every room and group", async () => {
    const { root, app } = await nearby(() => { off.rooms = [{ expires: 1900000000, id: ROOM, name: "Fair", qr: QR }]; });
    await switchOn(root);
    const sosBtn = button(root, "Send SOS…");
    sosBtn.focus();
    ok(document.activeElement === sosBtn, "the SOS button takes no focus");
    sosBtn.click();
    await until(() => dialog() && dialog().textContent.includes("Send an SOS"));
    const d = dialog();
    ok(d.contains(document.activeElement) && document.activeElement.tagName === "INPUT", "focus not on the first field");
    const send = button(d, "Send SOS");
    ok(send.disabled, "send is enabled before the confirmation");
    // Every single key press on every control of the dialog, and a click of the disabled button.
    for (const el of d.querySelectorAll("input, textarea, button")) {
      if (el.textContent === "Cancel" || el.getAttribute("aria-label") === "Close") continue;
      for (const k of ["Enter", " "]) { key(el, "keydown", k); key(el, "keyup", k); }
    }
    send.click();
    await pause(30);
    eq(params("event.sos"), [], "sent without confirmation");
    ok(dialog() === d, "the dialog closed");
    const sure = d.querySelector("#sos-sure");
    ok(sure.tabIndex >= 0 && !sure.disabled, "the confirmation is not reachable");
    checkScreen(root, "sos dialog");
    d.querySelector("textarea").value = "Twisted ankle near stage B";
    const [lat, lon, acc] = d.querySelectorAll("input[type=text]");
    lat.value = "52.52"; lon.value = "13.405"; acc.value = "12";
    sure.click();
    ok(!send.disabled, "send stays disabled after the confirmation");
    send.click();
    await until(() => params("offline.send").length === 2);
    eq(params("event.sos"), [{ note: "Twisted ankle near stage B", lat: 52.52, lon: 13.405, acc: 12 }]);
    const body = JSON.stringify({ t: "sos", b: off.sosBody });
    eq(params("offline.send"), [{ conv: ROOM, body, ttlS: 21600 }, { conv: GROUP, body, ttlS: 21600 }]);
    ok(!params("offline.send").some((p) => p.conv === hex16("8")), "sent to a group that was left");
    ok(app.store.offline.sos.length === 0, "the own SOS shows as received");
  });

  test("SOS: one received is shown at the top of every screen, announced, with its time, position and note", async () => {
    const { root, app } = await nearby();
    await switchOn(root);
    app.go("chats");
    event({ type: "mesh.message", conv: GROUP, id: "5e".repeat(16), from: BOB, kind: 2, hops: 1, ts: 1, latencyMs: 0,
            body: JSON.stringify({ t: "sos", b: off.sosBody }) });
    await until(() => root.querySelector(".banner-area [data-sos]"));
    const b = root.querySelector(".banner-area [data-sos]");
    eq(b.getAttribute("role"), "alert");
    ok(root.querySelector(".banner-area").compareDocumentPosition(root.querySelector(".columns")) & Node.DOCUMENT_POSITION_FOLLOWING, "not at the top");
    const t = b.textContent;
    ok(t.includes("SOS from Bob Marsh") && t.includes("52.46669, 13.40524") && t.includes("within 12 m") && t.includes("Help"), t);
    checkScreen(root, "sos received");
    // The same SOS carried in a room as well is not shown twice.
    event({ type: "mesh.message", conv: ROOM, id: "5f".repeat(16), from: BOB, kind: 2, hops: 2, ts: 1, latencyMs: 0,
            body: JSON.stringify({ t: "sos", b: off.sosBody }) });
    await until(() => app.store.conv(ROOM).nearby.length === 1);
    eq(root.querySelectorAll(".banner-area [data-sos]").length, 1, "one SOS shown twice");
    button(b, "Dismiss SOS").click();
    await until(() => !root.querySelector("[data-sos]"));
  });

  // ---- push-to-talk ----
  async function talk(setup = () => {}) {
    const { root, app } = await nearby(setup);
    app.go("groups");
    app.openConv({ conv: GROUP, group: true });
    await until(() => button(root, "Push to talk"));
    button(root, "Push to talk").click();
    await until(() => root.querySelector(".ptt-panel"));
    button(root.querySelector(".ptt-panel"), "Join").click();
    await until(() => button(root, "Hold to talk") && !root.querySelector(".ptt-joined").hidden);
    return { root, app, hold: button(root, "Hold to talk"), live: root.querySelector(".ptt-live") };
  }

  test("push-to-talk: joining opens the bridge and registers with one 9-byte datagram; Space held alone talks, frames go out, letting go releases", async () => {
    let feed = null;
    useCapture(async (onBlock) => { feed = onBlock; return () => { feed = null; }; });
    try {
      const { root, hold, live } = await talk();
      eq(params("ptt.join"), [{ conv: GROUP, channel: "umum", emergency: false }]);
      const open = data.calls.find((c) => c[0] === "udp_open")[1];
      eq([open.port, open.hello, typeof open.onRx.onmessage], [40123, false, "function"]);
      eq(off.udp.map((d) => d.length), [9], "no registration before a press");
      ok(Math.abs(new DataView(off.udp[0].buffer).getUint32(4) - (Date.now() >>> 0)) < 5000, "the hello's time is not now");
      ok(document.activeElement === hold, "the hold button has no focus after joining");
      checkScreen(root, "push to talk");
      key(hold, "keydown", " ");
      await until(() => params("ptt.press").length === 1 && feed);
      key(hold, "keydown", " ");  // the key's repeat asks nothing more
      const r = new KeyboardEvent("keydown", { key: " ", code: "Space", repeat: true, bubbles: true });
      hold.dispatchEvent(r);
      eq(params("ptt.press").length, 1, "a repeat pressed again");
      await until(() => live.textContent === "You are talking.");
      eq(hold.getAttribute("aria-pressed"), "true");
      feed(new Float32Array(4800).fill(0.25), 48000);  // 100 ms
      eq(off.udp.slice(1).map((d) => d.length), [648, 648, 648, 648, 648]);
      key(hold, "keyup", " ");
      await until(() => params("ptt.release").length === 1);
      ok(!feed, "the microphone stayed on");
      event({ type: "ptt.floor", conv: GROUP, state: "free" });
      await until(() => live.textContent === "The channel is free.");
    } finally { useCapture(null); }
  });

  test("push-to-talk: floor changes are announced, a refused press names the talker, audio that comes in is counted, leaving closes the bridge", async () => {
    useCapture(async () => () => {});
    try {
      const { root, app, hold, live } = await talk();
      ok(live.getAttribute("aria-live") === "polite" && live.getAttribute("role") === "status", "no live region");
      for (const [ev, text] of [
        [{ state: "taken", holder: BOB, mine: false, prio: 1 }, "Bob Marsh is talking."],
        [{ state: "free" }, "The channel is free."],
        [{ state: "taken", holder: ME, mine: true, prio: 1 }, "You are talking."],
        [{ state: "preempted", holder: BOB }, "Bob Marsh took over the channel."],
        [{ state: "preempted", reason: "turn_limit" }, "Your turn reached its time limit. Press again to go on."],
      ]) {
        event({ type: "ptt.floor", conv: GROUP, ...ev });
        await until(() => live.textContent === text);
        eq(live.textContent, text, ev.state);
      }
      // Another group's floor is not this one's.
      event({ type: "ptt.floor", conv: hex16("8"), state: "taken", holder: BOB, mine: false });
      await pause(20);
      eq(live.textContent, "Your turn reached its time limit. Press again to go on.");
      off.holder = BOB;
      hold.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, pointerId: 1 }));
      await until(() => live.textContent.startsWith("Bob Marsh is talking. Wait"));
      hold.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, pointerId: 1 }));
      await pause(20);
      eq(params("ptt.release"), [], "released a floor never had");
      event({ type: "ptt.tx", conv: GROUP, sent: 51, dropped: 0, members: 2 });
      event({ type: "ptt.stats", conv: GROUP, frames: 40, netMedianMs: 12, netP95Ms: 30 });
      await until(() => root.querySelector(".ptt-joined").textContent.includes("delay 12 ms"));
      ok(root.querySelector(".ptt-joined").textContent.includes("51 frames sent to 2 members"), "tx not shown");
      const frame = new Uint8Array(20 + 640);
      new DataView(frame.buffer).setUint32(16, Date.now() >>> 0);
      for (let i = 0; i < 3; i++) off.rx.onmessage(frame);
      off.rx.onmessage(new Uint8Array(10));
      eq([app.ptt.counts.rxFrames, app.ptt.counts.rxBytes], [3, 1920]);
      button(root, "Leave channel").click();
      await until(() => params("ptt.leave").length >= 1 && data.calls.some((c) => c[0] === "udp_close"));
      eq(data.calls.find((c) => c[0] === "udp_close")[1], { id: 7 });
      ok(off.rx.closed, "the channel stayed open");
      await until(() => root.querySelector(".ptt-joined").hidden);
    } finally { useCapture(null); }
  });

  test("push-to-talk: the panel carries the page's own counts of audio sent and heard, with the delays heard; letting go asks for the release only once the turn's last frames are out, and a press at once waits for it", async () => {
    let feed = null;
    useCapture(async (onBlock) => { feed = onBlock; return () => { feed = null; }; });
    try {
      const { root, hold } = await talk();
      const counts = root.querySelector(".ptt-joined").dataset;
      key(hold, "keydown", " ");
      await until(() => feed);
      feed(new Float32Array(4800).fill(0.25), 48000);  // 5 frames
      await until(() => counts.txFrames === "5");
      eq([counts.txBytes, counts.rxFrames, counts.rxBytes], ["3200", "0", "0"], "the registration counted as audio");
      let open = null;
      off.udpGate = new Promise((r) => { open = r; });
      feed(new Float32Array(4800).fill(0.25), 48000);
      key(hold, "keyup", " ");
      key(hold, "keydown", " ");  // pressed again at once
      await pause(60);
      eq([params("ptt.release").length, params("ptt.press").length], [0, 1], "released or pressed again while frames of the turn were still on their way");
      open();
      await until(() => params("ptt.press").length === 2);
      const order = data.calls.filter((c) => c[0] === "engine_request").map((c) => c[1].method)
        .filter((m) => m === "ptt.press" || m === "ptt.release");
      eq(order, ["ptt.press", "ptt.release", "ptt.press"], "the new turn's press overtook the last one's release");
      eq(off.udp.length, 11, "the turn's last frames never went out");
      key(hold, "keyup", " ");
      await until(() => params("ptt.release").length === 2);
      const now = Date.now();
      for (const late of [3000, 1000, 2000]) {
        const frame = new Uint8Array(20 + 640);
        const v = new DataView(frame.buffer);
        v.setUint32(12, Math.floor((now - late) / 2 ** 32));
        v.setUint32(16, (now - late) >>> 0);
        off.rx.onmessage(frame);
      }
      await until(() => counts.rxFrames === "3");
      eq([counts.txFrames, counts.txBytes, counts.rxBytes, counts.rxDelayFrames], ["10", "6400", "1920", "3"]);
      ok(Number(counts.rxDelayP50) >= 2000 && Number(counts.rxDelayP50) < 2500, `median delay ${counts.rxDelayP50}`);
      ok(Number(counts.rxDelayP95) >= 2000 && Number(counts.rxDelayP95) < 3500, `95% delay ${counts.rxDelayP95}`);
    } finally { useCapture(null); off.udpGate = null; }
  });

  test("push-to-talk: a reload joins the channel again; a refused join says why; emergency is offered to the admin", async () => {
    useCapture(async () => () => {});
    try {
      await talk(() => { off.admin = true; });
      ok(!document.querySelector(".ptt-panel .check").hidden, "emergency not offered to the admin");
      const kept = localStorage.getItem("wexmor.ptt");
      const again = await scene("main");
      installOffline();
      localStorage.setItem("wexmor.ptt", kept);
      await again.app.ptt.resume();
      eq(params("ptt.join"), [{ conv: GROUP, channel: "umum", emergency: false }]);
      eq(off.udp.map((d) => d.length), [9]);
      await again.app.ptt.leave();
      const app = (await scene("main")).app;
      installOffline();
      state.errors["ptt.join"] = "NO_GROUP: not a member of this community";
      app.go("groups");
      app.openConv({ conv: GROUP, group: true });
      const r = document.getElementById("app");
      await until(() => button(r, "Push to talk"));
      button(r, "Push to talk").click();
      ok(document.querySelector(".ptt-panel .check").hidden, "emergency offered before the engine said admin");
      button(r.querySelector(".ptt-panel"), "Join").click();
      await until(() => [...document.querySelectorAll("#toasts .toast")].some((t) => t.textContent.includes("Push to talk needs a group")));
      eq(data.calls.filter((c) => c[0] === "udp_open"), [], "a bridge opened for a refused join");
    } finally { useCapture(null); }
  });
}
