"""The wexmor program itself (a build with the test endpoint) serves its front-end under
the configured policy: the script hashes of every front-end module, no nonce."""
import base64
import hashlib
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../platform/tests"))
import harness  # noqa: E402

FRONTEND = os.path.join(HERE, "../../../../frontend")


def frontend_hashes():
    paths = []
    for root, _, files in os.walk(FRONTEND):
        for f in files:
            if f.endswith((".js", ".mjs")):
                full = os.path.join(root, f)
                paths.append(("/" + os.path.relpath(full, FRONTEND)).encode())
    out = []
    for p in sorted(paths):
        with open(os.path.join(FRONTEND, p.decode()[1:]), "rb") as f:
            digest = hashlib.sha256(f.read()).digest()
        out.append("'sha256-" + base64.b64encode(digest).decode() + "'")
    return out


def start_wexmor(s):
    h = s.start(connect=False)
    end = time.time() + 20
    while True:
        try:
            sock = socket.socket(socket.AF_UNIX)
            sock.connect(h.sock_path)
            h.sock = sock
            break
        except OSError:
            sock.close()
            if h.proc.poll() is not None or time.time() > end:
                raise RuntimeError("wexmor never opened its endpoint: " + h.tail())
            time.sleep(0.05)
    h.wait_js("return location.href.startsWith('app:') && document.readyState === 'complete'")
    return h


def test_front_end_policy(s):
    h = start_wexmor(s)
    hashes = frontend_hashes()
    assert hashes, "no front-end modules"
    expected = (
        "default-src 'self'; "
        "img-src 'self' asset: asset://localhost data: blob:; "
        "media-src 'self' asset: asset://localhost blob: mediastream:; "
        "style-src 'self' 'unsafe-inline'; "
        f"script-src 'self' 'wasm-unsafe-eval' {' '.join(hashes)}; "
        "connect-src 'self' ipc: ipc://localhost; "
        "frame-src asset: asset://localhost; "
        "object-src 'none'")
    # The policy the document enforces, as its first refusal reports it.
    seen = h.js("""const seen = new Promise(done => document.addEventListener(
                       'securitypolicyviolation', e => done(e.originalPolicy), {once: true}));
                   let r; try { eval('1'); r = 'ran'; } catch (e) { r = e.name; }
                   return [r, await seen]""")
    assert seen == ["EvalError", expected], seen
    w = h.op(op="window")
    assert (w["title"], w["width"], w["height"]) == ("Wexmor", 1120, 740), w


if __name__ == "__main__":
    harness.main([test_front_end_policy])
