#!/usr/bin/env python3
"""Runs the front-end's module test page in headless Chromium.

Serves the repository on a loopback port of its own, loads frontend-tests/index.html,
and reads the verdict the page writes into #result. Exit 0 pass, 1 fail, 77 skip
(no Chromium on this machine). Nothing leaves the machine: the browser runs with its
network services off and the page fetches only from the loopback server.
"""
import functools
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIMEOUT_S = 90
POLICY = ("default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
          "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'; object-src 'none'")


class Quiet(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".js": "text/javascript", ".svg": "image/svg+xml"}

    def end_headers(self):
        # The policy the application's pages run under, minus the shell's own origins:
        # a stray inline script, eval or outside fetch fails here as it would there.
        if self.path.split("?")[0].endswith((".html", "/")):
            self.send_header("Content-Security-Policy", POLICY)
        super().end_headers()

    def log_message(self, *args):
        pass


def browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def main():
    exe = browser()
    if not exe:
        print("SKIP: chromium is not installed (apt-get install chromium)")
        return 77
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=ROOT))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/frontend-tests/index.html"
    try:
        # Once in each colour scheme: the contrast and focus checks cover the dark theme too.
        codes = [run_page(exe, url, scheme, value) for scheme, value in (("light", 1), ("dark", 0))]
    finally:
        server.shutdown()
    return 1 if any(codes) else 0


def run_page(exe, url, scheme, value):
    profile = tempfile.mkdtemp(prefix="wxr-frontend-")
    try:
        out = subprocess.run(
            [exe, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--no-sandbox", "--disable-extensions",
             f"--user-data-dir={profile}", "--window-size=1200,800", "--virtual-time-budget=60000",
             f"--blink-settings=preferredColorScheme={value}", "--dump-dom", url],
            capture_output=True, text=True, timeout=TIMEOUT_S).stdout
    except subprocess.TimeoutExpired:
        print(f"FAIL: the test page did not finish within {TIMEOUT_S} s ({scheme})")
        return 1
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    for line in re.findall(r'<li class="(?:pass|fail|figure)">([^<]*)', out):
        print(f"[{scheme}] " + line.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&"))
    verdict = re.search(r'id="result" data-status="([a-z]+)">([^<]*)', out)
    if not verdict:
        print(f"FAIL: the test page gave no verdict ({scheme})")
        return 1
    print(f"[{scheme}] " + verdict.group(2))
    return 0 if verdict.group(1) == "pass" else 1


if __name__ == "__main__":
    sys.exit(main())
