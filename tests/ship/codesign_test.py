#!/usr/bin/env python3
"""korv-codesign and korv-resign-browsers as an administrator runs them, on
executables signed with a throwaway PKI: --verify's one line per failed
check, exit statuses 0 / 1 / 2, the fields --display shows; signing that
refuses a signer the host would refuse and keeps only what passes the
host's check, whatever the umask; and, as root, browsers in a staged root
where an unprivileged user owns files and folders."""

import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import unittest

CODESIGN = os.environ["KORV_CODESIGN"]
RESIGN = os.environ["KORV_RESIGN_BROWSERS"]
MAKE_TEST_PKI = os.environ["KORV_MAKE_TEST_PKI"]
TEAM = os.environ.get("KORV_TEAM_IDENTIFIER", "KORV7X2Q9A")
CHROME = "opt/google/chrome/chrome"
CHROMIUM = "usr/lib/chromium/chromium"


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def tree(root):
    """Every path under root with its owner, mode and content."""
    seen = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
            elif stat.S_ISLNK(st.st_mode):
                data = os.readlink(path)
            seen[os.path.relpath(path, root)] = (st.st_uid, st.st_mode, data)
    return seen


class CodesignTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pki = os.path.join(cls.tmp.name, "pki")
        subprocess.run([MAKE_TEST_PKI, cls.pki, TEAM], check=True, capture_output=True)
        empty = os.path.join(cls.tmp.name, "no-certs")
        os.makedirs(empty)
        cls.env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": os.path.join(cls.pki, "trusted.pem"),
                   "SSL_CERT_DIR": empty}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def codesign(self, *args, env=None, umask=-1):
        return subprocess.run([CODESIGN, *args], capture_output=True, text=True, timeout=60,
                              env=env or self.env, umask=umask)

    def sign_args(self, leaf, identifier, exe):
        return ["--cert", f"{self.pki}/{leaf}.pem", "--key", f"{self.pki}/{leaf}.key",
                "--chain", f"{self.pki}/chain.pem", "--identifier", identifier,
                "--info-entry", f"CFBundleIdentifier={identifier}", exe]

    def executable(self, name):
        exe = os.path.join(self.tmp.name, name)
        shutil.copyfile("/bin/true", exe)
        os.chmod(exe, 0o755)
        return exe

    def signed(self, name, leaf, *options, identifier="com.google.Chrome"):
        exe = self.executable(name)
        # korv-codesign will not sign with a signer the host refuses, nor for
        # another team than its signer's: such signatures are the same code
        # directory signed again with OpenSSL.
        refused = leaf in ("expired", "untrusted", "no-eku") or "--team" in options
        plain = list(options)
        if "--team" in plain:
            del plain[plain.index("--team"):plain.index("--team") + 2]
        r = self.codesign(*self.sign_args("google" if refused else leaf, identifier, exe)[:-1],
                          *plain, exe)
        self.assertEqual(r.returncode, 0, r.stderr)
        if refused:
            self.resign_with_openssl(exe, leaf, options)
        return exe

    def resign_with_openssl(self, exe, leaf, options=()):
        sidecar = exe + ".codesig"
        content = subprocess.run(
            ["openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in",
             sidecar], capture_output=True, check=True).stdout
        if "--team" in options:
            team = options[options.index("--team") + 1]
            content = content.replace(b'"EQHXZ8M8AV"', f'"{team}"'.encode())
        directory = sidecar + ".json"
        with open(directory, "wb") as f:
            f.write(content)
        subprocess.run(["openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER",
                        "-in", directory, "-signer", f"{self.pki}/{leaf}.pem", "-inkey",
                        f"{self.pki}/{leaf}.key", "-certfile", f"{self.pki}/chain.pem", "-out",
                        sidecar], capture_output=True, check=True)
        os.unlink(directory)

    def test_verify_table(self):
        chrome_req = ["--identifier", "com.google.Chrome", "--team", "EQHXZ8M8AV"]
        good = self.signed("good", "google", "--runtime")
        altered = self.signed("altered", "google")
        with open(altered, "ab") as f:
            f.write(b"\0")
        damaged = self.signed("damaged", "google")
        with open(damaged + ".codesig", "r+b") as f:
            f.seek(200)
            f.write(b"\xff" * 16)
        unsigned = os.path.join(self.tmp.name, "unsigned")
        shutil.copyfile("/bin/true", unsigned)
        wrong_team = self.signed("wrong-team", "google", "--team", "EQHXZ8M8AX")
        cases = [
            # name, executable, extra arguments, status, failed checks (in order)
            ("valid with every requirement", good, chrome_req + ["--require-runtime"], 0, []),
            ("no requirement", good, [], 0, []),
            ("changed after signing", altered, chrome_req, 1, ["executable hash"]),
            ("damaged sidecar", damaged, [], 1, ["signature"]),
            ("unsigned", unsigned, [], 1, ["signature"]),
            ("code directory team is not the signer's", wrong_team, [], 1, ["signature"]),
            ("expired leaf", self.signed("expired", "expired"), [], 1, ["chain"]),
            ("untrusted root", self.signed("untrusted", "untrusted"), [], 1, ["chain"]),
            ("another team and identifier",
             self.signed("other", "other", identifier="com.example.Other"), chrome_req, 1,
             ["identifier", "team"]),
            ("no hardened runtime", self.signed("soft", "google"), ["--require-runtime"], 1,
             ["runtime"]),
            ("missing file", os.path.join(self.tmp.name, "absent"), [], 1, ["executable"]),
        ]
        for name, exe, extra, status, checks in cases:
            with self.subTest(case=name):
                r = self.codesign("--verify", *extra, exe)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                lines = r.stderr.splitlines()
                got = [l[len(exe) + 2:].split(":", 1)[0] for l in lines]
                self.assertEqual(got, checks, r.stderr)
                if status == 0:
                    self.assertIn(f"{exe}: valid on disk", r.stdout)

        # A signer without code-signing usage fails the signature check; the
        # chain check may refuse it too, where it evaluates the chain for
        # code signing.
        r = self.codesign("--verify", self.signed("no-eku", "no-eku"))
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.splitlines()
        self.assertIn("signature: the signing certificate is not for code signing", lines[0])
        self.assertTrue(all(": chain: " in l for l in lines[1:]), r.stderr)

    def test_trust_comes_from_the_system_store(self):
        exe = self.signed("store", "google")
        empty = os.path.join(self.tmp.name, "no-certs")
        r = self.codesign("--verify", exe, env={"PATH": "/usr/bin:/bin",
                                                "SSL_CERT_FILE": "/dev/null",
                                                "SSL_CERT_DIR": empty})
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{exe}: chain: not trusted for code signing", r.stderr)

    def test_display(self):
        exe = self.signed("shown", "maker", "--runtime", "--flags", "0x2000",
                          "--info-entry", "CFBundleShortVersionString=1.2",
                          identifier="com.korvane.LUMOServiceController")
        r = self.codesign("--display", exe)
        self.assertEqual(r.returncode, 0, r.stderr)
        fields = dict(l.split("=", 1) for l in r.stdout.splitlines())
        self.assertEqual(fields["Identifier"], "com.korvane.LUMOServiceController")
        self.assertEqual(fields["TeamIdentifier"], TEAM)
        self.assertEqual(fields["SignerTeam"], TEAM)
        self.assertEqual(fields["Flags"], "0x12000(library-validation,runtime)")
        self.assertEqual(fields["Info.CFBundleShortVersionString"], "1.2")
        self.assertEqual(fields["Entitlements"], "none")
        self.assertEqual(len(fields["SHA256"]), 64)
        self.assertIn(f"OU = {TEAM}", fields["Signer"])
        self.assertIn("Korv Test Developer ID", fields["Chain.1.Subject"])
        self.assertIn("GMT", fields["Chain.0.NotAfter"])
        r = self.codesign("--display", "/bin/true")
        self.assertEqual(r.returncode, 1)
        self.assertIn("not signed", r.stderr)

    def test_signing_refuses_what_the_host_would_refuse(self):
        chrome = "com.google.Chrome"
        cases = [
            # case, leaf, identifier, umask, status, message, sidecar kept
            ("expired", "expired", chrome, -1, 1, "expired on", False),
            ("not yet valid", "not-yet-valid", chrome, -1, 1, "is not valid before", False),
            ("server usage only", "no-eku", "com.korvane.test", -1, 1,
             "is not for code signing", False),
            ("identity the host does not accept", "other", chrome, -1, 1,
             "accepts com.google.Chrome only when signed by team EQHXZ8M8AV", False),
            ("Edge signed by Google's team", "google", "com.microsoft.edgemac", -1, 1,
             "only when signed by team UBF8T346G9", False),
            ("chain nobody trusts", "untrusted", chrome, -1, 1, "chain: not trusted", False),
            ("ends within 30 days", "expiring", chrome, -1, 0, "warning: the signing certificate",
             True),
            ("umask 077", "google", chrome, 0o077, 0, "", True),
        ]
        for case, leaf, identifier, umask, status, message, kept in cases:
            with self.subTest(case=case):
                exe = self.executable("case-" + leaf)
                r = self.codesign(*self.sign_args(leaf, identifier, exe), umask=umask)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(os.path.exists(exe + ".codesig"), kept, r.stderr)
                if kept:
                    self.assertEqual(mode(exe + ".codesig"), 0o644)
                    self.assertEqual(self.codesign("--verify", exe).returncode, 0)
                self.assertEqual([n for n in os.listdir(self.tmp.name)
                                  if n.startswith("case-" + leaf + ".")],
                                 [f"case-{leaf}.codesig"] if kept else [])

        # A refused signature leaves the one before it in place.
        exe = self.signed("kept", "google")
        with open(exe + ".codesig", "rb") as f:
            before = f.read()
        r = self.codesign(*self.sign_args("untrusted", "com.google.Chrome", exe))
        self.assertEqual(r.returncode, 1)
        self.assertIn("the previous signature was put back", r.stderr)
        with open(exe + ".codesig", "rb") as f:
            self.assertEqual(f.read(), before)

    def test_display_and_verify_warn_before_the_signer_ends(self):
        exe = self.signed("ending", "expiring")
        for mode_ in ("--display", "--verify"):
            with self.subTest(mode=mode_):
                r = self.codesign(mode_, exe)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("warning: the signing certificate", r.stderr)
                self.assertIn("days)", r.stderr)
        r = self.codesign("--display", self.signed("lasting", "google"))
        self.assertNotIn("warning", r.stderr)

    def test_links_where_the_signature_goes_are_never_followed(self):
        victim = os.path.join(self.tmp.name, "victim")
        with open(victim, "wb") as f:
            f.write(b"root's alone\n")
        os.chmod(victim, 0o600)
        cases = [
            # a name placed beside the signature, the signature's own name,
            # the executable's name
            ("temporary name", ".codesig.tmp", 0, False),
            ("signature", ".codesig", 1, True),
            ("executable", "", 1, True),
        ]
        for case, suffix, status, refused in cases:
            with self.subTest(case=case):
                exe = self.executable("linked-" + case.replace(" ", "-"))
                target = exe if not suffix else exe + suffix
                if not suffix:
                    os.unlink(exe)
                os.symlink(victim, target)
                r = self.codesign(*self.sign_args("google", "com.google.Chrome", exe))
                self.assertEqual(r.returncode, status, r.stderr)
                if refused:
                    self.assertIn("symbolic link", r.stderr)
                self.assertTrue(os.path.islink(target))
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"root's alone\n")
                self.assertEqual(mode(victim), 0o600)
                self.assertFalse(os.path.exists(victim + ".codesig"))

    # -- korv-resign-browsers, as root, in a staged root

    def staged(self, name):
        if os.geteuid() != 0:
            self.skipTest("korv-resign-browsers takes only root's configuration and keys")
        root = os.path.join(self.tmp.name, name)
        for exe in (CHROME, CHROMIUM):
            os.makedirs(os.path.dirname(os.path.join(root, exe)), mode=0o755)
            shutil.copyfile("/bin/true", os.path.join(root, exe))
            os.chmod(os.path.join(root, exe), 0o755)
        return root

    def resign(self, root, *args, sections=(), umask=-1):
        conf = os.path.join(self.tmp.name, "browser-signing.conf")
        with open(conf, "w") as f:
            for browser, leaf, identifier in sections:
                f.write(f"[{browser}]\ncertificate = {self.pki}/{leaf}.pem\n"
                        f"key = {self.pki}/{leaf}.key\nchain = {self.pki}/chain.pem\n")
                if identifier:
                    f.write(f"identifier = {identifier}\n")
        os.chmod(conf, 0o600)
        for leaf in {s[1] for s in sections}:
            os.chmod(f"{self.pki}/{leaf}.key", 0o600)
        env = dict(self.env, KORV_BROWSER_ROOT=root, KORV_CODESIGN=CODESIGN)
        return subprocess.run([RESIGN, "--config", conf, *args], capture_output=True, text=True,
                              timeout=120, env=env, umask=umask)

    def test_trigger_and_command_refuse_what_the_host_would_refuse(self):
        cases = [
            # case, browser, leaf, identifier, umask, message, signed
            ("expired", "chrome", "expired", None, -1, "expired on", False),
            ("not yet valid", "chrome", "not-yet-valid", None, -1, "is not valid before", False),
            ("server usage only", "chrome", "no-eku", None, -1, "is not for code signing", False),
            ("another team as Chrome", "chrome", "other", None, -1,
             "only when signed by team EQHXZ8M8AV", False),
            ("Chromium as itself", "chromium", "google", None, -1,
             "accepts no browser signed as org.chromium.Chromium", False),
            ("Chromium as Chrome", "chromium", "google", "com.google.Chrome", -1,
             "signed", True),
            ("ends within 30 days", "chrome", "expiring", None, -1, "expires on", True),
            ("umask 077", "chrome", "google", None, 0o077, "signed", True),
        ]
        for case, browser, leaf, identifier, umask, message, signed in cases:
            for mode_ in ("--trigger", "by hand"):
                with self.subTest(case=case, mode=mode_):
                    root = self.staged(f"{case}-{mode_}".replace(" ", "-"))
                    exe = os.path.join(root, CHROME if browser == "chrome" else CHROMIUM)
                    args = ["--trigger"] if mode_ == "--trigger" else ["--browser", browser]
                    r = self.resign(root, *args, sections=[(browser, leaf, identifier)],
                                    umask=umask)
                    self.assertEqual(r.returncode, 0 if signed or mode_ == "--trigger" else 1,
                                     r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertEqual(os.path.exists(exe + ".codesig"), signed, r.stderr)
                    if signed:
                        self.assertEqual(mode(exe + ".codesig"), 0o644)
                        check = self.resign(root, "--check", "--browser", browser,
                                            sections=[(browser, leaf, identifier)])
                        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_check_refuses_an_identity_the_host_does_not_accept(self):
        root = self.staged("check-chromium")
        exe = os.path.join(root, CHROMIUM)
        r = self.codesign(*self.sign_args("google", "org.chromium.Chromium", exe))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.codesign("--verify", exe).returncode, 0)
        r = self.resign(root, "--check", "--browser", "chromium")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("accepts no browser signed as org.chromium.Chromium", r.stdout)

    def test_only_what_root_alone_controls_is_signed(self):
        nobody = pwd.getpwnam("nobody")
        user = (nobody.pw_uid, nobody.pw_gid)
        victim = os.path.join(self.tmp.name, "root-only")
        script = os.path.join(self.tmp.name, "users-script")

        def users_folder(root, exe):
            os.chown(os.path.dirname(exe), *user)

        def users_file(root, exe):
            os.chown(exe, *user)

        def link_to_users_script(root, exe):
            shutil.copyfile("/bin/true", script)
            os.chmod(script, 0o755)
            os.chown(script, *user)
            os.unlink(exe)
            os.symlink(script, exe)

        def link_where_the_temporary_file_goes(root, exe):
            users_folder(root, exe)
            os.symlink(victim, exe + ".codesig.tmp")
            os.lchown(exe + ".codesig.tmp", *user)

        cases = [
            ("the browser's folder is the user's", users_folder, "may be changed by another user"),
            ("the browser is the user's", users_file, "may be changed by another user"),
            ("the browser is a link to the user's script", link_to_users_script,
             "is a symbolic link"),
            ("a link where the temporary file goes", link_where_the_temporary_file_goes,
             "may be changed by another user"),
        ]
        for case, make, message in cases:
            with self.subTest(case=case):
                with open(victim, "wb") as f:
                    f.write(b"root's alone\n")
                os.chmod(victim, 0o600)
                root = self.staged(case.replace(" ", "-").replace("'", ""))
                exe = os.path.join(root, CHROME)
                make(root, exe)
                before = tree(root)
                for args in (["--trigger"], []):
                    r = self.resign(root, *args, sections=[("chrome", "google", None)])
                    self.assertEqual(r.returncode, 0 if args else 1, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertEqual(tree(root), before)  # nothing written
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"root's alone\n")
                self.assertEqual(mode(victim), 0o600)
                self.assertFalse(os.path.exists(script + ".codesig"))

    def test_a_removed_browser_loses_its_signature(self):
        root = self.staged("removed")
        r = self.resign(root, "--trigger", sections=[("chrome", "google", None)])
        self.assertIn("signed", r.stderr)
        exe = os.path.join(root, CHROME)
        self.assertTrue(os.path.isfile(exe + ".codesig"))
        os.unlink(exe)  # as dpkg removes the browser's files
        r = self.resign(root, "--trigger", sections=[("chrome", "google", None)])
        self.assertEqual(r.returncode, 0)
        self.assertIn("no longer installed", r.stderr)
        self.assertFalse(os.path.lexists(exe + ".codesig"))
        # Its folders held nothing else: they go, the shared ones stay.
        self.assertEqual(sorted(os.listdir(root)), ["opt", "usr"])
        self.assertEqual(os.listdir(os.path.join(root, "opt")), [])
        self.assertTrue(os.path.isfile(os.path.join(root, CHROMIUM)))

    def test_bad_arguments(self):
        exe = self.signed("args", "google")
        for args in (["--verify"], ["--verify", exe, exe], ["--verify", "--display", exe],
                     ["--verify", "--cert", "x.pem", exe], ["--display", "--team", "X", exe],
                     ["--verify", "--bogus", exe], ["--require-runtime", exe]):
            with self.subTest(args=args):
                r = self.codesign(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("usage:", r.stderr)
        r = self.codesign("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--verify", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
