"""Runs the web-view test host under Xvfb with a private session bus.

Each test script calls `main(tests)`; every test is a function taking a `Session`.
The script re-runs itself under `dbus-run-session`, starts its own Xvfb, gives the
host a private HOME and XDG folders inside the work folder, and exits 77 (skip)
with a message when Xvfb, the bus or WebKit cannot run on this machine.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

SKIP = 77


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


class Host:
    """One running webview_host process and its test endpoint."""

    def __init__(self, session, args=(), name="host"):
        self.session = session
        # UNIX socket paths are short (108 bytes): keep them out of the build tree.
        self.sock_path = os.path.join(session.sock_dir, f"{name}.sock")
        if os.path.exists(self.sock_path):
            os.unlink(self.sock_path)
        env = dict(session.env, WXR_TEST_SOCKET=self.sock_path)
        self.log = open(os.path.join(session.work, f"{name}.log"), "w")
        self.proc = subprocess.Popen([session.host, *args], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.sock = None
        self.buf = b""

    def attach(self, timeout=20):
        """Connects to the test endpoint once the host has opened it."""
        end = time.time() + timeout
        while time.time() < end:
            if self.proc.poll() is not None:
                raise RuntimeError(f"host ended with {self.proc.returncode}: {self.tail()}")
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(self.sock_path)
                self.sock = s
                return self
            except OSError:
                s.close()
                time.sleep(0.05)
        raise RuntimeError("host endpoint never came up: " + self.tail())

    def connect(self, timeout=20):
        self.attach(timeout)
        # Wait for the page and its interface script.
        self.wait_js("return typeof wexmor === 'object' && !!window.testState", timeout)
        return self

    def tail(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()[-3000:]

    def op(self, timeout=20, **req):
        self.sock.settimeout(timeout)
        self.sock.sendall((json.dumps(req) + "\n").encode())
        while b"\n" not in self.buf:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("endpoint closed: " + self.tail())
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError(f"{req.get('op')}: {answer['error']}")
        return answer["ok"]

    def js(self, body, timeout=20):
        """Runs `body` as an async function body in the page and returns its value."""
        return self.op(op="eval", js=body, timeout=timeout)

    def wait_js(self, body, timeout=20):
        end = time.time() + timeout
        last = None
        while time.time() < end:
            try:
                last = self.js(body, timeout=max(1, end - time.time()))
                if last:
                    return last
            except (RuntimeError, OSError):
                if self.proc.poll() is not None:
                    raise
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for: {body} (last {last})")

    def invoke(self, name, args=None):
        return self.js(f"return await wexmor.invoke({json.dumps(name)}, {json.dumps(args or {})})")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self.sock:
            self.sock.close()
        self.log.close()


class Session:
    def __init__(self, host, work):
        self.host = host
        self.work = work
        self.hosts = []
        self.sock_dir = tempfile.mkdtemp(prefix="wxr-")
        home = os.path.join(work, "home")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(work, "run"),
            "DISPLAY": os.environ["DISPLAY"],
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "no_proxy": "*",
            "WXR_TEST_NO_GPU": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                self.env[k] = os.environ[k]
        self.env["UBSAN_OPTIONS"] = ":".join(
            x for x in (self.env.get("UBSAN_OPTIONS"), "print_stacktrace=1") if x)
        for d in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[d], exist_ok=True)
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)

    def start(self, args=(), name="host", connect=True):
        h = Host(self, args, name)
        self.hosts.append(h)
        return h.connect() if connect else h

    def close(self):
        for h in self.hosts:
            h.stop()
        shutil.rmtree(self.sock_dir, ignore_errors=True)


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        num = f.readline().strip()
    if not num:
        skip("Xvfb did not start")
    os.environ["DISPLAY"] = ":" + num
    return xvfb


def main(tests):
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("-k", default="")
    opts = ap.parse_args()
    for tool in ("Xvfb", "dbus-run-session"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")
    if os.environ.get("WXR_IN_TEST_BUS") != "1":
        env = dict(os.environ, WXR_IN_TEST_BUS="1")
        sys.exit(subprocess.call(["dbus-run-session", "--", sys.executable, *sys.argv], env=env))
    shutil.rmtree(opts.work, ignore_errors=True)
    os.makedirs(opts.work)
    xvfb = start_xvfb()
    failed = 0
    try:
        for t in tests:
            if opts.k and opts.k not in t.__name__:
                continue
            s = Session(opts.host, os.path.join(opts.work, t.__name__))
            os.makedirs(s.work, exist_ok=True)
            start = time.time()
            try:
                t(s)
                print(f"PASS {t.__name__} ({time.time() - start:.1f} s)")
            except Exception:
                failed += 1
                print(f"FAIL {t.__name__}")
                traceback.print_exc()
                for h in s.hosts:
                    print(f"--- {h.log.name}\n{h.tail()}")
            finally:
                s.close()
    finally:
        xvfb.terminate()
        xvfb.wait()
    sys.exit(1 if failed else 0)


def read_png(path):
    """Decodes an 8-bit RGB or RGBA PNG into (width, height, channels, rows of bytes)."""
    import struct
    import zlib
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat = 8, b""
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype in (2, 6), (depth, ctype)
            ch = 3 if ctype == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(idat)
    stride = w * ch
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - ch] if i >= ch else 0
            b = prev[i]
            c = prev[i - ch] if i >= ch else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, ch, rows


def find_colour(png, rgb, tolerance=8):
    """The bounding box (x0, y0, x1, y1) of the pixels of this colour, or None."""
    w, h, ch, rows = png
    xs, ys = [], []
    for y in range(0, h):
        row = rows[y]
        for x in range(0, w):
            p = row[x * ch:x * ch + 3]
            if all(abs(p[i] - rgb[i]) <= tolerance for i in range(3)):
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return min(xs), min(ys), max(xs), max(ys)


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=10)
