#!/usr/bin/env python3
"""A video call between two real `wexmor` windows, end to end.

One network namespace with only loopback, one Xvfb, a private PulseAudio with a null
sink, and per instance its own session bus, keyring and HOME; the web view's mock
camera and microphone stand in for devices. A calls B, B accepts; each page must show
moving, non-black video of the other within 10 s, with nothing failing to decrypt;
camera off stops that picture while receiving goes on; hang-up closes both sides.
Then a declined call; then A goes live and B, pasting A's live link, plays A's camera
until A stops; then a third instance, C, in a group with A and B: A calls the group,
B and C accept, each page shows moving video of both others with nothing failing to
decrypt, C leaves and A and B go on seeing each other; last an unreachable contact.
Figures are printed as "figure:" lines and never checked. Exit 0 pass, 1 fail, 77 skip.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test as e2e  # noqa: E402
from e2e_test import harness, Shots, Peer, befriend, first_start  # noqa: E402

FIRST_FRAME_S = 10

STATE = "return document.querySelector('.call-panel')?.dataset.state || 'idle'"
STATUS = "return document.querySelector('[data-call-status]')?.textContent || ''"

def picture_probe(canvas):
    """Page code giving the first canvas matching the selector as mean brightness, a hash
    of sampled pixels, and its figure's decoded frames and sound level."""
    return f"""const c = document.querySelector({json.dumps(canvas)});
    if (!c || !c.width) return null;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let sum = 0, h = 0, n = 0;
    for (let i = 0; i < d.length; i += 64) {{ sum += d[i] + d[i + 1] + d[i + 2]; h = (h * 31 + d[i] + 7 * d[i + 1] + 13 * d[i + 2]) >>> 0; n++; }}
    const f = c.closest('figure');
    return [sum / n / 3, h, Number(f.dataset.frames || 0), Number(f.dataset.level || 0)]"""


TILE = picture_probe(".call-tiles canvas")  # the other member's tile

# As JSON text: the web view does not hand every answer object back as it is.
STATS = """try { return JSON.stringify(await wexmor.invoke('engine_request', {method: 'meet.media.stats', params: {}})); }
    catch (e) { return JSON.stringify(String(e)); }"""


# Every tile of another member: [origin, mean brightness, pixel hash, decoded frames].
TILES = """return [...document.querySelectorAll('.call-tiles figure.call-tile')].map((f) => {
      const c = f.querySelector('canvas');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let sum = 0, h = 0, n = 0;
      for (let i = 0; i < d.length; i += 64) { sum += d[i] + d[i + 1] + d[i + 2]; h = (h * 31 + d[i] + 7 * d[i + 1] + 13 * d[i + 2]) >>> 0; n++; }
      return [f.dataset.origin, sum / n / 3, h, Number(f.dataset.frames || 0), Number(f.dataset.layers || 0)];
    })"""


def stats(p):
    return json.loads(p.js(STATS))


def start_pulse(work):
    """A private PulseAudio whose default output is a null sink; its server address."""
    if not harness.shutil.which("pulseaudio"):
        return None, None
    d = tempfile.mkdtemp(prefix="wxr-pulse-", dir=work)
    sock = os.path.join(d, "native")
    with open(os.path.join(d, "script.pa"), "w") as f:
        f.write("load-module module-null-sink sink_name=wxrtest\nset-default-sink wxrtest\n"
                f"load-module module-native-protocol-unix auth-anonymous=1 socket={sock}\n")
    env = dict(os.environ, HOME=d, PULSE_RUNTIME_PATH=os.path.join(d, "rt"))
    p = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                          "-F", os.path.join(d, "script.pa")], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if os.path.exists(sock):
            return p, "unix:" + sock
        time.sleep(0.01)
    p.kill()
    return None, None


def state_is(p, state, timeout=e2e.WAIT):
    p.wait(f"return (() => {{ {STATE} }})() === {json.dumps(state)}", timeout)


def moving_video(p, deadline):
    """Waits until p's tile of the other shows two different, non-black pictures."""
    first = None
    while time.time() < deadline:
        t = p.js(TILE)
        if t and t[2] > 0 and t[0] > 8:
            if first is None:
                first = t
            elif t[1] != first[1]:
                return t
        time.sleep(0.2)
    raise AssertionError(f"{p.name}: no moving picture of the other (last {p.js(TILE)}); {p.js(STATUS)}")


