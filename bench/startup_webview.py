"""Start-up benchmark: from process start to the page's DOMContentLoaded, under Xvfb.

Runs, alternately, the platform configured as the wexmor program configures it over the
application's front-end (frontend_host: embedded brotli assets, page policy with hashes
and nonces, the interface script) and a bare WebKitGTK window loading the same page from
a plain custom scheme (bare_webview), ten starts each, and prints both medians. Each
start is a fresh process; the page's own DOMContentLoaded time (performance.timeOrigin
plus the navigation entry) is compared with the wall clock just before the process was
started. With --wexmor (the program from a build with -DWXR_TEST_HOOKS=ON) the real
program is timed as well. Not run by CTest:

  python3 bench/startup_webview.py --build build [--runs 10] [--wexmor build-hooks/desktop/wexmor]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../desktop/platform/tests"))
import harness  # noqa: E402

DCL = ("performance.timeOrigin + "
       "performance.getEntriesByType('navigation')[0].domContentLoadedEventStart")


def time_host(session, exe, n):
    """One start of the configured platform: seconds to DOMContentLoaded."""
    sock_path = os.path.join(session.sock_dir, "bench.sock")
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    env = dict(session.env, WXR_TEST_SOCKET=sock_path)
    with open(os.path.join(session.work, f"host{n}.log"), "w") as log:
        t0 = time.time()
        p = subprocess.Popen([exe], env=env, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True)
        try:
            end = time.time() + 30
            s = None
            while time.time() < end:
                try:
                    s = socket.socket(socket.AF_UNIX)
                    s.connect(sock_path)
                    break
                except OSError:
                    s.close()
                    s = None
                    time.sleep(0.01)
            if s is None:
                raise RuntimeError("host endpoint never came up")
            f = s.makefile("rwb")
            body = (f"if (!location.href.startsWith('app:') || document.readyState === 'loading')"
                    f" return null; return {DCL}")
            while time.time() < end:
                f.write((json.dumps({"op": "eval", "js": body}) + "\n").encode())
                f.flush()
                answer = json.loads(f.readline())
                if answer.get("ok"):
                    s.close()
                    return answer["ok"] / 1000 - t0
                time.sleep(0.01)
            raise RuntimeError("the page never reached DOMContentLoaded")
        finally:
            p.kill()
            p.wait()


def time_bare(session, exe, folder):
    t0 = time.time()
    out = subprocess.run([exe, folder], env=session.env, capture_output=True, text=True,
                         timeout=30).stdout
    return float(out.strip().splitlines()[-1]) / 1000 - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--wexmor", default="")
    opts = ap.parse_args()
    if os.environ.get("WXR_IN_TEST_BUS") != "1":
        env = dict(os.environ, WXR_IN_TEST_BUS="1")
        sys.exit(subprocess.call(["dbus-run-session", "--", sys.executable, *sys.argv], env=env))
    build = os.path.abspath(opts.build)
    host = os.path.join(build, "bench/frontend_host")
    bare = os.path.join(build, "bench/bare_webview")
    folder = os.path.join(HERE, "../frontend")
    work = os.path.join(build, "bench/startup_webview")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    xvfb = harness.start_xvfb()
    session = harness.Session(host, work)
    try:
        hosted, bared, real = [], [], []
        runs = [lambda n: hosted.append(time_host(session, host, n)),
                lambda n: bared.append(time_bare(session, bare, folder))]
        if opts.wexmor:
            runs.append(lambda n: real.append(time_host(session, os.path.abspath(opts.wexmor), n)))
        for n in range(opts.runs):
            # Each round in a different order: no kind always starts right after another.
            for k in range(len(runs)):
                runs[(n + k) % len(runs)](n)
        ms = lambda xs: statistics.median(xs) * 1000  # noqa: E731
        print(f"start to DOMContentLoaded, median of {opts.runs}:")
        print(f"  wexmor platform (configured, front-end)  {ms(hosted):7.1f} ms"
              f"  (min {min(hosted) * 1000:.1f}, max {max(hosted) * 1000:.1f})")
        if real:
            print(f"  wexmor program (test-hook build)          {ms(real):7.1f} ms"
                  f"  (min {min(real) * 1000:.1f}, max {max(real) * 1000:.1f})")
        print(f"  bare WebKitGTK window, same page          {ms(bared):7.1f} ms"
              f"  (min {min(bared) * 1000:.1f}, max {max(bared) * 1000:.1f})")
    finally:
        session.close()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
