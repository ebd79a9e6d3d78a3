// The front-end's one door to the native side. Nothing else touches the page
// interface, so the rest of the code speaks in commands, engine methods and events.

let backend = null;  // {invoke(name, args), listen(event, fn)}

// Replaces the page interface, for the test page's fake. Call before anything else.
export function useBackend(b) { backend = b; }

function door() {
  if (backend) return backend;
  if (typeof window !== "undefined" && window.wexmor) return (backend = window.wexmor);
  throw "Wexmor's page interface is missing";
}

// A shell command; resolves with its answer, rejects with its error text.
export function invoke(name, args = {}) { return door().invoke(name, args); }

// An engine method through the shell's bridge; resolves with the engine's answer
// (its JSON value), rejects with its error text.
export function request(method, params = {}) { return invoke("engine_request", { method, params }); }

// Starts the engine (or finds it running) and gives its "info" object.
export function engineStart() { return invoke("engine_start"); }

// Shell events: "engine" (the event's JSON text), "deep-link", "close-requested".
// An event that comes before the page's first listener of its name is kept for that
// listener, so the deep link that started the application (the start URL) arrives as
// the first "deep-link" once, at load; after a reload it is not sent again.
export function listen(event, fn) { return door().listen(event, fn); }

// The address under which the shell serves a file of its cache folder.
export function assetUrl(path) {
  return "asset://localhost" + String(path).split("/").map(encodeURIComponent).join("/");
}

// A command whose body is raw bytes (Uint8Array), with headers whose names begin with
// "x-"; resolves and rejects as `invoke` does.
export function invokeBytes(name, bytes, headers = {}) { return door().invoke(name, bytes, { headers }); }

// A byte channel for a command argument: fn(Uint8Array) for each message the native
// side sends on it; close() stops delivery.
export function channel(fn) {
  const d = door();
  if (!d.Channel) throw "NOT_BUILT: udp/channel";
  return new d.Channel(fn);
}

// ---- the UDP bridge to an engine-issued loopback port ----

// The records of a batch body: a 16-bit big-endian length, then that many bytes.
export function batchDatagrams(datagrams) {
  let size = 0;
  for (const d of datagrams) {
    if (d.length > 0xffff) throw "datagram too large";
    size += 2 + d.length;
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const d of datagrams) {
    out[at] = d.length >> 8;
    out[at + 1] = d.length & 0xff;
    out.set(d, at + 2);
    at += 2 + d.length;
  }
  return out;
}

// Opens a bridge to `port`, a port that an engine answer issued: onRx(Uint8Array) for
// each datagram the port sends back. With `hello` the shell sends one byte at once, so
// the engine learns the bridge's address before the page sends anything (a member
// that sends nothing still receives). Resolves with {id, channel}; rejects with the
// shell's text ("port not issued by the engine" and the like), delivering nothing.
export async function udpOpen(port, { hello = true, onRx } = {}) {
  const ch = channel((bytes) => onRx && onRx(bytes));
  try {
    const id = await invoke("udp_open", { port, hello, onRx: ch });
    return { id, channel: ch };
  } catch (err) {
    ch.close();
    throw err;
  }
}

// Sends datagrams (Uint8Arrays of at most 65,535 bytes) in one batch; resolves with
// null, rejects with "closed" once the bridge is gone.
export function udpSend(id, datagrams) {
  return invokeBytes("udp_send", batchDatagrams(datagrams), { "x-id": String(id) });
}

// Closes the bridge and stops its channel; closing twice is nothing.
export async function udpClose(bridge) {
  if (!bridge) return;
  bridge.channel.close();
  await invoke("udp_close", { id: bridge.id });
}