def moving_tiles(p, count, deadline):
    """Waits until p shows `count` tiles, each with two different, non-black pictures."""
    first, moved = {}, set()
    while time.time() < deadline:
        tiles = p.js(TILES)
        if len(tiles) == count:
            for origin, mean, h, frames, _ in tiles:
                if frames > 0 and mean > 8:
                    if origin not in first:
                        first[origin] = h
                    elif h != first[origin]:
                        moved.add(origin)
            if len(moved) == count and all(t[0] in moved for t in tiles):
                return {t[0]: t[3] for t in tiles}
        time.sleep(0.2)
    raise AssertionError(f"{p.name}: not {count} moving pictures (last {p.js(TILES)}); {p.js(STATUS)}")


def frames_of(p):
    t = p.js(TILE)
    return t[2] if t else 0


def call(a, b, shots):
    # The media framework first: WebCodecs before it aborts this web view's page process.
    capability = a.js("""document.createElement('video').canPlayType('video/webm');
                          const v = typeof VideoEncoder === 'function' && (await VideoEncoder.isConfigSupported(
                              {codec: 'vp8', width: 320, height: 240, bitrate: 350000, framerate: 15})).supported;
                          const o = typeof AudioEncoder === 'function' && (await AudioEncoder.isConfigSupported(
                              {codec: 'opus', sampleRate: 48000, numberOfChannels: 1, bitrate: 32000})).supported;
                          const t = typeof VideoEncoder === 'function' && (await VideoEncoder.isConfigSupported(
                              {codec: 'vp8', width: 320, height: 240, bitrate: 350000, framerate: 15, scalabilityMode: 'L1T2'})).supported;
                          return [!!v, !!o, typeof RTCPeerConnection, !!t]""")
    print(f"figure: web view encoders: VP8 {capability[0]} (two temporal layers {capability[3]}), Opus {capability[1]}")
    assert capability[2] == "undefined", f"the page can open peer connections: {capability}"
    a.open_contact("Bob")
    clicked = time.time()
    a.click("Call")
    state_is(b, "incoming")
    assert "Alice is calling" in b.js(STATUS), b.js(STATUS)
    shots("ringing", a, b)
    b.click("Accept")
    for p in (a, b):
        state_is(p, "live")
    # A page asks for its devices only while it has the focus.
    for p in (b, a):
        p.focus_window()
        p.wait("return !!document.querySelector('.call-tile.own video')", 20)
    if not capability[0]:
        for p in (a, b):
            p.wait("return [...document.querySelectorAll('.call-notice')].some((n) => n.textContent.includes('cannot encode video'))")
        print("figure: no VP8 encoder in this web view: signalling and the plain sentence only")
        return False
    deadline = time.time() + FIRST_FRAME_S
    got = {p.name: moving_video(p, deadline) for p in (a, b)}
    print(f"figure: click to moving video on both sides: {time.time() - clicked:.1f} s")
    shots("live", a, b)
    levels = {}
    for p in (a, b):
        levels[p.name] = max(got[p.name][3], p.wait("const t = (() => { " + TILE + " })(); return t && t[3] > 0 ? t[3] : null", 45))
    print(f"figure: heard sound level A {levels['A']:.4f}, B {levels['B']:.4f}")
    for p in (a, b):
        st = stats(p)
        assert isinstance(st, dict) and st.get("decryptFail") == 0 and st.get("delivered", 0) > 0, f"{p.name}: {st}"
        print(f"figure: {p.name} meeting media: delivered {st.get('delivered')}, sent {st.get('sent')}")

    # Camera off and muted at A: A encodes nothing more while it still receives B.
    sent = "const v = document.querySelector('.call-tile.own video'); return [Number(v.dataset.sentAudio || 0), Number(v.dataset.sentVideo || 0)]"
    assert min(a.js(sent)) > 0, a.js(sent)
    a.click("Camera off")
    a.click("Mute")
    time.sleep(1)
    before, got = a.js(sent), stats(a)["delivered"]
    time.sleep(2)
    assert a.js(sent) == before, f"A still encodes: {before} -> {a.js(sent)}"
    assert stats(a)["delivered"] > got, "A no longer receives"
    moving_video(a, time.time() + 10)
    shown = frames_of(b)
    a.click("Camera on")
    a.click("Unmute")
    b.wait(f"return (() => {{ {TILE} }})()[2] > {shown + 2}", 20)

    a.click("Hang up")
    state_is(b, "ended")
    b.wait(f"return (() => {{ {STATUS} }})() === 'Alice left the call.'")
    a.wait(f"return (() => {{ {STATUS} }})() === 'Call ended.'")
    for p in (a, b):
        st = stats(p)
        assert st == "MEDIA_OFF: not open", f"{p.name}: meeting media still open: {st}"
    shots("hung-up", a, b)
    for p in (a, b):
        p.click("Close")
        state_is(p, "idle")
    return True


