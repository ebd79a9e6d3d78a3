"""What the user sees and touches: window pictures, menus, keys, tray."""
import os
import time

import harness

BOX = (0xE0, 0x11, 0x5F)  # the test page's box: 200 x 120 CSS pixels at (40, 40)


def test_screenshots_show_the_page(s):
    h = s.start()
    w = h.op(op="window")
    assert (w["title"], w["windows"], w["width"], w["height"]) == ("Wexmor", 1, 1120, 740), w
    page_png = os.path.join(s.work, "..", "..", "page.png")
    window_png = os.path.join(s.work, "..", "..", "window.png")
    h.wait_js("return document.readyState === 'complete'")
    time.sleep(0.3)  # one frame painted
    h.op(op="snapshot", what="page", path=page_png)
    frame = h.op(op="snapshot", what="window", path=window_png)
    page = harness.find_colour(harness.read_png(page_png), BOX)
    assert page == (40, 40, 239, 159), page
    win = harness.find_colour(harness.read_png(window_png), BOX)
    assert win is not None, "the box is not on the screen"
    # In the window the box sits below the menu bar, at the same size.
    assert (win[2] - win[0], win[3] - win[1]) == (199, 119), win
    assert win[0] == 40 and win[1] > 40, (win, frame)


def test_menus_keys_and_tray(s):
    h = s.start()
    h.js("""window.menu = []; wexmor.listen('menu', id => menu.push(id));
            const f = document.getElementById('field'); f.focus(); return true""")
    xid = str(h.op(op="window")["xid"])
    harness.xdotool("windowfocus", "--sync", xid)
    # Typing two words, then one Ctrl+Z undoes one step only.
    harness.xdotool("type", "--delay", "20", "hello")
    h.wait_js("return document.getElementById('field').value === 'hello'")
    h.js("document.getElementById('field').blur(); document.getElementById('field').focus(); return true")
    harness.xdotool("type", "--delay", "20", " world")
    h.wait_js("return document.getElementById('field').value === 'hello world'")
    harness.xdotool("key", "ctrl+z")
    h.wait_js("return document.getElementById('field').value !== 'hello world'")
    time.sleep(0.3)
    assert h.js("return document.getElementById('field').value") == "hello"
    # Select All then Copy from the Edit menu put the field's text on the clipboard.
    h.op(op="menu", id="system.select_all")
    h.op(op="menu", id="system.copy")
    end = time.time() + 5
    while h.op(op="clipboard") != "hello" and time.time() < end:
        time.sleep(0.1)
    assert h.op(op="clipboard") == "hello"
    # Ctrl+Q is one "quit".
    harness.xdotool("key", "ctrl+q")
    h.wait_js("return menu.length >= 1")
    time.sleep(0.3)
    assert h.js("return menu") == ["quit"]
    # The indicator and its items.
    tray = h.op(op="tray")
    assert (tray["id"], tray["title"]) == ("main", "Wexmor"), tray
    assert tray["icon"].endswith("/org.wexmor.webviewtest-tray.png"), tray
    h.op(op="menu", id="tray.show")
    h.op(op="menu", id="tray.quit")
    h.wait_js("return menu.length === 3")
    assert h.js("return menu") == ["quit", "show", "quit"]


def test_close_button_and_signals_ask_the_shell(s):
    h = s.start()
    h.js("window.closes = []; wexmor.listen('close-requested', p => closes.push(p)); return true")
    h.op(op="menu", id="system.close")
    h.wait_js("return closes.length === 1")
    os.kill(h.proc.pid, 15)
    h.wait_js("return closes.length === 2")
    assert h.js("return closes") == [False, True]
    assert h.op(op="window")["visible"] is True and h.proc.poll() is None


if __name__ == "__main__":
    harness.main([test_screenshots_show_the_page, test_menus_keys_and_tray,
                  test_close_button_and_signals_ask_the_shell])
