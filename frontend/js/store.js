// The one state store of the front-end. It is fed by engine events and by the answers
// of engine methods, holds no DOM and makes no calls: the app asks it what changed
// and what to fetch again. After a page reload everything is fetched afresh.

// A message given up ("failed") or with no delivery record ("unknown") ranks above
// "sent", so a late "sent" never hides it, and below "delivered", which proves it arrived.
const RANK = { queued: 0, sent: 1, unknown: 2, failed: 3, delivered: 4, read: 5 };
const TYPING_MS = 8000;  // a typing mark fades if its "off" never arrives
const EARLY_FILES = 64;
const NEARBY_KEPT = 500; // nearby messages the page keeps per conversation
const SOS_KEPT = 20;
const NOTES = 100;       // "joined" and "left" lines kept per group chat  // transfer events kept for downloads whose start answer is still on its way

// Which lists an event makes stale.
const REFRESH = {
  contact: ["contacts"], contactAgain: ["contacts"], profile: ["contacts"],
  keyChanged: ["contacts"], verifyAttested: ["contacts"], joinRequest: ["contacts"],
  groupJoined: ["groups"], groupChanged: ["groups"],
  // Device changes also change contact views: their device counts and revoked flags.
  devicesChanged: ["devices", "info", "contacts"], deviceRevoked: ["devices", "contacts"], account: ["devices", "info"],
  selfRevoked: ["info"],
};
// Events the user should hear about, kept as notices until the app shows them.
const NOTICE = new Set(["codeResolved", "codeFailed", "inviteRefused", "inviteStatus", "keyChanged",
                        "selfRevoked", "deviceRevoked", "groupJoined", "linkOutcome"]);

