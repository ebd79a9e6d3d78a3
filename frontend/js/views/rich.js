// Rich messages in a conversation (polls, view-once, locations, channel invites,
// communities, vouches, history offers), the extras on file cards (GIF facts, pause and
// resume, delivery through helpers), the conversation's "More" menu, and what a
// message that arrives sets going (channel carriage, the notification level).
import { h, fill, icon, toast, openDialog, timeText, shortId } from "../dom.js";
import { errorText } from "../errors.js";
import { assetUrl } from "../shell.js";
import { parseRich, viewOnceText, coordsText, mapUrl, CARRIAGE, CARRIAGE_TEXT } from "../rich.js";
import { NOTIFY_LEVELS } from "../actions_more.js";
import { PollCard, pollDialog } from "./polls.js";
import { field, errorLine } from "./widgets.js";
import { policyDialog, addPeopleDialog, multiInviteDialog, lobbyDialog } from "./lobby.js";
import { communityGroups } from "./channels.js";

const IMAGE = /\.(png|jpe?g|gif|webp|bmp)$/i;

// The node for a rich body, or null when the body is not one.
export function richMessage(view, m) {
  const r = parseRich(m.body);
  if (!r) return null;
  if (CARRIAGE.has(r.kind)) return h("p", { class: "carriage muted small" }, CARRIAGE_TEXT[r.kind]);
  switch (r.kind) {
    case "poll": { const card = new PollCard(view, m, r); card.el._poll = card; return card.el; }
    case "loc": return locationCard(view, r);
    case "viewonce": return viewOnceCard(view, m, r);
    case "chinv": return channelInviteCard(view, m, r);
    case "community": return communityCard(view, m, r);
    case "vouch": return vouchCard(view, m, r);
    case "history": return historyCard(view, m, r);
    default: return null;
  }
}

// Keeps rich cards current: polls re-tally when the conversation grows, a view-once
// file and a history offer follow their download.
export function richUpdate(view, li, m) {
  const c = view.app.store.conv(view.conv);
  const poll = li.querySelector(".poll-card");
  if (poll && poll._poll) poll._poll.update(c.messages.length);
  const card = li.querySelector("[data-follow]");
  if (card && card._follow) card._follow(view.app.store.fileFor(m.id));
  const fc = li.querySelector(".file-card");
  if (fc) fileExtras(view, fc, m);
}

function locationCard(view, r) {
  const url = mapUrl(r.lat, r.lon);
  return h("div", { class: "loc-card" },
    h("p", { class: "strong" }, r.live ? "Live location" : "Location", r.label ? ": " + r.label : ""),
    h("p", { class: "mono small" }, coordsText(r.lat, r.lon), r.acc ? ` (±${Math.round(r.acc)} m)` : ""),
    h("button", { class: "btn small", type: "button", "aria-label": "Open this location in a map",
      onclick: () => view.app.more.openMap(url).catch((e) => toast(errorText(e), "error")) }, "Open map"));
}

function viewOnceCard(view, m, r) {
  const what = r.text ? "View-once message" : "View-once file: " + r.name;
  const state = h("p", { class: "muted small" });
  const actions = h("div", { class: "row tight" });
  const card = h("div", { class: "viewonce-card", "data-follow": "" }, h("p", { class: "strong" }, what), state, actions);
  const more = view.app.more;
  const opened = () => { fill(state, "Opened"); fill(actions); };
  if (m.mine) { fill(state, "Sent. It can be opened once."); return card; }
  more.viewOnceOpened(m.id).then((o) => { if (o) opened(); }, () => {});
  const consume = async (path) => {
    try { await more.consumeViewOnce(view.conv, m.id, path); } catch (err) { toast(errorText(err), "error"); }
    opened();
  };
  if (r.text) {
    fill(actions, h("button", { class: "btn small", type: "button", onclick: () => {
      openDialog({ title: "View-once message",
        body: [h("p", { class: "muted small" }, "This message is gone once you close this window."),
               h("p", { class: "text viewonce-text" }, viewOnceText(m.body))],
        actions: [{ label: "Close", primary: true }], onClose: () => consume(null) });
    } }, "View once"));
    return card;
  }
  fill(state, "Download it to open it once; the downloaded copy is deleted afterwards.");
  fill(actions, h("button", { class: "btn small", type: "button", onclick: async () => {
    try { await view.app.actions.download(m, { name: r.name, size: r.size, manifest: r.manifest }); }
    catch (err) { const t = errorText(err); if (t) toast(t, "error"); }
  } }, "Download"));
  card._follow = (t) => {
    if (!t || !t.done || card._shown) return;
    card._shown = true;
    fill(state, "Downloaded. It is deleted when you close the viewer.");
    fill(actions, h("button", { class: "btn small", type: "button", onclick: () => showViewOnceFile(view, r, t, consume) }, "View once"));
  };
  return card;
}

