// The start screen (engine starting or failed) and the first start (no name yet).
import { h, fill, icon, clear, toast } from "../dom.js";
import { errorText } from "../errors.js";
import { field, errorLine, busy } from "./widgets.js";
import { showRecoveryKey } from "./settings.js";
import { classifyLink } from "../links.js";

function brand() {
  return h("div", { class: "brand" }, h("img", { class: "logo", src: "img/logo.svg", alt: "Wexmor" }),
    h("span", { class: "brand-name" }, "Wexmor"));
}

// What a long start waits for, in words.
const WAITS = {
  keyring: ["Waiting for the keyring",
            "Wexmor needs the keyring (the system's password store) to open your chats. A keyring window may be open behind this one: answer it there. If you were asked to choose a password for a new keyring, choose one."],
  engine: ["Waiting for the messaging engine",
           "The engine is opening your chats. A large history or a busy computer can take a while."],
};

export function startScreen({ state, error, phase, onRetry, onRemove }) {
  if (state === "waiting") {
    const [title, text] = WAITS[phase] || ["Still starting", "Wexmor is taking longer than usual to start."];
    return h("div", { class: "center-screen" }, h("div", { class: "card narrow", role: "status" }, brand(),
      h("h1", {}, title), h("p", {}, text),
      h("div", { class: "row" }, h("button", { class: "btn primary", type: "button", onclick: onRetry }, "Try again"))));
  }
  if (state === "starting")
    return h("div", { class: "center-screen" }, h("div", { class: "card narrow", role: "status" }, brand(),
      h("div", { class: "spinner", "aria-hidden": "true" }), h("p", { class: "muted" }, "Starting Wexmor…")));
  return h("div", { class: "center-screen" }, h("div", { class: "card narrow" }, brand(),
    h("h1", {}, "Wexmor could not start"),
    h("p", { class: "start-error", role: "alert" }, error.text),
    error.code ? h("p", { class: "muted small" }, "Error code: " + error.code) : null,
    h("div", { class: "row" },
      h("button", { class: "btn primary", type: "button", onclick: onRetry }, "Try again"),
      onRemove ? h("button", { class: "btn danger", type: "button", onclick: onRemove }, "Remove account…") : null)));
}

// Three ways in: a new account, a restore from the Recovery Key, or a link to an
// account that runs on another device.
export function firstStartScreen(actions, { done }) {
  const body = h("div", { class: "first-body" });
  const tabs = [
    { id: "new", label: "New account", build: () => newAccount(actions, done) },
    { id: "restore", label: "Restore from Recovery Key", build: () => restoreAccount(actions, done) },
    { id: "link", label: "Link a device", build: () => linkDevice(actions, done) },
  ];
  const tablist = h("div", { class: "tabs", role: "tablist", "aria-label": "How to start" });
  const select = (id, focus) => {
    for (const b of tablist.children) {
      const on = b.dataset.tab === id;
      b.setAttribute("aria-selected", on ? "true" : "false");
      b.tabIndex = on ? 0 : -1;
      if (on && focus) b.focus();
    }
    fill(body, tabs.find((t) => t.id === id).build());
  };
  for (const t of tabs) {
    tablist.append(h("button", {
      class: "tab", type: "button", role: "tab", "data-tab": t.id, id: "tab-" + t.id,
      "aria-controls": "first-panel", onclick: () => select(t.id, false),
      onkeydown: (e) => {
        const i = tabs.indexOf(t);
        if (e.key === "ArrowRight") { e.preventDefault(); select(tabs[(i + 1) % tabs.length].id, true); }
        if (e.key === "ArrowLeft") { e.preventDefault(); select(tabs[(i + tabs.length - 1) % tabs.length].id, true); }
      },
    }, t.label));
  }
  body.id = "first-panel";
  body.setAttribute("role", "tabpanel");
  const screen = h("div", { class: "center-screen" }, h("div", { class: "card wide-card" }, brand(),
    h("h1", {}, "Welcome to Wexmor"),
    h("p", { class: "muted" }, "Private messages that travel straight between your devices and your contacts, encrypted end to end."),
    tablist, body));
  select("new", false);
  return screen;
}

function newAccount(actions, done) {
  const name = h("input", { type: "text", maxlength: "64", autocomplete: "nickname", autofocus: true });
  const err = errorLine();
  const go = h("button", { class: "btn primary", type: "submit" }, "Create account");
  const form = h("form", {
    class: "form", onsubmit: async (e) => {
      e.preventDefault();
      const v = name.value.trim();
      if (!v) { err.textContent = "Enter the name your contacts will see."; name.focus(); return; }
      busy(go, true);
      try { await actions.setName(v); }
      catch (x) { err.textContent = errorText(x); busy(go, false); return; }
      offerRecoveryKey(form, actions, done);
    },
  }, field("Your name", name, "Your contacts see this name. You can change it later in Settings."), err, go);
  return form;
}

