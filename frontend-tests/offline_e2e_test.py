#!/usr/bin/env python3
"""Nearby mode between three real `wexmor` windows, end to end, without the internet.

Inside a network namespace of its own, the script makes a bridge and one namespace
per instance (A, B, C) on it, each with one veth address; nothing else is reachable.
The instances first meet as in the two-window run, over loopback in the script's own
namespace (contacts and a group); then each is started again on its profile in its
lab namespace, and every nearby scenario runs there. One Xvfb serves all three; each
instance has its own session bus (on a socket file), keyring and HOME. Input goes
through xdotool, the DOM is read through the test endpoint, and a page snapshot is
written at every step. Figures are printed as "figure:" lines and never checked.
Exit 0 pass, 1 fail, 77 skip.
"""
import hashlib
import json
import os
import shlex
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as e2e  # noqa: E402
from e2e_test import harness, Shots, befriend, first_start, send_typed  # noqa: E402

WAIT = 90  # a link given up after silence takes 45 s; a beacon period is up to 30 s
NET = "10.77.0."


def sh(*cmd, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if check and r.returncode:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    return r


class DisplayDoor:
    """The display's socket as a file of this run's own. The server listens on an
    abstract socket, which stays in the namespace it was made in, and on the shared
    /tmp/.X11-unix/X<n>, which another server on this machine may have taken over; so
    every lab namespace reaches this run's server through a socket file relayed to
    the abstract socket, mounted on X<n> in that instance's own mount namespace."""

    def __init__(self, work):
        import socket
        import tempfile
        import threading
        self.n = os.environ["DISPLAY"].lstrip(":").split(".")[0]
        self.dir = tempfile.mkdtemp(prefix="wxr-x-")
        self.path = os.path.join(self.dir, "X" + self.n)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o777)
        self.sock.listen(16)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        import socket
        import threading
        while True:
            try:
                inner, _ = self.sock.accept()
            except OSError:
                return
            outer = None
            # The abstract socket first; the file where a server makes none.
            for where in ("\0/tmp/.X11-unix/X" + self.n, "/tmp/.X11-unix/X" + self.n):
                try:
                    outer = socket.socket(socket.AF_UNIX)
                    outer.connect(where)
                    break
                except OSError:
                    outer.close()
                    outer = None
            if outer is None:
                inner.close()
                continue
            for a, b in ((inner, outer), (outer, inner)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(a, b):
        try:
            while True:
                data = a.recv(1 << 16)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(2)
            except OSError:
                pass

    def wrap(self, ns, program):
        """A shell line that runs program in ns with the display door in place."""
        x = f"/tmp/.X11-unix/X{self.n}"
        inner = (f"mount -t tmpfs wxr-x /tmp/.X11-unix && touch {x} && mount --bind {self.path} {x} && "
                 f'exec {json.dumps(program)} "$@"')
        return f"exec ip netns exec {ns} sh -c {shlex.quote(inner)} sh"

    def close(self):
        self.sock.close()
        harness.shutil.rmtree(self.dir, ignore_errors=True)


class Lab:
    """The bridge and one namespace per instance, removed again at the end."""

    def __init__(self, names, work):
        self.door = DisplayDoor(work)
        self.tag = f"wxr{os.getpid() % 100000}"
        self.ns = {}
        sh("ip", "link", "add", "br0", "type", "bridge")
        sh("ip", "link", "set", "br0", "up")
        for i, name in enumerate(names, start=1):
            ns = f"{self.tag}-{name.lower()}"
            sh("ip", "netns", "add", ns)
            self.ns[name] = ns
            sh("ip", "link", "add", f"v{name.lower()}", "type", "veth", "peer", "name", "eth0", "netns", ns)
            sh("ip", "link", "set", f"v{name.lower()}", "master", "br0", "up")
            sh("ip", "-n", ns, "addr", "add", f"{NET}{i}/24", "dev", "eth0")
            sh("ip", "-n", ns, "link", "set", "eth0", "up")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            # A default route that ends at the bridge, so an engine finds its address
            # the usual way; the outer namespace has no other link, nothing leaves.
            sh("ip", "-n", ns, "route", "add", "default", "dev", "eth0")

    def addr(self, name):
        return NET + str(list(self.ns).index(name) + 1)

    # B and A no longer hear each other; both still hear C.
    def cut(self, x, y):
        for a, b in ((x, y), (y, x)):
            ns = self.ns[a]
            sh("ip", "netns", "exec", ns, "nft", "add", "table", "inet", "wxrcut")
            sh("ip", "netns", "exec", ns, "nft", "add", "chain", "inet", "wxrcut", "in",
               "{ type filter hook input priority 0 ; }")
            sh("ip", "netns", "exec", ns, "nft", "add", "rule", "inet", "wxrcut", "in", "ip", "saddr", self.addr(b), "drop")

    def close(self):
        for ns in self.ns.values():
            sh("ip", "netns", "del", ns, check=False)
        self.door.close()


class NearPeer(e2e.Peer):
    """An instance whose bus and keyring sit on socket files, so that it can be started
    again in a namespace of the lab with the same profile."""

    def __init__(self, top, lab, name):
        self.top, self.lab, self.name = top, lab, name
        self.ns = None  # the namespace it runs in: first the shared one with loopback only
        self.s = harness.Session(os.path.join(top.work, f"run-{name}.sh"), os.path.join(top.work, name))
        self.procs = []
        self.h = None
        bus = os.path.join(self.s.sock_dir, "bus")
        self.bus = self.spawn(["dbus-daemon", "--session", "--nofork", f"--address=unix:path={bus}", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True)
        self.s.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.start_keyring()
        self.start()

    def start(self):
        with open(self.s.host, "w") as f:
            line = self.lab.door.wrap(self.ns, self.top.host) if self.ns else f"exec {json.dumps(self.top.host)}"
            f.write(f'#!/bin/sh\n{line} "$@"\n')
        os.chmod(self.s.host, 0o755)
        super().start()

    def focus_window(self):
        # A window started moments ago may not be mapped yet: xdotool then fails.
        for _ in range(20):
            try:
                return super().focus_window()
            except subprocess.CalledProcessError:
                time.sleep(0.5)
        return super().focus_window()

    def move_to_lab(self):
        """The same profile started again in its own namespace on the bridge."""
        self.no_page_errors()
        self.kill()
        self.ns = self.lab.ns[self.name]
        self.start()
        self.wait("return !!document.querySelector('.rail')")

    # ---- the Nearby screen ----
    def nearby_on(self):
        self.click("Nearby")
        self.wait("return !!document.querySelector('#nearby-on')")
        if not self.js("return document.querySelector('#nearby-on').checked"):
            self.js("document.querySelector('#nearby-on').click(); return true")
        self.wait("return document.querySelector('#nearby-on').checked && !document.querySelector('#nearby-on').disabled")

    def sees_near(self, name, timeout=WAIT):
        self.wait(f"""return document.querySelector('[aria-label="People near"]')?.textContent.includes({json.dumps(name)}) &&
                      document.querySelectorAll('[aria-label=Links] li').length > 0""", timeout)


def nearby_contacts(a, b, shots):
    """Both switch nearby mode on and see the other near, with a link, within 10 s."""
    start = time.time()
    a.nearby_on()
    b.nearby_on()
    a.sees_near("Bob", 10)
    b.sees_near("Alice", 10)
    print(f"figure: nearby contact shown after {time.time() - start:.1f} s")
    shots("nearby-on", a, b)


def nearby_message(a, b, shots):
    """A's nearby message shows in B's chat marked nearby; A's turns delivered; B keeps it."""
    a.open_contact("Bob")
    b.open_contact("Alice")
    a.type_into(".composer-input", "By the fountain")
    t0 = time.time()
    a.click("Send nearby")
    near = """[...document.querySelectorAll('.messages li.nearby')]
              .find((li) => li.querySelector('.text')?.textContent === 'By the fountain')"""
    b.wait(f"const li = {near}; return li && li.textContent.includes('Nearby')")
    print(f"figure: nearby message send to display over one link: {(time.time() - t0) * 1000:.0f} ms")
    a.wait(f"const li = {near}; return li && li.querySelector('.state').textContent === 'Delivered'")
    shots("nearby-message", a, b)
    # The old page answers until the new one is there: wait for the page without the mark.
    b.js("window.oldPage = true; location.reload(); return true")
    b.wait("return !window.oldPage && !!document.querySelector('.rail')")
    b.watch_toasts()
    b.open_contact("Alice")
    b.wait(f"return !!({near})")
    shots("nearby-message-after-reload", b)


def rooms(top, a, b, c, shots):
    """A makes a room; B types its text, C picks a snapshot of A's QR; a message reaches both."""
    a.click("Nearby")
    a.type_into("input[placeholder='Summer fair']", "Harbour fest")
    a.click("Create room")
    qr = a.wait(f"return {a.dialog()}?.querySelector('input[readonly]')?.value || null")
    assert qr.startswith("wexmor-event:1:"), qr
    a.wait(f"return {a.dialog()}.querySelector('img.qr').complete")
    snap = os.path.join(top.work, "room-qr.png")
    a.h.op(op="snapshot", what="page", path=snap)
    shots("room-made", a)
    a.click("Done", a.dialog())
    b.click("Nearby")
    b.type_into("input[placeholder^='wexmor-event']", qr, then="Return")
    c.nearby_on()
    c.h.op(op="preset", paths=[snap])
    c.click("From a picture…")
    for p in (b, c):
        p.wait("return !!document.querySelector('.room-chat .composer-input')")
    a.click("Open Harbour fest")
    a.wait("return !!document.querySelector('.room-chat .composer-input')")
    a.type_into(".room-chat .composer-input", "Boats at noon", then="Return")
    for p in (b, c):
        p.wait("""return [...document.querySelectorAll('.room-chat .msg.theirs .text')]
                  .some((t) => t.textContent === 'Boats at noon')""", WAIT)
    shots("room-message", a, b, c)


def pick_link(p, name):
    """Chooses the link to the named contact in the drop's "Send to" list."""
    p.wait(f"""const s = document.querySelector('[data-drop-link]');
        const o = [...s.options].find((o) => o.textContent.startsWith({json.dumps(name)}));
        if (!o) return false;
        s.value = o.value; return true""", WAIT)


def drops(top, a, b, shots):
    """A drops 3 MiB to B: same code on both screens, the bar runs out, the bytes match;
    a second offer declined saves nothing."""
    src = os.path.join(top.work, "chart.bin")
    with open(src, "wb") as f:
        for i in range(3 * 1024 * 1024 // 32):
            f.write(hashlib.sha256(i.to_bytes(4, "big")).digest())
    dest = os.path.join(b.s.work, "chart-saved.bin")
    a.click("Nearby")
    b.click("Nearby")
    pick_link(a, "Bob")
    a.h.op(op="preset", paths=[src])
    t0 = time.time()
    a.click("Send a file nearby…")
    b.wait(f"return ({b.dialog()})?.textContent.includes('chart.bin') && ({b.dialog()}).textContent.includes('3.0 MiB')", WAIT)
    shots("drop-offer", b)
    b.h.op(op="preset", paths=[dest])
    b.click("Accept…", b.dialog())
    code_b = b.wait(f"return ({b.dialog()})?.querySelector('[data-code]')?.textContent || null")
    code_a = a.wait("return document.querySelector('[data-drop] [data-code]')?.textContent || null")
    assert code_a == code_b and len(code_a) == 4, (code_a, code_b)
    b.click("OK", b.dialog())
    for p in (a, b):
        p.wait("return [...document.querySelectorAll('[data-drop]')].some((d) => d.textContent.includes('Done'))", WAIT * 2)
    secs = time.time() - t0
    print(f"figure: nearby drop of 3 MiB through the pages: {secs:.1f} s ({3 / secs:.2f} MiB/s)")
    assert b.js("return document.querySelector('[data-drop] [role=progressbar]').getAttribute('aria-valuenow')") == "100"
    with open(src, "rb") as f1, open(dest, "rb") as f2:
        assert f1.read() == f2.read(), "saved bytes differ"
    shots("drop-done", a, b)
    declined = os.path.join(b.s.work, "never.bin")
    pick_link(a, "Bob")
    a.h.op(op="preset", paths=[src])
    a.click("Send a file nearby…")
    b.wait(f"return ({b.dialog()})?.textContent.includes('chart.bin')", WAIT)
    b.h.op(op="preset", paths=[declined])
    b.click("Decline", b.dialog())
    time.sleep(3)
    assert not os.path.exists(declined), "a declined drop was saved"


def sos(a, b, c, shots):
    """A's SOS reaches B and C at the top of their screens with position and note."""
    a.click("Nearby")
    a.click("Send SOS…")
    d = a.dialog()
    a.js(f"""const d = {d};
             const [lat, lon] = d.querySelectorAll('input[type=text]');
             lat.value = '54.32'; lon.value = '10.13';
             d.querySelector('textarea').value = 'Cut hand at pier 3';
             d.querySelector('#sos-sure').click(); return true""")
    a.click("Send SOS", d)
    for p in (b, c):
        p.wait("""const s = document.querySelector('.banner-area [data-sos]');
                  return !!s && s.textContent.includes('54.32000, 10.13000') && s.textContent.includes('Cut hand at pier 3')""", WAIT)
    shots("sos", b, c)


def group_with_c(a, b, c, shots):
    """A makes a group that B and C join through its invite."""
    a.click("Groups")
    a.click("New group")
    a.type_into("[role=dialog] input[type=text]", "Crew", then="Return")
    a.wait("return document.querySelector('.conv-title')?.textContent === 'Crew'")
    a.click("Invite", "document.querySelector('.conversation')")
    link = a.invite_text("Invite link")
    a.click("Done", a.dialog())
    for p in (b, c):
        p.click("Chats")
        p.click("Use invite")
        p.type_into("[role=dialog] input[type=text]", link, then="Return")
        p.toast("You joined the group Crew")
    a.wait("return document.querySelector('.conv-sub').textContent === '3 members'", WAIT)


def open_group(p, name):
    p.click("Groups")
    p.wait(f"""const g = [...document.querySelectorAll('.list[aria-label=Groups] .list-item')]
              .find((g) => g.textContent.includes({json.dumps(name)}));
              if (!g) return false; g.click();
              return document.querySelector('.conv-title')?.textContent === {json.dumps(name)}""")


PTT_FRAMES = 500  # frames of A's turn behind the page-to-page figure (~10 s)
LIVE = "document.querySelector('.ptt-live').textContent"
HOLD = "document.querySelector('.btn.hold')"


def ptt_counts(p):
    """The page's own counts of audio frames and bytes sent and heard, and the delays
    heard, as its talk panel carries them."""
    return p.wait("""const d = document.querySelector('.ptt-joined').dataset;
        if (d.txFrames === undefined) return null;
        const n = (k) => (d[k] === undefined ? null : Number(d[k]));
        return {tx: [n('txFrames'), n('txBytes')], rx: [n('rxFrames'), n('rxBytes')],
                delay: [n('rxDelayFrames'), n('rxDelayP50'), n('rxDelayP95')]}""")


def minus(x, y):
    return [a - b for a, b in zip(x, y)]


def heard_all(talker, listeners, before, timeout=WAIT):
    """Once the talker has let go, every listener's page has heard exactly the frames
    and bytes the talker's page sent in the turn: polled until equal, as the last
    ones may still be in flight, then checked again once nothing more can come."""
    end = time.time() + timeout
    while True:
        # The talker's panel writes its counts out a little after the turn.
        sent = minus(ptt_counts(talker)["tx"], before[talker.name]["tx"])
        heard = {p.name: minus(ptt_counts(p)["rx"], before[p.name]["rx"]) for p in listeners}
        if all(h == sent for h in heard.values()) or time.time() > end:
            break
        time.sleep(0.25)
    time.sleep(1)
    heard = {p.name: minus(ptt_counts(p)["rx"], before[p.name]["rx"]) for p in listeners}
    # The listeners' engines' own count of the turn's frames, for a mismatch's report.
    engines = {p.name: p.js("""const m = /last turn: (\\d+) frames heard/.exec(document.querySelector('.ptt-joined').textContent);
                               return m ? Number(m[1]) : null""") for p in listeners}
    assert all(h == sent for h in heard.values()), \
        f"{talker.name}'s page sent {sent} (frames, bytes), pages heard {heard}, engines heard {engines} frames"
    return sent


def hold_space(p):
    p.focus_window()
    p.js(f"{HOLD}.focus(); return true")
    harness.xdotool("keydown", "space")
    p.wait(f"return {LIVE} === 'You are talking.' && {HOLD}.getAttribute('aria-pressed') === 'true'", 20)


def push_to_talk(a, b, c, shots):
    """All three join the group's channel. While A holds Space, A's page has the floor
    and B and C show A talking; C's press meanwhile is refused with A named; after A
    lets go, B's and C's pages have heard every frame A's page sent, and C takes the
    floor, shown talking by A and B and heard by them in full."""
    for p in (a, b, c):
        open_group(p, "Crew")
        p.click("Push to talk", "document.querySelector('.conv-head')")
        p.click("Join", "document.querySelector('.ptt-panel')")
        p.wait("return !document.querySelector('.ptt-joined').hidden")
    before = {p.name: ptt_counts(p) for p in (a, b, c)}
    hold_space(a)
    try:
        # The engine's count of A's frames sent, as A's panel shows it.
        sent = a.wait("""const m = /(\\d+) frames sent to (\\d+) members/.exec(document.querySelector('.ptt-joined').textContent);
                         return m && Number(m[1]) >= 50 && Number(m[2]) >= 2 ? [Number(m[1]), Number(m[2])] : null""", 30)
        for p in (b, c):
            p.wait(f"return {LIVE} === 'Alice is talking.'", 30)
        shots("ptt-talking", a, b, c)
        # C presses without taking the keyboard from A's window, whose button would
        # lose its focus and so let go.
        c.js(f"""{HOLD}.dispatchEvent(new KeyboardEvent('keydown', {{key: ' ', code: 'Space', bubbles: true}}));
                 return true""")
        c.wait(f"return {LIVE} === 'Alice is talking. Wait until the channel is free.'", 30)
        c.js(f"""{HOLD}.dispatchEvent(new KeyboardEvent('keyup', {{key: ' ', code: 'Space', bubbles: true}}));
                 return true""")
        assert c.js(f"return {HOLD}.getAttribute('aria-pressed')") == "false", "C's refused press shows C talking"
        shots("ptt-refused", c)
        a.wait(f"""const d = document.querySelector('.ptt-joined').dataset;
                   return {LIVE} === 'You are talking.' && Number(d.txFrames) - {before['A']['tx'][0]} >= {PTT_FRAMES + 20}""", 90)
    finally:
        harness.xdotool("keyup", "space")
    print(f"figure: push-to-talk frames A's engine sent while held: {sent[0]} to {sent[1]} members")
    a.wait(f"return {HOLD}.getAttribute('aria-pressed') === 'false'", 20)
    turn = heard_all(a, (b, c), before)
    delay = ptt_counts(b)["delay"]
    assert delay[0] >= PTT_FRAMES, delay
    print(f"figure: push-to-talk page to page (capture in A's page to arrival in B's page) over {delay[0]} frames: "
          f"p50 {delay[1]} ms, p95 {delay[2]} ms ({turn[0]} frames, {turn[1]} bytes sent and heard by B and C)")
    shots("ptt-released", a, b, c)
    # The floor free everywhere, C takes it.
    for p in (a, b, c):
        p.wait(f"return {LIVE} === 'The channel is free.'", 30)
    before = {p.name: ptt_counts(p) for p in (a, b, c)}
    hold_space(c)
    try:
        # Carol's name where she is a contact, else the start of her key.
        for p in (a, b):
            p.wait(f"return /^(Carol|Member [0-9a-f]{{4}} [0-9a-f]{{4}}) is talking\\.$/.test({LIVE})", 30)
        c.wait(f"return Number(document.querySelector('.ptt-joined').dataset.txFrames) - {before['C']['tx'][0]} >= 50", 30)
        shots("ptt-carol", a, b, c)
    finally:
        harness.xdotool("keyup", "space")
    c.wait(f"return {HOLD}.getAttribute('aria-pressed') === 'false'", 20)
    heard_all(c, (a, b), before)


def engine_ptt_figure():
    """The engine-only figure beside the page-to-page one, in the same run: page socket
    to page socket between two engines over a mesh link on veth (the benchmark makes
    its namespaces itself)."""
    bench = os.environ.get("WXR_PTT_BENCH", "")
    if not bench or not os.path.exists(bench):
        print("figure: push-to-talk engine to engine: ptt_bench is not built (WXR_PTT_BENCH)")
        return
    try:
        r = subprocess.run([bench, "--benchmark_filter=^BM_PttMouthToEarVethMesh/640", "--benchmark_format=json"],
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, WXR_PTT_SECONDS=str(PTT_FRAMES // 50)))
    except subprocess.TimeoutExpired:
        print("figure: push-to-talk engine to engine: ptt_bench did not finish in 120 s")
        return
    try:
        m = json.loads(r.stdout)["benchmarks"][0]
        print(f"figure: push-to-talk engine to engine (ptt_bench, veth mesh, 640 bytes, same run) over "
              f"{PTT_FRAMES} frames: p50 {m['p50_us'] / 1000:.2f} ms, p95 {m['p95_us'] / 1000:.2f} ms, "
              f"lost {m['lost']:.0f}")
    except (ValueError, KeyError, IndexError):
        print(f"figure: push-to-talk engine to engine: ptt_bench gave no figure ({r.stderr.strip()[-200:]})")


def through_c(lab, a, b, shots):
    """With B cut from A, A's nearby message reaches B through C."""
    lab.cut("A", "B")
    a.open_contact("Bob")
    a.type_into(".composer-input", "Around the wall")
    a.click("Send nearby")
    b.open_contact("Alice")
    b.wait("""const li = [...document.querySelectorAll('.messages li.nearby')]
              .find((li) => li.querySelector('.text')?.textContent === 'Around the wall');
              return !!li && !li.textContent.includes('0 hops')""", WAIT * 2)
    shots("through-c", a, b)


def run(s):
    top = e2e.Top(s)
    lab = Lab(["A", "B", "C"], top.work)
    shots = Shots(top.work)
    peers = []
    try:
        a, b, c = (NearPeer(top, lab, n) for n in ("A", "B", "C"))
        peers += [a, b, c]
        for p, name in ((a, "Alice"), (b, "Bob"), (c, "Carol")):
            first_start(p, name, shots)
        # Contacts and the group are made as in the two-window run, over loopback in one
        # namespace: an address on the local network that an invite names is dialled
        # only once the two have met, so the lab alone could never introduce them.
        befriend(a, b, shots)
        group_with_c(a, b, c, shots)
        for p in peers:
            p.move_to_lab()
        nearby_contacts(a, b, shots)
        nearby_message(a, b, shots)
        rooms(top, a, b, c, shots)
        drops(top, a, b, shots)
        sos(a, b, c, shots)
        push_to_talk(a, b, c, shots)
        engine_ptt_figure()
        through_c(lab, a, b, shots)
        for p in peers:
            p.no_page_errors()
    except BaseException:
        for p in peers:
            if p.h:
                print(f"--- {p.name}: {p.h.log.name}\n{p.h.tail()}")
        raise
    finally:
        for p in peers:
            p.close()
        lab.close()


if __name__ == "__main__":
    if os.geteuid() != 0:
        harness.skip("making network namespaces on a bridge needs root")
    e2e.isolate_network()
    for tool in ("xdotool", "gnome-keyring-daemon", "dbus-daemon", "dbus-send", "ip", "nft"):
        if not harness.shutil.which(tool):
            harness.skip(f"{tool} is not installed")
    harness.main([run])
