// Groups beyond the basics: the policy (admins, who may send, change details and
// announce), adding contacts from a picker, multi-use invites with their lobby.
import { h, fill, toast, openDialog, shortId } from "../dom.js";
import { errorText } from "../errors.js";
import { USE_LIMITS } from "../actions_more.js";
import { errorLine } from "./widgets.js";

// Checkboxes for a set of people; `picked()` gives the identities ticked.
export function pickList(app, people, { checked = () => false, prefix = "pick" } = {}) {
  const boxes = people.map((id) => h("input", { type: "checkbox", value: id, id: `${prefix}-${id}`, checked: checked(id) }));
  const el = people.length
    ? h("ul", { class: "pick-list" }, people.map((id, i) => h("li", { class: "check" }, boxes[i],
        h("label", { for: boxes[i].id }, app.nameOf(id)))))
    : h("p", { class: "muted" }, "Nobody to choose.");
  return { el, picked: () => boxes.filter((b) => b.checked).map((b) => b.value) };
}

const contactIds = (app) => [...app.store.contacts.values()]
  .filter((c) => !c.request && !c.blocked && !c.revoked && !app.store.isOwn(c.identity)).map((c) => c.identity);

export async function policyDialog(app, conv) {
  let p;
  try { p = await app.more.policy(conv); } catch (err) { toast(errorText(err), "error"); return; }
  const me = app.store.info && app.store.info.identity;
  const g = app.store.groups.get(conv);
  const creator = p.creator === me;
  const others = ((g && g.members) || []).filter((id) => id !== p.creator);
  const admins = pickList(app, others, { checked: (id) => (p.admins || []).includes(id), prefix: "adm" });
  const flag = (id, label, on) => {
    const input = h("input", { type: "checkbox", id, checked: on, disabled: !creator });
    return { input, el: h("div", { class: "check" }, input, h("label", { for: id }, label)) };
  };
  const send = flag("pol-send", "Only admins can send messages", p.sendAdmins);
  const info = flag("pol-info", "Only admins can change the group's details", p.infoAdmins);
  const ann = flag("pol-ann", "Announcements only from admins", p.annAdmins);
  if (!creator) for (const b of admins.el.querySelectorAll("input")) b.disabled = true;
  const err = errorLine();
  openDialog({
    title: "Group settings",
    body: [h("p", { class: "muted" }, creator ? "You created this group, so you choose its admins and rules."
                                               : `Only ${app.nameOf(p.creator)}, who created the group, can change these.`),
           h("h3", {}, "Admins"), admins.el, h("h3", {}, "Rules"), send.el, info.el, ann.el, err],
    actions: creator ? [{ label: "Cancel" }, { label: "Save", primary: true, run: async () => {
      try {
        await app.more.setPolicy(conv, { admins: admins.picked(), sendAdmins: send.input.checked,
                                         infoAdmins: info.input.checked, annAdmins: ann.input.checked });
        toast("Group settings saved.");
      } catch (x) { err.textContent = errorText(x); return true; }
    } }] : [{ label: "Close", primary: true }],
  });
}

export function addPeopleDialog(app, conv) {
  const g = app.store.groups.get(conv);
  const inGroup = new Set((g && g.members) || []);
  const pick = pickList(app, contactIds(app).filter((id) => !inGroup.has(id)), { prefix: "add" });
  const err = errorLine();
  openDialog({
    title: "Add people",
    body: [h("p", { class: "muted" }, "Each person you choose gets an invite to the group in your chat with them."), pick.el, err],
    actions: [{ label: "Cancel" }, { label: "Send invites", primary: true, run: async () => {
      const ids = pick.picked();
      if (!ids.length) { err.textContent = "Choose at least one contact."; return true; }
      try {
        const n = await app.more.inviteToGroup(conv, ids);
        toast(`Invite sent to ${n} contact${n === 1 ? "" : "s"}.`);
      } catch (x) { err.textContent = errorText(x); return true; }
    } }],
  });
}

