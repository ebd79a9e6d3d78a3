// The devices of the own account: linking, approving and removing.
import { h, fill, icon, clear, syncList, toast, confirmDialog, openDialog } from "../dom.js";
import { errorText } from "../errors.js";
import { field, errorLine } from "./widgets.js";
import { showInvite } from "./invite.js";
import { parseRich, bodies, DEVICE_NAME_MAX } from "../rich.js";

const NAMES_KEY = "wexmor.deviceNames";
// Names the user gave the account's devices; kept in this device's page storage and
// sent to the other own devices through the saved-messages chat, which only they share.
function deviceNames() {
  try { const v = JSON.parse(localStorage.getItem(NAMES_KEY) || "{}"); return v && typeof v === "object" && !Array.isArray(v) ? v : {}; }
  catch { return {}; }
}
export function deviceName(d) {
  const own = deviceNames()[d.device];
  return typeof own === "string" && own ? own : d.name || "Unnamed device";
}
// Keeps (or, for an empty name, drops) the name of one device; false when the page
// storage refused it.
function keepName(device, name) {
  const names = deviceNames();
  if (name) names[device] = name; else delete names[device];
  try { localStorage.setItem(NAMES_KEY, JSON.stringify(names)); return true; } catch { return false; }
}

// A name that another own device gave one of the account's devices. Only a message
// in the saved-messages chat from another device of this account counts, and only for
// a device the account lists; gives whether a name changed.
export function takeDeviceName(app, ev) {
  const s = app.store;
  if (!s.info || ev.conv !== s.info.saved || ev.from === s.info.identity || !s.isOwn(ev.from)) return false;
  const r = parseRich(ev.body);
  if (!r || r.kind !== "devname" || !s.devices.some((d) => d.device === r.device)) return false;
  if (!keepName(r.device, r.name)) return false;
  if (app.views.devices) app.views.devices.update();
  return true;
}

export class DevicesView {
  constructor(app) {
    this.app = app;
    this.pending = h("div", { class: "pending-list" });
    this.list = h("ul", { class: "list plain", "aria-label": "Devices" });
    this.linkBtn = h("button", { class: "btn primary", type: "button", onclick: () => this.link() }, icon("plus"), "Link a new device");
    this.note = h("p", { class: "muted small" });
    this.el = h("div", { class: "page" },
      h("header", { class: "page-head" }, h("h1", {}, "Devices"), this.linkBtn),
      h("p", { class: "muted" }, "Every device of your account reads and sends your messages. Remove a device you no longer use."),
      this.note, this.pending, this.list);
  }

  show() { this.app.actions.refresh(["devices"]).catch(() => {}); }

  link() {
    showInvite(this.app, { kind: "link" }, {
      title: "Link a new device",
      explain: "On the new device choose “Link a device” and paste this link, or read the QR code. Then approve the device here.",
    });
  }

  update() {
    const s = this.app.store;
    const holds = !!(s.info && s.info.holdsRoot);
    this.linkBtn.hidden = !holds;
    this.note.textContent = holds ? "" : "Only the device that holds your account key can link or remove devices.";
    fill(this.pending, ...[...s.linkPending].map(([device, unlockAt]) => {
      // The lock time is when the device joins on its own unless someone denies it.
      const wait = unlockAt > Date.now() ? ` Unless you deny it, it joins by itself at ${new Date(unlockAt).toLocaleString()}.` : "";
      return h("div", { class: "banner", role: "group", "aria-label": "Device waiting for approval" },
        `A new device (${device.slice(0, 8)}) asks to join your account. Approve it only if it is yours.${wait}`,
        h("div", { class: "row tight" },
          h("button", { class: "btn small primary", type: "button", onclick: () => this.approve(device, true) }, "Approve"),
          h("button", { class: "btn small", type: "button", onclick: () => this.approve(device, false) }, "Deny")));
    }));
    syncList(this.list, s.devices, (d) => d.device, () => h("li", { class: "device" }), (li, d) => {
      const name = deviceName(d);
      fill(li, icon("device"),
        h("span", { class: "item-text" },
          h("span", { class: "item-title" }, name, d.this ? h("span", { class: "tag" }, "This device") : null,
            d.revoked ? h("span", { class: "tag danger" }, "Removed") : null),
          h("span", { class: "item-sub mono" }, d.device.slice(0, 16) + "…")),
        !d.revoked ? h("button", { class: "btn small", type: "button", "aria-label": "Rename " + name,
          onclick: () => this.rename(d) }, "Rename") : null,
        holds && !d.this && !d.revoked ? h("button", { class: "btn small danger-text", type: "button",
          "aria-label": "Remove " + name, onclick: () => this.revoke(d) }, "Remove") : null);
    });
  }

  async approve(device, yes) {
    try { await this.app.actions.approveDevice(device, yes); toast(yes ? "Device approved." : "Device declined."); }
    catch (err) { toast(errorText(err), "error"); }
  }

  rename(d) {
    const input = h("input", { type: "text", maxlength: String(DEVICE_NAME_MAX), value: deviceNames()[d.device] || d.name || "", autofocus: true });
    const err = errorLine();
    const save = async () => {
      const v = input.value.trim();
      if (!keepName(d.device, v)) { err.textContent = "The name could not be kept on this computer."; return true; }
      this.update();
      const s = this.app.store;
      const others = s.devices.some((x) => !x.this && !x.revoked);
      if (others && s.info && s.info.saved) {
        try { await this.app.actions.send(s.info.saved, bodies.devname(d.device, v)); }
        catch (x) { toast("Named here, but not sent to your other devices: " + errorText(x), "error"); }
      }
    };
    openDialog({
      title: "Name this device",
      body: [field("Device name", input, "Shown in this list on all your devices. Leave it empty for the device's own name."), err],
      actions: [{ label: "Cancel" }, { label: "Save", primary: true, run: save }],
    });
  }

  async revoke(d) {
    const name = deviceName(d);
    const ok = await confirmDialog("Remove " + name + "?",
      "The device can no longer read or send messages of your account. This cannot be undone.", "Remove device", { danger: true });
    if (!ok) return;
    try { await this.app.actions.revokeDevice(d.device); toast("Device removed."); }
    catch (err) { toast(errorText(err), "error"); }
  }
}
