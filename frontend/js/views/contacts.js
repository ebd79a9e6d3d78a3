// The contact list, and the contact's details (safety code, verification, blocking).
import { h, fill, icon, clear, syncList, toast, openDialog, confirmDialog, shortId } from "../dom.js";
import { errorText } from "../errors.js";
import { previewText } from "../body.js";
import { showInvite, useInviteDialog } from "./invite.js";

export function initials(name) {
  const parts = String(name || "?").trim().split(/\s+/).filter(Boolean);
  return ((parts[0] || "?")[0] + (parts.length > 1 ? parts[parts.length - 1][0] : "")).toUpperCase();
}

export function avatar(name, seed) {
  let hash = 0;
  for (const ch of String(seed || name)) hash = (hash * 31 + ch.charCodeAt(0)) >>> 0;
  return h("span", { class: "avatar hue-" + (hash % 6), "aria-hidden": "true" }, initials(name));
}

export class ContactsView {
  constructor(app) {
    this.app = app;
    this.list = h("ul", { class: "list", "aria-label": "Contacts" });
    this.empty = h("p", { class: "muted empty" }, "No contacts yet. Invite someone or use an invite to add your first contact.");
    this.el = h("div", { class: "pane-inner" },
      h("header", { class: "pane-head" }, h("h1", {}, "Chats"),
        h("div", { class: "row tight" },
          h("button", { class: "btn small", type: "button", onclick: () => useInviteDialog(app) }, "Use invite"),
          h("button", { class: "btn small primary", type: "button", onclick: () => this.invite() }, icon("plus"), "Invite"))),
      this.empty, this.list);
  }

  invite() {
    showInvite(this.app, {}, {
      title: "Invite a contact",
      explain: "Send this link or short code to one person, or let them scan the QR code. It works once, for 24 hours.",
    });
  }

  rows() {
    const s = this.app.store;
    // People only: a removed device, or one of this account's own, is no chat partner.
    const list = [...s.contacts.values()].filter((c) => !c.revoked && !s.isOwn(c.identity));
    if (s.info && s.info.saved) list.unshift({ identity: "saved", name: "Saved messages", chatId: s.info.saved, saved: true });
    return list.sort((a, b) => (a.saved ? -1 : b.saved ? 1 : 0) ||
      (s.conv(b.chatId).lastTs - s.conv(a.chatId).lastTs) || String(a.name).localeCompare(String(b.name)));
  }

  update() {
    const s = this.app.store;
    const rows = this.rows();
    this.empty.hidden = rows.some((r) => !r.saved);
    syncList(this.list, rows, (c) => c.identity, (c) => {
      const btn = h("button", { class: "list-item", type: "button" });
      btn.addEventListener("click", () => this.app.openConv(c.saved ? { conv: c.chatId, saved: true }
                                                                      : { conv: c.chatId, peer: c.identity }));
      return h("li", {}, btn);
    }, (li, c) => {
      const btn = li.firstChild;
      const conv = s.conv(c.chatId);
      const last = s.newest(c.chatId);
      const state = c.blocked ? "Blocked" : c.request ? "Wants to connect" : c.keyChanged ? "Security key changed"
                  : last ? (last.mine ? "You: " : "") + previewText(last.body)
                  : c.saved ? "Notes to yourself" : c.online ? "Online" : "Offline";
      const label = (c.name || "Unnamed") + ", " + state + (conv.unread ? `, ${conv.unread} unread` : "");
      btn.setAttribute("aria-label", label);
      btn.setAttribute("aria-current", this.app.open && this.app.open.conv === c.chatId ? "true" : "false");
      fill(btn, 
        h("span", { class: "avatar-wrap" }, avatar(c.name || "?", c.identity),
          !c.saved ? h("span", { class: "presence" + (c.online ? " on" : "") }) : null),
        h("span", { class: "item-text" },
          h("span", { class: "item-title" }, c.name || "Unnamed " + shortId(c.identity),
            c.verified ? h("span", { class: "tag ok" }, "Verified") : null),
          h("span", { class: "item-sub" + (c.request || c.keyChanged ? " warn" : "") }, state)),
        conv.unread ? h("span", { class: "badge", "aria-hidden": "true" }, String(conv.unread)) : null);
    });
  }
}

// The safety code as a QR code, for the other side to take a picture of.
function qrOf(app, text) {
  const img = h("img", { class: "qr small-qr", alt: "QR code of the safety code" });
  app.actions.qrSvgUrl(text).then((u) => { img.src = u; }).catch(() => img.remove());
  return img;
}

