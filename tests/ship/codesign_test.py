#!/usr/bin/env python3
"""korv-codesign --verify and --display as an administrator runs them, on
executables signed with a throwaway PKI: one line per failed check, exit
statuses 0 / 1 / 2, and the fields --display shows."""

import os
import shutil
import subprocess
import tempfile
import unittest

CODESIGN = os.environ["KORV_CODESIGN"]
MAKE_TEST_PKI = os.environ["KORV_MAKE_TEST_PKI"]
TEAM = os.environ.get("KORV_TEAM_IDENTIFIER", "KORV7X2Q9A")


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

    def codesign(self, *args, env=None):
        return subprocess.run([CODESIGN, *args], capture_output=True, text=True, timeout=60,
                              env=env or self.env)

    def signed(self, name, leaf, *options, identifier="com.google.Chrome"):
        exe = os.path.join(self.tmp.name, name)
        shutil.copyfile("/bin/true", exe)
        os.chmod(exe, 0o755)
        r = self.codesign("--cert", f"{self.pki}/{leaf}.pem", "--key", f"{self.pki}/{leaf}.key",
                          "--chain", f"{self.pki}/chain.pem", "--identifier", identifier,
                          "--info-entry", f"CFBundleIdentifier={identifier}", *options, exe)
        self.assertEqual(r.returncode, 0, r.stderr)
        return exe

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
