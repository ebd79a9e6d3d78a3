// The group list, making groups and the member list.
import { h, fill, icon, clear, syncList, toast, openDialog, confirmDialog, shortId } from "../dom.js";
import { errorText } from "../errors.js";
import { avatar } from "./contacts.js";
import { previewText } from "../body.js";
import { field, errorLine } from "./widgets.js";

export class GroupsView {
  constructor(app) {
    this.app = app;
    this.list = h("ul", { class: "list", "aria-label": "Groups" });
    this.empty = h("p", { class: "muted empty" }, "No groups yet. Start one and invite your contacts.");
    this.el = h("div", { class: "pane-inner" },
      h("header", { class: "pane-head" }, h("h1", {}, "Groups"),
        h("button", { class: "btn small primary", type: "button", onclick: () => this.create() }, icon("plus"), "New group")),
      this.empty, this.list);
  }

  create() {
    const name = h("input", { type: "text", maxlength: "80", autofocus: true });
    const err = errorLine();
    const run = async () => {
      const v = name.value.trim();
      if (!v) { err.textContent = "Give the group a name."; return true; }
      try {
        const id = await this.app.actions.createGroup(v);
        this.app.openConv({ conv: id, group: true });
      } catch (x) { err.textContent = errorText(x); return true; }
    };
    const d = openDialog({
      title: "New group",
      body: h("form", { class: "form", onsubmit: async (e) => { e.preventDefault(); if (!(await run())) d.close(); } },
        field("Group name", name), err),
      actions: [{ label: "Cancel" }, { label: "Create group", primary: true, run }],
    });
  }

  update() {
    const groups = [...this.app.store.groups.values()].sort((a, b) => (a.left ? 1 : 0) - (b.left ? 1 : 0) ||
      String(a.name).localeCompare(String(b.name)));
    this.empty.hidden = groups.length > 0;
    syncList(this.list, groups, (g) => g.id, (g) => {
      const btn = h("button", { class: "list-item", type: "button", onclick: () => this.app.openConv({ conv: g.id, group: true }) });
      return h("li", {}, btn);
    }, (li, g) => {
      const btn = li.firstChild;
      const s = this.app.store;
      const unread = s.conv(g.id).unread;
      const last = s.newest(g.id);
      const count = `${g.members.length} member${g.members.length === 1 ? "" : "s"}`;
      const sub = g.left ? "No longer a member"
        : last ? (last.mine ? "You" : this.app.nameOf(last.author)) + ": " + previewText(last.body) : count;
      btn.setAttribute("aria-label", `${g.name || "Unnamed group"}, ${sub}${unread ? `, ${unread} unread` : ""}`);
      btn.setAttribute("aria-current", this.app.open && this.app.open.conv === g.id ? "true" : "false");
      fill(btn, avatar(g.name || "#", g.id),
        h("span", { class: "item-text" }, h("span", { class: "item-title" }, g.name || "Unnamed group"),
          h("span", { class: "item-sub" }, sub)),
        unread ? h("span", { class: "badge", "aria-hidden": "true" }, String(unread)) : null);
    });
  }
}

// Members in leaf order; the creator (first member) may remove the others.
export async function membersDialog(app, conv) {
  let answer;
  try { answer = await app.actions.groupMembers(conv); }
  catch (err) { toast(errorText(err), "error"); return; }
  const me = app.store.info && app.store.info.identity;
  const members = answer.members || [];
  const creator = members[0];
  const list = h("ul", { class: "member-list" });
  const render = (ids) => fill(list, ...ids.map((id, i) => h("li", { class: "member" },
    avatar(app.nameOf(id), id),
    h("span", { class: "item-text" }, h("span", { class: "item-title" }, id === me ? "You" : app.nameOf(id)),
      h("span", { class: "item-sub" }, i === 0 ? "Created the group" : shortId(id))),
    creator === me && id !== me ? h("button", { class: "btn small danger-text", type: "button",
      "aria-label": "Remove " + app.nameOf(id) + " from the group",
      onclick: async () => {
        if (!(await confirmDialog("Remove " + app.nameOf(id) + "?", "They stop receiving this group's messages.", "Remove", { danger: true }))) return;
        try {
          const r = await app.actions.groupRemove(conv, id);
          if (r && r.ok === false) { toast("The member could not be removed.", "error"); return; }
          render(ids.filter((x) => x !== id));
        } catch (err) { toast(errorText(err), "error"); }
      } }, "Remove") : null)));
  render(members);
  openDialog({ title: `Members (${answer.total ?? members.length})`, body: list, actions: [{ label: "Close", primary: true }] });
}
