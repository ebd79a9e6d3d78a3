"""The configured page policy, the asset scheme and the window, in the real web view."""
import base64
import hashlib
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../../platform/tests"))
import harness  # noqa: E402

ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "assets")
GREEN = (0x13, 0xA8, 0x6B)
BLUE = (0x00, 0x00, 0xFF)


def script_hash(name):
    with open(os.path.join(ASSETS, name), "rb") as f:
        return "'sha256-" + base64.b64encode(hashlib.sha256(f.read()).digest()).decode() + "'"


def png(w, h, rgb):
    rows = b"".join(b"\0" + bytes(rgb) * w for _ in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + \
            struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Listener:
    """A loopback TCP port that counts every connection made to it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                c, _ = self.sock.accept()
                self.accepted += 1
                c.close()
            except OSError:
                pass

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def violations(h, directive):
    return h.js(f"return violations.filter(v => v.directive === '{directive}')"
                ".map(v => v.blocked)")


def test_page_policy_nonce_and_script_rules(s):
    h = s.start()
    nonce = h.js("return nonced.nonce")
    assert len(nonce) == 24 and h.js("return nonced.second") == nonce, nonce
    # The policy the page runs under is the configured one, with the page module's hash
    # and this response's nonce in script-src.
    policy = h.js("return violations[0].policy")
    assert policy == (
        "default-src 'self'; "
        "img-src 'self' asset: asset://localhost data: blob:; "
        "media-src 'self' asset: asset://localhost blob: mediastream:; "
        "style-src 'self' 'unsafe-inline'; "
        f"script-src 'self' 'wasm-unsafe-eval' {script_hash('page.mjs')} 'nonce-{nonce}'; "
        "connect-src 'self' ipc: ipc://localhost; "
        "frame-src asset: asset://localhost; "
        "object-src 'none'"), policy
    # The inline script without the nonce, eval, new Function and a string timer are
    # refused; WebAssembly compiles; inline styles, element and attribute, apply.
    assert h.js("return window.unnonced === undefined") is True
    assert "inline" in violations(h, "script-src-elem") or "inline" in violations(h, "script-src")
    state = h.js("return testState")
    assert state["evalRefused"] == "EvalError", state
    assert state["functionRefused"] == "EvalError", state
    assert state["wasmCompiled"] is True, state
    assert h.js("""const e = document.getElementById('styled'), c = getComputedStyle(e);
                   return [c.color, c.width]""") == ["rgb(1, 2, 3)", "123px"]
    # A script element added later without the nonce does not run either.
    h.js("""const s = document.createElement('script'); s.textContent = 'window.late = 1';
            document.head.append(s); return true""")
    time.sleep(0.3)
    assert h.js("return [window.late === undefined, testState.timerStringRan]") == [True, False]
    # Each response gets a fresh nonce.
    h.js("location.reload(); return true")
    h.wait_js(f"return window.nonced && nonced.nonce !== '{nonce}' && !!window.testState")
    assert h.js("return violations[0].policy").count("'nonce-") == 1


def test_loopback_server_sees_nothing(s):
    srv = Listener()
    try:
        h = s.start()
        base = f"127.0.0.1:{srv.port}"
        out = h.js(f"""
            const fetched = await fetch('http://{base}/f').then(() => 'loaded', e => e.name);
            let ws;
            try {{ new WebSocket('ws://{base}/w'); ws = 'opened'; }} catch (e) {{ ws = e.name; }}
            const img = await new Promise(done => {{
              const i = new Image(); i.onload = () => done('loaded'); i.onerror = () => done('error');
              i.src = 'http://{base}/i.png'; }});
            const f = document.createElement('iframe'); f.src = 'http://{base}/frame';
            document.body.append(f);
            return {{fetched, ws, img}}""")
        assert out["fetched"] == "TypeError" and out["img"] == "error", out
        h.wait_js("return violations.some(v => v.directive === 'frame-src')")
        time.sleep(1.0)  # room for any late connection
        assert srv.accepted == 0, srv.accepted
        for d in ("connect-src", "img-src", "frame-src"):
            assert any(b.startswith(f"http://{base}") or b.startswith(f"ws://{base}")
                       for b in violations(h, d)), (d, h.js("return violations"))
    finally:
        srv.close()


def test_images_objects_and_frames(s):
    h = s.start()
    cache = h.invoke("test.cache_dir")
    os.makedirs(cache, exist_ok=True)
    pic = os.path.join(cache, "pic.png")
    with open(pic, "wb") as f:
        f.write(png(4, 3, (200, 10, 10)))
    inner = os.path.join(cache, "inner.png")
    for name in (inner, os.path.join(cache, "obj.png")):
        with open(name, "wb") as f:
            f.write(png(4, 3, (10, 200, 10)))
    frame = os.path.join(cache, "frame.html")
    with open(frame, "w") as f:
        f.write(f"""<!doctype html><html><body style="margin:0;background:#13a86b">
<script>document.body.style.background = '#0000ff'; parent.postMessage('ran', '*');</script>
<img src="asset://localhost{inner}"></body></html>""")
    data_url = "data:image/png;base64," + base64.b64encode(png(4, 3, (1, 2, 3))).decode()
    # "data:", "blob:" and asset-scheme pictures load.
    sizes = h.js(f"""
        const load = src => new Promise(done => {{
          const i = new Image(); i.onload = () => done([i.naturalWidth, i.naturalHeight]);
          i.onerror = () => done('error'); i.src = src; }});
        const bytes = Uint8Array.from(atob('{data_url.split(',')[1]}'), c => c.charCodeAt(0));
        const blob = URL.createObjectURL(new Blob([bytes], {{type: 'image/png'}}));
        return [await load('{data_url}'), await load(blob),
                await load('asset://localhost{pic}')]""")
    assert sizes == [[4, 3]] * 3, sizes
    # An object is refused before anything is fetched.
    h.js(f"""const o = document.createElement('object'); o.type = 'image/png';
             o.data = 'asset://localhost{cache}/obj.png'; document.body.append(o); return true""")
    h.wait_js("return violations.some(v => v.directive === 'object-src')")
    # An asset-scheme frame loads (its picture is fetched, its background shows) but its
    # script does not run; frames of the page's own or a data: origin are refused.
    h.js(f"""window.messages = []; addEventListener('message', e => messages.push(e.data));
             for (const src of ['asset://localhost{frame}', 'app://localhost/index.html',
                                'data:text/html,<p>x</p>']) {{
               const f = document.createElement('iframe'); f.src = src;
               document.body.append(f); }}
             return true""")
    h.wait_js("return violations.filter(v => v.directive === 'frame-src').length >= 2")
    blocked = violations(h, "frame-src")
    assert any(b.startswith("app://localhost") for b in blocked), blocked
    assert any(b.startswith("data") for b in blocked), blocked
    end = time.time() + 10
    while inner not in h.invoke("test.asset_log") and time.time() < end:
        time.sleep(0.1)
    log = h.invoke("test.asset_log")
    assert frame in log and inner in log and not any("obj.png" in p for p in log), log
    time.sleep(0.5)  # one frame painted
    shot = os.path.join(s.work, "frames.png")
    h.op(op="snapshot", what="page", path=shot)
    picture = harness.read_png(shot)
    assert harness.find_colour(picture, BLUE) is None, "the asset frame's script ran"
    box = harness.find_colour(picture, GREEN)
    assert box is not None and box[2] - box[0] >= 250 and box[3] - box[1] >= 150, box
    assert h.js("return messages") == []


def test_window_sizes(s):
    # A screen larger than the largest size asked for.
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "3400x2300x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        display = ":" + f.readline().strip()
    s.env["DISPLAY"] = display
    env = dict(os.environ, DISPLAY=display)

    def xdo(*args):
        return subprocess.run(["xdotool", *args], env=env, check=True, timeout=10,
                              capture_output=True, text=True).stdout

    def x_size(xid):
        out = xdo("getwindowgeometry", "--shell", xid)
        kv = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(kv["WIDTH"]), int(kv["HEIGHT"])

    try:
        h = s.start()
        win = h.op(op="window")
        xid = str(win["xid"])
        assert (win["width"], win["height"]) == (1120, 740), win
        assert h.invoke("test.geometry") == {"width": 1120, "height": 740}
        xdo("windowsize", "--sync", xid, "300", "200")
        time.sleep(1.0)  # room for the shell to push back
        g = h.invoke("test.geometry")
        xs = x_size(xid)
        assert g["width"] >= 760 and g["height"] >= 520, g
        assert xs[0] >= 760 and xs[1] >= 520, xs
        xdo("windowsize", "--sync", xid, "3000", "2000")
        h.wait_js("""const g = await wexmor.invoke('test.geometry');
                     return g.width === 3000 && g.height === 2000""")
        assert x_size(xid) == (3000, 2000)
        assert h.js("return [innerWidth, innerHeight]") == [3000, 2000]
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    harness.main([test_page_policy_nonce_and_script_rules, test_loopback_server_sees_nothing,
                  test_images_objects_and_frames, test_window_sizes])