def declined(a, b, shots):
    a.click("Call")
    state_is(b, "incoming")
    b.click("Decline")
    a.wait(f"return (() => {{ {STATUS} }})() === 'Bob declined the call.'")
    assert b.js(STATE) == "idle", b.js(STATE)
    shots("declined", a)
    a.click("Close")


# The viewer's picture of a broadcast.
LIVE_TILE = picture_probe(".live-tile canvas")
LIVE_STATUS = "return document.querySelector('[data-live-status]')?.textContent || ''"
LIVE_HOST = "return document.querySelector('[data-live-host]')?.textContent || ''"


def live_stats(p, meeting):
    return json.loads(p.js(f"""try {{ return JSON.stringify(await wexmor.invoke('engine_request',
        {{method: 'live.swarm.stats', params: {{meetingId: {json.dumps(meeting)}}}}})); }}
        catch (e) {{ return JSON.stringify(String(e)); }}"""))


def live(a, b, shots):
    """A goes live from Bob's chat; B pastes the live link and plays A's camera within
    10 s of opening it, and its sound; A stops and B says the broadcast ended."""
    a.open_contact("Bob")
    a.click("Go live", "document.querySelector('.conv-head')")
    a.wait("return !!document.querySelector('[data-live-host]')")
    a.js("document.querySelector('[role=dialog] input[type=text]').value = 'Garden tour'; return true")
    a.focus_window()  # the camera opens only for a page with the focus
    clicked = time.time()
    a.click("Start broadcast", a.dialog())
    link = a.invite_text("Live link")
    assert link.startswith("wexmor-live:wxlive1:"), link
    meeting = a.js("return (await wexmor.invoke('engine_request', {method: 'live.join', params: {invite: "
                   + json.dumps(link[len("wexmor-live:"):]) + "}})).meetingId")
    a.wait("return !!document.querySelector('.live-preview video')", 20)
    b.click("Chats")
    b.click("Use invite")
    b.type_into("[role=dialog] input[type=text]", link, then="Return")
    opened = time.time()
    b.wait(f"return (() => {{ {LIVE_STATUS} }})() !== ''")
    assert "Garden tour — hosted by Alice" in b.js("return document.querySelector('.live-watch').textContent"), \
        b.js("return document.querySelector('.live-watch').textContent")
    a.wait(f"return (() => {{ {LIVE_HOST} }})().endsWith('1 viewer.')", 20)
    first, deadline, moved, shown = None, opened + FIRST_FRAME_S, None, None
    while time.time() < deadline and moved is None:
        t = b.js(LIVE_TILE)
        if t and t[2] > 0 and t[0] > 8:
            shown = shown or time.time()
            if first is None:
                first = t
            elif t[1] != first[1]:
                moved = t
        time.sleep(0.2)
    assert moved, (f"B: no moving picture of the broadcast (last {b.js(LIVE_TILE)}); {b.js(LIVE_STATUS)}; "
                   f"A {live_stats(a, meeting)}; B {live_stats(b, meeting)}")
    print(f"figure: go live to the viewer's first frame: {shown - clicked:.1f} s "
          f"(the link opened to it: {shown - opened:.1f} s)")
    level = b.wait("const t = (() => { " + LIVE_TILE + " })(); return t && t[3] > 0 ? t[3] : null", 30)
    print(f"figure: the viewer hears the broadcast at sound level {level:.4f}")
    shots("broadcast", a, b)
    sa, sb = live_stats(a, meeting), live_stats(b, meeting)
    assert sa.get("published", 0) > 0 and sa.get("badFrames") == 0, f"A: {sa}"
    assert sb.get("deliveredLayers", 0) > 0 and sb.get("badFrames") == 0, f"B: {sb}"
    print(f"figure: live swarm: A published {sa.get('published')} segments, served {sa.get('served')}; "
          f"B played {sb.get('played')}, stalls {sb.get('stalls')}, delivered {sb.get('deliveredBytes')} bytes")
    a.click("Stop", a.dialog())
    b.wait(f"return (() => {{ {LIVE_STATUS} }})() === 'The broadcast has ended.'", 20)
    a.wait(f"return (() => {{ {LIVE_HOST} }})() === 'The broadcast has ended.'")
    # The swarm closes a moment after the sentence shows: poll for it.
    for p in (a, b):
        end = time.time() + 10
        while (st := live_stats(p, meeting)) != "NO_SWARM: not open" and time.time() < end:
            time.sleep(0.2)
        assert st == "NO_SWARM: not open", f"{p.name}: the swarm is still open: {st}"
    shots("broadcast-ended", a, b)
    for p in (a, b):
        p.click("Close", p.dialog())
        p.wait("return !document.querySelector('[data-live-host], [data-live-status]')")


