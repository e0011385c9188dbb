"""A loopback publisher of the sample web apps for the end-to-end test: "<app>/<version>.zip"
archives made by `zip` from fixtures/ and an "init.json" that names them. It also answers requests in absolute form ("GET http://host/path"), so a program that
is pointed at it as its HTTP proxy gets the same files whatever host its URLs name.
"""
import http.server
import json
import os
import subprocess
import sys
import urllib.parse

APPS = ["vesk-lantor-site", "vesk-zarn-bezel", "vesk-zarn-menu"]


def publish(fixtures, out, base_url, version="1.0.0"):
    """Zips each app of `fixtures` into `out`/<app>/<version>.zip and writes out/init.json."""
    for app in APPS:
        os.makedirs(os.path.join(out, app), exist_ok=True)
        archive = os.path.abspath(os.path.join(out, app, version + ".zip"))
        if os.path.exists(archive):
            os.remove(archive)
        subprocess.run(["zip", "-q", "-r", "-X", archive, "."], cwd=os.path.join(fixtures, app), check=True)
    doc = {"versions": {app: version for app in APPS}, "assetBaseUrls": [base_url]}
    with open(os.path.join(out, "init.json"), "w") as f:
        json.dump(doc, f, indent=2)


class Handler(http.server.SimpleHTTPRequestHandler):
    def translate_path(self, path):
        parsed = urllib.parse.urlsplit(path)
        if parsed.scheme:  # absolute form: keep the path only
            path = parsed.path or "/"
        return super().translate_path(path)

    def log_message(self, fmt, *args):
        sys.stderr.write("publisher: " + (fmt % args) + "\n")


def serve(directory, port):
    """Serves `directory` on 127.0.0.1:`port` until the process ends."""
    handler = lambda *a, **kw: Handler(*a, directory=directory, **kw)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.serve_forever()

