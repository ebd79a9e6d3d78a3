"""Events and byte channels from native threads to the page."""
import harness


def test_events_from_four_threads(s):
    h = s.start()
    h.js("""window.got = []; wexmor.listen('engine', p => got.push(p));
            window.links = []; wexmor.listen('deep-link', p => links.push(p));
            window.closes = []; wexmor.listen('close-requested', p => closes.push(p));
            await wexmor.invoke('emit_events', {threads: 4, each: 2500}); return true""")
    h.wait_js("return got.length >= 10000", timeout=30)
    check = h.js("""const next = [0, 0, 0, 0]; let bad = 0;
                    for (const {t, i} of got) { if (i !== next[t]) bad++; next[t] = i + 1; }
                    return {n: got.length, bad, next}""")
    assert check == {"n": 10000, "bad": 0, "next": [2500] * 4}, check
    h.invoke("emit", {"event": "deep-link", "payload": "wexmor-live://x"})
    h.invoke("emit", {"event": "close-requested", "payload": True})
    h.wait_js("return links.length === 1 && closes.length === 1")
    assert h.js("return [links[0], closes[0]]") == ["wexmor-live://x", True]


def test_channel_order_and_bytes(s):
    h = s.start()
    # 10,000 messages of 1,133 bytes: byte 0 the thread, bytes 1-3 the index, the rest
    # (i + j + t) mod 256.
    r = h.js("""const msgs = [];
                const ch = new wexmor.Channel(m => msgs.push(m));
                await wexmor.invoke('flood', {ch, count: 10000, size: 1133});
                while (msgs.length < 10000) await new Promise(ok => setTimeout(ok, 20));
                let bad = 0;
                msgs.forEach((m, i) => {
                  if (m.length !== 1133 || (m[1] << 16 | m[2] << 8 | m[3]) !== i) { bad++; return; }
                  for (let j = 4; j < 1133; j++) if (m[j] !== ((i + j) & 255)) { bad++; return; }
                });
                return {n: msgs.length, bad}""", timeout=40)
    assert r == {"n": 10000, "bad": 0}, r
    sizes = h.js("""const got = [];
                    const ch = new wexmor.Channel(m => got.push(m.length));
                    await wexmor.invoke('flood', {ch, count: 1, size: 0});
                    await wexmor.invoke('flood', {ch, count: 1, size: 65535});
                    while (got.length < 2) await new Promise(ok => setTimeout(ok, 20));
                    return got""")
    assert sorted(sizes) == [0, 65535], sizes


def test_channel_after_reload(s):
    h = s.start()
    assert h.js("return await wexmor.invoke('keep_channel', {ch: new wexmor.Channel(() => {})})")
    assert h.invoke("send_kept") is True
    h.js("window.oldPage = true; location.reload(); return true")
    h.wait_js("return !!window.testState && !window.oldPage")
    assert h.invoke("send_kept") is False


def test_eight_threads_emit_and_send(s):
    h = s.start()
    r = h.js("""let n = 0, e = 0;
                wexmor.listen('engine', () => e++);
                const ch = new wexmor.Channel(() => n++);
                await wexmor.invoke('flood', {ch, threads: 8, count: 1000, size: 200});
                await wexmor.invoke('emit_events', {threads: 8, each: 1000});
                while (n < 8000 || e < 8000) await new Promise(ok => setTimeout(ok, 20));
                return [n, e]""", timeout=40)
    assert r == [8000, 8000], r


if __name__ == "__main__":
    harness.main([test_events_from_four_threads, test_channel_order_and_bytes,
                  test_channel_after_reload, test_eight_threads_emit_and_send])