async function showViewOnceFile(view, r, t, consume) {
  try {
    let content;
    if (IMAGE.test(r.name)) {
      const staged = await view.app.actions.previewImage(t.dest, t.file);
      content = h("img", { class: "preview-image", src: assetUrl(staged), alt: "View-once picture " + r.name });
    } else {
      await view.app.actions.openFile(t.dest);
      content = h("p", {}, "The file was opened in its application. Close this window when you are done.");
    }
    openDialog({ title: r.name, body: content, actions: [{ label: "Close", primary: true }], onClose: () => consume(t.dest) });
  } catch (err) { toast(errorText(err), "error"); }
}

function channelInviteCard(view, m, r) {
  const actions = h("div", { class: "row tight" });
  if (!m.mine) actions.append(h("button", { class: "btn small", type: "button", onclick: async () => {
    try {
      const a = await view.app.more.joinFrom(r.invite, m.author);
      toast(`You joined the channel ${a.name || r.name || ""}.`);
      view.app.views.channels && view.app.views.channels.refresh();
    } catch (err) { toast(errorText(err), "error"); }
  } }, "Join channel"));
  return h("div", { class: "channel-card" }, h("p", { class: "strong" }, "Channel: " + (r.name || "Unnamed channel")),
    h("p", { class: "muted small" }, m.mine ? "You shared this channel." : "An invite to read this channel."), actions);
}

function communityCard(view, m, r) {
  const app = view.app;
  const card = h("div", { class: "channel-card" }, h("p", { class: "strong" }, "Community"), h("p", { class: "muted small" }, "Checking…"));
  app.more.checkCommunity(r.community, r.groupInvites).then((c) => {
    const follow = r.invite && !m.mine && c.newer ? h("button", { class: "btn small", type: "button", onclick: async () => {
      try {
        const a = await app.more.joinFrom(r.invite, m.author);
        // The invite travels beside the signed record: it must be the record's channel.
        toast(a.id === c.announce ? `You follow the announcements of ${c.name}.`
                                  : "That invite is not the community's announcement channel.", a.id === c.announce ? "info" : "error");
        app.views.channels && app.views.channels.refresh();
      } catch (err) { toast(errorText(err), "error"); }
    } }, "Follow announcements") : null;
    fill(card, h("p", { class: "strong" }, "Community: " + c.name),
      h("p", { class: "muted small" }, `${c.groups.length} group${c.groups.length === 1 ? "" : "s"} · version ${c.version} · by ${app.nameOf(c.owner)}`),
      !c.newer ? h("p", { class: "muted small" }, "A newer version of this community is known here.") : null,
      h("div", { class: "row tight" }, follow, c.groups.length ? h("button", { class: "btn small", type: "button",
        "aria-label": "Groups of " + c.name, onclick: () => communityGroups(app, c, r.groupInvites) }, "Groups…") : null));
  }, (err) => fill(card, h("p", { class: "strong" }, "Community"), h("p", { class: "muted small" }, errorText(err))));
  return card;
}

function vouchCard(view, m, r) {
  const card = h("div", { class: "vouch-card" }, h("p", { class: "strong" }, "Vouch"), h("p", { class: "muted small" }, "Checking…"));
  view.app.more.checkVouch(r.attestation, m.author).then((v) => {
    fill(card, h("p", { class: "strong" }, `${view.app.nameOf(v.voucher)} vouches for ${view.app.nameOf(v.subject)}`),
      h("p", { class: "muted small" }, v.counts ? "This vouch counts for you: it comes from someone you verified."
                                                 : "This vouch does not count for you on its own: verify the voucher first."));
  }, (err) => fill(card, h("p", { class: "strong" }, "Vouch"), h("p", { class: "muted small" }, errorText(err))));
  return card;
}

function historyCard(view, m, r) {
  const s = view.app.store;
  const fromOther = s.isOwn(m.author) && !(s.info && m.author === s.info.identity);
  const state = h("p", { class: "muted small" }, fromOther ? "From your other device." : "Offered to your other devices.");
  const actions = h("div", { class: "row tight" });
  const card = h("div", { class: "history-card", "data-follow": "" }, h("p", { class: "strong" }, "Message history"), state, actions);
  if (!fromOther) return card;
  actions.append(h("button", { class: "btn small", type: "button", onclick: async () => {
    try { await view.app.more.downloadHistory(m, r); } catch (err) { const t = errorText(err); if (t) toast(t, "error"); }
  } }, "Download and import"));
  card._follow = async (t) => {
    if (!t || !t.done || card._imported) return;
    card._imported = true;
    fill(actions);
    try {
      const a = await view.app.more.importHistory(m.author, r.key, t.dest);
      fill(state, `Imported ${a.messages} messages in ${a.chats} chats.`);
      view.app.actions.refreshAll().catch(() => {});
    } catch (err) { fill(state, errorText(err)); }
  };
  return card;
}

