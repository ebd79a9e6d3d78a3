// Settings: name, IP protection, backup, Recovery Key, start at login, removal.
import { h, fill, clear, toast, openDialog, confirmDialog } from "../dom.js";
import { errorText } from "../errors.js";
import { field, errorLine } from "./widgets.js";
import { formatSize } from "../body.js";

// How large a picture may be for its thumbnail to be fetched as it arrives.
const THUMB_SIZES = [0, 256 << 10, 1 << 20, 5 << 20];

// How visible the own address is under each mode, least first.
const MODES = [
  { mode: "everyone", label: "Hide from everyone",
    explain: "Your IP address is never shown to contacts. Every connection goes through relays: the most private, sometimes slower." },
  { mode: "unverified", label: "Hide from unverified contacts",
    explain: "Contacts you have verified with the safety code may connect directly and see your IP address. Others go through relays." },
  { mode: "off", label: "Don't hide",
    explain: "Any contact may connect directly and see your IP address, which can tell roughly where you are. The fastest." },
];
const VISIBILITY = { everyone: 0, unverified: 1, off: 2 };

function section(title, ...children) {
  const id = "s-" + title.toLowerCase().replace(/\W+/g, "-");
  return h("section", { class: "settings-section", "aria-labelledby": id }, h("h2", { id }, title), ...children);
}

export class SettingsView {
  constructor(app) {
    this.app = app;
    this.name = h("input", { type: "text", maxlength: "64" });
    this.modes = h("div", { class: "radio-list", role: "radiogroup", "aria-label": "IP protection" });
    this.ipContacts = h("ul", { class: "list plain compact", "aria-label": "Contacts allowed to see your address" });
    this.autostart = h("input", { type: "checkbox", id: "autostart" });
    this.autostart.addEventListener("change", () => this.setAutostart());
    const nameErr = errorLine();
    this.el = h("div", { class: "page settings" },
      h("header", { class: "page-head" }, h("h1", {}, "Settings")),
      section("Profile",
        h("form", { class: "form inline", onsubmit: async (e) => {
          e.preventDefault();
          nameErr.textContent = "";
          const v = this.name.value.trim();
          if (!v) { nameErr.textContent = "Your name cannot be empty."; return; }
          try { await app.actions.setName(v); toast("Name saved."); } catch (x) { nameErr.textContent = errorText(x); }
        } }, field("Your name", this.name, "Your contacts see this name."),
          h("button", { class: "btn", type: "submit" }, "Save name"), nameErr)),
      section("IP protection",
        h("p", { class: "muted" }, "Choose who may learn your IP address through a direct connection."),
        this.modes,
        h("h3", {}, "Verified for direct connections"),
        h("p", { class: "muted small" }, "Under “Hide from unverified contacts”, these contacts may connect directly."),
        this.ipContacts),
      section("Backup",
        h("p", { class: "muted" }, "A backup holds all your chats and contacts, encrypted with your Recovery Key."),
        h("div", { class: "row" },
          h("button", { class: "btn", type: "button", onclick: () => this.exportBackup() }, "Save a backup…"),
          h("button", { class: "btn", type: "button", onclick: () => this.restoreBackup() }, "Restore from a backup…"))),
      section("Recovery Key",
        h("p", { class: "muted" }, "The 24 words that bring your account back on a new computer. Keep them on paper, somewhere safe."),
        h("button", { class: "btn", type: "button", onclick: () => this.showRecovery() }, "Show Recovery Key…")),
      section("Files",
        h("div", { class: "field" }, h("label", { for: "thumb-max" }, "Show pictures as they arrive, up to"),
          this.thumbMax = h("select", { id: "thumb-max", "aria-describedby": "thumb-max-x" },
            THUMB_SIZES.map((n) => h("option", { value: String(n) }, n ? formatSize(n) : "Never"))),
          h("p", { class: "hint", id: "thumb-max-x" }, "Smaller pictures are fetched into Wexmor's cache for a preview. You still choose where to save a file."))),
      section("Start",
        h("div", { class: "check" }, this.autostart, h("label", { for: "autostart" }, "Start Wexmor when I log in"))),
      section("Remove account",
        h("p", { class: "muted" }, "Deletes every chat and contact of this account from this computer. Your other devices are not affected."),
        h("button", { class: "btn danger", type: "button", onclick: () => this.remove() }, "Remove account…")));
  }

