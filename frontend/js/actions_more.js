// Engine work of the screens that reach the engine's further capabilities: search,
// polls, view-once, locations, notification levels, multi-use invites and lobbies,
// group policy, channels and communities, history transfer, vouches, file pause and
// offline delivery, and the privacy switches. Everything goes through the shell's
// allow-listed "engine_request" and its path guard; nothing here opens a side door.
import * as shell from "./shell.js";
import { bodies, groupInvites } from "./rich.js";
import { safeFileName } from "./body.js";

// The front-end's own keys in the engine's metadata space.
const META = {
  notify: (conv) => "fe.notify." + conv,       // "all" | "mentions" | "off"
  neighbours: (channel) => "fe.chn." + channel, // JSON list of identities we carry posts with
  community: (id) => "fe.comm." + id,          // the newest record of a community known here
  groupInvites: (id) => "fe.cgi." + id,         // JSON: the invites to its groups that came with it
  helpers: "fe.helpers",                        // "1" | "0": accept relays offered by others
  anchor: "fe.anchor",                          // "1" | "0": help others as a relay
};
export const NOTIFY_LEVELS = ["all", "mentions", "off"];
export const USE_LIMITS = [0, 10, 50, 100, 500];
export const ONION_MODES = ["off", "seimbang", "maksimal"];

export class MoreActions {
  constructor(actions, store) {
    this.actions = actions;
    this.store = store;
    this.notifyLevels = new Map();  // conv -> level, as read from the metadata
  }

  request(method, params = {}) { return this.actions.request(method, params); }
  send(conv, body, peer) { return this.actions.send(conv, body, peer); }
  chatOf(identity) { const c = this.store.contacts.get(identity); return c ? c.chatId : null; }
  // Sends a carriage body to a contact in their one-to-one chat.
  sendTo(identity, body) {
    const chat = this.chatOf(identity);
    if (!chat) return Promise.resolve(null);
    return this.send(chat, body, identity);
  }

  // ---- search ----
  search(q, conv) {
    const params = { q, limit: 50 };
    if (conv) params.conv = conv;
    return this.request("search", params);
  }

  // ---- polls ----
  sendPoll(conv, question, options, multiple, peer) { return this.send(conv, bodies.poll(question, options, multiple), peer); }
  vote(conv, poll, choices, peer) { return this.send(conv, bodies.vote(poll, choices), peer); }
  closePoll(conv, poll, peer) { return this.send(conv, bodies.pollclose(poll), peer); }
  tally(conv, poll) { return this.request("poll.tally", { conv, poll }); }

  // ---- view-once ----
  sendViewOnceText(conv, text, peer) { return this.send(conv, bodies.viewOnceText(text), peer); }
  async sendViewOnceFile(conv, peer) {
    const paths = await shell.invoke("pick_files");
    const path = paths && paths[0];
    if (!path) return null;
    const shared = await this.request("file.share", { path });
    const name = safeFileName(path.split(/[/\\]/).pop());
    return this.send(conv, bodies.viewOnceFile(name, shared.size, shared.manifest), peer);
  }
  viewOnceOpened(id) { return this.request("viewonce.state", { id }).then((a) => !!(a && a.opened)); }
  // Forgets the message (and deletes the downloaded copy at `path`, when given).
  consumeViewOnce(conv, id, path) {
    return this.request("viewonce.consume", path ? { conv, id, path } : { conv, id });
  }

  // ---- files ----
  gifInfo(path) { return this.request("gif.info", { path }); }
  pauseDownload(file) { return this.request("file.pause", { file }); }
  // A paused download picks up where it stopped when asked for again.
  resumeDownload(f, manifest, from) {
    return this.request("file.download", { manifest, dest: f.dest, from, maxSize: f.size });
  }
  deliverOffline(file, recipient, holders) {
    return this.request("file.deliverOffline", { file, recipient, holders });
  }

  // ---- locations ----
  liveLocations(conv) { return this.request("location.live", { conv }); }
  openMap(url) { return shell.invoke("plugin:opener|open_url", { url }); }

  // ---- notification levels ----
  async notifyLevel(conv) {
    if (this.notifyLevels.has(conv)) return this.notifyLevels.get(conv);
    const a = await this.request("meta.get", { key: META.notify(conv) });
    const level = a && NOTIFY_LEVELS.includes(a.value) ? a.value : "all";
    this.notifyLevels.set(conv, level);
    return level;
  }
  async setNotifyLevel(conv, level) {
    if (!NOTIFY_LEVELS.includes(level)) throw "invalid argument: level";
    // "all" is the default and is stored as nothing.
    await this.request("meta.put", { key: META.notify(conv), value: level === "all" ? "" : level });
    this.notifyLevels.set(conv, level);
  }
  // Whether a message that arrived deserves a notification under the chat's level.
  async shouldNotify(conv, id) {
    const level = await this.notifyLevel(conv);
    if (level === "all") return true;
    const a = await this.request("notify.classify", { conv, id, muted: true, mentionNotify: level === "mentions" });
    return !!a && a.level === "mention";
  }