export function multiInviteDialog(app, conv) {
  const uses = h("select", { id: "mi-uses" }, USE_LIMITS.map((n) => h("option", { value: String(n) }, n ? `${n} people` : "No limit")));
  const approval = h("input", { type: "checkbox", id: "mi-approval" });
  const out = h("div", { class: "multi-out", "aria-live": "polite" });
  const err = errorLine();
  let inv = null;
  const show = (i) => {
    inv = { ...inv, ...i };
    fill(out, h("p", { class: "strong" }, "Link"), h("output", { class: "mono selectable", "aria-label": "Invite link" }, inv.link),
      inv.code ? h("p", {}, "Short code: ", h("output", { class: "mono selectable", "aria-label": "Short code" }, inv.code)) : null,
      h("p", { class: "muted small" }, (inv.maxUses ? `Up to ${inv.maxUses} people. ` : "No limit on people. ") +
        (inv.approval ? "You approve each one in “Waiting to join”." : "Whoever uses it joins at once.")),
      h("div", { class: "row tight" },
        h("button", { class: "btn small", type: "button", onclick: async () => {
          try { show(await app.more.rotateInvite(inv.id)); toast("A new link replaces the old one."); }
          catch (x) { err.textContent = errorText(x); }
        } }, "New link (old one stops)"),
        h("button", { class: "btn small danger-text", type: "button", onclick: async () => {
          try { await app.more.revokeInvite(inv.id); fill(out, h("p", {}, "The invite was withdrawn.")); inv = null; }
          catch (x) { err.textContent = errorText(x); }
        } }, "Withdraw")));
  };
  openDialog({
    title: "Multi-use invite",
    body: [h("p", { class: "muted" }, "One link for many people, for example in an announcement."),
           h("div", { class: "field" }, h("label", { for: "mi-uses" }, "How many people may use it"), uses),
           h("div", { class: "check" }, approval, h("label", { for: "mi-approval" }, "I approve each person before they join")),
           h("div", { class: "row tight" }, h("button", { class: "btn small primary", type: "button", onclick: async () => {
             err.textContent = "";
             try { inv = null; show(await app.more.createMultiInvite(conv, { maxUses: Number(uses.value), approval: approval.checked })); }
             catch (x) { err.textContent = errorText(x); }
           } }, "Make the link")),
           out, err],
    actions: [{ label: "Done", primary: true }],
  });
}

export async function lobbyDialog(app, conv) {
  let waiting;
  try { waiting = await app.more.lobby(); } catch (err) { toast(errorText(err), "error"); return; }
  const mine = (Array.isArray(waiting) ? waiting : []).filter((w) => !conv || w.target === conv);
  const list = h("ul", { class: "member-list", "aria-label": "People waiting to join" });
  const render = (items) => fill(list, ...(items.length ? items.map((w) => h("li", { class: "member" },
    h("span", { class: "item-text" }, h("span", { class: "item-title" }, app.nameOf(w.identity)),
      h("span", { class: "item-sub mono" }, shortId(w.identity))),
    h("button", { class: "btn small primary", type: "button", "aria-label": "Let " + app.nameOf(w.identity) + " join",
      onclick: () => decide(w, true) }, "Let in"),
    h("button", { class: "btn small danger-text", type: "button", "aria-label": "Turn " + app.nameOf(w.identity) + " away",
      onclick: () => decide(w, false) }, "Turn away")))
    : [h("li", { class: "muted" }, "Nobody is waiting.")]));
  const decide = async (w, approve) => {
    try {
      const a = await app.more.decideJoiner(w.identity, approve);
      if (a && a.ok === false) { toast("That request is no longer waiting.", "error"); }
      else toast(approve ? `${app.nameOf(w.identity)} may join.` : `${app.nameOf(w.identity)} was turned away.`);
    } catch (err) { toast(errorText(err), "error"); return; }
    render((items = items.filter((x) => x !== w)));
  };
  let items = mine;
  render(items);
  openDialog({ title: "Waiting to join", body: list, actions: [{ label: "Close", primary: true }] });
}
