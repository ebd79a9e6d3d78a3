// Every colour pair a stylesheet defines, with its contrast, read from the CSS text
// itself: a pair is checked whether or not a test scene happens to draw it.
//
// The model, in the stylesheet's own terms:
// - A selector's element takes the declarations of every rule whose key compound is
//   part of its own and whose ancestors are among its own (`.btn.primary:hover` takes
//   `.btn`, `.btn:hover`, `.btn.primary`), the more specific later; its text colour is
//   inherited from its ancestors, then from `body`.
// - A surface is an element with an opaque background that is not a control (no
//   `cursor: pointer`, not a form field) and not one of the shapes that hold no text.
//   A surface whose text takes the body's colour is a page surface.
// - Text: every element with a background against its text colour, and every text
//   colour without a background against each surface it may sit on (inside an
//   ancestor's scope: the surfaces of that scope; otherwise every page surface).
//   4.5:1.
// - Focus rings sit outside their control, on the surfaces of the ring rule's scope
//   (a ring rule without one: every surface not in a scope that sets its own ring).
//   Form field borders sit between the field and the page surfaces. 3:1.

// Shapes that hold no text and no control (bars, dots, pictures, the dimmed
// backdrop): they are never what text or a ring sits on.
const NO_TEXT = [".bar", ".progress", ".poll-bar", ".presence", ".qr", ".spinner", ".backdrop"];
// Marks that hold a few words but never a control, so no ring sits on them.
const NO_CONTROL = [".avatar", ".badge", ".tag", ".state"];
const FIELDS = ["input", "textarea", "select"];

export const TEXT_MIN = 4.5;
export const MARK_MIN = 3;

// --- the CSS text ---