function compareEntries(a, b) {
  const la = a.lamport ?? Infinity, lb = b.lamport ?? Infinity;
  if (la !== lb) return la < lb ? -1 : 1;
  if (a.lamport == null) return a.seq - b.seq;  // arrived live, not yet paged: arrival order
  if (a.author !== b.author) return a.author < b.author ? -1 : 1;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

export class Store {
  constructor() {
    this.info = null;
    this.contacts = new Map();  // identity -> contact view
    this.groups = new Map();    // conv id -> group view
    this.devices = [];
    this.ipMode = null;         // "ip.mode" status object
    this.convs = new Map();     // conv id -> conversation state
    this.files = new Map();     // file id -> transfer state
    this.fileEarly = new Map(); // file id -> transfer fields seen before the download was known
    this.linkPending = new Map();  // device -> unlockAt (ms)
    this.consent = new Map();      // identity -> {nearby}
    this.presence = new Map();     // identity -> {seq, online, relayed}: its newest (dis)connected event
    this.presenceSeq = 0;
    this.notices = [];
    this.revoked = false;
    // Saved data the engine could not read (file names, kept on disk for recovery) or
    // found older than it last wrote. Neither heals while the app runs.
    this.storage = { damaged: [], rollback: false };
    // Nearby mode: the last "offline.status", contacts heard by presence tag (identity
    // -> time), SOS messages received, nearby drops by id, the push-to-talk session.
    this.offline = { on: false, status: null, allowed: true, relay: true, heard: new Map(), sos: [],
                     drops: new Map(), ptt: null };
    this.seq = 0;
    this.version = 0;
    this.pendingStatus = new Map();  // message id -> [{to, state}] seen before the message
    this.listeners = new Set();
    this.scheduled = false;
  }

  subscribe(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }

  changed() {
    this.version++;
    if (this.scheduled) return;
    this.scheduled = true;
    queueMicrotask(() => {
      this.scheduled = false;
      for (const fn of [...this.listeners]) fn(this);
    });
  }

  // ---- method answers ----
  setInfo(info) {
    this.info = info;
    if (info && info.revoked) this.revoked = true;
    this.changed();
  }
  // Marks the moment a contacts request leaves, for setContacts.
  presenceMark() { return this.presenceSeq; }
  // A (dis)connected event that came after `mark` is newer than the list, which the
  // engine may have made before it: the event's state wins over the list's.
  setContacts(list, mark = Infinity) {
    this.contacts = new Map((Array.isArray(list) ? list : []).map((c) => [c.identity, c]));
    for (const [id, p] of this.presence) {
      const c = this.contacts.get(id);
      if (c && p.seq > mark) { c.online = p.online; c.relayed = p.relayed; }
    }
    this.changed();
  }
  // A group known before whose members changed gets "joined" and "left" notes in its
  // chat (the first answer only fills the list).
  setGroups(list, now = Date.now()) {
    const old = this.groups;
    this.groups = new Map((Array.isArray(list) ? list : []).map((g) => [g.id, g]));
    if (this.groupsKnown) {
      for (const [id, g] of this.groups) {
        const was = old.get(id);
        if (!was || !Array.isArray(was.members) || !Array.isArray(g.members)) continue;
        const before = new Set(was.members), after = new Set(g.members);
        for (const m of g.members) if (!before.has(m)) this.note(id, { who: m, what: "joined" }, now);
        for (const m of was.members) if (!after.has(m)) this.note(id, { who: m, what: "left" }, now);
      }
    }
    this.groupsKnown = true;
    this.changed();
  }
  note(convId, n, ts) {
    const c = this.conv(convId);
    c.notes.push({ ...n, ts, id: "note-" + this.seq++ });
    if (c.notes.length > NOTES) c.notes.shift();
  }
  setDevices(list) {
    this.devices = Array.isArray(list) ? list : [];
    for (const d of this.devices) if (!d.revoked && d.this === false) this.linkPending.delete(d.device);
    this.changed();
  }
  setIpMode(status) { this.ipMode = status; this.changed(); }
  // The "net" answer: only its view of the saved data is kept.
  setNet(net) {
    if (!net || typeof net !== "object") return;
    this.storageFound(net.storageDamaged, net.storageRollback === true);
  }
  storageFound(files, rollback = false) {
    const add = (Array.isArray(files) ? files : []).filter((f) => typeof f === "string" && f && !this.storage.damaged.includes(f));
    if (!add.length && (!rollback || this.storage.rollback)) return;
    this.storage = { damaged: [...this.storage.damaged, ...add], rollback: this.storage.rollback || rollback };
    this.changed();
  }
  setUnread(conv, count) { this.conv(conv).unread = count; this.changed(); }

  conv(id) {
    let c = this.convs.get(id);
    if (!c) {
      c = { id, messages: [], byId: new Map(), loaded: false, hasOlder: true, loading: false,
            unread: 0, typing: new Map(), lastTs: 0, notes: [], nearby: [], nearbyLoaded: false };
      this.convs.set(id, c);
    }
    return c;
  }

  // A page of a chat is being fetched: false when one already is (or, for the first
  // page, when the chat is loaded), so each caller fetches only after a true answer.
  beginLoad(convId, { older = false } = {}) {
    const c = this.conv(convId);
    if (c.loading || (older ? !c.hasOlder : c.loaded)) return false;
    c.loading = true;
    return true;
  }
  // The fetch begun by beginLoad ended (pageLoaded already ended a fetch that succeeded).
  endLoad(convId) { this.conv(convId).loading = false; }

  // A page of "messages" (oldest first). `older` marks a page fetched with "before".
  pageLoaded(convId, entries, pageSize, older = false) {
    const c = this.conv(convId);
    for (const e of entries) this.put(c, { ...e });
    c.loaded = true;
    c.loading = false;
    if (older || !c.pagedOnce) c.hasOlder = entries.length >= pageSize;
    c.pagedOnce = true;
    c.messages.sort(compareEntries);
    this.changed();
  }

  // The newest entry of a chat whose history is not paged in, for its line in the list.
  setLatest(convId, entry) {
    if (!entry || typeof entry !== "object") return;
    const c = this.conv(convId);
    c.latest = { ...entry };
    c.lastTs = Math.max(c.lastTs, entry.ts || 0);
    this.changed();
  }

  // The newest message known of a chat: a loaded or live one, else the one fetched for the list.
  newest(convId) {
    const c = this.convs.get(convId);
    if (!c) return null;
    return c.messages[c.messages.length - 1] || c.latest || null;
  }

  // The oldest paged entry, the cursor for the next older page.
  cursor(convId) {
    const c = this.convs.get(convId);
    const first = c && c.messages.find((m) => m.lamport != null);
    return first ? { lamport: first.lamport, author: first.author, id: first.id } : null;
  }

  // Our own message, as the "send" answer gives it.
  sent(convId, answer, body) {
    const c = this.conv(convId);
    this.put(c, { id: answer.id, author: this.info ? this.info.identity : "", mine: true,
                  lamport: null, ts: Date.now(), body, state: answer.state || "queued" });
    this.changed();
  }

  put(c, e) {
    const old = c.byId.get(e.id);
    if (old) {
      // A paged copy replaces a live one; a delivery state never goes backwards.
      if (e.lamport != null) old.lamport = e.lamport;
      if (e.ts) old.ts = e.ts;
      if (e.state && (RANK[e.state] ?? -1) > (RANK[old.state] ?? -1)) old.state = e.state;
      return old;
    }
    e.seq = this.seq++;
    e.conv = c.id;
    e.recipients = e.recipients || {};
    c.messages.push(e);
    c.byId.set(e.id, e);
    c.lastTs = Math.max(c.lastTs, e.ts || 0);
    for (const s of this.pendingStatus.get(e.id) || []) this.status(e, s.to, s.state);
    this.pendingStatus.delete(e.id);
    return e;
  }

  // Per recipient states. In a group the mark is the lowest any other member has
  // reached (members not heard from yet count as "sent"); otherwise the lowest reported.
  status(m, to, state) {
    if (!(state in RANK)) return;
    const prev = m.recipients[to];
    if (prev !== undefined && RANK[prev] >= RANK[state]) return;
    m.recipients[to] = state;
    const me = this.info && this.info.identity;
    const g = this.groups.get(m.conv);
    const others = g && Array.isArray(g.members) ? g.members.filter((x) => x !== me) : [];
    const states = others.length > 1 ? others.map((x) => m.recipients[x] ?? "sent") : Object.values(m.recipients);
    const lowest = states.reduce((a, s) => (RANK[s] < RANK[a] ? s : a), "read");
    if ((RANK[lowest] ?? -1) > (RANK[m.state] ?? -1)) m.state = lowest;
  }

  findMessage(id) {
    for (const c of this.convs.values()) {
      const m = c.byId.get(id);
      if (m) return m;
    }
    return null;
  }

  typingIn(convId, now = Date.now()) {
    const c = this.convs.get(convId);
    if (!c) return [];
    for (const [who, until] of c.typing) if (until <= now) c.typing.delete(who);
    return [...c.typing.keys()];
  }

  markedRead(convId) { this.conv(convId).unread = 0; this.changed(); }

  fileStarted(file, info) {
    this.files.set(file, { file, have: 0, total: 0, haveBytes: 0, totalBytes: info.size || 0,
                           done: false, cancelled: false, ...info, ...this.fileEarly.get(file) });
    this.fileEarly.delete(file);
    this.changed();
  }

  // A transfer's record, or the early record of one that is not known yet.
  transfer(file) {
    const f = this.files.get(file);
    if (f) return f;
    if (typeof file !== "string") return {};
    if (!this.fileEarly.has(file)) {
      if (this.fileEarly.size >= EARLY_FILES) this.fileEarly.delete(this.fileEarly.keys().next().value);
      this.fileEarly.set(file, {});
    }
    return this.fileEarly.get(file);
  }
  fileCancelled(file) {
    const f = this.files.get(file);
    if (f) { f.cancelled = true; this.changed(); }
  }
  fileFor(messageId) {
    for (const f of this.files.values()) if (f.messageId === messageId) return f;
    return null;
  }

  // A device's link request was answered here.
  linkAnswered(device) { if (this.linkPending.delete(device)) this.changed(); }
  // A consent question about `identity` was answered here.
  consentAnswered(identity) { if (this.consent.delete(identity)) this.changed(); }

  // ---- nearby mode ----
  setOffline(fields) { Object.assign(this.offline, fields); this.changed(); }
  heardNear(identity, now = Date.now()) { this.offline.heard.set(identity, now); this.changed(); }
  sosReceived(sos) {
    if (this.offline.sos.some((s) => s.id === sos.id)) return false;
    this.offline.sos.unshift(sos);
    if (this.offline.sos.length > SOS_KEPT) this.offline.sos.pop();
    this.changed();
    return true;
  }
  sosDismissed(id) { this.offline.sos = this.offline.sos.filter((s) => s.id !== id); this.changed(); }
  // A nearby drop's record, created or merged; gives it.
  dropUpdate(id, fields) {
    const d = { ...(this.offline.drops.get(id) || { id }), ...fields };
    this.offline.drops.set(id, d);
    this.changed();
    return d;
  }
  setPtt(fields) { this.offline.ptt = fields ? { ...(this.offline.ptt || {}), ...fields } : null; this.changed(); }
  // Nearby messages kept by the page for a conversation, as read back at its opening:
  // merged with those that came meanwhile.
  nearbyLoaded(convId, list) {
    const c = this.conv(convId);
    const have = new Set(c.nearby.map((m) => m.id));
    c.nearby = [...list.filter((m) => !have.has(m.id)), ...c.nearby].sort((a, b) => a.ts - b.ts).slice(-NEARBY_KEPT);
    c.nearbyLoaded = true;
    this.changed();
  }
  // A nearby message sent or received; false when it is known already.
  nearbyAdd(convId, m) {
    const c = this.conv(convId);
    if (c.nearby.some((x) => x.id === m.id)) return false;
    c.nearby.push({ ...m });
    if (c.nearby.length > NEARBY_KEPT) c.nearby.shift();
    c.lastTs = Math.max(c.lastTs, m.ts || 0);
    this.changed();
    return true;
  }
  // A receipt for an own nearby message: the conversation it belongs to, or null.
  nearbyDelivered(id) {
    for (const c of this.convs.values()) {
      const m = c.nearby.find((x) => x.id === id);
      if (m) { m.state = "delivered"; this.changed(); return c.id; }
    }
    return null;
  }

  takeNotices() { const n = this.notices; this.notices = []; return n; }

  // ---- engine events ----
  // Applies one event (object or JSON text); gives the lists to fetch again.
  apply(ev, now = Date.now()) {
    if (typeof ev === "string") {
      try { ev = JSON.parse(ev); } catch { return []; }
    }
    if (!ev || typeof ev.type !== "string") return [];
    const refresh = [...(REFRESH[ev.type] || [])];
    let touched = true;
    switch (ev.type) {
      case "message": {
        if (typeof ev.conv !== "string" || typeof ev.id !== "string") break;
        const c = this.conv(ev.conv);
        const mine = this.isOwn(ev.from);
        const known = c.byId.has(ev.id);
        this.put(c, { id: ev.id, author: ev.from, mine, lamport: null, ts: now,
                      body: typeof ev.body === "string" ? ev.body : "", state: mine ? "sent" : "" });
        if (!mine && !known) c.unread++;
        c.typing.delete(ev.from);
        if (!this.isKnownConv(ev.conv)) refresh.push("contacts", "groups");
        break;
      }
      case "status": {
        const m = this.findMessage(ev.id);
        if (m) this.status(m, ev.to, ev.state);
        else {
          const list = this.pendingStatus.get(ev.id) || [];
          list.push({ to: ev.to, state: ev.state });
          this.pendingStatus.set(ev.id, list);
        }
        break;
      }
      case "typing": {
        if (typeof ev.conv !== "string") break;
        const c = this.conv(ev.conv);
        if (ev.on && ev.state !== "off") c.typing.set(ev.identity, now + TYPING_MS);
        else c.typing.delete(ev.identity);
        break;
      }
      case "connected":
      case "disconnected": {
        const online = ev.type === "connected", relayed = !!ev.relayed;
        if (typeof ev.identity === "string") {
          this.presence.set(ev.identity, { seq: ++this.presenceSeq, online, relayed });
        }
        const c = this.contacts.get(ev.identity);
        if (c) { c.online = online; c.relayed = relayed; }
        break;
      }
      case "progress": {
        const f = this.transfer(ev.file);
        f.have = ev.have; f.total = ev.total;
        break;
      }
      case "fileStatus": {
        const f = this.transfer(ev.file);
        f.haveBytes = ev.haveBytes; f.totalBytes = ev.totalBytes; f.rateBps = ev.rateBps; f.waiting = ev.waiting;
        break;
      }
      case "fileComplete":
        this.transfer(ev.file).done = true;
        break;
      case "linkPending":
        this.linkPending.set(ev.device, ev.unlockAt);
        break;
      case "directConsentNeeded":
        this.consent.set(ev.identity, { nearby: !!ev.nearby });
        break;
      case "selfRevoked":
        this.revoked = true;
        break;
      case "storeDamaged":
        this.storageFound(ev.files);
        break;
      default:
        // Diagnostics and the like change nothing on screen; skip the redraw.
        touched = refresh.length > 0 || NOTICE.has(ev.type);
        break;
    }
    if (NOTICE.has(ev.type)) this.notices.push(ev);
    if (touched) this.changed();
    return [...new Set(refresh)];
  }

  // This installation or another device of the own account.
  isOwn(identity) {
    if (this.info && identity === this.info.identity) return true;
    return this.devices.some((d) => d.device === identity);
  }

  isKnownConv(id) {
    if (this.groups.has(id)) return true;
    if (this.info && this.info.saved === id) return true;
    for (const c of this.contacts.values()) if (c.chatId === id) return true;
    return false;
  }

  // Progress of a transfer as a fraction 0..1 (chunks first, bytes when that is all we have).
  static fraction(f) {
    if (!f) return 0;
    if (f.done) return 1;
    if (f.total > 0) return Math.min(1, f.have / f.total);
    if (f.totalBytes > 0) return Math.min(1, f.haveBytes / f.totalBytes);
    return 0;
  }
}
