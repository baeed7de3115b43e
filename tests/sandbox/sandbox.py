#!/usr/bin/python3
"""The inside of the e2e sandbox; tests/sandbox/run starts it under unshare.

It runs in three stages, each a process of its own:

  init     PID 1 of the new PID namespace. It reaps every orphan (so a finished child never
           lingers as a zombie that tests would take for a live process) and exits with the
           status of the setup stage; the kernel then ends whatever is still running.
  setup    Network, hosts file, test CA and trust bundle, Xvfb with openbox, the fake platform
           and the fake tools. Then it runs the session stage under dbus-run-session and tears
           everything down in order when that ends.
  session  Inside the D-Bus session: an unlocked gnome-keyring Secret Service, checked once
           with secret-tool, then the command itself.

Services run in sessions of their own so that Ctrl-C on a terminal reaches only the command
(and these stages, which ignore it and clean up once the command has gone).
"""

import argparse
import os
import re
import runpy
import secrets
import shlex
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import waiting  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
DISPLAY_NUMBER = 99
SCREEN = "1920x1080"
VETH_ADDRESS = "127.9.0.1/32"
BLACKHOLE_ADDRESS = "127.0.0.2"
SILENT_ADDRESS = "127.0.0.3"
FAKE_TOOLS = ("spd-say", "xdg-open")

# Variables of the outer session that would lead programs in the sandbox to the outer world
# (its bus, its keyring, its proxy, its configuration folders) or make a run depend on who
# started it.
SCRUBBED_VARS = (
    "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "WAYLAND_DISPLAY", "XAUTHORITY",
    "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "SESSION_MANAGER", "DESKTOP_SESSION",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP",
    "LANGUAGE", "LC_ALL", "LC_MESSAGES",
    "http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
    "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY",
    "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE",
)


class SetupError(Exception):
    pass


def log(message):
    """Setup progress goes to the sandbox log in the artifacts, not to the test's output."""
    stream = LOG["stream"]
    if stream:
        now = time.time()
        stream.write("%s.%03d %s\n" % (time.strftime("%H:%M:%S", time.localtime(now)),
                                        int(now * 1000) % 1000, message))
        stream.flush()


LOG = {"stream": None}


def run_checked(argv, what, **kwargs):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            **kwargs)
    if result.returncode != 0:
        raise SetupError("%s failed (%s): %s" % (what, " ".join(argv), result.stdout.strip()))
    return result.stdout


def end_process(proc, signum, timeout):
    """Sends signum, waits up to timeout seconds, then kills; returns once proc has ended."""
    proc.send_signal(signum)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def returncode_to_exit(returncode):
    """A child's status as a shell reports it: its exit code, or 128 + the signal."""
    return 128 - returncode if returncode < 0 else returncode


# ----------------------------------------------------------------------------------- init

def stage_init(args, command):
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--stage", "setup",
                              "--name", args.name, "--"] + command)

    def forward(signum, _frame):
        try:
            os.kill(child.pid, signum)
        except ProcessLookupError:
            pass

    # Ctrl-C reaches the setup stage straight from the terminal; forwarding it would make
    # it twice. A handler (not SIG_IGN, which children would inherit) keeps PID 1 alive.
    signal.signal(signal.SIGINT, lambda *_: None)
    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGHUP, forward)
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            return 1
        if pid == child.pid:
            return returncode_to_exit(os.waitstatus_to_exitcode(status))


# ---------------------------------------------------------------------------------- setup

def load_settings(build_dir):
    path = os.path.join(build_dir, "generated", "settings.py")
    if not os.path.exists(path):
        raise SetupError("%s not found; configure the build first (cmake --preset default)" % path)
    return runpy.run_path(path)


def test_hosts(settings):
    """Every name the fake platform answers for, all on 127.0.0.1."""
    domain = settings["PLATFORM_DOMAIN"]
    names = [
        settings["PLATFORM_HOST"],
        settings["SIBLING_HOST"],
        "deep.sub." + domain,
        domain,
        "foreign.example",
        # Look-alikes for host checks: the domain as a label of a foreign name, and a name
        # that merely ends in the domain's letters.
        domain + ".foreign.example",
        "evil" + domain,
    ]
    seen = []
    for name in names:
        if name not in seen:
            seen.append(name)
    return seen


