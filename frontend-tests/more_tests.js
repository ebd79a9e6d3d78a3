// Module tests of the further screens (search, polls, view-once, locations,
// notification levels, group policy and lobby, channels, privacy, file extras) over
// the fake shell: what each calls with which parameters, what it shows for each answer
// and error, and the accessibility checks of the landed screens.
import { parseRich, pollProblem, coordsText, mapUrl, bodies } from "../frontend/js/rich.js";
import { emit, data, ids, configure } from "./fake_shell.js";
import { installMore, state } from "./fake_more.js";
import { openHit } from "../frontend/js/views/search.js";
import { parseBody, previewText } from "../frontend/js/body.js";

const { ME, BOB, CAROL, DAVE, hex16 } = ids;
const BOBCHAT = hex16("1"), GROUP = hex16("9");

export function moreTests({ test, eq, ok, scene, checkScreen, params, button, until, pause, figure, violations }) {
  const dialog = () => [...document.querySelectorAll("[role=dialog]")].pop();
  const closeDialogs = () => { for (const el of document.querySelectorAll(".backdrop")) el.remove(); };
  const calls = (name) => data.calls.filter((c) => c[0] === name).map((c) => c[1]);
  const toasts = () => [...document.querySelectorAll("#toasts .toast")].map((t) => t.textContent);
  const msg = (id, author, body, lamport) => ({ id, author, mine: author === ME, lamport, ts: Date.UTC(2026, 11, 26, 11, lamport), body, state: author === ME ? "read" : "" });

  // The main screen over both fakes, with extra messages in Bob's chat, that chat open.
  async function chat(extra = [], setup = () => {}) {
    const { root, app } = await scene("main");
    installMore();
    setup();
    data.messages[BOBCHAT].push(...extra);
    app.openConv({ conv: BOBCHAT, peer: BOB });
    await until(() => root.querySelector(".composer-input") && root.querySelectorAll(".msg").length >= 7 + extra.length);
    await pause(30);
    return { root, app };
  }
  const bubble = (root, id) => root.querySelector(`li[data-key="${id}"]`);
  async function moreMenu(root) {
    root.querySelector("button[data-more]").click();
    await until(() => dialog() && dialog().textContent.includes("More for this chat"));
    return dialog();
  }

  // ---- pure readers ----
  test("rich: bodies are read only when every field holds, and what is sent reads back", () => {
    const poll = (o) => JSON.stringify({ t: "poll", q: "Lunch?", o: ["Soup", "Salad"], ...o });
    const cases = [
      [poll({}), { kind: "poll", question: "Lunch?", options: ["Soup", "Salad"], multiple: false }],
      [poll({ m: true }), { kind: "poll", question: "Lunch?", options: ["Soup", "Salad"], multiple: true }],
      [poll({ m: "yes" }), { kind: "poll", question: "Lunch?", options: ["Soup", "Salad"], multiple: false }],
      [poll({ o: ["Soup"] }), null],
      [poll({ o: ["Soup", " "] }), null],
      [poll({ o: Array.from({ length: 13 }, (_, i) => "o" + i) }), null],
      [poll({ q: "" }), null],
      [poll({ q: "x".repeat(301) }), null],
      [poll({ o: "Soup,Salad" }), null],
      [JSON.stringify({ t: "vote", poll: "ab".repeat(16), c: [1, -1, 300, "2", 2.5, 0] }), { kind: "vote", poll: "ab".repeat(16), choices: [1, 0] }],
      [JSON.stringify({ t: "vote", poll: "AB".repeat(16), c: [1] }), null],
      [JSON.stringify({ t: "loc", lat: 52.52, lon: 13.40495, acc: 12 }), { kind: "loc", lat: 52.52, lon: 13.40495, acc: 12, label: "", live: null }],
      [JSON.stringify({ t: "loc", lat: 91, lon: 0 }), null],
      [JSON.stringify({ t: "loc", lat: "1", lon: 2 }), null],
      [JSON.stringify({ t: "loc", lat: 1, lon: 2, live: { id: "t1", seq: 3 } }), { kind: "loc", lat: 1, lon: 2, acc: null, label: "", live: { id: "t1", seq: 3 } }],
      [JSON.stringify({ t: "text", text: "secret", vo: 1 }), { kind: "viewonce", text: true }],
      [JSON.stringify({ t: "text", text: "plain", vo: 2 }), null],
      [JSON.stringify({ t: "file", name: "a.png", size: 5, manifest: "abcd", vo: 1 }), { kind: "viewonce", text: false, name: "a.png", size: 5, manifest: "abcd" }],
      [JSON.stringify({ t: "file", name: "a.png", size: -5, manifest: "abcd", vo: 1 }), null],
      [JSON.stringify({ t: "chinv", invite: "zz", name: "x" }), null],
      [JSON.stringify({ t: "chpost", post: "ab".repeat(150001) }), null],
      [JSON.stringify({ t: "chdig", id: "ab".repeat(16), ids: ["cd".repeat(16), 5, "x"] }), { kind: "chdig", id: "ab".repeat(16), ids: ["cd".repeat(16)] }],
      [JSON.stringify({ t: "history", manifest: "ab", key: "cd".repeat(32), size: 0 }), null],
      [JSON.stringify({ t: "toString" }), null],
      [JSON.stringify({ t: "__proto__" }), null],
      ["plain text", null], ["{broken", null], ['["t","poll"]', null], [undefined, null],
    ];
    for (const [body, want] of cases) eq(parseRich(body), want, String(body).slice(0, 60));
    eq(parseRich(bodies.poll("  Where?  ", [" Here", "There "], true)), { kind: "poll", question: "Where?", options: ["Here", "There"], multiple: true });
    eq(parseRich(bodies.vote("ab".repeat(16), [0, 2])), { kind: "vote", poll: "ab".repeat(16), choices: [0, 2] });
    eq(parseRich(bodies.viewOnceText("x")), { kind: "viewonce", text: true });
    // A view-once text never reaches a bubble or a chat list line.
    eq([parseBody(bodies.viewOnceText("secret")), previewText(bodies.viewOnceText("secret"))], [{ kind: "unsupported" }, "View-once message"]);
    // Chat list lines for the rich kinds.
    for (const [body, want] of [[bodies.vote("ab".repeat(16), [0]), "Voted in a poll"], [bodies.poll("Lunch?", ["a", "b"]), "Poll: Lunch?"],
                                [bodies.chpost("abcd"), "Channel post delivered"], ['{"t":"poll","q":"Lunch?"}', "Unsupported message"]])
      eq(previewText(body), want, body);
  });

  test("rich: poll problems, coordinates and map links", () => {
    for (const [q, o, want] of [
      ["", ["a", "b"], "Write a question."], ["Q", ["a"], "Give at least two options."], ["Q", ["a", " a "], "Two options are the same."],
      ["Q", Array.from({ length: 13 }, (_, i) => "o" + i), "Give at most 12 options."], ["Q", ["a", "b".repeat(101)], "Keep each option to 100 characters."],
      ["q".repeat(301), ["a", "b"], "Keep the question to 300 characters."], ["Q", ["a", "", "b"], null]])
      eq(pollProblem(q, o.filter(Boolean)), want, q.slice(0, 10) + o.join());
    eq(coordsText(52.52, -13.404951), "52.52000° N, 13.40495° W");
    eq(coordsText(-33.9, 151.2), "33.90000° S, 151.20000° E");
    eq(coordsText(NaN, 1), "");
    eq(mapUrl(52.52, 13.4), "https://www.openstreetmap.org/?mlat=52.52000&mlon=13.40000#map=16/52.52000/13.40000");
    eq(mapUrl(200, 0), null);
  });

  // ---- search ----
  test("search: hits show their chat and text, and a result opens its message, also one deep in the history", async () => {
    const { root, app } = await scene("main");
    installMore();
    // A contact whose chat holds 5,000 messages, for a hit ten pages back.
    data.contacts.push({ ...data.contacts[0], identity: "e8".repeat(32), name: "Erin Vale", chatId: hex16("6") });
    await app.actions.refresh(["contacts"]);
    const deep = (2999).toString(16).padStart(32, "0");
    state.answers.search = (p) => (p.q === "nothing" ? [] : [
      { conv: BOBCHAT, id: "13".repeat(16), ts: Date.UTC(2026, 11, 26, 9, 12) },
      { conv: hex16("6"), id: deep, ts: Date.UTC(2026, 11, 26, 9, 30) },
      { conv: "77".repeat(16), id: "11".repeat(16), ts: 1 },  // a chat this device does not show
    ]);
    root.querySelector("button[data-search]").click();
    await until(() => dialog());
    const input = dialog().querySelector("input[type=search]");
    input.value = "notes";
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await until(() => dialog().querySelectorAll("[data-hit]").length === 2);
    eq(params("search").pop(), { q: "notes", limit: 50 });
    const hits = [...dialog().querySelectorAll("[data-hit]")];
    ok(hits[0].textContent.includes("Bob Marsh") && hits[0].textContent.includes("I'll send my notes after lunch."), hits[0].textContent);
    ok(hits[1].getAttribute("aria-label").startsWith("Erin Vale"), hits[1].getAttribute("aria-label"));
    eq(dialog().querySelector("[role=status]").textContent, "2 messages found");
    checkScreen(root, "search results");
    hits[0].click();
    await until(() => root.querySelector(".msg.hit"));
    const hit = root.querySelector(".msg.hit");
    eq(hit.dataset.key, "13".repeat(16));
    ok(document.activeElement === hit, "the found message does not have the focus");

    const t0 = performance.now();
    await openHit(app, { conv: hex16("6"), id: deep, ts: 0 });
    figure(`open a search hit 10 pages back in a 5000-message chat: ${Math.round(performance.now() - t0)} ms (${root.querySelectorAll(".msg").length} bubbles drawn)`);
    const found = root.querySelector(".msg.hit");
    ok(found && found.dataset.key === deep && found.textContent.includes("m3000"), "the deep hit was not shown");
    ok(document.activeElement === found, "the deep hit has no focus");

    root.querySelector("button[data-search]").click();
    await until(() => dialog());
    const again = dialog().querySelector("input[type=search]");
    for (const [q, error, status] of [["nothing", null, "Nothing found."], ["boom", "invalid argument: q", "Wexmor could not use this input (q)."]]) {
      if (error) state.errors.search = error;
      again.value = q;
      again.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      await until(() => dialog().querySelector("[role=status]").textContent === status);
      eq([dialog().querySelector("[role=status]").textContent, dialog().querySelectorAll("[data-hit]").length], [status, 0], q);
    }
    closeDialogs();
  });

  test("search: the composer sends a text body, which the engine indexes, and shows it as typed", async () => {
    const { root } = await chat();
    const input = root.querySelector(".composer-input");
    input.value = '{"t":"poll","q":"x"} and <b>more</b>';
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await until(() => params("send").length === 1);
    eq(JSON.parse(params("send")[0].body), { t: "text", text: '{"t":"poll","q":"x"} and <b>more</b>' });
    await until(() => [...root.querySelectorAll(".msg.mine .text")].some((p) => p.textContent === '{"t":"poll","q":"x"} and <b>more</b>'));
  });

  // ---- polls ----
  const POLL = "a1".repeat(16), MYPOLL = "a2".repeat(16);
  const pollBody = JSON.stringify({ t: "poll", q: "Which day?", o: ["Monday", "Friday", "Sunday"], m: false });

  test("polls: making one checks it first and sends the poll body", async () => {
    const { root } = await chat();
    button(await moreMenu(root), "New poll…").click();
    await until(() => dialog() && dialog().textContent.includes("New poll"));
    const d = dialog();
    checkScreen(root, "new poll");
    const inputs = () => [...d.querySelectorAll("input[type=text]")];
    inputs()[0].value = "Where do we meet?";
    inputs()[1].value = "Park";
    button(d, "Send poll").click();
    await pause(20);
    eq(d.querySelector(".form-error").textContent, "Give at least two options.");
    eq(params("send").length, 0, "sent although invalid");
    button(d, "Add an option").click();
    inputs()[2].value = "  Café ";
    inputs()[3].value = "Library";
    d.querySelector("#poll-multi").click();
    button(d, "Send poll").click();
    await until(() => params("send").length === 1);
    const sent = params("send")[0];
    eq([sent.conv, sent.peer, JSON.parse(sent.body)], [BOBCHAT, BOB, { t: "poll", q: "Where do we meet?", o: ["Park", "Café", "Library"], m: true }]);
    await until(() => !document.querySelector("[role=dialog]"));
    ok(!document.querySelector("[role=dialog]"), "the dialog stayed open");
  });

  test("polls: the tally is asked for, a vote is sent, a vote that arrives tallies again, a closed poll takes none", async () => {
    let tally = { counts: [1, 0, 0], voters: [[CAROL], [], []], total: 1, closed: false };
    const { root } = await chat([msg(POLL, BOB, pollBody, 20), msg(MYPOLL, ME, pollBody, 21)], () => { state.answers["poll.tally"] = () => tally; });
    const card = bubble(root, POLL);
    await until(() => params("poll.tally").length >= 2);
    ok(params("poll.tally").some((p) => p.conv === BOBCHAT && p.poll === POLL), JSON.stringify(params("poll.tally")));
    await until(() => card.querySelector(".poll-foot").textContent.includes("1 voter"));
    eq([...card.querySelectorAll(".poll-count")].map((c) => c.textContent), ["1", "0", "0"]);
    ok(!button(card, "Close poll") && button(bubble(root, MYPOLL), "Close poll"), "only the author closes a poll");
    eq(card.querySelectorAll("input[type=radio]").length, 3);

    button(card, "Vote").click();
    await pause(20);
    eq(params("send").length, 0, "a vote without a choice went out");
    card.querySelectorAll("input")[1].click();
    button(card, "Vote").click();
    await until(() => params("send").length === 1);
    eq(JSON.parse(params("send")[0].body), { t: "vote", poll: POLL, c: [1] });
    button(bubble(root, MYPOLL), "Close poll").click();
    await until(() => params("send").length === 2);
    eq(params("send")[1], { conv: BOBCHAT, body: JSON.stringify({ t: "pollclose", poll: MYPOLL }), peer: BOB });

    tally = { counts: [1, 2, 0], voters: [[CAROL], [BOB, ME], []], total: 3, closed: true };
    const before = params("poll.tally").length;
    emit("engine", JSON.stringify({ type: "message", conv: BOBCHAT, from: BOB, id: "a3".repeat(16), body: JSON.stringify({ t: "vote", poll: POLL, c: [1] }) }));
    await until(() => card.querySelector(".poll-foot").textContent.includes("Closed"));
    ok(params("poll.tally").length > before, "no new tally");
    eq(card.querySelector(".poll-foot").textContent.replace(/\s+/g, " ").trim(), "Closed · 3 voters");
    ok([...card.querySelectorAll("input")].every((i) => i.disabled), "a closed poll takes votes");
    ok(card.querySelectorAll("input")[1].checked, "the own vote is not shown");
    ok(!button(card, "Vote"), "Vote offered on a closed poll");
    ok(bubble(root, "a3".repeat(16)).textContent.includes("Voted in a poll"), "the vote shows as its body");
    checkScreen(root, "polls");
  });

  test("polls: a tally the engine refuses says so on the card", async () => {
    const { root } = await chat([msg(POLL, BOB, pollBody, 20)], () => { state.errors["poll.tally"] = "NO_POLL: unknown or invalid poll"; });
    const card = bubble(root, POLL);
    await until(() => card.querySelector(".poll-foot").textContent.includes("Unknown or invalid poll"));
    ok(card.querySelector(".poll-foot").textContent.includes("Unknown or invalid poll."), card.textContent);
  });

  // ---- view-once, locations, GIFs ----
  const VO = "b1".repeat(16), VOF = "b2".repeat(16), SEEN = "b3".repeat(16), LOC = "b4".repeat(16);
  test("view-once: a message opens once and is consumed on closing; an opened one offers nothing", async () => {
    const { root } = await chat([
      msg(VO, BOB, JSON.stringify({ t: "text", text: "the door code is 4711", vo: 1 }), 20),
      msg(SEEN, BOB, JSON.stringify({ t: "text", text: "old", vo: 1 }), 21),
    ], () => { state.answers["viewonce.state"] = (p) => ({ opened: p.id === SEEN }); });
    await until(() => bubble(root, SEEN).textContent.includes("Opened"));
    ok(!bubble(root, VO).textContent.includes("4711"), "the text shows before it is asked for");
    ok(!button(bubble(root, SEEN), "View once"), "an opened message offers viewing");
    eq(params("viewonce.state").map((p) => p.id).sort(), [VO, SEEN].sort());
    button(bubble(root, VO), "View once").click();
    await until(() => dialog());
    ok(dialog().textContent.includes("the door code is 4711"), dialog().textContent);
    checkScreen(root, "view-once message");
    eq(params("viewonce.consume"), [], "consumed before closing");
    button(dialog(), "Close").click();
    await until(() => params("viewonce.consume").length === 1);
    eq(params("viewonce.consume"), [{ conv: BOBCHAT, id: VO }]);
    await until(() => bubble(root, VO).textContent.includes("Opened"));
    ok(!button(bubble(root, VO), "View once"), "offered again");
  });

  test("view-once: a file is downloaded, shown once and its copy deleted with the message", async () => {
    const { root } = await chat([msg(VOF, BOB, JSON.stringify({ t: "file", name: "pic.png", size: 2048, manifest: "ee".repeat(40), vo: 1 }), 20)]);
    const card = bubble(root, VOF);
    ok(card.textContent.includes("View-once file: pic.png"), card.textContent);
    configure({ savePath: "/home/alice/Downloads/pic.png" });
    button(card, "Download").click();
    await until(() => params("file.download").length === 1);
    eq(params("file.download")[0], { manifest: "ee".repeat(40), dest: "/home/alice/Downloads/pic.png", from: [BOB], maxSize: 2048 });
    emit("engine", JSON.stringify({ type: "fileComplete", file: "fb".repeat(32) }));
    await until(() => button(card, "View once"));
    button(card, "View once").click();
    await until(() => dialog());
    eq(calls("preview_stage"), [{ path: "/home/alice/Downloads/pic.png", hash: "fb".repeat(32) }]);
    ok(dialog().querySelector("img[alt='View-once picture pic.png']"), "picture not shown");
    button(dialog(), "Close").click();
    await until(() => params("viewonce.consume").length === 1);
    eq(params("viewonce.consume")[0], { conv: BOBCHAT, id: VOF, path: "/home/alice/Downloads/pic.png" });
  });

  test("locations: coordinates with a map through the opener, and the live ones of a chat", async () => {
    const { root } = await chat([msg(LOC, BOB, JSON.stringify({ t: "loc", lat: 52.52, lon: 13.40495, acc: 8, label: "Station" }), 20)], () => {
      state.answers["location.live"] = () => [{ id: "t1", owner: BOB, lat: -33.9, lon: 151.2, acc: 20, until: Date.UTC(2026, 11, 26, 12), seq: 4 }];
    });
    const card = bubble(root, LOC);
    ok(card.textContent.includes("Location: Station") && card.textContent.includes("52.52000° N, 13.40495° E (±8 m)"), card.textContent);
    button(card, "Open map").click();
    await until(() => calls("plugin:opener|open_url").length === 1);
    eq(calls("plugin:opener|open_url"), [{ url: "https://www.openstreetmap.org/?mlat=52.52000&mlon=13.40495#map=16/52.52000/13.40495" }]);
    button(await moreMenu(root), "Live locations…").click();
    await until(() => dialog() && dialog().textContent.includes("Live locations"));
    eq(params("location.live"), [{ conv: BOBCHAT }]);
    ok(dialog().textContent.includes("Bob Marsh") && dialog().textContent.includes("33.90000° S, 151.20000° E (±20 m)"), dialog().textContent);
    checkScreen(root, "live locations");
    closeDialogs();
    state.answers["location.live"] = () => [];
    button(await moreMenu(root), "Live locations…").click();
    await until(() => dialog() && dialog().textContent.includes("Nobody shares"));
    closeDialogs();
  });

  test("files: a GIF says what it is; a download pauses and resumes; a sent file goes to helpers for an offline contact", async () => {
    const gif = "c1".repeat(16);
    const { root, app } = await chat([msg(gif, BOB, JSON.stringify({ t: "file", name: "cat.gif", size: 900, manifest: "9a".repeat(40) }), 20)]);
    app.store.fileStarted("f1".repeat(32), { name: "cat.gif", size: 900, dest: "/home/alice/Downloads/cat.gif", messageId: gif });
    await until(() => button(bubble(root, gif), "Pause"));
    button(bubble(root, gif), "Pause").click();
    await until(() => button(bubble(root, gif), "Resume"));
    eq(params("file.pause"), [{ file: "f1".repeat(32) }]);
    button(bubble(root, gif), "Resume").click();
    await until(() => button(bubble(root, gif), "Pause"));
    eq(params("file.download").pop(), { manifest: "9a".repeat(40), dest: "/home/alice/Downloads/cat.gif", from: [BOB], maxSize: 900 });
    emit("engine", JSON.stringify({ type: "fileComplete", file: "f1".repeat(32) }));
    await until(() => bubble(root, gif).textContent.includes("GIF 320 × 240, 12 frames"));
    eq(params("gif.info"), [{ path: "/home/alice/Downloads/cat.gif" }]);

    // Dave is offline: a file sent to him can be left with helpers.
    app.openConv({ conv: hex16("3"), peer: DAVE });
    await until(() => root.querySelector(".conv-title").textContent === "Dave Okafor");
    configure({ picked: ["/home/alice/plan.txt"] });
    root.querySelector('button[aria-label="Send a file"]').click();
    const deliver = () => root.querySelector('button[aria-label="Deliver plan.txt through helpers"]');
    await until(deliver);
    deliver().click();
    await until(() => dialog());
    // The GIF's thumbnail comes from the shell's asset: addresses, which this page's
    // policy refuses.
    violations.splice(0, violations.length, ...violations.filter((v) => !v.includes("asset")));
    checkScreen(root, "deliver through helpers");
    button(dialog(), "Deliver").click();
    await pause(20);
    eq(dialog().querySelector(".form-error").textContent, "Choose at least one contact.");
    dialog().querySelector(`#hold-${BOB}`).click();
    button(dialog(), "Deliver").click();
    await until(() => root.textContent.includes("Held for them by 1 helper"));
    eq(params("file.deliverOffline"), [{ file: "fa".repeat(32), recipient: DAVE, holders: [BOB] }]);
    ok(!deliver(), "offered again after the helpers took it");
  });

  // ---- notification levels ----
  test("notifications: a chat's level is kept, and decides through the engine's reading of the message", async () => {
    const { root, app } = await chat();
    const d = await moreMenu(root);
    d.querySelector("#notify-mentions").click();
    await until(() => params("meta.put").length === 1);
    eq(params("meta.put"), [{ key: "fe.notify." + BOBCHAT, value: "mentions" }]);
    closeDialogs();
    const id = "d1".repeat(16);
    for (const [level, answer, want] of [["mentions", "mention", true], ["mentions", "normal", false], ["off", "mention", true], ["off", "silent", false]]) {
      await app.more.setNotifyLevel(BOBCHAT, level);
      state.answers["notify.classify"] = () => ({ level: answer });
      eq(await app.more.shouldNotify(BOBCHAT, id), want, level + " " + answer);
      eq(params("notify.classify").pop(), { conv: BOBCHAT, id, muted: true, mentionNotify: level === "mentions" });
    }
    await app.more.setNotifyLevel(BOBCHAT, "all");
    eq(params("meta.put").pop(), { key: "fe.notify." + BOBCHAT, value: "" }, "the default is stored as nothing");
    const asked = params("notify.classify").length;
    eq(await app.more.shouldNotify(BOBCHAT, id), true);
    eq(params("notify.classify").length, asked, "every message asked about under the default");
    // A fresh start reads the stored level.
    app.more.notifyLevels.clear();
    state.meta["fe.notify." + BOBCHAT] = "off";
    eq(await app.more.notifyLevel(BOBCHAT), "off");
    state.meta["fe.notify." + BOBCHAT] = "loud";
    app.more.notifyLevels.clear();
    eq(await app.more.notifyLevel(BOBCHAT), "all", "an unknown stored level");
  });

  // ---- groups: policy, people, multi-use invites, lobby ----
  async function groupMore() {
    const { root, app } = await scene("group");
    installMore();
    await until(() => root.querySelector("button[data-more]"));
    return { root, app, menu: await moreMenu(root) };
  }

  test("group policy: the creator picks admins and rules; anyone else reads them; a refusal is shown", async () => {
    const { root, menu } = await groupMore();
    button(menu, "Group settings…").click();
    await until(() => dialog() && dialog().textContent.includes("Group settings"));
    eq(params("group.policy").pop(), { conv: GROUP });
    let d = dialog();
    d.querySelector(`#adm-${BOB}`).click();
    d.querySelector("#pol-send").click();
    button(d, "Save").click();
    await until(() => params("group.setPolicy").length === 1);
    eq(params("group.setPolicy")[0], { conv: GROUP, admins: [BOB], sendAdmins: true, infoAdmins: false, annAdmins: false });
    await until(() => !dialog());

    state.errors["group.setPolicy"] = "NOT_CREATOR: only the group creator can change admins and settings";
    button(await moreMenu(root), "Group settings…").click();
    await until(() => dialog() && dialog().textContent.includes("Group settings"));
    d = dialog();
    button(d, "Save").click();
    await until(() => d.querySelector(".form-error").textContent);
    eq(d.querySelector(".form-error").textContent, "Only the group creator can change admins and settings.");
    closeDialogs();

    state.answers["group.policy"] = () => ({ version: 3, creator: BOB, admins: [CAROL], sendAdmins: true, infoAdmins: false, annAdmins: true });
    button(await moreMenu(root), "Group settings…").click();
    await until(() => dialog() && dialog().textContent.includes("Group settings"));
    d = dialog();
    ok(d.textContent.includes("Only Bob Marsh, who created the group"), d.textContent);
    ok([...d.querySelectorAll("input")].every((i) => i.disabled), "a member may change the policy");
    ok(d.querySelector(`#adm-${CAROL}`).checked && d.querySelector("#pol-send").checked && d.querySelector("#pol-ann").checked, "policy not shown");
    ok(!d.querySelector(`#adm-${BOB}`), "the creator offered as an admin");
    ok(!button(d, "Save"), "Save offered to a member");
    checkScreen(root, "group policy");
    closeDialogs();
  });

  test("group policy: a member who is no admin of an admins-only group cannot write; an admin can", async () => {
    for (const [policy, closed] of [[{ creator: BOB, admins: [], sendAdmins: true, annAdmins: false }, true],
                                    [{ creator: BOB, admins: [], sendAdmins: false, annAdmins: true }, true],
                                    [{ creator: BOB, admins: [ME], sendAdmins: true, annAdmins: true }, false],
                                    [{ creator: ME, admins: [], sendAdmins: true, annAdmins: false }, false],
                                    [{ creator: BOB, admins: [], sendAdmins: false, annAdmins: false }, false]]) {
      const { root, app } = await scene("main");
      installMore();
      state.answers["group.policy"] = () => ({ version: 1, infoAdmins: false, ...policy });
      app.go("groups");
      app.openConv({ conv: GROUP, group: true });
      await until(() => params("group.policy").length === 1);
      await pause(30);
      const input = root.querySelector(".composer-input");
      eq([input.disabled, root.querySelector('button[aria-label="Send"]').disabled, input.placeholder.startsWith("Only the group's admins")],
         [closed, closed, closed], JSON.stringify(policy));
    }
  });

  test("groups: people are added from a picker by an invite in their chat; multi-use invites rotate and withdraw", async () => {
    const { root, menu } = await groupMore();
    button(menu, "Add people…").click();
    await until(() => dialog() && dialog().textContent.includes("Add people"));
    let d = dialog();
    checkScreen(root, "add people");
    eq([...d.querySelectorAll(".pick-list label")].map((l) => l.textContent), ["Dave Okafor"], "members or requests offered");
    d.querySelector(`#add-${DAVE}`).click();
    button(d, "Send invites").click();
    await until(() => params("send").length === 1);
    eq(params("invite.create").pop(), { chatId: GROUP });
    eq(params("send")[0], { conv: hex16("3"), body: "wexmor://i/" + "m".repeat(120), peer: DAVE });

    button(await moreMenu(root), "Multi-use invite…").click();
    await until(() => dialog() && dialog().textContent.includes("Multi-use invite"));
    d = dialog();
    d.querySelector("#mi-uses").value = "50";
    d.querySelector("#mi-approval").click();
    button(d, "Make the link").click();
    await until(() => d.textContent.includes("Up to 50 people"));
    eq(params("invite.create").pop(), { chatId: GROUP, kind: "group", maxUses: 50, approval: true });
    ok(d.textContent.includes("You approve each one"), d.textContent);
    button(d, "New link (old one stops)").click();
    await until(() => d.textContent.includes("r".repeat(120)));
    eq(params("invite.rotate"), [{ id: "9e".repeat(16) }]);
    button(d, "Withdraw").click();
    await until(() => d.textContent.includes("The invite was withdrawn."));
    eq(params("invite.revoke"), [{ id: "9e".repeat(16) }]);
    state.errors["invite.create"] = "BAD: maxUses must be 0 (off), 10, 50, 100 or 500";
    button(d, "Make the link").click();
    await until(() => d.querySelector(".form-error").textContent);
    eq(d.querySelector(".form-error").textContent, "MaxUses must be 0 (off), 10, 50, 100 or 500.");
    checkScreen(root, "multi-use invite");
    closeDialogs();
  });

  test("lobby: people waiting for this group are let in or turned away, once each", async () => {
    const { root } = await groupMore();
    closeDialogs();
    state.answers["invite.lobby"] = () => [{ identity: "e1".repeat(32), target: GROUP }, { identity: "e2".repeat(32), target: GROUP },
                                          { identity: "e3".repeat(32), target: "77".repeat(16) }];
    button(await moreMenu(root), "Waiting to join…").click();
    await until(() => dialog() && dialog().textContent.includes("Waiting to join"));
    const d = dialog();
    eq(d.querySelectorAll(".member").length, 2, "another group's joiner shown");
    d.querySelector(`button[aria-label="Let Member e1e1 e1e1 join"]`).click();
    await until(() => d.querySelectorAll(".member").length === 1);
    eq(params("invite.approve"), [{ identity: "e1".repeat(32) }]);
    state.answers["invite.deny"] = () => ({ ok: false });
    d.querySelector(`button[aria-label="Turn Member e2e2 e2e2 away"]`).click();
    await until(() => toasts().some((t) => t.includes("no longer waiting")));
    eq(params("invite.deny"), [{ identity: "e2".repeat(32) }]);
    await until(() => d.textContent.includes("Nobody is waiting."));
    checkScreen(root, "lobby");
    closeDialogs();
  });

  // ---- channels ----
  async function channels() {
    const { root, app } = await scene("main");
    installMore();
    app.go("channels");
    await until(() => params("channel.list").length >= 1);
    return { root, app };
  }

  test("channels: a new channel is made, shared with a contact, and a post is published and carried to its neighbours", async () => {
    const { root } = await channels();
    ok(root.textContent.includes("No channels yet"), "empty list not explained");
    button(root.querySelector(".pane"), "New channel").click();
    await until(() => dialog());
    button(dialog(), "Create channel").click();
    await pause(20);
    eq(dialog().querySelector(".form-error").textContent, "Give the channel a name.");
    dialog().querySelector("input").value = "Street news";
    button(dialog(), "Create channel").click();
    await until(() => root.querySelector(".detail .conv-title")?.textContent === "Street news");
    eq(params("channel.create"), [{ name: "Street news" }]);
    checkScreen(root, "channel");

    button(root.querySelector(".detail"), "Share…").click();
    await until(() => dialog());
    dialog().querySelector(`#share-${BOB}`).click();
    button(dialog(), "Share").click();
    await until(() => params("send").length === 1);
    eq(params("channel.neighbours").pop(), { id: "cc".repeat(16), peers: [BOB] });
    eq(params("send")[0], { conv: BOBCHAT, body: JSON.stringify({ t: "chinv", invite: "ab".repeat(40), name: "Street news" }), peer: BOB });

    const input = root.querySelector(".detail textarea");
    input.value = "The market opens at nine.";
    button(root.querySelector(".detail"), "Publish").click();
    await until(() => params("send").length === 2);
    eq(params("channel.publish"), [{ id: "cc".repeat(16), body: "The market opens at nine." }]);
    eq(params("send")[1], { conv: BOBCHAT, body: JSON.stringify({ t: "chpost", post: "fe".repeat(30) }), peer: BOB });
    await until(() => input.value === "");
    eq(input.value, "", "the published text stayed");

    state.errors["channel.publish"] = "NOT_ADMIN: only channel admins can post (or body too large)";
    input.value = "again";
    button(root.querySelector(".detail"), "Publish").click();
    await until(() => toasts().some((t) => t.startsWith("Only channel admins can post")));
    eq(input.value, "again", "a refused post lost its text");
  });

  test("channels: posts are read, one nobody can read says so, and a reader gets no composer", async () => {
    const { root, app } = await channels();
    state.channels.push({ id: "dd".repeat(16), name: "Town news", owner: BOB, admins: [], invite: "ab".repeat(40), subscribersKnown: 1 });
    state.posts = [{ author: BOB, body: "Second", id: "02".repeat(16), ts: 2000 }, { author: BOB, body: "First", id: "01".repeat(16), ts: 1000 },
                   { author: CAROL, body: null, id: "03".repeat(16), ts: 3000 }];
    await app.views.channels.refresh();
    root.querySelector('.pane button[aria-label="Town news, Reading"]').click();
    await until(() => root.querySelectorAll(".detail .post").length === 3);
    eq([...root.querySelectorAll(".detail .post .text, .detail .post .muted")].map((p) => p.textContent), ["First", "Second", "A post you cannot read."]);
    eq(params("channel.posts").pop(), { id: "dd".repeat(16) });
    ok(!root.querySelector(".detail textarea") && root.textContent.includes("Only the channel's admins can post."), "a reader may post");
    ok(!button(root.querySelector(".detail"), "Admins…"), "admins offered to a reader");
    button(root.querySelector(".detail"), "Catch up").click();
    await until(() => toasts().some((t) => t.includes("missing")));
    eq(params("channel.digest"), [{ id: "dd".repeat(16) }]);
    checkScreen(root, "channel reader");
    // The first post to come into an empty channel takes the place of the "no posts" line.
    const texts = () => [...root.querySelectorAll(".detail .posts li")].map((li) => li.textContent);
    const posts = state.posts;
    state.posts = [];
    await app.views.channels.refresh();
    await until(() => texts().join() === "No posts yet.");
    eq(texts(), ["No posts yet."]);
    state.posts = posts.slice(1, 2);
    await app.views.channels.refresh();
    await until(() => texts().length === 1 && texts()[0].startsWith("Bob Marsh"));
    eq(texts().map((t) => t.slice(0, 14)), ["Bob MarshFirst"]);
  });

  test("channels: carriage from contacts goes to the engine and on to the neighbours; strangers' carriage is dropped", async () => {
    const { app } = await channels();
    const post = JSON.stringify({ t: "chpost", post: "fe".repeat(30) });
    emit("engine", JSON.stringify({ type: "message", conv: BOBCHAT, from: BOB, id: "e5".repeat(16), body: post }));
    await until(() => params("send").length === 1);
    eq(params("channel.receive"), [{ post: "fe".repeat(30), from: BOB }]);
    eq(params("send"), [{ conv: hex16("3"), body: post, peer: DAVE }], "not passed on, or sent back to the sender");

    state.answers["channel.receive"] = () => ({ status: "duplicate" });
    emit("engine", JSON.stringify({ type: "message", conv: BOBCHAT, from: BOB, id: "e6".repeat(16), body: post }));
    await until(() => params("channel.receive").length === 2);
    await pause(30);
    eq(params("send").length, 1, "a post seen before was passed on");

    emit("engine", JSON.stringify({ type: "message", conv: "7".repeat(32), from: "99".repeat(32), id: "e7".repeat(16), body: post }));
    await pause(50);
    eq(params("channel.receive").length, 2, "a stranger's post reached the engine");

    emit("engine", JSON.stringify({ type: "message", conv: BOBCHAT, from: BOB, id: "e8".repeat(16), body: JSON.stringify({ t: "chdig", id: "dd".repeat(16), ids: ["01".repeat(16)] }) }));
    await until(() => params("send").length === 2);
    eq(params("channel.missing"), [{ id: "dd".repeat(16), ids: ["01".repeat(16)] }]);
    eq(params("send")[1], { conv: BOBCHAT, body: JSON.stringify({ t: "chpost", post: "ef".repeat(30) }), peer: BOB });

    emit("engine", JSON.stringify({ type: "message", conv: BOBCHAT, from: BOB, id: "e9".repeat(16), body: JSON.stringify({ t: "chadm", list: "ad".repeat(40) }) }));
    await until(() => params("channel.adminsUpdate").length === 1);
    eq(params("channel.adminsUpdate"), [{ list: "ad".repeat(40) }]);
    void app;
  });

  test("channels: an invite in a chat joins, tells the inviter and asks for the posts so far", async () => {
    const inv = "c7".repeat(16);
    const { root } = await chat([msg(inv, BOB, JSON.stringify({ t: "chinv", invite: "ab".repeat(40), name: "Town news" }), 20)]);
    const card = bubble(root, inv);
    ok(card.textContent.includes("Channel: Town news"), card.textContent);
    button(card, "Join channel").click();
    await until(() => params("send").length === 2);
    eq(params("channel.join"), [{ invite: "ab".repeat(40) }]);
    eq(params("send").map((p) => JSON.parse(p.body)), [{ t: "chsub", id: "dd".repeat(16) }, { t: "chdig", id: "dd".repeat(16), ids: [] }]);
    eq(params("channel.neighbours").pop(), { id: "dd".repeat(16), peers: [BOB] });
    await until(() => toasts().some((t) => t.includes("You joined the channel Town news")));
    state.errors["channel.join"] = "BAD_INVITE: not a channel invite";
    button(card, "Join channel").click();
    await until(() => toasts().some((t) => t === "Not a channel invite."));
  });

  test("communities: the channel's owner makes one and changes its groups; each version goes to its groups with the channel's invite", async () => {
    const { root } = await channels();
    const groupLink = (g) => "wexmor://i/" + "m".repeat(120) + "?g=" + g;
    state.answers["invite.create"] = (p) => ({ id: "9e".repeat(16), link: groupLink(p.chatId), code: "", expiresAt: 0, addrs: 1, multi: true, maxUses: 0, approval: false });
    button(root.querySelector(".pane"), "New channel").click();
    await until(() => dialog());
    dialog().querySelector("input").value = "Street news";
    button(dialog(), "Create channel").click();
    await until(() => button(root.querySelector(".detail"), "Communities…"));
    button(root.querySelector(".detail"), "Communities…").click();
    await until(() => dialog() && dialog().textContent.includes("None yet."));
    button(dialog(), "New community…").click();
    await until(() => dialog() && dialog().textContent.includes("New community"));
    let d = dialog();
    button(d, "Create").click();
    await pause(20);
    eq(d.querySelector(".form-error").textContent, "Give the community a name.");
    d.querySelector("input[type=text]").value = "Street";
    d.querySelector(`#cg-${GROUP}`).click();
    button(d, "Create").click();
    await until(() => params("send").length === 1);
    eq(params("community.create"), [{ name: "Street", groups: [GROUP], announce: "cc".repeat(16) }]);
    const gi = [{ g: GROUP, link: groupLink(GROUP), name: "Book club" }];
    eq(params("send")[0], { conv: GROUP, body: JSON.stringify({ t: "community", c: "c0".repeat(60), inv: "ab".repeat(40), gi }) });
    eq(params("invite.create"), [{ chatId: GROUP }]);
    eq(state.meta["fe.comm." + "c1".repeat(16)], "c0".repeat(60), "the record is not kept");
    eq(JSON.parse(state.meta["fe.cgi." + "c1".repeat(16)]), gi, "the group invites are not kept");

    await until(() => !dialog());
    button(root.querySelector(".detail"), "Communities…").click();
    await until(() => dialog() && dialog().textContent.includes("Street"));
    checkScreen(root, "communities");
    dialog().querySelector('button[aria-label="Change the groups of Street"]').click();
    await until(() => dialog() && dialog().textContent.includes("Groups of Street"));
    d = dialog();
    ok(d.querySelector(`#cg-${GROUP}`).checked, "the community's group is not ticked");
    button(d, "Save").click();
    await until(() => params("send").length === 2);
    eq(params("community.edit"), [{ community: "c0".repeat(60), groups: [GROUP] }]);
    eq(JSON.parse(params("send")[1].body).c, "c2".repeat(60));
    eq(state.meta["fe.comm." + "c1".repeat(16)], "c2".repeat(60));
    // A group whose policy keeps this device from inviting goes without an invite.
    state.errors["invite.create"] = "NOT_ALLOWED: cannot create this invite";
    button(root.querySelector(".detail"), "Communities…").click();
    await until(() => dialog() && dialog().querySelector('button[aria-label="Change the groups of Street"]'));
    dialog().querySelector('button[aria-label="Change the groups of Street"]').click();
    await until(() => dialog() && dialog().textContent.includes("Groups of Street"));
    button(dialog(), "Save").click();
    await until(() => params("send").length === 3);
    eq(JSON.parse(params("send")[2].body).gi, []);
  });

  test("communities: a member joins the community's other groups from the invites that came with it, and only those the record names", async () => {
    const rec = "c6".repeat(16), OLD = hex16("8"), OTHER = hex16("7"), STRAY = hex16("6");
    const link = (g, tag = "n") => "wexmor://i/" + tag.repeat(120) + "?g=" + g;
    const gi = [{ g: OLD, link: link(OLD), name: "Old project (theirs)" },
                { g: OTHER, link: link(STRAY, "p"), name: "Forged" },      // names another group than it claims
                { g: STRAY, link: link(STRAY), name: "Not in the record" },
                { g: OLD, link: link(OLD, "q"), name: "Second for one group" },
                { g: GROUP, link: "https://example.org/?g=" + GROUP }];    // no invite link at all
    const body = JSON.stringify({ t: "community", c: "c0".repeat(60), inv: "ab".repeat(40), gi });
    const { root, app } = await chat([msg(rec, BOB, body, 20)], () => {
      state.answers["community.check"] = () => ({ announce: "dd".repeat(16), groups: [GROUP, OLD, OTHER], id: "c1".repeat(16), name: "Street",
                                                  newer: true, owner: BOB, valid: true, version: 2 });
    });
    const card = bubble(root, rec);
    await until(() => button(card, "Groups…"));
    eq(JSON.parse(state.meta["fe.cgi." + "c1".repeat(16)]), [{ g: OLD, link: link(OLD), name: "Old project (theirs)" }, { g: STRAY, link: link(STRAY), name: "Not in the record" }]);
    const rows = () => [...dialog().querySelectorAll(".member")].map((li) => [li.querySelector(".item-title").textContent, !!li.querySelector("button")]);
    const want = [["Book club", false], ["Old project", true], ["Group 77777777", false]];
    button(card, "Groups…").click();
    await until(() => dialog() && dialog().textContent.includes("Groups of Street"));
    eq(rows(), want);
    ok(dialog().textContent.includes("You are in this group.") && dialog().textContent.includes("ask one of the group's members"), dialog().textContent);
    checkScreen(root, "community groups");
    dialog().querySelector('button[aria-label="Join Old project"]').click();
    await until(() => calls("engine_request").some((c) => c.method === "invite.redeem"));
    eq(params("invite.redeem"), [{ link: link(OLD) }]);
    await until(() => toasts().some((t) => t === "Joining the group Old project…"));
    closeDialogs();

    // The same from the Channels pane, with the invites kept here.
    state.meta["fe.comm." + "c1".repeat(16)] = "c0".repeat(60);
    app.go("channels");
    await until(() => button(root.querySelector(".pane"), "Communities"));
    button(root.querySelector(".pane"), "Communities").click();
    await until(() => dialog() && dialog().querySelector('button[aria-label="Groups of Street"]'));
    ok(dialog().textContent.includes("3 groups · by Bob Marsh"), dialog().textContent);
    dialog().querySelector('button[aria-label="Groups of Street"]').click();
    await until(() => dialog() && dialog().textContent.includes("Groups of Street"));
    eq(rows(), want);
    // A kept list that is no list shows the groups without invites.
    closeDialogs();
    state.meta["fe.cgi." + "c1".repeat(16)] = "{not json";
    button(root.querySelector(".pane"), "Communities").click();
    await until(() => dialog() && dialog().querySelector('button[aria-label="Groups of Street"]'));
    dialog().querySelector('button[aria-label="Groups of Street"]').click();
    await until(() => dialog() && dialog().textContent.includes("Groups of Street"));
    eq(rows(), [["Book club", false], ["Old project", false], ["Group 77777777", false]]);
  });

  test("communities: a record that arrives is checked, kept when newer, and its announcements followed only from its own channel", async () => {
    const rec = "c5".repeat(16);
    const body = JSON.stringify({ t: "community", c: "c0".repeat(60), inv: "ab".repeat(40) });
    const { root } = await chat([msg(rec, BOB, body, 20)], () => {
      state.answers["community.check"] = (p) => ({ announce: "dd".repeat(16), groups: [GROUP], id: "c1".repeat(16), name: "Street",
                                                   newer: p.current ? false : true, owner: BOB, valid: true, version: 2 });
    });
    const card = bubble(root, rec);
    await until(() => card.textContent.includes("Community: Street"));
    ok(card.textContent.includes("1 group · version 2 · by Bob Marsh"), card.textContent);
    eq(params("community.check"), [{ community: "c0".repeat(60) }]);
    eq(state.meta["fe.comm." + "c1".repeat(16)], "c0".repeat(60));
    button(card, "Follow announcements").click();
    await until(() => toasts().some((t) => t.includes("You follow the announcements of Street")));
    eq(params("channel.join"), [{ invite: "ab".repeat(40) }]);
    // An invite for another channel beside the record is said to be one.
    state.answers["channel.join"] = () => ({ id: "ee".repeat(16), name: "Other" });
    button(card, "Follow announcements").click();
    await until(() => toasts().some((t) => t === "That invite is not the community's announcement channel."));

    // Another version when this one is known: the engine compares them.
    const { root: r2 } = await chat([msg(rec, BOB, body, 20)], () => {
      state.meta["fe.comm." + "c1".repeat(16)] = "c9".repeat(60);
      state.answers["community.check"] = (p) => ({ announce: "dd".repeat(16), groups: [], id: "c1".repeat(16), name: "Street",
                                                   newer: !p.current, owner: BOB, valid: true, version: 1 });
    });
    const old = bubble(r2, rec);
    await until(() => old.textContent.includes("A newer version of this community is known here."));
    eq(params("community.check").pop(), { community: "c0".repeat(60), current: "c9".repeat(60) });
    ok(!button(old, "Follow announcements"), "an old version offers following");
    eq(state.meta["fe.comm." + "c1".repeat(16)], "c9".repeat(60), "an older version replaced the newer");

    const { root: r3 } = await chat([msg(rec, BOB, body, 20)], () => { state.errors["community.check"] = "FORGED: invalid community"; });
    await until(() => bubble(r3, rec).textContent.includes("Invalid community."));
  });

  // ---- privacy, history, vouches ----
  test("privacy: the switches show the engine's state and each change is asked for; a refused one springs back", async () => {
    const { root, app } = await scene("main");
    installMore();
    state.meta["fe.helpers"] = "1";
    app.go("privacy");
    await until(() => root.querySelector("#onion-seimbang")?.checked);
    ok(root.querySelector("#helpers").checked && root.querySelector("#anchor").checked && !root.querySelector("#ip-protect").checked, "switches not shown");
    checkScreen(root, "privacy");
    root.querySelector("#onion-maksimal").click();
    root.querySelector("#onion-relay").click();
    root.querySelector("#anchor").click();
    await until(() => params("meta.put").length === 1 && params("onion.set").length === 2);
    eq(params("onion.set"), [{ mode: "maksimal" }, { relay: true }]);
    eq(params("anchor.set"), [{ on: false }]);
    eq(params("meta.put"), [{ key: "fe.anchor", value: "0" }]);
    state.errors["protect.set"] = "ENGINE_BUSY: busy";
    root.querySelector("#ip-protect").click();
    await until(() => params("protect.set").length === 1);
    await until(() => !root.querySelector("#ip-protect").checked);
    eq(params("protect.set"), [{ on: true }]);
    ok(toasts().includes("Wexmor is still busy. Try again in a moment."), toasts().join("|"));
    // The two switches the engine forgets are put back at the next start.
    data.calls.length = 0;
    await app.more.reapplySwitches();
    eq([params("helpers.set"), params("anchor.set")], [[{ on: true }], [{ on: false }]]);
  });

  test("history: asking the own devices, and offering the history through Saved messages", async () => {
    const { root, app } = await scene("main");
    installMore();
    app.go("privacy");
    await until(() => button(root, "Ask my devices for history"));
    button(root, "Ask my devices for history").click();
    await until(() => root.textContent.includes("Asked 2 devices"));
    state.answers["history.request"] = () => ({ asked: 0 });
    button(root, "Ask my devices for history").click();
    await until(() => root.textContent.includes("None of your other devices is online now"));
    emit("engine", JSON.stringify({ type: "historySync", from: "f7".repeat(32), have: 3, total: 9, done: false, failed: false }));
    await until(() => root.textContent.includes("Receiving history from Member f7f7 f7f7: 3 of 9."));

    button(root, "Offer my history…").click();
    await pause(30);
    eq(params("history.offer"), [], "offered without a file chosen");
    configure({ savePath: "/home/alice/history.wxbk" });
    button(root, "Offer my history…").click();
    await until(() => params("send").length === 1);
    eq(params("history.offer"), [{ path: "/home/alice/history.wxbk" }]);
    eq(params("send")[0], { conv: hex16("5"), body: JSON.stringify({ t: "history", manifest: "4d".repeat(40), key: "6b".repeat(32), size: 9000 }) });
    await until(() => root.textContent.includes("Offered 42 messages"));
  });

  test("history: an offer from another own device downloads and imports; one from elsewhere offers nothing", async () => {
    const { root, app } = await scene("main");
    installMore();
    const other = "f7".repeat(32);
    const offer = JSON.stringify({ t: "history", manifest: "4d".repeat(40), key: "6b".repeat(32), size: 9000 });
    data.messages[hex16("5")] = [msg("f1".repeat(16), other, offer, 1), msg("f2".repeat(16), BOB, offer, 2)];
    app.openConv({ conv: hex16("5"), saved: true });
    await until(() => root.querySelectorAll(".history-card").length === 2);
    const [mine, foreign] = [bubble(root, "f1".repeat(16)), bubble(root, "f2".repeat(16))];
    ok(!button(foreign, "Download and import"), "a stranger's offer is offered");
    checkScreen(root, "history offers");
    configure({ savePath: "/home/alice/Downloads/h.wxbk" });
    button(mine, "Download and import").click();
    await until(() => params("file.download").length === 1);
    eq(params("file.download")[0], { manifest: "4d".repeat(40), dest: "/home/alice/Downloads/h.wxbk", from: [other], maxSize: 9000 });
    emit("engine", JSON.stringify({ type: "fileComplete", file: "fb".repeat(32) }));
    await until(() => mine.textContent.includes("Imported 42 messages in 3 chats."));
    eq(params("history.import"), [{ from: other, key: "6b".repeat(32), path: "/home/alice/Downloads/h.wxbk" }]);
  });

  test("vouches: one is made for a contact and sent to another; one that arrives is checked against its sender", async () => {
    const vouch = "c8".repeat(16);
    const { root, app } = await chat([msg(vouch, BOB, JSON.stringify({ t: "vouch", a: "0a".repeat(50) }), 20)]);
    await until(() => bubble(root, vouch).textContent.includes("Bob Marsh vouches for Carol Diaz"));
    eq(params("vouch.check"), [{ a: "0a".repeat(50), from: BOB, voucherVerified: true }]);
    ok(bubble(root, vouch).textContent.includes("counts for you"), bubble(root, vouch).textContent);
    app.go("privacy");
    await until(() => button(root, "Vouch…"));
    button(root, "Vouch…").click();
    await until(() => dialog());
    const d = dialog();
    checkScreen(root, "vouch");
    d.querySelector("#vouch-subject").value = DAVE;
    d.querySelector("#vouch-to").value = DAVE;
    button(d, "Send vouch").click();
    await pause(20);
    eq(d.querySelector(".form-error").textContent, "Choose two different contacts.");
    d.querySelector("#vouch-to").value = BOB;
    button(d, "Send vouch").click();
    await until(() => params("send").length === 1);
    eq(params("vouch.create"), [{ subject: DAVE }]);
    eq(params("send")[0], { conv: BOBCHAT, body: JSON.stringify({ t: "vouch", a: "0a".repeat(50) }), peer: BOB });
  });

  test("screen: the More menu of a chat and of a group, with names, contrast and focus", async () => {
    const { root } = await chat();
    const menu = await moreMenu(root);
    eq([...menu.querySelectorAll(".menu-list button")].map((b) => b.textContent), ["New poll…", "View-once message…", "View-once file…", "Live locations…"]);
    ok(menu.contains(document.activeElement), "focus did not move into the menu");
    checkScreen(root, "more menu");
    closeDialogs();
    const g = await groupMore();
    eq([...g.menu.querySelectorAll(".menu-list button")].map((b) => b.textContent),
       ["New poll…", "View-once message…", "View-once file…", "Live locations…", "Group settings…", "Add people…", "Multi-use invite…", "Waiting to join…"]);
    checkScreen(g.root, "group more menu");
    closeDialogs();
  });
}
