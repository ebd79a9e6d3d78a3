"""Dialogs, notifications, the opener, geometry, web data, background timers."""
import json
import os
import subprocess
import time
import urllib.parse

import harness

REMOVE = {"title": "Remove this account?",
          "message": "Every chat and contact of this account is deleted from this computer. "
                     "This cannot be undone.",
          "ok": "Remove account", "cancel": "Cancel"}


def wait_dialogs(h, n):
    end = time.time() + 10
    while time.time() < end:
        d = h.op(op="dialogs")
        if len(d) == n and all(x["xid"] for x in d):
            return d
        time.sleep(0.05)
    raise AssertionError(f"expected {n} dialogs, have {h.op(op='dialogs')}")


def test_file_chooser_typed_and_cancelled(s):
    h = s.start()
    target = os.path.join(s.work, "picked file.txt")
    open(target, "w").write("x")
    for keys, want in (([target, "Return"], [target]), (["Escape"], [])):
        h.js("window.picked = undefined; wexmor.invoke('pick', {kind: 'many'}).then(v => picked = v);"
             " return true")
        d = wait_dialogs(h, 1)[0]
        harness.xdotool("windowfocus", "--sync", str(d["xid"]))
        if keys[0] != "Escape":
            # A leading "/" opens the chooser's location field; the rest goes in
            # once it is there.
            harness.xdotool("type", "/")
            end = time.time() + 10
            while "/" not in (h.op(op="dialogs") or [{}])[0].get("entries", []):
                assert time.time() < end, h.op(op="dialogs")
                time.sleep(0.1)
            harness.xdotool("type", "--delay", "20", keys[0][1:])
            # Return only once the location field holds the whole path. Under load the
            # field can drop a keystroke while it is still taking focus: then select
            # what it holds and type the whole path over it.
            for attempt in range(3):
                end = time.time() + 5
                while keys[0] not in (h.op(op="dialogs") or [{}])[0].get("entries", []):
                    if time.time() > end:
                        break
                    time.sleep(0.1)
                else:
                    break
                assert attempt < 2, h.op(op="dialogs")
                harness.xdotool("key", "ctrl+a")
                harness.xdotool("type", "--delay", "20", keys[0])
        harness.xdotool("key", keys[-1])
        got = h.wait_js("return picked !== undefined && {v: picked}")["v"]
        assert got == want, got
        wait_dialogs(h, 0)


def test_message_dialogs_at_once(s):
    h = s.start()
    h.js(f"""window.answers = [];
             for (const i of [0, 1])
               wexmor.invoke('confirm', {json.dumps(REMOVE)}).then(v => answers.push([i, v]));
             return true""")
    d = wait_dialogs(h, 2)
    for one in d:
        assert one["title"] == REMOVE["title"], one
        for text in REMOVE.values():
            assert text in one["texts"], (text, one["texts"])
    h.op(op="press", label="Remove account")
    h.wait_js("return answers.length === 1")
    h.op(op="press", label="Cancel")
    got = h.wait_js("return answers.length === 2 && answers")
    assert sorted(v for _, v in got) == [False, True], got
    # A preset answer stands in for the user.
    h.op(op="preset", message=True, confirm=True)
    assert h.invoke("confirm", REMOVE) is True


def test_password_dialog_typed_preset_and_cancelled(s):
    h = s.start()
    reason = "show your Wexmor Recovery Key"
    for keys, want in ((["type", "--delay", "20", "s3cret word"], "s3cret word"), (None, None)):
        h.js(f"""window.pw = undefined;
                 wexmor.invoke('password', {{title: 'Wexmor', reason: {json.dumps(reason)}}})
                   .then(v => pw = v);
                 return true""")
        d = wait_dialogs(h, 1)[0]
        assert d["title"] == "Wexmor", d
        assert reason in d["texts"], d["texts"]
        harness.xdotool("windowfocus", "--sync", str(d["xid"]))
        if keys:
            harness.xdotool(*keys)
            # The hidden entry reports only its length.
            end = time.time() + 10
            while h.op(op="dialogs")[0]["entries"] != ["*" * len(want)]:
                assert time.time() < end, h.op(op="dialogs")
                time.sleep(0.1)
            harness.xdotool("key", "Return")
        else:
            harness.xdotool("key", "Escape")
        got = h.wait_js("return pw !== undefined && {v: pw}")["v"]
        assert got == want, got
        wait_dialogs(h, 0)
    # Preset answers stand in for the user, ahead of a message dialog's.
    h.op(op="preset", password=True, typed="from the test")
    assert h.invoke("password", {"title": "Wexmor", "reason": reason}) == "from the test"
    h.op(op="preset", password=True)
    assert h.invoke("password", {"title": "Wexmor", "reason": reason}) is None


