"""End-to-end: the real binary under a virtual X server against the sample web apps served
by a loopback publisher. Checks the start-up log line, "window-state.json" (written once the
layout has been quiet for 5 seconds) and a screenshot that shows the site's page. The site's
page is published with one addition: on its first load in a run it presses its own "add tab"
button, so a page command goes through the real bridge. The first run ends through the menu's
Quit action (activated over the session bus) and must save the layout with the added tab and
log no warning; a second run restores it, adds its own tab and ends by SIGTERM, which must
save the layout too. Exits 77 (skipped) only when a tool it needs is missing.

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
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x900x24", "-noreset",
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


def start_bus():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                             "--print-address=%d" % write_fd], pass_fds=[write_fd],
                            stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        address = f.readline().strip()
    if not address:
        proc.kill()
        fail("dbus-daemon did not report an address")
    return proc, address


# Appended to the site's script: press "add tab" once per run, on the site's home page.
ADD_TAB_ONCE = """
(function () {
  if (location.pathname.endsWith('notes.html') || sessionStorage.getItem('e2e-added')) return;
  sessionStorage.setItem('e2e-added', '1');
  document.getElementById('add-tab').click();
})();
"""


def read_state(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def tab_count(path):
    state = read_state(path)
    if not state or len(state.get("windows", [])) != 1:
        return 0
    return len(state["windows"][0]["tabs"])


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

    for tool in ("Xvfb", "import", "convert", "zip", "dbus-daemon", "gdbus"):
        if not shutil.which(tool):
            print("SKIP: %s is not installed" % tool)
            sys.exit(77)

    work = tempfile.mkdtemp(prefix="vz-e2e-")
    xvfb, display = start_xvfb()
    bus, bus_address = start_bus()
    app = None
    try:
        port = free_port()
        fixtures = os.path.join(work, "fixtures")
        shutil.copytree(args.fixtures, fixtures)
        with open(os.path.join(fixtures, "vesk-lantor-site", "site.js"), "a") as f:
            f.write(ADD_TAB_ONCE)
        out = os.path.join(work, "publisher")
        publisher.publish(fixtures, out, "http://127.0.0.1:%d" % port)
        threading.Thread(target=publisher.serve, args=(out, port), daemon=True).start()

        proxy = "http://127.0.0.1:%d" % port
        env = dict(os.environ)
        env.update({
            "DISPLAY": display, "HOME": work, "NO_AT_BRIDGE": "1",
            "XDG_CONFIG_HOME": os.path.join(work, "config"), "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_STATE_HOME": os.path.join(work, "state"), "XDG_CACHE_HOME": os.path.join(work, "cache"),
            "http_proxy": proxy, "https_proxy": proxy, "HTTP_PROXY": proxy, "HTTPS_PROXY": proxy,
            "no_proxy": "localhost,127.0.0.1", "NO_PROXY": "localhost,127.0.0.1",
            "DBUS_SESSION_BUS_ADDRESS": bus_address,
        })
        env.pop("WAYLAND_DISPLAY", None)
        state_file = os.path.join(work, "config", IDENTIFIER, "window-state.json")

        def launch(name):
            log_out = open(os.path.join(work, name + ".log"), "w")
            return subprocess.Popen([args.binary], env=env, stdout=log_out, stderr=subprocess.STDOUT)

        def output(name):
            with open(os.path.join(work, name + ".log")) as f:
                return f.read()

        # First run: the default window; its page adds a tab through the bridge.
        app = launch("first")
        if not wait_for(lambda: tab_count(state_file) == 2 or app.poll() is not None, 90):
            fail("the layout never showed the tab added by the page: %s" % read_state(state_file))
        if app.poll() is not None:
            fail("the application ended early with code %d" % app.returncode)
        windows = read_state(state_file)["windows"]
        tabs = windows[0]["tabs"]
        if tabs[0]["url"] != "http://localhost/vesk-lantor-site/" or \
                tabs[1]["url"] != "http://localhost/vesk-lantor-site/notes.html":
            fail("unexpected layout: " + json.dumps(windows))
        if windows[0]["active_tab_id"] != tabs[1]["id"]:
            fail("the added tab is not the active one: " + json.dumps(windows))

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

        # Quit from the menu: the menu's Quit action, activated over the session bus.
        os.remove(state_file)
        subprocess.run(["gdbus", "call", "--session", "--dest", IDENTIFIER,
                        "--object-path", "/" + IDENTIFIER.replace(".", "/"),
                        "--method", "org.gtk.Actions.Activate", "vz-quit", "[]", "{}"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        try:
            code = app.wait(30)
        except subprocess.TimeoutExpired:
            fail("the application did not end after Quit")
        if code != 0:
            fail("Quit ended the application with code %d" % code)
        if tab_count(state_file) != 2:
            fail("Quit did not save the layout: %s" % read_state(state_file))
        first = output("first")
        if "[window_manager_plugin][INFO] Application exit - saving all window states" not in first:
            fail("no exit line at Quit")
        # The first start warns that it found no saved layout; from Quit on, nothing warns.
        quitting = first[first.index("Application exit - saving all window states"):]
        warnings = [line for line in quitting.splitlines() if "][WARN] " in line]
        if warnings:
            fail("warnings at a clean quit:\n" + "\n".join(warnings))

        # Second run: the layout is restored, the page adds another tab, SIGTERM ends it.
        app = launch("second")
        if not wait_for(lambda: tab_count(state_file) == 3 or app.poll() is not None, 90):
            fail("the restored layout never showed a third tab: %s" % read_state(state_file))
        if app.poll() is not None:
            fail("the second run ended early with code %d" % app.returncode)
        os.remove(state_file)
        app.send_signal(signal.SIGTERM)
        try:
            code = app.wait(30)
        except subprocess.TimeoutExpired:
            fail("the application did not end at SIGTERM")
        if code != 0:
            fail("SIGTERM ended the application with code %d" % code)
        if tab_count(state_file) != 3:
            fail("SIGTERM did not save the layout: %s" % read_state(state_file))
        print("1 passed, 0 failed")
    finally:
        if app and app.poll() is None:
            app.kill()
            app.wait()
        bus.terminate()
        bus.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
