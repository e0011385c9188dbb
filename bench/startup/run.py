"""Start-up time and memory of the whole application against a bare WebKitGTK program that
shows the same views (bench/startup/bare_tabs.cpp), on a private virtual X server.

Two scenes, each measured --runs times per side, the sides alternating, after one warm-up run
of each:
  first     a new user: the shell downloads the three sample apps from a loopback publisher
            and opens one tab; the bare program opens the same page with a bar view and one
            more view (the shell's splash) — 3 views.
  restored  the shell restores one window of three tabs (the middle one active) from its
            saved layout with the archives already cached; the bare program opens a bar view
            and the same three pages — 4 views.
Time is exec -> the active tab's page reports its "load" event to the publisher (a beacon
script added to the sample site's page, the same page for both sides). Memory is the PSS of
the whole process tree (the program and every web process it started) 3 s after that.
Prints every sample, the medians and the ratios.

  taskset -c 0-3 python3 bench/startup/run.py [--build build/default] [--runs 5]
      [--scene first|restored] [--log-dir DIR]
"""
import argparse
import glob
import json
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
SITE = "vesk-lantor-site"

beacons = []  # (ns since the epoch, query) of every beacon request
beacons_cond = threading.Condition()


class BeaconHandler(publisher.Handler):
    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path == "/__beacon":
            with beacons_cond:
                beacons.append((time.time_ns(), parsed.query))
                beacons_cond.notify_all()
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            return
        super().do_GET()

    def log_message(self, fmt, *args):
        pass


def serve(directory, port):
    handler = lambda *a, **kw: BeaconHandler(*a, directory=directory, **kw)  # noqa: E731
    import http.server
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


def make_fixtures(out, port):
    """The sample apps with a beacon in the site's page: the shell gets them as archives, the
    bare program reads the same site from out/bare/."""
    fixtures = os.path.join(out, "fixtures")
    shutil.copytree(os.path.join(ROOT, "fixtures"), fixtures)
    index = os.path.join(fixtures, SITE, "index.html")
    with open(index) as f:
        page = f.read()
    beacon = ("<script>addEventListener('load', () => { fetch('http://127.0.0.1:%d/__beacon?' + "
              "(location.search.slice(1) || 'tab'), {mode: 'no-cors'}); });</script>" % port)
    with open(index, "w") as f:
        f.write(page.replace("</head>", beacon + "\n</head>"))
    publisher.publish(fixtures, out, "http://127.0.0.1:%d" % port)
    shutil.copytree(os.path.join(fixtures, SITE), os.path.join(out, "bare", SITE))


def tree_pss_kib(root_pid):
    """PSS of root_pid and all its descendants, from /proc/<pid>/smaps_rollup."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    total, stack, count = 0, [root_pid], 0
    while stack:
        pid = stack.pop()
        stack.extend(children.get(pid, []))
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        count += 1
        except OSError:
            pass
    return total, count


def wait_beacon(since_index, query, timeout=60):
    deadline = time.time() + timeout
    with beacons_cond:
        while True:
            for t, q in beacons[since_index:]:
                if q == query:
                    return t
            left = deadline - time.time()
            if left <= 0:
                return None
            beacons_cond.wait(left)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


log_dir = None  # --log-dir: each run's standard error is kept there
log_count = 0


def run_once(argv, env, active_query):
    """Starts argv, waits for the active page's beacon; returns (ms, PSS MiB, processes)."""
    global log_count
    with beacons_cond:
        start_index = len(beacons)
    stderr = subprocess.DEVNULL
    if log_dir:
        log_count += 1
        stderr = open(os.path.join(log_dir, "%02d-%s.log" % (log_count, os.path.basename(argv[0]))), "w")
    start = time.time_ns()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=stderr)
    if log_dir:
        stderr.write("exec at %.6f\n" % (start / 1e9))
        stderr.flush()
    try:
        seen = wait_beacon(start_index, active_query)
        if seen is None:
            raise RuntimeError("no load beacon from %s within 60 s" % argv[0])
        if log_dir:
            stderr.write("beacon at %.6f\n" % (seen / 1e9))
        time.sleep(3)
        pss, processes = tree_pss_kib(proc.pid)
        return (seen - start) / 1e6, pss / 1024, processes
    finally:
        stop(proc)
        if log_dir:
            stderr.close()
            for found in sorted(glob.glob(os.path.join(env["HOME"], "**", "app.log"), recursive=True)):
                shutil.copy(found, os.path.join(log_dir, "%02d-app.log" % log_count))


