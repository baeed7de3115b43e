"""The sandbox itself: names, trust, secret store, display, fake tools and the fake platform."""

import json
import os
import socket
import ssl
import subprocess
import urllib.error
import urllib.request

import pytest

from fakeplatform import wait_until

NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def sandbox_hosts(settings):
    return [settings.PLATFORM_HOST, settings.SIBLING_HOST, "deep.sub." + settings.PLATFORM_DOMAIN,
            settings.PLATFORM_DOMAIN, "foreign.example"]


def glib_resolve(host):
    """What GLib's resolver (as WebKit and glib-networking use it) answers for host."""
    code = ("import gi; gi.require_version('Gio', '2.0'); from gi.repository import Gio; "
            "print(' '.join(a.to_string() for a in "
            "Gio.Resolver.get_default().lookup_by_name(%r, None)))" % host)
    result = subprocess.run(["/usr/bin/python3", "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=20)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_test_hosts_resolve_to_loopback_as_glib_resolves(settings):
    for host in sandbox_hosts(settings):
        # AI_ADDRCONFIG is what GLib passes; it finds nothing without the veth's address.
        infos = socket.getaddrinfo(host, 443, socket.AF_INET, socket.SOCK_STREAM,
                                   flags=socket.AI_ADDRCONFIG)
        assert {info[4][0] for info in infos} == {"127.0.0.1"}, host
        assert glib_resolve(host) == ["127.0.0.1"], host


def test_tls_to_every_host_verifies_with_the_system_bundle(settings):
    context = ssl.create_default_context()  # the system bundle, not SANDBOX_CA_FILE
    for host in sandbox_hosts(settings):
        for port in (443, 8443):
            url = "https://%s:%d/__fake/health" % (host, port)
            with urllib.request.urlopen(url, context=context, timeout=10) as response:
                assert response.status == 200, url
            curl = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", url],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  timeout=20)
            assert curl.stdout == "200", (url, curl.stderr)

    # Verification is really on: a name the certificate does not hold is refused.
    with socket.create_connection(("127.0.0.1", 443), timeout=10) as raw:
        with pytest.raises(ssl.SSLCertVerificationError):
            context.wrap_socket(raw, server_hostname="unlisted.example")


def test_secret_store_answers_through_secret_tool():
    attrs = ["service", "sandbox.test", "username", "shared"]
    subprocess.run(["secret-tool", "store", "--label=sandbox test"] + attrs, input="s3cr3t",
                   text=True, check=True, timeout=20)
    try:
        found = subprocess.run(["secret-tool", "lookup"] + attrs, stdout=subprocess.PIPE,
                               text=True, timeout=20)
        assert found.stdout == "s3cr3t"
    finally:
        subprocess.run(["secret-tool", "clear"] + attrs, timeout=20)
    gone = subprocess.run(["secret-tool", "lookup"] + attrs, stdout=subprocess.PIPE, text=True,
                          timeout=20)
    assert gone.returncode != 0 and gone.stdout == ""


def test_display_window_manager_and_window_helpers(x11, screenshot):
    wm = subprocess.run(["wmctrl", "-m"], stdout=subprocess.PIPE, text=True, timeout=10)
    assert "Name: Openbox" in wm.stdout

    title = 'کویلت "Quillet" \\ test'
    plain, first = x11.open_test_window(title)
    _, second = x11.open_test_window("bare", decorated=False, maximized=True)
    assert x11.title(first) == title
    assert x11.windows(title=title) == [first]
    assert x11.decorated(first) and not x11.decorated(second)
    wait_until(lambda: x11.is_maximized(second), 10, "the maximized window")
    assert not x11.is_maximized(first) and not x11.is_fullscreen(first)
    subprocess.run(["wmctrl", "-i", "-r", hex(second), "-b", "add,fullscreen"], check=True)
    wait_until(lambda: x11.is_fullscreen(second), 10, "the fullscreen window")
    size = x11.geometry(first)
    assert (size.width, size.height) == (420, 260) and size.mapped
    x11.activate(first)
    wait_until(lambda: x11.has_focus(first), 10, "focus on the first window")
    thief = x11.focus_other()
    assert x11.active_window() == thief and not x11.has_focus(first)
    x11.close(first)
    assert plain.wait(timeout=10) == 0
    assert os.path.getsize(screenshot("after-close")) > 0


# Opens a small window every 20 ms and closes each 20 ms later.
WINDOW_CHURN = r"""
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
def spawn():
    window = Gtk.Window(title="churn")
    window.set_default_size(40, 40)
    window.show()
    GLib.timeout_add(20, lambda: window.destroy() or False)
    return True
GLib.timeout_add(20, spawn)
Gtk.main()
"""


def test_window_listing_survives_windows_that_close_meanwhile(x11):
    # A window that closes while wmctrl reads the window manager's list makes wmctrl fail
    # with BadWindow (here about one listing in four); the helper must read the list again.
    churn = subprocess.Popen(["/usr/bin/python3", "-c", WINDOW_CHURN])
    x11.others.append(churn)
    x11.wait_window(pid=churn.pid, timeout=20)
    _, steady = x11.open_test_window("steady")
    for _ in range(100):
        assert steady in x11.windows()


def test_fake_tools_record_their_argv(fakes):
    assert subprocess.run(["which", "spd-say"], stdout=subprocess.PIPE, text=True).stdout.strip() \
        == os.path.join(os.environ["SANDBOX_FAKES_DIR"], "spd-say")
    subprocess.run(["spd-say", "-r", "-50", "-l", "fa", "  سلام world  "], check=True)
    subprocess.run(["spd-say", "-C"], check=True)
    subprocess.run(["xdg-open", "/tmp/ormel-update/setup.deb"], check=True)
    assert fakes.argvs("spd-say") == [["-r", "-50", "-l", "fa", "  سلام world  "], ["-C"]]
    assert [c["argv"] for c in fakes.calls("xdg-open")] == [["xdg-open", "/tmp/ormel-update/setup.deb"]]
    assert all(isinstance(c["time"], float) for c in fakes.calls("spd-say"))

    without = fakes.path_without("spd-say")
    env = dict(os.environ, PATH=without)
    assert subprocess.run(["which", "spd-say"], env=env, stdout=subprocess.DEVNULL).returncode != 0
    assert subprocess.run(["which", "xdg-open"], env=env, stdout=subprocess.DEVNULL).returncode == 0


def test_blackhole_and_silent_listeners_never_answer(sandbox, platform, settings):
    # The blackhole's accept queue is full: the TCP handshake itself never completes.
    with pytest.raises(socket.timeout):
        socket.create_connection((sandbox.blackhole, 443), timeout=1.5)

    # The silent listener accepts, then says nothing: no TLS server hello.
    context = ssl.create_default_context()
    with socket.create_connection((sandbox.silent, 443), timeout=1.5) as raw:
        with pytest.raises(socket.timeout):
            context.wrap_socket(raw, server_hostname=settings.PLATFORM_HOST)

    # A silent route completes TLS and reads the request, then never answers.
    platform.route("POST", "/api/sso/ticket", silent=True)
    request = urllib.request.Request("https://%s/api/sso/ticket" % settings.PLATFORM_HOST,
                                     data=b"{}", method="POST")
    with pytest.raises((socket.timeout, urllib.error.URLError)) as caught:
        urllib.request.urlopen(request, timeout=1.5)
    assert "timed out" in str(caught.value)
    assert platform.requests(path="/api/sso/ticket")[0]["body"] == "{}"


def fetch(url, method="GET", data=None, headers=None):
    request = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with NO_PROXY.open(request, timeout=10) as response:
            return response.status, dict(response.headers), response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read().decode()


def test_fake_platform_routes_pages_and_request_log(platform, settings):
    origin = settings.PLATFORM_ORIGIN
    platform.route("POST", "/api/auth/refresh", status=401, json={"error": "old"})
    platform.route("POST", "/api/auth/refresh", json={"ok": 1}, times=1,
                   set_cookie=["a=1; Path=/; Secure", "b=2; Path=/"])
    platform.route("GET", "/only-sibling", host=settings.SIBLING_HOST, body="sibling")

    # Newest route first; once its one use is spent, the older one answers again.
    status, headers, body = fetch(origin + "/api/auth/refresh?x=1", "POST", b'{"t":"r"}',
                                  {"Content-Type": "application/json"})
    assert (status, json.loads(body)) == (200, {"ok": 1})
    assert headers["Set-Cookie"].count("a=1") == 1
    assert fetch(origin + "/api/auth/refresh", "POST", b"{}")[:1] == (401,)
    assert fetch("https://%s/only-sibling" % settings.SIBLING_HOST)[::2] == (200, "sibling")
    assert fetch(origin + "/only-sibling")[0] == 404

    # Default pages: /app/<anything> gets the panel; files by path; folders their index.
    cases = [
        ("/app/quillet?standalone=1", 200, "Fake panel"),
        ("/app/other/deeper", 200, "Fake panel"),
        ("/probe.html?tag=a", 200, "Probe"),
        ("/", 200, "Fake platform"),
        ("/nothing-here", 404, ""),
        ("/%2e%2e/conftest.py", 404, ""),
        ("/api/sso/ticket", 404, ""),
    ]
    for path, want_status, want_text in cases:
        status, headers, body = fetch(origin + path)
        assert status == want_status, path
        assert want_text in body, path
        assert headers.get("Cache-Control") == "no-store", path

    logged = platform.requests(path="/api/auth/refresh")
    assert [r["route"] is not None for r in logged] == [True, True]
    first = logged[0]
    assert (first["method"], first["host"], first["port"], first["scheme"], first["query"],
            first["body"], first["sni"]) == ("POST", settings.PLATFORM_HOST, 443, "https",
                                             "x=1", '{"t":"r"}', settings.PLATFORM_HOST)
    assert first["headers"]["content-type"] == "application/json"
    assert not any(r["path"].startswith("/__fake/") for r in platform.requests())

    platform.reset()
    assert platform.requests() == [] and fetch(origin + "/api/auth/refresh", "POST", b"")[0] == 404

    with pytest.raises(Exception, match="path"):
        platform.route("GET", None)


def test_reports_are_cors_open_from_any_test_host(platform, settings):
    page_origin = "https://foreign.example"
    status, headers, _ = fetch("https://%s/__fake/report" % settings.PLATFORM_HOST, "OPTIONS",
                               headers={"Origin": page_origin,
                                        "Access-Control-Request-Method": "POST",
                                        "Access-Control-Request-Headers": "content-type"})
    assert status == 204
    assert headers["Access-Control-Allow-Origin"] == page_origin
    assert "content-type" in headers["Access-Control-Allow-Headers"]
    fetch("https://%s/__fake/report" % settings.PLATFORM_HOST, "POST", b'{"kind":"k","n":1}',
          {"Origin": page_origin, "Content-Type": "application/json"})
    fetch("http://foreign.example/__fake/report", "POST", b"not json")
    report = platform.wait_report(kind="k", timeout=2)
    assert (report["data"], report["origin"], report["host"]) == (
        {"kind": "k", "n": 1}, page_origin, settings.PLATFORM_HOST)
    assert platform.reports()[1]["data"] == "not json"
    with pytest.raises(AssertionError, match="no report"):
        platform.wait_report(kind="never", timeout=0.3)


MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


@pytest.mark.skipif(not os.access(MINIBROWSER, os.X_OK), reason="WebKitGTK's MiniBrowser missing")
def test_webkit_trusts_the_fake_platform_and_runs_the_panel_page(platform, settings, sandbox):
    env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1", WEBKIT_DISABLE_DMABUF_RENDERER="1")
    with open(os.path.join(sandbox.artifacts, "minibrowser.log"), "wb") as log:
        browser = subprocess.Popen([MINIBROWSER, settings.PANEL_ADDRESS], env=env,
                                   stdout=log, stderr=log, start_new_session=True)
    try:
        report = platform.wait_report(kind="panel-load", timeout=60)
        assert report["data"]["location"] == settings.PANEL_ADDRESS
        # A plain browser injects nothing: the panel sees none of the shell's globals.
        assert (report["data"]["panel_url_type"], report["data"]["loom"]) == ("undefined",
                                                                             "undefined")
    finally:
        browser.kill()
        browser.wait()
