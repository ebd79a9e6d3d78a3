// The further screens over both fakes, for screenshots: demo_more.html#<scene>, one of
// "channels", "privacy", "poll" (a chat with a poll, a location and a view-once message).
import { runScene } from "./scenes.js";
import { installMore, state } from "./fake_more.js";
import { data, ids } from "./fake_shell.js";

const scene = location.hash.slice(1) || "poll";
const root = document.getElementById("app");
const app = await runScene("main", root);
installMore();
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
if (scene === "channels") {
  state.channels.push({ id: "dd".repeat(16), name: "Town news", owner: ids.BOB, admins: [ids.ME], invite: "ab".repeat(40), subscribersKnown: 4 });
  state.posts = [{ author: ids.BOB, body: "The market opens at nine on Saturday.", id: "01".repeat(16), ts: Date.UTC(2026, 11, 26, 8) },
                 { author: ids.ME, body: "Road works on the bridge until Friday.", id: "02".repeat(16), ts: Date.UTC(2026, 11, 26, 9) }];
  app.go("channels");
  await wait(50);
  app.views.channels.open("dd".repeat(16));
}
if (scene === "privacy") app.go("privacy");
if (scene === "poll") {
  state.answers["poll.tally"] = () => ({ counts: [2, 1, 0], voters: [[ids.BOB, ids.CAROL], [ids.ME], []], total: 3, closed: false });
  const chat = ids.hex16("1"), ts = Date.UTC(2026, 11, 26, 11);
  data.messages[chat] = [
    { id: "a1".repeat(16), author: ids.BOB, mine: false, lamport: 1, ts, state: "",
      body: JSON.stringify({ t: "poll", q: "Which day for the trip?", o: ["Saturday", "Sunday", "Next week"], m: false }) },
    { id: "a2".repeat(16), author: ids.BOB, mine: false, lamport: 2, ts, state: "", body: JSON.stringify({ t: "loc", lat: 52.52, lon: 13.40495, acc: 8, label: "Meeting point" }) },
    { id: "a3".repeat(16), author: ids.BOB, mine: false, lamport: 3, ts, state: "", body: JSON.stringify({ t: "text", text: "secret", vo: 1 }) },
    { id: "a4".repeat(16), author: ids.ME, mine: true, lamport: 4, ts, state: "read", body: JSON.stringify({ t: "vote", poll: "a1".repeat(16), c: [1] }) },
  ];
  app.openConv({ conv: chat, peer: ids.BOB });
}
await wait(150);
document.body.dataset.ready = "1";
