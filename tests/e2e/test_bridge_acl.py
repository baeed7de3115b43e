"""The command bridge in a real WebKit window: which pages may call which commands, and the
replies of the calls it refuses."""

import json
import os
import urllib.parse

import pytest

from fakeplatform import wait_until


def chain_address(first, rest):
    """`first` with ?chain= naming the pages that follow it, one after the other."""
    chain = ",".join(urllib.parse.quote(address, safe="") for address in rest)
    return first + ("&" if "?" in first else "?") + urllib.parse.urlencode({"chain": chain})


def not_allowed(name):
    return "Command %s not allowed by ACL" % name


# Each page origin the main window visits, and whether the access list admits it.
def page_origins(settings):
    domain = settings.PLATFORM_DOMAIN
    return [
        ("platform origin", "https://%s" % settings.PLATFORM_HOST, True),
        ("explicit default port", "https://%s:443" % settings.PLATFORM_HOST, True),
        ("two levels under the domain", "https://deep.sub.%s" % domain, True),
        ("sibling host", "https://%s" % settings.SIBLING_HOST, True),
        ("bare domain", "https://%s" % domain, False),
        ("plain http", "http://%s" % settings.PLATFORM_HOST, False),
        ("non-default port", "https://%s:8443" % settings.PLATFORM_HOST, False),
        ("foreign host", "https://foreign.example", False),
        ("look-alike host", "https://evil%s" % domain, False),
    ]


def expected_reply(name, admitted):
    """(ok, value) of one call of the matrix page; value None: any value."""
    if not admitted:
        return False, not_allowed(name)
    if name in ("ormel_nope", "Tts_available", "TTS_AVAILABLE", "tts_available ",
                " tts_available", "plugin:window|close"):
        return False, not_allowed(name)
    if name in ("zelk_devtools", "zelk_private_window"):
        return False, "Command %s not found" % name
    if name == "plugin:app|version":
        return True, "1.0.0"
    return True, None


def test_main_window_matrix_of_origins_and_names(shell, platform, settings):
    origins = page_origins(settings)
    addresses = [origin + "/bridge/matrix.html?case=%d" % i
                 for i, (_, origin, _) in enumerate(origins)]
    proc = shell.start(chain_address(addresses[0], addresses[1:]))
    proc.wait_window()
    wait_until(lambda: len([r for r in platform.reports()
                            if r["data"].get("kind") == "bridge-matrix"]) >= len(origins),
               60, "a report from every page of the chain")
    reports = [r["data"] for r in platform.reports() if r["data"].get("kind") == "bridge-matrix"]
    assert [r["location"].split("?")[0] for r in reports] == [
        a.split("?")[0].replace(":443/", "/") for a in addresses]

    failures = []
    for (what, origin, admitted), report in zip(origins, reports):
        assert report["loom"] == "object", what
        for result in report["results"]:
            ok, value = expected_reply(result["name"], admitted)
            if result["ok"] != ok or (value is not None and result["value"] != value):
                failures.append("%s (%s): %r -> %r %r, expected %r %r" % (
                    what, origin, result["name"], result["ok"], result["value"], ok, value))
    assert not failures, "\n".join(failures)


def test_odd_names_and_arguments_get_clear_answers(shell, platform, settings):
    shell.start("https://%s/bridge/edge.html" % settings.PLATFORM_HOST)
    results = platform.wait_report(kind="bridge-edge", timeout=30)["data"]["results"]
    basename = "plugin:path|basename"
    invalid = "invalid args `path` for command `%s`: " % basename
    expected = [
        # A lone surrogate becomes U+FFFD, in the arguments as in the name.
        (True, "a\ufffdb.txt"),
        (True, "\U0001F600.txt"),
        (True, "back\\ud800slash.txt"),
        (False, "Command tts_\ufffdavailable not allowed by ACL"),
        (True, 1024 * 1024),
        (False, "TypeError: JSON.stringify cannot serialize cyclic structures."),
        (False, invalid + "the payload is not a JSON object"),
        (False, invalid + "missing required key path"),
        (False, invalid + "expected a string"),
        (False, "invalid args `handler` for command `plugin:event|listen`: missing required key handler"),
        (True, "abc\u00e9\u4e2d\u0080\u07ff\u0800\uffffdefgh.txt"),
        # A NUL is part of the name like any other character: no key holds one.
        (False, "Command plugin:app|version\x00 not allowed by ACL"),
        (False, "Command tts_available\x00x not allowed by ACL"),
    ]
    assert [(r["ok"], r["value"]) for r in results] == expected


