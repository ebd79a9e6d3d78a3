// The application: start-up, the main layout, events from the shell, window life
// and links. Screens live in views/; engine work in actions.js.
import * as shell from "./shell.js";
import { Store } from "./store.js";
import { Actions } from "./actions.js";
import { describeError, errorText } from "./errors.js";
import { classifyLink } from "./links.js";
import { previewText } from "./body.js";
import { h, fill, clear, icon, toast, confirmDialog, openDialog, shortId } from "./dom.js";
import { startScreen, firstStartScreen } from "./views/start.js";
import { ContactsView } from "./views/contacts.js";
import { GroupsView } from "./views/groups.js";
import { DevicesView, takeDeviceName } from "./views/devices.js";
import { SettingsView } from "./views/settings.js";
import { ConversationView } from "./views/conversation.js";
import { MoreActions } from "./actions_more.js";
import { ChannelsView } from "./views/channels.js";
import { PrivacyView } from "./views/privacy.js";
import { openSearch } from "./views/search.js";
import { incoming } from "./views/rich.js";
import { OfflineActions } from "./offline.js";
import { PttSession } from "./ptt.js";
import { NearbyView, sosText } from "./views/nearby.js";
import { formatSize } from "./body.js";
import { CallView } from "./views/call_view.js";
import { LiveDesk } from "./views/call_live.js";

const OPEN_KEY = "wexmor.open";
const HEX = /^[0-9a-f]+$/;
// The open chat is kept in the page's own storage, which account removal clears.
function rememberOpen(t) {
  try {
    if (!t) localStorage.removeItem(OPEN_KEY);
    else localStorage.setItem(OPEN_KEY, JSON.stringify({ conv: t.conv, peer: t.peer, group: !!t.group, saved: !!t.saved }));
  } catch { /* no storage: nothing reopens */ }
}
function lastOpen() {
  try {
    const t = JSON.parse(localStorage.getItem(OPEN_KEY) || "null");
    if (!t || typeof t.conv !== "string" || !HEX.test(t.conv) || (t.peer !== undefined && !HEX.test(String(t.peer)))) return null;
    return { conv: t.conv, ...(t.peer ? { peer: t.peer } : {}), ...(t.group ? { group: true } : {}), ...(t.saved ? { saved: true } : {}) };
  } catch { return null; }
}

// A start that has not answered after this long says what it waits for.
export const START_WAIT_MS = 20000;

export class App {
  constructor(root, { startWaitMs = START_WAIT_MS } = {}) {
    this.root = root;
    this.startWaitMs = startWaitMs;
    this.bootAttempt = 0;
    this.startPhase = null;  // "keyring" | "engine", as the shell reports it
    this.startWaiting = false;
    this.store = new Store();
    this.actions = new Actions(this.store);
    this.more = new MoreActions(this.actions, this.store);
    this.offline = new OfflineActions(this.actions, this.store);
    this.offline.onAsk = (d) => this.askDrop(d);
    this.ptt = new PttSession(this.actions, this.store);
    this.ptt.nameOf = (id) => this.nameOf(id);
    this.calls = new CallView(this);
    this.live = new LiveDesk(this);
    this.screen = "chats";
    this.open = null;  // {conv, peer?, group?}
    this.views = {};
    this.mainBuilt = false;
  }

  async start() {
    shell.listen("engine", (payload) => this.onEngineEvent(payload));
    shell.listen("deep-link", (url) => this.onLink(String(url)));
    shell.listen("close-requested", (quit) => this.onCloseRequested(quit === true));
    shell.listen("start-phase", (phase) => {
      this.startPhase = phase;
      if (this.startWaiting) this.showStartWait(this.bootAttempt);
    });
    window.addEventListener("focus", () => this.conversation && this.conversation.maybeRead());
    // Carrying for others follows the duty plan, which asks whether the page is in view.
    document.addEventListener("visibilitychange", () => this.offline.applyDuty().catch(() => {}));
    this.store.subscribe(() => this.update());
    setInterval(() => this.conversation && this.conversation.updateTyping(), 2000);
    await this.boot();
  }

