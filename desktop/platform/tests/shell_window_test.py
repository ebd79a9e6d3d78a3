#!/usr/bin/env python3
"""The `wexmor` program's own window under Xvfb, through its test endpoint.

Component commands from the real page, the file manager call on a private session
bus, and the window's place and size across a real restart. Runs inside a network
namespace of its own (the page starts the engine). Exit 0 pass, 1 fail, 77 skip.
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "frontend-tests"))
import harness  # noqa: E402
from window_test import isolate_network  # noqa: E402

APP_ID = "org.wexmor.desktop"


def start_app(s, name):
    h = s.start(connect=False, name=name).attach(30)
    h.wait_js("return typeof wexmor === 'object'", timeout=30)
    return h


def outcome(h, name, args=None):
    """The command's answer as {"ok": value} or {"err": value}."""
    return h.js(f"""try {{ return {{ok: await wexmor.invoke({json.dumps(name)},
                                                         {json.dumps(args or {})})}}; }}
                   catch (e) {{ return {{err: e}}; }}""")


def watch_file_manager(s):
    """A dbus-monitor of file-manager calls, proved to listen before it is used."""
    log = os.path.join(s.work, "monitor.txt")
    out = open(log, "w")
    mon = subprocess.Popen(["dbus-monitor", "--session",
                            "type='method_call',interface='org.freedesktop.FileManager1'"],
                           stdout=out)
    end = time.time() + 20
    while time.time() < end and "wxr-probe" not in open(log).read():
        subprocess.run(["dbus-send", "--session", "--type=method_call",
                        "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                        "org.freedesktop.FileManager1.ShowItems", "array:string:wxr-probe",
                        "string:"], timeout=10, check=False, stderr=subprocess.DEVNULL)
        time.sleep(0.2)
    return mon, out, log, len(open(log).read())


def test_component_commands_and_reveal(s):
    mon, out, log, probed = watch_file_manager(s)
    try:
        h = start_app(s, "app")
        assert outcome(h, "plugin:app|version") == {"ok": "0.33.0"}
        w = h.op(op="window")
        assert outcome(h, "plugin:window|inner_size") == \
            {"ok": {"width": w["width"], "height": w["height"]}}, w
        assert outcome(h, "plugin:tray|new") == {"err": "not available on this platform: plugin:tray|new"}
        assert outcome(h, "plugin:window|close") == {"err": "Command plugin:window|close not allowed by ACL"}
        # A file of the profile's cache folder is shown; any other path never reaches the bus.
        shown = os.path.join(s.env["XDG_CACHE_HOME"], APP_ID, "default", "shown file.txt")
        os.makedirs(os.path.dirname(shown))
        open(shown, "w").write("x")
        other = os.path.join(s.work, "other.txt")
        open(other, "w").write("x")
        got = outcome(h, "plugin:opener|reveal_item_in_dir", {"path": other})
        assert got == {"err": "path not allowed by the opener's scope: " + other}, got
        # No file manager runs on the test bus: the call is made and its failure answered.
        got = outcome(h, "plugin:opener|reveal_item_in_dir", {"path": shown})
        assert "FileManager1" in got.get("err", ""), got
        time.sleep(0.3)
    finally:
        mon.terminate()
        mon.wait()
        out.close()
    seen = open(log).read()[probed:]
    assert seen.count("member=ShowItems") == 1, seen
    uri = "file://" + shown.replace(" ", "%20")
    assert f'string "{uri}"' in seen, seen


def place(h):
    return (outcome(h, "plugin:window|outer_position")["ok"],
            outcome(h, "plugin:window|inner_size")["ok"])


def test_window_place_survives_restart(s):
    h = start_app(s, "first")
    xid = str(h.op(op="window")["xid"])
    harness.xdotool("windowsize", "--sync", xid, "900", "640")
    harness.xdotool("windowmove", "--sync", xid, "150", "90")
    want = ({"x": 150, "y": 90}, {"width": 900, "height": 640})
    end = time.time() + 10
    while place(h) != want:
        assert time.time() < end, place(h)
        time.sleep(0.1)
    # The page's own way out saves the state and ends the process.
    h.js("setTimeout(() => wexmor.invoke('app_close', {quit: true}), 50); return true")
    h.proc.wait(timeout=20)
    saved = json.load(open(os.path.join(s.env["XDG_DATA_HOME"], APP_ID, "window.json")))
    assert saved == {"x": 150, "y": 90, "w": 900, "h": 640, "max": False}, saved
    h = start_app(s, "second")
    assert place(h) == want, place(h)


if __name__ == "__main__":
    isolate_network()
    harness.main([test_component_commands_and_reveal, test_window_place_survives_restart])
