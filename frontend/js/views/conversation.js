// One conversation: its pages of history, the composer, files and typing marks.
import { h, fill, icon, clear, syncList, toast, openDialog, confirmDialog, timeText, shortId } from "../dom.js";
import { errorText, describeError } from "../errors.js";
import { parseBody, formatSize } from "../body.js";
import { findLinks } from "../links.js";
import { Store } from "../store.js";
import { assetUrl } from "../shell.js";
import { avatar, contactDialog } from "./contacts.js";
import { showInvite } from "./invite.js";
import { membersDialog } from "./groups.js";
import { richMessage, richUpdate, moreButton, readPolicy } from "./rich.js";
import { bodies } from "../rich.js";
import { sosOfBody } from "../mesh.js";
import { TalkPanel } from "./talk.js";

const STATE_TEXT = { queued: "Waiting to send", sent: "Sent", delivered: "Delivered", read: "Read",
                     failed: "Not delivered", unknown: "Delivery unknown" };
const STATE_TITLE = {
  failed: "Wexmor gave up sending this message. Send it again if it still matters.",
  unknown: "Wexmor has no record of sending this message, so it may not have arrived. Send it again if it matters.",
};
const MAX_READ = 200;  // read marks sent at once when coming back to a chat
const IMAGE = /\.(png|jpe?g|gif|webp|bmp)$/i;
const TEXT = /\.(txt|md|log|csv|json|xml|ini|cfg|conf|yaml|yml)$/i;

// "Today", "Yesterday", or the date in the user's own words.
export function dayText(d, now = new Date()) {
  const start = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((start(now) - start(d)) / 86400000);
  if (days === 0) return "Today";
  if (days === 1) return "Yesterday";
  return d.toLocaleDateString(undefined, { weekday: "long", year: "numeric", month: "long", day: "numeric" });
}