  // A retry while a start still waits asks again; only the latest attempt's answer
  // is shown (the shell runs one start at a time and answers both).
  async boot() {
    this.mainBuilt = false;
    const attempt = ++this.bootAttempt;
    this.startWaiting = false;
    fill(this.root, startScreen({ state: "starting" }));
    const slow = setTimeout(() => this.showStartWait(attempt), this.startWaitMs);
    let info;
    try {
      info = await shell.engineStart();
    } catch (err) {
      if (attempt === this.bootAttempt) { this.startWaiting = false; this.showStartError(err); }
      return;
    } finally { clearTimeout(slow); }
    if (attempt !== this.bootAttempt) return;
    this.startWaiting = false;
    this.store.setInfo(info);
    this.live.recover();
    if (this.pendingLink && classifyLink(this.pendingLink).kind === "live") {
      const l = this.pendingLink;
      this.pendingLink = null;
      this.onLink(l);
    }
    if (!info.name) this.showFirstStart();
    else await this.showMain();
  }

  showStartWait(attempt) {
    if (attempt !== this.bootAttempt) return;
    this.startWaiting = true;
    fill(this.root, startScreen({ state: "waiting", phase: this.startPhase, onRetry: () => this.boot() }));
  }

  showStartError(err) {
    const d = describeError(err) || { text: "Wexmor could not start.", code: null };
    // A missing key's sentence tells the user to remove the account; offer that right here.
    const removable = d.code === "KEY_MISSING";
    fill(this.root, startScreen({
      state: "error", error: d,
      onRetry: () => this.boot(),
      onRemove: removable ? () => this.removeAccount() : null,
    }));
  }

  showFirstStart() {
    fill(this.root, firstStartScreen(this.actions, {
      info: this.store.info,
      done: () => this.afterFirstStart(),
    }));
  }

  async afterFirstStart() {
    try {
      this.store.setInfo(await this.actions.request("info", {}));
    } catch (err) { toast(errorText(err), "error"); }
    await this.showMain();
  }

  async removeAccount() {
    try { await this.actions.removeAccount(); }
    catch (err) { const t = errorText(err); if (t) toast(t, "error"); }
  }

  // ---- main layout ----
  async showMain() {
    const nav = h("nav", { class: "rail", "aria-label": "Sections" },
      this.navButton("chats", "Chats", "chat"),
      this.navButton("groups", "Groups", "group"),
      this.navButton("channels", "Channels", "channel"),
      this.navButton("nearby", "Nearby", "nearby"),
      h("button", { class: "rail-btn", type: "button", "data-search": "", "aria-label": "Search messages", title: "Search messages",
                    onclick: () => openSearch(this) }, icon("search"), h("span", { class: "rail-label" }, "Search")),
      this.navButton("devices", "Devices", "device"),
      this.navButton("privacy", "Privacy", "shield"),
      this.navButton("settings", "Settings", "settings"));
    this.pane = h("section", { class: "pane", "aria-label": "List" });
    this.detail = h("main", { class: "detail", id: "detail" });
    this.banner = h("div", { class: "banner-area", "aria-live": "polite" });
    fill(this.root, h("div", { class: "layout" }, nav,
      h("div", { class: "content" }, this.banner, h("div", { class: "columns" }, this.pane, this.detail))));
    // Outside the layout, as dialogs are: a call goes on whatever the screen shows.
    if (!this.calls.el.isConnected) document.body.append(this.calls.el);
    this.views = {
      chats: new ContactsView(this),
      groups: new GroupsView(this),
      devices: new DevicesView(this),
      settings: new SettingsView(this),
      channels: new ChannelsView(this),
      privacy: new PrivacyView(this),
      nearby: new NearbyView(this),
    };
    this.mainBuilt = true;
    this.go(this.screen);
    try { await this.actions.refreshAll(); } catch (err) { toast(errorText(err), "error"); }
    this.more.reapplySwitches().catch(() => {});
    this.offline.refreshStatus().catch(() => {});
    this.ptt.resume().catch(() => {});
    this.calls.session.resume().catch(() => {});
    this.reopenLast();
    if (this.pendingLink) { const l = this.pendingLink; this.pendingLink = null; this.onLink(l); }
  }

  // The chat open when Wexmor last closed, when it still exists.
  reopenLast() {
    const t = lastOpen();
    if (this.open || !t) return;
    const s = this.store;
    const known = t.group ? s.groups.has(t.conv)
      : t.saved ? s.info && s.info.saved === t.conv
      : s.contacts.has(t.peer) && s.contacts.get(t.peer).chatId === t.conv;
    if (!known) return;
    if ((this.screen === "groups") !== !!t.group) this.go(t.group ? "groups" : "chats");
    this.openConv(t);
  }

