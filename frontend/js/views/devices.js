// The devices of the own account: linking, approving and removing.
import { h, fill, icon, clear, syncList, toast, confirmDialog } from "../dom.js";
import { errorText } from "../errors.js";
import { showInvite } from "./invite.js";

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
      fill(li, icon("device"),
        h("span", { class: "item-text" },
          h("span", { class: "item-title" }, d.name || "Unnamed device", d.this ? h("span", { class: "tag" }, "This device") : null,
            d.revoked ? h("span", { class: "tag danger" }, "Removed") : null),
          h("span", { class: "item-sub mono" }, d.device.slice(0, 16) + "…")),
        holds && !d.this && !d.revoked ? h("button", { class: "btn small danger-text", type: "button",
          "aria-label": "Remove " + (d.name || "device"), onclick: () => this.revoke(d) }, "Remove") : null);
    });
  }

  async approve(device, yes) {
    try { await this.app.actions.approveDevice(device, yes); toast(yes ? "Device approved." : "Device declined."); }
    catch (err) { toast(errorText(err), "error"); }
  }

  async revoke(d) {
    const ok = await confirmDialog("Remove " + (d.name || "this device") + "?",
      "The device can no longer read or send messages of your account. This cannot be undone.", "Remove device", { danger: true });
    if (!ok) return;
    try { await this.app.actions.revokeDevice(d.device); toast("Device removed."); }
    catch (err) { toast(errorText(err), "error"); }
  }
}
