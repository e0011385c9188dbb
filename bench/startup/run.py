"""Start-up time and memory of the whole application against a bare WebKitGTK program set up
like it (bench/startup/bare_tabs.cpp), on a private virtual X server.

The bare program has the shell's process model and hidden-tab policy: the same views (a bar
view and the tabs of each window), one web process per view, the active tab made first and
shown, the other tabs hidden, the same window sizes. Both sides get their pages from the
shell's own local server and the same archives (the bare program runs that server in its
own process), and every tab gets the shell's menu script. The first side alternates from
one run to the next, after one warm-up run of each.

Scenes:
  first    a new user: the shell downloads the three sample apps from a loopback publisher
           and opens one window with the default tab; the bare program opens that window.
  1x3      one window of three tabs restored (the middle one active), archives cached.
  1x10     one window of ten tabs restored (the fifth active).
  3x3      three windows of three tabs restored (the middle ones active).
  Any other "<windows>x<tabs>" may be asked for (1x1 and 2x1 give the cost of a window).
Time is exec -> the "load" event of the last active tab (one per window), as the page reports
it to the publisher (a beacon script in the sample site's page, the same page for both sides).
Memory is the PSS of the whole process tree (the program and every process it started) 3 s
after that. Each run also checks that every tab and bar of the scene loaded (each page's
beacon names it) and counts the web processes of the tree.

  taskset -c 2-7 python3 bench/startup/run.py [--build build/default] [--shell PATH] [--runs 5]
      [--scene first|<windows>x<tabs>]... [--cpus 2-5] [--xvfb-cpus 6-7] [--share-app]
      [--log-dir DIR]
--cpus pins both programs (and what they start) to those CPUs, --xvfb-cpus the X server;
this script's own threads (the publisher) keep the script's affinity. --share-app runs both
sides with views of one app sharing a web process instead (the bare program's alternative
model; the shell has no such mode, so the shell's side is left out).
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
BAR = "vesk-zarn-bezel"
MENU = "vesk-zarn-menu"
# The shell's window size at a first start, and the size of the restored windows.
FIRST_SIZE = (1280, 720)
RESTORED_SIZE = (1200, 800)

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


def pinned(argv, cpus):
    return ["taskset", "-c", cpus] + argv if cpus else argv


def start_xvfb(cpus):
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(pinned(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                    "1920x1200x24", "-nolisten", "tcp"], cpus),
                            pass_fds=[write_fd], stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while True:
        c = os.read(read_fd, 1)
        if not c or c == b"\n":
            break
        number += c
    os.close(read_fd)
    return proc, ":" + number.decode()


def add_beacon(path, port, name):
    """Adds a script to the page that reports its load event to the publisher, named by
    `name` (a JavaScript expression)."""
    with open(path) as f:
        page = f.read()
    beacon = ("<script>addEventListener('load', () => { fetch('http://127.0.0.1:%d/__beacon?' + "
              "%s, {mode: 'no-cors'}); });</script>" % (port, name))
    with open(path, "w") as f:
        f.write(page.replace("</head>", beacon + "\n</head>"))


def make_fixtures(out, port):
    """The sample apps with beacons in the site's and the bar's pages, published as archives
    in `out` (<app>/<version>.zip, with init.json), which the shell downloads and the bare
    program mounts."""
    fixtures = os.path.join(out, "fixtures")
    shutil.copytree(os.path.join(ROOT, "fixtures"), fixtures)
    add_beacon(os.path.join(fixtures, SITE, "index.html"), port, "(location.search.slice(1) || 'tab')")
    add_beacon(os.path.join(fixtures, BAR, "index.html"), port, "'bar'")
    publisher.publish(fixtures, out, "http://127.0.0.1:%d" % port)


def process_tree(root_pid):
    """Pids of root_pid and all its descendants."""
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
    out, stack = [], [root_pid]
    while stack:
        pid = stack.pop()
        out.append(pid)
        stack.extend(children.get(pid, []))
    return out


def tree_figures(root_pid):
    """(PSS KiB of the tree, its web processes, PSS KiB by kind of process), from
    /proc/<pid>/smaps_rollup and comm."""
    total, web, kinds = 0, 0, {}
    for pid in process_tree(root_pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
            with open("/proc/%d/smaps_rollup" % pid) as f:
                pss = sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            continue
        kind = "program" if pid == root_pid else comm
        web += comm == "WebKitWebProces"
        total += pss
        kinds[kind] = kinds.get(kind, 0) + pss
    return total, web, kinds


def wait_beacons(since_index, queries, timeout=60):
    """Waits until each query of `queries` (a list, repeats counted) has a beacon; returns the
    time of the last one needed, or None."""
    deadline = time.time() + timeout
    with beacons_cond:
        while True:
            left = list(queries)
            last = 0
            for t, q in beacons[since_index:]:
                if q in left:
                    left.remove(q)
                    last = max(last, t)
            if not left:
                return last
            remaining = deadline - time.time()
            if remaining <= 0:
                return None
            beacons_cond.wait(remaining)


def seen_since(since_index):
    with beacons_cond:
        return sorted(q for _, q in beacons[since_index:])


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


def run_once(argv, env, active, pages):
    """Starts argv, waits for the beacons of the active tabs; 3 s later reads the tree's PSS
    and checks that every page of `pages` reported its load. Returns (ms, PSS MiB, web
    processes, pages missing, PSS MiB by kind of process)."""
    global log_count
    with beacons_cond:
        start_index = len(beacons)
    stderr = subprocess.DEVNULL
    if log_dir:
        log_count += 1
        program = argv[3] if argv[0] == "taskset" else argv[0]
        stderr = open(os.path.join(log_dir, "%02d-%s.log" % (log_count, os.path.basename(program))), "w")
    start = time.time_ns()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=stderr)
    if log_dir:
        stderr.write("exec at %.6f\n" % (start / 1e9))
        stderr.flush()
    try:
        seen = wait_beacons(start_index, active)
        if seen is None:
            raise RuntimeError("no load beacon of %s from %s within 60 s (got %s)" % (
                active, argv, seen_since(start_index)))
        if log_dir:
            stderr.write("beacon at %.6f\n" % (seen / 1e9))
        time.sleep(3)
        pss, web, kinds = tree_figures(proc.pid)
        missing = list(pages)
        for q in seen_since(start_index):
            if q in missing:
                missing.remove(q)
        return (seen - start) / 1e6, pss / 1024, web, missing, {k: v / 1024 for k, v in kinds.items()}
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


class Scene:
    """A restored layout: `windows` lists for each window its tab queries and the active index;
    None for the first start."""

    def __init__(self, name, windows):
        self.name = name
        self.windows = windows

    def active(self):
        if self.windows is None:
            return ["tab"]
        return [tabs[i] for tabs, i in self.windows]

    def pages(self):
        if self.windows is None:
            return ["tab", "bar"]
        return [q for tabs, _ in self.windows for q in tabs] + ["bar"] * len(self.windows)

    def layout(self):
        doc = {"windows": [], "recent_closed": [], "last_saved": int(time.time())}
        for n, (tabs, active) in enumerate(self.windows):
            doc["windows"].append({
                "id": "bench-window-%d" % n, "active_tab_id": "tab-%s" % tabs[active],
                "width": RESTORED_SIZE[0], "height": RESTORED_SIZE[1], "x": 20 + 60 * n,
                "y": 20 + 40 * n, "maximized": False, "visible": True, "fullscreen": False,
                "tabs": [{"id": "tab-%s" % q, "url": "http://localhost/%s/?%s" % (SITE, q)}
                         for q in tabs]})
        return doc

    def bare_args(self):
        size = FIRST_SIZE if self.windows is None else RESTORED_SIZE
        args = ["--size", "%dx%d" % size, "--bar", "/%s/" % BAR, "--menu", "/%s/" % MENU]
        for tabs, active in self.windows or [([""], 0)]:
            args += ["--window", str(active)]
            args += ["/%s/%s" % (SITE, "?" + q if q else "") for q in tabs]
        return args


def restored(name, windows, tabs, active):
    return Scene(name, [(["w%dt%d" % (w, t) for t in range(1, tabs + 1)], active - 1)
                        for w in range(1, windows + 1)])


SCENES = ["first", "1x3", "1x10", "3x3"]


def scene_named(name):
    """"first", or "<windows>x<tabs>": that many restored windows of that many tabs each, the
    middle tab (the earlier of two) active."""
    if name == "first":
        return Scene("first", None)
    windows, tabs = (int(n) for n in name.split("x"))
    return restored(name, windows, tabs, (tabs + 1) // 2)


def scene_name(text):
    if text != "first" and not all(n.isdigit() and int(n) > 0 for n in text.split("x", 1)):
        raise argparse.ArgumentTypeError("a scene is first or <windows>x<tabs>, such as 1x3")
    return text


def describe(values, fmt):
    return "median %s, range %s-%s" % (fmt % statistics.median(values), fmt % min(values),
                                        fmt % max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--shell", help="the shell's executable (default: the build's)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scene", type=scene_name, action="append",
                        help="first or <windows>x<tabs> (may be repeated; default: %s)" %
                        " ".join(SCENES))
    parser.add_argument("--cpus", help="CPU list for both programs (taskset -c)")
    parser.add_argument("--xvfb-cpus", help="CPU list for the X server")
    parser.add_argument("--share-app", action="store_true",
                        help="the bare program only, with views of one app sharing a process")
    parser.add_argument("--log-dir", help="keep the standard error of every run here")
    args = parser.parse_args()
    global log_dir
    log_dir = args.log_dir
    if log_dir:
        os.makedirs(log_dir, exist_ok=True)
    shell = args.shell or os.path.join(args.build, "src", "app", "vesk-zarn")
    bare = os.path.join(args.build, "bench", "startup", "startup_bare_tabs")
    for p in (shell, bare):
        if not os.access(p, os.X_OK):
            sys.exit("build the default preset first: missing " + p)

    work = tempfile.mkdtemp(prefix="vz-startup-")
    xvfb, display = start_xvfb(args.xvfb_cpus)
    try:
        port = free_port()
        out = os.path.join(work, "publisher")
        make_fixtures(out, port)
        threading.Thread(target=serve, args=(out, port), daemon=True).start()
        base = dict(os.environ)
        base.update({"DISPLAY": display, "NO_AT_BRIDGE": "1"})
        for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            base.pop(k, None)
        # The compiled-in init configuration names another host: the publisher answers for
        # it as the shell's HTTP proxy.
        proxy = "http://127.0.0.1:%d" % port
        bare_env = shell_env(base, os.path.join(work, "bare-home"), proxy)

        # The restored scenes' home: archives cached by one first start, then the layout.
        cached_home = os.path.join(work, "cached-home")
        run_once(pinned([shell], args.cpus), shell_env(base, cached_home, proxy), ["tab"], [])
        layout_file = os.path.join(cached_home, "config", IDENTIFIER, "window-state.json")

        def shell_side(scene):
            if scene.windows is None:
                home = tempfile.mkdtemp(dir=work)
            else:
                home = cached_home
                os.makedirs(os.path.dirname(layout_file), exist_ok=True)
                with open(layout_file, "w") as f:
                    json.dump(scene.layout(), f)
            return run_once(pinned([shell], args.cpus), shell_env(base, home, proxy),
                            scene.active(), scene.pages())

        def bare_side(scene, share):
            argv = [bare] + (["--share-app"] if share else []) + ["--archives", out]
            return run_once(pinned(argv + scene.bare_args(), args.cpus), bare_env,
                            scene.active(), scene.pages())

        if args.share_app:
            sides = {"bare": lambda s: bare_side(s, False), "shared": lambda s: bare_side(s, True)}
        else:
            sides = {"shell": shell_side, "bare": lambda s: bare_side(s, False)}
        names = list(sides)
        print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
        print("programs on CPUs %s, X server on %s, this script on %s" % (
            args.cpus or "any", args.xvfb_cpus or "any",
            ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))))
        for name in args.scene or SCENES:
            scene = scene_named(name)
            for side in names:  # warm-up (page cache, fonts, shader caches)
                sides[side](scene)
            samples = {side: [] for side in names}
            for run in range(args.runs):
                for side in (names if run % 2 == 0 else names[::-1]):
                    samples[side].append(sides[side](scene))
            print("== %s" % name)
            for side in names:
                s = samples[side]
                print("  %-6s ms:      %s" % (side, " ".join("%.0f" % x[0] for x in s)))
                print("  %-6s PSS MiB: %s" % (side, " ".join("%.0f" % x[1] for x in s)))
                print("  %-6s web processes: %s" % (side, " ".join(str(x[2]) for x in s)))
                kinds = sorted({k for x in s for k in x[4]})
                print("  %-6s PSS MiB by process (medians): %s" % (side, ", ".join(
                    "%s %.1f" % (k, statistics.median(x[4].get(k, 0) for x in s)) for k in kinds)))
                missing = [x[3] for x in s if x[3]]
                if missing:
                    print("  %-6s PAGES MISSING: %s" % (side, missing))
            for side in names:
                print("  %-6s time %s ms; PSS %s MiB" % (
                    side, describe([x[0] for x in samples[side]], "%.0f"),
                    describe([x[1] for x in samples[side]], "%.0f")))
            a, b = names
            ta = statistics.median(x[0] for x in samples[a])
            tb = statistics.median(x[0] for x in samples[b])
            pa = statistics.median(x[1] for x in samples[a])
            pb = statistics.median(x[1] for x in samples[b])
            print("  ratio %s/%s: time %.2f, PSS %.2f" % (a, b, ta / tb, pa / pb))
            sys.stdout.flush()
        print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
