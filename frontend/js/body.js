// Reads a message body. Peers send any text; a body is rich only when it is a JSON
// object with a string "t". Results are data for textContent, never markup.
import { parseRich, richPreview } from "./rich.js";

const HEX = /^[0-9a-f]*$/i;

// Gives {kind: "text", text} | {kind: "file", name, size, manifest} | {kind: "unsupported"}.
export function parseBody(body) {
  if (typeof body !== "string") return { kind: "unsupported" };
  if (!body.trimStart().startsWith("{")) return { kind: "text", text: body };
  let v;
  try {
    v = JSON.parse(body);
  } catch {
    return { kind: "text", text: body };
  }
  if (v === null || typeof v !== "object" || Array.isArray(v) || typeof v.t !== "string")
    return { kind: "text", text: body };
  if (v.t === "text")
    // A view-once text is read only in its own viewer, never in a bubble or a preview.
    return typeof v.text === "string" && v.vo !== 1 ? { kind: "text", text: v.text } : { kind: "unsupported" };
  if (v.t === "file") return fileBody(v);
  return { kind: "unsupported" };
}

function fileBody(v) {
  const ok = typeof v.name === "string" && v.name.length > 0 &&
             Number.isSafeInteger(v.size) && v.size >= 0 &&
             typeof v.manifest === "string" && v.manifest.length > 0 &&
             v.manifest.length % 2 === 0 && HEX.test(v.manifest) &&
             v.vo !== 1;  // view-once files need a viewer this front-end does not have
  if (!ok) return { kind: "unsupported" };
  return { kind: "file", name: v.name, size: v.size, manifest: v.manifest.toLowerCase() };
}

// The body of a file message as it is sent.
export function fileMessage(name, size, manifest) {
  return JSON.stringify({ t: "file", name, size, manifest });
}

// A file name safe to offer in a save dialog: no folders, no control characters.
export function safeFileName(name) {
  const base = String(name).split(/[/\\]/).pop().replace(/[\u0000-\u001f\u007f]/g, "").trim();
  return base === "" || base === "." || base === ".." ? "file" : base.slice(0, 200);
}

// One line for a notification or a chat list.
export function previewText(body) {
  const b = parseBody(body);
  if (b.kind === "text") return b.text.replace(/\s+/g, " ").trim().slice(0, 120);
  if (b.kind === "file") return "File: " + b.name;
  const r = parseRich(body);
  return (r && richPreview(r)) || "Unsupported message";
}

export function formatSize(n) {
  if (!Number.isFinite(n) || n < 0) return "";
  // Powers of 1024, so the units are the binary ones; the number in the user's locale.
  const units = ["bytes", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  if (i === 0) return `${n} ${n === 1 ? "byte" : "bytes"}`;
  const digits = n < 10 ? 1 : 0;
  return `${n.toLocaleString(undefined, { minimumFractionDigits: digits, maximumFractionDigits: digits })} ${units[i]}`;
}