function stripComments(css) { return css.replace(/\/\*[\s\S]*?\*\//g, ""); }

// Top-level blocks: {prelude, body} with nested blocks kept as text.
function blocks(css) {
  const out = [];
  let i = 0;
  while (i < css.length) {
    const open = css.indexOf("{", i);
    if (open < 0) break;
    let depth = 1, j = open + 1;
    while (j < css.length && depth) { if (css[j] === "{") depth++; else if (css[j] === "}") depth--; j++; }
    out.push({ prelude: css.slice(i, open).trim(), body: css.slice(open + 1, j - 1) });
    i = j;
  }
  return out;
}

function declarations(body) {
  const d = new Map();
  for (const part of body.split(";")) {
    const colon = part.indexOf(":");
    if (colon < 0) continue;
    d.set(part.slice(0, colon).trim().toLowerCase(), part.slice(colon + 1).trim());
  }
  return d;
}

// Rules as {selector (one of a list), decls, order, media: "all" | "dark" | "other"}.
export function parseRules(css) {
  const rules = [];
  let order = 0;
  const walk = (text, media) => {
    for (const { prelude, body } of blocks(text)) {
      if (prelude.startsWith("@media")) {
        walk(body, /prefers-color-scheme:\s*dark/.test(prelude) ? "dark" : /prefers-color-scheme/.test(prelude) ? "light-only" : media);
      } else if (prelude.startsWith("@")) {
        continue;  // keyframes and the like hold no colour pairs
      } else {
        const decls = declarations(body);
        for (const selector of prelude.split(",").map((s) => s.trim()).filter(Boolean))
          rules.push({ selector, decls, order: order++, media });
      }
    }
  };
  walk(stripComments(css), "all");
  return rules;
}

// --- colours ---

const NAMED = { white: "#ffffff", black: "#000000" };

function hexColour(h) {
  let x = h.slice(1);
  if (x.length === 3 || x.length === 4) x = [...x].map((c) => c + c).join("");
  const n = (k) => parseInt(x.slice(k, k + 2), 16);
  return { r: n(0), g: n(2), b: n(4), a: x.length === 8 ? n(6) / 255 : 1 };
}

// The first colour in a value (a shorthand may hold widths and styles too), custom
// properties resolved; null for none, transparent or no colour at all.
function colourIn(value, vars, seen = new Set()) {
  if (!value) return null;
  const m = /var\((--[\w-]+)\)|#[0-9a-fA-F]{3,8}\b|rgba?\([^)]*\)|\b(white|black|transparent)\b/.exec(value);
  if (!m) return null;
  if (m[1]) {
    if (seen.has(m[1]) || !vars.has(m[1])) return null;
    return colourIn(vars.get(m[1]), vars, new Set([...seen, m[1]]));
  }
  const t = m[0].toLowerCase();
  if (t === "transparent") return null;
  if (NAMED[t]) return hexColour(NAMED[t]);
  if (t.startsWith("#")) return hexColour(t);
  const [r, g, b, a = 1] = t.slice(t.indexOf("(") + 1, -1).split(",").map((v) => Number(v.trim()));
  return { r, g, b, a };
}

export function hex({ r, g, b }) { return "#" + [r, g, b].map((v) => Math.round(v).toString(16).padStart(2, "0")).join(""); }

function luminance({ r, g, b }) {
  const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}
export function contrast(a, b) {
  const [l1, l2] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (l1 + 0.05) / (l2 + 0.05);
}

// --- selectors ---

// ".mine .file-actions .btn" -> [[".mine"], [".file-actions"], [".btn"]], each compound
// as its simple parts; null for pseudo-elements (decorations drawn by the CSS alone).
function chain(selector) {
  if (selector.includes("::")) return null;
  return selector.replace(/\s*[>+~]\s*/g, " ").split(/\s+/).map((c) =>
    c.match(/[.#]?[\w-]+(?:\([^)]*\))?|\[[^\]]*\]|:[\w-]+(?:\([^)]*\))?|\*/g).filter((p) => p !== "*"));
}
const subset = (a, b) => a.every((p) => b.includes(p));
const specificity = (ch) => ch.flat().reduce((s, p) => s + (/^[.:[]/.test(p) ? 10 : p.startsWith("#") ? 100 : 1), 0);
const has = (compound, names) => compound.some((p) => names.includes(p) || names.includes(p.replace(/^[.:]/, "")));

export function pairs(css, scheme) {
  const active = parseRules(css).filter((r) => r.media === "all" || r.media === scheme ||
                                                (r.media === "light-only" && scheme === "light"));
  const vars = new Map();
  for (const r of active) if (r.selector === ":root") for (const [k, v] of r.decls) if (k.startsWith("--")) vars.set(k, v);
  const rules = active.map((r) => ({ ...r, chain: chain(r.selector) })).filter((r) => r.chain);

  // The declarations an element matched by `ch` takes, in cascade order.
  const merged = (ch) => {
    const key = ch[ch.length - 1], above = ch.slice(0, -1).map((c) => c.join(""));
    const applies = rules.filter((r) => subset(r.chain[r.chain.length - 1], key) &&
      r.chain.slice(0, -1).every((c) => above.includes(c.join(""))));
    applies.sort((a, b) => specificity(a.chain) - specificity(b.chain) || a.order - b.order);
    const d = new Map();
    for (const r of applies) for (const [k, v] of r.decls) d.set(k, v);
    return d;
  };
  const bgOf = (d) => {
    const c = colourIn(d.get("background-color") || d.get("background"), vars);
    return c && c.a >= 1 ? c : null;
  };
  const body = merged([["body"]]);
  const bodyInk = colourIn(body.get("color"), vars);
  // The text colour of `ch`: its own, else its nearest ancestor's, else the body's.
  const ink = (ch) => {
    for (let n = ch.length; n > 0; n--) {
      const c = colourIn(merged(ch.slice(0, n)).get("color"), vars);
      if (c) return c;
    }
    return bodyInk;
  };
  const isControl = (ch, d) => has(ch[ch.length - 1], ["button", ...FIELDS]) || d.get("cursor") === "pointer";
  const holdsNoText = (ch) => ch.some((c) => has(c, NO_TEXT));

  // Every distinct element the stylesheet names, with what it takes.
  const seen = new Set(), elements = [];
  for (const r of rules) {
    const name = r.chain.map((c) => c.join("")).join(" ");
    if (seen.has(name) || r.selector === ":root" || r.chain.some((c) => c.includes(":disabled"))) continue;
    seen.add(name);
    const d = merged(r.chain);
    elements.push({ name, chain: r.chain, decls: d, bg: bgOf(d), ink: ink(r.chain), control: isControl(r.chain, d), ownInk: d.has("color") });
  }
  const surfaces = elements.filter((e) => e.bg && !e.control && !holdsNoText(e.chain));
  const same = (a, b) => a && b && hex(a) === hex(b);
  const pageSurfaces = surfaces.filter((s) => same(s.ink, bodyInk));
  // The surfaces inside the scope of ancestor compound `c`: the ancestor's own and
  // those of selectors under it.
  const scopeSurfaces = (c) => surfaces.filter((s) => subset(c, s.chain[0]));
  const contexts = (e) => {
    const above = e.chain.slice(0, -1);
    if (!above.length) return pageSurfaces;
    const inScope = above.flatMap(scopeSurfaces);
    return inScope.length ? inScope : pageSurfaces;
  };

  const out = [];
  const add = (kind, what, fg, on, where, min) => {
    if (!fg || !on) return;
    out.push({ kind, what, where, fg: hex(fg), bg: hex(on), ratio: contrast(fg, on), min });
  };
  for (const e of elements) {
    if (holdsNoText(e.chain)) continue;
    if (e.bg) add("text", e.name, e.ink, e.bg, e.name, TEXT_MIN);
    else if (e.ownInk) for (const s of contexts(e)) add("text", e.name, e.ink, s.bg, s.name, TEXT_MIN);
  }
  // Rings: the scopes that set their own ring keep the page's ring off their surfaces.
  const ringRules = elements.filter((e) => e.chain.some((c) => c.includes(":focus-visible") || c.includes(":focus")) &&
    colourIn(e.decls.get("outline-color") || e.decls.get("outline"), vars));
  const ownRingScopes = ringRules.map((e) => e.chain.length > 1 ? e.chain[0] : null).filter(Boolean);
  for (const e of ringRules) {
    const ring = colourIn(e.decls.get("outline-color") || e.decls.get("outline"), vars);
    let on;
    if (e.chain.length > 1) on = scopeSurfaces(e.chain[0]);
    else on = surfaces.filter((s) => !has(s.chain[s.chain.length - 1], NO_CONTROL) &&
                                     !s.chain.some((c) => ownRingScopes.some((o) => subset(o, c))));
    for (const s of on) add("focus ring", e.name, ring, s.bg, s.name, MARK_MIN);
  }
  for (const e of elements.filter((x) => has(x.chain[x.chain.length - 1], FIELDS))) {
    const line = colourIn(e.decls.get("border-color") || e.decls.get("border"), vars);
    if (!line) continue;
    if (e.bg) add("field border", e.name, line, e.bg, e.name + " (inside)", MARK_MIN);
    for (const s of pageSurfaces) add("field border", e.name, line, s.bg, s.name, MARK_MIN);
  }
  return out;
}

// The pairs below their threshold, as lines a person can act on.
export function failures(css, scheme) {
  return pairs(css, scheme).filter((p) => p.ratio < p.min).map((p) =>
    `${scheme}: ${p.kind} ${p.fg} of "${p.what}" on ${p.bg} of "${p.where}" is ${p.ratio.toFixed(2)}:1 (needs ${p.min}:1)`);
}
