// Search across chats: the engine answers where the hits are (chat, message, time);
// each result opens its chat at the message.
import { h, fill, openDialog, timeText } from "../dom.js";
import { errorText } from "../errors.js";
import { previewText } from "../body.js";

// Pages of older history a result may fetch to reach its message.
const REVEAL_PAGES = 30;
// Chats whose newest page is fetched to show the text of their hits.
const TEXT_CHATS = 8;

// Where a conversation lives: its screen and the target that opens it.
export function targetOf(app, conv) {
  const s = app.store;
  if (s.info && s.info.saved === conv) return { screen: "chats", target: { conv, saved: true }, name: "Saved messages" };
  if (s.groups.has(conv)) return { screen: "groups", target: { conv, group: true }, name: s.groups.get(conv).name || "Unnamed group" };
  for (const c of s.contacts.values())
    if (c.chatId === conv) return { screen: "chats", target: { conv, peer: c.identity }, name: c.name || "Unnamed" };
  return null;
}

function snippet(app, hit) {
  const m = app.store.convs.get(hit.conv)?.byId.get(hit.id);
  return m ? previewText(m.body) : "";
}

export function openSearch(app) {
  const input = h("input", { type: "search", id: "search-q", autocomplete: "off", spellcheck: "false", autofocus: true, maxlength: "200" });
  const status = h("p", { class: "muted small", role: "status" });
  const results = h("ul", { class: "list search-results", "aria-label": "Search results" });
  let asked = 0, timer = null;
  const run = async () => {
    const q = input.value.trim();
    const mine = ++asked;
    if (!q) { fill(results); status.textContent = ""; return; }
    let hits;
    try { hits = await app.more.search(q); }
    catch (err) { if (mine === asked) { fill(results); status.textContent = errorText(err); } return; }
    if (mine !== asked) return;
    hits = (Array.isArray(hits) ? hits : []).filter((x) => targetOf(app, x.conv));
    // The engine names hits only; their text comes from each chat's newest page.
    const chats = [...new Set(hits.map((x) => x.conv))].slice(0, TEXT_CHATS);
    await Promise.all(chats.map((c) => app.actions.openConv(c).catch(() => {})));
    if (mine !== asked) return;
    status.textContent = hits.length ? `${hits.length} message${hits.length === 1 ? "" : "s"} found` : "Nothing found.";
    fill(results, ...hits.map((x) => {
      const where = targetOf(app, x.conv);
      const text = snippet(app, x);
      return h("li", {}, h("button", { class: "list-item", type: "button", "data-hit": x.id,
        "aria-label": `${where.name}, ${timeText(x.ts)}${text ? ": " + text : ""}`,
        onclick: () => { d.close(); openHit(app, x); } },
        h("span", { class: "item-text" }, h("span", { class: "item-title" }, where.name, " · ", timeText(x.ts)),
          h("span", { class: "item-sub" }, text || "Open to read"))));
    }));
  };
  input.addEventListener("input", () => { clearTimeout(timer); timer = setTimeout(run, 250); });
  input.addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); clearTimeout(timer); run(); } });
  const d = openDialog({
    title: "Search messages",
    body: [h("div", { class: "field" }, h("label", { for: "search-q" }, "Words to find"), input), status, results],
    actions: [{ label: "Close", primary: true }],
  });
  return d;
}

// Opens the hit's chat and brings its message into view, paging back as needed.
export async function openHit(app, hit) {
  const where = targetOf(app, hit.conv);
  if (!where) return false;
  if (app.screen !== where.screen) app.go(where.screen);
  app.openConv(where.target);
  const view = app.conversation;
  if (!view) return false;
  const s = app.store;
  // The conversation's own start (focus on the composer, scroll to the end) goes first.
  await new Promise((r) => setTimeout(r, 0));
  for (const end = Date.now() + 5000; !s.conv(hit.conv).loaded && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
  // Pages come in through the store alone: the conversation is taken off the redraws
  // meanwhile and draws once, when the message is there, not once per page.
  if (!s.conv(hit.conv).byId.has(hit.id)) {
    app.conversation = null;
    try {
      for (let page = 0, turns = 0; !s.conv(hit.conv).byId.has(hit.id) && page < REVEAL_PAGES && turns < 4 * REVEAL_PAGES; turns++) {
        let more = false;
        try { more = await app.actions.loadOlder(hit.conv); } catch { break; }
        if (more) { page++; continue; }
        // Nothing came: the history ended, or the conversation's own fetch is running.
        if (!s.conv(hit.conv).hasOlder) break;
        await new Promise((r) => setTimeout(r, 20));
      }
    } finally {
      // Unless another chat was opened meanwhile.
      if (app.conversation === null && app.open && app.open.conv === hit.conv) app.conversation = view;
    }
  }
  if (app.conversation !== view) return false;
  view.update();
  const li = view.list.querySelector(`li[data-key="${hit.id}"]`);
  if (!li) return false;
  view.stick = false;
  for (const old of view.list.querySelectorAll(".msg.hit")) old.classList.remove("hit");
  li.classList.add("hit");
  li.tabIndex = -1;
  li.scrollIntoView({ block: "center" });
  li.focus();
  return true;
}
