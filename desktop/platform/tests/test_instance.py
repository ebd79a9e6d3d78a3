"""Single instance, deep links, restart."""
import time

import harness


def test_second_start_forwards_and_ends(s):
    long_link = "wexmor-live://" + "a" * (4095 - len("wexmor-live://"))
    h = s.start(["wexmor:first?x=%41"])
    # The first start's own arguments reach the page's "opened by" read and deep links.
    assert "wexmor:first?x=%41" in h.invoke("start_args")
    # Its deep link went out before the page existed and still reached the page's listener.
    assert h.wait_js("return testState.deepLinks.length > 0 && testState.deepLinks") == ["wexmor:first?x=%41"]
    # Events of a name nobody listens to yet wait for the first listener, in order,
    # ahead of those that come after it registered.
    h.invoke("emit", {"event": "later", "payload": 1})
    h.invoke("emit", {"event": "later", "payload": 2})
    time.sleep(0.3)  # delivered to the page before anyone listens
    h.js("window.later = []; wexmor.listen('later', p => later.push(p)); return true")
    h.invoke("emit", {"event": "later", "payload": 3})
    assert h.wait_js("return later.length === 3 && later") == [1, 2, 3]
    h.js("""window.seen = [];
            wexmor.listen('second-instance', p => seen.push(['second', p.args.slice(1)]));
            wexmor.listen('deep-link', p => seen.push(['link', p])); return true""")
    for args in (["wexmor-live://x"], ["--other", long_link, "https://not-ours"]):
        start = time.time()
        second = s.start(args, name="second", connect=False)
        assert second.proc.wait(timeout=5) == 0
        assert time.time() - start < 2, "second process took too long"
    got = h.wait_js("return seen.length === 4 && seen")
    assert got == [["second", ["wexmor-live://x"]], ["link", "wexmor-live://x"],
                   ["second", ["--other", long_link, "https://not-ours"]], ["link", long_link]]


def test_restart_becomes_primary_and_takes_lock(s):
    h = s.start(["--flag"])
    assert h.invoke("take_lock") is True
    old_pid = h.invoke("pid")
    h.js("setTimeout(() => wexmor.invoke('restart'), 200); return true")
    # The same process image is replaced: same pid, a fresh page, the lock free again.
    h.sock.close()
    h.sock = None
    h.buf = b""
    time.sleep(0.5)
    h.connect()
    assert h.invoke("pid") == old_pid
    assert h.invoke("start_args")[1:] == ["--flag"]
    assert h.invoke("take_lock") is True
    # It is the primary: a further start forwards to it.
    h.js("window.seen = []; wexmor.listen('second-instance', p => seen.push(p)); return true")
    second = s.start(["wexmor:again"], name="second", connect=False)
    assert second.proc.wait(timeout=5) == 0
    h.wait_js("return seen.length === 1")


if __name__ == "__main__":
    harness.main([test_second_start_forwards_and_ends, test_restart_becomes_primary_and_takes_lock])
