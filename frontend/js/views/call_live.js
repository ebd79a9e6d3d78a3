// The live viewer's door: a "wexmor-live:" link is checked by the engine ("live.join"
// with the invite text) and the broadcast it names is shown. Playing the broadcast is
// not part of this front-end yet; the dialog says so plainly.
import { h, openDialog } from "../dom.js";
import { describeError } from "../errors.js";

const SCHEME = /^wexmor-live:(\/\/)?/i;
const INVITE = "wxlive1:";

// The invite text a link carries: what follows the scheme, "wxlive1:" included.
export function inviteOfLink(link) {
  const rest = String(link).replace(SCHEME, "");
  return rest.toLowerCase().startsWith(INVITE) ? INVITE + rest.slice(INVITE.length) : INVITE + rest;
}

export const LIVE_SENTENCES = {
  tampered: "This live broadcast link is damaged or was changed. Ask the host for the link again.",
  playing: "Watching live broadcasts is not available in this version of Wexmor yet.",
};

export class LiveViewer {
  constructor(app) { this.app = app; }

  // Resolves with the joined broadcast's details, or null when the link was refused.
  async open(link) {
    const status = h("p", { "data-live-status": "" }, "Opening the broadcast…");
    openDialog({ title: "Live broadcast", body: status, actions: [{ label: "Close", primary: true }] });
    let joined;
    try {
      joined = await this.app.actions.request("live.join", { invite: inviteOfLink(link) });
    } catch (err) {
      const d = describeError(err);
      status.textContent = d && d.code === "BAD" ? LIVE_SENTENCES.tampered : (d ? d.text : String(err));
      return null;
    }
    const host = joined && typeof joined.host === "string" ? this.app.nameOf(joined.host) : "an unknown host";
    status.replaceChildren(
      h("strong", {}, (joined && joined.title) || "Untitled broadcast"), " — hosted by ", host, h("br"),
      LIVE_SENTENCES.playing);
    return joined;
  }
}