// Right after the account is made: its Recovery Key, once, without a password (the
// shell allows that only in the run that made the account).
function offerRecoveryKey(form, actions, done) {
  const show = h("button", { class: "btn primary", type: "button", onclick: async () => {
    busy(show, true);
    const shown = await showRecoveryKey(actions);
    busy(show, false);
    if (shown) done();
  } }, "Show my Recovery Key");
  fill(form, h("h2", { tabindex: "-1" }, "Write down your Recovery Key"),
    h("p", {}, "Your account lives only on your devices. If this computer is lost, the 24 words of your Recovery Key are the only way back in."),
    h("p", { class: "muted" }, "Write them on paper now. Later, Settings shows them again after your computer login password."),
    h("div", { class: "row" }, show,
      h("button", { class: "btn", type: "button", onclick: done }, "Later")));
  form.querySelector("h2").focus();
}

function restoreAccount(actions, done) {
  const words = h("textarea", { rows: "4", spellcheck: "false", autocomplete: "off", autofocus: true });
  const suggestions = h("div", { class: "chips", "aria-label": "Word suggestions", role: "group" });
  const state = h("p", { class: "hint", "aria-live": "polite" }, "Type the 24 words of your Recovery Key.");
  const name = h("input", { type: "text", maxlength: "64" });
  const err = errorLine();
  const go = h("button", { class: "btn primary", type: "submit" }, "Restore account");
  let seq = 0;
  words.addEventListener("input", async () => {
    const mine = ++seq;
    const text = words.value;
    const list = text.trim().split(/\s+/).filter(Boolean);
    const prefix = /\s$/.test(text) ? "" : list[list.length - 1] || "";
    try {
      const [sug, valid] = await Promise.all([
        prefix ? actions.recoverySuggest(prefix) : Promise.resolve({ words: [] }),
        list.length >= 24 ? actions.recoveryValid(list.join(" ")) : Promise.resolve(null),
      ]);
      if (mine !== seq) return;
      fill(suggestions, ...(sug.words || []).map((w) => h("button", {
        class: "chip", type: "button", onclick: () => {
          const parts = words.value.replace(/\S*$/, "");
          words.value = parts + w + " ";
          words.focus();
          words.dispatchEvent(new Event("input"));
        },
      }, w)));
      state.textContent = valid === null ? `${list.length} of 24 words`
        : valid.ok ? "These words form a valid Recovery Key." : "These words are not a valid Recovery Key yet. Check each word.";
      state.className = valid && valid.ok ? "hint ok" : "hint";
    } catch { /* the hint is a help only */ }
  });
  return h("form", {
    class: "form", onsubmit: async (e) => {
      e.preventDefault();
      busy(go, true);
      err.textContent = "";
      try { await actions.restore(words.value, name.value.trim()); done(); }
      catch (x) { err.textContent = errorText(x); busy(go, false); }
    },
  }, field("Recovery Key", words), suggestions, state,
     field("Your name", name, "Shown to your contacts."), err, go);
}

function linkDevice(actions, done) {
  const link = h("input", { type: "text", spellcheck: "false", autocomplete: "off", autofocus: true });
  const err = errorLine();
  const go = h("button", { class: "btn primary", type: "submit" }, "Link this device");
  const form = h("form", {
    class: "form", onsubmit: async (e) => {
      e.preventDefault();
      const v = link.value.trim();
      if (!v) { err.textContent = "Paste the device link or short code shown on your other device."; return; }
      const l = classifyLink(v);
      if (l.kind !== "code" && l.kind !== "invite") { err.textContent = "That is neither a device link (wexmor://i/…) nor a short code (WX-…)."; return; }
      busy(go, true);
      try {
        if (l.kind === "code") await actions.redeemCode(l.code, true);
        else await actions.redeem(l.link, true);
        fill(form, h("p", { role: "status" },
          "Waiting for your other device to approve this one. Approve it there under Devices."),
          h("button", { class: "btn primary", type: "button", onclick: done }, "Continue"));
        toast("Link request sent.");
      } catch (x) { err.textContent = errorText(x); busy(go, false); }
    },
  }, field("Device link or short code", link, "On the device that holds your account, open Devices and choose “Link a new device”. Paste its link or type its short code (WX-…)."), err, go);
  return form;
}

export { brand };
