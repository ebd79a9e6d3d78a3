// Module tests of the front-end's pure parts, plus DOM checks of the screens over
// the fake shell. Results go into the page: #result data-status="pass" | "fail".
import { parseBody, safeFileName, formatSize } from "../frontend/js/body.js";
import { toast } from "../frontend/js/dom.js";
import { dayText } from "../frontend/js/views/conversation.js";
import { describeError, errorText } from "../frontend/js/errors.js";
import { classifyLink, normaliseCode, findLinks } from "../frontend/js/links.js";
import { Store } from "../frontend/js/store.js";
import { ConversationView } from "../frontend/js/views/conversation.js";
import { runScene } from "./scenes.js";
import { emit, data, configure, fake, reset, ids } from "./fake_shell.js";
import { useBackend } from "../frontend/js/shell.js";
import { App } from "../frontend/js/app.js";
import { moreTests } from "./more_tests.js";
import { offlineTests } from "./offline_tests.js";
import { callTests } from "./call_tests.js";
import { liveTests } from "./live_tests.js";
import { pairs, failures } from "./css_pairs.js";

const results = [];
function test(name, fn) { results.push({ name, fn }); }
function eq(actual, expected, what = "") {
  const a = JSON.stringify(actual), e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what} expected ${e}, got ${a}`);
}
function ok(cond, what) { if (!cond) throw new Error(what); }

// ---- bodies ----
const file = (o) => JSON.stringify({ t: "file", name: "a.txt", size: 3, manifest: "abcd", ...o });
test("body: plain, rich and unsupported bodies", () => {
  const cases = [
    ["hello", { kind: "text", text: "hello" }],
    ["", { kind: "text", text: "" }],
    ['{"t":"text","text":"hi"}', { kind: "text", text: "hi" }],
    ['  {"t":"text","text":"<b>x</b>"}', { kind: "text", text: "<b>x</b>" }],
    ['{"t":"text"}', { kind: "unsupported" }],
    ['{"t":"text","text":5}', { kind: "unsupported" }],
    [file({}), { kind: "file", name: "a.txt", size: 3, manifest: "abcd" }],
    [file({ manifest: "ABCD" }), { kind: "file", name: "a.txt", size: 3, manifest: "abcd" }],
    [file({ size: -1 }), { kind: "unsupported" }],
    [file({ size: "3" }), { kind: "unsupported" }],
    [file({ size: 1.5 }), { kind: "unsupported" }],
    [file({ manifest: "xyz0" }), { kind: "unsupported" }],
    [file({ manifest: "abc" }), { kind: "unsupported" }],
    [file({ name: "" }), { kind: "unsupported" }],
    [file({ vo: 1 }), { kind: "unsupported" }],
    ['{"t":"poll","q":"Lunch?"}', { kind: "unsupported" }],
    ['{"text":"no kind"}', { kind: "text", text: '{"text":"no kind"}' }],
    ['{"t":5}', { kind: "text", text: '{"t":5}' }],
    ["{not json", { kind: "text", text: "{not json" }],
    ['["t","text"]', { kind: "text", text: '["t","text"]' }],
    ["null", { kind: "text", text: "null" }],
  ];
  for (const [body, want] of cases) eq(parseBody(body), want, body);
  eq(parseBody(undefined), { kind: "unsupported" });
});

test("body: file names offered for saving lose folders and control characters", () => {
  for (const [name, want] of [["../../etc/passwd", "passwd"], ["a\\b.txt", "b.txt"], ["..", "file"],
                              ["", "file"], ["\u0000re\u001fport.pdf", "report.pdf"], ["dir/", "file"]])
    eq(safeFileName(name), want, name);
});

test("body: peer text is rendered as text, never as markup", () => {
  const view = Object.create(ConversationView.prototype);
  view.target = { conv: "00".repeat(16) };
  view.app = { nameOf: () => "Bob", onLink: () => {} };
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script> wexmor://i/abcd';
  for (const body of [evil, JSON.stringify({ t: "text", text: evil })]) {
    const li = view.createMessage({ id: "1", author: "b", mine: false, ts: 1, body });
    ok(!li.querySelector("img, script"), "markup became elements");
    ok(li.textContent.includes('<img src=x onerror="window.__pwned=1">'), "text not shown literally");
    ok(li.querySelector("button.link-btn"), "invite link not offered");
  }
  const un = view.createMessage({ id: "2", author: "b", mine: false, ts: 1, body: '{"t":"loc","lat":1}' });
  ok(un.textContent.includes("Unsupported message"), "unsupported body not marked");
  ok(!window.__pwned, "script ran");
});

test("conversation: each delivery mark in words; a given-up or unrecorded message is never Sent", () => {
  const view = Object.create(ConversationView.prototype);
  view.app = { nameOf: () => "Bob", onLink: () => {} };
  for (const [state, group, text] of [["queued", false, "Waiting to send"], ["sent", false, "Sent"], ["delivered", false, "Delivered"],
                                      ["read", false, "Read"], ["", false, "Sent"], ["failed", false, "Not delivered"],
                                      ["failed", true, "Not delivered to everyone"], ["unknown", false, "Delivery unknown"]]) {
    view.target = group ? { conv: "00".repeat(16), group: true } : { conv: "00".repeat(16), peer: "b" };
    const m = { id: "1", author: "a", mine: true, ts: 1, body: "hi", state };
    const li = view.createMessage(m);
    view.updateMessage(li, m);
    const mark = li.querySelector(".state");
    eq(mark.textContent, text, state + (group ? " in a group" : ""));
    eq(mark.title.includes("Send it again"), state === "failed" || state === "unknown", state + " explained");
  }
});

// ---- error texts ----
test("errors: shell and engine codes as sentences, chosen by the code alone", () => {
  const cases = [
    ["STORE_BUSY: Wexmor is already open on this computer.", "Wexmor is already open on this computer. Close the other window first.", "STORE_BUSY"],
    ["KEY_MISSING: no key", "This computer has Wexmor data, but its key is not in the keyring. Your chats are kept. Restore the key to the keyring, or remove the account in Settings and set it up again.", "KEY_MISSING"],
    ["PATH_NOT_ALLOWED: file.share may only use files you picked", "Wexmor may only use files you picked or saved here. Pick the file again.", "PATH_NOT_ALLOWED"],
    ["FILE_GONE: the file is no longer there", "The file is no longer there.", "FILE_GONE"],
    ["PROGRAM_NOT_OPENED: anything at all", "Programs are not opened from chats. Use Show in folder.", "PROGRAM_NOT_OPENED"],
    ["TOO_LARGE: too large", "The file is too large.", "TOO_LARGE"],
    ["BAD_NAME: name", "The file name was not accepted.", "BAD_NAME"],
    ["ENGINE_NOT_STARTED: engine not started", "Wexmor is still starting. Try again in a moment.", "ENGINE_NOT_STARTED"],
    ["AUTH_FAILED", "The password was not accepted. The Recovery Key stays hidden.", "AUTH_FAILED"],
    ["BAD_KEY: these words are not a Wexmor Recovery Key", "These words are not a Wexmor Recovery Key.", "BAD_KEY"],
    ["MIXED_LANG: the words come from different languages; use one", "The words come from different languages; use one.", "MIXED_LANG"],
    ["INVITE_EXPIRED: Expired", "This invite has expired. Ask for a new one.", "INVITE_EXPIRED"],
    ["INVITE_MALFORMED: not a Wexmor code", "That is not a Wexmor code. Check it and try again.", "INVITE_MALFORMED"],
    ["INVITE_MALFORMED: Malformed", "That is not a Wexmor invite link.", "INVITE_MALFORMED"],
    ["NOT_ALLOWED: cannot create this invite", "Cannot create this invite.", "NOT_ALLOWED"],
    ["NO_ROOT: this device does not hold the account key", "This device does not hold the account key.", "NO_ROOT"],
    ["invalid argument: too large", "Wexmor could not use this input (too large).", null],
    ["METHOD_NOT_ALLOWED: call.plan", "This action is not available in this version of Wexmor.", "METHOD_NOT_ALLOWED"],
    // The shell's refusals are known by their codes, never by their wording.
    ["method not allowed: call.plan", "Method not allowed: call.plan.", null],
    // A shell sentence without its code is not matched word for word.
    ["the file is no longer there", "The file is no longer there.", null],
    ["NOT_BUILT: engine/engine_start", "This build of Wexmor does not include the messaging engine yet, so it cannot start. Use a complete build.", "NOT_BUILT"],
    ["NOT_BUILT: qr/qr_svg", "This build of Wexmor does not include QR codes yet.", "NOT_BUILT"],
    ["NOT_BUILT: live.join", "This build of Wexmor does not include this part yet.", "NOT_BUILT"],
    ["NOT_BUILT: sysaudio/sysaudio_start", "This build of Wexmor does not include sharing the computer's sound yet.", "NOT_BUILT"],
  ];
  for (const [raw, text, code] of cases) {
    const d = describeError(raw);
    eq(d.text, text, raw);
    eq(d.code, code, raw + " code");
  }
  // The keyring's own wording (object paths and all) never reaches the page; each
  // failure says what to do.
  for (const [code, advice] of [["KEYSTORE_LOCKED", "choose a password for a new keyring"],
                                ["KEYSTORE_UNAVAILABLE", "keyring"], ["KEYSTORE_CORRUPT", "Recovery Key"]]) {
    const d = describeError(`${code}: Cannot create an item in a locked collection /org/freedesktop/secrets/collection/login`);
    ok(d.text.includes(advice) && !d.text.includes("/org/") && d.code === code, d.text);
  }
  for (const raw of ["BAD_KEY: these words are not a Wexmor Recovery Key", "INVITE_USED: Used", "OTHER_ACCOUNT: x",
                     "SOME_NEW_CODE: something new", "RATE_LIMITED: too many wrong keys; try again at 1766800000000"])
    ok(!errorText(raw).includes(raw.split(":")[0]), "code shown for " + raw);
});

test("errors: odd inputs, cancellation, limits and system texts", () => {
  eq(describeError("CANCELLED: not confirmed"), null);
  for (const v of [42, undefined, null, {}, ["x"]]) eq(errorText(v), "Something went wrong.", String(v));
  const rl = errorText("RATE_LIMITED: too many wrong keys; try again at 1766800000000");
  ok(rl.startsWith("Too many wrong keys. Try again at ") && !rl.includes("1766800000000"), rl);
  ok(errorText("io: No such file or directory").startsWith("A file or storage step failed: No such file"), "io");
  eq(errorText("Permission denied (os error 13)"), "A file step failed: Permission denied (os error 13).");
  ok(errorText("AUTH_UNAVAILABLE").includes("cannot confirm"), "auth unavailable");
  ok(errorText("AUTH_FAILED").includes("password"), "auth failed");
  eq(errorText("invalid argument: hex"), "Wexmor could not use this input (hex).");
  eq(errorText("ENGINE_PANICKED: engine thread panicked"), "Wexmor ran into an internal problem. Try again.");
  eq(errorText(new Error("boom")), "Boom.");
});

// ---- links ----
test("links: invite links, live links and short codes", () => {
  const g = "0123456789abcdefABCDEF0123456789";
  const cases = [
    ["wexmor://i/abcd234567", { kind: "invite", link: "wexmor://i/abcd234567", group: null }],
    ["  wexmor://i/abcd \n", { kind: "invite", link: "wexmor://i/abcd", group: null }],
    ["wexmor://i/abcd?g=" + g, { kind: "invite", link: "wexmor://i/abcd?g=" + g, group: g.toLowerCase() }],
    ["wexmor://i/abcd?g=" + g.slice(1), { kind: "invite", link: "wexmor://i/abcd?g=" + g.slice(1), group: null }],
    ["wexmor://i/abcd?x=1", { kind: "none" }],
    ["wexmor://i/ABCD", { kind: "none" }],
    ["wexmor://i/abc1", { kind: "none" }],
    ["wexmor://i/", { kind: "none" }],
    ["Wexmor://i/abcd", { kind: "none" }],
    ["wexmor://x/abcd", { kind: "none" }],
    ["wexmor://i/" + "a".repeat(700), { kind: "invite", link: "wexmor://i/" + "a".repeat(700), group: null }],
    ["wexmor://i/" + "a".repeat(701), { kind: "none" }],
    ["wexmor-live:abc", { kind: "live", link: "wexmor-live:abc" }],
    ["https://example.org/", { kind: "none" }],
    ["WX-7K2M-Q9PX-4TRB-8VWN-C3HZ-6DJF", { kind: "code", code: "WX-7K2M-Q9PX-4TRB-8VWN-C3HZ-6DJF" }],
    [" wx7k2m q9px-4trb8vwn c3hz6djf ", { kind: "code", code: "WX-7K2M-Q9PX-4TRB-8VWN-C3HZ-6DJF" }],
    ["WX-7K2M-Q9PX-4TRB-8VWN-C3HZ-6DJU", { kind: "none" }],  // U is not in the alphabet
    ["WX-7K2M-Q9PX-4TRB-8VWN-C3HZ", { kind: "none" }],
    [null, { kind: "none" }],
  ];
  for (const [text, want] of cases) eq(classifyLink(text), want, String(text).slice(0, 40));
  eq(normaliseCode("XX-7K2M-Q9PX-4TRB-8VWN-C3HZ-6DJF"), null);
});

test("links: found inside message text, everything else stays text", () => {
  eq(findLinks("see wexmor://i/abcd and wexmor://i/ABC"), [
    { text: "see " }, { link: "wexmor://i/abcd", kind: "invite" }, { text: " and wexmor://i/ABC" }]);
  eq(findLinks("just text"), [{ text: "just text" }]);
  eq(findLinks(""), [{ text: "" }]);
  eq(findLinks("wexmor-live:xyz"), [{ link: "wexmor-live:xyz", kind: "live" }]);
  // Web addresses: http and https only, without a sentence's closing marks.
  eq(findLinks("see https://example.org/a?b=1. or (http://x.test/p), not ftp://y.test or javascript:alert(1) or https://"), [
    { text: "see " }, { link: "https://example.org/a?b=1", kind: "web" }, { text: ". or (" },
    { link: "http://x.test/p", kind: "web" }, { text: "), not ftp://y.test or javascript:alert(1) or https://" }]);
});

// ---- store ----
const ME = "a".repeat(64), BOB = "b".repeat(64), CAROL = "c".repeat(64), CONV = "1".repeat(32);
const entry = (n, author = BOB) => ({ id: n.toString(16).padStart(32, "0"), author, mine: author === ME,
                                      lamport: n, ts: n, body: "m" + n, state: author === ME ? "sent" : "" });
const range = (from, to) => Array.from({ length: to - from }, (_, i) => entry(from + i));
function store() { const s = new Store(); s.setInfo({ identity: ME, name: "Me", saved: null }); s.setContacts([{ identity: BOB, name: "Bob", chatId: CONV }]); return s; }

// Every module the page loads, found from its entry through the imports.
async function pageModules() {
  const seen = new Map(), todo = [new URL("js/main.js", document.baseURI).href];
  while (todo.length) {
    const url = todo.pop();
    if (seen.has(url)) continue;
    const text = await (await fetch(url)).text();
    seen.set(url, text);
    for (const m of text.matchAll(/^\s*import\s[^;]*?from\s+"([^"]+)"/gm)) todo.push(new URL(m[1], url).href);
  }
  return seen;
}

test("store: no module but the store writes its state or announces a change", async () => {
  const modules = await pageModules();
  ok(modules.size >= 10 && [...modules.keys()].some((u) => u.endsWith("/js/store.js")), `modules read: ${modules.size}`);
  const writes = [
    /\bstore\.[\w.]+\s*(?:[-+*]?=(?!=)|\+\+|--)/,  // store.x = ..., store.a.b += ...
    /\bstore\.\w+\.(?:set|delete|add|clear|push|pop|shift|unshift|splice)\(/,  // store.map.set(...)
    /\bstore\.changed\(/,
  ];
  const found = [];
  for (const [url, text] of modules) {
    if (url.endsWith("/js/store.js")) continue;
    text.split("\n").forEach((line, i) => {
      if (writes.some((w) => w.test(line))) found.push(`${url.split("/frontend/")[1]}:${i + 1}: ${line.trim()}`);
    });
  }
  eq(found, []);
});

test("store: pages come oldest first, older pages go before, duplicates merge", () => {
  const s = store();
  s.pageLoaded(CONV, range(801, 1001), 200);
  eq(s.conv(CONV).hasOlder, true);
  eq(s.cursor(CONV), { lamport: 801, author: BOB, id: entry(801).id });
  s.pageLoaded(CONV, range(601, 801), 200, true);
  s.pageLoaded(CONV, range(601, 801), 200, true);
  const c = s.conv(CONV);
  eq(c.messages.length, 400);
  eq(c.messages[0].lamport, 601);
  eq(c.messages[399].lamport, 1000);
  s.pageLoaded(CONV, range(1, 51), 200, true);
  eq(c.hasOlder, false, "a short page ends the history");
  const short = store();
  short.pageLoaded(CONV, range(1, 4), 200);
  eq(short.conv(CONV).hasOlder, false);
  eq(new Store().cursor(CONV), null);
});

test("store: one page fetch at a time, and answered questions leave through the store", () => {
  const s = new Store(), conv = "ab".repeat(16);
  ok(s.beginLoad(conv), "first page");
  ok(!s.beginLoad(conv) && !s.beginLoad(conv, { older: true }), "a second fetch while one runs");
  s.endLoad(conv);
  ok(s.beginLoad(conv), "after a failed fetch");
  s.pageLoaded(conv, [], 50);
  ok(!s.beginLoad(conv), "a loaded chat fetches its first page once");
  ok(!s.beginLoad(conv, { older: true }), "nothing older after a short page");
  s.linkPending.set("d1", 0);
  s.consent.set("i1", { nearby: false });
  let v = s.version;
  s.linkAnswered("d1");
  ok(s.version > v, "no render after a link answer");
  s.consentAnswered("i1");
  v = s.version;
  s.consentAnswered("i1");
  eq(s.version, v, "an unknown answer renders");
  ok(!s.linkPending.size && !s.consent.size, "answered entries stay");
});

test("store: a live message is replaced by its paged copy and counted unread once", () => {
  const s = store();
  s.pageLoaded(CONV, range(1, 3), 200);
  const ev = { type: "message", conv: CONV, from: BOB, id: "f".repeat(32), body: "live" };
  s.apply(JSON.stringify(ev));
  s.apply(ev);
  s.apply({ type: "message", conv: CONV, from: ME, id: "e".repeat(32), body: "mine" });
  s.setDevices([{ device: "9".repeat(64), name: "desk", this: false, revoked: false }]);
  s.apply({ type: "message", conv: CONV, from: "9".repeat(64), id: "0".repeat(32), body: "from my desk" });
  const c = s.conv(CONV);
  eq(c.unread, 1, "own devices do not count");
  ok(s.findMessage("0".repeat(32)).mine, "another own device's message is ours");
  eq(c.messages.map((m) => m.body), ["m1", "m2", "live", "mine", "from my desk"]);
  s.pageLoaded(CONV, [{ ...entry(3), id: "e".repeat(32), author: ME, mine: true, body: "mine" },
                      { ...entry(4), id: "f".repeat(32), body: "live" }], 200);
  eq(c.messages.map((m) => m.body), ["m1", "m2", "mine", "live", "from my desk"], "paged order wins");
  eq(c.messages.length, 5);
  s.markedRead(CONV);
  eq(c.unread, 0);
});

test("store: a chat's newest entry stands in for its history until that is loaded", () => {
  const s = store();
  eq(s.newest(CONV), null);
  s.setLatest(CONV, entry(500));
  s.setLatest(CONV, null);
  eq([s.newest(CONV).body, s.conv(CONV).lastTs, s.conv(CONV).messages.length], ["m500", 500, 0]);
  s.apply({ type: "message", conv: CONV, from: BOB, id: "f".repeat(32), body: "live" });
  eq(s.newest(CONV).body, "live", "a live message is newer");
  s.pageLoaded(CONV, range(499, 501), 200);
  eq(s.newest(CONV).body, "live");
});

test("store: delivery marks only move forward, also when a status comes first", () => {
  const s = store();
  s.sent(CONV, { id: "9".repeat(32), state: "queued" }, "hi");
  const m = s.findMessage("9".repeat(32));
  for (const [state, want] of [["delivered", "delivered"], ["sent", "delivered"], ["read", "read"], ["delivered", "read"], ["bogus", "read"]]) {
    s.apply({ type: "status", id: m.id, to: BOB, state });
    eq(m.state, want, state);
  }
  s.apply({ type: "status", id: "8".repeat(32), to: BOB, state: "delivered" });
  s.sent(CONV, { id: "8".repeat(32), state: "queued" }, "early");
  eq(s.findMessage("8".repeat(32)).state, "delivered");
  // In a group the mark is the lowest any member reached.
  s.setGroups([{ id: "2".repeat(32), name: "g", members: [ME, BOB, CAROL] }]);
  s.sent("2".repeat(32), { id: "7".repeat(32), state: "sent" }, "group");
  s.apply({ type: "status", id: "7".repeat(32), to: BOB, state: "read" });
  eq(s.findMessage("7".repeat(32)).state, "sent", "Carol not heard from yet");
  s.apply({ type: "status", id: "7".repeat(32), to: CAROL, state: "delivered" });
  eq(s.findMessage("7".repeat(32)).state, "delivered");
  s.apply({ type: "status", id: "7".repeat(32), to: CAROL, state: "read" });
  eq(s.findMessage("7".repeat(32)).state, "read");
});

test("store: a given-up or unrecorded message never reads as sent, and a delivery still wins", () => {
  const s = store();
  // [the "send" answer's state, then status events, the mark]
  const cases = [
    ["unknown", [], "unknown"],
    ["queued", ["failed"], "failed"],
    ["queued", ["failed", "sent"], "failed"],
    ["unknown", ["sent"], "unknown"],
    ["unknown", ["failed"], "failed"],
    ["failed", ["unknown", "queued"], "failed"],
    ["failed", ["delivered"], "delivered"],
    ["read", ["failed"], "read"],
  ];
  cases.forEach(([first, events, want], i) => {
    const id = (i + 1).toString(16).padStart(32, "0");
    s.sent(CONV, { id, state: first }, "x");
    for (const state of events) s.apply({ type: "status", id, to: BOB, state });
    eq(s.findMessage(id).state, want, `${first} then ${events}`);
  });
  // The history's word replaces the live guess for a message from another own device.
  s.apply({ type: "message", conv: CONV, from: ME, id: "e".repeat(32), body: "from here" });
  eq(s.findMessage("e".repeat(32)).state, "sent");
  s.pageLoaded(CONV, [{ ...entry(1, ME), id: "e".repeat(32), state: "unknown" }], 200);
  eq(s.findMessage("e".repeat(32)).state, "unknown");
});

test("store: damaged and rolled-back saved data are gathered from the event and the net answer", () => {
  const s = store();
  eq(s.storage, { damaged: [], rollback: false });
  const v = s.version;
  for (const net of [{ online: 0, storageRollback: false, storageDamaged: [] }, null, "x", { storageRollback: "yes" }]) s.setNet(net);
  eq(s.version, v, "a healthy store redraws");
  eq(s.apply({ type: "storeDamaged", files: ["n01", "n02"] }), []);
  s.setNet({ storageRollback: true, storageDamaged: ["n02", "k9", 5, ""] });
  s.apply({ type: "storeDamaged", files: "n03" });
  s.apply({ type: "storeDamaged" });
  // A later answer that finds nothing does not clear what was found.
  s.setNet({ storageRollback: false, storageDamaged: [] });
  eq(s.storage, { damaged: ["n01", "n02", "k9"], rollback: true });
});

test("store: typing marks come, go and fade", () => {
  const s = store();
  s.apply({ type: "typing", identity: BOB, conv: CONV, on: true, state: "typing" }, 1000);
  eq(s.typingIn(CONV, 1001), [BOB]);
  eq(s.typingIn(CONV, 1000 + 8000), [], "faded");
  s.apply({ type: "typing", identity: BOB, conv: CONV, on: true, state: "typing" }, 2000);
  s.apply({ type: "typing", identity: BOB, conv: CONV, on: false, state: "off" }, 2001);
  eq(s.typingIn(CONV, 2002), []);
  s.apply({ type: "typing", identity: BOB, conv: CONV, on: true, state: "typing" }, 3000);
  s.apply({ type: "message", conv: CONV, from: BOB, id: "d".repeat(32), body: "x" }, 3001);
  eq(s.typingIn(CONV, 3002), [], "a message ends typing");
});

test("store: a contact list answered before a (dis)connected event does not undo it", () => {
  const s = store();
  const stale = () => [{ identity: BOB, name: "Bob", chatId: CONV, online: false, relayed: false }];
  // Before the list arrives: the event finds no contact yet, or the old list.
  for (const early of [[], stale()]) {
    s.setContacts(early);
    const mark = s.presenceMark();
    s.apply({ type: "connected", identity: BOB, relayed: true });
    s.setContacts(stale(), mark);
    eq([s.contacts.get(BOB).online, s.contacts.get(BOB).relayed], [true, true]);
  }
  // The newest event since the request wins; one older than the request does not.
  let mark = s.presenceMark();
  s.apply({ type: "connected", identity: BOB });
  s.apply({ type: "disconnected", identity: BOB });
  s.setContacts([{ identity: BOB, online: true }], mark);
  eq(s.contacts.get(BOB).online, false);
  mark = s.presenceMark();
  s.setContacts([{ identity: BOB, online: true }], mark);
  eq(s.contacts.get(BOB).online, true, "the list made after the event holds");
});

test("store: events name what to fetch again, and bad events change nothing", () => {
  const s = store();
  const cases = [
    [{ type: "contact", identity: BOB, safetyCode: "" }, ["contacts"]],
    [{ type: "groupJoined", conv: CONV, name: "g" }, ["groups"]],
    [{ type: "devicesChanged", account: ME, added: [], revoked: [] }, ["devices", "info", "contacts"]],
    [{ type: "deviceRevoked", device: CAROL }, ["devices", "contacts"]],
    [{ type: "message", conv: "3".repeat(32), from: CAROL, id: "c".repeat(32), body: "new" }, ["contacts", "groups"]],
    [{ type: "message", conv: CONV, from: BOB, id: "b".repeat(32), body: "known" }, []],
    [{ type: "diag", line: "x" }, []],
    ["{broken", []],
    [{ no: "type" }, []],
    [null, []],
  ];
  for (const [ev, want] of cases) eq(s.apply(ev), want, JSON.stringify(ev));
  s.apply({ type: "connected", identity: BOB, relayed: true });
  eq([s.contacts.get(BOB).online, s.contacts.get(BOB).relayed], [true, true]);
  s.apply({ type: "disconnected", identity: BOB });
  eq(s.contacts.get(BOB).online, false);
  s.apply({ type: "linkPending", device: "d".repeat(64), unlockAt: 5000 });
  eq(s.linkPending.get("d".repeat(64)), 5000);
  s.apply({ type: "directConsentNeeded", identity: BOB, nearby: false });
  ok(s.consent.has(BOB), "consent request kept");
  s.apply({ type: "selfRevoked" });
  eq(s.revoked, true);
  ok(s.takeNotices().some((n) => n.type === "selfRevoked"), "notice kept");
  eq(s.takeNotices(), []);
});

test("store: file progress by chunks, by bytes, and completion", () => {
  const s = store();
  s.fileStarted("f".repeat(64), { name: "a.bin", size: 3 << 20, dest: "/tmp/a.bin", messageId: "1".repeat(32) });
  const f = s.fileFor("1".repeat(32));
  eq(Store.fraction(f), 0);
  s.apply({ type: "fileStatus", file: f.file, haveBytes: 1 << 20, totalBytes: 4 << 20, rateBps: 1, sources: 1, waiting: false });
  eq(Store.fraction(f), 0.25);
  s.apply({ type: "progress", file: f.file, have: 24, total: 48 });
  eq(Store.fraction(f), 0.5);
  s.apply({ type: "progress", file: "e".repeat(64), have: 1, total: 1 });
  s.apply({ type: "fileComplete", file: f.file });
  eq([Store.fraction(f), f.done], [1, true]);
  eq(s.fileFor("2".repeat(32)), null);
  // A small file can finish before the answer that started its download arrives.
  s.apply({ type: "progress", file: "d".repeat(64), have: 1, total: 1 });
  s.apply({ type: "fileComplete", file: "d".repeat(64) });
  s.fileStarted("d".repeat(64), { name: "b", size: 10, dest: "/tmp/b", messageId: "3".repeat(32) });
  eq(Store.fraction(s.fileFor("3".repeat(32))), 1);
  eq(s.fileFor("3".repeat(32)).done, true);
  for (let i = 0; i < 500; i++) s.apply({ type: "progress", file: i.toString(16).padStart(64, "0"), have: 0, total: 9 });
  ok(s.fileEarly.size <= 64, "early transfer records are capped");
});

test("store: listeners hear one batched change", async () => {
  const s = store();
  let calls = 0;
  s.subscribe(() => calls++);
  s.apply({ type: "typing", identity: BOB, conv: CONV, on: true, state: "typing" });
  s.apply({ type: "typing", identity: BOB, conv: CONV, on: false, state: "off" });
  await Promise.resolve();
  eq(calls, 1);
  s.apply({ type: "diag", line: "periodic" });
  await Promise.resolve();
  eq(calls, 1, "a diagnostic line redraws nothing");
});

// ---- screens over the fake shell ----
// Scenes mount in this document (the application's policy allows no frames).
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective + " " + e.blockedURI));

async function scene(name) {
  violations.length = 0;
  for (const el of document.querySelectorAll(".backdrop")) el.remove();
  document.getElementById("toasts").replaceChildren();
  const root = document.createElement("div");
  root.id = "app";
  document.getElementById("stage").replaceChildren(root);
  const app = await runScene(name, root);
  return { root, app };
}

function accessibleName(el, doc) {
  const l = el.getAttribute("aria-label") || el.getAttribute("aria-labelledby") && doc.getElementById(el.getAttribute("aria-labelledby"))?.textContent;
  if (l && l.trim()) return l.trim();
  if (el.id) { const lab = doc.querySelector(`label[for="${el.id}"]`); if (lab && lab.textContent.trim()) return lab.textContent.trim(); }
  if (el.closest("label")) return el.closest("label").textContent.trim();
  if (!["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName)) return el.textContent.trim();
  return "";
}

function parseColor(c) {
  const m = /rgba?\(([^)]+)\)/.exec(c);
  if (!m) return null;
  const [r, g, b, a = 1] = m[1].split(",").map(Number);
  return { r, g, b, a };
}
function luminance({ r, g, b }) {
  const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}
function background(el, win) {
  for (let e = el; e; e = e.parentElement) {
    const c = parseColor(win.getComputedStyle(e).backgroundColor);
    if (c && c.a > 0.5) return c;
  }
  return { r: 255, g: 255, b: 255, a: 1 };
}

// Every element of the scene and of its open dialogs.
function sceneElements(root, selector) {
  return [root, ...document.querySelectorAll(".backdrop")].flatMap((r) => [...r.querySelectorAll(selector)]);
}

function contrast(fg, bg) {
  const [l1, l2] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
  return (l1 + 0.05) / (l2 + 0.05);
}

// Non-text marks that show where a control is (the focus ring, an input's border)
// need 3:1 against what they sit on: the ring against the background around the
// control, a border against both sides of it.
function checkMarks(el, st, win, problems, scene) {
  const what = el.outerHTML.slice(0, 60);
  const around = background(el.parentElement, win);
  if (st.outlineStyle !== "none") {
    const ring = parseColor(st.outlineColor);
    const r = contrast(ring, around);
    if (r < 3) problems.push(`focus ring ${r.toFixed(2)}:1 in ${scene}: ${what}`);
  }
  if (["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName) && !["radio", "checkbox"].includes(el.type)) {
    const border = parseColor(st.borderTopColor), inside = background(el, win);
    const r = Math.min(contrast(border, around), contrast(border, inside));
    if (r < 3) problems.push(`input border ${r.toFixed(2)}:1 in ${scene}: ${what}`);
  }
}

function checkScreen(root, scene) {
  const doc = document, win = window, problems = [];
  for (const el of sceneElements(root, "button, input, textarea, select, a[href], [role=tab], [role=progressbar]"))
    if (!accessibleName(el, doc)) problems.push("no name: " + el.outerHTML.slice(0, 80));
  for (const img of sceneElements(root, "img")) if (!img.hasAttribute("alt")) problems.push("img without alt: " + img.src);
  for (const el of sceneElements(root, "[tabindex]")) if (el.tabIndex > 0) problems.push("positive tabindex");
  for (const el of sceneElements(root, "*")) {
    const text = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (!text || el.closest("[hidden]") || el.closest("[aria-hidden=true]") || el.offsetParent === null) continue;
    const st = win.getComputedStyle(el);
    if (el.disabled || el.closest(":disabled")) continue;
    const ratio = contrast(parseColor(st.color), background(el, win));
    if (ratio < 4.5) problems.push(`contrast ${ratio.toFixed(2)} in ${scene}: "${el.textContent.trim().slice(0, 30)}"`);
  }
  const before = doc.activeElement;
  for (const el of sceneElements(root, "button, input, textarea, [tabindex='0']")) {
    if (el.disabled || el.offsetParent === null) continue;
    el.focus();
    const st = win.getComputedStyle(el);
    if (doc.activeElement === el && (st.outlineStyle === "none" || parseFloat(st.outlineWidth) < 2))
      problems.push("no visible focus: " + el.outerHTML.slice(0, 60));
    if (doc.activeElement === el) checkMarks(el, st, win, problems, scene);
  }
  if (before && before.focus) before.focus();
  for (const v of violations) problems.push("policy violation: " + v);
  if (problems.length) throw new Error(problems.slice(0, 6).join("; "));
}

// ---- every colour pair of the stylesheet, drawn or not ----
test("colours: every text, focus-ring and field-border pair the stylesheet defines reaches its threshold, light and dark", async () => {
  const css = await (await fetch(new URL("css/app.css", document.baseURI))).text();
  for (const scheme of ["light", "dark"]) {
    const all = pairs(css, scheme);
    // A stylesheet the reader misread would pass with nothing checked.
    for (const kind of ["text", "focus ring", "field border"])
      ok(all.filter((p) => p.kind === kind).length >= 20, `${scheme}: few ${kind} pairs read`);
  }
  const bad = ["light", "dark"].flatMap((scheme) => failures(css, scheme));
  if (bad.length) throw new Error(`${bad.length} pairs below: ` + bad.slice(0, 6).join("; "));
});

test("colours: the pair check finds rings, field borders and text below their thresholds, in either scheme", () => {
  const base = `:root { --bg: #ffffff; --focus: #0b57d0; --mine: #1f5fbf; --line: #768396; }
    body { color: #17202b; background: var(--bg); }
    :focus-visible { outline: 3px solid var(--focus); }
    .mine .bubble { background: var(--mine); color: #fff; }
    input[type="text"] { border: 1px solid var(--line); background: #fff; }
    .btn { cursor: pointer; background: #fff; color: #17202b; }
    .note { color: #4e5b6b; }`;
  const cases = [
    ["as it is", "", "light", []],
    ["a faint field border", ":root { --line: #a9b4c2; }", "light", ["field border #a9b4c2"]],
    ["pale text", ".note { color: #9aa5b3; }", "light", ["text #9aa5b3"]],
    ["text on a control's own hover", ".btn:hover { background: #17202b; }", "light", ["text #17202b of \".btn:hover\""]],
    ["a dark scheme that forgets the body", "@media (prefers-color-scheme: dark) { :root { --bg: #000000; } }", "dark", ["text #17202b of \"body\""]],
    ["the dark scheme's rules stay out of the light one", "@media (prefers-color-scheme: dark) { :root { --bg: #000000; } }", "light", []],
  ];
  const ring = ".mine :focus-visible { outline-color: #ffffff; }";
  for (const [what, extra, scheme, expected] of cases) {
    const got = failures(base + ring + extra, scheme);
    for (const e of expected) ok(got.some((f) => f.includes(e)), `${what}: nothing found for ${e}: ${got.join("; ")}`);
    if (!expected.length) eq(got, [], what);
  }
  // Without its own ring colour, a button inside one's own message shows the page's
  // ring on the bubble: 1.05:1.
  const noRing = failures(base, "light");
  ok(noRing.some((f) => f.includes("focus ring #0b57d0") && f.includes(".mine .bubble") && f.includes("1.05:1")), noRing.join("; "));
});

for (const name of ["chat", "first", "restore", "keymissing", "group", "devices", "settings", "invite", "dialog", "progress", "storage"])
  test(`screen "${name}": names, alternatives, contrast, focus mark, policy`, async () => checkScreen((await scene(name)).root, name));

test("screen: the chat list shows each chat's newest message before the chat is opened, and people only", async () => {
  const { root, app } = await scene("main");
  const label = (name) => [...root.querySelectorAll(".list[aria-label=Contacts] .list-item")]
    .map((b) => b.getAttribute("aria-label")).find((l) => l.startsWith(name));
  ok(label("Bob Marsh").includes("Here is the group invite again"), label("Bob Marsh"));
  ok(label("Carol Diaz").includes("Wants to connect"), label("Carol Diaz"));
  ok(!root.querySelector(".messages"), "a chat was opened");
  // A removed device and an own device stay out of the list.
  data.contacts.push({ ...data.contacts[0], identity: "e7".repeat(32), name: "", revoked: true, chatId: "7".repeat(32) },
                     { ...data.contacts[0], identity: "f7".repeat(32), name: "", chatId: "6".repeat(32) });
  await app.actions.refresh(["contacts"]);
  await pause(20);
  eq([...root.querySelectorAll(".list[aria-label=Contacts] .item-title")].map((t) => t.firstChild.textContent),
     ["Saved messages", "Bob Marsh", "Carol Diaz", "Dave Okafor"]);
});

test("screen: Escape closes a dialog and gives the focus back", async () => {
  const { root } = await scene("chat");
  const doc = document;
  const details = [...root.querySelectorAll(".conv-head button")].find((b) => b.textContent.includes("Details"));
  details.focus();
  details.click();
  await new Promise((r) => setTimeout(r, 50));
  const dlg = doc.querySelector("[role=dialog]");
  ok(dlg && dlg.contains(doc.activeElement), "focus did not move into the dialog");
  doc.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  ok(!doc.querySelector("[role=dialog]"), "dialog still open");
  ok(doc.activeElement === details, "focus not returned");
});

test("screen: Enter in the composer sends, and the message shows queued then its mark", async () => {
  const { root } = await scene("chat");
  const input = root.querySelector(".composer-input");
  input.value = "<i>hello</i> Bob";
  input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  await new Promise((r) => setTimeout(r, 100));
  const last = [...root.querySelectorAll(".msg.mine")].pop();
  ok(last && last.textContent.includes("<i>hello</i> Bob"), "sent text not shown");
  eq(last.querySelector(".state").textContent, "Waiting to send");
  eq(input.value, "");
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// Polls until cond() holds, at most ms: the fake's answers take a few timer turns.
async function until(cond, ms = 3000) {
  for (const end = Date.now() + ms; !cond() && Date.now() < end;) await pause(10);
}

// A measured figure, printed with the results by the web view run.
const figures = [];
function figure(text) { figures.push("figure: " + text); }

// Contiguous and without repeats: what paging with the full log key gives.
function expectRun(texts, first, last, what) {
  eq(texts.length, last - first + 1, what + " count");
  texts.forEach((t, i) => { if (t !== "m" + (first + i)) throw new Error(`${what}: ${t} at ${i}, expected m${first + i}`); });
}

test("screen: a 5,000-message chat opens on its newest page and holds only the pages loaded", async () => {
  const { root, app } = await scene("main");
  const conv = "6".repeat(32);
  const texts = () => [...root.querySelectorAll(".msg .text")].map((p) => p.textContent);
  const pages = () => params("messages").filter((p) => p.conv === conv && p.limit !== 1);
  const t0 = performance.now();
  app.openConv({ conv, peer: "b2".repeat(32) });
  for (const end = Date.now() + 5000; !root.querySelector(".msg") && Date.now() < end;) await pause(1);
  const ms = performance.now() - t0;
  figure(`open 5000-message conversation: ${Math.round(ms)} ms (${root.querySelectorAll(".msg").length} bubbles in the DOM)`);
  expectRun(texts(), 4801, 5000, "first page");
  eq(pages().length, 1, "pages fetched to open");
  const scroller = root.querySelector(".scroller");
  const fromEnd = () => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight;
  ok(scroller.scrollTop > 0 && fromEnd() < 48, `not opened at the newest message (${fromEnd()} px from the end)`);

  scroller.scrollTop = 0;
  scroller.dispatchEvent(new Event("scroll"));
  await until(() => texts().length > 200);
  await pause(50);
  expectRun(texts(), 4601, 5000, "after scrolling up once");
  eq(pages().length, 2, "pages fetched after scrolling up once");
  ok(scroller.scrollTop > 0, "the view jumped to the loaded page's top");

  root.querySelector(".older").click();
  await until(() => texts().length > 400);
  expectRun(texts(), 4401, 5000, "after Load older");
});

test("screen: a start that waits long says for what and offers to try again", async () => {
  reset();
  configure({ startHang: true, startPhase: "keyring" });
  useBackend(fake);
  const root = document.createElement("div");
  document.getElementById("stage").replaceChildren(root);
  const app = new App(root, { startWaitMs: 40 });
  const started = app.start();
  await until(() => root.textContent.includes("Waiting for the keyring"));
  ok(root.textContent.includes("choose a password for a new keyring"), root.textContent);
  emit("start-phase", "engine");
  await until(() => root.textContent.includes("Waiting for the messaging engine"));
  // Try again asks once more; the first answer, when it comes, is not the one shown.
  const first = data.calls.filter((c) => c[0] === "engine_start").length;
  configure({ startHang: false });
  [...root.querySelectorAll("button")].find((b) => b.textContent === "Try again").click();
  await until(() => data.calls.filter((c) => c[0] === "engine_start").length === first + 1);
  await until(() => !root.textContent.includes("Waiting for"));
  ok(!root.textContent.includes("could not start"), root.textContent);
  void started;  // the first start never answers
});

test("screen: start errors, window life and opened links", async () => {
  const busy = (await scene("busy")).root;
  ok(busy.textContent.includes("Wexmor is already open on this computer. Close the other window first."),
     "STORE_BUSY text not shown");
  ok(!busy.querySelector(".btn.danger"), "removal offered for a busy store");
  const missing = (await scene("keymissing")).root;
  ok([...missing.querySelectorAll("button")].some((b) => b.textContent.includes("Remove account")),
     "KEY_MISSING offers no removal");

  await scene("chat");
  const doc = document;
  const calls = (name) => data.calls.filter((c) => c[0] === name).map((c) => c[1]);
  emit("close-requested", false);
  emit("close-requested", true);
  await pause(50);
  eq(calls("app_close"), [{ quit: false }, { quit: true }]);

  emit("deep-link", "wexmor-live:abc");
  await pause(20);
  ok(doc.querySelector("[role=dialog]").textContent.includes("damaged or was changed"), "a bad live link not said plainly");
  doc.querySelector("[role=dialog] .dialog-actions button").click();
  emit("deep-link", "wexmor://i/abcd");
  await pause(20);
  const dlg = doc.querySelector("[role=dialog]");
  ok(dlg && dlg.textContent.includes("Add this contact?"), "no confirmation before redeeming");
  ok(!data.calls.some((c) => c[1].method === "invite.redeem"), "redeemed before confirmation");
  [...dlg.querySelectorAll("button")].find((b) => b.textContent === "Add contact").click();
  await pause(50);
  eq(data.calls.filter((c) => c[1].method === "invite.redeem").map((c) => c[1].params), [{ link: "wexmor://i/abcd" }]);
});

test("screen: a link that opened the application is asked about once the main screen stands", async () => {
  reset();
  emit("deep-link", "wexmor://i/abcd234567");  // before the page listens, as at a first start
  useBackend(fake);
  const root = document.createElement("div");
  document.getElementById("stage").replaceChildren(root);
  await new App(root).start();
  await pause(50);
  const dlg = document.querySelector("[role=dialog]");
  ok(dlg && dlg.textContent.includes("Add this contact?"), "the start link was not offered");
  ok(!data.calls.some((c) => c[1].method === "invite.redeem"), "redeemed before confirmation");
  button(dlg, "Cancel").click();
});

const params = (method) => data.calls.filter((c) => c[0] === "engine_request" && c[1].method === method).map((c) => c[1].params);
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);

test("screen: files go out as file messages and come in with progress, then open", async () => {
  const { root } = await scene("chat");
  configure({ picked: ["/home/alice/Reports/q4 report.pdf"], savePath: "/home/alice/Downloads/draft-v3.pdf" });
  root.querySelector('button[aria-label="Send a file"]').click();
  await pause(60);
  eq(params("file.share"), [{ path: "/home/alice/Reports/q4 report.pdf" }]);
  const sent = params("send").pop();
  eq(JSON.parse(sent.body), { t: "file", name: "q4 report.pdf", size: 1234, manifest: "cd".repeat(40) });
  eq(sent.peer.length, 64);
  ok([...root.querySelectorAll(".msg.mine .file-name")].some((n) => n.textContent === "q4 report.pdf"), "sent file not shown");

  root.querySelector('button[aria-label="Download draft-v3.pdf"]').click();
  await pause(60);
  const dl = params("file.download")[0];
  eq([dl.dest, dl.maxSize, dl.from.length, dl.manifest], ["/home/alice/Downloads/draft-v3.pdf", 482133, 1, "ab".repeat(40)]);
  emit("engine", JSON.stringify({ type: "progress", file: "fb".repeat(32), have: 3, total: 8 }));
  await pause(20);
  eq(root.querySelector("[role=progressbar]").getAttribute("aria-valuenow"), "38");
  emit("engine", JSON.stringify({ type: "fileComplete", file: "fb".repeat(32) }));
  await pause(20);
  ok(!root.querySelector("[role=progressbar]"), "progress bar left after completion");
  root.querySelector('button[aria-label="Open draft-v3.pdf"]').click();
  await pause(20);
  eq(data.calls.filter((c) => c[0] === "open_file").map((c) => c[1]), [{ path: "/home/alice/Downloads/draft-v3.pdf" }]);
});

test("screen: a QR picture fills the invite field; no code says so; a cancelled choice says nothing", async () => {
  const { root } = await scene("chat");
  button(root, "Use invite").click();
  await pause(20);
  const dlg = document.querySelector("[role=dialog]");
  const field = dlg.querySelector("input[type=text]"), error = dlg.querySelector(".form-error");
  for (const [image, value, shown] of [
    ["/home/alice/Pictures/holiday.png", "", "No QR code was found in that picture."],
    [null, "", ""],
    ["/home/alice/Pictures/invite.png", "wexmor://i/" + "q".repeat(120), ""],
  ]) {
    configure({ image });
    const asked = data.calls.length;
    button(dlg, "Read QR code from a picture…").click();
    await until(() => data.calls.length > asked + (image ? 1 : 0));
    await pause(20);
    eq([field.value, error.textContent], [value, shown], "picture " + image);
  }
  eq(params("qr.decode"), [{ path: "/home/alice/Pictures/holiday.png" }, { path: "/home/alice/Pictures/invite.png" }]);
  button(dlg, "Cancel").click();
});

test("screen: the contact dialog follows verifying and removing the verification", async () => {
  const { root } = await scene("chat");
  button(root, "Details").click();
  await pause(20);
  const dlg = document.querySelector("[role=dialog]");
  const state = () => [!!button(dlg, "Remove verification"), !!button(dlg, "Verify")];
  eq(state(), [true, false], "Bob starts verified");
  button(dlg, "Remove verification").click();
  await until(() => !!button(dlg, "Verify"));
  eq(state(), [false, true], "after removing");
  dlg.querySelector("input[inputmode=numeric]").value = "12345 67890";
  button(dlg, "Verify").click();
  await until(() => !!button(dlg, "Remove verification"));
  eq(state(), [true, false], "after verifying");
  eq(params("contact.verify").map((p) => [p.on, p.code]), [[false, undefined], [true, "12345 67890"]]);
  button(dlg, "Close").click();
});

test("screen: a group one is no longer in reads, but offers no sending, inviting or leaving", async () => {
  const { root, app } = await scene("group");
  const tools = () => [...root.querySelectorAll(".conv-head button")].filter((b) => !b.hidden).map((b) => b.textContent);
  eq(tools(), ["Members", "Invite", "Call", "Go live", "Push to talk", "Leave"]);
  app.openConv({ conv: "8".repeat(32), group: true });
  await until(() => tools().length === 1);
  eq(tools(), ["Members"]);
  eq([root.querySelector(".conv-sub").textContent, root.querySelector(".composer-input").disabled],
     ["You are no longer in this group", true]);
});

const storageNotice = (root, kind) => root.querySelector(`.banner[data-storage=${kind}]`);

test("screen: damaged and rolled-back saved data stay on screen, say what it means and what to do", async () => {
  const { root, app } = await scene("storage");
  await until(() => storageNotice(root, "damaged") && storageNotice(root, "rollback"));
  const damaged = storageNotice(root, "damaged"), rollback = storageNotice(root, "rollback");
  ok(damaged && rollback, "a notice is missing");
  for (const [el, words] of [[damaged, ["Some saved data could not be read.", "may be missing", "kept as they are, for recovery", "restore a recent backup in Settings"]],
                             [rollback, ["Your saved data is older than expected.", "recent messages and contacts may be missing", "Restore your latest backup in Settings"]]]) {
    for (const w of words) ok(el.textContent.includes(w), `"${w}" not in: ${el.textContent}`);
    eq(el.getAttribute("role"), "alert");
  }
  eq(params("net"), [{}], "the saved data's state is asked once at start");
  button(damaged, "Details").click();
  await pause(20);
  const dlg = document.querySelector("[role=dialog]");
  eq([...dlg.querySelectorAll("li")].map((li) => li.textContent), ["n01", "k7"], "the event's and the answer's files, once each");
  ok(dlg.textContent.includes("They are kept unchanged"), dlg.textContent);
  button(dlg, "Close").click();
  // It outlives screens and unrelated events, as the same element (heard once).
  emit("engine", JSON.stringify({ type: "typing", identity: ids.BOB, conv: ids.hex16("1"), on: true, state: "typing" }));
  button(rollback, "Open Settings").click();
  await pause(30);
  ok(root.querySelector(".detail").textContent.includes("Restore from a backup"), "Settings not opened");
  app.go("groups");
  await pause(20);
  ok(storageNotice(root, "damaged") === damaged && storageNotice(root, "rollback") === rollback, "notice gone or rebuilt");
});

test("screen: a storeDamaged event alone and a rollback alone each bring their own notice", async () => {
  const { root, app } = await scene("main");
  ok(!root.querySelector("[data-storage]"), "a notice for healthy data");
  data.net = { ...data.net, storageRollback: true };
  await app.actions.refresh(["net"]);
  await until(() => storageNotice(root, "rollback"));
  ok(storageNotice(root, "rollback") && !storageNotice(root, "damaged"), "rollback alone");
  emit("engine", JSON.stringify({ type: "storeDamaged", files: ["n05"] }));
  await until(() => storageNotice(root, "damaged"));
  ok(storageNotice(root, "damaged") && storageNotice(root, "rollback"), "both");
});

test("screen: the end of a device link is told for each outcome", async () => {
  const cases = [["approved", "is now linked"], ["refused", "declined the link"], ["timedOut", "within 10 minutes"]];
  for (const [outcome, words] of cases) {
    await scene("main");
    emit("engine", JSON.stringify({ type: "linkOutcome", inviter: ids.BOB, outcome }));
    await until(() => document.getElementById("toasts").textContent.includes(words));
  }
});

test("screen: a message given up or without a delivery record reads as not delivered", async () => {
  const { root, app } = await scene("main");
  const bob = ids.hex16("1");
  data.messages[bob].push({ id: "ab".repeat(16), author: ids.ME, mine: true, lamport: 99, ts: Date.UTC(2026, 11, 26, 10),
                            body: "lost in a crash", state: "unknown" });
  app.openConv({ conv: bob, peer: ids.BOB });
  await until(() => root.querySelector(".composer-input") && root.querySelector(".msg"));
  const mark = (text) => [...root.querySelectorAll(".msg.mine")].find((li) => li.textContent.includes(text))?.querySelector(".state");
  const input = root.querySelector(".composer-input");
  input.value = "are you there?";
  input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  await until(() => mark("are you there?"));
  eq(mark("are you there?").textContent, "Waiting to send");
  const id = app.store.conv(bob).messages.find((m) => m.body === "are you there?").id;
  emit("engine", JSON.stringify({ type: "status", id, to: ids.BOB, state: "failed" }));
  await until(() => mark("are you there?").dataset.state === "failed");
  eq([mark("are you there?").textContent, mark("lost in a crash").textContent], ["Not delivered", "Delivery unknown"]);
  checkScreen(root, "undelivered messages");
});

test("screen: more visible IP modes need a confirmation; the Recovery Key explains a missing check", async () => {
  const { root } = await scene("settings");
  root.querySelector("#ip-off").click();
  await pause(20);
  ok(document.querySelector("[role=dialog]").textContent.includes("Show your IP address"), "no confirmation");
  button(document.querySelector("[role=dialog]"), "Cancel").click();
  await pause(30);
  eq(params("ip.mode").filter((p) => p.mode), []);
  ok(root.querySelector("#ip-unverified").checked, "choice not put back");
  root.querySelector("#ip-everyone").click();
  await pause(30);
  eq(params("ip.mode").filter((p) => p.mode), [{ mode: "everyone" }], "hiding more needs no confirmation");
  ok(!document.querySelector("[role=dialog]"), "asked although less becomes visible");
  root.querySelector("#ip-unverified").click();
  await pause(20);
  button(document.querySelector("[role=dialog]"), "Change setting").click();
  await pause(30);
  eq(params("ip.mode").filter((p) => p.mode).pop(), { mode: "unverified" });

  button(root, "Show Recovery Key…").click();
  await pause(30);
  const d = document.querySelector("[role=dialog]");
  ok(d.textContent.includes("cannot confirm") && d.textContent.includes("login password"), "AUTH_UNAVAILABLE not explained");
  ok(!d.textContent.includes("AUTH_UNAVAILABLE"), "code shown");
});

moreTests({ test, eq, ok, scene, checkScreen, params, button, until, pause, figure, violations });
offlineTests({ test, eq, ok, scene, checkScreen, params, button, until, pause });
callTests({ test, eq, ok });
liveTests({ test, eq, ok });
// ---- what people stumbled on ----
const WORDS = ["pregnant", "abstract", "umbrella", "property", "question", "absolute", "universe", "volcano",
               "wrestle", "zebra", "festival", "multiply", "sentence", "original", "mushroom", "elephant",
               "dinosaur", "bachelor", "together", "hospital", "describe", "kangaroo", "marriage", "tomorrow"];
const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;

// Every number and word of the open Recovery Key dialog in its own whole box.
function checkWordBoxes(what) {
  const dlg = document.querySelector("[role=dialog]");
  ok(dlg && dlg.querySelector(".words"), what + ": no word grid");
  const items = [...dlg.querySelectorAll(".words li")];
  eq(items.map((li) => li.querySelector(".word").textContent), WORDS, what + " words in order");
  const boxes = [];
  for (const li of items) {
    for (const el of li.querySelectorAll(".word-n, .word")) {
      ok(el.scrollWidth <= el.clientWidth + 1, `${what}: "${el.textContent}" is cut (${el.scrollWidth} > ${el.clientWidth})`);
      boxes.push([el.textContent, el.getBoundingClientRect()]);
    }
  }
  const frame = dlg.getBoundingClientRect();
  for (const [t, r] of boxes) ok(r.width > 0 && r.left >= frame.left && r.right <= frame.right + 0.5, `${what}: "${t}" outside the dialog`);
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++)
      ok(!overlaps(boxes[i][1], boxes[j][1]), `${what}: "${boxes[i][0]}" and "${boxes[j][0]}" overlap`);
  // Filled column by column: the first eight share one left edge.
  const lefts = items.slice(0, 8).map((li) => Math.round(li.getBoundingClientRect().left));
  ok(lefts.every((l) => l === lefts[0]) && items[8].getBoundingClientRect().left > lefts[0], what + ": not column by column");
}

test("screen: the Recovery Key's words are never cut or drawn over, in either theme width", async () => {
  const { root } = await scene("settings");
  configure({ recovery: { qr: "WXR1:abc", words: WORDS } });
  for (const width of ["560px", "420px"]) {
    button(root, "Show Recovery Key…").click();
    await until(() => document.querySelector("[role=dialog] .words"));
    document.querySelector("[role=dialog]").style.width = width;
    checkWordBoxes("dialog " + width);
    button(document.querySelector("[role=dialog]"), "Done").click();
    await pause(10);
  }
  eq(data.calls.filter((c) => c[0] === "recovery_hide").length, 2, "protection not lifted");
});

test("screen: a new account is offered its Recovery Key once, or later", async () => {
  for (const choice of ["Show my Recovery Key", "Later"]) {
    const { root } = await scene("first");
    configure({ recovery: { qr: null, words: WORDS } });
    root.querySelector("input[type=text]").value = "Alice";
    button(root, "Create account").click();
    await until(() => button(root, "Later"));
    ok(root.textContent.includes("Write down your Recovery Key"), "no offer after the name");
    eq(params("setName"), [{ name: "Alice" }]);
    button(root, choice).click();
    if (choice !== "Later") {
      await until(() => document.querySelector("[role=dialog] .words"));
      checkWordBoxes("first start");
      button(document.querySelector("[role=dialog]"), "Done").click();
    }
    await until(() => root.querySelector(".rail"));
    ok(root.querySelector(".rail"), choice + ": main screen not reached");
    eq(data.calls.filter((c) => c[0] === "recovery_show").length, choice === "Later" ? 0 : 1, choice);
  }
});

test("screen: a refused or impossible password check says why and how to go on", async () => {
  const { root } = await scene("settings");
  for (const [code, words] of [["AUTH_FAILED", ["not accepted", "log in without a password", "set a login password"]],
                               ["AUTH_UNAVAILABLE", ["cannot confirm", "no way to check it", "install"]]]) {
    configure({ recoveryError: code });
    button(root, "Show Recovery Key…").click();
    await until(() => document.querySelector("[role=dialog]"));
    const d = document.querySelector("[role=dialog]");
    for (const w of words) ok(d.textContent.includes(w), `${code}: "${w}" not in ${d.textContent}`);
    ok(!d.textContent.includes(code), code + " shown");
    button(d, "OK").click();
  }
});

test("screen: a device links by its link or by its short code", async () => {
  const cases = [
    ["wx7k2m q9px-4trb8vwn c3hz6djf", "invite.redeemCode", { code: "WX-7K2M-Q9PX-4TRB-8VWN-C3HZ-6DJF", asDevice: true }, ""],
    ["wexmor://i/abcd234567", "invite.redeem", { link: "wexmor://i/abcd234567", asDevice: true }, ""],
    ["hello there", null, null, "neither a device link"],
  ];
  for (const [typed, method, want, error] of cases) {
    const { root } = await scene("first");
    root.querySelector("#tab-link").click();
    root.querySelector("#first-panel input").value = typed;
    button(root, "Link this device").click();
    await until(() => root.textContent.includes("Waiting for your other device") || root.querySelector(".form-error").textContent);
    if (method) {
      eq(params(method), [want], typed);
      ok(root.textContent.includes("Waiting for your other device"), typed + ": " + root.textContent);
    } else {
      ok(root.querySelector(".form-error").textContent.includes(error), root.querySelector(".form-error").textContent);
      eq(params("invite.redeem").concat(params("invite.redeemCode")), [], "a refused text was sent");
    }
  }
});

test("screen: a toast covers no control and can be dismissed", async () => {
  const { root } = await scene("chat");
  toast("Contact request sent. It appears in Chats when they connect.");
  toast("The invite has expired.", "error");
  const region = document.getElementById("toasts");
  eq(region.children.length, 2);
  ok(["static", "relative"].includes(getComputedStyle(region).position), "toasts float over the page");
  const controls = [...document.querySelectorAll("button, input, textarea, select, [role=tab]")]
    .filter((el) => !region.contains(el) && el.offsetParent !== null);
  ok(controls.some((el) => el.getAttribute("aria-label") === "Send"), "the Send button is not on screen");
  for (const t of region.children)
    for (const el of controls)
      ok(!overlaps(t.getBoundingClientRect(), el.getBoundingClientRect()), `"${t.textContent}" covers ${el.outerHTML.slice(0, 60)}`);
  for (const t of [...region.children]) {
    const x = t.querySelector("button[aria-label=Dismiss]");
    ok(x && accessibleName(x, document) === "Dismiss", "no dismiss button");
    x.click();
  }
  eq(region.children.length, 0, "not dismissed");
  checkScreen(root, "toasts");
});

// The window counts as focused and shown, as it is for a person looking at it.
async function focused(fn) {
  const had = Object.getOwnPropertyDescriptor(document, "hasFocus");
  document.hasFocus = () => true;
  Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
  try { return await fn(); } finally {
    if (had) Object.defineProperty(document, "hasFocus", had); else delete document.hasFocus;
    delete document.visibilityState;
  }
}

test("screen: coming back to a chat marks every unread message shown, oldest first, once", async () => {
  await focused(async () => {
    const { root, app } = await scene("group");
    await until(() => params("read").length >= 2);
    await pause(30);
    const g = ids.hex16("9");
    eq(params("read"), [{ conv: g, id: "71".repeat(16) }, { conv: g, id: "72".repeat(16) }]);
    eq(app.store.conv(g).unread, 0);
    // The divider stays where the unread messages began.
    const lines = [...root.querySelectorAll(".messages > li")].map((li) => li.classList.contains("line") ? "[" + li.textContent + "]" : "msg");
    eq(lines.slice(1), ["[Unread messages]", "msg", "msg"], "divider");
    emit("engine", JSON.stringify({ type: "message", conv: g, from: ids.BOB, id: "73".repeat(16), body: "one more" }));
    await until(() => params("read").length === 3);
    eq(params("read").pop(), { conv: g, id: "73".repeat(16) });
  });
});

test("conversation: a line before each day, in the user's words", () => {
  const now = new Date(2026, 11, 27, 15, 0);
  eq(dayText(new Date(2026, 11, 27, 0, 1), now), "Today");
  eq(dayText(new Date(2026, 11, 26, 23, 59), now), "Yesterday");
  const older = new Date(2026, 10, 3, 12);
  eq(dayText(older, now), older.toLocaleDateString(undefined, { weekday: "long", year: "numeric", month: "long", day: "numeric" }));
  const view = Object.create(ConversationView.prototype);
  view.app = { nameOf: (id) => ({ [BOB]: "Bob" })[id] || "Member " + id.slice(0, 4), store: { info: { identity: ME } } };
  const day = (d, h) => new Date(2026, 11, d, h).getTime();
  const c = { messages: [{ id: "1", ts: day(25, 9) }, { id: "2", ts: day(25, 18) }, { id: "3", ts: day(26, 8) }],
              notes: [{ id: "n1", ts: day(25, 12), who: CAROL, what: "joined" }, { id: "n2", ts: day(27, 1), who: ME, what: "left" }] };
  eq(view.items(c).map((x) => x.line ? x.line + ":" + (x.line === "day" ? "" : x.text) : x.id),
     ["day:", "1", "note:Member cccc joined", "2", "day:", "3", "day:", "note:You left"]);
});

test("store: members who come and go leave lines, but the first list does not", () => {
  const s = store(), g = "2".repeat(32);
  s.setGroups([{ id: g, name: "g", members: [ME, BOB] }], 100);
  eq(s.conv(g).notes, []);
  s.setGroups([{ id: g, name: "g", members: [ME, CAROL] }], 200);
  eq(s.conv(g).notes.map((n) => [n.who, n.what, n.ts]), [[CAROL, "joined", 200], [BOB, "left", 200]]);
  s.setGroups([{ id: g, name: "g", members: "bad" }, { id: "3".repeat(32), members: [ME] }], 300);
  eq(s.conv(g).notes.length, 2, "a bad list makes lines");
});

test("body: sizes in binary units and the user's number format", () => {
  const one = (n, d) => n.toLocaleString(undefined, { minimumFractionDigits: d, maximumFractionDigits: d });
  for (const [n, want] of [[0, "0 bytes"], [1, "1 byte"], [1023, "1023 bytes"], [1536, one(1.5, 1) + " KiB"],
                           [482133, one(471, 0) + " KiB"], [5 * 1024 * 1024, one(5, 1) + " MiB"],
                           [3 * 1024 ** 3, one(3, 1) + " GiB"], [-1, ""], [NaN, ""]])
    eq(formatSize(n), want, String(n));
});

test("screen: They match verifies with the code on both screens", async () => {
  const { root } = await scene("chat");
  button(root, "Details").click();
  await pause(20);
  const dlg = document.querySelector("[role=dialog]");
  button(dlg, "Remove verification").click();
  await until(() => button(dlg, "They match"));
  const verify = button(dlg, "Verify");
  ok(verify.classList.contains("btn") && verify.getBoundingClientRect().width < 160, "Verify is no button-sized button");
  button(dlg, "They match").click();
  await until(() => button(dlg, "Remove verification"));
  eq(params("contact.verify").pop(), { identity: ids.BOB, code: data.contacts[0].safetyCode, on: true });
  // Or their code read from a picture of the QR code their screen shows.
  ok(dlg.querySelector("img.qr[alt='QR code of the safety code']"), "no QR code of the safety code");
  button(dlg, "Remove verification").click();
  await until(() => button(dlg, "Read their code from a picture…"));
  const field = dlg.querySelector("input[inputmode=numeric]");
  for (const [image, value, error] of [["/p/holiday.png", "", "No safety code was found in that picture."],
                                       ["/p/code.png", "12345 67890", ""]]) {
    configure({ image, qrText: image.endsWith("code.png") ? "12345 67890" : null });
    button(dlg, "Read their code from a picture…").click();
    await until(() => field.value === value && dlg.querySelector(".form-error").textContent === error);
    eq([field.value, dlg.querySelector(".form-error").textContent], [value, error], image);
  }
  button(dlg, "Close").click();
});

test("screen: groups show members by name and their newest message", async () => {
  const { root } = await scene("group");
  await until(() => root.querySelector(".list[aria-label=Groups] .item-sub"));
  const sub = [...root.querySelectorAll(".list[aria-label=Groups] .list-item")].find((b) => b.textContent.includes("Book club")).querySelector(".item-sub");
  eq(sub.textContent, "Carol Diaz: Agreed!");
  data.groups[0].members = [ids.ME, ids.BOB, "e9".repeat(32)];
  emit("engine", JSON.stringify({ type: "groupChanged", conv: ids.hex16("9") }));
  await until(() => root.querySelector(".messages .line.note"));
  eq([...root.querySelectorAll(".messages .line.note")].map((l) => l.textContent), ["Member e9e9 e9e9 joined", "Carol Diaz left"]);
});

test("screen: the chat open at the last close opens again", async () => {
  await scene("chat");
  useBackend(fake);
  const root = document.createElement("div");
  document.getElementById("stage").replaceChildren(root);
  await new App(root).start();
  await until(() => root.querySelector(".conv-title"));
  eq(root.querySelector(".conv-title").textContent, "Bob Marsh");
});

test("screen: pictures show thumbnails unsaved, files keep Open and Show in folder after a restart, programs offer the folder", async () => {
  const { root, app } = await scene("settings");
  const max = root.querySelector("#thumb-max");
  eq([max.value, [...max.options].map((o) => o.textContent).join("|").replace(/[.,]0/g, "")], [String(1 << 20), "Never|256 KiB|1 MiB|5 MiB"]);
  app.go("chats");
  const bob = ids.hex16("1");
  const pic = (id, name, size, manifest) => ({ id: id.repeat(16), author: ids.BOB, mine: false, lamport: 90 + data.messages[bob].length,
    ts: Date.UTC(2026, 11, 26, 11), body: JSON.stringify({ t: "file", name, size, manifest }), state: "" });
  data.messages[bob].push(pic("a7", "beach.jpg", 200000, "ef".repeat(40)), pic("a8", "poster.png", 5 << 20, "ee".repeat(40)));
  app.openConv({ conv: bob, peer: ids.BOB });
  await until(() => params("file.download").length);
  await pause(30);
  const thumbDest = "/home/alice/.cache/wexmor/thumb-" + "ef".repeat(16) + ".jpg";
  eq(params("file.download"), [{ manifest: "ef".repeat(40), dest: thumbDest, from: [ids.BOB], maxSize: 200000 }], "only the small picture is fetched");
  emit("engine", JSON.stringify({ type: "fileComplete", file: "fb".repeat(32) }));
  const card = (name) => [...root.querySelectorAll(".file-card")].find((c) => c.querySelector(".file-name").textContent === name);
  await until(() => !card("beach.jpg").querySelector(".thumb").hidden);
  eq(data.calls.filter((c) => c[0] === "preview_stage").map((c) => c[1]), [{ path: thumbDest, hash: "fb".repeat(32) }]);
  ok(card("beach.jpg").querySelector(".thumb").src.startsWith("asset://localhost/home/alice/.cache/wexmor/preview/"), "thumbnail not from the staged copy");
  ok(button(card("beach.jpg"), "Download") && card("poster.png").querySelector(".thumb").hidden, "the thumbnail counted as the download");
  // The test page does not serve the shell's asset: addresses; its policy refuses them.
  await pause(50);
  violations.splice(0, violations.length, ...violations.filter((v) => !v.includes("asset")));
  checkScreen(root, "thumbnails");

  // A finished download outlives the page; a program's refusal offers its folder.
  const pdf = (2 + 16).toString(16).padStart(2, "0").repeat(16);
  app.store.fileStarted("fc".repeat(32), { name: "draft-v3.pdf", size: 482133, dest: "/home/alice/Downloads/draft-v3.pdf", messageId: pdf, done: true });
  app.actions.keepFiles();
  useBackend(fake);
  const again = document.createElement("div");
  document.getElementById("stage").replaceChildren(again);
  await new App(again).start();
  await until(() => again.querySelector('button[aria-label="Open draft-v3.pdf"]'));
  ok(again.querySelector('button[aria-label="Show draft-v3.pdf in its folder"]'), "no Show in folder after the restart");
  configure({ openError: "PROGRAM_NOT_OPENED: programs are not opened from chats; use Show in folder" });
  again.querySelector('button[aria-label="Open draft-v3.pdf"]').click();
  await until(() => document.querySelector("[role=dialog]"));
  const dlg = document.querySelector("[role=dialog]");
  ok(dlg.textContent.includes("Programs are not opened from chats"), dlg.textContent);
  button(dlg, "Show in folder").click();
  await pause(20);
  eq(data.calls.filter((c) => c[0] === "plugin:opener|reveal_item_in_dir").map((c) => c[1]), [{ path: "/home/alice/Downloads/draft-v3.pdf" }]);
});

test("screen: own devices can be named, and an empty name gives the device's own back", async () => {
  const { root } = await scene("devices");
  const titles = () => [...root.querySelectorAll(".list[aria-label=Devices] .item-title")].map((t) => t.firstChild.textContent);
  for (const [typed, want] of [["Work PC", "Work PC"], ["  ", "Alice's desktop"]]) {
    root.querySelector(`button[aria-label="Rename ${titles()[1]}"]`).click();
    const dlg = document.querySelector("[role=dialog]");
    dlg.querySelector("input").value = typed;
    button(dlg, "Save").click();
    await pause(20);
    eq(titles(), ["Alice's laptop", want], typed);
  }
  // Each name went to the other own devices through Saved messages.
  eq(params("send").map((p) => [p.conv, JSON.parse(p.body)]),
     [[ids.hex16("5"), { t: "devname", d: "f7".repeat(32), n: "Work PC" }], [ids.hex16("5"), { t: "devname", d: "f7".repeat(32), n: "" }]]);
  checkScreen(root, "devices named");
});

test("screen: a device name from another own device is taken; from anyone or anywhere else it is not", async () => {
  const { root } = await scene("devices");
  const titles = () => [...root.querySelectorAll(".list[aria-label=Devices] .item-title")].map((t) => t.firstChild.textContent);
  const named = (d, n) => JSON.stringify({ t: "devname", d, n });
  const LAPTOP = "f6".repeat(32), DESK = "f7".repeat(32), saved = ids.hex16("5");
  let n = 0;
  const arrive = async (from, conv, body) => {
    emit("engine", JSON.stringify({ type: "message", conv, id: (n++).toString(16).padStart(32, "0"), from, body }));
    await pause(30);
  };
  for (const [why, from, conv, body] of [
    ["a contact", ids.BOB, saved, named(LAPTOP, "Bob's idea")],
    ["another chat", DESK, ids.hex16("1"), named(LAPTOP, "Elsewhere")],
    ["this device's own echo", ids.ME, saved, named(LAPTOP, "Echo")],
    ["a device not of the account", DESK, saved, named("f9".repeat(32), "Stranger")],
    ["a name too long", DESK, saved, named(LAPTOP, "x".repeat(41))],
  ]) {
    await arrive(from, conv, body);
    eq(titles(), ["Alice's laptop", "Alice's desktop"], why);
  }
  await arrive(DESK, saved, named(LAPTOP, "Travel laptop"));
  eq(titles(), ["Travel laptop", "Alice's desktop"]);
  await arrive(DESK, saved, named(LAPTOP, ""));
  eq(titles(), ["Alice's laptop", "Alice's desktop"], "an empty name gives the device's own back");
});

test("screen: a web address in a message opens through the opener, as itself", async () => {
  const { root, app } = await scene("main");
  const bob = ids.hex16("1");
  data.messages[bob].push({ id: "a9".repeat(16), author: ids.BOB, mine: false, lamport: 99, ts: Date.UTC(2026, 11, 26, 12),
                            body: "the notes: https://example.org/notes?id=7.", state: "" });
  app.openConv({ conv: bob, peer: ids.BOB });
  await until(() => button(root, "https://example.org/notes?id=7"));
  button(root, "https://example.org/notes?id=7").click();
  await pause(20);
  eq(data.calls.filter((c) => c[0].startsWith("plugin:opener")), [["plugin:opener|open_url", { url: "https://example.org/notes?id=7" }]]);
});

async function run() {
  const log = document.getElementById("log");
  let failed = 0;
  for (const t of results) {
    const li = document.createElement("li");
    try {
      await Promise.race([t.fn(), new Promise((_, no) => setTimeout(() => no(new Error("timed out")), 10000))]);
      li.className = "pass";
      li.textContent = "PASS " + t.name;
    } catch (e) {
      failed++;
      li.className = "fail";
      li.textContent = "FAIL " + t.name + ": " + (e && e.message ? e.message : e);
    }
    log.append(li);
  }
  figure("colour scheme: " + (matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light"));
  for (const f of figures) log.append(Object.assign(document.createElement("li"), { className: "figure", textContent: f }));
  for (const el of document.querySelectorAll(".backdrop")) el.remove();
  document.getElementById("stage").remove();
  const r = document.getElementById("result");
  r.dataset.status = failed ? "fail" : "pass";
  r.textContent = `${results.length - failed} of ${results.length} passed`;
}
run();
