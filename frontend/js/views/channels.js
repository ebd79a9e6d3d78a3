// Channels: the list, making and joining one, reading and publishing posts, sharing
// with contacts, admins, catching up, and communities built on a channel. The engine
// keeps channels and checks every post; this screen carries invites, posts, admin
// lists and digests to contacts in their chats (actions_more.js).
import { h, fill, icon, toast, openDialog, syncList, timeText, shortId } from "../dom.js";
import { errorText } from "../errors.js";
import { field, errorLine } from "./widgets.js";
import { pickList } from "./lobby.js";

const MAX_POST = 4000;

export class ChannelsView {
  constructor(app) {
    this.app = app;
    this.channels = [];
    this.current = null;  // channel id shown in the detail column
    this.list = h("ul", { class: "list", "aria-label": "Channels" });
    this.empty = h("p", { class: "muted empty" }, "No channels yet. Start one to broadcast to many, or join one from an invite in a chat.");
    this.el = h("div", { class: "pane-inner" },
      h("header", { class: "pane-head" }, h("h1", {}, "Channels"),
        h("button", { class: "btn small primary", type: "button", onclick: () => this.create() }, icon("plus"), "New channel")),
      this.empty, this.list,
      h("div", { class: "pane-tools" },
        h("button", { class: "btn small", type: "button", onclick: () => this.knownCommunities() }, "Communities")));
  }

  show() { this.refresh(); }
  update() {}

  async refresh() {
    try { this.channels = await this.app.more.channels(); } catch (err) { toast(errorText(err), "error"); return; }
    this.renderList();
    if (this.current && this.app.screen === "channels") this.loadPosts();
  }

  renderList() {
    const list = Array.isArray(this.channels) ? this.channels : [];
    this.empty.hidden = list.length > 0;
    syncList(this.list, list, (c) => c.id, (c) => h("li", {}, h("button", { class: "list-item", type: "button", onclick: () => this.open(c.id) })),
      (li, c) => {
        const btn = li.firstChild;
        const sub = this.isOwner(c) ? "Yours" : this.isAdmin(c) ? "You are an admin" : "Reading";
        btn.setAttribute("aria-label", `${c.name || "Unnamed channel"}, ${sub}`);
        btn.setAttribute("aria-current", this.current === c.id ? "true" : "false");
        fill(btn, h("span", { class: "item-text" }, h("span", { class: "item-title" }, c.name || "Unnamed channel"),
          h("span", { class: "item-sub" }, sub)));
      });
  }

  get me() { return this.app.store.info && this.app.store.info.identity; }
  isOwner(c) { return c.owner === this.me; }
  isAdmin(c) { return this.isOwner(c) || (c.admins || []).includes(this.me); }
  channel() { return (this.channels || []).find((c) => c.id === this.current) || null; }

  // The detail column, as app.js asks for it.
  renderDetail(detail) {
    this.detail = detail;
    const c = this.channel();
    if (!c) {
      fill(detail, h("div", { class: "empty-detail" }, h("p", { class: "muted" }, "Choose a channel or start a new one.")));
      return;
    }
    this.posts = h("ol", { class: "posts", "aria-label": "Posts" });
    const admin = this.isAdmin(c);
    const input = h("textarea", { class: "composer-input", rows: "2", maxlength: String(MAX_POST), "aria-label": "New post", placeholder: "Write a post" });
    const publish = h("form", { class: "composer", onsubmit: async (e) => {
      e.preventDefault();
      const text = input.value;
      if (!text.trim()) return;
      try { await this.app.more.publish(c.id, text); input.value = ""; this.loadPosts(); }
      catch (err) { toast(errorText(err), "error"); }
    } }, input, h("button", { class: "btn primary", type: "submit" }, "Publish"));
    const tool = (label, run) => h("button", { class: "btn small", type: "button", onclick: run }, label);
    fill(detail, h("div", { class: "conversation channel" },
      h("header", { class: "conv-head" },
        h("div", {}, h("h2", { class: "conv-title" }, c.name || "Unnamed channel"),
          h("p", { class: "conv-sub" }, `By ${this.app.nameOf(c.owner)} · ${c.admins.length} admin${c.admins.length === 1 ? "" : "s"} · ${c.subscribersKnown} connected`)),
        h("div", { class: "row tight" },
          tool("Share…", () => this.share(c)),
          tool("Catch up", () => this.catchUp(c)),
          this.isOwner(c) ? tool("Admins…", () => this.admins(c)) : null,
          this.isOwner(c) ? tool("Communities…", () => this.communities(c)) : null)),
      h("div", { class: "scroller", tabindex: "0", "aria-label": "Channel posts" }, this.posts),
      admin ? publish : h("p", { class: "muted small readonly-note" }, "Only the channel's admins can post.")));
    this.loadPosts();
  }

