// Everything the screens ask of the engine and the shell, with the store kept in step.
import * as shell from "./shell.js";
import { fileMessage, safeFileName } from "./body.js";

export const PAGE = 200;
const THUMB_KEY = "wexmor.thumbMax", THUMB_DEFAULT = 1 << 20;
const FILES_KEY = "wexmor.files", FILES_KEPT = 500;

export class Actions {
  constructor(store) {
    this.store = store;
    this.pending = new Set();  // work to finish before quitting
    this.typingSent = new Map();  // conv -> time of the last "typing" on
    this.thumbsAsked = new Set();
  }

  track(p) {
    this.pending.add(p);
    p.finally(() => this.pending.delete(p)).catch(() => {});
    return p;
  }

  request(method, params) { return shell.request(method, params); }

  async refresh(what) {
    const s = this.store;
    const jobs = {
      info: async () => s.setInfo(await this.request("info", {})),
      contacts: async () => {
        const mark = s.presenceMark();
        s.setContacts(await this.request("contacts", {}), mark);
      },
      groups: async () => s.setGroups(await this.request("groups", {})),
      devices: async () => s.setDevices(await this.request("devices", {})),
      unread: async () => {
        const u = await this.request("unread", {});
        for (const c of (u && u.convs) || []) s.setUnread(c.conv, c.count);
      },
      ipMode: async () => s.setIpMode(await this.request("ip.mode", {})),
      net: async () => s.setNet(await this.request("net", {})),
    };
    await Promise.all(what.filter((w) => jobs[w]).map((w) => jobs[w]()));
  }

  async refreshAll() {
    this.loadFiles();
    // The dashboard is asked only for the state of the saved data, which the
    // "storeDamaged" event also brings: its failure alone is no error to show.
    const net = this.refresh(["net"]).catch(() => {});
    await this.refresh(["info", "contacts", "groups", "devices", "unread"]);
    await this.refreshLatest();
    await net;
  }

  // The newest message of every chat with nothing in memory yet, for the chat list.
  async refreshLatest() {
    const s = this.store;
    const convs = [...s.contacts.values()].map((c) => c.chatId).concat([...s.groups.keys()]);
    if (s.info && s.info.saved) convs.push(s.info.saved);
    // A preview that cannot be fetched only leaves its line without one.
    await Promise.all(convs.filter((id) => typeof id === "string" && !s.newest(id)).map((conv) =>
      this.request("messages", { conv, limit: 1 }).then((page) => {
        if (Array.isArray(page) && page.length) s.setLatest(conv, page[page.length - 1]);
      }, () => {})));
  }

  // ---- conversations ----
  async openConv(conv) {
    if (!this.store.beginLoad(conv)) return;
    try {
      const page = await this.request("messages", { conv, limit: PAGE });
      this.store.pageLoaded(conv, page, PAGE);
    } finally { this.store.endLoad(conv); }
  }

  async loadOlder(conv) {
    const before = this.store.cursor(conv);
    if (!before || !this.store.beginLoad(conv, { older: true })) return false;
    try {
      const page = await this.request("messages", { conv, limit: PAGE, before });
      this.store.pageLoaded(conv, page, PAGE, true);
      return page.length > 0;
    } finally { this.store.endLoad(conv); }
  }

  // `peer` is given for a one-to-one chat, so a first message can open it. `wire` is
  // the body as sent when it differs from the one kept on screen.
  send(conv, body, peer, wire = body) {
    const params = { conv, body: wire };
    if (peer) params.peer = peer;
    this.typingSent.delete(conv);
    return this.track((async () => {
      const a = await this.request("send", params);
      this.store.sent(conv, a, body);
      return a;
    })());
  }

  // `ids`: one message id or several, oldest first, each marked in turn.
  async markRead(conv, ids) {
    for (const id of Array.isArray(ids) ? ids : [ids]) await this.request("read", { conv, id });
    this.store.markedRead(conv);
  }

  typing(conv, on) {
    const last = this.typingSent.get(conv) || 0;
    const now = Date.now();
    if (on && now - last < 3000) return;
    if (!on && !last) return;
    if (on) this.typingSent.set(conv, now); else this.typingSent.delete(conv);
    this.request("typing", { conv, on }).catch(() => {});
  }

