"""Window, page load, commands, navigation pinning."""
import json
import os

import harness


def test_window_and_page(s):
    h = s.start()
    w = h.op(op="window")
    assert w["title"] == "Wexmor" and w["windows"] == 1, w
    assert h.js("return testState.module") is True          # .mjs served as text/javascript
    assert h.js("return !!crypto.subtle && isSecureContext") is True


def test_commands(s):
    h = s.start()
    assert h.invoke("echo", {"a": [1, "x"]}) == {"a": [1, "x"]}
    assert h.invoke("async_echo", {"ms": 100}) == {"ms": 100}
    raw = h.js("""return await wexmor.invoke('raw_echo', new Uint8Array([9, 8, 7]),
                                           {headers: {'X-Name': 'a%20b', 'x-id': '+7'}})""")
    assert raw == {"len": 3, "first": 9, "headers": {"x-name": "a%20b", "x-id": "+7"}}, raw
    assert h.js("return Array.from(await wexmor.invoke('bytes256'))") == list(range(256))
    # Empty and large raw bodies come back byte-exact.
    assert h.js("""const b = new Uint8Array(65535).map((_, i) => i * 7);
                   const r = await wexmor.invoke('raw_back', b, {});
                   return r.length === b.length && r.every((v, i) => v === b[i])""") is True
    assert h.js("return (await wexmor.invoke('raw_back', new Uint8Array(0), {})).length") == 0
    # Errors reject with the error value; a second answer is dropped.
    assert h.js("try { await wexmor.invoke('nope'); } catch (e) { return e; }") == \
        "unknown command: nope"
    assert h.js("try { await wexmor.invoke('plugin:dialog|open'); } catch (e) { return e; }") == \
        "command plugin:dialog|open not allowed"
    assert h.js("try { await wexmor.invoke('raw_echo', {}); } catch (e) { return e; }") == \
        "raw body expected"
    assert h.invoke("twice") == "first"
    assert h.js("""try { await wexmor.invoke('raw_echo', new Uint8Array(1), {headers: {a: 1}}); }
                   catch (e) { return e instanceof TypeError; }""") is True


def test_foreign_requests_refused(s):
    h = s.start()
    # Without the page interface's token the command channel answers nothing useful.
    status = h.js("""const r = await fetch('ipc://localhost/invoke/echo',
                                          {method: 'POST', body: '{}'});
                     return r.status""")
    assert status == 403, status
    # Navigation off the app's origin is refused; the page stays.
    h.js("location.href = 'https://example.invalid/'; return true")
    h.js("window.open('https://example.invalid/'); return true")
    assert h.js("return location.origin") == "app://localhost"
    assert h.op(op="window")["windows"] == 1


def test_assets_and_asset_frames(s):
    h = s.start()
    assert h.js("return (await fetch('app://localhost/missing.txt')).status") == 404
    assert h.js("return (await fetch('app://localhost/page.mjs')).headers.get('Content-Type')") \
        == "text/javascript"
    cache = os.path.join(s.env["XDG_CACHE_HOME"], "org.wexmor.webviewtest")
    os.makedirs(cache, exist_ok=True)
    evil = os.path.join(cache, "evil.html")
    with open(evil, "w") as f:
        f.write("<script>parent.postMessage('ran', '*');"
                "fetch('ipc://localhost/invoke/mark', {method: 'POST', body: '{}'});</script>")
    # The same picture inside and outside the cache folder: only the first is served.
    png = open(os.path.join(os.path.dirname(__file__), "assets", "dot.png"), "rb").read()
    inside, outside = os.path.join(cache, "in.png"), os.path.join(s.work, "out.png")
    for p in (inside, outside):
        open(p, "wb").write(png)
    got = h.js(f"""window.msgs = []; addEventListener('message', e => msgs.push(e.data));
                   const f = document.createElement('iframe');
                   f.src = 'asset://localhost' + {json.dumps(evil)};
                   await new Promise(ok => {{ f.onload = ok; document.body.appendChild(f); }});
                   await new Promise(ok => setTimeout(ok, 500));
                   const load = (p) => new Promise(ok => {{
                     const i = new Image(); i.onload = () => ok('loaded'); i.onerror = () => ok('refused');
                     i.src = 'asset://localhost' + p; }});
                   return [msgs, await wexmor.invoke('mark', {{read: true}}),
                           await load({json.dumps(inside)}), await load({json.dumps(outside)})]""")
    assert got == [[], 0, "loaded", "refused"], got
    # Pages carry the configured policy.
    policy = h.js("return (await fetch('app://localhost/index.html')).headers"
                  ".get('Content-Security-Policy')")
    assert policy and "default-src 'self'" in policy and "connect-src 'self' ipc:" in policy, policy


def test_reply_after_reload_is_dropped(s):
    h = s.start()
    h.js("wexmor.invoke('hold').then(v => window.late = v); return true")
    h.js("window.oldPage = true; location.reload(); return true")
    h.wait_js("return !!window.testState && !window.oldPage")
    h.invoke("release_held")
    assert h.invoke("echo", {"still": "fine"}) == {"still": "fine"}
    assert h.js("return window.late === undefined") is True


if __name__ == "__main__":
    harness.main([test_window_and_page, test_commands, test_foreign_requests_refused,
                  test_assets_and_asset_frames, test_reply_after_reload_is_dropped])
