"""End-to-end: the real binary under a virtual X server against the sample web apps served
by a loopback publisher. Checks the start-up log line, "window-state.json" (written once the
layout has been quiet for 5 seconds) and a screenshot that shows the site's page. Exits 77
(skipped) only when Xvfb or the screenshot tool is missing.

The binary fetches its compiled-in init configuration URL; the publisher is set as its HTTP
and HTTPS proxy (with loopback exempt), so that request reaches the publisher and nothing
leaves the machine.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import publisher  # noqa: E402

IDENTIFIER = "com.tessmark.fenlo.vesk.zarn"
SITE_BACKGROUND = "F4F1EA"  # fixtures/vesk-lantor-site/site.css


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x900x24",
                             "-nolisten", "tcp"], pass_fds=[write_fd], stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    deadline = time.time() + 15
    while time.time() < deadline:
        c = os.read(read_fd, 1)
        if not c or c == b"\n":
            break
        number += c
    os.close(read_fd)
    if not number:
        proc.kill()
        fail("Xvfb did not report a display")
    return proc, ":" + number.decode()


def wait_for(pred, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.2)
    return pred()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--artifacts", default=os.getcwd())
    args = parser.parse_args()

    for tool in ("Xvfb", "import", "convert", "zip"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            sys.exit(77)

    work = tempfile.mkdtemp(prefix="vz-e2e-")
    xvfb, display = start_xvfb()
    app = None
    try:
        port = free_port()
        out = os.path.join(work, "publisher")
        publisher.publish(args.fixtures, out, "http://127.0.0.1:%d" % port)
        threading.Thread(target=publisher.serve, args=(out, port), daemon=True).start()

        proxy = "http://127.0.0.1:%d" % port
        env = dict(os.environ)
        env.update({
            "DISPLAY": display, "HOME": work, "NO_AT_BRIDGE": "1",
            "XDG_CONFIG_HOME": os.path.join(work, "config"), "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_STATE_HOME": os.path.join(work, "state"), "XDG_CACHE_HOME": os.path.join(work, "cache"),
            "http_proxy": proxy, "https_proxy": proxy, "HTTP_PROXY": proxy, "HTTPS_PROXY": proxy,
            "no_proxy": "localhost,127.0.0.1", "NO_PROXY": "localhost,127.0.0.1",
        })
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        log_out = open(os.path.join(work, "stdout.log"), "w")
        app = subprocess.Popen([args.binary], env=env, stdout=log_out, stderr=subprocess.STDOUT)

        state_file = os.path.join(work, "config", IDENTIFIER, "window-state.json")
        if not wait_for(lambda: os.path.exists(state_file) or app.poll() is not None, 90):
            fail("no window-state.json after 90 s")
        if app.poll() is not None:
            fail("the application ended early with code %d" % app.returncode)
        with open(state_file) as f:
            state = json.load(f)
        windows = state.get("windows", [])
        if len(windows) != 1 or windows[0]["tabs"][0]["url"] != "http://localhost/vesk-lantor-site/":
            fail("unexpected layout: " + json.dumps(state))

        log_file = os.path.join(work, "state", IDENTIFIER, "logs", "app.log")
        with open(log_file) as f:
            log = f.read()
        if "[vesk_zarn][INFO] Application started - version: 0.84.0" not in log:
            fail("no start-up line in app.log")

        # The site's page has painted when its background colour covers the screen's middle.
        shot = os.path.join(args.artifacts, "e2e-screenshot.png")

        def painted():
            subprocess.run(["import", "-display", display, "-window", "root", shot], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            histogram = subprocess.run(["convert", shot, "-format", "%c", "histogram:info:-"],
                                       check=True, capture_output=True, text=True).stdout
            return SITE_BACKGROUND in histogram.upper()

        if not wait_for(painted, 30):
            fail("the site's page never showed on the screen (see %s)" % shot)
        print("screenshot: " + shot)
        print("1 passed, 0 failed")
    finally:
        if app and app.poll() is None:
            app.send_signal(signal.SIGTERM)
            try:
                app.wait(10)
            except subprocess.TimeoutExpired:
                app.kill()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