def use_invite(p, link, said):
    p.click("Chats")
    p.click("Use invite")
    p.type_into("[role=dialog] input[type=text]", link, then="Return")
    p.toast(said)


def befriend_named(x, y, x_name, y_name):
    """X shows an invite, Y uses it; each list then shows the other."""
    x.click("Chats")
    x.click("Invite")
    link = x.invite_text("Invite link")
    x.click("Done", x.dialog())
    use_invite(y, link, "Contact request sent")
    x.contact_row(y_name)
    y.contact_row(x_name)


def open_group(p, name, members):
    p.click("Groups")
    p.wait(f"""const g = [...document.querySelectorAll('.list[aria-label=Groups] .list-item')]
              .find((g) => g.textContent.includes({json.dumps(name)}));
              if (!g) return false;
              g.click();
              return document.querySelector('.conv-title')?.textContent === {json.dumps(name)}""")
    p.wait(f"return document.querySelector('.conv-sub').textContent === '{members} members'")


def make_group(a, others, name):
    """A makes a group; the others join through its invite link."""
    a.click("Groups")
    a.click("New group")
    a.type_into("[role=dialog] input[type=text]", name, then="Return")
    a.wait(f"return document.querySelector('.conv-title')?.textContent === {json.dumps(name)}")
    a.click("Invite", "document.querySelector('.conversation')")
    link = a.invite_text("Invite link")
    a.click("Done", a.dialog())
    for p in others:
        use_invite(p, link, f"You joined the group {name}")
    for p in (a, *others):
        open_group(p, name, 1 + len(others))