  navButton(id, label, iconName) {
    // No tooltip: the label is on the button already, and a tooltip would cover it.
    return h("button", {
      class: "rail-btn", type: "button", "data-screen": id, "aria-label": label,
      onclick: () => this.go(id),
    }, icon(iconName), h("span", { class: "rail-label" }, label));
  }

  go(screen) {
    this.screen = screen;
    for (const b of this.root.querySelectorAll(".rail-btn"))
      b.setAttribute("aria-current", b.dataset.screen === screen ? "page" : "false");
    const v = this.views[screen];
    const wide = screen === "devices" || screen === "settings" || screen === "privacy" || screen === "nearby";
    this.root.querySelector(".columns").classList.toggle("wide", wide);
    clear(this.pane);
    if (wide) {
      this.pane.hidden = true;
      this.conversation = null;
      fill(this.detail, v.el);
      v.show && v.show();
    } else {
      this.pane.hidden = false;
      this.pane.append(v.el);
      v.show && v.show();
      if (v.renderDetail) { this.conversation = null; v.renderDetail(this.detail); } else this.renderDetail();
    }
    this.update();
  }

  // Opens a conversation in the detail column.
  openConv(target) {
    this.open = target;
    rememberOpen(target);
    this.renderDetail();
    this.update();
  }

  renderDetail() {
    const forScreen = this.open && ((this.screen === "chats" && !this.open.group) ||
                                    (this.screen === "groups" && this.open.group));
    if (!forScreen) {
      this.conversation = null;
      fill(this.detail, h("div", { class: "empty-detail" },
        h("p", { class: "muted" }, this.screen === "groups" ? "Choose a group or start a new one."
                                                            : "Choose a contact to start chatting.")));
      return;
    }
    this.conversation = new ConversationView(this, this.open);
    fill(this.detail, this.conversation.el);
    this.conversation.start();
  }

  update() {
    if (!this.mainBuilt) return;
    for (const n of this.store.takeNotices()) this.showNotice(n);
    this.updateBanner();
    const v = this.views[this.screen];
    if (v) v.update();
    if (this.conversation) this.conversation.update();
    this.updateBadges();
    this.askConsent();
  }

  updateBadges() {
    const s = this.store;
    const count = (ids) => ids.reduce((n, id) => n + (s.convs.get(id)?.unread || 0), 0);
    const chats = count([...s.contacts.values()].map((c) => c.chatId));
    const groups = count([...s.groups.keys()]);
    for (const [screen, n] of [["chats", chats], ["groups", groups]]) {
      const b = this.root.querySelector(`.rail-btn[data-screen="${screen}"]`);
      if (!b) continue;
      b.classList.toggle("has-unread", n > 0);
      const label = (screen === "chats" ? "Chats" : "Groups") + (n ? `, ${n} unread` : "");
      if (b.getAttribute("aria-label") !== label) b.setAttribute("aria-label", label);
    }
  }

  updateBanner() {
    const s = this.store;
    const items = [];
    if (s.revoked)
      items.push(h("div", { class: "banner danger", role: "alert" },
        "This device was removed from your account. It can no longer send or receive messages."));
    if (s.linkPending.size && this.screen !== "devices")
      items.push(h("div", { class: "banner" }, "A new device asks to join your account. ",
        h("button", { class: "link-btn", type: "button", onclick: () => this.go("devices") }, "Review in Devices")));
    items.push(...this.storageBanners());
    // An SOS heard nearby stays at the top until dismissed; role "alert" announces it.
    for (const sos of this.store.offline.sos)
      items.push(h("div", { class: "banner danger", role: "alert", "data-sos": sos.id },
        h("p", { class: "strong" }, sosText(this, sos)),
        h("button", { class: "btn small", type: "button", onclick: () => this.store.sosDismissed(sos.id) }, "Dismiss SOS")));
    // Rebuilt only when its text changes, so a reader hears it once and focus stays put.
    const key = items.map((i) => i.textContent).join("|");
    if (key !== this.bannerKey) { this.bannerKey = key; fill(this.banner, ...items); }
  }

