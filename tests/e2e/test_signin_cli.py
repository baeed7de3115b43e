"""The shell's window-less sign-in modes, run as the real binary against the sandbox's
Secret Service and fake platform: which flag wins, each printed line with its stream and
exit status, the device lock, and the switch that does not apply to them."""

import json
import os
import time

import pytest

from signin_support import LockedKeyring, secrets, signin_dir

TOKEN = "AZaz09+-./=_~cli-refresh-token"
VALID = json.dumps({"v": 1, "user_id": "cli-user", "refresh_token": TOKEN, "updated_at": 5},
                   separators=(",", ":"))
INVALID = json.dumps({"v": 1, "user_id": "a.b", "refresh_token": TOKEN}, separators=(",", ":"))

STATE = "--ormel-signin-state"
SIGNOUT = "--ormel-signout"

SIGNED_IN = "shared sign-in: signed in\n"
SIGNED_OUT = "shared sign-in: signed out\n"
REMOVED = "shared sign-in: signed out (record removed)\n"
NO_RECORD = "shared sign-in: signed out (no record)\n"

# The switch of the shell's page commands; these modes act the same under every value.
SWITCHES = [None, "0", " 0 "]


def switch_env(value):
    return ({}, ("ORMEL_SHARED_SIGNIN",)) if value is None else ({"ORMEL_SHARED_SIGNIN": value}, ())


@pytest.fixture
def dirs():
    path = signin_dir()
    os.makedirs(path, exist_ok=True)
    for name in ("device.lock", "signed-out-at"):
        if os.path.lexists(os.path.join(path, name)):
            os.remove(os.path.join(path, name))
    return path


def marker(path):
    try:
        with open(os.path.join(path, "signed-out-at"), encoding="ascii") as f:
            return f.read()
    except FileNotFoundError:
        return None


def check_clean(run):
    """No secret of the record ever reaches a printed line."""
    assert TOKEN not in run.stdout() + run.stderr()


STATE_ARGS = [
    (STATE,),
    (STATE, SIGNOUT),
    (SIGNOUT, STATE),
    (SIGNOUT, STATE, SIGNOUT, STATE),
    ("https://%(host)s/app/other", STATE),
]


@pytest.mark.parametrize("switch", SWITCHES, ids=["unset", "off", "off-spaced"])
@pytest.mark.parametrize("stored, line", [(VALID, SIGNED_IN), (None, SIGNED_OUT),
                                          (INVALID, SIGNED_OUT)],
                         ids=["record", "none", "invalid"])
def test_state_wins_and_changes_nothing(shell, settings, platform, secrets, dirs, stored, line,
                                        switch):
    if stored:
        secrets.store(stored)
    env, unset = switch_env(switch)
    for args in STATE_ARGS:
        args = [a % {"host": settings.PLATFORM_HOST} for a in args]
        run = shell.run(*args, env=env, unset=unset)
        assert (run.returncode, run.stdout(), run.stderr()) == (0, line, ""), args
        check_clean(run)
    # The state is read without the lock and nobody was signed out.
    assert secrets.lookup() == stored
    assert marker(dirs) is None
    assert not os.path.lexists(os.path.join(dirs, "device.lock"))
    assert platform.requests() == []


@pytest.mark.parametrize("switch", SWITCHES, ids=["unset", "off", "off-spaced"])
@pytest.mark.parametrize("args", [(SIGNOUT,), (SIGNOUT, SIGNOUT)], ids=["once", "twice"])
def test_signout_of_a_record(shell, platform, secrets, dirs, args, switch):
    platform.route("POST", "/api/auth/logout", json={})
    secrets.store(VALID)
    before = int(time.time() * 1000)
    env, unset = switch_env(switch)
    run = shell.run(*args, env=env, unset=unset)
    assert (run.returncode, run.stdout(), run.stderr()) == (0, REMOVED, "")
    check_clean(run)
    assert secrets.lookup() is None
    value = marker(dirs)
    assert value.endswith("\n") and int(value) >= before
    logout = platform.requests(path="/api/auth/logout")
    assert len(logout) == 1, "a flag given twice signs out once"
    assert json.loads(logout[0]["body"]) == {"everywhere": True, "refreshToken": TOKEN}
    assert not os.path.lexists(os.path.join(dirs, "device.lock"))

    # Again, with nothing left: no call, and the marker still grows.
    run = shell.run(*args, env=env, unset=unset)
    assert (run.returncode, run.stdout(), run.stderr()) == (0, NO_RECORD, "")
    assert int(marker(dirs)) > int(value)
    assert len(platform.requests(path="/api/auth/logout")) == 1