def test_window_labels(shell, platform, settings):
    # (label given to ormel_open_window, admitted). A label may hold only letters, digits,
    # "-" and "_" there, so "private-x/y" opens as "private-xy"; the unit tests of the access
    # check cover the "/" itself.
    labels = [("Main", False), ("ormel-battle-", True), ("ormel-battle", False),
              ("ormel-battle-7", True), ("private-x/y", True), (None, False)]
    query = urllib.parse.urlencode({"labels": json.dumps([label for label, _ in labels])})
    shell.start("https://%s/bridge/opener.html?%s" % (settings.PLATFORM_HOST, query))
    opened = platform.wait_report(kind="bridge-opened", timeout=30)["data"]["results"]
    assert [r["ok"] for r in opened] == [True] * len(labels), opened

    def by_case():
        return {urllib.parse.parse_qs(urllib.parse.urlsplit(r["data"]["location"]).query)["case"][0]:
                r["data"] for r in platform.reports() if r["data"].get("kind") == "bridge-matrix"}
    wait_until(lambda: len(by_case()) == len(labels), 30, "a report from every window")
    reports = by_case()
    failures = []
    for i, (label, admitted) in enumerate(labels):
        for result in reports["label-%d" % i]["results"]:
            ok, value = expected_reply(result["name"], admitted)
            if result["ok"] != ok or (value is not None and result["value"] != value):
                failures.append("window %r: %r -> %r %r, expected %r %r" % (
                    label, result["name"], result["ok"], result["value"], ok, value))
    assert not failures, "\n".join(failures)


OPAQUE_PAGE = os.path.join(os.path.dirname(__file__), "pages", "bridge", "opaque.html")


@pytest.mark.parametrize("sandboxed", [True, False], ids=["sandboxed", "control"])
def test_a_page_with_an_opaque_origin_on_the_platform_host_gets_no_command(
        sandboxed, shell, platform, settings, sandbox, tmp_path):
    # The platform shows untrusted HTML on its own host by serving it with a sandboxing policy:
    # the document's origin is then opaque, whatever its address says, and it must not get
    # the platform's rights (above all not the update commands, which run what they write).
    temp = tmp_path / "tmp"
    temp.mkdir()
    ran = os.path.join(sandbox.log_dir, "opaque-installer.log")
    if os.path.exists(ran):
        os.remove(ran)
    path = "/bridge/opaque-page.html"
    with open(OPAQUE_PAGE) as f:
        platform.page(path, f.read(),
                      headers={"Content-Security-Policy": "sandbox allow-scripts"} if sandboxed else {})
    # Only the sandboxed page launches the installer: the control would end the shell.
    proc = shell.start("https://%s%s%s" % (settings.PLATFORM_HOST, path,
                                           "?install=1" if sandboxed else ""),
                       env={"ORMEL_SHARED_SIGNIN": "0", "TMPDIR": str(temp)})
    report = platform.wait_report(kind="bridge-origin", timeout=40)["data"]
    results = [(r["name"], r["ok"], r["value"]) for r in report["results"]]
    download = temp / "ormel-update" / "x.appimage"
    if sandboxed:
        assert report["origin"] == "null"
        assert results == [(r["name"], False, not_allowed(r["name"])) for r in report["results"]]
        assert [r["name"] for r in report["results"]][-1] == "ormel_update_install"
        assert not os.path.exists(temp / "ormel-update")
        assert not os.path.exists(ran)
        assert proc.alive()
    else:
        assert report["origin"] == "https://%s" % settings.PLATFORM_HOST
        assert [r for r in results if r[1] is not True] == []
        assert results[0][2] == "1.0.0"
        assert results[-1][2] == os.path.getsize(download)
