// Showing an invite (link, short code, QR) and using one (link, code or QR picture).
import { h, clear, toast, openDialog } from "../dom.js";
import { errorText } from "../errors.js";
import { classifyLink } from "../links.js";
import { field, errorLine, busy } from "./widgets.js";

function copyButton(label, text) {
  return h("button", {
    class: "btn small", type: "button", "aria-label": label,
    onclick: async () => {
      try { await navigator.clipboard.writeText(text); toast("Copied."); }
      catch { toast("Copying is not available here. Select the text and copy it.", "error"); }
    },
  }, "Copy");
}

// Makes an invite with `params` and shows it in a dialog; the invite can be withdrawn.
export async function showInvite(app, params, { title, explain }) {
  let inv;
  try { inv = await app.actions.createInvite(params); }
  catch (err) { toast(errorText(err), "error"); return; }
  const qr = h("img", { class: "qr", alt: "QR code of the invite link" });
  app.actions.qrSvgUrl(inv.link).then((url) => { qr.src = url; }).catch(() => { qr.alt = "QR code unavailable"; });
  const expires = inv.expiresAt ? new Date(inv.expiresAt).toLocaleString() : "";
  const linkBox = h("output", { class: "mono selectable", "aria-label": "Invite link" }, inv.link);
  const body = [
    h("p", {}, explain),
    h("div", { class: "invite-grid" },
      qr,
      h("div", { class: "invite-texts" },
        h("div", { class: "kv" }, h("span", { class: "k" }, "Link"), linkBox, copyButton("Copy invite link", inv.link)),
        inv.code ? h("div", { class: "kv" }, h("span", { class: "k" }, "Short code"),
                     h("output", { class: "mono big selectable", "aria-label": "Short code" }, inv.code),
                     copyButton("Copy short code", inv.code)) : null,
        expires ? h("p", { class: "muted small" }, "Valid until " + expires + ".") : null)),
  ];
  openDialog({
    title, body,
    actions: [
      { label: "Withdraw invite", danger: true, run: async () => {
          try { await app.actions.revokeInvite(inv.id); toast("The invite was withdrawn."); }
          catch (err) { toast(errorText(err), "error"); return true; }
        } },
      { label: "Done", primary: true },
    ],
  });
}

// Accepts a pasted link or code, or a QR code read from a picture.
export function useInviteDialog(app) {
  const input = h("input", { type: "text", spellcheck: "false", autocomplete: "off", autofocus: true });
  const err = errorLine();
  const submit = async (text) => {
    const l = classifyLink(text);
    err.textContent = "";
    try {
      if (l.kind === "invite") {
        await app.actions.redeem(l.link);
        toast(l.group ? "Joining the group…" : "Contact request sent. It appears in Chats when they connect.");
      } else if (l.kind === "code") {
        await app.actions.redeemCode(l.code);
        toast("Looking up the code…");
      } else if (l.kind === "live") {
        app.onLink(l.link);  // the broadcast plays in a dialog of its own
      } else {
        err.textContent = "That is neither a Wexmor invite link nor a short code.";
        return true;
      }
    } catch (x) { err.textContent = errorText(x); return true; }
    return false;
  };
  const picture = h("button", {
    class: "btn", type: "button", onclick: async () => {
      try {
        err.textContent = "";
        const text = await app.actions.qrFromPicture();
        if (text === undefined) return;
        if (text === null) { err.textContent = "No QR code was found in that picture."; return; }
        input.value = text;
        input.focus();
      } catch (x) { err.textContent = errorText(x); }
    },
  }, "Read QR code from a picture…");
  const dlg = openDialog({
    title: "Use an invite",
    body: h("form", { class: "form", onsubmit: (e) => e.preventDefault() },
      field("Invite link or short code", input, "A link starts with wexmor://i/, a short code with WX-."),
      picture, err),
    actions: [
      { label: "Cancel" },
      { label: "Use invite", primary: true, run: () => submit(input.value) },
    ],
  });
  input.addEventListener("keydown", async (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      const keep = await submit(input.value);
      if (!keep) dlg.close();
    }
  });
}

export { copyButton };
