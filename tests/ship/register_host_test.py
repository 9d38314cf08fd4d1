#!/usr/bin/env python3
"""register-host against a temporary HOME and a temporary root prefix: the
manifests it writes, the identifiers it refuses, an uninstall that leaves
the file tree exactly as it found it, and, run as root, a staged root whose
manifest folder an unprivileged user controls."""

import hashlib
import json
import os
import pwd
import stat
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.environ.get(
    "KORV_REGISTER_HOST",
    os.path.join(os.path.dirname(__file__), "..", "..", "tools", "register-host"))
NAME = "com.korvane.orq.rum.native.app"
FILE = NAME + ".json"
ID_A = "abcdefghijklmnopabcdefghijklmnop"
ID_B = "ppppppppppppppppaaaaaaaaaaaaaaaa"
USER_DIRS = ["google-chrome", "chromium", "microsoft-edge"]
SYSTEM_DIRS = ["etc/opt/chrome/native-messaging-hosts", "etc/chromium/native-messaging-hosts",
               "etc/opt/edge/native-messaging-hosts"]
CONFIG = "etc/korvane/extensions.conf"
RECORD = "var/lib/korvane/native-messaging-hosts.record.json"
# Exit statuses: a state conflict (a file in the way) is not bad arguments.
USAGE, CONFLICT = 2, 3


def snapshot(root):
    """Every path under root with its mode and content digest."""
    seen = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            digest = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            seen[os.path.relpath(path, root)] = (stat.S_IMODE(st.st_mode), digest)
    return seen


def read(path):
    with open(path) as f:
        return f.read()


class RegisterHostTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        self.root = os.path.join(self.tmp.name, "root")
        os.makedirs(self.home)
        os.makedirs(self.root)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}

    def tearDown(self):
        self.tmp.cleanup()

    def run_cmd(self, *args, env=None, user=None, umask=None):
        # An unprivileged user may not reach this interpreter (a private
        # install under /root); the system's one serves it.
        python = sys.executable
        if user is not None and os.path.exists("/usr/bin/python3"):
            python = "/usr/bin/python3"
        group = pwd.getpwuid(user).pw_gid if user is not None else None
        return subprocess.run([python, SCRIPT, *args], env=env or self.env,
                              capture_output=True, text=True, timeout=60, user=user,
                              group=group, umask=-1 if umask is None else umask)

    def configure(self, *lines):
        path = os.path.join(self.root, CONFIG)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("# the machine's extensions\n\n" + "".join(l + "\n" for l in lines))

    def user_manifest(self, browser_dir):
        return os.path.join(self.home, ".config", browser_dir, "NativeMessagingHosts", FILE)

    def assert_manifest(self, path, ids, host="/opt/korvane/KLumoApplication/KLumoApplication"):
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644, path)
        self.assertEqual(json.loads(read(path)), {
            "name": NAME,
            "description": "Korvane RUM native-messaging host (KLumoApplication)",
            "path": host,
            "type": "stdio",
            "allowed_origins": [f"chrome-extension://{i}/" for i in ids],
        })
        leftovers = [n for n in os.listdir(os.path.dirname(path)) if n.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def test_user_install_writes_each_browser_and_uninstall_restores_the_tree(self):
        # A browser that already ran: its folders and another host's manifest stay.
        other = os.path.join(self.home, ".config", "google-chrome", "NativeMessagingHosts",
                             "org.example.other.json")
        os.makedirs(os.path.dirname(other))
        with open(other, "w") as f:
            f.write('{"name": "org.example.other"}\n')
        before = snapshot(self.home)

        r = self.run_cmd("install", "--extension-id", ID_A,
                         "--extension-id", f"chrome-extension://{ID_B}/,{ID_A}")
        self.assertEqual(r.returncode, 0, r.stderr)
        paths = [self.user_manifest(d) for d in USER_DIRS]
        for p in paths:
            self.assert_manifest(p, [ID_A, ID_B])
        self.assertEqual(self.run_cmd("list").stdout.split(), paths)

        r = self.run_cmd("uninstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(snapshot(self.home), before)
        self.assertEqual(self.run_cmd("list").stdout, "")

    def test_xdg_config_home_and_browser_selection(self):
        env = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.tmp.name, "cfg"))
        r = self.run_cmd("install", "--extension-id", ID_A, "--browser", "edge", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_manifest(
            os.path.join(self.tmp.name, "cfg", "microsoft-edge", "NativeMessagingHosts", FILE),
            [ID_A])
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "cfg", "chromium")))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config")))

    def test_system_install_under_a_root_prefix(self):
        host = os.path.join(self.root, "opt/korvane/KLumoApplication/KLumoApplication")
        os.makedirs(os.path.dirname(host))
        with open(host, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(host, 0o755)
        self.configure(ID_B, f"chrome-extension://{ID_A}/", "  # " + ID_A.upper())
        before = snapshot(self.root)

        r = self.run_cmd("install", "--system", "--root", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("warning", r.stderr)  # the host exists inside the root
        for d in SYSTEM_DIRS:
            self.assert_manifest(os.path.join(self.root, d, FILE), [ID_B, ID_A])
        self.assertTrue(os.path.isfile(os.path.join(self.root, RECORD)))
        self.assertEqual(os.listdir(self.home), [])  # nothing per user

        r = self.run_cmd("uninstall", "--system", "--root", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(snapshot(self.root), before)

    def test_system_manifests_follow_the_configuration(self):
        # What the package's postinst and an administrator run alike: each
        # run converges on what /etc/korvane/extensions.conf says.
        system = ["install", "--system", "--root", self.root]
        manifests = [os.path.join(self.root, d, FILE) for d in SYSTEM_DIRS]
        r = self.run_cmd(*system)
        self.assertEqual(r.returncode, 0, r.stderr)  # no configuration: nothing to do
        self.assertIn("no extension", r.stdout + r.stderr)
        self.assertEqual(os.listdir(self.root), [])

        self.configure(ID_A)
        for run in ("first", "again"):
            with self.subTest(run=run):
                r = self.run_cmd(*system)
                self.assertEqual(r.returncode, 0, r.stderr)
                for m in manifests:
                    self.assert_manifest(m, [ID_A])
        self.configure(ID_A, ID_B)
        self.assertEqual(self.run_cmd(*system).returncode, 0)
        for m in manifests:
            self.assert_manifest(m, [ID_A, ID_B])

        self.configure("not-an-extension")
        r = self.run_cmd(*system)
        self.assertEqual(r.returncode, USAGE, r.stderr)
        self.assertIn("not-an-extension", r.stderr)
        for m in manifests:
            self.assert_manifest(m, [ID_A, ID_B])  # nothing written

        # The identifiers are the configuration's: none on the command line.
        r = self.run_cmd(*system, "--extension-id", ID_B)
        self.assertEqual(r.returncode, USAGE, r.stderr)
        self.assertIn("extensions.conf", r.stderr)

        # Emptied: the manifests go, and so does everything register-host made.
        self.configure()
        r = self.run_cmd(*system)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(self.root)), ["etc"])
        self.assertEqual(snapshot(os.path.join(self.root, "etc")),
                         {"korvane": (0o755, None),
                          "korvane/extensions.conf": snapshot(self.root)[CONFIG]})

    def test_explicit_modes_whatever_the_umask(self):
        # Browsers run as every user: the folders and manifests must be
        # readable by all, the record and its lock by root alone.
        self.configure(ID_A)
        r = self.run_cmd("install", "--system", "--root", self.root, umask=0o077)
        self.assertEqual(r.returncode, 0, r.stderr)
        for d in SYSTEM_DIRS:
            path = self.root
            for part in d.split("/"):
                path = os.path.join(path, part)
                with self.subTest(folder=path):
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
            self.assert_manifest(os.path.join(self.root, d, FILE), [ID_A])
        for path in (RECORD, RECORD + ".lock"):
            with self.subTest(state=path):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, path)).st_mode),
                                 0o600)

    def as_root_with_a_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: another user's files against root's command")
        os.chmod(self.tmp.name, 0o755)
        return pwd.getpwnam("nobody")

    def test_a_users_files_in_a_system_folder_stay_foreign_even_with_force(self):
        nobody = self.as_root_with_a_user()
        secret = os.path.join(self.tmp.name, "secret")
        with open(secret, "w") as f:
            f.write("root's alone\n")
        os.chmod(secret, 0o600)
        # A manifest folder the user may write to: what the user puts there
        # must never make root read, copy or replace anything else.
        folder = os.path.join(self.root, SYSTEM_DIRS[0])
        os.makedirs(folder)
        os.chown(folder, nobody.pw_uid, nobody.pw_gid)
        manifest = os.path.join(folder, FILE)
        self.configure(ID_A)
        cases = [
            ("symlink to a root-only file", lambda: os.symlink(secret, manifest)),
            ("dangling symlink", lambda: os.symlink(secret + ".absent", manifest)),
            ("fifo", lambda: os.mkfifo(manifest)),
            ("folder", lambda: os.mkdir(manifest)),
        ]
        for name, make in cases:
            with self.subTest(case=name):
                make()
                os.lchown(manifest, nobody.pw_uid, nobody.pw_gid)
                before = snapshot(self.root)
                for force in ([], ["--force"]):
                    r = self.run_cmd("install", "--system", "--root", self.root, *force)
                    self.assertEqual(r.returncode, CONFLICT, r.stderr)
                    self.assertIn("not a regular file", r.stderr)
                    self.assertEqual(snapshot(self.root), before)  # no record, nothing else
                with open(secret) as f:
                    self.assertEqual(f.read(), "root's alone\n")
                self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
                if os.path.isdir(manifest) and not os.path.islink(manifest):
                    os.rmdir(manifest)
                else:
                    os.unlink(manifest)
        self.assertFalse(os.path.exists(secret + ".absent"))

    def test_no_user_can_hold_the_system_lock(self):
        nobody = self.as_root_with_a_user()
        self.configure(ID_A)
        lock = os.path.join(self.root, RECORD + ".lock")
        os.makedirs(os.path.dirname(lock))
        with open(lock, "w"):
            pass
        os.chmod(lock, 0o644)  # as an older register-host left it
        r = self.run_cmd("install", "--system", "--root", self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        for path in (lock, os.path.join(self.root, RECORD)):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        probe = subprocess.run(
            ["/usr/bin/python3", "-c",
             "import fcntl, sys; fcntl.flock(open(sys.argv[1]), fcntl.LOCK_EX | fcntl.LOCK_NB)",
             lock], user=nobody.pw_uid, group=nobody.pw_gid, capture_output=True, text=True,
            timeout=60)
        self.assertNotEqual(probe.returncode, 0)
        self.assertIn("PermissionError", probe.stderr)

    def test_custom_user_data_dir(self):
        data = os.path.join(self.tmp.name, "profile")
        r = self.run_cmd("install", "--extension-id", ID_A, "--user-data-dir", data,
                         "--host-path", "/usr/local/bin/host")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("warning", r.stderr)  # that host is not installed here
        self.assert_manifest(os.path.join(data, "NativeMessagingHosts", FILE), [ID_A],
                             host="/usr/local/bin/host")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config")))
        self.assertEqual(self.run_cmd("uninstall").returncode, 0)
        self.assertFalse(os.path.exists(data))

    def test_refusals_write_nothing(self):
        cases = [
            (["install", "--extension-id", "abc"], "malformed extension identifier"),
            (["install", "--extension-id", ID_A.upper()], "malformed extension identifier"),
            (["install", "--extension-id", "q" + ID_A[1:]], "malformed extension identifier"),
            (["install", "--extension-id", "0" * 32], "malformed extension identifier"),
            (["install", "--extension-id", ID_A + "a"], "malformed extension identifier"),
            (["install", "--extension-id", f"chrome-extension://{ID_A}"],
             "malformed extension identifier"),
            (["install", "--extension-id", f"https://{ID_A}/"], "malformed extension identifier"),
            (["install", "--extension-id", f"{ID_A},bad"], "'bad'"),
            (["install"], "at least one --extension-id"),
            (["install", "--extension-id", ID_A, "--host-path", "bin/host"], "must be absolute"),
            (["install", "--extension-id", ID_A, "--root", self.root], "--system only"),
            (["install", "--extension-id", ID_A, "--system", "--user-data-dir", self.tmp.name],
             "per-user location"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_cmd(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(os.listdir(self.home), [])
                self.assertEqual(os.listdir(self.root), [])

    def test_foreign_manifest_is_kept_unless_forced_and_restored_by_uninstall(self):
        foreign = self.user_manifest("chromium")
        os.makedirs(os.path.dirname(foreign))
        with open(foreign, "w") as f:
            f.write('{"name": "%s", "path": "/elsewhere"}\n' % NAME)
        os.chmod(foreign, 0o600)
        before = snapshot(self.home)

        r = self.run_cmd("install", "--extension-id", ID_A)
        self.assertEqual(r.returncode, CONFLICT)
        self.assertIn("not written by register-host", r.stderr)
        # The refusal points at the file, not at the switch that overwrites it.
        self.assertNotIn("--force", r.stderr)
        self.assertEqual(snapshot(self.home), before)

        r = self.run_cmd("install", "--extension-id", ID_A, "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_manifest(foreign, [ID_A])

        self.assertEqual(self.run_cmd("uninstall").returncode, 0)
        self.assertEqual(snapshot(self.home), before)

    def test_reinstall_replaces_by_rename_and_edited_files_survive_uninstall(self):
        self.assertEqual(self.run_cmd("install", "--extension-id", ID_A).returncode, 0)
        chrome = self.user_manifest("google-chrome")
        inode = os.stat(chrome).st_ino

        r = self.run_cmd("install", "--extension-id", ID_B)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_manifest(chrome, [ID_B])
        self.assertNotEqual(os.stat(chrome).st_ino, inode)  # a new file renamed over it
        self.assertEqual(len(self.run_cmd("list").stdout.split()), 3)

        edited = self.user_manifest("microsoft-edge")
        with open(edited, "a") as f:
            f.write(" ")
        r = self.run_cmd("install", "--extension-id", ID_A)
        self.assertEqual(r.returncode, CONFLICT)
        self.assertIn("was changed since", r.stderr)
        self.assert_manifest(chrome, [ID_B])  # the refusal touched nothing

        r = self.run_cmd("uninstall")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("left " + edited, r.stderr)
        self.assertTrue(os.path.isfile(edited))
        self.assertFalse(os.path.exists(chrome))
        self.assertFalse(os.path.exists(self.user_manifest("chromium")))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local")))

    def test_a_failed_write_undoes_the_whole_run(self):
        # File permissions are what fails here, so the command runs as an
        # unprivileged user when the tests run as root.
        user = None
        if os.geteuid() == 0:
            user = pwd.getpwnam("nobody").pw_uid
            os.chmod(self.tmp.name, 0o755)
            os.chown(self.home, user, pwd.getpwuid(user).pw_gid)
        self.assertEqual(self.run_cmd("install", "--extension-id", ID_A, user=user).returncode, 0)
        os.chmod(os.path.dirname(self.user_manifest("microsoft-edge")), 0o555)
        before = snapshot(self.home)
        try:
            r = self.run_cmd("install", "--extension-id", ID_B, user=user)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("nothing was changed", r.stderr)
            self.assertEqual(snapshot(self.home), before)
        finally:
            os.chmod(os.path.dirname(self.user_manifest("microsoft-edge")), 0o755)

    def test_manifest_command_prints_what_install_writes(self):
        r = self.run_cmd("manifest", "--extension-id", ID_A, "--host-path", "/x/host")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.run_cmd("install", "--extension-id", ID_A, "--host-path", "/x/host")
        self.assertEqual(r.stdout, read(self.user_manifest("chromium")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
