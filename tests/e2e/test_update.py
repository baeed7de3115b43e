"""Self-update from the page: an installer streamed in base64 chunks with progress events,
launched by kind, and the shell quitting after it; the refusals on the way."""

import base64
import hashlib
import json
import os
import pwd
import time

import pytest

from command_driver import QUIET, Driver
from fakeplatform import wait_until

EVENT = "ormel://update-progress"
MIB = 1024 * 1024
CHUNK = 3 * 256 * 1024  # decoded bytes per chunk: 1 MiB of base64 text

# A fake installer: a shell script that records how it was started, followed by filler.
INSTALLER_SCRIPT = (
    "#!/bin/sh\n"
    "printf '%s %s %s\\n' \"$(stat -c %a \"$0\")\" \"$(date +%s.%N)\" \"$*\""
    " >> \"$SANDBOX_LOG_DIR/installer.log\"\n"
    "exit 0\n")

# The page's job: stream `size` bytes (the script, then a pattern that differs in every chunk)
# and collect the progress events it hears.
STREAM_JOB = """
const name = %(name)s, size = %(size)d, chunk = %(chunk)d, head = %(head)s;
const total = %(total)s;
await listen(%(event)s);
const path = await invoke("ormel_update_begin", total === null ? {filename: name} : {filename: name, total: total});
const answers = [];
for (let offset = 0; offset < size; offset += chunk) {
  const n = Math.min(chunk, size - offset);
  const bytes = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    const p = offset + i;
    bytes[i] = p < head.length ? head.charCodeAt(p) : ((p * 7 + (p >> 11)) & 255);
  }
  let text = "";
  for (let i = 0; i < n; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  answers.push(await invoke("ormel_update_chunk", {data: btoa(text)}));
}
const heard = store.events[%(event)s];
const until = Date.now() + 10000;
while (heard.length < answers.length && Date.now() < until) await new Promise(r => setTimeout(r, 20));
return {path: path, answers: answers, events: heard};
"""

# The same, logging the SHA-256 of the file it was started from instead of its arguments.
INSTALLER_SCRIPT_WITH_DIGEST = (
    "#!/bin/sh\n"
    "printf '%s %s %s\\n' \"$(stat -c %a \"$0\")\" \"$(date +%s.%N)\""
    " \"$(sha256sum < \"$0\" | cut -d' ' -f1)\" >> \"$SANDBOX_LOG_DIR/installer.log\"\n"
    "exit 0\n")

INSTALL_JOB = """
const path = await invoke("ormel_update_install", {});
return {path: path, answered_at: Date.now() / 1000};
"""