def test_signout_of_an_invalid_record_deletes_it_without_a_call(shell, platform, secrets, dirs):
    secrets.store(INVALID)
    run = shell.run(SIGNOUT)
    assert (run.returncode, run.stdout(), run.stderr()) == (0, NO_RECORD, "")
    assert secrets.lookup() is None
    assert marker(dirs) is not None
    assert platform.requests() == []


@pytest.mark.parametrize("logout", ["refused", "error", "unreachable"])
def test_failed_logout_still_signs_out_here(shell, platform, secrets, dirs, hosts, sandbox, settings,
                                            logout):
    if logout == "unreachable":
        hosts.point(settings.PLATFORM_HOST, sandbox.blackhole)
    else:
        platform.route("POST", "/api/auth/logout", status=401 if logout == "refused" else 500,
                       body="no")
    secrets.store(VALID)
    run = shell.run(SIGNOUT)
    assert (run.returncode, run.stdout(), run.stderr()) == (0, REMOVED, "")
    check_clean(run)
    assert secrets.lookup() is None
    assert marker(dirs) is not None


@pytest.mark.parametrize("switch", SWITCHES, ids=["unset", "off", "off-spaced"])
def test_signout_under_a_foreign_lock_is_busy(shell, platform, secrets, dirs, switch):
    secrets.store(VALID)
    lock = os.path.join(dirs, "device.lock")
    with open(lock, "w", encoding="ascii") as f:
        f.write("999999\n")
    with open(os.path.join(dirs, "signed-out-at"), "w", encoding="ascii") as f:
        f.write("42\n")
    env, unset = switch_env(switch)
    started = time.monotonic()
    run = shell.run(SIGNOUT, env=env, unset=unset)
    assert time.monotonic() - started >= 3.0
    assert (run.returncode, run.stdout(), run.stderr()) == (
        2, "", "shared sign-in: sign-out failed (busy)\n")
    # Everything as it was: the record, the marker, the other process's lock.
    assert secrets.lookup() == VALID
    assert marker(dirs) == "42\n"
    with open(lock, encoding="ascii") as f:
        assert f.read() == "999999\n"
    assert platform.requests() == []


def test_without_a_secret_store(shell, platform, dirs, tmp_path):
    env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=%s" % (tmp_path / "no-bus")}
    run = shell.run(STATE, env=env)
    assert (run.returncode, run.stdout(), run.stderr()) == (0, SIGNED_OUT, "")
    run = shell.run(SIGNOUT, env=env)
    assert (run.returncode, run.stdout(), run.stderr()) == (
        2, "", "shared sign-in: sign-out failed (no-vault)\n")
    assert marker(dirs) is None, "the marker moves only after the record is gone"
    assert not os.path.lexists(os.path.join(dirs, "device.lock"))
    assert platform.requests() == []


def test_with_a_locked_secret_store(shell, platform, secrets, dirs, sandbox):
    """A locked keyring is an unreachable store at once: no unlock prompt is waited for."""
    secrets.store(VALID)
    with LockedKeyring(sandbox):
        run = shell.run(STATE, timeout=20)
        assert (run.returncode, run.stdout(), run.stderr()) == (0, SIGNED_OUT, "")
        run = shell.run(SIGNOUT, timeout=20)
        assert (run.returncode, run.stdout(), run.stderr()) == (
            2, "", "shared sign-in: sign-out failed (no-vault)\n")
        assert not os.path.lexists(os.path.join(dirs, "device.lock"))
        assert marker(dirs) is None
        assert platform.requests() == []
    assert secrets.lookup() == VALID


@pytest.mark.parametrize("plant", ["directory", "largest"])
def test_signout_whose_marker_cannot_grow_fails(shell, platform, secrets, dirs, plant):
    """No running shell could see this sign-out: the record still goes, and the mode fails."""
    secrets.store(VALID)
    path = os.path.join(dirs, "signed-out-at")
    if plant == "directory":
        os.mkdir(path)
    else:
        with open(path, "w", encoding="ascii") as f:
            f.write("9223372036854775807\n")
    try:
        run = shell.run(SIGNOUT)
        assert (run.returncode, run.stdout(), run.stderr()) == (
            2, "", "shared sign-in: sign-out failed (no-marker)\n")
        assert secrets.lookup() is None
        assert not os.path.lexists(os.path.join(dirs, "device.lock"))
        check_clean(run)
    finally:
        if os.path.isdir(path):
            os.rmdir(path)