  // ---- files ----
  // Picks files and sends each as a file message; gives the number sent.
  async sendFiles(conv, peer) {
    const paths = await shell.invoke("pick_files");
    let n = 0;
    for (const path of paths || []) {
      const shared = await this.request("file.share", { path });
      const name = safeFileName(path.split(/[/\\]/).pop());
      const a = await this.send(conv, fileMessage(name, shared.size, shared.manifest), peer);
      this.store.fileStarted(shared.file, { name, size: shared.size, dest: path, messageId: a.id,
                                            done: true, sent: true });
      this.keepFiles();
      n++;
    }
    return n;
  }

  // Asks where to save, then starts the download; null when the user cancelled.
  async download(message, file) {
    const dest = await shell.invoke("save_path", { name: safeFileName(file.name) });
    if (!dest) return null;
    const a = await this.request("file.download", {
      manifest: file.manifest, dest, from: [message.author], maxSize: file.size,
    });
    this.store.fileStarted(a.file, { name: file.name, size: file.size, dest, messageId: message.id });
    return a.file;
  }

  async cancelDownload(fileId) {
    await this.request("file.cancel", { file: fileId });
    this.store.fileCancelled(fileId);
  }

  openFile(path) { return shell.invoke("open_file", { path }); }
  // The file manager opens the folder with the file selected; the path guard decides.
  showInFolder(path) { return shell.invoke("plugin:opener|reveal_item_in_dir", { path }); }
  // Web addresses only: the shell's opener refuses every other scheme it does not list.
  openUrl(url) {
    if (!/^https?:\/\//i.test(url)) return Promise.reject(new Error("Only web addresses are opened."));
    return shell.invoke("plugin:opener|open_url", { url });
  }

  // Pictures up to this size are fetched into the cache as they arrive, for a thumbnail.
  get thumbMax() {
    let text = null;
    try { text = localStorage.getItem(THUMB_KEY); } catch { /* no storage */ }
    const v = Number(text);
    return text !== null && Number.isSafeInteger(v) && v >= 0 ? v : THUMB_DEFAULT;
  }
  set thumbMax(v) { try { localStorage.setItem(THUMB_KEY, String(v)); } catch { /* kept for this run only */ } }

  // Fetches a small picture of someone else's into the cache once; its record is
  // "thumb:<message id>", so the message's own download stays separate.
  async fetchThumb(message, file) {
    const key = "thumb:" + message.id;
    if (this.thumbsAsked.has(key) || file.size > this.thumbMax) return;
    this.thumbsAsked.add(key);
    const ext = (file.name.match(/\.([a-z0-9]{1,8})$/i) || [, "img"])[1].toLowerCase();
    const dest = await shell.invoke("cache_path", { name: "thumb-" + file.manifest.slice(0, 32) + "." + ext });
    const a = await this.request("file.download", { manifest: file.manifest, dest, from: [message.author], maxSize: file.size });
    this.store.fileStarted(a.file, { name: file.name, size: file.size, dest, messageId: key, thumb: true });
  }

  // Finished downloads and sent files, so Open and Show in folder outlive a restart.
  keepFiles() {
    const done = [...this.store.files.values()].filter((f) => f.done && !f.thumb && !f.cancelled && f.dest && f.messageId)
      .slice(-FILES_KEPT).map((f) => ({ file: f.file, name: f.name, size: f.size, dest: f.dest, messageId: f.messageId, sent: !!f.sent }));
    try { localStorage.setItem(FILES_KEY, JSON.stringify(done)); } catch { /* kept for this run only */ }
  }
  loadFiles() {
    let list;
    try { list = JSON.parse(localStorage.getItem(FILES_KEY) || "[]"); } catch { return; }
    if (!Array.isArray(list)) return;
    for (const f of list) {
      if (!f || typeof f.file !== "string" || typeof f.dest !== "string" || typeof f.messageId !== "string" ||
          typeof f.name !== "string" || this.store.files.has(f.file)) continue;
      this.store.fileStarted(f.file, { name: f.name, size: Number(f.size) || 0, dest: f.dest, messageId: f.messageId,
                                       sent: !!f.sent, done: true });
    }
  }
  previewImage(path, fileId) { return shell.invoke("preview_stage", { path, hash: fileId }); }
  async previewText(path) {
    const bytes = await shell.invoke("preview_text", { path });
    return new TextDecoder("utf-8", { fatal: false }).decode(bytes instanceof Uint8Array ? bytes : new Uint8Array(0));
  }

  // ---- invites and contacts ----
  createInvite(params = {}) { return this.request("invite.create", params); }
  revokeInvite(id) { return this.request("invite.revoke", { id }); }
  async redeem(link, asDevice = false) {
    const a = await this.request("invite.redeem", asDevice ? { link, asDevice: true } : { link });
    this.refresh(["contacts", "groups"]).catch(() => {});
    return a;
  }
  redeemCode(code, asDevice = false) {
    return this.request("invite.redeemCode", asDevice ? { code, asDevice: true } : { code });
  }
  // Gives the text of the QR code in a picture the user picks: null when the picture
  // holds none, undefined when no picture was chosen.
  async qrFromPicture() {
    const path = await shell.invoke("pick_image");
    if (!path) return undefined;
    const a = await this.request("qr.decode", { path });
    return a && typeof a.text === "string" ? a.text : null;
  }
  // The shell draws the code; an image of a data address shows it without running anything.
  async qrSvgUrl(text) {
    const svg = await shell.invoke("qr_svg", { text });
    return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
  }
  async contactDo(method, params) {
    const a = await this.request(method, params);
    await this.refresh(["contacts"]);
    return a;
  }

  // ---- groups ----
  async createGroup(name) {
    const a = await this.request("group.create", { name });
    await this.refresh(["groups"]);
    return a.id;
  }
  groupMembers(conv) { return this.request("group.members", { conv, limit: 200 }); }
  async groupRemove(conv, member) {
    const a = await this.request("group.remove", { conv, member });
    await this.refresh(["groups"]);
    return a;
  }
  async groupLeave(conv) {
    await this.request("group.leave", { conv });
    await this.refresh(["groups"]);
  }

  // ---- devices ----
  async approveDevice(device, approve) {
    await this.request("device.approve", { device, approve });
    this.store.linkAnswered(device);
    await this.refresh(["devices"]);
  }
  async revokeDevice(device) {
    await this.request("device.revoke", { device });
    await this.refresh(["devices", "contacts"]);
  }

  // ---- settings ----
  async setName(name) {
    await this.request("setName", { name });
    await this.refresh(["info"]);
  }
  async setIpMode(mode) { this.store.setIpMode(await this.request("ip.mode", { mode })); }
  async setIpVerified(identity, on) {
    await this.request("ip.verified", { identity, on });
    await this.refresh(["ipMode"]);
  }
  // `nearby`: the question was about a link on the nearby network.
  consent(identity, grant, once, nearby = false) {
    this.store.consentAnswered(identity);
    const params = grant ? { identity, grant: true, once: !!once } : { identity };
    if (nearby) params.nearby = true;
    return this.request("protect.consent", params);
  }
  async exportBackup() {
    const path = await shell.invoke("save_path", { name: "wexmor-backup.wxbk" });
    if (!path) return null;
    return this.request("backup.export", { path });
  }
  async pickBackup() {
    const paths = await shell.invoke("pick_files");
    return paths && paths.length ? paths[0] : null;
  }
  stageBackup(path, words) { return this.request("backup.stage", { path, recoveryKey: words }); }
  showRecovery() { return shell.invoke("recovery_show", { lang: "en" }); }
  hideRecovery() { return shell.invoke("recovery_hide").catch(() => {}); }
  restore(words, name) { return shell.invoke("recovery_restore", { words, name }); }
  recoverySuggest(prefix) { return this.request("recovery.suggest", { prefix }); }
  recoveryValid(key) { return this.request("recovery.valid", { key }); }
  autostartGet() { return shell.invoke("autostart_get"); }
  autostartSet(on) { return shell.invoke("autostart_set", { on }); }
  removeAccount() { return shell.invoke("account_remove"); }
  notify(title, body) { return shell.invoke("notify", { title, body }).catch(() => {}); }
  close(quit) { return shell.invoke("app_close", { quit }); }

  // Waits for running sends, at most `ms`, before a quit.
  async finish(ms = 5000) {
    const all = Promise.allSettled([...this.pending]);
    await Promise.race([all, new Promise((r) => setTimeout(r, ms))]);
  }
}