def write_hosts(path, hosts):
    lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost ip6-localhost ip6-loopback"]
    lines += ["127.0.0.1\t%s" % host for host in hosts]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def make_certificates(directory, hosts):
    ca_key = os.path.join(directory, "ca.key")
    ca_crt = os.path.join(directory, "ca.crt")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    crt = os.path.join(directory, "server.crt")
    ext = os.path.join(directory, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run_checked(["openssl", "req", "-x509"] + ec + [
        "-keyout", ca_key, "-out", ca_crt, "-days", "7", "-sha256",
        "-subj", "/O=Quillet e2e sandbox/CN=Quillet e2e sandbox CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign"], "making the test CA")
    run_checked(["openssl", "req", "-new"] + ec + [
        "-keyout", key, "-out", csr, "-subj", "/CN=" + hosts[0]], "making the server key")
    san = ",".join(["DNS:" + h for h in hosts] + ["IP:127.0.0.1"])
    with open(ext, "w", encoding="ascii") as f:
        f.write("subjectAltName=%s\n" % san)
        f.write("basicConstraints=critical,CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
        f.write("extendedKeyUsage=serverAuth\n")
        f.write("subjectKeyIdentifier=hash\n")
        f.write("authorityKeyIdentifier=keyid,issuer\n")
    run_checked(["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
                 "-CAcreateserial", "-out", crt, "-days", "7", "-sha256", "-extfile", ext],
                "signing the server certificate")
    return ca_crt, crt, key


def bind_mount(source, target):
    run_checked(["mount", "--bind", source, target], "bind-mounting %s" % target)


def set_up_network():
    run_checked(["ip", "link", "set", "lo", "up"], "raising loopback")
    # GLib resolves with AI_ADDRCONFIG, which answers nothing while loopback is the only
    # interface with an address; a veth pair with a 127.x address on one end fixes that.
    run_checked(["ip", "link", "add", "sbx0", "type", "veth", "peer", "name", "sbx1"],
                "adding the veth pair")
    run_checked(["ip", "addr", "add", VETH_ADDRESS, "dev", "sbx0"], "addressing the veth")
    run_checked(["ip", "link", "set", "sbx0", "up"], "raising the veth")
    run_checked(["ip", "link", "set", "sbx1", "up"], "raising the veth peer")


class Services:
    """Background processes of the setup stage, ended in reverse order of start."""

    def __init__(self):
        self.procs = []

    def start(self, name, argv, log_path, env, **kwargs):
        log_file = open(log_path, "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log_file,
                                stderr=subprocess.STDOUT, env=env, start_new_session=True,
                                **kwargs)
        log_file.close()
        self.procs.append((name, proc))
        log("started %s (pid %d)" % (name, proc.pid))
        return proc

    def check_alive(self):
        for name, proc in self.procs:
            if proc.poll() is not None:
                raise SetupError("%s exited early with status %s" % (name, proc.returncode))

    def stop(self):
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                end_process(proc, signal.SIGTERM, 5)
            log("stopped %s (status %s)" % (name, proc.returncode))
        self.procs = []


def wait_until_up(check, timeout, what, services=None):
    """Waits for a service of the sandbox to answer; a service that died meanwhile fails at once."""
    waiting.wait_until(check, timeout, what, tolerate=(Exception,), error=SetupError,
                       before_each=services.check_alive if services else None)


def start_xvfb(services, env, artifacts):
    read_fd, write_fd = os.pipe()
    services.start("Xvfb", [
        "Xvfb", ":%d" % DISPLAY_NUMBER, "-screen", "0", SCREEN + "x24", "-nolisten", "tcp",
        "-nolock", "-noreset", "-displayfd", str(write_fd)],
        os.path.join(artifacts, "xvfb.log"), env, pass_fds=(write_fd,))
    os.close(write_fd)
    # Xvfb writes its display number once it accepts connections.
    ready = {}

    def reader():
        with os.fdopen(read_fd, "rb") as f:
            ready["data"] = f.readline()

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    wait_until_up(lambda: "data" in ready and ready["data"].strip(), 20, "Xvfb", services)


def wm_answers(env):
    result = subprocess.run(["wmctrl", "-m"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    return result.returncode == 0 and "Name:" in result.stdout


def fake_platform_answers(host, ca_file):
    context = ssl.create_default_context(cafile=ca_file)
    for url, ctx in (("http://127.0.0.1/__fake/health", None),
                     ("https://%s/__fake/health" % host, context),
                     ("https://%s:8443/__fake/health" % host, context)):
        with urllib.request.urlopen(url, context=ctx, timeout=2) as response:
            if response.status != 200:
                return False
    return True


def sandbox_env(base, run_dir, artifacts, paths):
    env = {k: v for k, v in base.items() if k not in SCRUBBED_VARS and not k.startswith("ORMEL_")}
    env.update({
        "HOME": paths["home"],
        "XDG_RUNTIME_DIR": paths["runtime"],
        "TMPDIR": paths["tmp"],
        "DISPLAY": ":%d" % DISPLAY_NUMBER,
        "GDK_BACKEND": "x11",
        "LANG": "C.UTF-8",
        # No accessibility bus runs here; without this GTK waits for it and warns.
        "NO_AT_BRIDGE": "1",
        "PATH": paths["fakes"] + os.pathsep + base.get("PATH", "/usr/bin:/bin"),
        "SANDBOX": "1",
        "SANDBOX_RUN_DIR": run_dir,
        "SANDBOX_ARTIFACTS": artifacts,
        "SANDBOX_LOG_DIR": paths["logs"],
        "SANDBOX_FAKES_DIR": paths["fakes"],
        "SANDBOX_HOSTS_FILE": paths["hosts"],
        "SANDBOX_CA_FILE": paths["ca"],
        "SANDBOX_FAKE_CONTROL": "http://127.0.0.1",
        "SANDBOX_BLACKHOLE_ADDR": BLACKHOLE_ADDRESS,
        "SANDBOX_SILENT_ADDR": SILENT_ADDRESS,
        "SANDBOX_SCREEN": SCREEN,
    })
    return env


def stage_setup(args, command):
    build_dir = os.environ.get("QUILLET_BUILD_DIR") or os.path.join(HERE, "..", "..", "build", "default")
    source_dir = os.environ.get("QUILLET_SOURCE_DIR") or os.path.join(HERE, "..", "..")
    build_dir = os.path.abspath(build_dir)
    source_dir = os.path.abspath(source_dir)
    # The name becomes one folder name, never a path that climbs out of e2e-artifacts.
    name = re.sub(r"[^A-Za-z0-9._-]", "_", args.name).lstrip(".") or "sandbox"
    artifacts = os.path.join(build_dir, "e2e-artifacts", name)
    shutil.rmtree(artifacts, ignore_errors=True)
    os.makedirs(artifacts)
    LOG["stream"] = open(os.path.join(artifacts, "sandbox.log"), "a", encoding="utf-8")

    # Ctrl-C during set-up stops it. Once the command runs, Ctrl-C is the command's to act
    # on, and teardown follows when it has gone.
    terminated = {"signal": None, "session": False}

    def on_int(signum, _frame):
        if not terminated["session"]:
            terminated["signal"] = signum
            raise KeyboardInterrupt

    def on_term(signum, _frame):
        terminated["signal"] = signum
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_int)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)

    services = Services()
    run_dir = None
    try:
        settings = load_settings(build_dir)
        # The run folder is a tmpfs of this mount namespace: whatever happens, its content
        # goes with the namespace, and parallel sandboxes never see each other's files.
        run_dir = tempfile.mkdtemp(prefix="quillet-sandbox.", dir="/tmp")
        run_checked(["mount", "-t", "tmpfs", "-o", "mode=0755", "sandbox-run", run_dir],
                    "mounting the run folder")
        os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
        run_checked(["mount", "-t", "tmpfs", "-o", "mode=1777", "sandbox-x11", "/tmp/.X11-unix"],
                    "mounting a private /tmp/.X11-unix")
        # Xvfb compiles its keymap into /var/lib/xkb/server-<display>.xkm; every sandbox uses
        # the same display number, so sandboxes starting together would overwrite each
        # other's keymap and Xvfb fails "Failed to activate virtual core keyboard".
        if os.path.isdir("/var/lib/xkb"):
            run_checked(["mount", "-t", "tmpfs", "-o", "mode=0755", "sandbox-xkb", "/var/lib/xkb"],
                        "mounting a private /var/lib/xkb")
        paths = {
            "home": os.path.join(run_dir, "home"),
            "runtime": os.path.join(run_dir, "runtime"),
            "tmp": os.path.join(run_dir, "tmp"),
            "fakes": os.path.join(run_dir, "fakes"),
            "certs": os.path.join(run_dir, "certs"),
            "hosts": os.path.join(run_dir, "hosts"),
            "logs": os.path.join(artifacts, "logs"),
        }
        for key in ("home", "runtime", "tmp", "certs"):
            os.makedirs(paths[key], mode=0o700)
        os.makedirs(paths["fakes"])
        os.makedirs(paths["logs"])
        for tool in FAKE_TOOLS:
            os.symlink(os.path.join(HERE, "fake-tool"), os.path.join(paths["fakes"], tool))

        set_up_network()
        hosts = test_hosts(settings)
        write_hosts(paths["hosts"], hosts)
        bind_mount(paths["hosts"], "/etc/hosts")
        log("hosts: %s" % " ".join(hosts))

        ca_crt, server_crt, server_key = make_certificates(paths["certs"], hosts)
        paths["ca"] = ca_crt
        bundle = os.path.join(paths["certs"], "ca-certificates.crt")
        with open(bundle, "w", encoding="ascii") as out:
            with open(SYSTEM_BUNDLE, encoding="ascii") as system:
                out.write(system.read().rstrip("\n") + "\n")
            with open(ca_crt, encoding="ascii") as ca:
                out.write(ca.read())
        os.chmod(bundle, 0o644)
        bind_mount(bundle, SYSTEM_BUNDLE)
        shutil.copy(ca_crt, os.path.join(artifacts, "sandbox-ca.crt"))
        log("test CA ready")

        env = sandbox_env(os.environ, run_dir, artifacts, paths)
        env["QUILLET_BUILD_DIR"] = build_dir
        env["QUILLET_SOURCE_DIR"] = source_dir
        os.environ.clear()
        os.environ.update(env)

        start_xvfb(services, env, artifacts)
        services.start("openbox", ["openbox", "--sm-disable"],
                       os.path.join(artifacts, "openbox.log"), env)
        wait_until_up(lambda: wm_answers(env), 20, "openbox", services)
        log("display :%d with openbox" % DISPLAY_NUMBER)

        pages = os.path.join(source_dir, "tests", "e2e", "pages")
        services.start("fake platform", [
            "/usr/bin/python3", os.path.join(HERE, "fake_platform.py"),
            "--cert", server_crt, "--key", server_key, "--pages", pages,
            "--blackhole", BLACKHOLE_ADDRESS, "--silent", SILENT_ADDRESS],
            os.path.join(artifacts, "fake-platform.log"), env)
        wait_until_up(lambda: fake_platform_answers(hosts[0], ca_crt), 20, "the fake platform",
                      services)
        log("fake platform answers")

        # The bus daemon's own complaints (it cannot raise its file limit here) and the output
        # of the services it activates (at-spi, dconf) go to a log of their own, not into the
        # command's output. dbus-run-session reads the bus address from a pipe of its own.
        bus_wrapper = os.path.join(run_dir, "dbus-daemon")
        with open(bus_wrapper, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nexec dbus-daemon \"$@\" >>%s 2>&1\n"
                    % shlex.quote(os.path.join(artifacts, "dbus-daemon.log")))
        os.chmod(bus_wrapper, 0o755)
        terminated["session"] = True
        session = subprocess.Popen(
            ["dbus-run-session", "--dbus-daemon=" + bus_wrapper, "--", sys.executable, os.path.abspath(__file__),
             "--stage", "session", "--name", args.name, "--"] + command,
            env=env, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        try:
            session.wait()
        except KeyboardInterrupt:
            # SIGTERM or SIGHUP to the sandbox: pass it on to the command's side and wait.
            end_process(session, terminated["signal"] or signal.SIGTERM, 10)
        log("command ended with status %s" % session.returncode)
        return returncode_to_exit(session.returncode)
    except SetupError as error:
        print("e2e sandbox: setup failed: %s" % error, file=sys.stderr)
        log("setup failed: %s" % error)
        return 1
    except KeyboardInterrupt:
        return 128 + (terminated["signal"] or signal.SIGINT)
    finally:
        services.stop()
        if run_dir:
            subprocess.run(["umount", "--lazy", run_dir], stderr=subprocess.DEVNULL)
            try:
                os.rmdir(run_dir)
            except OSError:
                pass


# -------------------------------------------------------------------------------- session

def secret_service_owned(env):
    result = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
         "string:org.freedesktop.secrets"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return result.returncode == 0 and "boolean true" in result.stdout


def check_secret_store(env):
    attrs = ["service", "sandbox.check", "username", "sandbox"]
    subprocess.run(["secret-tool", "store", "--label=sandbox check"] + attrs, input="ok",
                   env=env, text=True, check=True, timeout=20,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    found = subprocess.run(["secret-tool", "lookup"] + attrs, env=env, text=True, timeout=20,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    subprocess.run(["secret-tool", "clear"] + attrs, env=env, timeout=20,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if found.stdout != "ok":
        raise SetupError("the secret store did not give back a stored secret (%s)"
                         % found.stderr.strip())


def stage_session(args, command):
    artifacts = os.environ["SANDBOX_ARTIFACTS"]
    LOG["stream"] = open(os.path.join(artifacts, "sandbox.log"), "a", encoding="utf-8")
    # SIGINT is ignored as inherited from the setup stage; a handler of our own puts it back
    # to the default in the command after exec.
    signal.signal(signal.SIGINT, lambda *_: None)
    stop = {"signal": None}

    def on_term(signum, _frame):
        stop["signal"] = signum
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)

    env = dict(os.environ)
    password = secrets.token_hex(16)
    keyring_log = open(os.path.join(artifacts, "gnome-keyring.log"), "ab")
    keyring = subprocess.Popen(
        ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=keyring_log, env=env,
        start_new_session=True)
    keyring_log.close()
    command_proc = None
    try:
        # The password on standard input unlocks (and here first creates) the login
        # collection, which becomes the default collection.
        keyring.stdin.write(password.encode())
        keyring.stdin.close()

        exported = {}

        def read_exports():
            for raw in keyring.stdout:
                line = raw.decode(errors="replace").strip()
                key, sep, value = line.partition("=")
                if sep and key.isupper():
                    exported[key] = value

        threading.Thread(target=read_exports, daemon=True).start()
        wait_until_up(lambda: keyring.poll() is None and secret_service_owned(env), 20,
                      "the Secret Service")
        check_secret_store(env)
        env.update(exported)
        env["SANDBOX_KEYRING_PASSWORD"] = password
        log("secret service ready (%s)" % ", ".join(sorted(exported)) if exported
            else "secret service ready")

        log("running: %s" % " ".join(command))
        try:
            command_proc = subprocess.Popen(command, env=env)
        except OSError as error:
            print("e2e sandbox: cannot run %s: %s" % (command[0], error), file=sys.stderr)
            return 127 if isinstance(error, FileNotFoundError) else 126
        return returncode_to_exit(command_proc.wait())
    except SetupError as error:
        print("e2e sandbox: setup failed: %s" % error, file=sys.stderr)
        log("setup failed: %s" % error)
        return 1
    except subprocess.SubprocessError as error:
        print("e2e sandbox: setup failed: the secret store check failed: %s" % error,
              file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        if command_proc and command_proc.poll() is None:
            end_process(command_proc, stop["signal"] or signal.SIGTERM, 8)
        return 128 + (stop["signal"] or signal.SIGINT)
    finally:
        if keyring.poll() is None:
            end_process(keyring, signal.SIGTERM, 5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stage", choices=("init", "setup", "session"), default="init")
    parser.add_argument("--name", default="sandbox")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    stage = {"init": stage_init, "setup": stage_setup, "session": stage_session}[args.stage]
    sys.exit(stage(args, command))


if __name__ == "__main__":
    main()
