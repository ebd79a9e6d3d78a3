// Wexmor page interface: the page's only way to the native side. The shell adds this
// script to the main frame before the page's own scripts run. It defines one frozen
// global, `window.wexmor`:
//
//   await wexmor.invoke(name, args = {})            -> result
//   await wexmor.invoke(name, bytes, {headers})     -> result
//     A command, answered exactly once. `args` is an object of named arguments, sent
//     as JSON; a Channel inside it travels as {"__channel": id}. `bytes` (Uint8Array,
//     ArrayBuffer or another ArrayBuffer view) is sent raw with the given headers,
//     whose names must begin with "x-". The result is the decoded JSON answer, or a
//     Uint8Array for a raw answer. A failed command rejects with its error value
//     (a text for the shell's commands).
//   const off = wexmor.listen(event, fn)            fn(payload) for each event; off() stops
//     Events of a name nobody has listened to yet (a deep link that arrives while the
//     page loads) are kept, up to 64 of each name, and go to the first listener soon
//     after it registers.
//   const ch = new wexmor.Channel(fn)               fn(Uint8Array) for each message the
//     native side sends; pass `ch` as a command argument. ch.close() stops delivery.
//
// Transport: commands are POST requests to "ipc://localhost/invoke/<name>"; events
// and channel messages come back in batches on one held "ipc://localhost/pull"
// request, each record a u32 little-endian channel id (0: an event as JSON
// {"event", "payload"}), a u32 little-endian length and the bytes.
(() => {
  "use strict";
  if (location.origin !== "app://localhost" || window.wexmor) return;
  const TOKEN = "@TOKEN@";
  const IPC = "ipc://localhost/";
  const listeners = new Map();  // event name -> Set of functions
  const early = new Map();      // event name never listened to -> payloads kept for it
  const EARLY_CAP = 64;
  const channels = new Map();   // id -> Channel
  let nextChannel = 1;
  const nativeFetch = window.fetch.bind(window);
  const decoder = new TextDecoder();

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || null;
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return { __channel: this.id }; }
  }

  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  async function invoke(name, args = {}, options = {}) {
    const headers = { "Wexmor-Token": TOKEN };
    let body;
    if (isBytes(args)) {
      for (const [k, v] of Object.entries(options.headers || {})) {
        if (!/^x-/i.test(k)) throw new TypeError(`header ${k} must begin with "x-"`);
        headers[k] = String(v);
      }
      headers["Content-Type"] = "application/octet-stream";
      body = args;
    } else {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(args ?? {});
    }
    const r = await nativeFetch(IPC + "invoke/" + encodeURIComponent(name),
                                { method: "POST", headers, body, cache: "no-store" });
    const type = r.headers.get("Content-Type") || "";
    const value = type.startsWith("application/octet-stream")
                      ? new Uint8Array(await r.arrayBuffer())
                      : await r.json();
    if (!r.ok) throw value;
    return value;
  }

  function emitTo(event, payload) {
    for (const fn of [...(listeners.get(event) || [])]) {
      try {
        fn(payload);
      } catch (e) {
        setTimeout(() => { throw e; });  // a listener's fault must not stop the stream
      }
    }
  }

  function listen(event, fn) {
    if (!listeners.has(event)) {
      listeners.set(event, new Set());
      // After the caller's other listeners of this turn have registered too; events
      // arriving meanwhile queue behind the kept ones.
      if (early.has(event))
        setTimeout(() => {
          const kept = early.get(event);
          early.delete(event);
          for (const p of kept) emitTo(event, p);
        });
    }
    listeners.get(event).add(fn);
    return () => listeners.get(event)?.delete(fn);
  }

  function deliver(id, bytes) {
    try {
      if (id === 0) {
        const { event, payload } = JSON.parse(decoder.decode(bytes));
        if (early.has(event) || !listeners.has(event)) {
          if (!early.has(event)) early.set(event, []);
          const kept = early.get(event);
          if (kept.length < EARLY_CAP || listeners.has(event)) kept.push(payload);
        } else {
          emitTo(event, payload);
        }
      } else {
        const ch = channels.get(id);
        if (ch && ch.onmessage) ch.onmessage(bytes);
      }
    } catch (e) {
      setTimeout(() => { throw e; });  // a listener's fault must not stop the stream
    }
  }

  async function pump() {
    for (;;) {
      let batch;
      try {
        const r = await nativeFetch(IPC + "pull",
                                    { method: "POST", headers: { "Wexmor-Token": TOKEN },
                                      cache: "no-store" });
        batch = await r.arrayBuffer();
      } catch (e) {
        await new Promise((ok) => setTimeout(ok, 50));
        continue;
      }
      const view = new DataView(batch);
      for (let at = 0; at + 8 <= batch.byteLength;) {
        const id = view.getUint32(at, true), len = view.getUint32(at + 4, true);
        at += 8;
        deliver(id, new Uint8Array(batch, at, len));
        at += len;
      }
    }
  }

  Object.defineProperty(window, "wexmor", {
    value: Object.freeze({ invoke, listen, Channel }),
    enumerable: false, configurable: false, writable: false,
  });
  pump();
})();