export class ConversationView {
  constructor(app, target) {
    this.app = app;
    this.target = target;
    this.conv = target.conv;
    this.lastRead = null;
    this.stick = true;  // keep the newest message in view
    this.title = h("h2", { class: "conv-title" });
    this.sub = h("p", { class: "conv-sub", "aria-live": "polite" });
    this.tools = h("div", { class: "row tight" });
    this.notice = h("div", { class: "conv-notice" });
    this.older = h("button", { class: "btn small older", type: "button", onclick: () => this.loadOlder() }, "Load older messages");
    this.list = h("ol", { class: "messages", "aria-label": "Messages" });
    this.scroller = h("div", { class: "scroller", tabindex: "0", "aria-label": "Message history" }, this.older, this.list);
    this.scroller.addEventListener("scroll", () => this.onScroll());
    this.typingLine = h("p", { class: "typing-line", "aria-live": "polite" });
    this.input = h("textarea", { class: "composer-input", rows: "1", placeholder: "Write a message",
                                 "aria-label": "Message", maxlength: "20000" });
    this.input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) { e.preventDefault(); this.sendText(); }
    });
    this.input.addEventListener("input", () => {
      this.grow();
      if (this.target.room) return;  // a room has no typing marks
      this.app.actions.typing(this.conv, this.input.value.length > 0);
      clearTimeout(this.idle);
      this.idle = setTimeout(() => this.app.actions.typing(this.conv, false), 5000);
    });
    this.attach = h("button", { class: "btn icon-only", type: "button", "aria-label": "Send a file", title: "Send a file",
                                onclick: () => this.sendFiles() }, icon("attach"));
    this.sendBtn = h("button", { class: "btn primary icon-only", type: "submit", "aria-label": "Send", title: "Send" }, icon("send"));
    // While nearby mode is on, a text can also go over the mesh; a room has only that way.
    this.nearbyBtn = h("button", { class: "btn small", type: "button", hidden: true, onclick: () => this.sendNearby() }, "Send nearby");
    this.composer = h("form", { class: "composer", onsubmit: (e) => { e.preventDefault(); this.target.room ? this.sendNearby() : this.sendText(); } },
      target.room ? null : moreButton(this), target.room ? null : this.attach, this.input, this.nearbyBtn, this.sendBtn);
    this.talkSlot = h("div", {});
    this.el = h("div", { class: "conversation" },
      h("header", { class: "conv-head" }, h("div", { class: "conv-id" }, this.avatarSlot = h("span"), h("div", {}, this.title, this.sub)), this.tools),
      this.talkSlot, this.notice, this.scroller, this.typingLine, this.composer);
    this.buildTools();
  }

  get contact() { return this.target.peer ? this.app.store.contacts.get(this.target.peer) : null; }
  get group() { return this.target.group ? this.app.store.groups.get(this.conv) : null; }

  buildTools() {
    const app = this.app;
    if (this.target.peer) {
      this.tools.append(h("button", { class: "btn small", type: "button", onclick: () => contactDialog(app, this.target.peer) },
        icon("info"), "Details"),
        h("button", { class: "btn small", type: "button", "data-call-start": "", onclick: () => app.calls.call(this.target.peer) }, "Call"),
        h("button", { class: "btn small", type: "button", "data-live-start": "", onclick: () => app.live.goLive() }, "Go live"));
    } else if (this.target.group) {
      this.tools.append(
        h("button", { class: "btn small", type: "button", onclick: () => membersDialog(app, this.conv) }, icon("group"), "Members"),
        h("button", { class: "btn small", type: "button", "data-member": "", onclick: () => showInvite(app, { chatId: this.conv }, {
          title: "Invite to the group",
          explain: "Whoever uses this link or code joins the group. Share it only with the people you mean.",
        }) }, icon("plus"), "Invite"),
        h("button", { class: "btn small", type: "button", "data-member": "", "data-call-start": "",
                      onclick: () => this.callGroup() }, "Call"),
        h("button", { class: "btn small", type: "button", "data-member": "", "data-live-start": "",
                      onclick: () => app.live.goLive() }, "Go live"),
        h("button", { class: "btn small", type: "button", "data-member": "", "aria-expanded": "false",
                      onclick: (e) => this.toggleTalk(e.currentTarget) }, "Push to talk"),
        h("button", { class: "btn small danger-text", type: "button", "data-member": "", onclick: () => this.leave() }, "Leave"));
    }
  }

  // Rings every other member of the group into one meeting.
  callGroup() {
    const g = this.group, me = this.app.store.info && this.app.store.info.identity;
    const others = g && Array.isArray(g.members) ? g.members.filter((m) => m !== me) : [];
    this.app.calls.call(others);
  }

  toggleTalk(button) {
    if (this.talk) { this.talk = null; fill(this.talkSlot); button.setAttribute("aria-expanded", "false"); return; }
    this.talk = new TalkPanel(this);
    fill(this.talkSlot, this.talk.el);
    button.setAttribute("aria-expanded", "true");
    this.talk.channel.focus();
  }

  async sendNearby() {
    const text = this.input.value;
    if (!text.trim() || this.readOnly) return;
    this.input.value = "";
    this.grow();
    this.stick = true;
    try { await this.app.offline.sendNearby(this.conv, text, this.target.peer); this.scrollToEnd(); }
    catch (err) { this.input.value = text; toast(errorText(err), "error"); }
  }

  async leave() {
    const g = this.group;
    const ok = await confirmDialog("Leave " + ((g && g.name) || "this group") + "?",
      "You stop receiving the group's messages. To come back you need a new invite.", "Leave group", { danger: true });
    if (!ok) return;
    try { await this.app.actions.groupLeave(this.conv); toast("You left the group."); }
    catch (err) { toast(errorText(err), "error"); }
  }

  async start() {
    this.app.offline.loadNearby(this.conv).then(() => this.update());
    if (!this.target.room) {
      try { await this.app.actions.openConv(this.conv); }
      catch (err) { toast(errorText(err), "error"); }
    }
    if (this.target.group) readPolicy(this);
    // Where the unread messages began when the chat was opened: the divider stays there.
    const c = this.app.store.conv(this.conv);
    const theirs = c.messages.filter((m) => !m.mine);
    if (c.unread > 0 && c.unread <= theirs.length) this.unreadFrom = theirs[theirs.length - c.unread].id;
    this.update();
    this.scrollToEnd();
    this.maybeRead();
    this.input.focus();
  }

  grow() {
    this.input.style.height = "auto";
    this.input.style.height = Math.min(this.input.scrollHeight, 160) + "px";
  }

  async sendText() {
    if (this.target.room) return this.sendNearby();
    const text = this.input.value;
    if (!text.trim() || this.readOnly) return;
    this.input.value = "";
    this.grow();
    this.stick = true;
    // Sent as a text body, which the engine's search indexes (a bare text it does not).
    try { await this.app.actions.send(this.conv, text, this.target.peer, bodies.text(text)); this.scrollToEnd(); }
    catch (err) { this.input.value = text; toast(errorText(err), "error"); }
  }

  async sendFiles() {
    try { await this.app.actions.sendFiles(this.conv, this.target.peer); this.stick = true; this.scrollToEnd(); }
    catch (err) { const t = errorText(err); if (t) toast(t, "error"); }
  }

  atBottom() {
    const s = this.scroller;
    return s.scrollHeight - s.scrollTop - s.clientHeight < 48;
  }

  scrollToEnd() { this.scroller.scrollTop = this.scroller.scrollHeight; }

  onScroll() {
    this.stick = this.atBottom();
    if (this.scroller.scrollTop < 80) this.loadOlder();
    this.maybeRead();
  }

  async loadOlder() {
    const before = this.scroller.scrollHeight, top = this.scroller.scrollTop;
    try {
      const got = await this.app.actions.loadOlder(this.conv);
      if (got) { this.update(); this.scroller.scrollTop = this.scroller.scrollHeight - before + top; }
    } catch (err) { toast(errorText(err), "error"); }
  }

  // Marks every unread message read once they are on screen in a focused window,
  // oldest first: each gets its own read mark at its sender, not only the newest.
  maybeRead() {
    const c = this.app.store.convs.get(this.conv);
    if (!c || !document.hasFocus() || document.visibilityState !== "visible" || !this.atBottom()) return;
    const theirs = c.messages.filter((m) => !m.mine);
    const newest = theirs[theirs.length - 1];
    if (!newest || newest.id === this.lastRead) return;
    const unread = Math.min(c.unread, MAX_READ);
    const ids = (unread > 0 ? theirs.slice(-unread) : [newest]).map((m) => m.id);
    this.lastRead = newest.id;
    this.app.actions.markRead(this.conv, ids).catch(() => { this.lastRead = null; });
  }

  updateTyping() {
    const who = this.app.store.typingIn(this.conv).map((id) => this.app.nameOf(id));
    this.typingLine.textContent = who.length === 0 ? "" : who.length === 1 ? `${who[0]} is typing…` : `${who.join(", ")} are typing…`;
  }

  update() {
    const s = this.app.store;
    const c = s.conv(this.conv);
    const contact = this.contact, group = this.group;
    const room = this.target.room;
    const name = room ? room.name : this.target.saved ? "Saved messages" : contact ? contact.name || "Unnamed" : group ? group.name || "Unnamed group" : "Chat";
    this.title.textContent = name;
    fill(this.avatarSlot, avatar(name, this.target.peer || this.conv));
    const nearbyOn = s.offline.on;
    this.sub.textContent = room ? (nearbyOn ? "Event room · nearby" : "Event room · switch nearby mode on to take part") :
      this.target.saved ? "Only on your devices" :
      contact ? (contact.online ? (contact.relayed ? "Online, through a relay" : "Online") : "Offline") +
                (contact.verified ? " · Verified" : "") :
      group ? (group.left ? "You are no longer in this group" : `${group.members.length} member${group.members.length === 1 ? "" : "s"}`) : "";
    this.readOnly = !!(group && group.left) || s.revoked || !!this.adminsOnly;
    // Someone who left or was removed can neither invite nor leave again.
    for (const b of this.tools.querySelectorAll("[data-member]")) b.hidden = !!(group && group.left);
    if (room) this.readOnly = !nearbyOn;
    this.input.disabled = this.attach.disabled = this.sendBtn.disabled = this.readOnly;
    this.nearbyBtn.hidden = !!room || this.target.saved || !nearbyOn || this.readOnly;
    if (this.talk) this.talk.update();
    this.renderNotice(contact);
    this.older.hidden = !(c.loaded && c.hasOlder);
    const wasBottom = this.stick;
    syncList(this.list, this.items(c), (x) => x.id,
      (x) => x.line ? this.createLine(x) : this.createMessage(x), (li, x) => { if (!x.line) this.updateMessage(li, x); });
    this.updateTyping();
    if (wasBottom) { this.scrollToEnd(); this.maybeRead(); }
  }

  // The messages with a line before each new day, before the first unread message and
  // for each "joined" or "left" of a group, in time order.
  items(c) {
    const out = [];
    const notes = [...(c.notes || [])];
    let day = null;
    const dayLine = (ts) => {
      const d = new Date(ts || Date.now());
      const key = d.toDateString();
      if (key !== day) { day = key; out.push({ line: "day", id: "day-" + key, text: dayText(d) }); }
    };
    const nearby = (c.nearby || []).map((m) => ({ ...m, id: "nb-" + m.id, nearby: true }));
    for (const m of c.messages) {
      while (notes.length && notes[0].ts <= (m.ts || 0)) { const n = notes.shift(); dayLine(n.ts); out.push(this.noteLine(n)); }
      while (nearby.length && nearby[0].ts <= (m.ts || 0)) { const n = nearby.shift(); dayLine(n.ts); out.push(n); }
      dayLine(m.ts);
      if (m.id === this.unreadFrom) out.push({ line: "unread", id: "unread", text: "Unread messages" });
      out.push(m);
    }
    for (const n of notes) { dayLine(n.ts); out.push(this.noteLine(n)); }
    for (const n of nearby) { dayLine(n.ts); out.push(n); }
    return out;
  }

  noteLine(n) {
    const me = this.app.store.info && this.app.store.info.identity;
    const who = n.who === me ? "You" : this.app.nameOf(n.who);
    return { line: "note", id: n.id, text: `${who} ${n.what}` };
  }

  createLine(x) {
    return h("li", { class: "line " + x.line, role: "separator", "aria-label": x.text }, h("span", {}, x.text));
  }

  renderNotice(contact) {
    const items = [];
    if (contact && contact.request)
      items.push(h("div", { class: "banner" }, `${contact.name || "Someone"} wants to connect with you.`,
        h("div", { class: "row tight" },
          h("button", { class: "btn small primary", type: "button", onclick: () => this.contactAct("contact.accept", "Contact accepted.") }, "Accept"),
          h("button", { class: "btn small", type: "button", onclick: () => this.contactAct("contact.block", "Blocked.") }, "Block"))));
    if (contact && contact.keyChanged)
      items.push(h("div", { class: "banner warn" }, `${contact.name}'s security key changed. Compare the safety code before trusting new messages.`,
        h("div", { class: "row tight" },
          h("button", { class: "btn small", type: "button", onclick: () => contactDialog(this.app, contact.identity) }, "Compare code"),
          h("button", { class: "btn small", type: "button", onclick: () => this.contactAct("contact.ackKey", "Acknowledged.") }, "Acknowledge"))));
    const key = items.map((i) => i.textContent).join("|");
    if (key !== this.noticeKey) { this.noticeKey = key; fill(this.notice, ...items); }
  }

  async contactAct(method, done) {
    try { await this.app.actions.contactDo(method, { identity: this.target.peer }); toast(done); }
    catch (err) { toast(errorText(err), "error"); }
  }

  createMessage(m) {
    const body = parseBody(m.body);
    const li = h("li", { class: "msg " + (m.mine ? "mine" : "theirs") + (m.nearby ? " nearby" : "") });
    const bubble = h("div", { class: "bubble" });
    if (!m.mine && (this.target.group || this.target.room)) bubble.append(h("p", { class: "author" }, this.app.nameOf(m.author)));
    const sos = m.nearby ? sosOfBody(m.body) : null;
    if (sos) {
      bubble.append(h("p", { class: "text strong" }, "SOS" + (sos.note ? ": " + sos.note : "")));
      if (sos.lat || sos.lon) bubble.append(h("p", { class: "small" }, `${sos.lat.toFixed(5)}, ${sos.lon.toFixed(5)}${sos.acc ? ` (within ${sos.acc} m)` : ""}`));
    }
    else if (m.nearby && body.kind !== "text") bubble.append(h("p", { class: "unsupported" }, "Unsupported message"));
    else if (body.kind === "text") bubble.append(this.textNode(body.text));
    else if (body.kind === "file") bubble.append(this.fileCard(m, body));
    else {
      const rich = richMessage(this, m);
      li._rich = !!rich;
      bubble.append(rich || h("p", { class: "unsupported" }, "Unsupported message"));
    }
    const meta = h("p", { class: "meta" }, h("time", { datetime: new Date(m.ts || Date.now()).toISOString() }, timeText(m.ts)));
    if (m.nearby) meta.append(h("span", { class: "nearby-mark" }, m.mine ? "Nearby" : `Nearby · ${m.hops} hop${m.hops === 1 ? "" : "s"}`));
    if (m.mine) meta.append(h("span", { class: "state" }));
    bubble.append(meta);
    li.append(bubble);
    return li;
  }

  updateMessage(li, m) {
    const st = li.querySelector(".state");
    if (st && m.nearby) {
      if (st.dataset.state !== m.state) { st.dataset.state = m.state || "sent"; st.textContent = m.state === "delivered" ? "Delivered" : "Sent"; }
      return;
    }
    if (st && st.dataset.state !== m.state) {
      st.dataset.state = m.state || "sent";
      // In a group the mark is the lowest member's: others may have the message.
      st.textContent = m.state === "failed" && this.target.group ? "Not delivered to everyone" : STATE_TEXT[m.state] || "Sent";
      if (STATE_TITLE[m.state]) st.title = STATE_TITLE[m.state]; else st.removeAttribute("title");
    }
    const card = li.querySelector(".file-card");
    if (card) this.updateFileCard(card, m);
    if (li._rich || card) richUpdate(this, li, m);
  }

  // Text with invite links offered as buttons; every piece is a text node.
  textNode(text) {
    const p = h("p", { class: "text" });
    for (const piece of findLinks(text)) {
      if (piece.text !== undefined) p.append(document.createTextNode(piece.text));
      else if (piece.kind === "web")
        p.append(h("button", { class: "link-btn", type: "button", title: "Open in the web browser",
          onclick: () => this.app.actions.openUrl(piece.link).catch((e) => toast(errorText(e), "error")) }, piece.link));
      else p.append(h("button", { class: "link-btn", type: "button", onclick: () => this.app.onLink(piece.link) },
        piece.kind === "live" ? "Live broadcast link" : "Invite link"));
    }
    return p;
  }

  fileCard(m, file) {
    const card = h("div", { class: "file-card" },
      h("div", { class: "file-row" }, icon("file"),
        h("div", { class: "file-info" }, h("p", { class: "file-name" }, file.name), h("p", { class: "muted small" }, formatSize(file.size)))),
      h("div", { class: "file-actions row tight" }));
    if (IMAGE.test(file.name)) card.insertBefore(h("img", { class: "thumb", alt: "Picture " + file.name, hidden: true }), card.lastChild);
    card._file = file;
    return card;
  }

  updateFileCard(card, m) {
    const s = this.app.store;
    const file = card._file;
    const t = s.fileFor(m.id);
    this.updateThumb(card, m, file, t);
    const key = t ? `${t.file}|${t.done}|${t.cancelled}|${Math.round(Store.fraction(t) * 100)}` : "none";
    if (card._key === key) return;
    const actions = card.querySelector(".file-actions");
    const hadFocus = actions.contains(document.activeElement) ? document.activeElement.textContent : null;
    card._key = key;
    clear(actions);
    card.querySelector(".progress")?.remove();
    if (!t || t.cancelled) {
      if (!m.mine) actions.append(h("button", { class: "btn small", type: "button", "aria-label": "Download " + file.name,
        onclick: () => this.download(m, file) }, icon("download"), "Download"));
      else actions.append(h("span", { class: "muted small" }, "Sent"));
    } else if (!t.done) {
      const pct = Math.round(Store.fraction(t) * 100);
      card.insertBefore(h("div", { class: "progress", role: "progressbar", "aria-label": "Download of " + file.name,
        "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(pct) },
        h("div", { class: "bar", style: `width:${pct}%` })), actions);
      actions.append(h("span", { class: "muted small" }, pct + "%"),
        h("button", { class: "btn small", type: "button", "aria-label": "Cancel download of " + file.name,
          onclick: () => this.app.actions.cancelDownload(t.file).catch((e) => toast(errorText(e), "error")) }, "Cancel"));
    } else {
      actions.append(h("button", { class: "btn small", type: "button", "aria-label": "Open " + file.name,
        onclick: () => this.open(t, file) }, "Open"),
        h("button", { class: "btn small", type: "button", "aria-label": "Show " + file.name + " in its folder",
          onclick: () => this.app.actions.showInFolder(t.dest).catch((e) => toast(errorText(e), "error")) }, "Show in folder"));
      if (IMAGE.test(file.name) || TEXT.test(file.name))
        actions.append(h("button", { class: "btn small", type: "button", "aria-label": "Preview " + file.name,
          onclick: () => this.preview(t, file) }, "Preview"));
    }
    if (hadFocus) [...actions.querySelectorAll("button")].find((b) => b.textContent === hadFocus)?.focus();
  }

  // A picture's thumbnail: from the own or downloaded file, else from a small copy
  // fetched into the cache on arrival; shown through the shell's preview staging.
  updateThumb(card, m, file, t) {
    const img = card.querySelector(".thumb");
    if (!img) return;
    const s = this.app.store;
    const small = s.fileFor("thumb:" + m.id);
    const src = t && t.done && !t.cancelled ? t : small && small.done ? small : null;
    if (!src) {
      if (!m.mine && !t && !small) this.app.actions.fetchThumb(m, file).catch(() => {});
      return;
    }
    if (card._thumbFrom === src.dest) return;
    card._thumbFrom = src.dest;
    this.app.actions.previewImage(src.dest, src.file)
      .then((staged) => { img.src = assetUrl(staged); img.hidden = false; })
      .catch(() => { card._thumbFrom = null; });
  }

  // A program is never opened from a chat; its folder is offered instead.
  async open(t, file) {
    try { await this.app.actions.openFile(t.dest); }
    catch (err) {
      const d = describeError(err);
      if (!d || d.code !== "PROGRAM_NOT_OPENED") { toast(errorText(err), "error"); return; }
      openDialog({
        title: file.name, body: h("p", {}, d.text),
        actions: [{ label: "Cancel" },
                  { label: "Show in folder", primary: true, run: () => this.app.actions.showInFolder(t.dest).catch((e) => toast(errorText(e), "error")) }],
      });
    }
  }

  async download(m, file) {
    try { await this.app.actions.download(m, file); }
    catch (err) { const t = errorText(err); if (t) toast(t, "error"); }
  }

  async preview(t, file) {
    try {
      let content;
      if (IMAGE.test(file.name)) {
        const staged = await this.app.actions.previewImage(t.dest, t.file);
        content = h("img", { class: "preview-image", src: assetUrl(staged), alt: "Preview of " + file.name });
      } else {
        const text = await this.app.actions.previewText(t.dest);
        content = h("pre", { class: "preview-text", tabindex: "0" }, text);
      }
      openDialog({ title: file.name, body: content, actions: [{ label: "Close", primary: true }] });
    } catch (err) { toast(errorText(err), "error"); }
  }
}
