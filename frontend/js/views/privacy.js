// Privacy and own devices: onion routing, relays offered and accepted, the strict IP
// protection switch, moving the history to a new device, and vouching for contacts.
import { h, toast, openDialog, shortId } from "../dom.js";
import { errorText } from "../errors.js";
import { ONION_MODES } from "../actions_more.js";
import { errorLine } from "./widgets.js";

const ONION = {
  off: ["Off", "Messages take the shortest way. Relays in between can see which addresses talk."],
  seimbang: ["Balanced", "Messages pass through other nodes in layers, so no single node sees both ends. A little slower."],
  maksimal: ["Maximum", "More layers and cover traffic: the hardest to trace, the slowest and the heaviest on the battery."],
};

function section(title, ...children) {
  const id = "pv-" + title.toLowerCase().replace(/\W+/g, "-");
  return h("section", { class: "settings-section", "aria-labelledby": id }, h("h2", { id }, title), ...children);
}

function checkRow(id, label, hint, onchange) {
  const input = h("input", { type: "checkbox", id, "aria-describedby": hint ? id + "-x" : null });
  input.addEventListener("change", () => onchange(input));
  return { input, el: h("div", {}, h("div", { class: "check" }, input, h("label", { for: id }, label)),
                       hint ? h("p", { class: "muted small hint", id: id + "-x" }, hint) : null) };
}

export class PrivacyView {
  constructor(app) {
    this.app = app;
    const more = () => app.more;
    const guarded = (input, run, done) => async () => {
      const want = input.checked;
      try { await run(want); if (done) toast(done); } catch (err) { input.checked = !want; toast(errorText(err), "error"); }
    };
    this.onion = h("div", { class: "radio-list", role: "radiogroup", "aria-label": "Onion routing" },
      ONION_MODES.map((m) => {
        const id = "onion-" + m;
        const input = h("input", { type: "radio", name: "onion", id, value: m, "aria-describedby": id + "-x" });
        input.addEventListener("change", async () => {
          try { await more().onionSet({ mode: m }); toast("Onion routing changed."); } catch (err) { toast(errorText(err), "error"); this.load(); }
        });
        return h("div", {}, h("div", { class: "check" }, input, h("label", { for: id }, ONION[m][0])),
                 h("p", { class: "muted small hint", id: id + "-x" }, ONION[m][1]));
      }));
    this.relay = checkRow("onion-relay", "Pass on onion traffic for others", "Others' layered messages go through this computer; it cannot read them.",
      (i) => guarded(i, (on) => more().onionSet({ relay: on }))());
    this.helpers = checkRow("helpers", "Accept relays offered by other people", "When a direct way is blocked, other people's nodes may carry your encrypted traffic.",
      (i) => guarded(i, (on) => more().setHelpers(on))());
    this.anchor = checkRow("anchor", "Help others as a relay", "Only while this computer is charging and on an unmetered network.",
      (i) => guarded(i, (on) => more().setAnchor(on))());
    this.protect = checkRow("ip-protect", "IP protection", "Traffic that would show your IP address to someone you have not allowed goes through a relay, or waits.",
      (i) => guarded(i, (on) => more().protectSet(on), "IP protection changed.")());
    this.historyLine = h("p", { class: "muted small", role: "status" });
    this.el = h("div", { class: "page privacy" },
      h("header", { class: "page-head" }, h("h1", {}, "Privacy")),
      section("Onion routing", h("p", { class: "muted" }, "Hide who talks to whom from the nodes in between."), this.onion, this.relay.el),
      section("Relays", this.helpers.el, this.anchor.el),
      section("IP address", this.protect.el),
      section("Move history to a new device",
        h("p", { class: "muted" }, "Your new device can ask your other devices for the history, or this device can write it into a file and offer it to them."),
        h("div", { class: "row" },
          h("button", { class: "btn", type: "button", onclick: () => this.askHistory() }, "Ask my devices for history"),
          h("button", { class: "btn", type: "button", onclick: () => this.offerHistory() }, "Offer my history…")),
        this.historyLine),
      section("Vouch for a contact",
        h("p", { class: "muted" }, "Tell a contact that a key belongs to someone you know. It counts for them when they verified you."),
        h("button", { class: "btn", type: "button", onclick: () => this.vouchDialog() }, "Vouch…")));
  }

  show() { this.load(); }
  update() {}

  async load() {
    const more = this.app.more;
    const [net, protect, sw] = await Promise.all([more.net().catch(() => null), more.protectGet().catch(() => null),
                                                 more.switches().catch(() => ({ helpers: null, anchor: null }))]);
    if (net) {
      for (const r of this.onion.querySelectorAll("input")) r.checked = r.value === net.onion;
      this.relay.input.checked = !!net.onionRelay;
    }
    if (protect) this.protect.input.checked = !!protect.on;
    // Unset switches show the engine's defaults: relays accepted off, helping others on.
    this.helpers.input.checked = sw.helpers === true;
    this.anchor.input.checked = sw.anchor !== false;
  }

  // A "historySync" event: progress of a history coming from another own device.
  historySync(ev) {
    const who = this.app.nameOf(ev.from);
    this.historyLine.textContent = ev.failed ? `The history from ${who} could not be taken over.`
      : ev.done ? `The history from ${who} is here.` : `Receiving history from ${who}: ${ev.have} of ${ev.total}.`;
  }

  async askHistory() {
    try {
      const a = await this.app.more.requestHistory();
      this.historyLine.textContent = a.asked ? `Asked ${a.asked} device${a.asked === 1 ? "" : "s"}. The history arrives when they are online.`
                                             : "None of your other devices is online now. Try again when one is.";
    } catch (err) { this.historyLine.textContent = errorText(err); }
  }

  async offerHistory() {
    try {
      const a = await this.app.more.offerHistory();
      if (a) this.historyLine.textContent = `Offered ${a.messages} messages to your other devices in Saved messages.`;
    } catch (err) { const t = errorText(err); if (t) this.historyLine.textContent = t; }
  }

  vouchDialog() {
    const app = this.app;
    const people = [...app.store.contacts.values()].filter((c) => !c.request && !c.blocked && !c.revoked && !app.store.isOwn(c.identity));
    const select = (id) => h("select", { id }, people.map((c) => h("option", { value: c.identity }, c.name || shortId(c.identity))));
    const subject = select("vouch-subject"), to = select("vouch-to");
    const err = errorLine();
    openDialog({
      title: "Vouch for a contact",
      body: people.length < 2 ? h("p", { class: "muted" }, "Vouching needs two contacts: the one you vouch for and the one you tell.")
        : [h("div", { class: "field" }, h("label", { for: "vouch-subject" }, "I know this person"), subject),
           h("div", { class: "field" }, h("label", { for: "vouch-to" }, "Tell"), to), err],
      actions: people.length < 2 ? [{ label: "Close", primary: true }] : [{ label: "Cancel" }, { label: "Send vouch", primary: true, run: async () => {
        if (subject.value === to.value) { err.textContent = "Choose two different contacts."; return true; }
        try { await app.more.vouch(subject.value, to.value); toast("Vouch sent."); }
        catch (x) { err.textContent = errorText(x); return true; }
      } }],
    });
  }
}