  // Saved data that could not be read, or that is older than the engine last wrote,
  // stays on screen until Wexmor starts again: a toast could pass unseen.
  storageBanners() {
    const { damaged, rollback } = this.store.storage;
    const settings = () => h("button", { class: "btn small", type: "button", onclick: () => this.go("settings") }, "Open Settings");
    const items = [];
    if (damaged.length)
      items.push(h("div", { class: "banner warn", role: "alert", "data-storage": "damaged" },
        h("div", {}, h("p", { class: "strong" }, "Some saved data could not be read."),
          h("p", {}, "Part of what Wexmor keeps on this computer is damaged, so some contacts, chats or messages may be missing. " +
                     "The damaged records are kept as they are, for recovery. To get them back, restore a recent backup in Settings.")),
        h("div", { class: "row tight" },
          h("button", { class: "btn small", type: "button", onclick: () => this.showDamaged() }, "Details"), settings())));
    if (rollback)
      items.push(h("div", { class: "banner warn", role: "alert", "data-storage": "rollback" },
        h("div", {}, h("p", { class: "strong" }, "Your saved data is older than expected."),
          h("p", {}, "The data on this computer is an older copy than the one Wexmor last saved, so recent messages and contacts may be missing. " +
                     "If you did not put an older copy back yourself, someone else may have. Restore your latest backup in Settings.")),
        h("div", { class: "row tight" }, settings())));
    return items;
  }

  showDamaged() {
    const files = this.store.storage.damaged;
    openDialog({
      title: "Saved data that could not be read",
      body: [h("p", {}, `Wexmor could not read ${files.length === 1 ? "this record" : `these ${files.length} records`} in its data folder. ` +
                        "They are kept unchanged: do not delete them if you want help recovering them."),
             h("ul", { class: "mono small" }, files.map((f) => h("li", {}, f)))],
      actions: [{ label: "Close", primary: true }],
    });
  }

  nameOf(identity) {
    const c = this.store.contacts.get(identity);
    if (c && c.name) return c.name;
    if (this.store.info && identity === this.store.info.identity) return this.store.info.name || "You";
    // Someone who is no contact (a fellow group member): the start of their key, in
    // groups as a safety code is read.
    const hex = String(identity || "");
    return "Member " + (hex.slice(0, 4) + " " + hex.slice(4, 8)).trim();
  }

  showNotice(ev) {
    switch (ev.type) {
      case "codeResolved": toast("The code was found. Connecting to " + this.nameOf(ev.inviter) + "…"); break;
      case "codeFailed": toast("The code did not lead to an invite (" + ev.reason + "). Check it and try again.", "error"); break;
      case "inviteRefused": toast("The invite was refused (" + ev.reason + ").", "error"); break;
      case "inviteStatus": {
        const why = { used_up: "has been used up", expired: "has expired", revoked: "was withdrawn",
                      pending: "is waiting for approval", denied: "was declined", admitted: "was accepted",
                      unknown: "is not known" }[ev.reason] || "changed";
        toast("The invite " + why + ".", ev.reason === "admitted" || ev.reason === "pending" ? "info" : "error");
        break;
      }
      case "keyChanged": toast(this.nameOf(ev.identity) + "'s security key changed. Compare your safety code again."); break;
      case "groupJoined": toast("You joined the group " + (ev.name || "") + "."); break;
      case "deviceRevoked": toast("A device was removed from your account."); break;
      case "linkOutcome": {
        const text = {
          approved: ["This device is now linked to your account.", "info"],
          refused: ["Your other device declined the link. To try again, create a new device link there.", "error"],
          timedOut: ["Your other device did not approve the link within 10 minutes. Create a new device link there and use it here.", "error"],
        }[ev.outcome];
        if (text) toast(text[0], text[1]);
        break;
      }
      default: break;
    }
  }

  askConsent() {
    if (this.consentOpen) return;
    const next = this.store.consent.entries().next();
    if (next.done) return;
    const [identity, { nearby }] = next.value;
    this.consentOpen = true;
    const name = this.nameOf(identity);
    const answer = (grant, once) => async () => {
      try { await this.actions.consent(identity, grant, once, nearby); } catch (err) { toast(errorText(err), "error"); }
    };
    openDialog({
      title: "Allow a direct connection?",
      body: [h("p", {}, `${name} could be reached faster${nearby ? " on the nearby network" : ""} over a direct connection.`),
             h("p", {}, "A direct connection shows your IP address to " + name + ". Without it, messages keep travelling through relays.")],
      actions: [
        { label: "Not now", run: answer(false) },
        { label: "Allow once", run: answer(true, true) },
        { label: "Always allow", primary: true, run: answer(true, false) },
      ],
      onClose: () => { this.consentOpen = false; this.store.consentAnswered(identity); this.askConsent(); },
    });
  }

