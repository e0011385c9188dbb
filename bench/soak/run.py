"""The soak: a busy page's long day in the real application, compressed. The shell runs under
a private virtual X server with openbox, its default tab showing fixtures/soak (seeded, one
round at most every second): each round adds a tab of the page, switches there and back,
sends it a page event and waits for its answer, records its URL, listens and stops
listening, makes and drops a menu and an image, fetches an asset and closes the tab; every
tenth round also opens a window and closes it. The added tab subscribes to the window's tab
events with a new channel, so a subscription begins and ends every round, while the page
keeps one all along. Meanwhile a client asks the local server for a small file every 50 ms.

Every --sample seconds it prints the rounds played, the shell process's RSS and PSS, the
median round time since the last sample, its descriptors and threads, the PSS of its web
processes, and failures so far. At the end: the growth of RSS and PSS per 1000 rounds after
the warm-up (least squares over the samples), the median round time of the first and last
quarter, and how many of the client's requests were answered.

  taskset -c 2-7 python3 bench/soak/run.py [--build build/default] [--minutes 20] [--seed N]
      [--sample 30] [--warm-up-minutes 2] [--no-window-manager] [--keep DIR]

The shell fetches its compiled-in init configuration through the publisher, set as its HTTP
proxy with loopback exempt (as the end-to-end test does); nothing leaves the machine.
"""
import argparse
import http.server
import json
import os
import random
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
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import publisher  # noqa: E402

IDENTIFIER = "com.tessmark.fenlo.vesk.zarn"
SITE = "vesk-lantor-site"

rounds = []  # (time, round, ms, failures, error) of every beacon
rounds_lock = threading.Lock()


class Handler(publisher.Handler):
    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path == "/__beacon":
            q = urllib.parse.parse_qs(parsed.query)
            with rounds_lock:
                rounds.append((time.time(), int(q["round"][0]), int(q["ms"][0]),
                               int(q["failures"][0]), q.get("error", [""])[0]))
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, fmt, *args):
        pass


def serve(directory, port):
    handler = lambda *a, **kw: Handler(*a, directory=directory, **kw)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.serve_forever()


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


def smaps(pid):
    """(RSS KiB, PSS KiB) of one process."""
    rss = pss = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


def children(pid):
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return out


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def web_process_pss(pid):
    total = count = 0
    for child in children(pid):
        if comm(child).startswith("WebKitWebProces"):
            try:
                total += smaps(child)[1]
                count += 1
            except OSError:
                pass
    return total, count


def slope_per_1000(points):
    """Least-squares slope of (round, value) points, per 1000 rounds."""
    n = len(points)
    if n < 2:
        return float("nan")
    sx = sum(x for x, _ in points)
    sy = sum(y for _, y in points)
    sxx = sum(x * x for x, _ in points)
    sxy = sum(x * y for x, y in points)
    den = n * sxx - sx * sx
    return float("nan") if den == 0 else 1000 * (n * sxy - sx * sy) / den


