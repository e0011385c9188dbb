"""How long quitting takes while a request to a server is pending: the shell restores one
window (the sample apps cached by a first start) while its periodic check's request for the
init configuration is held by the publisher for --hold seconds; once the window is on screen
and the request is held, the shell gets SIGTERM. Measured from the signal: until no window of
the shell is viewable any more, and until the process has ended. Each run also checks that the
shell exited with 0 and saved its layout after the signal.

Two builds are compared (say this branch and main), alternating, after one warm-up run each:

  taskset -c 2-3 python3 bench/quit/run.py --build build/default --other /path/to/other/build \
      [--runs 5] [--hold 20]
"""
import argparse
import http.server
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import publisher  # noqa: E402

IDENTIFIER = "com.tessmark.fenlo.vesk.zarn"
held = {"seconds": 0.0, "asked": threading.Event()}


class HoldingHandler(publisher.Handler):
    def do_GET(self):
        if urllib.parse.urlsplit(self.path).path == "/init.json" and held["seconds"] > 0:
            held["asked"].set()
            time.sleep(held["seconds"])
        super().do_GET()

    def log_message(self, fmt, *args):
        pass


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a shell that hung up on a held answer


def serve(directory, port):
    handler = lambda *a, **kw: HoldingHandler(*a, directory=directory, **kw)  # noqa: E731
    QuietServer(("127.0.0.1", port), handler).serve_forever()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=[write_fd], stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while True:
        c = os.read(read_fd, 1)
        if not c or c == b"\n":
            break
        number += c
    os.close(read_fd)
    return proc, ":" + number.decode()


def shell_windows_viewable(env):
    """Whether any top-level window of the shell (class "vesk-zarn") is viewable."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True,
                          text=True).stdout
    for line in tree.splitlines():
        if '("vesk-zarn"' not in line:
            continue
        window = line.split()[0]
        info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True,
                              text=True).stdout
        if "Map State: IsViewable" in info:
            return True
    return False


def shell_env(base, home, proxy):
    env = dict(base)
    env.update({
        "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_STATE_HOME": os.path.join(home, "state"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "http_proxy": proxy, "https_proxy": proxy, "HTTP_PROXY": proxy, "HTTPS_PROXY": proxy,
        "no_proxy": "localhost,127.0.0.1", "NO_PROXY": "localhost,127.0.0.1",
    })
    return env


def wait_for(done, limit, step=0.005):
    deadline = time.time() + limit
    while time.time() < deadline:
        if done():
            return True
        time.sleep(step)
    return done()


def prepare_home(shell, env):
    """A first start that caches the sample apps and saves the default window."""
    state = os.path.join(env["XDG_CONFIG_HOME"], IDENTIFIER)
    proc = subprocess.Popen([shell], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The layout's first (debounced) save: the window is registered by then.
    ok = wait_for(lambda: os.path.exists(os.path.join(state, "window-state.json"))
                  and shell_windows_viewable(env), 60, 0.1)
    proc.send_signal(signal.SIGTERM)
    proc.wait(60)
    if not ok or not os.path.exists(os.path.join(state, "window-state.json")):
        sys.exit("%s: the first start did not cache the apps and save its window" % shell)


def run_once(shell, env, hold):
    """One quit while the init configuration request is held; returns (hidden ms, exit ms)."""
    layout = os.path.join(env["XDG_CONFIG_HOME"], IDENTIFIER, "window-state.json")
    held["asked"].clear()
    held["seconds"] = hold
    saved_before = os.stat(layout).st_mtime_ns
    proc = subprocess.Popen([shell], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # On screen, registered (the layout's debounced save after the window was added has
        # happened) and the request held.
        if not wait_for(lambda: held["asked"].is_set() and shell_windows_viewable(env)
                        and os.stat(layout).st_mtime_ns > saved_before, 60, 0.05):
            raise RuntimeError("%s: no window on screen with the request held" % shell)
        saved_before = os.stat(layout).st_mtime_ns
        start = time.time()
        proc.send_signal(signal.SIGTERM)
        hidden = None
        while proc.poll() is None:
            if hidden is None and not shell_windows_viewable(env):
                hidden = time.time() - start
            time.sleep(0.005)
        ended = time.time() - start
        if hidden is None:
            hidden = ended
        if proc.returncode != 0:
            raise RuntimeError("%s exited with %d" % (shell, proc.returncode))
        if os.stat(layout).st_mtime_ns <= saved_before:
            raise RuntimeError("%s did not save its layout at the signal" % shell)
        return hidden * 1000, ended * 1000
    finally:
        held["seconds"] = 0
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--other", required=True, help="the build to compare with")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--hold", type=float, default=20.0)
    args = parser.parse_args()
    sides = {"this": os.path.join(args.build, "src", "app", "vesk-zarn"),
             "other": os.path.join(args.other, "src", "app", "vesk-zarn")}
    for path in sides.values():
        if not os.access(path, os.X_OK):
            sys.exit("missing " + path)

    work = tempfile.mkdtemp(prefix="vz-quit-")
    xvfb, display = start_xvfb()
    try:
        port = free_port()
        out = os.path.join(work, "publisher")
        publisher.publish(os.path.join(ROOT, "fixtures"), out, "http://127.0.0.1:%d" % port)
        threading.Thread(target=serve, args=(out, port), daemon=True).start()
        base = dict(os.environ)
        base.update({"DISPLAY": display, "NO_AT_BRIDGE": "1"})
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            base.pop(k, None)
        proxy = "http://127.0.0.1:%d" % port
        envs = {}
        for side, shell in sides.items():
            envs[side] = shell_env(base, os.path.join(work, side + "-home"), proxy)
            prepare_home(shell, envs[side])

        print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
        samples = {side: [] for side in sides}
        order = list(sides)
        for side in order:  # warm-up
            run_once(sides[side], envs[side], args.hold)
        for n in range(args.runs):
            for side in (order if n % 2 == 0 else order[::-1]):
                samples[side].append(run_once(sides[side], envs[side], args.hold))
        for side in order:
            hidden = [s[0] for s in samples[side]]
            ended = [s[1] for s in samples[side]]
            print("%-5s window gone ms: %s (median %.0f)" % (
                side, " ".join("%.0f" % v for v in hidden), statistics.median(hidden)))
            print("%-5s process end ms: %s (median %.0f)" % (
                side, " ".join("%.0f" % v for v in ended), statistics.median(ended)))
        print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