  show() {
    const s = this.app.store;
    const max = this.app.actions.thumbMax;
    this.thumbMax.value = String(THUMB_SIZES.includes(max) ? max : THUMB_SIZES[2]);
    this.thumbMax.onchange = () => { this.app.actions.thumbMax = Number(this.thumbMax.value); };
    this.name.value = (s.info && s.info.name) || "";
    this.app.actions.refresh(["ipMode", "contacts"]).catch((err) => toast(errorText(err), "error"));
    this.app.actions.autostartGet().then((on) => { this.autostart.checked = !!on; }).catch(() => {});
  }

  update() {
    const status = this.app.store.ipMode;
    const current = status && status.mode;
    if (this.modesFor !== current) {
      this.modesFor = current;
      const focused = this.modes.contains(document.activeElement) ? document.activeElement.value : null;
      fill(this.modes, ...MODES.map((m) => {
        const id = "ip-" + m.mode;
        const input = h("input", { type: "radio", name: "ipmode", id, value: m.mode, checked: m.mode === current,
                                   "aria-describedby": id + "-x" });
        input.addEventListener("change", () => this.setMode(m.mode));
        return h("div", { class: "radio" }, input,
          h("div", {}, h("label", { for: id }, m.label), h("p", { class: "hint", id: id + "-x" }, m.explain)));
      }));
      if (focused) this.modes.querySelector(`input[value="${focused}"]`)?.focus();
    }
    const rows = (status && status.contacts) || [];
    const key = JSON.stringify(rows);
    if (key === this.rowsKey) return;
    this.rowsKey = key;
    fill(this.ipContacts, ...(rows.length ? rows.map((c) => {
      const id = "ipv-" + c.identity.slice(0, 12);
      const box = h("input", { type: "checkbox", id, checked: c.verified });
      box.addEventListener("change", async () => {
        try { await this.app.actions.setIpVerified(c.identity, box.checked); }
        catch (err) { box.checked = !box.checked; toast(errorText(err), "error"); }
      });
      return h("li", { class: "check" }, box, h("label", { for: id }, this.app.nameOf(c.identity)),
        h("span", { class: "muted small" }, c.hidden ? "address hidden" : "direct"));
    }) : [h("li", { class: "muted small" }, "No contacts yet.")]));
  }

  async setMode(mode) {
    const from = this.app.store.ipMode && this.app.store.ipMode.mode;
    if (from && VISIBILITY[mode] > VISIBILITY[from]) {
      const m = MODES.find((x) => x.mode === mode);
      const ok = await confirmDialog("Show your IP address to more people?", m.explain +
        " You can change this back at any time, but whoever connected directly may already have seen it.", "Change setting");
      if (!ok) { this.modesFor = null; this.update(); return; }
    }
    try { await this.app.actions.setIpMode(mode); toast("IP protection changed."); }
    catch (err) { toast(errorText(err), "error"); this.modesFor = null; this.update(); }
  }

  async setAutostart() {
    try { this.autostart.checked = !!(await this.app.actions.autostartSet(this.autostart.checked)); }
    catch (err) { this.autostart.checked = !this.autostart.checked; toast(errorText(err), "error"); }
  }

  async exportBackup() {
    try {
      const a = await this.app.actions.exportBackup();
      if (a) toast("Backup saved.");
    } catch (err) { toast(errorText(err), "error"); }
  }