  // ---- multi-use invites, the lobby and group policy ----
  createMultiInvite(chatId, { maxUses = 0, approval = false, ttlMs } = {}) {
    const params = { chatId, kind: "group", maxUses, approval };
    if (ttlMs) params.ttlMs = ttlMs;
    return this.request("invite.create", params);
  }
  rotateInvite(id) { return this.request("invite.rotate", { id }); }
  revokeInvite(id) { return this.request("invite.revoke", { id }); }
  lobby() { return this.request("invite.lobby", {}); }
  async decideJoiner(identity, approve) {
    const a = await this.request(approve ? "invite.approve" : "invite.deny", { identity });
    if (approve) this.actions.refresh(["groups", "contacts"]).catch(() => {});
    return a;
  }
  policy(conv) { return this.request("group.policy", { conv }); }
  setPolicy(conv, { admins, sendAdmins, infoAdmins, annAdmins }) {
    return this.request("group.setPolicy", { conv, admins, sendAdmins, infoAdmins, annAdmins });
  }
  // Adds contacts to a group the way any member can: a group invite, sent to each in
  // their own chat. Gives the number of contacts it went to.
  async inviteToGroup(conv, identities) {
    const inv = await this.request("invite.create", { chatId: conv });
    let n = 0;
    for (const id of identities) if (await this.sendTo(id, inv.link)) n++;
    return n;
  }

  // ---- channels ----
  channels() { return this.request("channel.list", {}); }
  createChannel(name) { return this.request("channel.create", { name }); }
  joinChannel(invite) { return this.request("channel.join", { invite }); }
  posts(id) { return this.request("channel.posts", { id }); }
  async neighbours(id) {
    const a = await this.request("meta.get", { key: META.neighbours(id) });
    try {
      const list = JSON.parse(a && a.value ? a.value : "[]");
      return Array.isArray(list) ? list.filter((x) => typeof x === "string" && /^[0-9a-f]{64}$/.test(x)) : [];
    } catch { return []; }
  }
  async addNeighbour(id, identity) {
    const list = await this.neighbours(id);
    if (list.includes(identity)) return list;
    list.push(identity);
    await this.request("channel.neighbours", { id, peers: list });
    await this.request("meta.put", { key: META.neighbours(id), value: JSON.stringify(list) });
    return list;
  }
  async shareChannel(channel, identity) {
    await this.addNeighbour(channel.id, identity);
    return this.sendTo(identity, bodies.chinv(channel.invite, channel.name));
  }
  // Joins from an invite a contact sent; tells them, and asks for the posts so far.
  async joinFrom(invite, inviter) {
    const a = await this.joinChannel(invite);
    await this.addNeighbour(a.id, inviter);
    await this.sendTo(inviter, bodies.chsub(a.id));
    await this.sendTo(inviter, bodies.chdig(a.id, []));
    return a;
  }
  // Publishes a post and carries it to the neighbours the engine names.
  async publish(id, body) {
    const a = await this.request("channel.publish", { id, body });
    for (const to of a.forwardTo || []) await this.sendTo(to, bodies.chpost(a.post));
    return a;
  }
  async setAdmins(id, admins) {
    const a = await this.request("channel.admins", { id, admins });
    for (const to of await this.neighbours(id)) await this.sendTo(to, bodies.chadm(a.list));
    return a;
  }
  async catchUp(id) {
    const { ids } = await this.request("channel.digest", { id });
    for (const to of await this.neighbours(id)) await this.sendTo(to, bodies.chdig(id, ids || []));
  }
  // A community is announced in a channel and shared in its groups, with the channel's
  // invite so that members can follow the announcements, and an invite to each group
  // so that the members of one group can join the others.
  async createCommunity(name, groups, channel) {
    const a = await this.request("community.create", { name, groups, announce: channel.id });
    await this.shareCommunity(a.id, a.community, groups, channel);
    return a;
  }
  async editCommunity(id, groups, channel) {
    const current = (await this.request("meta.get", { key: META.community(id) })).value;
    if (!current) throw "NOT_FOUND: this community is not known here";
    const a = await this.request("community.edit", { community: current, groups });
    await this.shareCommunity(id, a.community, groups, channel);
    return a;
  }
  async shareCommunity(id, community, groups, channel) {
    await this.request("meta.put", { key: META.community(id), value: community });
    const invites = [];
    for (const g of groups) {
      try {
        const inv = await this.request("invite.create", { chatId: g });
        const known = this.store.groups.get(g);
        invites.push({ g, link: inv.link, name: (known && known.name) || "" });
      } catch { /* a group whose policy keeps this device from inviting is joined another way */ }
    }
    await this.request("meta.put", { key: META.groupInvites(id), value: JSON.stringify(invites) });
    for (const g of groups) await this.send(g, bodies.community(community, channel.invite, invites));
  }
  // The group invites kept with a community here, checked again as they are read.
  async communityInvites(id) {
    const text = (await this.request("meta.get", { key: META.groupInvites(id) })).value;
    try { return groupInvites(JSON.parse(text || "[]")); } catch { return []; }
  }
  // The communities whose records this device keeps, as the engine reads them.
  async communities() {
    const all = await this.request("meta.all", { prefix: "fe.comm." });
    const views = await Promise.all(Object.values(all || {}).map((hex) => this.request("community.check", { community: hex }).catch(() => null)));
    return views.filter(Boolean);
  }
  // Checks a record that arrived; keeps it when it is newer than the one known here.
  // Its group invites are kept with it, for the communities list.
  async checkCommunity(hex, invites = []) {
    const view = await this.request("community.check", { community: hex });
    const key = META.community(view.id);
    const current = (await this.request("meta.get", { key })).value;
    const newer = !current ? true : current === hex ? false
      : (await this.request("community.check", { community: hex, current })).newer === true;
    if (newer) await this.request("meta.put", { key, value: hex });
    if ((newer || current === hex) && invites.length) {
      await this.request("meta.put", { key: META.groupInvites(view.id), value: JSON.stringify(invites) });
    }
    return { ...view, newer, known: !!current && current !== hex };
  }

