"""platform::Url against the engine's own URL parser, over a corpus of tricky addresses.

The shell's security checks (access list admission by page URL, the own-page check, the
start-address and navigation policies) read addresses with platform::Url, while WebKit loads
them with its own parser. A host that the two read differently is a hole, so a page in a real
shell window runs the corpus through `new URL` (the engine's parser, the one its loader uses),
and tests/unit/url/url_dump runs it through ours; every getter must agree, except where one
of the explicit rules below explains the difference exactly.
"""

import json
import os
import random
import re
import subprocess

import pytest

from fakeplatform import wait_until

SIGNIN_OFF = {"ORMEL_SHARED_SIGNIN": "0"}
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages", "url", "engine.html")
WPT_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "url", "data")
GETTERS = ("href", "origin", "protocol", "username", "password", "host", "hostname", "port",
           "pathname", "search", "hash")


# ------------------------------------------------------------------------------ corpus

def wpt(name):
    """The test objects of one web-platform-tests file, with lone surrogates left out: a JS
    string can hold one, UTF-8 cannot."""
    with open(os.path.join(WPT_DATA, name), encoding="utf-8") as f:
        tests = [t for t in json.load(f) if isinstance(t, dict)]

    def encodable(text):
        try:
            text.encode("utf-8")
            return True
        except UnicodeEncodeError:
            return False
    return [t for t in tests if encodable(t["input"]) and encodable(t.get("base") or "")]


