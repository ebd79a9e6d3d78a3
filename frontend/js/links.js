// Recognises the links and codes people paste, open or receive in messages.

const INVITE_PREFIX = "wexmor://i/";
const INVITE_RE = /^wexmor:\/\/i\/([a-z2-7]+)(?:\?g=([0-9a-fA-F]*))?$/;
const CODE_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
const MAX_LINK = 711;

// Classifies one pasted or opened text:
//   {kind: "invite", link, group}  a contact or group invite link ("group": 32 hex digits or null)
//   {kind: "live", link}           a live-broadcast link
//   {kind: "code", code}           a short code, normalised to "WX-XXXX-...-XXXX"
//   {kind: "none"}                 anything else
export function classifyLink(input) {
  if (typeof input !== "string") return { kind: "none" };
  const text = input.trim();
  if (/^wexmor-live:/i.test(text)) return { kind: "live", link: text };
  if (text.startsWith(INVITE_PREFIX)) {
    const base = text.split("?")[0];
    const m = INVITE_RE.exec(text);
    if (!m || base.length < INVITE_PREFIX.length + 1 || base.length > MAX_LINK) return { kind: "none" };
    const group = m[2] && m[2].length === 32 ? m[2].toLowerCase() : null;
    return { kind: "invite", link: text, group };
  }
  const code = normaliseCode(text);
  if (code) return { kind: "code", code };
  return { kind: "none" };
}

// A short code in its usual form, or null. Letter case, blanks and dashes are free.
export function normaliseCode(text) {
  const raw = text.replace(/[\s-]/g, "").toUpperCase();
  if (raw.length !== 26 || !raw.startsWith("WX")) return null;
  const rest = raw.slice(2);
  for (const ch of rest) if (!CODE_ALPHABET.includes(ch)) return null;
  return "WX" + rest.match(/.{4}/g).map((g) => "-" + g).join("");
}

// Splits message text into pieces [{text}] and [{link, kind}] so that links can be
// offered as actions; everything else stays plain text.
// Web addresses (http and https only) come as kind "web", without the punctuation
// that ends a sentence.
export function findLinks(text) {
  const out = [];
  const re = /(wexmor:\/\/i\/[a-z2-7]+(?:\?g=[0-9a-fA-F]{32})?|wexmor-live:[^\s]+|https?:\/\/[^\s<>"]+)/gi;
  let at = 0;
  for (let m; (m = re.exec(text));) {
    let link = m[0];
    let kind;
    if (/^https?:/i.test(link)) {
      link = link.replace(/[.,;:!?)\]'’]+$/, "");
      kind = link.length > link.indexOf("//") + 2 ? "web" : "none";
    } else kind = classifyLink(link).kind;
    if (kind === "none") continue;
    if (m.index > at) out.push({ text: text.slice(at, m.index) });
    out.push({ link, kind });
    at = m.index + link.length;
    re.lastIndex = at;
  }
  if (at < text.length || out.length === 0) out.push({ text: text.slice(at) });
  return out;
}
