#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ (run from anywhere).

Seeds come from the inputs the unit tests use and from the public test vectors in
../shared/testdata (URL and URL-pattern data, minisign samples). Archives are made with the
`zip` and `tar` tools and python's zipfile. Parts of a multi-part input are separated by NUL.
Re-running it replaces the seed files it writes and leaves other files (kept findings) alone.
"""
import bz2
import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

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


def zstd_frame(data):
    """A zstd frame of `data` built by hand (Python has no zstd): a raw block, an RLE block
    and a compressed block of literals alone, so the decoder's three block kinds are seeded."""
    third = len(data) // 3
    raw, run, literals = data[:third], data[third:2 * third], data[2 * third:]
    out = b"\x28\xb5\x2f\xfd" + bytes([0xA0]) + len(raw + run + literals).to_bytes(4, "little")
    block = lambda kind, size, last=False: (int(last) | kind << 1 | size << 3).to_bytes(3, "little")
    out += block(0, len(raw)) + raw
    if run:
        out += block(1, len(run)) + run[:1]
        run = run[:1] * len(run)
    assert len(literals) < 4096
    header = bytes([0 | 1 << 2 | (len(literals) & 0xF) << 4, len(literals) >> 4])
    body = header + literals + b"\x00"  # raw literals, no sequences
    out += block(2, len(body), last=True) + body
    return out, raw + run + literals


def raw_zip(entries, zip64=False, prefix=b"", comment=b""):
    """An archive written byte by byte like the tests' ZIP writer: entries are dicts with
    name, data, method (0, 8, 12 or 93), flags, comment, descriptor (a data descriptor) and
    packed (the compressed bytes, instead of data compressed)."""
    out, central = b"", b""
    for e in entries:
        data, method = e.get("data", b""), e.get("method", 0)
        if "packed" in e:
            packed = e["packed"]
        elif method == 8:
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            packed = c.compress(data) + c.flush()
        elif method == 12:
            packed = bz2.compress(data)
        elif method == 93:
            packed, data = zstd_frame(data)
        else:
            packed = data
        crc, flags = zlib.crc32(data), e.get("flags", 0) | (8 if e.get("descriptor") else 0)
        name, note, offset = e["name"], e.get("comment", b""), len(out)
        extra = struct.pack("<HHQQQ", 1, 24, len(data), len(packed), offset) if zip64 else b""
        sizes = (0xFFFFFFFF, 0xFFFFFFFF) if zip64 else (len(packed), len(data))
        local_sizes = (0, 0, 0) if e.get("descriptor") else (crc,) + sizes
        version = 45 if zip64 else 20
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, flags, method, 0, 0x21,
                           *local_sizes, len(name), len(extra)) + name + extra + packed
        if e.get("descriptor"):
            out += struct.pack("<IIQQ" if zip64 else "<IIII", 0x08074B50, crc, len(packed), len(data))
        attributes = 0x10 if name.endswith(b"/") else 0
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, version, version, flags, method, 0,
                               0x21, crc, *sizes, len(name), len(extra), len(note), 0, 0, attributes,
                               0xFFFFFFFF if zip64 else offset) + name + extra + note
    cd_offset, count = len(out), len(entries)
    out += central
    if zip64:
        record = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central),
                           cd_offset)
        out += struct.pack("<IIQI", 0x07064B50, 0, record, 1)
        count, size, cd_offset = 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF
    else:
        size = len(central)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size, cd_offset, len(comment))
    return prefix + out + comment


def recipe(options, entries, prefix_units=0, comment=b""):
    """Input for the round trip of zip_fuzz.cpp (see its Recipe): entries are tuples of
    (header byte, name, content unit, comment)."""
    out = bytes([options])
    if options & 2:
        out += bytes([prefix_units])
    if options & 4:
        out += bytes([len(comment)]) + comment
    out += bytes([len(entries)])
    for header, name, unit, note in entries:
        out += bytes([header, len(name)]) + name + bytes([len(unit)]) + unit
        if header & 16:
            out += bytes([len(note)]) + note
    return out