def corpus(settings):
    """[input, base or None] pairs, without duplicates, in a fixed order."""
    own = settings.PLATFORM_HOST                 # play.ormel.app
    domain = settings.PLATFORM_DOMAIN            # ormel.app
    first, rest = own.split(".", 1)
    panel = settings.PANEL_ADDRESS
    evil = "evil.example"

    hosts = [
        # The platform host, its spellings and its look-alikes.
        own, own.upper(), first.capitalize() + "." + rest.upper(), own + ".", own + "..",
        "." + own, own.replace(".", "%2e"), own.replace(".", "%2E", 1), "%70" + own[1:],
        own[:2] + "%41" + own[3:], own[:2] + "%61" + own[3:], own + ".evil", "evil" + domain,
        own + "%2f@evil", own + "%2F.evil", own + "%40evil", own + "%00", own + "%20",
        own.replace(".", "\u3002"), own.replace(".", "\uff0e"), own.replace(".", "\uff61"),
        "".join(chr(ord(c) + 0xFEE0) if c.isalpha() else c for c in own),  # fullwidth letters
        own[:-1] + "\u0440", own[:-1] + "\u0440.", first + "\u00ad." + rest,
        first + "\u200b." + rest, first + "\u200d." + rest, own.replace("a", "\u0430", 1),
        "xn--" + own, own + "\t", own[:3] + "\n" + own[3:], own[:3] + "\r" + own[3:],
        own[:3] + "\x01" + own[3:], own[:3] + " " + own[3:], own[:3] + "\x7f" + own[3:],
        # IDNA: Persian, German sharp s, others; "xn--" labels right and wrong.
        "\u0641\u0627\u0631\u0633\u06cc.ir", "\u0627\u06cc\u0631\u0627\u0646.\u0627\u06cc\u0631\u0627\u0646",
        "\u06f1\u06f2\u06f3.ir", "a\u0641.ir", "fa\u00df.de", "FA\u00dfE.de", "xn--fa-hia.de",
        "m\u00fcnchen.de", "M\u00dcNCHEN.DE", "xn--mnchen-3ya.de", "xn--mnchen-3ya-.de",
        "xn--", "xn--a", "xn--a.de", "xn--zca", "xn--ls8h.la", "\u2665.la", "\u24b6.test",
        "\u2167.test", "\u03c2.test", "\u0130.test", "\ufb01.test", "\u2488.test", "a\u3002b\u3002",
        # Percent-encoded and forbidden code points.
        "%65xample.org", "ex%2eorg", "%2e", "%2e%2e", "a%", "%zz", "%25", "h%25t", "a b",
        "a<b", "a^b", "a|b", "a%5eb", "a%7cb", "x_y.test", "*.test", "a..b", ".", "..",
        # IPv4: shorthand, hex, octal, overflow, and what only looks like a number.
        "127.0.0.1", "127.1", "127.0.1", "0x7f.1", "0x7F.0.0.0x1", "0177.0.0.1", "0x7F000001",
        "2130706433", "017700000001", "4294967295", "4294967296", "0x100000000", "1.2.3.256",
        "1.2.3.4.", "1.2.3.4..", "1.2.3.4.5", "09.1", "1.2.3.09", "0x", "0x.0x.0", "1.0x",
        "0..1", "1.2.3", "%31%32%37.0.0.1", "\uff11\uff12\uff17.0.0.1", "127.0.0.1%2e",
        "0", "0.0.0.0", "foo.0x4", "foo.09", "foo.1", "foo.1.", "1.foo", "0x1g.2",
        # IPv6.
        "[::1]", "[::]", "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]",
        "[::1.2.3.4]", "[1::2::3]", "[::1", "[::1]x", "[fe80::1%25eth0]", "[FFFF::]",
        "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8:9]", "[::127.0.0.1.1]", "[::1.2.3]",
        "[0:0:1:0:0:1:0:0]", "[1:0::0:1]", "[1:0::0:]", "[::1:]", "[1::2:]", "[1::]",
        "[1:2:3:4:5:6:7:8:]", "[1:2:3:4:5:6:7::]", "[1:2:3:4:5::7:]", "[1::2:3:4:5:6:]",
        "[1:2:3:4:5:6::7:]", "[::1:2:3:4:5:6:]", "[::1:2:3:4:5:6:7:]", "[1:2::3:]", "[::1::]", "[:1::]", "[1:]", "[::1::]", "[::%31]", "[v1.x]", "[" + own + "]",
        # Names the resolver treats specially.
        "localhost", "LOCALHOST.", "localhost.localdomain", "",
    ]
    # "loom" is the shell's own scheme for its built-in pages, a non-special one to the engine.
    schemes = ["https", "HtTpS", "http", "HTTP", "wss", "ws", "ftp", "file", "foo", "sc", "loom",
               "LOOM"]
    separators = ["://", ":\\\\", ":/\\", ":\\/", ":/", ":", ":///", "://\\", ":\t//", ":/\n/"]
    userinfos = ["", "user@", "user:pass@", "@", ":@", "a:b:c@", "a@b@", "u%40x:p%3A@",
                 own + "@", own + ":443@", "u\\p@", "\u00fc:\u00e9@", "us er:p ss@"]
    ports = ["", ":", ":0", ":443", ":80", ":8443", ":65535", ":65536", ":0443",
             ":00000000000000000080", ":8x", ":-1", ": 1", ":1 ", ":\t443", ":44\n3",
             ":99999999999", ":+1", ":0x1bb", ":\uff14\uff14\uff13"]
    paths = ["", "/", "/a/../b", "/%2e%2E/c", "/.%2e/c", "\\a\\b", "/a b", "/./x/.", "/\u00e9",
             "/a?b#c", "?q=1&x= y#f g", "#frag`", "/..", "/c:/x", "/C|/x", "/^|{}", "/a/%2e./b",
             "?'\"<>", "#\x7f", "/a\\..\\b", "/;a=b,c", "/%zz", "?%", "/a//b//", "/%2f..",
             "/\u202e", "?\u00e9#\u00e9", "/%2e\\x", "/.\\x", "/%2e%2e\\x", "/a/..\\x",
             "/a/%2e.\\x", "/a/.%2E\\x", "/a\\%2e\\x", "/%2e", "//" + evil, "/\\" + evil, "@" + evil]
    relatives = [
        "", "x", "./x", "../x", "../../../../x", "/x", "//" + evil + "/x", "\\\\" + evil + "\\x",
        "/\\" + evil, "\\/" + evil, "\\" + evil, "https:" + evil, "https:/" + evil,
        "https:\\" + evil, "HTTPS://" + evil, "http:" + evil, "ws:" + evil, "wss:x", "ftp:x",
        "foo:x", "file:x", "file:", "https:", "http:", "?q", "#f", "?", "#", "..", ".",
        "%2e%2e/x", ".%2E/x", "x/..", "//", "///" + evil, "////" + evil, "\t//" + evil,
        " //" + evil, "/\t/" + evil, "/\n/" + evil, "/\r/" + evil, "//@" + evil,
        "//" + own + "@" + evil, "//" + evil + "@" + own, "//" + own + "." + evil,
        "//" + own + ":0", "//" + own + ":443", "//" + own + ":8443", "//:443", "//0x7f.1",
        "//" + own + "%2f@" + evil, "//" + own + "\\@" + evil, "//" + own + "#@" + evil,
        "//" + own + "?@" + evil, "javascript:alert(1)", "JavaScript:alert(1)",
        "java\nscript:alert(1)", " javascript:x", "data:,x", "about:blank",
        "blob:https://" + own + "/00000000-0000-0000-0000-000000000000",
        "blob:https://" + evil + "/x", "blob:" + own, "blob:file:///x", "blob:ftp://x/",
        "blob:null/x", "\x00x", "x\x00", "  x  ", "\tx\n", "\u3000x",
        "/app/quillet?standalone=1#x", "/APP/quillet", "/app/quillet/../other",
        "/app/%71uillet", "/app/quillet%2f..%2fother", "/app/quillet/..%2fother",
    ]

    cases = []
    seen = set()

    def add(text, base=None):
        key = (text, base)
        if key not in seen:
            seen.add(key)
            cases.append([text, base])

    for s in schemes:
        for sep in separators:
            for tail in ("", "/x", ":8443/x"):
                add(s + sep + own + tail)
    for h in hosts:
        for s, tail in (("https", "/"), ("https", ":8443/x"), ("http", ""), ("wss", "/"),
                        ("foo", "/"), ("loom", "/x"), ("file", "/x")):
            add(s + "://" + h + tail)
    for s in ("https", "ws", "foo", "file"):
        for u in userinfos:
            for h in (own, "[::1]", evil, ""):
                add(s + "://" + u + h + ":8443/p")
    for h in (own, "127.1", "[::1]", own + ".", "evil" + domain, "xn--mnchen-3ya.de"):
        for p in ports:
            for s in ("https", "http", "ws", "foo"):
                add(s + "://" + h + p + "/x")
    # Non-special hosts of unusual code points; paths of non-special URLs without a host.
    for h in ("\U000e005d", "\U000e0001", "\U000e007f", "\U000e0100", "a\U000e0041b", "=\u0338", "\u2260", "\u10c1", "\U0001f916", "\u7b83", "a\u00adb",
              "\ufeff", "\u200b", "\U0001d173", "\ufffd", "\U0010fffd"):
        add("foo://" + h + "/x")
    for c in "\U000e002f\U000e0040\U000e005b\U000e005c\U000e003a\U000e0041\U000e007c":
        add("foo://a" + c + "b/x")
    # Drive letters after the ways to say "no host".
    for lead in ("file:///", "file://\\", "file:/\\/", "file:\\\\\\", "file:\\\\/", "file:////",
                 "file:/", "file:", "file://localhost/", "file://LOCALHOST\\"):
        for drive in ("w|/m", "w|\\m", "w:/m", "w|"):
            add(lead + drive)
    # Code points whose last UTF-16 unit ends in the byte of a character that ends or breaks
    # a host ("/", "@", ":", "]", ...), in both kinds of host: an engine that looked at one
    # byte of a unit would cut the host there.
    for low in "/@:][#? \\|^<>%":
        for c in (chr(0x100 | ord(low)), chr(0x10000 + ((0xDC00 | ord(low)) & 0x3FF) + (0x3F << 10))):
            for s in ("foo", "https"):
                add(s + "://a" + c + "b." + domain + "/x")
    for p in ("/.x", "/..x", "/.//x", "/./x", "/.", "/.%2e/x", "/%2ex/y"):
        add("foo:" + p)
        add("foo://" + p)
    # Hosts without a path after them.
    for h in ("h", "[::1]", "1.2.3.4", "u@h", "u@[::1]", "[::1]:99"):
        for tail in ("", "?q", "#f", "?q#f"):
            add("foo://" + h + tail)
    for s in ("https", "foo", "loom", "file"):
        for p in paths:
            add(s + "://" + own + p)
    for body in ("/.\\x", "/%2e\\x", "/a/%2e%2e\\x", "", "x", " x ", "x ?q", "x #f", "//x", "/x", "\\x", "%zz", "a^b", "\u00e9",
                 "x\x01y", "alert(1)"):
        for s in ("foo:", "javascript:", "mailto:", "data:", "sc:", "about:"):
            add(s + body)
    for base in (panel, "https://user:pw@" + own + ":8443/a/b/c?q#f", "foo://h/p/q",
                 "loom://localhost/index.html",
                 "foo:opaque", "file:///C:/x/y", "http://[::1]/d/",
                 "blob:https://" + own + "/00000000-0000-0000-0000-000000000000"):
        for r in relatives:
            add(r, base)

    # The web-platform-tests data: every parser test, and every host test as an https host.
    for t in wpt("urltestdata.json"):
        add(t["input"], t.get("base"))
    for name in ("toascii.json", "IdnaTestV2.json"):
        for t in wpt(name):
            add("https://" + t["input"] + "/x")

    # Mutations of well-formed addresses: tabs, newlines and controls inside; spaces and
    # controls around; upper case; backslashes for slashes.
    seeds = [c[0] for c in cases if c[1] is None]
    rng = random.Random(20260101)
    inserts = ["\t", "\n", "\r", "\x01", "\x1f", " ", "\\", "/", "%", "@", ":", "\x7f", "\x00",
               ".", "%2e", "#", "?"]
    for _ in range(1500):
        text = rng.choice(seeds)
        for _ in range(rng.randint(1, 3)):
            kind = rng.randrange(5)
            if kind == 0:
                at = rng.randrange(len(text) + 1)
                text = text[:at] + rng.choice(inserts) + text[at:]
            elif kind == 1:
                text = rng.choice([" \x01", "\x1f", "\t"]) + text + rng.choice(["\x00 ", " ", "\n"])
            elif kind == 2:
                text = "".join(c.upper() if rng.randrange(2) else c for c in text)
            elif kind == 3:
                text = "".join("\\" if c == "/" and rng.randrange(2) else c for c in text)
            elif text:
                at = rng.randrange(len(text))
                text = text[:at] + text[at + 1:]
        add(text)
    return cases