def test_notification_reaches_the_bus(s):
    log = os.path.join(s.work, "monitor.txt")
    with open(log, "w") as f:
        mon = subprocess.Popen(["dbus-monitor", "--session",
                                "type='method_call',interface='org.freedesktop.Notifications',"
                                "member='Notify'"], stdout=f)
    server = subprocess.Popen([os.path.join(os.path.dirname(s.host), "notify_server")],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == "ready"
        # The monitor attaches asynchronously: a probe call that shows in its log proves
        # it is listening before the call under test is made.
        end = time.time() + 20
        while time.time() < end and "wxr-probe" not in open(log).read():
            subprocess.run(["dbus-send", "--session", "--type=method_call",
                            "--dest=org.freedesktop.Notifications",
                            "/org/freedesktop/Notifications",
                            "org.freedesktop.Notifications.Notify", "string:wxr-probe"],
                           timeout=10, check=False)
            time.sleep(0.2)
        probed = len(open(log).read())
        h = s.start()
        h.invoke("notify", {"title": "Hello <b>", "body": "a <i>b</i> & c"})
        end = time.time() + 10
        while time.time() < end and "&amp; c" not in open(log).read():
            time.sleep(0.1)
        time.sleep(0.3)
    finally:
        mon.terminate()
        mon.wait()
        server.kill()
        server.wait()
    out = open(log).read()[probed:]
    assert out.count("member=Notify") == 1, out
    assert 'string "Hello <b>"' in out, out
    assert 'string "a &lt;i&gt;b&lt;/i&gt; &amp; c"' in out, out


def test_opener_passes_the_path_intact(s):
    apps = os.path.join(s.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    out = os.path.join(s.work, "opened.txt")
    script = os.path.join(s.work, "opener.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s" "$1" > "{out}"\n')
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "wxr-opener-test.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=t\nExec={script} %u\n"
                "MimeType=text/plain;\n")
    with open(os.path.join(s.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\ntext/plain=wxr-opener-test.desktop\n")
    h = s.start()
    path = os.path.join(s.work, "a b 'q' \"d\";$(touch x) ok.txt")
    open(path, "w").write("text\n")
    assert h.invoke("open_path", {"path": path}) is None
    end = time.time() + 10
    while not os.path.exists(out) and time.time() < end:
        time.sleep(0.05)
    got = open(out).read()
    # GLib hands a local file to "%u" as a file URI or, as here, as the path itself.
    if got.startswith("file://"):
        got = urllib.parse.unquote(got[len("file://"):])
    assert got == path, got
    assert not os.path.exists(os.path.join(s.work, "x"))


def test_geometry_and_monitors(s):
    env = dict(os.environ)
    # The first monitor takes over the screen's own output, so exactly two remain.
    for args in (["--setmonitor", "WXR-A", "800/211x1000/264+0+0", "screen"],
                 ["--setmonitor", "WXR-B", "800/211x1000/264+800+0", "none"]):
        subprocess.run(["xrandr", *args], env=env, check=True, timeout=10,
                       stdout=subprocess.DEVNULL)
    try:
        h = s.start()
        # Xvfb has one output, and GTK lists only monitors that own an output: the
        # monitor made over the screen's output is read back, the empty one is not.
        mons = h.invoke("monitors")
        assert mons == [{"x": 0, "y": 0, "width": 800, "height": 1000}], mons
        h.invoke("set_geometry", {"x": 850, "y": 60, "width": 900, "height": 600})
        g = h.wait_js("""const g = await wexmor.invoke('geometry');
                         return g.x === 850 && g.width === 900 && g""")
        assert (g["x"], g["y"], g["width"], g["height"]) == (850, 60, 900, 600), g
        assert g["minimized"] is False and g["maximized"] is False, g
        h.invoke("set_geometry", {"width": 300, "height": 200})
        time.sleep(0.5)
        g = h.invoke("geometry")
        assert g["width"] >= 760 and g["height"] >= 520, g
    finally:
        for name in ("WXR-A", "WXR-B"):
            subprocess.run(["xrandr", "--delmonitor", name], env=env, timeout=10)


def test_web_data_cleared(s):
    h = s.start()
    h.js("localStorage.setItem('k', 'v'); return true")
    assert h.invoke("clear_web_data") is True
    h.js("window.oldPage = true; location.reload(); return true")
    h.wait_js("return !!window.testState && !window.oldPage")
    assert h.js("return localStorage.getItem('k')") is None


def test_timers_while_hidden(s):
    h = s.start()
    h.js("window.ticks = 0; setInterval(() => ticks++, 100); return true")
    h.invoke("hide")
    t0, n0 = time.time(), h.js("return ticks")
    time.sleep(2)
    rate = (h.js("return ticks") - n0) / (time.time() - t0)
    h.invoke("show")
    print(f"figure: 100 ms timer while hidden: {rate:.1f} ticks/s")


if __name__ == "__main__":
    harness.main([test_file_chooser_typed_and_cancelled, test_message_dialogs_at_once,
                  test_password_dialog_typed_preset_and_cancelled,
                  test_notification_reaches_the_bus, test_opener_passes_the_path_intact,
                  test_geometry_and_monitors, test_web_data_cleared, test_timers_while_hidden])