def shell_env(base_env, home, proxy):
    env = dict(base_env)
    env.update({
        "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_STATE_HOME": os.path.join(home, "state"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "http_proxy": proxy, "https_proxy": proxy, "HTTP_PROXY": proxy, "HTTPS_PROXY": proxy,
        "no_proxy": "localhost,127.0.0.1", "NO_PROXY": "localhost,127.0.0.1",
    })
    return env


def restored_layout(path):
    tabs = [{"id": "tab-%d" % i, "url": "http://localhost/%s/?tab%d" % (SITE, i)} for i in (1, 2, 3)]
    doc = {"windows": [{"id": "bench-window", "active_tab_id": "tab-2", "width": 1200, "height": 800,
                        "x": 20, "y": 20, "maximized": False, "visible": True, "fullscreen": False,
                        "tabs": tabs}],
           "recent_closed": [], "last_saved": int(time.time())}
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(doc, f)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scene", choices=["first", "restored"], action="append",
                        help="run only this scene (may be given twice; default: both)")
    parser.add_argument("--log-dir", help="keep the standard error of every run here")
    args = parser.parse_args()
    global log_dir
    log_dir = args.log_dir
    if log_dir:
        os.makedirs(log_dir, exist_ok=True)
    shell = os.path.join(args.build, "src", "app", "vesk-zarn")
    bare = os.path.join(args.build, "bench", "startup", "startup_bare_tabs")
    for p in (shell, bare):
        if not os.access(p, os.X_OK):
            sys.exit("build the default preset first: missing " + p)

    work = tempfile.mkdtemp(prefix="vz-startup-")
    xvfb, display = start_xvfb()
    try:
        port = free_port()
        out = os.path.join(work, "publisher")
        make_fixtures(out, port)
        threading.Thread(target=serve, args=(out, port), daemon=True).start()
        base = dict(os.environ)
        base.update({"DISPLAY": display, "NO_AT_BRIDGE": "1"})
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            base.pop(k, None)
        proxy = "http://127.0.0.1:%d" % port
        bare_home = os.path.join(work, "bare-home")
        bare_env = shell_env(base, bare_home, proxy)
        site = "http://127.0.0.1:%d/bare/%s/" % (port, SITE)

        # The restored scene's home: archives cached by one first start, then the layout.
        cached_home = os.path.join(work, "cached-home")
        run_once([shell], shell_env(base, cached_home, proxy), "tab")
        layout = os.path.join(cached_home, "config", IDENTIFIER, "window-state.json")

        def shell_first():
            home = tempfile.mkdtemp(dir=work)
            return run_once([shell], shell_env(base, home, proxy), "tab")

        def shell_restored():
            restored_layout(layout)
            return run_once([shell], shell_env(base, cached_home, proxy), "tab2")

        def bare_first():
            return run_once([bare, site + "?bar", site + "?splash", site], bare_env, "tab")

        def bare_restored():
            return run_once([bare, site + "?bar"] + [site + "?tab%d" % i for i in (1, 2, 3)],
                            bare_env, "tab2")

        scenes = [("first", shell_first, bare_first), ("restored", shell_restored, bare_restored)]
        scenes = [s for s in scenes if not args.scene or s[0] in args.scene]
        print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
        for name, ours, theirs in scenes:
            ours(), theirs()  # warm-up (page cache, fonts, shader caches)
            samples = {"shell": [], "bare": []}
            for _ in range(args.runs):
                samples["shell"].append(ours())
                samples["bare"].append(theirs())
            print("== %s" % name)
            for side in ("shell", "bare"):
                print("  %-5s ms: %s" % (side, " ".join("%.0f" % s[0] for s in samples[side])))
                print("  %-5s PSS MiB: %s (processes: %s)" % (
                    side, " ".join("%.0f" % s[1] for s in samples[side]),
                    " ".join(str(s[2]) for s in samples[side])))
            med = {side: (statistics.median(s[0] for s in samples[side]),
                          statistics.median(s[1] for s in samples[side])) for side in samples}
            print("  median time: shell %.0f ms, bare %.0f ms, ratio %.2f" % (
                med["shell"][0], med["bare"][0], med["shell"][0] / med["bare"][0]))
            print("  median PSS:  shell %.0f MiB, bare %.0f MiB, ratio %.2f" % (
                med["shell"][1], med["bare"][1], med["shell"][1] / med["bare"][1]))
        print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