# ------------------------------------------------------------------------------ the two sides

def engine_results(platform, shell, settings, cases):
    """What `new URL(input, base)` gives in a page of a real shell window, per case."""
    platform.route("GET", "/url/corpus.json", json=cases)
    with open(PAGE, encoding="utf-8") as f:
        platform.page("/app/quillet", f.read())
    shell.start(env=SIGNIN_OFF)
    def page_reports():
        return [r["data"] for r in platform.reports() if isinstance(r["data"], dict)]

    def finished(data):
        # The page's last report, or its first one when it could not read the corpus.
        return data.get("kind") == "url-engine-done" or (
            data.get("kind") == "url-engine-start" and "error" in data)

    try:
        wait_until(lambda: any(finished(d) for d in page_reports()), 120,
                   "the page's closing report")
    except AssertionError as timeout:
        seen = page_reports()
        raise AssertionError("%s; before it: %d chunks of results%s" % (
            timeout, sum(d.get("kind") == "url-engine" for d in seen),
            "" if any(d.get("kind") == "url-engine-start" for d in seen)
            else ", and not the page's first report")) from None
    reports = page_reports()
    done = next((d for d in reports if d.get("kind") == "url-engine-done"), None)
    lost = {str(x["chunk"]): x["reason"] for x in (done or {}).get("lost", [])}
    facts = next((d for d in reports if d.get("kind") == "url-engine-start"), None)
    assert facts is not None, "the page's first report did not arrive: %s" % lost.get(
        "start", "the page does not say why")
    assert "error" not in facts, facts
    assert facts["location"] == settings.PANEL_ADDRESS
    assert facts["cases"] == len(cases)
    chunks = {d["chunk"]: d["results"] for d in reports if d.get("kind") == "url-engine"}
    missing = [i for i in range(facts["chunks"]) if i not in chunks]
    assert not missing, "%d of %d chunks of results did not arrive:\n" % (
        len(missing), facts["chunks"]) + "\n".join(
        "  chunk %d: %s" % (i, lost.get(str(i), "the fake platform took it, yet did not log it"))
        for i in missing[:20])
    results = [x for i in sorted(chunks) for x in chunks[i]]
    assert len(results) == len(cases)
    return facts["user_agent"], results