  // A carriage body from a contact: hands it to the engine, which checks signatures
  // and admins, and passes on what it accepted. Gives what changed, or null.
  async carry(from, r) {
    if (!this.store.contacts.has(from)) return null;  // only contacts carry channel data
    switch (r.kind) {
      case "chpost": {
        const a = await this.request("channel.receive", { post: r.post, from });
        if (!a || a.status !== "new") return null;
        for (const to of a.forwardTo || []) if (to !== from) await this.sendTo(to, bodies.chpost(r.post));
        return { post: a };
      }
      case "chsub": {
        const held = (await this.channels()).some((c) => c.id === r.id);
        if (held) await this.addNeighbour(r.id, from);
        return held ? { subscriber: from } : null;
      }
      case "chdig": {
        const a = await this.request("channel.missing", { id: r.id, ids: r.ids });
        for (const post of (a && a.posts) || []) await this.sendTo(from, bodies.chpost(post));
        return null;
      }
      case "chadm": {
        const a = await this.request("channel.adminsUpdate", { list: r.list });
        return a && a.applied ? { admins: true } : null;
      }
      default: return null;
    }
  }

  // ---- history transfer between own devices ----
  // Writes the history into a file the user chose and offers it to the own devices
  // through the saved-messages chat, which only they share.
  async offerHistory() {
    const path = await shell.invoke("save_path", { name: "wexmor-history.wxbk" });
    if (!path) return null;
    const a = await this.request("history.offer", { path });
    const saved = this.store.info && this.store.info.saved;
    if (saved) await this.send(saved, bodies.history(a.manifest, a.key, a.size));
    return a;
  }
  requestHistory() { return this.request("history.request", {}); }
  async downloadHistory(message, offer) {
    const dest = await shell.invoke("save_path", { name: "wexmor-history.wxbk" });
    if (!dest) return null;
    const a = await this.request("file.download", { manifest: offer.manifest, dest, from: [message.author], maxSize: offer.size });
    this.store.fileStarted(a.file, { name: "wexmor-history.wxbk", size: offer.size, dest, messageId: message.id });
    return a.file;
  }
  importHistory(from, key, path) { return this.request("history.import", { from, key, path }); }

  // ---- vouches ----
  async vouch(subject, to) {
    const a = await this.request("vouch.create", { subject });
    return this.sendTo(to, bodies.vouch(a.a));
  }
  checkVouch(a, from) {
    const c = this.store.contacts.get(from);
    return this.request("vouch.check", { a, from, voucherVerified: !!(c && c.verified) });
  }

  // ---- privacy ----
  protectGet() { return this.request("protect.get", {}); }
  protectSet(on) { return this.request("protect.set", { on }); }
  onionSet(params) { return this.request("onion.set", params); }
  net() { return this.request("net", {}); }
  async setHelpers(on) {
    await this.request("helpers.set", { on });
    await this.request("meta.put", { key: META.helpers, value: on ? "1" : "0" });
  }
  async setAnchor(on) {
    await this.request("anchor.set", { on });
    await this.request("meta.put", { key: META.anchor, value: on ? "1" : "0" });
  }
  // The two switches the engine forgets at a restart, as the user last chose them.
  async switches() {
    const read = async (key) => (await this.request("meta.get", { key })).value;
    const [helpers, anchor] = await Promise.all([read(META.helpers), read(META.anchor)]);
    return { helpers: helpers === "1" ? true : helpers === "0" ? false : null,
             anchor: anchor === "1" ? true : anchor === "0" ? false : null };
  }
  async reapplySwitches() {
    const s = await this.switches();
    if (s.helpers !== null) await this.request("helpers.set", { on: s.helpers });
    if (s.anchor !== null) await this.request("anchor.set", { on: s.anchor });
  }
}
