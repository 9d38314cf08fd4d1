#!/usr/bin/python3
"""Installs the Debian packages on this machine for real, following README's
administrator quick start step by step, and removes them again.

  1. builds the packages with CPack from this build tree, signed with a
     throwaway maker key (scripts/make-test-pki), and runs lintian on them:
     no error or warning, the /opt tags overridden in the packages;
  2. (root, no systemd, a machine without the packages) with a stand-in
     browser package already in /opt/google/chrome, the quick start:
     install (the service's maintainer scripts cope without systemd and say
     so; the host becomes root:korvane-rum 2755 through dpkg-statoverride),
     trust anchor (the test PKI's root through update-ca-certificates),
     policy, extension ids, browser signing, registration, start (the
     service by hand, under the unit's capability bounding set alone),
     check; then one round trip through the installed set-group-id host
     under the signed browser, found through the system manifest, with
     `LUMOServiceController --control status` listing it. The browser is
     Debian's chromium where its package is installed (scripts/deps
     installs it): headless, as `nobody`, with a test extension whose
     service worker sends the requests through chrome.runtime's native
     messaging; elsewhere the browser stand-in, started by the test. The
     run says which;
  2b. (Chromium) its package installed again under the running browser:
     the trigger signs the new executable, the running image is deleted,
     and the running browser's extension is still answered;
  3. a browser update signed again by the trigger, the host package
     installed again (its postinst signs the browser already there and
     converges on the same manifests), the browser removed (its signature
     goes with it);
  4. purges the packages with the service still running: the host first
     (the group stays while the service admits it), then the service (prerm
     stops it through its pid file);
  5. the service package alone makes its group too; the host package of
     version 1.0.0, which shipped the three system manifests as conffiles
     (a minimal package of that name and version, built here), upgraded to
     this one: the old manifests go (an edited one is kept as .dpkg-bak),
     dpkg keeps no obsolete conffile, postinst refuses nothing; then both
     purged, and nothing the packages or their scripts made is left (the
     rotated events file, the record, the group and the override included),
     while the files of others are untouched.

Whatever happens, the machine is left as it was found: every step that
changes it is recorded first in a state file, and the cleanup that undoes
it runs on failure, on SIGTERM, and at the start of the next run should
this one have been killed. One run at a time machine-wide (a lock file).
The installed service runs where the installed host looks for it
(/run/korvane): the host is set-group-id, and in glibc's secure mode it
ignores the variables that move it; the other tests' services use
private folders.
"""

import fcntl
import grp
import json
import os
import pwd
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import chromium_browser

LAYOUT = os.environ["KORV_PACKAGING_LAYOUT"]
MAKE_TEST_PKI = os.environ["KORV_MAKE_TEST_PKI"]
LAUNCHER = os.environ["KORV_LAUNCHER"]

LOCK = "/run/lock/korvane-install-test.lock"
GROUP = "korvane-rum"
EXTENSIONS_CONF = "/etc/korvane/extensions.conf"
POLICY = "/etc/korvane/lumo-policy.json"
DEFAULTS = "/etc/default/LUMOServiceController"
EVENTS = "/var/log/korvane/lumo-events.jsonl"
RUNTIME = "/run/korvane"
CA_DIR = "/usr/local/share/ca-certificates"
SYSTEM_MANIFESTS = ["/etc/opt/chrome/native-messaging-hosts", "/etc/chromium/native-messaging-hosts",
                    "/etc/opt/edge/native-messaging-hosts"]
STATE_DIR = "/var/lib/korvane-install-test"
STATE = STATE_DIR + "/state.json"
BROWSER_PACKAGE = "korvane-install-test-browser"
CHROME = "/opt/google/chrome/chrome"
SIGNING_CONF = "/etc/korvane/browser-signing.conf"
OTHER_MANIFEST = "/etc/opt/chrome/native-messaging-hosts/org.example.admin-written.json"
EXTENSION = "abcdefghijklmnopabcdefghijklmnop"
CHROMIUM = chromium_browser.CHROMIUM
CHROMIUM_PACKAGE = "chromium"
# Other engineers' apt runs hold the dpkg lock for a while; waiting this
# long for it is far beyond a normal package installation.
DPKG_LOCK_WAIT_S = 300
# What the installation may touch, compared before and after.
WATCHED = ["/opt", "/etc/opt", "/etc/chromium", "/etc/korvane", "/etc/default",
           "/etc/systemd/system", "/lib/systemd/system", "/usr/lib/debug/.build-id",
           "/usr/share/doc", "/var/lib/korvane", "/var/log/korvane", RUNTIME,
           "/var/lib/systemd/deb-systemd-helper-enabled",
           "/var/lib/systemd/deb-systemd-helper-masked", CA_DIR]