def getters(result):
    return None if result is None else {k: result[k] for k in GETTERS}


class Ours:
    """platform::Url, through tests/unit/url/url_dump of the build under test."""

    def __init__(self, sandbox, tmp_path):
        self.binary = os.path.join(sandbox.build_dir, "tests", "unit", "url", "url_dump")
        if not os.access(self.binary, os.X_OK):
            pytest.fail("url_dump is not built: %s" % self.binary)
        self.path = tmp_path / "url-dump-cases.json"
        self.known = {}

    def run(self, cases):
        """Parses every case not parsed before, in one run of url_dump."""
        fresh = list({tuple(c): None for c in cases if tuple(c) not in self.known})
        if not fresh:
            return
        self.path.write_text(json.dumps([list(c) for c in fresh]), encoding="utf-8")
        out = subprocess.run([self.binary, str(self.path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        assert out.returncode == 0, out.stderr.decode(errors="replace")
        results = json.loads(out.stdout)
        assert len(results) == len(fresh)
        self.known.update(zip(fresh, results))

    def __call__(self, case):
        return self.known[tuple(case)]


def shown(case):
    text = json.dumps(case[0], ensure_ascii=False)
    return text if case[1] is None else text + " against " + json.dumps(case[1])


# ------------------------------------------------------------------------------ known lags

# Where WebKit 2.50 reads an address differently from the URL Standard (whose
# web-platform-tests data platform::Url passes), each as a rule that turns our reading into
# the engine's. A rule either rewrites the input into one that, by the standard, means what the
# engine made of the original (`rewrite`), or changes our result as the engine's differs
# (`adjust`). A difference is allowed only when some of the rules together turn one answer into
# the other exactly, and every rule must still be needed somewhere in the corpus.

SPECIAL = {"http", "https", "ws", "wss", "ftp", "file"}
LEADING = "".join(chr(c) for c in range(0x21))


def without_tabs(text):
    """The parser drops every tab and newline before anything else, so the rewrites may too."""
    return text.replace("\t", "").replace("\n", "").replace("\r", "")


def scheme_of(text):
    match = re.match(r"([A-Za-z][A-Za-z0-9+.-]*):", without_tabs(text).lstrip(LEADING))
    return match.group(1).lower() if match else None


def rewrite_ipv6_colon(case):
    # "[1::2:]" is "[1::2]" to WebKit: a single ":" may end an address that has "::" when the
    # address has at most six pieces of its own. The standard refuses any address ending in a
    # single ":". We refuse what the engine accepts, so no check of ours admits it.
    def drop(match):
        inner = match.group(1)
        pieces = [p for p in inner.split(":") if p]
        return "[" + inner + "]" if "::" in inner and len(pieces) <= 6 else match.group(0)
    text = re.sub(r"\[([0-9A-Fa-f:]*[0-9A-Fa-f]):\]", drop, without_tabs(case[0]))
    return [text, case[1]]


def rewrite_capital_sharp_s(case):
    # U+1E9E (capital sharp s) in a host: WebKit's IDNA mapping (ICU 72, Unicode 15.0) still
    # turns it into "ss"; the URL Standard's, since Unicode 15.1, into "ß", so the host is
    # "xn--zca" where the engine's is "ss". Both parse, with other hosts: this one touches the
    # checks, see test_capital_sharp_s_cannot_spell_an_edition_host.
    if "\u1e9e" not in case[0]:
        return None
    return [case[0].replace("\u1e9e", "ss"), case[1]]


NEWER_IGNORED = set([0x115F, 0x1160, 0x17B4, 0x17B5, 0x180E, 0x3164, 0xFFA0] +
                    list(range(0x206A, 0x2070)) + list(range(0x1D173, 0x1D17B)))


def adjust_newer_ignored(case, result):
    # Format and filler characters that IDNA tables since Unicode 15.1 ignore (U+180E, U+206B,
    # ...): WebKit's ICU 72 still disallows them and fails. We read the host without them; the
    # engine refuses to load the address at all.
    if not any(ord(c) in NEWER_IGNORED for c in case[0]) or result["protocol"][:-1] not in SPECIAL:
        return None
    return None, True


def adjust_scheme_slash_only(case, result):
    # "http:/" against a base of the same special scheme: the standard reads it as the base's
    # host with the path "/", WebKit fails. Either way no other host is reached.
    text = without_tabs(case[0]).strip(LEADING)
    if case[1] is None or not re.fullmatch(r"[A-Za-z]+:[/\\]", text) or \
            scheme_of(text) not in SPECIAL or scheme_of(text) != scheme_of(case[1]):
        return None
    return None, True


FORBIDDEN_HOST = set("\x00\t\n\r #/:<>?@[\\]^|")


def adjust_tag_character(case, result):
    # A tag character (U+E0000 plus an ASCII code) whose ASCII twin may not stand in a host
    # ("/", "@", "]", ...), in the opaque host of a non-special URL: WebKit fails as if the
    # twin stood there; the standard percent-encodes it like any other code point.
    if result["protocol"][:-1] in SPECIAL or \
            not any(0xE0000 <= ord(c) <= 0xE007F and chr(ord(c) - 0xE0000) in FORBIDDEN_HOST
                    for c in case[0]) or \
            not re.search(r"%F3%A0%8[01]%[89AB][0-9A-F]", result["hostname"]):
        return None
    return None, True


def adjust_dot_path_getter(case, result):
    # A non-special URL without a host whose path begins with "." ("foo:/.x"): WebKit's
    # pathname getter drops the "/." as if it were the prefix that keeps "foo:/.//x" from
    # reading as a host. The href is the same; only the getter is off.
    path, href = result["pathname"], result["href"]
    if result["protocol"][:-1] in SPECIAL or not path.startswith("/.") or \
            not href.startswith(result["protocol"] + "/.") or href.startswith(result["protocol"] + "//"):
        return None
    return dict(result, pathname=path[2:])


def rewrite_relative_backslashes(case):
    # A relative reference against a non-special base (foo://h/p) that begins with "\": WebKit
    # reads the leading backslashes as slashes ("/\x" becomes an authority), where the standard
    # keeps them in the path of a non-special URL. The shell never loads a non-special page,
    # so no such base reaches its checks.
    if case[1] is None or scheme_of(case[1]) in SPECIAL or scheme_of(case[0]) is not None:
        return None
    text = without_tabs(case[0]).lstrip(LEADING)
    lead = re.match(r"[/\\]*", text).group(0)
    if "\\" not in lead:
        return None
    return ["/" * len(lead) + text[len(lead):], case[1]]


def rewrite_dot_backslash(case):
    # A dot segment ("." or "..", percent-encoded or not) that a backslash ends, in the path of
    # a non-special URL ("foo://h/a/..\x"): WebKit takes the backslash for a slash and removes
    # the segment, where for the standard the segment is "..\x" and stays.
    text = without_tabs(case[0])
    end = min([i for i in (text.find("?"), text.find("#")) if i >= 0] or [len(text)])
    path, rest = text[:end], text[end:]
    pattern = re.compile(r"(?<=/)((?:\.|%2e){1,2})\\", re.I)
    while True:
        changed = pattern.sub(r"\1/", path)
        if changed == path:
            break
        path = changed
    return [path + rest, case[1]]


def adjust_file_origin(case, result):
    # The origin of a file URL (or of a blob URL made from one) is "file://" to WebKit. The
    # standard leaves it to the implementation and we make it opaque, "null", so that no
    # check of ours takes two files for one origin.
    if result["origin"] != "null":
        return None
    if not (result["protocol"] == "file:" or
            (result["protocol"] == "blob:" and result["pathname"].lower().startswith("file:"))):
        return None
    return dict(result, origin="file://")


APP_SCHEME = "loom"


def adjust_app_scheme_origin(case, result):
    # The shell registers its own scheme with the engine, and WebKit gives a registered
    # scheme's URLs a tuple origin ("loom://localhost", the host in lower case; "loom://"
    # without a host), where the standard makes every non-special URL's origin opaque. No
    # check of the shell reads an origin; its pages on that scheme are told apart by the
    # scheme alone.
    if result["protocol"] != APP_SCHEME + ":" or result["origin"] != "null":
        return None
    host = "".join(c.lower() if "A" <= c <= "Z" else c for c in result["host"])
    return dict(result, origin=APP_SCHEME + "://" + host)


def adjust_xn_label(case, result):
    # A special URL's ASCII host with a label that begins "xn--" but does not decode to a valid
    # label ("xn--a", "xn--", "xn--mnchen-3ya-"): WebKit still decodes it and fails, where the
    # standard now only lower-cases an ASCII host. We accept a host that the engine refuses to
    # load, so it never shows a page there.
    if result["protocol"][:-1] not in SPECIAL:
        return None
    if not any(label.startswith("xn--") for label in result["hostname"].split(".")):
        return None
    return None, True


def adjust_drive_letter_after_host(case, result):
    # A drive letter written "C|" at the start of a file URL's path: the standard makes it
    # "C:" in every file URL. WebKit does so only when the host part is empty and a "/" ends
    # it ("file:///C|/x"), not after a host ("file://h/C|/x", "file://localhost/C|/x") or
    # when a backslash ends an empty one ("file://\\C|/x").
    path = result["pathname"]
    if result["protocol"] != "file:" or not re.match(r"/[A-Za-z]:(/|$)", path) or \
            path[1] + "|" not in case[0]:
        return None
    text = without_tabs(case[0]).strip(LEADING)
    authority = re.match(r"file:[/\\]{2}([^/\\?#]*)([/\\])", text, re.I)
    if not (result["hostname"] or (authority and (authority.group(1) or authority.group(2) == "\\"))):
        return None
    new_path = path[:2] + "|" + path[3:]
    href = result["href"]
    start = href.index("/", len("file://"))
    return dict(result, pathname=new_path, href=href[:start] + new_path + href[start + len(path):])


def adjust_userinfo_empty_path(case, result):
    # "foo://u@h?q": a non-special URL with user info and an empty path before its query or
    # fragment gets the path "/" from WebKit; by the standard the path stays empty. The host is
    # the same either way.
    href = result["href"]
    cut = min([i for i in (href.find("?"), href.find("#")) if i >= 0] or [-1])
    if result["protocol"][:-1] in SPECIAL or result["pathname"] or cut < 0 or \
            not (result["username"] or result["password"]):
        return None
    return dict(result, pathname="/", href=href[:cut] + "/" + href[cut:])


class Rule:
    # decides: the rule lets scheme, host or port differ for an address the shell could load.
    def __init__(self, name, rewrite=None, adjust=None, decides=False):
        self.name, self.rewrite, self.adjust, self.decides = name, rewrite, adjust, decides


RULES = [
    Rule("IPv6 address ending in a single ':' after '::'", rewrite=rewrite_ipv6_colon),
    Rule("U+1E9E in a host", rewrite=rewrite_capital_sharp_s, decides=True),
    Rule("a format character that newer IDNA tables ignore", adjust=adjust_newer_ignored),
    Rule("'scheme:/' against a base of that scheme", adjust=adjust_scheme_slash_only),
    Rule("a tag character in a non-special host", adjust=adjust_tag_character),
    Rule("the pathname getter of 'foo:/.x'", adjust=adjust_dot_path_getter),
    Rule("leading backslashes of a reference against a non-special base",
         rewrite=rewrite_relative_backslashes),
    Rule("a dot segment ended by a backslash in a non-special path", rewrite=rewrite_dot_backslash),
    Rule("the origin of a file URL", adjust=adjust_file_origin),
    Rule("the origin of the shell's own scheme", adjust=adjust_app_scheme_origin),
    Rule("an ASCII 'xn--' label that does not decode to a valid label", adjust=adjust_xn_label),
    Rule("a drive letter with '|' after a file host", adjust=adjust_drive_letter_after_host),
    Rule("user info and an empty path before '?' or '#' in a non-special URL",
         adjust=adjust_userinfo_empty_path),
]

def rewritten(case, mask):
    """The case after the mask's rewrites, or None when one of them does not apply."""
    for k, rule in enumerate(RULES):
        if (mask >> k) & 1 and rule.rewrite:
            changed = rule.rewrite(case)
            if changed is None or changed == list(case):
                return None
            case = changed
    return case


def explained(case, mask, ours, engine):
    """Whether the mask's rules together turn our reading of the case into the engine's."""
    new_case = rewritten(case, mask)
    if new_case is None:
        return False
    result = ours(new_case) if any((mask >> k) & 1 and r.rewrite for k, r in enumerate(RULES)) \
        else ours(case)
    result = getters(result)
    for k, rule in enumerate(RULES):
        if (mask >> k) & 1 and rule.adjust:
            if result is None:
                return False
            changed = rule.adjust(case, result)
            if changed is None:
                return False
            result = None if isinstance(changed, tuple) else changed
    return result == engine


def candidate_masks(case, ours):
    """The sets of rules worth trying on a case, smallest first: the rewrites that change it,
    and the adjustments that apply to our reading of it or of one of those rewrites."""
    rewrites = [k for k, r in enumerate(RULES) if r.rewrite and rewritten(case, 1 << k)]
    readings = [getters(ours(case))] + [getters(ours(rewritten(case, 1 << k))) for k in rewrites]
    adjusts = [k for k, r in enumerate(RULES) if r.adjust and
               any(x is not None and r.adjust(case, x) is not None for x in readings)]
    chosen = rewrites + adjusts
    masks = [sum(1 << chosen[i] for i in range(len(chosen)) if (bits >> i) & 1)
             for bits in range(1, 1 << len(chosen))]
    return sorted(masks, key=lambda m: (bin(m).count("1"), m))


def explain(cases, ours, theirs):
    """(differences no rule explains, {case: mask} of the explained ones)."""
    differ = [(c, e) for c, e in zip(cases, theirs) if getters(ours(c)) != e]
    singles = [(1 << k) for k, r in enumerate(RULES) if r.rewrite]
    ours.run([r for c, _ in differ for m in singles for r in [rewritten(c, m)] if r])
    tries = [(c, e, candidate_masks(c, ours)) for c, e in differ]
    ours.run([r for c, _, ms in tries for m in ms for r in [rewritten(c, m)] if r])
    unexplained, masks = [], {}
    for case, engine, candidates in tries:
        mask = next((m for m in candidates if explained(case, m, ours, engine)), 0)
        if mask:
            masks[tuple(case)] = mask
        else:
            unexplained.append((case, engine))
    return unexplained, masks


# ------------------------------------------------------------------------------ the test

def decision(result):
    """What the shell's checks read of an address: scheme, host and port (None: failure)."""
    return None if result is None else (result["protocol"], result["hostname"], result["port"])


def splits(cases, ours, theirs):
    """Addresses the shell could be asked to load (http, https, ws, wss) that both parsers
    read, but with another scheme, host or port."""
    return [(c, decision(getters(ours(c))), decision(e)) for c, e in zip(cases, theirs)
            if ours(c) is not None and e is not None and
            ours(c)["protocol"][:-1] in ("http", "https", "ws", "wss") and
            decision(getters(ours(c))) != decision(e)]


def check(what, cases, ours, theirs, used):
    """Fails on a difference that no rule explains, and first on any split of scheme, host or
    port that no rule known to touch the checks explains; counts the rules' uses."""
    unexplained, masks = explain(cases, ours, theirs)
    decisive = sum(1 << k for k, rule in enumerate(RULES) if rule.decides)
    split = splits(cases, ours, theirs)
    unknown = [x for x in split if not masks.get(tuple(x[0]), 0) & decisive]
    assert not unknown, "%s: scheme, host or port read differently:\n" % what + "\n".join(
        "%s: ours %s, engine %s" % (shown(c), m, e) for c, m, e in unknown)
    for c, m, e in split:
        print("%s: known split: %s: ours %s, engine %s" % (what, shown(c), m, e))
    assert not unexplained, "%s: %d differences without a rule:\n" % (what, len(unexplained)) + \
        "\n".join("%s:\n  ours   %s\n  engine %s" % (
            shown(c), json.dumps(getters(ours(c)), ensure_ascii=False), json.dumps(e, ensure_ascii=False))
            for c, e in unexplained[:40])
    for mask in masks.values():
        for k in range(len(RULES)):
            used[k] += (mask >> k) & 1
    return len(cases) - len(masks), len(masks)


def test_engine_and_our_parser_agree(platform, shell, settings, sandbox, tmp_path):
    cases = corpus(settings)
    ours = Ours(sandbox, tmp_path)
    ours.run(cases)
    # Our own serialisations go to the engine too: the shell hands WebKit the href of an
    # address it has checked, and the engine must read that as the same address.
    hrefs = sorted({ours(c)["href"] for c in cases if ours(c) is not None} -
                   {c[0] for c in cases if c[1] is None})
    sent = cases + [[h, None] for h in hrefs]
    ours.run(sent)
    agent, results = engine_results(platform, shell, settings, sent)
    theirs = [getters(r) for r in results]
    with open(os.path.join(sandbox.artifacts, "url-engine.json"), "w", encoding="utf-8") as f:
        json.dump({"engine": agent, "cases": sent, "ours": [ours(c) for c in sent],
                   "theirs": theirs}, f)

    used = [0] * len(RULES)
    agree, lag = check("corpus", sent, ours, theirs, used)
    # And the other way: the shell parses the addresses that WebKit reports (the page's
    # address, a navigation's target), which are the engine's serialisations.
    engine_hrefs = [[e["href"], None] for e in theirs if e is not None]
    ours.run(engine_hrefs)
    back_agree, back_lag = check("engine hrefs", engine_hrefs, ours,
                                 [getters(r["again"]) for r in results if r is not None], used)

    stale = [rule.name for rule, n in zip(RULES, used) if n == 0]
    assert not stale, "rules that no case needs any more: %s" % stale
    print("%s: %d cases (%d of them our hrefs): %d agree, %d differ by known lags; "
          "%d engine hrefs read back: %d agree, %d by known lags" % (
              agent, len(sent), len(hrefs), agree, lag, len(engine_hrefs), back_agree, back_lag))
    for rule, n in zip(RULES, used):
        print("  %4d  %s" % (n, rule.name))


def test_capital_sharp_s_cannot_spell_an_edition_host(settings):
    # The one rule that lets a host differ: for U+1E9E the engine's host holds "ss" where ours
    # holds an "xn--" label. Neither can then equal an edition host, or end in one, while no
    # label of those hosts contains "ss" or begins "xn--".
    for host in (settings.PLATFORM_HOST, settings.SIBLING_HOST, settings.PLATFORM_DOMAIN):
        for label in host.split("."):
            assert "ss" not in label and not label.startswith("xn--"), host
