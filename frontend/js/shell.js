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
