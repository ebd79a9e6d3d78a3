#!/usr/bin/env python3
"""The real application's window: the `wexmor` program with its test endpoint.

Runs under Xvfb with its own session bus, an unlocked gnome-keyring and a fresh HOME,
inside a network namespace of its own, so nothing it starts can reach another
machine. Checks that a deep link given at the first start reaches the page, that the
start screen explains itself in a sentence, and that the keyboard alone reaches and
uses "Try again". A window snapshot is left in the work folder. Exit 0 pass, 1 fail,
77 skip.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "desktop", "platform", "tests"))
import harness  # noqa: E402


def isolate_network():
    """Re-runs this script in a new network namespace (only loopback, down)."""
    if os.environ.get("WXR_IN_TEST_NETNS") == "1":
        return
    env = dict(os.environ, WXR_IN_TEST_NETNS="1")
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--map-root-user", "--net"]
    try:
        ok = subprocess.run([*unshare, "true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    if not ok:
        harness.skip("no network namespace can be made here; the application is not started outside one")
    sys.exit(subprocess.call([*unshare, sys.executable, *sys.argv], env=env))


def start_keyring(s):
    if not harness.shutil.which("gnome-keyring-daemon"):
        harness.skip("gnome-keyring-daemon is not installed")
    r = subprocess.run(["sh", "-c", "printf wxr-test | gnome-keyring-daemon --unlock --components=secrets"],
                       env=s.env, capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        harness.skip("gnome-keyring-daemon could not run here: " + r.stderr.strip())


def focused(h):
    return h.js("""const e = document.activeElement;
                   return e ? {tag: e.tagName, text: e.textContent.trim(),
                               outline: getComputedStyle(e).outlineStyle} : null""")


def test_start_screen_link_and_keyboard(s):
    start_keyring(s)
    h = s.start(["wexmor-live:broadcast-7"], connect=False).attach(30)
    # The link of the first start reaches the page, which answers it with its dialog.
    h.wait_js("""const d = document.querySelector('[role=dialog]');
                 return !!d && d.textContent.includes('Live broadcast') &&
                        d.textContent.includes('damaged or was changed')""", timeout=30)
    screen = h.wait_js("""if (document.querySelector('.start-error')) return 'error';
                          if (document.querySelector('[role=tablist]')) return 'first';
                          if (document.querySelector('.rail')) return 'main';
                          return null""", timeout=30)
    time.sleep(0.3)  # one frame painted
    h.op(op="snapshot", what="window", path=os.path.join(s.work, "window-link.png"))
    xid = str(h.op(op="window")["xid"])
    harness.xdotool("windowfocus", "--sync", xid)
    harness.xdotool("key", "Escape")
    h.wait_js("return !document.querySelector('[role=dialog]')")
    if screen != "error":
        # A build with the engine: the start screen has already given way.
        h.op(op="snapshot", what="window", path=os.path.join(s.work, "window.png"))
        print(f"the engine started; the {screen} screen shows")
        return
    text = h.js("return document.querySelector('.start-error').textContent")
    print("start screen:", text)
    assert not any(raw in text for raw in ("NOT_BUILT", "engine_start")), text
    assert text.endswith(".") and text[0].isupper(), text
    # Tab alone reaches "Try again", with a visible focus mark.
    for _ in range(8):
        harness.xdotool("key", "Tab")
        time.sleep(0.1)
        f = focused(h)
        if f and f["text"] == "Try again":
            break
    else:
        raise AssertionError(f"Tab never reached Try again (last {f})")
    assert f["tag"] == "BUTTON" and f["outline"] != "none", f
    h.op(op="snapshot", what="window", path=os.path.join(s.work, "window.png"))
    # Enter tries again: the page shows "Starting" and then the answer again.
    h.js("""window.restarted = false;
            new MutationObserver(() => { if (document.querySelector('[role=status]')) restarted = true; })
              .observe(document.getElementById('app'), {childList: true, subtree: true});
            return true""")
    harness.xdotool("key", "Return")
    h.wait_js("return restarted && !!document.querySelector('.start-error')", timeout=20)


if __name__ == "__main__":
    isolate_network()
    harness.main([test_start_screen_link_and_keyboard])