// The details dialog of one contact.
export function contactDialog(app, identity) {
  const c = app.store.contacts.get(identity);
  if (!c) return;
  const act = (method, params, done) => async () => {
    try { await app.actions.contactDo(method, params); if (done) toast(done); }
    catch (err) { toast(errorText(err), "error"); return true; }
  };
  const code = h("input", { type: "text", inputmode: "numeric", autocomplete: "off", spellcheck: "false" });
  const codeId = "vc-" + identity.slice(0, 6);
  code.id = codeId;
  const verifyErr = h("p", { class: "form-error", role: "alert" });
  // The verification part follows each change made here; the dialog stays open.
  const verification = h("div", {});
  const showVerified = (on) => {
    const focus = verification.contains(document.activeElement);
    fill(verification, on
      ? h("p", { class: "ok-text" }, "Verified.", " ", h("button", { class: "link-btn", type: "button", onclick: unverify }, "Remove verification"))
      : h("div", { class: "verify" },
          c.safetyCode ? h("div", { class: "row tight" },
            h("p", { class: "muted small" }, "Side by side: is this the code on their screen too?"),
            h("button", { class: "btn small primary", type: "button", onclick: () => verify(c.safetyCode) }, "They match")) : null,
          h("div", { class: "field" }, h("label", { for: codeId }, "Or paste or type the code they sent you"),
            h("div", { class: "row tight" }, code,
              h("button", { class: "btn small", type: "button", onclick: () => verify(code.value.trim()) }, "Verify"))),
          h("button", { class: "btn small", type: "button", onclick: scan }, "Read their code from a picture…"),
          verifyErr));
    if (focus) (on ? verification.querySelector("button") : code).focus();
  };
  // Their code as typed or pasted, or ours when both screens were compared and match:
  // the engine checks it against the code it computes.
  const verify = async (typed) => {
    verifyErr.textContent = "";
    if (!typed) { verifyErr.textContent = "Type or paste their safety code first."; code.focus(); return; }
    try {
      const a = await app.actions.contactDo("contact.verify", { identity, code: typed, on: true });
      if (a && a.mismatch) { verifyErr.textContent = "The codes do not match. Do not mark this contact as verified."; return; }
      toast(c.name + " is now verified.");
      showVerified(true);
    } catch (err) { verifyErr.textContent = errorText(err); }
  };
  // A picture of the QR code their contact dialog shows, read by the engine.
  const scan = async () => {
    verifyErr.textContent = "";
    try {
      const text = await app.actions.qrFromPicture();
      if (text === undefined) return;
      if (text === null || !/^[0-9 ]+$/.test(text.trim())) { verifyErr.textContent = "No safety code was found in that picture."; return; }
      code.value = text.trim();
      code.focus();
    } catch (err) { verifyErr.textContent = errorText(err); }
  };
  const unverify = async () => {
    try {
      await app.actions.contactDo("contact.verify", { identity, on: false });
      toast("Verification removed.");
      code.value = "";
      showVerified(false);
    } catch (err) { toast(errorText(err), "error"); }
  };
  showVerified(!!c.verified);
  const body = [
    h("div", { class: "contact-head" }, avatar(c.name, c.identity),
      h("div", {}, h("p", { class: "strong" }, c.name || "Unnamed"),
        h("p", { class: "muted small mono" }, "ID " + c.identity.slice(0, 16) + "…"))),
    c.keyChanged ? h("div", { class: "banner warn" },
      `${c.name}'s security key changed${c.wasVerified ? " since you verified them" : ""}. Compare the safety code again before trusting new messages.`,
      h("button", { class: "btn small", type: "button", onclick: act("contact.ackKey", { identity }, "Key change acknowledged.") }, "Acknowledge")) : null,
    h("h3", {}, "Safety code"),
    h("p", { class: "muted small" }, "Compare this code with " + (c.name || "your contact") + " in person or on a call. If it is the same on both screens, nobody is in between."),
    h("div", { class: "safety-row" },
      h("output", { class: "safety mono", "aria-label": "Safety code" }, c.safetyCode || ""),
      c.safetyCode ? qrOf(app, c.safetyCode) : null),
    verification,
    h("h3", {}, "Connection"),
    h("p", { class: "muted small" }, (c.online ? (c.relayed ? "Connected through a relay." : "Connected directly.") : "Not connected right now.") +
      (c.devices > 1 ? ` Uses ${c.devices} devices.` : "")),
  ];
  const actions = [
    { label: c.blocked ? "Unblock" : "Block", run: act("contact.block", { identity, on: !c.blocked }, c.blocked ? "Unblocked." : "Blocked.") },
    { label: "Delete contact", danger: true, run: async (close) => {
        const ok = await confirmDialog("Delete " + (c.name || "this contact") + "?",
          "The contact and your chat with them are removed from this device.", "Delete", { danger: true });
        if (!ok) return true;
        try {
          await app.actions.contactDo("contact.delete", { identity });
          if (app.open && app.open.peer === identity) app.openConv(null);
          toast("Contact deleted.");
        } catch (err) { toast(errorText(err), "error"); }
      } },
    { label: "Close", primary: true },
  ];
  openDialog({ title: "Contact", body, actions });
}