def run(*args, check=True, timeout=600, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed with status {r.returncode}:\n"
                             f"{r.stdout}\n{r.stderr}")
    return r


def dpkg(*args, check=True):
    """dpkg, waiting while another dpkg or apt holds the database lock."""
    deadline = time.monotonic() + DPKG_LOCK_WAIT_S
    while True:
        r = run("dpkg", *args, check=False)
        locked = "lock" in r.stderr and ("dpkg frontend" in r.stderr or "locked" in r.stderr)
        if not locked or time.monotonic() > deadline:
            break
        time.sleep(2)
    if check and r.returncode != 0:
        raise AssertionError(f"dpkg {' '.join(args)} failed with status {r.returncode}:\n"
                             f"{r.stdout}\n{r.stderr}")
    return r


def installed(package):
    r = run("dpkg-query", "-W", "-f=${Status}", package, check=False)
    return r.returncode == 0 and "not-installed" not in r.stdout and r.stdout.strip() != ""


def snapshot(paths):
    seen = {}
    for top in paths:
        if not os.path.lexists(top):
            continue
        seen[top] = os.lstat(top).st_mode
        for base, dirs, files in os.walk(top):
            for name in dirs + files:
                p = os.path.join(base, name)
                try:
                    seen[p] = os.lstat(p).st_mode
                except FileNotFoundError:
                    pass
    return seen


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- state


def load_state():
    try:
        with open(STATE) as f:
            return json.load(f)
    except (FileNotFoundError, ValueError):
        return None


def save_state(state):
    os.makedirs(STATE_DIR, exist_ok=True)
    tmp = STATE + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, STATE)


def undo(state):
    """Undoes what a run recorded, in reverse order; quiet about what is
    already gone."""
    errors = []
    browser = state.get("chromium_pid")
    if browser and start_time(browser) == state.get("chromium_start"):
        try:
            os.killpg(browser, signal.SIGKILL)
        except ProcessLookupError:
            pass
    pid = state.get("service_pid")
    if pid and start_time(pid) == state.get("service_start"):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 30
        while start_time(pid) == state.get("service_start") and time.monotonic() < deadline:
            time.sleep(0.1)
    packages = [p for p in state.get("packages", []) if installed(p)]
    if packages:
        r = dpkg("--purge", *packages, check=False)
        if r.returncode != 0:
            errors.append(r.stderr)
    for path in reversed(state.get("files", [])):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        except OSError as e:
            errors.append(f"{path}: {e}")
    if state.get("browser") and installed(BROWSER_PACKAGE):
        r = dpkg("--purge", BROWSER_PACKAGE, check=False)
        if r.returncode != 0:
            errors.append(r.stderr)
    for path in sorted(state.get("dirs", []), key=len, reverse=True):
        try:
            os.rmdir(path)
        except FileNotFoundError:
            pass
        except OSError as e:
            errors.append(f"{path}: {e}")
    if state.get("ca"):
        # The test root was in the system store: the store is made again
        # without it.
        r = run("update-ca-certificates", "--fresh", check=False)
        if r.returncode != 0:
            errors.append(r.stdout + r.stderr)
        left = [n for n in os.listdir("/etc/ssl/certs") if n.startswith("korvane-install-test")]
        if left:
            errors.append(f"still in /etc/ssl/certs: {left}")
    return errors