def expected_bytes(size, head):
    """The bytes the page streams, built block by block (the pattern steps every 2048)."""
    base = bytes((p * 7) & 255 for p in range(2048))
    blocks = []
    for k in range((size + 2047) // 2048):
        blocks.append(base.translate(bytes((i + k) & 255 for i in range(256))))
    data = bytearray(b"".join(blocks)[:size])
    data[:len(head)] = head
    return bytes(data)


def percent(received, total):
    if total == 0:
        return -1
    return min(100, int(received * 100 / total + 0.5))


def stream(drv, name, size, total="size", head=b""):
    job = STREAM_JOB % {"name": json.dumps(name), "size": size, "chunk": CHUNK,
                        "head": json.dumps(head.decode("latin-1")), "event": json.dumps(EVENT),
                        "total": "null" if total is None else (size if total == "size" else total)}
    result = drv.run(job, timeout=120)
    assert result["ok"], result.get("error")
    return result["value"]


def installer_runs(sandbox):
    try:
        with open(os.path.join(sandbox.log_dir, "installer.log")) as f:
            return [line.rstrip("\n").split(" ", 2) for line in f if line.strip()]
    except FileNotFoundError:
        return []


@pytest.fixture
def tmpdir_env(tmp_path):
    folder = tmp_path / "tmp"
    folder.mkdir()
    return folder


@pytest.fixture(autouse=True)
def fresh_installer_log(sandbox):
    path = os.path.join(sandbox.log_dir, "installer.log")
    if os.path.exists(path):
        os.remove(path)


@pytest.fixture
def main(shell, platform, settings, tmpdir_env):
    drv = Driver(platform, "main")
    process = shell.start(drv.url(settings.PLATFORM_HOST), env=dict(QUIET, TMPDIR=str(tmpdir_env)))
    drv.wait_ready()
    return process, drv


def test_appimage_streamed_with_progress_installed_and_the_shell_quits(main, sandbox, tmpdir_env):
    process, drv = main
    size = 16 * MIB
    head = INSTALLER_SCRIPT.encode()
    got = stream(drv, "../Quillet-2.0.AppImage", size, head=head)

    path = str(tmpdir_env / "ormel-update" / "Quillet-2.0.AppImage")
    assert got["path"] == path
    offsets = list(range(CHUNK, size, CHUNK)) + [size]
    assert got["answers"] == offsets
    # Every chunk's event, in order, with its members in their order.
    assert [list(e) for e in got["events"]] == [["received", "total", "percent"]] * len(offsets)
    assert got["events"] == [{"received": r, "total": size, "percent": percent(r, size)}
                             for r in offsets]
    assert got["events"][0]["percent"] == 5 and got["events"][-1]["percent"] == 100
    with open(path, "rb") as f:
        assert hashlib.sha256(f.read()).digest() == \
            hashlib.sha256(expected_bytes(size, head)).digest()
    assert os.stat(tmpdir_env / "ormel-update").st_mode & 0o7777 == 0o700

    result = drv.run(INSTALL_JOB)
    assert result["ok"], result.get("error")
    assert result["value"]["path"] == path
    status = process.wait_exit(10)
    exited_at = time.time()
    assert status == 0
    runs = installer_runs(sandbox)
    assert len(runs) == 1
    mode, started_at, args = runs[0]
    assert (mode, args) == ("755", "")
    assert 0.6 <= exited_at - float(started_at) <= 3.0
    assert 0.6 <= exited_at - result["value"]["answered_at"] <= 3.0


def test_deb_goes_to_xdg_open_and_the_shell_quits(main, fakes, tmpdir_env):
    process, drv = main
    got = stream(drv, "quillet_2.0_amd64.deb", 1000, total=None)
    path = str(tmpdir_env / "ormel-update" / "quillet_2.0_amd64.deb")
    assert got["events"] == [{"received": 1000, "total": 0, "percent": -1}]
    assert drv.ok("ormel_update_install") == path
    assert process.wait_exit(10) == 0
    assert fakes.argvs("xdg-open") == [[path]]


def test_windows_installer_runs_itself_with_its_switches(main, sandbox, tmpdir_env):
    process, drv = main
    stream(drv, "Setup 2.0.EXE", 3000, head=INSTALLER_SCRIPT.encode())
    path = tmpdir_env / "ormel-update" / "Setup2.0.EXE"
    # Only an AppImage is made executable: this one cannot start, and the shell stays.
    error = drv.error("ormel_update_install")
    assert error.startswith("Failed to start installer: ") and "ermission denied" in error
    time.sleep(1.5)
    assert process.alive() and installer_runs(sandbox) == []

    os.chmod(path, 0o755)
    assert drv.ok("ormel_update_install") == str(path)
    assert process.wait_exit(10) == 0
    assert [run[2] for run in installer_runs(sandbox)] == ["/S /UPDATE /R"]


def test_error_texts(main, tmpdir_env):
    process, drv = main
    assert drv.error("ormel_update_chunk", {"data": "QUJD"}) == "no download in progress"
    assert drv.error("ormel_update_install") == "no download in progress"
    assert drv.error("ormel_update_chunk", {"data": "QU*D"}) == "bad base64"

    assert drv.error("ormel_update_begin", {"filename": "update.zip"}) == "unsupported installer kind"
    assert drv.error("ormel_update_begin", {"filename": "/.../"}) == "bad installer name"
    assert "filename" in drv.error("ormel_update_begin", {})
    for total in ("5", -1, 1.5):
        assert "total" in drv.error("ormel_update_begin", {"filename": "q.deb", "total": total})
    assert "data" in drv.error("ormel_update_chunk", {})
    assert not os.path.exists(tmpdir_env / "ormel-update")

    assert drv.ok("ormel_update_begin", {"filename": "q.deb", "total": 10}).endswith("/q.deb")
    assert drv.error("ormel_update_install") == "incomplete download"
    assert drv.ok("ormel_update_chunk", {"data": "QUJD\nRA=="}) == 4
    assert drv.error("ormel_update_chunk", {"data": "QUJD-"}) == "bad base64"
    assert drv.error("ormel_update_install") == "size mismatch"
    assert drv.ok("ormel_update_begin", {"filename": "q.deb"}).endswith("/q.deb")
    assert drv.error("ormel_update_install") == "incomplete download"
    with open(tmpdir_env / "ormel-update" / "q.deb", "rb") as f:
        assert f.read() == b""
    assert process.alive()


def test_folder_of_another_user_or_a_link_is_refused(main, tmpdir_env, tmp_path):
    process, drv = main
    folder = tmpdir_env / "ormel-update"
    nobody = pwd.getpwnam("nobody")
    folder.mkdir(mode=0o777)
    os.chmod(folder, 0o777)
    os.chown(folder, nobody.pw_uid, nobody.pw_gid)
    assert "another user" in drv.error("ormel_update_begin", {"filename": "q.deb"})
    assert os.listdir(folder) == []
    assert drv.error("ormel_update_chunk", {"data": "QUJD"}) == "no download in progress"
    os.rmdir(folder)

    target = tmp_path / "elsewhere"
    target.mkdir()
    os.symlink(target, folder)
    assert "symbolic link" in drv.error("ormel_update_begin", {"filename": "q.deb"})
    assert os.listdir(target) == []

    # Swapped for a link after the download began: nothing more goes in, nothing starts.
    os.remove(folder)
    assert drv.ok("ormel_update_begin", {"filename": "q.deb", "total": 3}) == str(folder / "q.deb")
    os.rename(folder, tmp_path / "moved")
    os.symlink(tmp_path / "moved", folder)
    assert "symbolic link" in drv.error("ormel_update_chunk", {"data": "QUJD"})
    assert "symbolic link" in drv.error("ormel_update_install")
    assert os.path.getsize(tmp_path / "moved" / "q.deb") == 0
    assert process.alive()


def test_only_the_own_page_may_update(main, platform, settings, tmpdir_env):
    process, drv = main
    refusal = "update: not the application's own page"
    child = Driver(platform, "private")
    assert drv.ok("ormel_open_window", {"url": child.url(settings.PLATFORM_HOST),
                                        "label": "private-update"}) is None
    child.wait_ready()
    sibling = Driver(platform, "sibling")
    drv.send("location.href = %s;" % json.dumps(sibling.url(settings.SIBLING_HOST)))
    sibling.wait_ready()
    for page in (child, sibling):
        assert page.error("ormel_update_begin", {"filename": "q.deb"}) == refusal
        assert page.error("ormel_update_chunk", {"data": "QUJD"}) == refusal
        assert page.error("ormel_update_install") == refusal
    assert not os.path.exists(tmpdir_env / "ormel-update")
    assert process.alive()


# ------------------------------------------------------------------------------ two shells

def b64(data):
    return base64.b64encode(data).decode()


def xdg_open_runs(fakes):
    return [(call["argv"][1:], call.get("files", {})) for call in fakes.calls("xdg-open")]


@pytest.fixture
def two_shells(shell, platform, settings, tmpdir_env):
    """Two shells of one user, with one temporary folder, each driving its own page."""
    shells = []
    for name in ("shell-a", "shell-b"):
        drv = Driver(platform, name)
        process = shell.start(drv.url(settings.PLATFORM_HOST),
                              env=dict(QUIET, TMPDIR=str(tmpdir_env)))
        shells.append((process, drv))
    for _, drv in shells:
        drv.wait_ready()
    return shells


CLOSED_AFTER_INSTALL_JOB = """
const settled = await Promise.allSettled([
  invoke("ormel_update_install", {}),
  invoke("ormel_update_chunk", {data: %(more)s}),
  invoke("ormel_update_begin", {filename: %(name)s}),
  invoke("ormel_update_begin", {filename: "other.deb"}),
]);
return settled.map(s => s.status === "fulfilled" ? {ok: s.value} : {error: String(s.reason)});
"""


@pytest.mark.parametrize("name", ["quillet_2.0_amd64.deb", "Quillet-2.0.AppImage"])
def test_two_shells_never_launch_a_file_that_one_did_not_send_whole(
        two_shells, fakes, sandbox, tmpdir_env, name):
    (a_process, a), (b_process, b) = two_shells
    head = INSTALLER_SCRIPT_WITH_DIGEST.encode() if name.endswith(".AppImage") else b""
    a_chunks = [head + os.urandom(1000 - len(head))] + [os.urandom(1000) for _ in range(9)]
    b_chunks = [os.urandom(1000) for _ in range(10)]
    a_whole = b"".join(a_chunks)
    path = str(tmpdir_env / "ormel-update" / name)

    assert a.ok("ormel_update_begin", {"filename": name, "total": len(a_whole)}) == path
    for i in range(5):
        assert a.ok("ormel_update_chunk", {"data": b64(a_chunks[i])}) == 1000 * (i + 1)
    # The other shell may not take over the file while the first one writes it.
    busy = "another download of that installer is in progress"
    assert b.error("ormel_update_begin", {"filename": "../" + name}) == busy
    for i in range(5, 10):
        assert b.error("ormel_update_chunk", {"data": b64(b_chunks[i - 5])}) == \
            "no download in progress"
        assert a.ok("ormel_update_chunk", {"data": b64(a_chunks[i])}) == 1000 * (i + 1)
        assert b.error("ormel_update_begin", {"filename": name, "total": 5000}) == busy
    assert b.error("ormel_update_install") == "no download in progress"

    assert a.ok("ormel_update_install") == path
    assert a_process.wait_exit(10) == 0
    digest = hashlib.sha256(a_whole).hexdigest()
    if name.endswith(".deb"):
        assert xdg_open_runs(fakes) == [([path], {path: digest})]
    else:
        assert [run[2:] for run in installer_runs(sandbox)] == [[digest]]

    # The first shell is gone and its claim with it: the other one may download now.
    assert b.ok("ormel_update_begin", {"filename": name}) == path
    assert b_process.alive()


def test_after_install_nothing_touches_the_launched_file(main, fakes, tmpdir_env):
    process, drv = main
    name = "quillet_2.0_amd64.deb"
    whole = os.urandom(3000)
    path = str(tmpdir_env / "ormel-update" / name)
    assert drv.ok("ormel_update_begin", {"filename": name}) == path
    assert drv.ok("ormel_update_chunk", {"data": b64(whole)}) == len(whole)

    # Install, and at once after it (before the shell exits) more chunks and begins.
    result = drv.run(CLOSED_AFTER_INSTALL_JOB % {"more": json.dumps(b64(b"tail")),
                                                 "name": json.dumps(name)})
    assert result["ok"], result.get("error")
    installed, chunk, begin_same, begin_other = result["value"]
    assert installed == {"ok": path}
    assert chunk == {"error": "no download in progress"}
    assert begin_same == begin_other == {"error": "an update is being installed"}
    assert process.wait_exit(10) == 0

    digest = hashlib.sha256(whole).hexdigest()
    assert xdg_open_runs(fakes) == [([path], {path: digest})]
    with open(path, "rb") as f:
        assert f.read() == whole
    assert not os.path.exists(tmpdir_env / "ormel-update" / "other.deb")