class Client(threading.Thread):
    """Asks the local server for a small file every 50 ms."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url = url
        self.ok = self.failed = 0
        self.stop = threading.Event()

    def run(self):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        while not self.stop.wait(0.05):
            try:
                with opener.open(self.url, timeout=10) as answer:
                    body = answer.read()
                    if answer.status == 200 and b"font" in body:
                        self.ok += 1
                    else:
                        self.failed += 1
            except Exception:  # noqa: BLE001 - every failure counts the same
                self.failed += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--sample", type=float, default=30, help="seconds between samples")
    parser.add_argument("--warm-up-minutes", type=float, default=2)
    parser.add_argument("--no-window-manager", action="store_true")
    parser.add_argument("--keep", help="copy the shell's home (state, log) here at the end")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1, 2 ** 31)
    shell = os.path.join(args.build, "src", "app", "vesk-zarn")
    if not os.access(shell, os.X_OK):
        sys.exit("build the default preset first: missing " + shell)

    print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print("seed %d, %g minutes, a sample every %g s" % (seed, args.minutes, args.sample))
    work = tempfile.mkdtemp(prefix="vz-soak-")
    xvfb, display = start_xvfb()
    wm = None
    proc = None
    client = None
    try:
        env = dict(os.environ)
        env.update({"DISPLAY": display, "NO_AT_BRIDGE": "1"})
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(k, None)
        if not args.no_window_manager and shutil.which("openbox"):
            wm = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

        port = free_port()
        fixtures = os.path.join(work, "fixtures")
        os.makedirs(fixtures)
        for app, source in ((SITE, "soak"), ("vesk-zarn-bezel", "vesk-zarn-bezel"),
                            ("vesk-zarn-menu", "vesk-zarn-menu")):
            shutil.copytree(os.path.join(ROOT, "fixtures", source), os.path.join(fixtures, app))
        index = os.path.join(fixtures, SITE, "index.html")
        with open(index) as f:
            page = f.read()
        config = {"seed": seed, "gated": False, "pause_ms": 1000,
                  "beacon": "http://127.0.0.1:%d/__beacon" % port}
        placeholder = "window.SOAK_CONFIG = {};"
        assert placeholder in page
        with open(index, "w") as f:
            f.write(page.replace(placeholder, "window.SOAK_CONFIG = %s;" % json.dumps(config)))
        out = os.path.join(work, "publisher")
        publisher.publish(fixtures, out, "http://127.0.0.1:%d" % port)
        threading.Thread(target=serve, args=(out, port), daemon=True).start()

        home = os.path.join(work, "home")
        proxy = "http://127.0.0.1:%d" % port
        env.update({
            "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "http_proxy": proxy, "https_proxy": proxy, "HTTP_PROXY": proxy, "HTTPS_PROXY": proxy,
            "no_proxy": "localhost,127.0.0.1", "NO_PROXY": "localhost,127.0.0.1",
        })
        proc = subprocess.Popen([shell], env=env, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(work, "shell.err"), "w"))

        # The local server's port, once the first start has recorded the archives.
        state = os.path.join(home, "config", IDENTIFIER, "app-state.json")
        deadline = time.time() + 120
        server_port = None
        while server_port is None and time.time() < deadline and proc.poll() is None:
            try:
                with open(state) as f:
                    server_port = json.load(f).get("httpPort") or None
            except (OSError, ValueError):
                time.sleep(0.2)
        if server_port is None:
            sys.exit("the shell recorded no local server port")
        client = Client("http://127.0.0.1:%d/%s/soak.css" % (server_port, SITE))
        client.start()

        start = time.time()
        header = ("%7s %7s %9s %9s %8s %5s %7s %12s %8s" %
                  ("time s", "rounds", "RSS MiB", "PSS MiB", "round ms", "fds", "threads",
                   "web PSS MiB", "failures"))
        print(header)
        samples = []  # (elapsed, rounds, rss, pss)
        seen = 0
        while time.time() - start < args.minutes * 60:
            time.sleep(max(0.0, start + (len(samples) + 1) * args.sample - time.time()))
            if proc.poll() is not None:
                sys.exit("the shell ended with %s" % proc.returncode)
            rss, pss = smaps(proc.pid)
            web_pss, web_count = web_process_pss(proc.pid)
            with rounds_lock:
                fresh = rounds[seen:]
                seen = len(rounds)
                played = rounds[-1][1] if rounds else 0
                failures = rounds[-1][3] if rounds else 0
            times = [r[2] for r in fresh]
            median = statistics.median(times) if times else float("nan")
            elapsed = time.time() - start
            samples.append((elapsed, played, rss, pss, median))
            print("%7.0f %7d %9.1f %9.1f %8.0f %5d %7d %8.1f (%d) %8d" % (
                elapsed, played, rss / 1024, pss / 1024, median,
                len(os.listdir("/proc/%d/fd" % proc.pid)), threads(proc.pid),
                web_pss / 1024, web_count, failures), flush=True)

        warm = [s for s in samples if s[0] >= args.warm_up_minutes * 60]
        print("after the warm-up (%d samples):" % len(warm))
        print("  RSS growth per 1000 rounds: %.1f MiB" %
              (slope_per_1000([(s[1], s[2]) for s in warm]) / 1024))
        print("  PSS growth per 1000 rounds: %.1f MiB" %
              (slope_per_1000([(s[1], s[3]) for s in warm]) / 1024))
        with rounds_lock:
            all_rounds = list(rounds)
        quarter = max(1, len(all_rounds) // 4)
        print("  median round time: first quarter %.0f ms, last quarter %.0f ms" % (
            statistics.median(r[2] for r in all_rounds[:quarter]),
            statistics.median(r[2] for r in all_rounds[-quarter:])))
        errors = sorted({r[4] for r in all_rounds if r[4]})
        print("  rounds %d, failed steps %d%s" % (
            all_rounds[-1][1], all_rounds[-1][3],
            (", errors: " + "; ".join(errors)) if errors else ""))
        client.stop.set()
        client.join()
        print("  local server requests: %d answered, %d failed" % (client.ok, client.failed))
    finally:
        if client:
            client.stop.set()
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if args.keep:
            shutil.copytree(work, args.keep, dirs_exist_ok=True)
        if wm:
            wm.terminate()
            wm.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
        print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