  async restoreBackup() {
    let path;
    try { path = await this.app.actions.pickBackup(); } catch (err) { toast(errorText(err), "error"); return; }
    if (!path) return;
    const words = h("textarea", { rows: "4", spellcheck: "false", autocomplete: "off", autofocus: true });
    const err = errorLine();
    openDialog({
      title: "Restore from a backup",
      body: [h("p", {}, "Type the Recovery Key of the account that made this backup."), field("Recovery Key", words), err],
      actions: [
        { label: "Cancel" },
        { label: "Check and restore", primary: true, run: async () => {
            try {
              const a = await this.app.actions.stageBackup(path, words.value.trim().split(/\s+/).join(" "));
              this.restartDialog(a);
            } catch (x) { err.textContent = errorText(x); return true; }
          } },
      ],
    });
  }

  restartDialog(a) {
    openDialog({
      title: "Restart to finish",
      body: h("p", {}, `The backup holds ${a.chats} chats and ${a.messages} messages. It is applied when Wexmor starts again.`),
      actions: [{ label: "Later" }, { label: "Restart Wexmor", primary: true, run: () => this.app.actions.close(true) }],
    });
  }

  showRecovery() { return showRecoveryKey(this.app.actions); }

  async remove() {
    try { await this.app.actions.removeAccount(); }
    catch (err) { const t = errorText(err); if (t) toast(t, "error"); }
  }
}

// The 24 words in numbered columns, filled top to bottom. Each number and word has
// its own box and no box may shrink, so no word is ever cut or drawn over.
export function wordGrid(words) {
  const cols = 3, rows = Math.max(1, Math.ceil(words.length / cols));
  const grid = h("ol", { class: "words", "aria-label": "Recovery Key words" },
    ...words.map((w, i) => h("li", {}, h("span", { class: "word-n", "aria-hidden": "true" }, i + 1 + "."), h("span", { class: "word" }, w))));
  grid.style.gridTemplateRows = `repeat(${rows}, auto)`;
  return grid;
}

// Asks the shell for the words (it confirms who is at the computer, except once right
// after this run made the account) and shows them; errors explain what to do.
export async function showRecoveryKey(actions) {
  let r;
  try { r = await actions.showRecovery(); }
  catch (err) { const t = errorText(err); if (t) recoveryError(err, t); return false; }
  const words = Array.isArray(r.words) ? r.words.filter((w) => typeof w === "string") : [];
  const qr = h("img", { class: "qr", alt: "QR code of your Recovery Key" });
  if (typeof r.qr === "string") actions.qrSvgUrl(r.qr).then((u) => { qr.src = u; }).catch(() => {});
  return new Promise((resolve) => openDialog({
    title: "Your Recovery Key",
    body: [h("p", { class: "banner warn" }, "Anyone with these words can take over your account. Never share them, and never type them into a website."),
           h("p", {}, "Write the words on paper in this order and keep it somewhere safe. They bring your account back if this computer is lost."),
           h("div", { class: "recovery-grid" }, wordGrid(words), qr)],
    actions: [{ label: "Done", primary: true }],
    onClose: () => { actions.hideRecovery(); resolve(true); },
  }));
}

function recoveryError(err, text) {
  const code = typeof err === "string" ? err.split(":")[0] : "";
  const extra = code === "AUTH_UNAVAILABLE"
    ? ["Showing the words needs the login password of this computer's user, and this computer offers no way to check it: " +
       "the Wexmor sign-in service is not installed, or the system refuses it.",
       "To proceed, ask whoever looks after this computer to install it (install-deps does, as root), then try again. " +
       "Words you already wrote down keep working for a restore."]
    : code === "AUTH_FAILED"
      ? ["Type the password you use to log in to this computer, not a Wexmor password.",
         "If you log in without a password, this computer cannot check one: set a login password, then try again."]
      : [];
  openDialog({ title: "Recovery Key", body: [h("p", {}, text), ...extra.map((t) => h("p", { class: "muted" }, t))],
               actions: [{ label: "OK", primary: true }] });
}
