// Polls in a conversation: making one, voting, the tally and closing.
import { h, fill, toast, openDialog } from "../dom.js";
import { errorText } from "../errors.js";
import { pollProblem, POLL_LIMITS } from "../rich.js";
import { field, errorLine } from "./widgets.js";

export function pollDialog(app, conv, peer) {
  const question = h("input", { type: "text", maxlength: String(POLL_LIMITS.question), autofocus: true });
  const list = h("ol", { class: "poll-edit" });
  const multiple = h("input", { type: "checkbox", id: "poll-multi" });
  const err = errorLine();
  const options = () => [...list.querySelectorAll("input")].map((i) => i.value);
  const addOption = () => {
    const n = list.children.length + 1;
    if (n > POLL_LIMITS.maxOptions) return;
    const input = h("input", { type: "text", maxlength: String(POLL_LIMITS.option), "aria-label": `Option ${n}` });
    list.append(h("li", {}, input));
    return input;
  };
  addOption(); addOption();
  const add = h("button", { class: "btn small", type: "button", onclick: () => { const i = addOption(); if (i) i.focus(); } }, "Add an option");
  openDialog({
    title: "New poll",
    body: [field("Question", question), h("p", { class: "strong small" }, "Options"), list, add,
           h("div", { class: "check" }, multiple, h("label", { for: "poll-multi" }, "Allow more than one choice")), err],
    actions: [{ label: "Cancel" }, { label: "Send poll", primary: true, run: async () => {
      const opts = options().filter((o) => o.trim());
      const problem = pollProblem(question.value, opts);
      if (problem) { err.textContent = problem; return true; }
      try { await app.more.sendPoll(conv, question.value, opts, multiple.checked, peer); }
      catch (x) { err.textContent = errorText(x); return true; }
    } }],
  });
}

// The card of one poll message; `refresh` asks for the tally again.
export class PollCard {
  constructor(view, m, poll) {
    this.view = view;
    this.app = view.app;
    this.m = m;
    this.poll = poll;
    this.tallied = -1;
    this.el = h("div", { class: "poll-card", role: "group", "aria-label": "Poll: " + poll.question },
      h("p", { class: "poll-q strong" }, poll.question),
      this.body = h("div", { class: "poll-options" }),
      this.foot = h("p", { class: "muted small poll-foot", "aria-live": "polite" }));
    this.render(null);
  }

  get mine() { return this.m.mine; }
  get me() { return this.app.store.info && this.app.store.info.identity; }

  // A vote or a close arrived when the conversation grew; tally once per size.
  update(size) {
    if (size === this.tallied) return;
    this.tallied = size;
    this.refresh();
  }

  async refresh() {
    try { this.render(await this.app.more.tally(this.view.conv, this.m.id)); }
    catch (err) { this.render(null, errorText(err)); }
  }

  render(t, problem) {
    const closed = !!(t && t.closed);
    const mineVote = new Set();
    if (t) t.voters.forEach((ids, i) => { if (ids.includes(this.me)) mineVote.add(i); });
    const name = "poll-" + this.m.id;
    fill(this.body, ...this.poll.options.map((text, i) => {
      const count = t ? t.counts[i] || 0 : 0;
      const pct = t && t.total ? Math.round((count / t.total) * 100) : 0;
      const id = `${name}-${i}`;
      const input = h("input", { type: this.poll.multiple ? "checkbox" : "radio", name, id, value: String(i),
                                 checked: mineVote.has(i), disabled: closed });
      return h("div", { class: "poll-option" },
        input, h("label", { for: id }, text),
        h("span", { class: "poll-count", "aria-label": `${count} vote${count === 1 ? "" : "s"}` }, String(count)),
        h("div", { class: "poll-bar", "aria-hidden": "true" }, h("div", { class: "bar", style: `width:${pct}%` })));
    }));
    const buttons = [];
    if (!closed) buttons.push(h("button", { class: "btn small", type: "button", onclick: () => this.vote() }, "Vote"));
    if (!closed && this.mine) buttons.push(h("button", { class: "btn small", type: "button", onclick: () => this.close() }, "Close poll"));
    const total = t ? t.total : 0;
    fill(this.foot, problem || (closed ? `Closed · ${total} voter${total === 1 ? "" : "s"}`
                                       : t ? `${total} voter${total === 1 ? "" : "s"}` : ""),
         buttons.length ? h("span", { class: "row tight poll-actions" }, buttons) : null);
  }

  async vote() {
    const choices = [...this.body.querySelectorAll("input:checked")].map((i) => Number(i.value));
    if (!choices.length) { toast("Choose an option first."); return; }
    try { await this.app.more.vote(this.view.conv, this.m.id, choices, this.view.target.peer); }
    catch (err) { toast(errorText(err), "error"); }
  }

  async close() {
    try { await this.app.more.closePoll(this.view.conv, this.m.id, this.view.target.peer); }
    catch (err) { toast(errorText(err), "error"); }
  }
}