  // An offer of a file from a device nearby: its sender, name, size and type, then
  // where to save it; the code to compare is shown once accepted.
  askDrop(d) {
    openDialog({
      title: "Accept a file from nearby?",
      body: [h("p", {}, `${d.from || "Someone"} nearby offers a file.`),
             h("dl", { class: "facts" }, h("dt", {}, "File"), h("dd", { "data-name": "" }, d.name), h("dt", {}, "Size"), h("dd", {}, formatSize(d.size)),
               h("dt", {}, "Type"), h("dd", {}, d.mime || "unknown")),
             h("p", { class: "muted small" }, "Accept only what you expect. The file is not checked for harm.")],
      actions: [
        { label: "Decline", run: () => this.offline.declineDrop(d.id).catch((e) => toast(errorText(e), "error")) },
        { label: "Accept…", primary: true, run: async () => {
          try {
            const code = await this.offline.acceptDrop(d.id);
            if (code) openDialog({ title: "Compare the code", body: [h("p", {}, "The sender's screen shows a code. It must be this one:"),
                                                                    h("p", { class: "big-code mono", "data-code": "" }, code)],
                                   actions: [{ label: "OK", primary: true }] });
          } catch (err) { toast(errorText(err), "error"); }
        } },
      ],
      onClose: (r) => { if (r === null && this.store.offline.drops.get(d.id)?.state === "ask") this.offline.declineDrop(d.id).catch(() => {}); },
    });
  }

  // ---- shell events ----
  onEngineEvent(payload) {
    let ev;
    try { ev = typeof payload === "string" ? JSON.parse(payload) : payload; } catch { return; }
    if (!ev || typeof ev !== "object") return;
    const refresh = this.store.apply(ev);
    if (refresh.length) this.actions.refresh(refresh).catch(() => {});
    if (ev.type === "fileComplete") this.actions.keepFiles();
    if (ev.type === "message" && this.store.isOwn(ev.from)) takeDeviceName(this, ev);
    if (ev.type === "message" && !this.store.isOwn(ev.from)) {
      // Carriage (votes, channel posts) is handed on; the chat's level decides the rest.
      incoming(this, ev).then((worth) => {
        if (worth && !document.hasFocus()) this.actions.notify(this.nameOf(ev.from), previewText(ev.body));
      });
    }
    if (ev.type === "historySync" && this.views.privacy) this.views.privacy.historySync(ev);
    if (ev.type === "mesh.message") this.offline.onMessage(ev).catch(() => {});
    if (ev.type === "mesh.receipt") this.offline.onReceipt(ev).catch(() => {});
    if (ev.type === "mesh.drop") this.offline.onDrop(ev).catch(() => {});
    if (typeof ev.type === "string" && ev.type.startsWith("ptt.")) this.ptt.onEvent(ev);
    if (ev.type === "meet") { this.calls.onEvent(ev); this.live.onEvent(ev); }
  }

  async onCloseRequested(quit) {
    if (!quit) { await this.actions.close(false).catch(() => {}); return; }
    await this.actions.finish();
    await this.actions.close(true).catch(() => {});
  }

  async onLink(url) {
    const link = classifyLink(url);
    if (link.kind === "live") {
      // The engine checks the invite: once it runs, named or not.
      if (!this.store.info) { this.pendingLink = url; return; }
      this.live.watch(link.link);
      return;
    }
    if (link.kind !== "invite") return;
    if (!this.mainBuilt) { this.pendingLink = url; return; }
    const group = !!link.group;
    const ok = await confirmDialog(group ? "Join this group?" : "Add this contact?",
      group ? "You opened a group invite. Joining connects you to the person who invited you and then to the group."
            : "You opened a contact invite. Adding the contact connects you to the person who made it.",
      group ? "Join group" : "Add contact");
    if (!ok) return;
    try {
      await this.actions.redeem(link.link);
      toast(group ? "Joining the group…" : "Contact request sent. It appears in Chats when they connect.");
    } catch (err) { toast(errorText(err), "error"); }
  }
}