def meeting(a, b, c, shots):
    """A calls the group; B and C accept; each page moves both others' pictures; C
    leaves and A and B still see each other, re-keyed, with nothing failing to decrypt."""
    clicked = time.time()
    a.click("Call", "document.querySelector('.conv-head')")
    for p in (b, c):
        state_is(p, "incoming")
    assert b.js(STATUS) == "Alice is calling you and Carol…", b.js(STATUS)
    assert c.js(STATUS) == "Alice is calling you and Bob…", c.js(STATUS)
    shots("meeting-ringing", a, b, c)
    b.click("Accept")
    c.click("Accept")
    for p in (a, b, c):
        state_is(p, "live")
    for p in (c, b, a):
        p.focus_window()
        p.wait("return !!document.querySelector('.call-tile.own video')", 20)
    deadline = time.time() + 2 * FIRST_FRAME_S
    for p in (a, b, c):
        moving_tiles(p, 2, deadline)
    print(f"figure: click to moving video of both others on all three pages: {time.time() - clicked:.1f} s")
    # Where the encoder makes two temporal layers, three members take both from each other.
    layered = a.js("""return (await VideoEncoder.isConfigSupported({codec: 'vp8', width: 320, height: 240,
        bitrate: 350000, framerate: 15, scalabilityMode: 'L1T2'})).supported""")
    if layered:
        for p in (a, b, c):
            p.wait("const t = (() => { " + TILES + " })(); return t.length === 2 && t.every((x) => x[4] === 3)", 20)
    shots("meeting-live", a, b, c)
    for p in (a, b, c):
        st = stats(p)
        assert isinstance(st, dict) and st.get("decryptFail") == 0 and st.get("delivered", 0) > 0, f"{p.name}: {st}"
        print(f"figure: {p.name} meeting of three: delivered {st.get('delivered')}, sent {st.get('sent')}")

    c.click("Hang up")
    c.wait(f"return (() => {{ {STATUS} }})() === 'Call ended.'")
    assert stats(c) == "MEDIA_OFF: not open", stats(c)
    for p in (a, b):
        p.wait("return document.querySelectorAll('.call-tiles figure.call-tile').length === 1")
    shown = {p.name: frames_of(p) for p in (a, b)}
    for p in (a, b):
        moving_tiles(p, 1, time.time() + 20)
        p.wait(f"return (() => {{ {TILE} }})()[2] > {shown[p.name] + 10}", 20)
        st = stats(p)
        print(f"figure: {p.name} after C left: delivered {st.get('delivered')}, decryptFail {st.get('decryptFail')}, "
              f"dup {st.get('dup')}, forwarded {st.get('forwarded')}")
        assert st.get("decryptFail") == 0, f"{p.name} after the leave: {st}"
    shots("meeting-after-leave", a, b, c)
    a.click("Hang up")
    b.wait(f"return (() => {{ {STATUS} }})() === 'Alice left the call.'")
    for p in (a, b, c):
        p.click("Close")
        state_is(p, "idle")


def unreachable(a, b, shots):
    """B stops; once A's engine knows, a call says plainly that Bob cannot be reached."""
    b.kill()
    gone = time.time()
    a.wait("""const cs = await wexmor.invoke('engine_request', {method: 'contacts', params: {}});
        const bob = cs.find((c) => c.name === 'Bob');
        return !!bob && !bob.online""", 120)
    print(f"figure: a stopped contact counts as offline after {time.time() - gone:.1f} s")
    a.click("Call")
    a.wait(f"""return (() => {{ {STATUS} }})() ===
        'Bob cannot be reached right now. Try again when they are online.'""", 60)
    shots("unreachable", a)
    a.click("Close")


def run(s):
    top = e2e.Top(s)
    pulse, server = start_pulse(top.work)
    shots = Shots(top.work)
    peers = []
    try:
        def start(name):
            p = Peer(top, name, start=False)
            if server:
                p.s.env["PULSE_SERVER"] = server
            p.start()
            peers.append(p)
            return p

        a, b = start("A"), start("B")
        first_start(a, "Alice", shots)
        first_start(b, "Bob", shots)
        befriend(a, b, shots)
        video = call(a, b, shots)
        declined(a, b, shots)
        if video:
            live(a, b, shots)
            c = start("C")
            first_start(c, "Carol", shots)
            befriend_named(a, c, "Alice", "Carol")
            befriend_named(b, c, "Bob", "Carol")
            make_group(a, [b, c], "Climbing")
            meeting(a, b, c, shots)
            c.no_page_errors()
            a.open_contact("Bob")
        unreachable(a, b, shots)
        a.no_page_errors()
    except BaseException:
        for p in peers:
            if p.h:
                print(f"--- {p.name}: {p.h.log.name}\n{p.h.tail()}")
        raise
    finally:
        for p in peers:
            p.close()
        if pulse:
            pulse.kill()
            pulse.wait()


if __name__ == "__main__":
    e2e.isolate_network()
    for tool in ("xdotool", "gnome-keyring-daemon", "dbus-daemon", "dbus-send"):
        if not harness.shutil.which(tool):
            harness.skip(f"{tool} is not installed")
    harness.main([run])