  open(id) {
    this.current = id;
    this.renderList();
    if (this.detail) this.renderDetail(this.detail);
  }

  async loadPosts() {
    const c = this.channel();
    if (!c || !this.posts) return;
    let posts;
    try { posts = await this.app.more.posts(c.id); } catch (err) { toast(errorText(err), "error"); return; }
    const sorted = (Array.isArray(posts) ? posts : []).slice().sort((a, b) => a.ts - b.ts);
    // The "no posts" line has no key: it would stay beside the first post that comes.
    for (const el of this.posts.querySelectorAll(".empty")) el.remove();
    syncList(this.posts, sorted, (p) => p.id, () => h("li", { class: "post" }), (li, p) => fill(li,
      h("p", { class: "author" }, this.app.nameOf(p.author)),
      p.body === null ? h("p", { class: "muted" }, "A post you cannot read.") : h("p", { class: "text" }, p.body),
      h("p", { class: "meta" }, h("time", { datetime: new Date(p.ts).toISOString() }, timeText(p.ts)))));
    if (!sorted.length) fill(this.posts, h("li", { class: "muted empty" }, "No posts yet."));
  }

  create() {
    const name = h("input", { type: "text", maxlength: "80", autofocus: true });
    const err = errorLine();
    openDialog({
      title: "New channel",
      body: [h("p", { class: "muted" }, "A channel carries your posts to everyone who joins. Readers cannot post."), field("Channel name", name), err],
      actions: [{ label: "Cancel" }, { label: "Create channel", primary: true, run: async () => {
        if (!name.value.trim()) { err.textContent = "Give the channel a name."; return true; }
        try { const a = await this.app.more.createChannel(name.value.trim()); this.current = a.id; await this.refresh(); this.open(a.id); }
        catch (x) { err.textContent = errorText(x); return true; }
      } }],
    });
  }

  contacts() {
    return [...this.app.store.contacts.values()].filter((c) => !c.request && !c.blocked && !c.revoked && !this.app.store.isOwn(c.identity)).map((c) => c.identity);
  }

  share(c) {
    const pick = pickList(this.app, this.contacts(), { prefix: "share" });
    const err = errorLine();
    openDialog({
      title: "Share " + (c.name || "the channel"),
      body: [h("p", { class: "muted" }, "Each person you choose gets the channel's invite in your chat with them."), pick.el, err],
      actions: [{ label: "Cancel" }, { label: "Share", primary: true, run: async () => {
        const ids = pick.picked();
        if (!ids.length) { err.textContent = "Choose at least one contact."; return true; }
        try { for (const id of ids) await this.app.more.shareChannel(c, id); toast("Invite sent."); this.refresh(); }
        catch (x) { err.textContent = errorText(x); return true; }
      } }],
    });
  }

  async catchUp(c) {
    try { await this.app.more.catchUp(c.id); toast("Asked for the posts you are missing."); }
    catch (err) { toast(errorText(err), "error"); }
  }

  admins(c) {
    const pick = pickList(this.app, this.contacts(), { checked: (id) => c.admins.includes(id), prefix: "chadm" });
    const err = errorLine();
    openDialog({
      title: "Channel admins",
      body: [h("p", { class: "muted" }, "Admins may post in the channel besides you."), pick.el, err],
      actions: [{ label: "Cancel" }, { label: "Save", primary: true, run: async () => {
        try { await this.app.more.setAdmins(c.id, pick.picked()); toast("Admins saved."); this.refresh(); }
        catch (x) { err.textContent = errorText(x); return true; }
      } }],
    });
  }

  // The communities announced in this channel, each with its groups to change.
  async communities(c) {
    let list;
    try { list = (await this.app.more.communities()).filter((x) => x.announce === c.id); }
    catch (err) { toast(errorText(err), "error"); return; }
    const d = openDialog({
      title: "Communities",
      body: [h("p", { class: "muted" }, "A community gathers groups under this channel for announcements. It is shared in its groups."),
             list.length ? h("ul", { class: "member-list" }, list.map((x) => h("li", { class: "member" },
               h("span", { class: "item-text" }, h("span", { class: "item-title" }, x.name),
                 h("span", { class: "item-sub" }, `${x.groups.length} group${x.groups.length === 1 ? "" : "s"} · version ${x.version}`)),
               h("button", { class: "btn small", type: "button", "aria-label": "Change the groups of " + x.name,
                 onclick: () => { d.close(); this.communityDialog(c, x); } }, "Groups…"))))
                         : h("p", { class: "muted" }, "None yet."),
             h("button", { class: "btn", type: "button", onclick: () => { d.close(); this.communityDialog(c, null); } }, "New community…")],
      actions: [{ label: "Close", primary: true }],
    });
  }