def start_time(pid):
    """Field 22 of /proc/<pid>/stat, or None when the process is gone or has
    ended (a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return None if fields[0] in ("Z", "X") else int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


class Interrupted(Exception):
    pass


def on_signal(signum, frame):
    raise Interrupted(f"signal {signum}")


# ---------------------------------------------------------------- the test


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(LAYOUT) as f:
            cls.layout = json.load(f)
        cls.tmp = tempfile.TemporaryDirectory(prefix="korv-install-")
        cls.work = cls.tmp.name
        os.chmod(cls.work, 0o755)
        cls.pki = os.path.join(cls.work, "pki")
        run(MAKE_TEST_PKI, cls.pki, cls.layout["team_id"])
        os.chmod(cls.pki, 0o755)
        os.chmod(os.path.join(cls.pki, "trusted.pem"), 0o644)
        out = os.path.join(cls.work, "debs")
        # korv-codesign keeps a signature only when its chain is trusted:
        # the packaging machine trusts the test root for this build.
        env = dict(os.environ, KORV_SIGNING_CERTIFICATE=os.path.join(cls.pki, "maker.pem"),
                   KORV_SIGNING_KEY=os.path.join(cls.pki, "maker.key"),
                   KORV_SIGNING_CHAIN=os.path.join(cls.pki, "chain.pem"),
                   SSL_CERT_FILE=os.path.join(cls.pki, "trusted.pem"))
        run("cpack", "--config", cls.layout["cpack_config"], "-G", "DEB", "-B", out, env=env)
        cls.debs = {}
        for name in os.listdir(out):
            if name.endswith(".deb"):
                deb = os.path.join(out, name)
                cls.debs[run("dpkg-deb", "-f", deb, "Package").stdout.strip()] = deb

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_lintian(self):
        if not shutil.which("lintian"):
            self.fail("lintian is missing: scripts/deps installs it")
        r = run("lintian", "--tag-display-limit", "0", "--show-overrides",
                *sorted(self.debs.values()), check=False)
        bad = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(bad, [], r.stdout)
        # The locations browser vendors use, overridden with a reason each.
        overridden = {line.split()[2] for line in r.stdout.splitlines() if line.startswith("O:")}
        self.assertIn("dir-or-file-in-opt", overridden, r.stdout)

    def test_install_use_purge(self):
        if os.geteuid() != 0:
            self.skipTest("installs packages: needs root")
        if os.path.isdir("/run/systemd/system"):
            self.skipTest("systemd runs here: the packaged service would start for real")
        if "service" not in self.layout["components"]:
            self.skipTest("the build has no LUMOServiceController target")
        os.makedirs(os.path.dirname(LOCK), exist_ok=True)
        with open(LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            stale = load_state()
            if stale:
                # A run that was killed: put the machine back first.
                errors = undo(stale)
                self.assertEqual(errors, [], "cleaning up after an earlier run")
                os.unlink(STATE)
            self.refuse_a_machine_in_use()
            old = {s: signal.signal(s, on_signal) for s in (signal.SIGTERM, signal.SIGINT)}
            self.state = {"packages": [], "files": [], "dirs": [], "browser": False}
            save_state(self.state)
            try:
                self.steps()
            finally:
                errors = undo(self.state)
                for s, h in old.items():
                    signal.signal(s, h)
                if not errors:
                    os.unlink(STATE)
                    try:
                        os.rmdir(STATE_DIR)
                    except OSError:
                        pass
                self.assertEqual(errors, [], "cleanup")

    def refuse_a_machine_in_use(self):
        """Skips on a machine that already has what the test would install:
        it cannot be put back as it was."""
        packages = [self.layout["host_package"], self.layout["service_package"], BROWSER_PACKAGE]
        busy = [p for p in packages if installed(p)]
        busy += [p for p in ("/opt/korvane", "/opt/google/chrome", "/etc/korvane",
                             OTHER_MANIFEST, "/var/lib/korvane", RUNTIME, DEFAULTS,
                             CHROMIUM + ".codesig",
                             "/var/log/korvane") if os.path.lexists(p)]
        if run("getent", "group", GROUP, check=False).returncode == 0:
            busy.append(f"the group {GROUP}")
        if busy:
            self.skipTest(f"this machine already has {', '.join(busy)}")

    # -- recorded changes

    def make_dirs(self, path):
        missing = []
        p = path
        while not os.path.isdir(p):
            missing.append(p)
            p = os.path.dirname(p)
        for d in reversed(missing):
            self.state["dirs"].append(d)
            save_state(self.state)
            os.mkdir(d)

    def write(self, path, data, mode=0o644):
        self.make_dirs(os.path.dirname(path))
        self.state["files"].append(path)
        save_state(self.state)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def install(self, *packages_and_debs):
        self.state["packages"] += [p for p, _ in packages_and_debs]
        save_state(self.state)
        return dpkg("-i", *[d for _, d in packages_and_debs])

    def edit(self, path, data):
        """Rewrites a configuration file of the packages in place, as an
        administrator's editor does (purge removes it)."""
        with open(path, "wb") as f:
            f.write(data)

    # -- the road

    def steps(self):
        host_pkg, service_pkg = self.layout["host_package"], self.layout["service_package"]
        host_path, service_path = self.layout["host_path"], self.layout["service_path"]
        host_dir = os.path.dirname(host_path)
        register, resign = host_dir + "/register-host", host_dir + "/korv-resign-browsers"
        codesign = host_dir + "/korv-codesign"
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}

        # A manifest an administrator wrote for another host, beside ours.
        other = json.dumps({"name": "org.example.admin_written", "path": "/usr/bin/true",
                            "type": "stdio", "allowed_origins": []}).encode()
        self.write(OTHER_MANIFEST, other)
        watched_before = snapshot(WATCHED)
        started = time.monotonic()
        self.choose_browser()
        extensions = [EXTENSION] + ([self.chromium_extension] if self.chromium else [])

        # A browser is on the machine before the host.
        self.launcher = read(LAUNCHER)
        self.state["browser"] = True
        self.state["files"].append(CHROME + ".codesig")
        for d in ("/opt/google", "/opt/google/chrome"):
            if d not in self.state["dirs"]:
                self.state["dirs"].append(d)
        save_state(self.state)
        dpkg("-i", self.browser_package("1", self.launcher))

        # 1. Install.
        r = self.install((host_pkg, self.debs[host_pkg]),
                         (service_pkg, self.debs[service_pkg]),
                         (host_pkg + "-dbgsym", self.debs[host_pkg + "-dbgsym"]),
                         (service_pkg + "-dbgsym", self.debs[service_pkg + "-dbgsym"]))
        out = r.stdout + r.stderr
        self.assertIn("systemd is not running", out)
        # postinst tried the browser already installed; no key is configured.
        self.assertIn("browser-signing.conf is absent: no browser was signed", out)
        self.assertIn("names no extension", out)
        for path in (host_path, host_path + ".codesig", service_path, service_path + ".codesig",
                     register, codesign, resign, EXTENSIONS_CONF, POLICY, DEFAULTS):
            self.assertTrue(os.path.isfile(path), path)
        for d in SYSTEM_MANIFESTS:
            self.assertFalse(os.path.exists(os.path.join(d, self.manifest_name())), d)
        # Enabled for systemd's next start, through deb-systemd-helper.
        self.assertTrue(os.path.lexists(
            "/etc/systemd/system/multi-user.target.wants/LUMOServiceController.service"))
        # The host is set-group-id to the group the service admits, kept by
        # dpkg across upgrades.
        group = grp.getgrnam(GROUP)
        st = os.stat(host_path)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                         (0, group.gr_gid, 0o2755))
        self.assertEqual(run("dpkg-statoverride", "--list", host_path).stdout.split(),
                         ["root", GROUP, "2755", host_path])

        # Each command an administrator runs tells its usage and exit statuses.
        for command in (codesign, resign, register, service_path):
            with self.subTest(help=command):
                r = run(command, "--help", env=env, check=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("usage:", r.stdout)
                self.assertIn("Exit status", r.stdout)

        # 2. Trust anchor, as README says.
        anchor = os.path.join(CA_DIR, f"korvane-install-test-{os.getpid()}.crt")
        self.make_dirs(CA_DIR)
        self.state["ca"] = True
        self.write(anchor, read(os.path.join(self.pki, "root-ca.pem")))
        run("update-ca-certificates")
        for path, ident in ((host_path, self.layout["bundle_id"]),
                            (service_path, "com.korvane.LUMOServiceController")):
            with self.subTest(verify=path):
                r = run(codesign, "--verify", "--identifier", ident, "--team",
                        self.layout["team_id"], "--require-runtime", path, env=env, check=False)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        # 3. Policy.
        self.edit(POLICY, json.dumps({
            "version": 5, "rum_allowed_extensions": extensions, "rum_throttle_cnt": 20,
            "max_payload_size": 128, "rum_policy_fetch_interval": 0}, indent=2).encode())

        # 4. Extension ids, and the system manifests written from them.
        self.edit(EXTENSIONS_CONF,
                  read(EXTENSIONS_CONF) + "".join(f"{e}\n" for e in extensions).encode())
        r = run(register, "install", "--system", env=env, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        manifests = {d: os.path.join(d, self.manifest_name()) for d in SYSTEM_MANIFESTS}
        for path in manifests.values():
            manifest = json.loads(read(path))
            self.assertEqual(manifest["path"], host_path)
            self.assertEqual(manifest["allowed_origins"],
                             [f"chrome-extension://{e}/" for e in extensions])

        # 5. Browser signing: an unsafe configuration is refused, a safe one used.
        conf = ("[chrome]\n"
                f"certificate = {self.pki}/google.pem\n"
                f"key = {self.pki}/google.key\n"
                f"chain = {self.pki}/chain.pem\n")
        if self.chromium:
            # Chromium signed as an identity the host accepts.
            conf += ("[chromium]\n"
                     f"certificate = {self.pki}/google.pem\n"
                     f"key = {self.pki}/google.key\n"
                     f"chain = {self.pki}/chain.pem\n"
                     "identifier = com.google.Chrome\n")
        conf = conf.encode()
        # The administrator's own file keeps /etc/korvane after the purge:
        # the folder goes with it.
        self.state["dirs"].append(os.path.dirname(SIGNING_CONF))
        self.write(SIGNING_CONF, conf, mode=0o644)
        r = run(resign, env=env, check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("may be read or written by others", r.stderr)
        self.assertFalse(os.path.exists(CHROME + ".codesig"))
        os.chmod(SIGNING_CONF, 0o600)
        r = run(resign, env=env, check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("chrome: signed /opt/google/chrome/chrome", r.stderr)
        if self.chromium:
            self.assertIn(f"chromium: signed {CHROMIUM}", r.stderr)

        # 6. Start (no systemd: by hand, as README says), under the unit's
        # capability bounding set alone, so a restriction that breaks the
        # service shows here.
        self.start_service(service_path)
        try:
            # 7. Check.
            r = run(resign, "--check", env=env, check=False)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            for browser in [CHROME] + ([CHROMIUM] if self.chromium else []):
                r = run(codesign, "--verify", "--identifier", "com.google.Chrome", "--team",
                        "EQHXZ8M8AV", browser, env=env, check=False)
                self.assertEqual(r.returncode, 0, r.stderr)
            r = run(service_path, "--control", "status", env=env, check=False)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("policy version: 5", r.stdout)

            if self.chromium:
                self.chromium_round_trip(service_path, env)
                self.chromium_upgraded_under_it(service_path, resign, env)
                self.stop_chromium()
            else:
                self.round_trip(manifests[SYSTEM_MANIFESTS[0]], service_path, env)
            self.browser_updates_and_reinstalls(host_pkg, manifests, resign, env)

            # Purge with the service still running: prerm stops it.
            with open(EVENTS + ".1", "wb") as f:
                f.write(b"{}\n")  # the generation a rotation leaves
            packages = [host_pkg + "-dbgsym", service_pkg + "-dbgsym", host_pkg, service_pkg]
            dpkg("--purge", host_pkg + "-dbgsym", host_pkg)
            self.assertTrue(self.group_exists(), "the host's purge removed the group the "
                            "installed service admits")
            r = dpkg("--purge", service_pkg + "-dbgsym", service_pkg)
            self.assertIn("stopping LUMOServiceController", r.stdout + r.stderr)
            self.assertIsNone(start_time(self.state["service_pid"]), "still running")
        finally:
            self.stop_chromium()
            self.stop_service()
        self.assertFalse(self.group_exists())
        self.service_alone_then_upgrade_from_1_0_0(host_pkg, service_pkg)
        for p in packages:
            self.assertFalse(installed(p), p)
        self.assertFalse(self.group_exists())
        self.assertEqual(run("dpkg-statoverride", "--list", host_path, check=False).stdout, "")
        # What is left beyond the test's own files was left by the packages.
        fixture = {SIGNING_CONF, "/etc/korvane", CA_DIR + "/" + os.path.basename(anchor)}
        after = snapshot(WATCHED)
        left = sorted(p for p in set(after) - set(watched_before)
                      if p not in fixture and not p.startswith("/etc/ssl/certs/"))
        self.assertEqual(left, [], "left behind by the packages")
        gone = sorted(set(watched_before) - set(after))
        self.assertEqual(gone, [], "removed although the packages did not install it")
        self.assertEqual(read(OTHER_MANIFEST), other)
        self.assertFalse(os.path.lexists(CHROMIUM + ".codesig"))
        with open("/var/lib/dpkg/triggers/File") as f:
            self.assertNotIn(host_pkg, f.read())
        print(f"installed, used and purged in {time.monotonic() - started:.1f} s",
              file=sys.stderr)

    def group_exists(self):
        return run("getent", "group", GROUP, check=False).returncode == 0

    def host_1_0_0(self, host_pkg):
        """The host package as version 1.0.0 shipped its manifests: the
        three system manifests as conffiles (nothing else is needed here),
        for this machine's architecture like the real one."""
        arch = run("dpkg", "--print-architecture").stdout.strip()
        root = os.path.join(self.work, "host-1.0.0")
        os.makedirs(os.path.join(root, "DEBIAN"))
        manifest = json.dumps({"name": self.layout["bundle_id"], "path": self.layout["host_path"],
                               "type": "stdio",
                               "allowed_origins": [f"chrome-extension://{EXTENSION}/"]}).encode()
        paths = [os.path.join(d, self.manifest_name()) for d in SYSTEM_MANIFESTS]
        for path in paths:
            os.makedirs(root + os.path.dirname(path), exist_ok=True)
            with open(root + path, "wb") as f:
                f.write(manifest)
        with open(os.path.join(root, "DEBIAN/conffiles"), "w") as f:
            f.write("".join(p + "\n" for p in paths))
        with open(os.path.join(root, "DEBIAN/control"), "w") as f:
            f.write(f"Package: {host_pkg}\nVersion: 1.0.0\nArchitecture: {arch}\n"
                    "Maintainer: Korvane tests <tests@korvane.invalid>\n"
                    "Description: the host package's manifests as 1.0.0 shipped them\n")
        deb = os.path.join(self.work, "host-1.0.0.deb")
        run("dpkg-deb", "--root-owner-group", "--build", root, deb)
        return deb, paths

    def service_alone_then_upgrade_from_1_0_0(self, host_pkg, service_pkg):
        # The service admits RUM commands from the host group: it makes the
        # group itself when installed alone.
        self.install((service_pkg, self.debs[service_pkg]))
        self.assertTrue(self.group_exists(), "the service package alone made no group")

        deb, paths = self.host_1_0_0(host_pkg)
        # The old package's folders are the cleanup's too, should a step
        # fail before the packages' scripts remove them.
        for folder in SYSTEM_MANIFESTS:
            while not os.path.isdir(folder):
                if folder not in self.state["dirs"]:
                    self.state["dirs"].append(folder)
                folder = os.path.dirname(folder)
        save_state(self.state)
        self.install((host_pkg, deb))
        edited = paths[1]
        with open(edited, "ab") as f:
            f.write(b"\n")  # an administrator's change
        edited_bytes = read(edited)
        r = dpkg("-i", self.debs[host_pkg])
        out = r.stdout + r.stderr
        self.assertNotIn("register-host:", out)
        self.assertNotIn("were not written", out)
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", host_pkg).stdout
        for path in paths:
            with self.subTest(manifest=path):
                self.assertNotIn(path, conffiles)
                self.assertFalse(os.path.lexists(path), "the old manifest is left")
        self.assertEqual(read(edited + ".dpkg-bak"), edited_bytes)
        # The folders the old package left are register-host's now: written
        # and removed with the manifests.
        self.edit(EXTENSIONS_CONF, read(EXTENSIONS_CONF) + f"{EXTENSION}\n".encode())
        register = os.path.dirname(self.layout["host_path"]) + "/register-host"
        r = run(register, "install", "--system", check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(all(os.path.isfile(p) for p in paths))
        dpkg("--purge", host_pkg, service_pkg)
        self.assertFalse(os.path.lexists(edited + ".dpkg-bak"))

    def choose_browser(self):
        """Debian's chromium where its package is installed, else the
        stand-in; says which. For Chromium, its package is downloaded now
        (to install it again under the running browser later) and the test
        extension is made."""
        self.chromium = installed(CHROMIUM_PACKAGE) and os.access(CHROMIUM, os.X_OK)
        self.browser = None
        self.driver = None
        if not self.chromium:
            print(f"browser: the stand-in at {CHROME} ({CHROMIUM_PACKAGE} is not installed)",
                  file=sys.stderr)
            return
        version = run("dpkg-query", "-W", "-f=${Version}", CHROMIUM_PACKAGE).stdout.strip()
        print(f"browser: Debian's {CHROMIUM_PACKAGE} {version} ({CHROMIUM}), headless",
              file=sys.stderr)
        downloads = os.path.join(self.work, "apt")
        os.makedirs(downloads)
        os.chmod(downloads, 0o777)  # apt downloads as its own user
        run("apt-get", "download", "-q", f"{CHROMIUM_PACKAGE}={version}", cwd=downloads)
        self.chromium_deb = os.path.join(downloads, os.listdir(downloads)[0])
        self.state["files"].append(CHROMIUM + ".codesig")
        save_state(self.state)
        self.driver = chromium_browser.Driver()
        self.extension_dir = os.path.join(self.work, "extension")
        self.chromium_extension = chromium_browser.make_extension(
            self.extension_dir, self.layout["bundle_id"], self.driver.port)

    def stop_chromium(self):
        if self.browser:
            self.browser.stop()
            self.browser = None
            self.state["chromium_pid"] = None
            save_state(self.state)
        if self.driver:
            self.driver.close()
            self.driver = None

    def ask_chromium(self, command):
        """One command to the extension; its answer (a frame the host wrote)."""
        outcome = self.driver.ask(command, 60)
        self.assertIsNotNone(outcome, "the extension did not answer\n" + self.logs())
        self.assertIn("answer", outcome, f"{outcome}\n{self.logs()}")
        return outcome["answer"]

    def chromium_round_trip(self, service_path, env):
        nobody = pwd.getpwnam("nobody")
        self.browser = chromium_browser.Chromium(self.work, nobody, self.extension_dir,
                                                 os.path.join(self.work, "chromium.log"), env=env)
        self.state["chromium_pid"] = self.browser.pid
        self.state["chromium_start"] = start_time(self.browser.pid)
        save_state(self.state)
        self.assertTrue(self.driver.polled.wait(60),
                        "the extension's worker did not start\n" + self.logs())
        request = {"text": json.dumps({"cmd": "policyfetch", "version": 0})}
        # A port held open, so the host is still connected for the status.
        answer = self.ask_chromium({"op": "connect", "message": request})
        self.assertIn("response", answer)
        self.assert_status_lists_host(service_path, env, CHROMIUM, nobody.pw_uid, self.browser.pid)
        self.ask_chromium({"op": "disconnect"})
        # The service serves one host at a time: the next one starts once
        # this one has seen the closed port and left.
        self.wait_hosts_gone(service_path, env)
        # One message, one host: the way an extension usually asks.
        self.assertIn("response", self.ask_chromium({"op": "send", "message": request}))

    def assert_status_lists_host(self, service_path, env, browser_path, uid, browser_pid):
        """The service's status lists one host of `browser_path`: run by `uid`,
        started by `browser_pid`, with at least one request taken."""
        status = run(service_path, "--control", "status", env=env, check=False)
        self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
        rows = [l for l in status.stdout.splitlines() if browser_path in l]
        self.assertEqual(len(rows), 1, status.stdout)
        fields = rows[0].split()
        self.assertEqual(fields[1], str(uid), status.stdout)
        self.assertEqual(fields[2], str(browser_pid), status.stdout)
        self.assertGreaterEqual(int(fields[4]), 1, status.stdout)  # requests

    def wait_hosts_gone(self, service_path, env):
        """Waits until the service lists no host under Chromium."""
        deadline = time.monotonic() + 30
        while True:
            status = run(service_path, "--control", "status", env=env, check=False)
            self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
            if CHROMIUM not in status.stdout:
                return
            self.assertLess(time.monotonic(), deadline, status.stdout)
            time.sleep(0.2)

    def chromium_upgraded_under_it(self, service_path, resign, env):
        """The browser's package installed again while it runs: its running
        image is deleted, the trigger signs the new file, and a host the
        running browser starts afterwards still answers it."""
        r = dpkg("-i", self.chromium_deb)
        self.assertIn(f"chromium: signed {CHROMIUM}", r.stdout + r.stderr)
        image = os.readlink(f"/proc/{self.browser.pid}/exe")
        self.assertTrue(image.endswith(" (deleted)"), image)
        self.assertEqual(run(resign, "--check", env=env, check=False).returncode, 0)
        self.wait_hosts_gone(service_path, env)
        request = {"text": json.dumps({"cmd": "policyfetch", "version": 0})}
        self.assertIn("response", self.ask_chromium({"op": "send", "message": request}))

    def manifest_name(self):
        return self.layout["bundle_id"] + ".json"

    def start_service(self, service_path):
        os.makedirs("/var/log/korvane", mode=0o750, exist_ok=True)
        self.service_log = open(os.path.join(self.work, "service.log"), "wb")
        command = (f". {DEFAULTS} && exec {service_path} --events {EVENTS} $LUMO_OPTIONS")
        self.service = subprocess.Popen(
            ["setpriv", "--bounding-set=-all,+sys_ptrace", "--inh-caps=-all",
             "--ambient-caps=-all", "--", "sh", "-c", command],
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}, stdout=self.service_log,
            stderr=self.service_log)
        self.state["service_pid"] = self.service.pid
        self.state["service_start"] = start_time(self.service.pid)
        save_state(self.state)
        self.wait_ready(self.service)
        with open(f"/proc/{self.service.pid}/status") as f:
            bounding = [l.split()[1] for l in f if l.startswith("CapBnd:")][0]
        self.assertEqual(int(bounding, 16), 1 << 19)  # CAP_SYS_PTRACE alone

    def stop_service(self):
        if self.service.poll() is None:
            self.service.terminate()
        self.service.wait(timeout=30)
        self.service_log.close()
        self.state["service_pid"] = None
        save_state(self.state)

    def browser_package(self, version, payload):
        """A package that installs `payload` as /opt/google/chrome/chrome."""
        root = os.path.join(self.work, f"browser-{version}")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "opt/google/chrome"))
        with open(os.path.join(root, "DEBIAN/control"), "w") as f:
            f.write(f"Package: {BROWSER_PACKAGE}\nVersion: {version}\nArchitecture: all\n"
                    "Maintainer: Korvane tests <tests@korvane.invalid>\n"
                    "Description: browser stand-in for the installation test\n")
        exe = os.path.join(root, "opt/google/chrome/chrome")
        with open(exe, "wb") as f:
            f.write(payload)
        os.chmod(exe, 0o755)
        deb = os.path.join(self.work, f"browser-{version}.deb")
        run("dpkg-deb", "--root-owner-group", "--build", root, deb)
        return deb

    def browser_updates_and_reinstalls(self, host_pkg, manifests, resign, env):
        # The update replaces the executable; the trigger signs the new one.
        r = dpkg("-i", self.browser_package("2", self.launcher + b"\0update"))
        self.assertIn("chrome: signed /opt/google/chrome/chrome", r.stdout + r.stderr)
        self.assertEqual(run(resign, "--check", env=env, check=False).returncode, 0)

        # Changed behind dpkg's back: --check tells; by hand it is signed again.
        with open(CHROME, "ab") as f:
            f.write(b"\0tampered")
        r = run(resign, "--check", env=env, check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("executable hash", r.stdout)
        self.assertEqual(run(resign, env=env, check=False).returncode, 0)
        self.assertEqual(run(resign, "--check", env=env, check=False).returncode, 0)

        # The host package again: postinst signs the browser already there
        # and writes the same manifests (no --force, no complaint).
        os.unlink(CHROME + ".codesig")
        before = {path: read(path) for path in manifests.values()}
        r = dpkg("-i", self.debs[host_pkg])
        self.assertIn("chrome: signed /opt/google/chrome/chrome", r.stdout + r.stderr)
        self.assertNotIn("register-host:", r.stdout + r.stderr)
        self.assertEqual({path: read(path) for path in manifests.values()}, before)
        self.assertEqual(run(resign, "--check", env=env, check=False).returncode, 0)

        # The browser removed: its signature and folders go with it.
        r = dpkg("--purge", BROWSER_PACKAGE)
        self.assertIn("no longer installed", r.stdout + r.stderr)
        self.assertFalse(os.path.lexists("/opt/google"))

    def round_trip(self, manifest_path, service_path, env):
        nobody = pwd.getpwnam("nobody")
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        os.chown(home, nobody.pw_uid, nobody.pw_gid)
        # The browser starts the host the system manifest names, as a user.
        manifest = json.loads(read(manifest_path))
        host_env = dict(env, HOME=home)
        with open(os.path.join(self.work, "host.log"), "wb") as host_log:
            browser = subprocess.Popen(
                [CHROME, manifest["path"], f"chrome-extension://{EXTENSION}/"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=host_log,
                env=host_env, user=nobody.pw_uid, group=nobody.pw_gid, extra_groups=[])
        try:
            body = json.dumps({"text": json.dumps({"cmd": "policyfetch", "version": 0})})
            browser.stdin.write(struct.pack("=I", len(body)) + body.encode())
            browser.stdin.flush()
            answer = self.read_frame(browser.stdout, 30)
            self.assertIsNotNone(answer, self.logs())
            self.assertIn("response", json.loads(answer), answer)

            self.assert_status_lists_host(service_path, env, CHROME, nobody.pw_uid, browser.pid)
        finally:
            browser.stdin.close()
            try:
                browser.wait(timeout=30)
            except subprocess.TimeoutExpired:
                browser.kill()
                browser.wait()
            browser.stdout.close()

    def wait_ready(self, service):
        log = os.path.join(self.work, "service.log")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if b" ready" in read(log):
                return
            if service.poll() is not None:
                break
            time.sleep(0.1)
        self.fail("the installed service did not start:\n" + read(log).decode(errors="replace"))

    def read_frame(self, stream, timeout):
        fd = stream.fileno()
        deadline = time.monotonic() + timeout
        buf = b""
        while time.monotonic() < deadline:
            if len(buf) >= 4:
                (n,) = struct.unpack("=I", buf[:4])
                if len(buf) >= 4 + n:
                    return buf[4:4 + n].decode()
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            buf += chunk
        return None

    def logs(self):
        out = []
        for name in ("service.log", "host.log", "chromium.log"):
            path = os.path.join(self.work, name)
            if os.path.exists(path):
                text = read(path).decode(errors="replace")
                if name == "chromium.log":  # the browser's own lines, not its hosts'
                    text = "\n".join(l for l in text.splitlines() if l.startswith("["))
                out.append(f"--- {name}\n" + text[-4000:])
        for user in ("home", "chromium-home"):
            home = os.path.join(self.work, user, ".local/share/com.korvane.korvane")
            if os.path.isdir(home):
                for name in sorted(os.listdir(home)):
                    if name.endswith(".log"):
                        out.append(f"--- {name}\n" +
                                   read(os.path.join(home, name)).decode(errors="replace")[-4000:])
        return "\n".join(out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