// ---- file card extras ----
function fileExtras(view, card, m) {
  const app = view.app, t = app.store.fileFor(m.id), file = card._file;
  if (!file) return;
  let extra = card.querySelector(".file-extra");
  if (!extra) { extra = h("div", { class: "file-extra row tight" }); card.append(extra); }
  const contact = view.contact;
  const key = !t ? "none" : `${t.done}|${t.cancelled}|${!!t.paused}|${!!t.offered}|${contact ? contact.online : ""}`;
  if (extra._key === key) return;
  extra._key = key;
  fill(extra);
  if (!t || t.cancelled) return;
  if (t.done && /\.gif$/i.test(file.name) && !t.sent) {
    app.more.gifInfo(t.dest).then((g) => {
      if (g && g.gif) extra.prepend(h("span", { class: "muted small" }, `GIF ${g.w} × ${g.h}, ${g.frames} frame${g.frames === 1 ? "" : "s"}${g.autoplay ? "" : ", plays on request"}`));
    }, () => {});
  }
  if (!t.done && !t.sent) {
    const pause = async () => {
      try {
        if (t.paused) await app.more.resumeDownload(t, file.manifest, [m.author]);
        else await app.more.pauseDownload(t.file);
        t.paused = !t.paused;
        fileExtras(view, card, m);
      } catch (err) { toast(errorText(err), "error"); }
    };
    extra.append(h("button", { class: "btn small", type: "button", "aria-label": (t.paused ? "Resume download of " : "Pause download of ") + file.name,
      onclick: pause }, t.paused ? "Resume" : "Pause"));
  }
  if (t.sent && contact && !contact.online && !t.offered)
    extra.append(h("button", { class: "btn small", type: "button", "aria-label": "Deliver " + file.name + " through helpers",
      onclick: () => deliverDialog(view, t, card, m) }, "Deliver while they are offline…"));
  if (t.offered) extra.append(h("span", { class: "muted small" }, `Held for them by ${t.offered} helper${t.offered === 1 ? "" : "s"}`));
}

function deliverDialog(view, t, card, m) {
  const app = view.app, recipient = view.target.peer;
  const helpers = [...app.store.contacts.values()].filter((c) => c.identity !== recipient && !c.request && !c.blocked && !c.revoked);
  const boxes = helpers.map((c) => h("input", { type: "checkbox", value: c.identity, id: "hold-" + c.identity }));
  const err = errorLine();
  openDialog({
    title: "Deliver while they are offline",
    body: [h("p", {}, "Contacts you choose keep an encrypted copy for a while and hand it over when the recipient comes online. They cannot read it."),
           helpers.length ? h("ul", { class: "pick-list" }, helpers.map((c, i) => h("li", { class: "check" }, boxes[i],
             h("label", { for: boxes[i].id }, c.name || shortId(c.identity))))) : h("p", { class: "muted" }, "You have no other contacts to hold it."),
           err],
    actions: [{ label: "Cancel" }, { label: "Deliver", primary: true, run: async () => {
      const holders = boxes.filter((b) => b.checked).map((b) => b.value);
      if (!holders.length) { err.textContent = "Choose at least one contact."; return true; }
      try {
        const a = await app.more.deliverOffline(t.file, recipient, holders);
        t.offered = (a.holders || []).length;
        if (!t.offered) { err.textContent = "None of them could take it now. Try again when they are online."; return true; }
        fileExtras(view, card, m);
      } catch (x) { err.textContent = errorText(x); return true; }
    } }],
  });
}

// A group whose policy lets only admins send closes the composer to other members
// (in announcement mode they could only react, which this window does not offer).
export async function readPolicy(view) {
  let p;
  try { p = await view.app.more.policy(view.conv); } catch { return; }
  const me = view.app.store.info && view.app.store.info.identity;
  const admin = p.creator === me || (p.admins || []).includes(me);
  view.adminsOnly = !admin && (p.sendAdmins || p.annAdmins);
  view.input.placeholder = view.adminsOnly ? "Only the group's admins can send messages here" : "Write a message";
  view.update();
}

