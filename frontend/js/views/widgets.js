// Form widgets the screens share: a labelled field, the line a form's error shows in,
// and the busy state of a button.
import { h } from "../dom.js";

export function field(label, input, hint) {
  const id = "f-" + Math.random().toString(36).slice(2);
  input.id = id;
  const hintEl = hint ? h("p", { class: "hint", id: id + "-hint" }, hint) : null;
  if (hintEl) input.setAttribute("aria-describedby", hintEl.id);
  return h("div", { class: "field" }, h("label", { for: id }, label), input, hintEl);
}

export function errorLine() { return h("p", { class: "form-error", role: "alert" }); }

export function busy(button, on) {
  button.disabled = on;
  button.setAttribute("aria-busy", on ? "true" : "false");
}