def zip_seeds():
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "src")
        os.makedirs(os.path.join(src, "assets"))
        with open(os.path.join(src, "index.html"), "w") as f:
            f.write("<!doctype html><title>x</title>" * 4)
        with open(os.path.join(src, "assets", "app.js"), "w") as f:
            f.write("console.log('app');\n" * 8)
        with open(os.path.join(src, "caf\u00e9.txt"), "w") as f:
            f.write("a name zip stores as UTF-8 without the flag")
        for name, flags in [("stored.zip", ["-0"]), ("deflate.zip", ["-9"]), ("bzip2.zip", ["-Z", "bzip2"])]:
            out = os.path.join(work, name)
            subprocess.run(["zip", "-q", "-r", *flags, out, "."], cwd=src, check=True)
            with open(out, "rb") as f:
                put("zip", f.read())
        # A self-extracting archive: a stub before the archive, its offsets corrected by zip -A.
        with open(os.path.join(work, "deflate.zip"), "rb") as f:
            archive = f.read()
        sfx = os.path.join(work, "sfx.zip")
        with open(sfx, "wb") as f:
            f.write(b"#!/bin/sh\nexit 0\n" + archive)
        subprocess.run(["zip", "-q", "-A", sfx], check=True)
        with open(sfx, "rb") as f:
            put("zip", f.read())
        # The same stub with the offsets left as they were.
        put("zip", b"#!/bin/sh\nexit 0\n" + archive)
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
    # Data descriptors: zipfile writes them when the output cannot seek back.
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = b""
        def writable(self):
            return True
        def write(self, b):
            self.data += bytes(b)
            return len(b)
    sink = Unseekable()
    with zipfile.ZipFile(sink, "w") as z:
        for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2):
            z.writestr(zipfile.ZipInfo("streamed-%d.js" % method), "let streamed = 1;\n" * 6,
                       compress_type=method)
    put("zip", sink.data)
    # Comments: the archive's and an entry's.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("index.html")
        info.comment = b"entry comment"
        z.writestr(info, "<p>commented</p>")
        z.comment = b"archive comment"
    put("zip", buf.getvalue())

    # Every method by hand (zipfile writes no zstd), with ZIP64 records, data descriptors,
    # data before the archive and comments.
    text = b"export const answer = 42;\n" * 12
    every = [{"name": b"stored.txt", "data": text}, {"name": b"deflate.js", "data": text, "method": 8},
             {"name": b"bzip2.css", "data": text, "method": 12}, {"name": b"zstd.json", "data": text, "method": 93},
             {"name": b"dir/"}]
    put("zip", raw_zip(every))
    put("zip", raw_zip(every, zip64=True))
    put("zip", raw_zip([dict(e, descriptor=True) for e in every]))
    put("zip", raw_zip([dict(e, descriptor=True) for e in every], zip64=True, prefix=b"#!/bin/sh\n"))
    put("zip", raw_zip([dict(every[3], comment=b"entry")], prefix=b"MZ" + bytes(62), comment=b"archive"))
    # Archives that readers disagree on.
    first = raw_zip([{"name": b"a.txt", "data": b"from the first directory"}])
    last = raw_zip([{"name": b"b.txt", "data": b"from the last directory"}])
    put("zip", first + last[:-2] + b"\x0a\x00", "end-record-comment-past-the-end")
    locator = struct.pack("<IIQI", 0x07064B50, 0, 0, 1)
    put("zip", raw_zip([{"name": b"c.txt", "data": b"classic", "comment": locator}]),
        "locator-signature-without-zip64-record")
    put("zip", raw_zip([{"name": b"d/", "data": b"stored"}, {"name": b"e/", "data": b"deflated", "method": 8}]),
        "directory-entries-holding-data")
    put("zip", raw_zip([{"name": n, "method": m, "packed": b""} for n, m in [(b"d", 8), (b"b", 12), (b"z", 93)]]),
        "empty-entries-without-compressed-bytes")
    put("zip", raw_zip([{"name": "caf\u00e9.txt".encode(), "data": b"raw"},
                        {"name": "caf\u00e9.txt".encode(), "data": b"flagged", "flags": 0x800},
                        {"name": b"\x81ber.txt", "data": b"cp437"}]), "utf8-names-without-the-flag")

    # Recipes for the round trip: every method, options and header bits.
    unit = b"let x = 1;\n"
    put("zip", recipe(0, [(m, b"f%d.js" % m, unit, b"") for m in range(4)]))
    put("zip", recipe(1, [(m | 4, b"d%d/" % m, unit, b"") for m in range(4)]))
    put("zip", recipe(7, [(0x08 | 0x10 | 1, "caf\u00e9.txt".encode(), unit, b"note"),
                          (0xE0 | 3, b"big.bin", unit, b""), (2, "\u00fcber".encode(), unit, b"")],
                      prefix_units=4, comment=b"archive comment"))
    put("zip", recipe(2, [(0, b"/abs", b"x", b""), (1, b"abs", b"y", b""), (0x60, b"index.html", unit, b"")],
                      prefix_units=1))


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
