#!/usr/bin/env python3
"""Runs the front-end's module test page in the platform's real web view.

The host (webview_host.cpp) serves the embedded front-end and the test page under the
application's page policy; the verdict is read from #result[data-status] through the
test endpoint. Xvfb, the private session bus and the skips come from the platform's
test harness. Exit 0 pass, 1 fail, 77 skip.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "desktop", "platform", "tests"))
import harness  # noqa: E402

PAGE_BUDGET_S = 60  # the page's own tests are bounded at 10 s each


def test_module_page_passes_in_the_web_view(s):
    h = s.start(connect=False).attach(20)
    status = h.wait_js("""const r = document.getElementById('result');
                          return r && r.dataset.status !== 'running' && r.dataset.status""",
                       timeout=PAGE_BUDGET_S)
    lines = h.js("return [...document.querySelectorAll('#log li')].map(li => li.textContent)")
    verdict = h.js("return document.getElementById('result').textContent")
    h.op(op="snapshot", what="page", path=os.path.join(s.work, "page.png"))
    for line in lines:
        print(line)
    print(verdict)
    assert lines, "the page ran no tests"
    assert status == "pass", f"the page says {status}: " + "; ".join(
        l for l in lines if l.startswith("FAIL"))


if __name__ == "__main__":
    harness.main([test_module_page_passes_in_the_web_view])