  // Every community known here, each opening its groups to join.
  async knownCommunities() {
    let list;
    try { list = await this.app.more.communities(); } catch (err) { toast(errorText(err), "error"); return; }
    const d = openDialog({
      title: "Communities",
      body: [h("p", { class: "muted" }, "Communities shared in your groups. Open one to join its other groups."),
             list.length ? h("ul", { class: "member-list" }, list.map((x) => h("li", { class: "member" },
               h("span", { class: "item-text" }, h("span", { class: "item-title" }, x.name),
                 h("span", { class: "item-sub" }, `${x.groups.length} group${x.groups.length === 1 ? "" : "s"} · by ${this.app.nameOf(x.owner)}`)),
               h("button", { class: "btn small", type: "button", "aria-label": "Groups of " + x.name, onclick: async () => {
                 let invites = [];
                 try { invites = await this.app.more.communityInvites(x.id); } catch { /* shown without invites */ }
                 d.close();
                 communityGroups(this.app, x, invites);
               } }, "Groups…"))))
                         : h("p", { class: "muted" }, "No community has been shared with you yet.")],
      actions: [{ label: "Close", primary: true }],
    });
  }

  // Makes a community (`existing` null) or changes the groups of one.
  communityDialog(c, existing) {
    const name = existing ? null : h("input", { type: "text", maxlength: "80", autofocus: true });
    const groups = [...this.app.store.groups.values()].filter((g) => !g.left);
    const had = new Set(existing ? existing.groups : []);
    const boxes = groups.map((g) => h("input", { type: "checkbox", value: g.id, id: "cg-" + g.id, checked: had.has(g.id) }));
    const err = errorLine();
    openDialog({
      title: existing ? "Groups of " + existing.name : "New community",
      body: [name ? field("Community name", name) : null,
             groups.length ? h("ul", { class: "pick-list" }, groups.map((g, i) => h("li", { class: "check" }, boxes[i], h("label", { for: boxes[i].id }, g.name || "Unnamed group"))))
                           : h("p", { class: "muted" }, "You are in no groups yet."), err],
      actions: [{ label: "Cancel" }, { label: existing ? "Save" : "Create", primary: true, run: async () => {
        const picked = boxes.filter((b) => b.checked).map((b) => b.value);
        if (name && !name.value.trim()) { err.textContent = "Give the community a name."; return true; }
        try {
          if (existing) await this.app.more.editCommunity(existing.id, picked, c);
          else await this.app.more.createCommunity(name.value.trim(), picked, c);
          toast(existing ? "Community changed." : "Community created.");
        } catch (x) { err.textContent = errorText(x); return true; }
      } }],
    });
  }
}

// The groups of a checked community `c`: the ones the user is in, and for the others a
// Join through the invite that came with the community, where one did. Only the groups
// the signed record names are listed, whatever invites were carried beside it.
export function communityGroups(app, c, invites) {
  const byGroup = new Map(invites.map((x) => [x.g, x]));
  const row = (g) => {
    const mine = app.store.groups.get(g);
    const inv = byGroup.get(g);
    const name = (mine && mine.name) || (inv && inv.name) || "Group " + shortId(g);
    const state = h("span", { class: "item-sub" });
    let action = null;
    if (mine && !mine.left) state.textContent = "You are in this group.";
    else if (inv) {
      state.textContent = "Joining connects you to the member who shared the community, then to the group.";
      action = h("button", { class: "btn small", type: "button", "aria-label": "Join " + name, onclick: async () => {
        action.disabled = true;
        try { await app.actions.redeem(inv.link); state.textContent = "Joining…"; toast("Joining the group " + name + "…"); }
        catch (err) { action.disabled = false; toast(errorText(err), "error"); }
      } }, "Join");
    } else state.textContent = "No invite came with the community: ask one of the group's members.";
    return h("li", { class: "member" }, h("span", { class: "item-text" }, h("span", { class: "item-title" }, name), state), action);
  };
  openDialog({
    title: "Groups of " + (c.name || "the community"),
    body: c.groups.length ? h("ul", { class: "member-list" }, c.groups.map(row)) : h("p", { class: "muted" }, "This community has no groups."),
    actions: [{ label: "Close", primary: true }],
  });
}
