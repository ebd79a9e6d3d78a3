// Small DOM helpers. Text always goes in as text nodes; nothing here parses markup.

// h("button", {class: "x", onclick: fn, "aria-label": "..."}, "text", child, ...)
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (k === "dataset") Object.assign(el.dataset, v);
    else if (k === "value") el.value = v;
    else if (k === "checked") el.checked = !!v;
    else el.setAttribute(k, v === true ? "" : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function clear(el) { el.replaceChildren(); return el; }

// Replaces an element's children; empty slots (null, false) are skipped.
export function fill(el, ...children) { el.replaceChildren(); append(el, children); return el; }

// An icon from our own SVG files; decorative, so its name sits on the control.
export function icon(name) {
  return h("img", { class: "icon", src: `img/${name}.svg`, alt: "", "aria-hidden": "true" });
}

// Keeps a list's elements by key so that focus and state survive an update.
export function syncList(container, items, key, create, update) {
  const old = new Map();
  for (const el of container.children) if (el.dataset.key !== undefined) old.set(el.dataset.key, el);
  let prev = null;
  for (const item of items) {
    const k = String(key(item));
    let el = old.get(k);
    if (el) old.delete(k);
    else { el = create(item); el.dataset.key = k; }
    if (update) update(el, item);
    const want = prev ? prev.nextSibling : container.firstChild;
    if (want !== el) container.insertBefore(el, want);
    prev = el;
  }
  for (const el of old.values()) el.remove();
}

// ---- dialogs ----
// A modal dialog: focus moves in, Tab stays inside, Escape closes, focus returns.
const FOCUSABLE = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";
let openDialogs = [];

// A modal keeps the focus: a screen that mounts behind it (an autofocus field among
// them) must not take the keyboard away from the dialog.
document.addEventListener("focusin", (e) => {
  const top = openDialogs[openDialogs.length - 1];
  if (!top || top.contains(e.target)) return;
  const inside = top.querySelector(".dialog-actions button") || top.querySelector(FOCUSABLE);
  if (inside) inside.focus();
});

export function openDialog({ title, body, actions = [], onClose, labelClose = "Close" }) {
  const returnTo = document.activeElement;
  const titleId = "dlg-" + Math.random().toString(36).slice(2);
  const box = h("div", { class: "dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": titleId });
  const close = (result) => {
    if (!box.isConnected) return;
    backdrop.remove();
    openDialogs = openDialogs.filter((d) => d !== box);
    if (returnTo && returnTo.isConnected) returnTo.focus();
    if (onClose) onClose(result);
  };
  const footer = h("div", { class: "dialog-actions" },
    actions.map((a) => h("button", {
      class: a.primary ? "btn primary" : a.destroy ? "btn danger" : a.danger ? "btn danger-text" : "btn",
      type: "button",
      onclick: async () => { const keep = a.run ? await a.run(close) : undefined; if (keep !== true) close(a.result); },
    }, a.label)));
  box.append(
    h("div", { class: "dialog-head" },
      h("h2", { id: titleId }, title),
      h("button", { class: "btn icon-only", type: "button", "aria-label": labelClose, onclick: () => close(null) },
        icon("close"))),
    h("div", { class: "dialog-body" }, body),
    footer);
  const backdrop = h("div", { class: "backdrop" }, box);
  box.addEventListener("keydown", (e) => {
    if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); close(null); return; }
    if (e.key !== "Tab") return;
    const items = [...box.querySelectorAll(FOCUSABLE)].filter((x) => !x.disabled && x.offsetParent !== null);
    if (!items.length) return;
    const first = items[0], last = items[items.length - 1];
    if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
    else if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
  });
  document.body.append(backdrop);
  openDialogs.push(box);
  const auto = box.querySelector("[autofocus]") || box.querySelector(".dialog-body " + FOCUSABLE) ||
               footer.querySelector("button") || box.querySelector("button");
  if (auto) auto.focus();
  return { close, box };
}

// Asks a yes/no question; resolves true when confirmed.
export function confirmDialog(title, text, confirmLabel, { danger = false } = {}) {
  return new Promise((resolve) => {
    openDialog({
      title,
      body: h("p", {}, text),
      actions: [
        { label: "Cancel", result: false },
        { label: confirmLabel, result: true, primary: !danger, destroy: danger },
      ],
      onClose: (r) => resolve(r === true),
    });
  });
}

export function anyDialogOpen() { return openDialogs.length > 0; }

// A short message in the strip below the window's content, where it covers no
// control; also read out by screen readers, and dismissable.
export function toast(text, kind = "info") {
  const region = document.getElementById("toasts");
  if (!region || !text) return;
  const t = h("div", { class: "toast " + kind, role: kind === "error" ? "alert" : "status" }, h("span", {}, text));
  t.append(h("button", { class: "toast-close", type: "button", "aria-label": "Dismiss",
                         onclick: () => t.remove() }, icon("close")));
  region.append(t);
  setTimeout(() => t.remove(), kind === "error" ? 9000 : 5000);
}

export function shortId(hex) { return hex ? hex.slice(0, 8) : ""; }

export function timeText(ms) {
  if (!ms) return "";
  const d = new Date(ms), now = new Date();
  const same = d.toDateString() === now.toDateString();
  return same ? d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })
              : d.toLocaleDateString([], { month: "short", day: "numeric" }) + " " +
                d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}