// ---- the conversation's "More" menu ----
export function moreButton(view) {
  return h("button", { class: "btn icon-only more-btn", type: "button", "data-more": "", "aria-label": "More: polls, view-once, locations, notifications",
                       title: "Polls, view-once, locations, notifications", onclick: () => moreDialog(view) }, icon("plus"));
}

async function moreDialog(view) {
  const app = view.app, conv = view.conv, peer = view.target.peer, group = !!view.target.group;
  const writable = !view.readOnly;
  let level = "all";
  try { level = await app.more.notifyLevel(conv); } catch { /* the default stands */ }
  const levels = h("div", { class: "radio-list", role: "radiogroup", "aria-label": "Notifications for this chat" },
    NOTIFY_LEVELS.map((l) => {
      const id = "notify-" + l;
      const input = h("input", { type: "radio", name: "notify-level", id, value: l, checked: l === level });
      input.addEventListener("change", async () => {
        try { await app.more.setNotifyLevel(conv, l); toast("Notifications changed."); }
        catch (err) { toast(errorText(err), "error"); }
      });
      return h("div", { class: "check" }, input, h("label", { for: id },
        { all: "Every message", mentions: "Only when I am mentioned", off: "Off" }[l]));
    }));
  const item = (label, run) => h("button", { class: "btn", type: "button", onclick: () => { d.close(); run(); } }, label);
  const items = [];
  if (writable) items.push(
    item("New poll…", () => pollDialog(app, conv, peer)),
    item("View-once message…", () => viewOnceTextDialog(view)),
    item("View-once file…", async () => {
      try { if (await app.more.sendViewOnceFile(conv, peer)) view.stick = true; }
      catch (err) { const t = errorText(err); if (t) toast(t, "error"); }
    }));
  items.push(item("Live locations…", () => liveLocationsDialog(view)));
  if (group && writable) items.push(
    item("Group settings…", () => policyDialog(app, conv)),
    item("Add people…", () => addPeopleDialog(app, conv)),
    item("Multi-use invite…", () => multiInviteDialog(app, conv)),
    item("Waiting to join…", () => lobbyDialog(app, conv)));
  const d = openDialog({
    title: "More for this chat",
    body: [h("div", { class: "menu-list" }, items), h("h3", {}, "Notifications"), levels],
    actions: [{ label: "Close", primary: true }],
  });
}

function viewOnceTextDialog(view) {
  const text = h("textarea", { rows: "3", maxlength: "4000", autofocus: true });
  const err = errorLine();
  openDialog({
    title: "View-once message",
    body: [h("p", { class: "muted" }, "The other side can open it once; then it is gone from their device."), field("Message", text), err],
    actions: [{ label: "Cancel" }, { label: "Send", primary: true, run: async () => {
      if (!text.value.trim()) { err.textContent = "Write a message first."; return true; }
      try { await view.app.more.sendViewOnceText(view.conv, text.value, view.target.peer); view.stick = true; }
      catch (x) { err.textContent = errorText(x); return true; }
    } }],
  });
}

async function liveLocationsDialog(view) {
  const app = view.app;
  let tracks;
  try { tracks = await app.more.liveLocations(view.conv); }
  catch (err) { toast(errorText(err), "error"); return; }
  const list = (Array.isArray(tracks) ? tracks : []).map((t) => h("li", { class: "member" },
    h("span", { class: "item-text" }, h("span", { class: "item-title" }, app.nameOf(t.owner)),
      h("span", { class: "item-sub mono" }, `${coordsText(t.lat, t.lon)} (±${Math.round(t.acc)} m) · until ${timeText(t.until)}`)),
    h("button", { class: "btn small", type: "button", "aria-label": "Open the location of " + app.nameOf(t.owner) + " in a map",
      onclick: () => app.more.openMap(mapUrl(t.lat, t.lon)).catch((e) => toast(errorText(e), "error")) }, "Open map")));
  openDialog({
    title: "Live locations",
    body: list.length ? h("ul", { class: "member-list" }, list) : h("p", { class: "muted" }, "Nobody shares a live location in this chat now."),
    actions: [{ label: "Close", primary: true }],
  });
}

// ---- arriving messages ----
// A message event from someone else: carriage goes to the engine, and the answer says
// whether it deserves a notification (carriage never does; the chat's level decides).
export async function incoming(app, ev) {
  const r = parseRich(ev.body);
  if (r && CARRIAGE.has(r.kind)) {
    if (r.kind.startsWith("ch")) {
      try {
        const changed = await app.more.carry(ev.from, r);
        if (changed && app.views.channels) app.views.channels.refresh();
      } catch { /* a refused carriage changes nothing */ }
    }
    return false;
  }
  try { return await app.more.shouldNotify(ev.conv, ev.id); } catch { return true; }
}
