#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ (run from anywhere).

Seeds come from the inputs the unit tests use and from the public test vectors in
../shared/testdata (URL and URL-pattern data, minisign samples). Archives are made with the
`zip` and `tar` tools and python's zipfile. Parts of a multi-part input are separated by NUL.
Re-running it replaces the seed files it writes and leaves other files (kept findings) alone.
"""
import hashlib
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
SHARED = os.path.join(HERE, "..", "..", "shared", "testdata")


def put(target, data, name=None):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    name = name or "seed-" + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def parts(*items):
    return "\0".join(items)


WINDOW = ('{"id":"w","active_tab_id":"a","width":1,"height":2,"x":-3,"y":4,'
          '"maximized":false,"visible":true,"fullscreen":false,"tabs":[["a","about:blank"]]}')


def json_seeds():
    for text in [
        "null", "true", "false", "0", "-0", "1.5", "-1e-7", "1E400", "18446744073709551615",
        "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        '"a\\u00e9\\ud83d\\ude00\\n\\"\\\\\\/"', '"\xc3\xa9\xf0\x9f\x98\x80"', "[]", "{}",
        ' [1, [2, [3, {"a": null}]]] ', '{"a":1,"a":2,"b":{"c":[true,false]}}',
        "[" * 128 + "]" * 128, "[" * 129 + "]" * 129, '{"x":"\\ud800"}', "[1,]", "01", "\t\r\n{}\n",
    ]:
        put("json", text)


def record_seeds():
    wrap = lambda windows, recent="": ('{"windows":[' + windows + '],"recent_closed":[' + recent +
                                       '],"last_saved":0}')
    for text in [wrap(WINDOW), "[[], [], 0]", wrap("", WINDOW), " \r\n\t" + wrap(WINDOW) + "\n ",
                 wrap(WINDOW.replace('"x":-3,', '"x":-3,"x":1,')), "[[], [], 1.7e9]",
                 wrap('{"title":{"deep":[1,null]},"tabs":[],"fullscreen":false,"visible":true,'
                      '"maximized":false,"y":4,"x":-3,"height":2,"width":1,"active_tab_id":"","id":"w"}')]:
        put("window_state", text)
    for text in ['{"versions": {}}', '{"versions": {}, "httpPort": null}',
                 ' {"other": [1, {"x": 2}], "versions": {"a": "1"}, "httpPort": 8080} ',
                 '{"versions": {"a": "1", "b": "2", "a": "3"}, "httpPort": 0}',
                 '[{"a": "1"}, 65535]', '{"versions": {"a": "1"}, "httpPort": 65536}']:
        put("app_state", text)
    for text in ['{"assetBaseUrls": ["https://cdn.example.com/apps"], "versions": {"site": "1.0.0"}}',
                 '[["http://127.0.0.1:1/a", "http://b/"], {"tabs": "2.0", "menu": "0.1"}]',
                 '{"versions": {}, "assetBaseUrls": [], "extra": {"x": [null]}}', '{"versions": {}}']:
        put("init_config", text)
    for text in ['{"default_url": "http://a/", "bezel_url": "http://c/", "menu_url": "http://d/", '
                 '"init_config_urls": ["http://e/init.json"], "check_update_interval": 3600, '
                 '"ignore_local_server": false}',
                 '["app://localhost/site/", "app://localhost/tabs/", "app://localhost/menu/", [], 0, true]',
                 '{"default_url": "http://a/", "default_url": "http://b/", "bezel_url": "http://c/", '
                 '"menu_url": "http://d/", "init_config_urls": [], "check_update_interval": 1, '
                 '"ignore_local_server": true}', "null"]:
        put("config", text)
    for text in ['{"endpoints": ["https://releases.example.com/releases/latest.json"], "pubkey": "abc"}',
                 '{"endpoints": ["http://127.0.0.1:8/{{target}}/{{arch}}/{{current_version}}"], '
                 '"pubkey": "k", "dangerousInsecureTransportProtocol": true}',
                 '{"endpoints": ["http://x/"], "pubkey": "k"}', '{"pubkey": "k"}', "null"]:
        put("updater_config", text)
    for text in ['{"version":"1.2.3","url":"https://x/p.tgz","signature":"s","notes":null}',
                 '{"name":"vv1.2.3","url":"https://x/p.tgz","signature":"s"}',
                 '{"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"s"}}}',
                 '{"version":"2.0.0","platforms":{"a-b":["https://x/p","s"]}}',
                 '["1.0.0+5",null,"2026-12-16T13:05:14.5+01:00",null,"https://x/p","s"]',
                 '["1.0.0",null,null,null,"https://x/p"]',
                 '{"version":"1.0.0","pub_date":"2026-02-30T00:00:00Z","url":"https://x/p","signature":"s"}']:
        put("release_feed", text)
    # A flat document whose signature is not a string: reading it once leaked the URL read
    # before it.
    put("release_feed", '{"version":"1.0.0","url":"https://x.example/p.tar.gz","signature":5}',
        "leak-flat-signature-not-a-string")


def url_seeds():
    with open(os.path.join(SHARED, "wpt", "urltestdata.json")) as f:
        cases = [c for c in json.load(f) if isinstance(c, dict)]
    for c in cases[::3]:
        base = c.get("base")
        put("url", c["input"] if base is None else parts(base, c["input"]))
    with open(os.path.join(SHARED, "wpt", "urlpatterntestdata.json")) as f:
        cases = json.load(f)
    for c in cases:
        pattern = c.get("pattern", [])
        if not pattern or not isinstance(pattern[0], str):
            continue
        base = pattern[1] if len(pattern) > 1 and isinstance(pattern[1], str) else ""
        inputs = c.get("inputs", [])
        url = inputs[0] if inputs and isinstance(inputs[0], str) else "https://example.com/a/b?c#d"
        put("urlpattern", parts(pattern[0], base, url))


def pattern_seeds():
    for pattern, text in [("*", ""), ("main", "main"), ("main*", "main-2"), ("a*b*c", "aXbYbZc"),
                          ("?", "\xc3\xa9"), ("[a-z]x", "bx"), ("[!a-z]", "A"), ("\\*", "*"),
                          ("[", ""), ("**", "x"), ("[]-]", "-")]:
        put("glob", parts(pattern, text))
        put("label_pattern", parts(pattern, text))
    for a, b in [("1.0.0", "1.0.0-rc.1"), ("0.0.1-alpha.beta+exp.sha.5114f85", "1.2.3"),
                 ("18446744073709551615.0.0", "1.0.0+build"), ("1.0.0-0.3.7", "1.0.0-x.7.z.92"),
                 ("01.0.0", ""), ("v1.0.0", "1.0")]:
        put("semver", parts(a, b))


def zip_seeds():
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "src")
        os.makedirs(os.path.join(src, "assets"))
        with open(os.path.join(src, "index.html"), "w") as f:
            f.write("<!doctype html><title>x</title>" * 4)
        with open(os.path.join(src, "assets", "app.js"), "w") as f:
            f.write("console.log('app');\n" * 8)
        for name, flags in [("stored.zip", ["-0"]), ("deflate.zip", ["-9"]), ("bzip2.zip", ["-Z", "bzip2"])]:
            out = os.path.join(work, name)
            subprocess.run(["zip", "-q", "-r", *flags, out, "."], cwd=src, check=True)
            with open(out, "rb") as f:
                put("zip", f.read())
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.txt", "hello " * 10)
        z.writestr("dir/", "")
        z.writestr(zipfile.ZipInfo("\u00e9t\u00e9.txt"), "utf-8 name")
    put("zip", buf.getvalue())
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_STORED, allowZip64=True) as z:
        with z.open("big.txt", "w", force_zip64=True) as f:
            f.write(b"zip64 entry")
    put("zip", buf.getvalue())


def minisign_seeds():
    samples = os.path.join(SHARED, "minisign", "samples")
    read = lambda name: open(os.path.join(samples, name), "rb").read().decode()
    key, data = read("minisign.pub"), read("test.txt")
    for sig in ["test.txt.hashed.minisig", "test.txt.legacy.minisig"]:
        put("minisign", parts(key, read(sig), data))
    put("minisign", parts(key.replace("\n", "\r\n"), read("test.txt.hashed.minisig"), ""))


def tar_bytes(members, gzip=False):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz" if gzip else "w", format=tarfile.GNU_FORMAT) as t:
        for name, kind, payload in members:
            info = tarfile.TarInfo(name)
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                t.addfile(info)
            elif kind == "sym":
                info.type, info.linkname = tarfile.SYMTYPE, payload
                t.addfile(info)
            elif kind == "hard":
                info.type, info.linkname = tarfile.LNKTYPE, payload
                t.addfile(info)
            else:
                data = payload.encode()
                info.size, info.mode = len(data), 0o755
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def package_seeds():
    app = [("Zarn/", "dir", None), ("Zarn/bin/", "dir", None), ("Zarn/bin/vesk-zarn", "file", "#!/bin/sh\n"),
           ("Zarn/share/readme.txt", "file", "hello")]
    put("package_filter", tar_bytes(app))
    put("package_filter", tar_bytes(app, gzip=True))
    put("package_filter", tar_bytes(app + [("Zarn/bin/current", "sym", "vesk-zarn"),
                                           ("Zarn/share/up", "sym", "../bin")]))
    put("package_filter", tar_bytes(app + [("Zarn/bin/copy", "hard", "Zarn/bin/vesk-zarn")]))
    put("package_filter", tar_bytes(app + [("Zarn/../evil", "file", "x")]))
    put("package_filter", tar_bytes(app + [("Zarn/out", "sym", "../../etc")]))
    # Link chains a textual check lets through: each link alone stays inside, together they
    # lead out of the bundle. And the same links used only inside it.
    put("package_filter", tar_bytes(app + [("Zarn/x", "sym", "."), ("Zarn/y", "sym", "x/..")]),
        "link-chain-dot-then-dotdot")
    put("package_filter", tar_bytes(app + [("Zarn/sub/", "dir", None), ("Zarn/sub/l2", "sym", ".."),
                                           ("Zarn/l3", "sym", "sub/l2/../.."),
                                           ("Zarn/bin/pw", "sym", "../l3/outside")]),
        "link-chain-through-subdirectory")
    put("package_filter", tar_bytes(app + [("Zarn/x", "sym", "."), ("Zarn/sub/", "dir", None),
                                           ("Zarn/sub/l2", "sym", ".."),
                                           ("Zarn/through", "sym", "sub/l2/bin/vesk-zarn"),
                                           ("Zarn/up", "sym", "x/bin/../share")]),
        "link-chains-inside")


def server_seeds():
    for method, target in [("GET", "/app/index.html"), ("GET", "/app/"), ("GET", "/app"), ("GET", "/"),
                           ("HEAD", "/app/assets/app.js"), ("GET", "/app/font.woff2?v=1"),
                           ("GET", "//app//assets/app.js"), ("GET", "/app/a%20b%2520c.css"),
                           ("GET", "/app/missing/route"), ("POST", "/other/x"), ("GET", "/app/dir/"),
                           ("GET", "/app/../app/index.html")]:
        put("local_server", parts(method, target))


def http_request_seeds():
    # Byte n (n % 8 cuts), the cuts as 2-byte offsets, then what the client sends.
    def stream(text, cuts=()):
        head = bytes([len(cuts)]) + b"".join(c.to_bytes(2, "little") for c in cuts)
        return head + text.encode("latin-1")
    host = "Host: localhost:8080\r\n"
    get = "GET /app/index.html HTTP/1.1\r\n" + host + "\r\n"
    for text, cuts in [
        (get, ()), (get, (5, 17, 30)), (get * 3, (40,)),
        ("HEAD /app/ HTTP/1.1\r\n" + host + "\r\n" + get, ()),
        ("\r\n\r\n" + get + "\n" + get.replace("\r\n", "\n"), (2,)),
        ("POST /p HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello" + get, (45, 46)),
        ("POST /p HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", ()),
        ("POST /p HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n", ()),
        ("GET / HTTP/1.1\r\nHost: attacker.example:8080\r\n\r\n" + get, ()),
        ("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nHost: localhost:8080\r\n\r\n", ()),
        ("GET / HTTP/1.1\r\n\r\n", ()),
        ("GET / HTTP/1.0\r\n" + host + "\r\n" + get, ()),
        ("GET / HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n" + get, ()),
        (get.replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n") + get, ()),
        ("GET / HTTP/2.0\r\n" + host + "\r\n", ()),
        ("GET /a b HTTP/1.1\r\n" + host + "\r\n", ()),
        ("GET / HTTP/1.1\r\n" + host + "X: " + "a" * 9000 + "\r\n\r\n", (100, 8000)),
        (get + "GET /half HTTP/1.1\r\nHo", (10,)),
        ("GET  HTTP/1.1\r\n" + host + "\r\n", ()),
    ]:
        put("http_request", stream(text, cuts))


def bridge_seeds():
    for text in [
        '{"command":"plugin:window-manager|add_tab","args":{"url":"https://a.example/","n":[1,2.5,null]},'
        '"document":"9f0c3a","url":"https://site.example/page?q=1"}',
        '{"command":"c","document":"d","url":"u"}', '{"command":"c","document":"d","url":"u","args":null}',
        '{"id":7,"command":"c","document":"d","url":"u","extra":[{}]}',
        '{"command":"first","document":"d","url":"u","command":"second","args":5,"args":{"a":1}}',
        ' \n\t{"command":"\\u00e9\\ud83d\\ude00","document":"d\\"","url":"\\/x"}\r\n',
        '{"command":"plugin:event|listen","args":{"event":"tab-changed","handler":"__CHANNEL__:3"},'
        '"document":"0123456789abcdef","url":"app://localhost/tabs/index.html"}',
        '{"command":"c","document":"","url":"u","args":[]}', '{"command":"c","document":"d","url":"u","args":"{}"}',
        '{"command":"c","document":7,"url":"u"}', '["c","d","u"]', "",
    ]:
        put("bridge_message", text)


if __name__ == "__main__":
    json_seeds()
    record_seeds()
    url_seeds()
    pattern_seeds()
    zip_seeds()
    minisign_seeds()
    package_seeds()
    server_seeds()
    http_request_seeds()
    bridge_seeds()
    sys.exit(0)
