#!/usr/bin/env python3
"""Builds the Debian packages with CPack from this build tree, unpacks them
into a scratch root and checks what each one carries: the exact file list,
modes, the conffiles, the maintainer scripts (their syntax, and what they do
in a staged root where that is safe to run), the scripts' interpreter, the
debug symbols of the stripped binaries, the hardening of the binaries, the
confinement of the service's unit (systemd-analyze security), and a host
binary that still runs after stripping."""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

LAYOUT = os.environ["KORV_PACKAGING_LAYOUT"]
# The most exposure systemd-analyze may find in the unit (0 to 10).
MAX_UNIT_EXPOSURE = 2.0


def run(*args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed with status {r.returncode}:\n"
                             f"{r.stdout}\n{r.stderr}")
    return r


def control_field(deb, field):
    return run("dpkg-deb", "-f", deb, field).stdout.strip()


class PackagingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(LAYOUT) as f:
            cls.layout = json.load(f)
        cls.tmp = tempfile.TemporaryDirectory()
        out = os.path.join(cls.tmp.name, "out")
        run("cpack", "--config", cls.layout["cpack_config"], "-G", "DEB", "-B", out)
        cls.debs = {}
        for name in os.listdir(out):
            if name.endswith(".deb"):
                cls.debs[control_field(os.path.join(out, name), "Package")] = os.path.join(out, name)
        # Every package unpacked into one scratch root, as dpkg would lay
        # them out on a machine.
        cls.root = os.path.join(cls.tmp.name, "root")
        os.makedirs(cls.root)
        for deb in cls.debs.values():
            run("dpkg-deb", "-x", deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def docs(self, package):
        return {f"/usr/share/doc/{package}/copyright", f"/usr/share/doc/{package}/changelog.Debian.gz",
                f"/usr/share/doc/{package}/README.gz", f"/usr/share/doc/{package}/OPERATIONS.gz",
                f"/usr/share/doc/{package}/SECURITY.gz"}

    def signed(self, path):
        return {path, path + ".codesig"} if self.layout.get("signed") else {path}

    def expected_files(self):
        host_dir = os.path.dirname(self.layout["host_path"])
        host = self.layout["host_package"]
        files = {
            host: self.signed(self.layout["host_path"])
            | {host_dir + "/register-host", host_dir + "/korv-codesign",
               host_dir + "/korv-resign-browsers",
               f"/usr/share/doc/{host}/examples/browser-signing.conf.example",
               "/etc/korvane/extensions.conf", f"/usr/share/lintian/overrides/{host}"}
            | self.docs(host),
            host + "-dbgsym": self.docs(host + "-dbgsym"),
        }
        if "service" in self.layout["components"]:
            service_pkg = self.layout["service_package"]
            service = (self.signed(self.layout["service_path"]) | self.docs(service_pkg)
                       | {f"/usr/share/lintian/overrides/{service_pkg}"})
            if self.layout["unit"]:
                service |= {self.layout["unit_dir"] + "/LUMOServiceController.service",
                            "/etc/default/LUMOServiceController", "/etc/korvane/lumo-policy.json"}
            files[service_pkg] = service
            files[service_pkg + "-dbgsym"] = self.docs(service_pkg + "-dbgsym")
        return files

    def in_root(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def test_each_package_holds_exactly_its_files(self):
        expected = self.expected_files()
        self.assertEqual(set(self.debs), set(expected))
        for package, files in expected.items():
            with self.subTest(package=package):
                deb = self.debs[package]
                listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
                # "-rwxr-xr-x root/root 123 2024-01-01 00:00 ./opt/x": keep
                # regular files only (directories end in '/').
                got = set()
                for line in listing:
                    fields = line.split(None, 5)
                    if fields[0].startswith("-"):
                        self.assertEqual(fields[1], "root/root", line)
                        got.add(fields[5][1:])
                # Debug files are named by build id; test_debug_symbols
                # checks they match the binaries.
                got = {f for f in got if not f.startswith("/usr/lib/debug/.build-id/")}
                self.assertEqual(got, files)
                self.assertEqual(control_field(deb, "Version"), self.layout["version"])
                self.assertEqual(control_field(deb, "Architecture"),
                                 run("dpkg", "--print-architecture").stdout.strip())

    def build_id(self, path):
        notes = run("readelf", "--notes", path).stdout
        for line in notes.splitlines():
            if "Build ID:" in line:
                return line.split("Build ID:")[1].strip()
        return None

    def test_debug_symbols(self):
        # Each binary is stripped, and its debug information sits in the
        # -dbgsym package under the build id the stripped binary keeps.
        host_dir = os.path.dirname(self.layout["host_path"])
        binaries = {self.layout["host_package"]: [self.layout["host_path"],
                                                  host_dir + "/korv-codesign"]}
        if "service" in self.layout["components"]:
            binaries[self.layout["service_package"]] = [self.layout["service_path"]]
        for package, paths in binaries.items():
            dbg = self.debs[package + "-dbgsym"]
            self.assertEqual(control_field(dbg, "Section"), "debug")
            self.assertEqual(control_field(dbg, "Depends"),
                             f"{package} (= {self.layout['version']})")
            for path in paths:
                with self.subTest(binary=path):
                    staged = self.in_root(path)
                    self.assertNotIn("debug_info", run("file", "-b", staged).stdout)
                    self.assertIn("stripped", run("file", "-b", staged).stdout)
                    build_id = self.build_id(staged)
                    self.assertTrue(build_id)
                    debug = self.in_root(f"/usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug")
                    self.assertTrue(os.path.isfile(debug), debug)
                    self.assertEqual(self.build_id(debug), build_id)
                    self.assertIn(".debug_info", run("readelf", "-S", "-W", debug).stdout)

    def test_control_fields(self):
        for package, deb in self.debs.items():
            with self.subTest(package=package):
                description = run("dpkg-deb", "-f", deb, "Description").stdout.splitlines()
                self.assertTrue(description and description[0] and description[0][0] != " ")
                for line in description[1:]:
                    # Extended lines: one space, not a verbatim two.
                    self.assertTrue(line.startswith(" ") and not line.startswith("  "), line)
                with open(self.in_root(f"/usr/share/doc/{package}/copyright")) as f:
                    self.assertIn("Copyright:", f.read())
                changelog = run("sh", "-c", "gzip -dc \"$0\" | head -1",
                                self.in_root(f"/usr/share/doc/{package}/changelog.Debian.gz")).stdout
                self.assertIn(f"({self.layout['version']})", changelog)

    def test_host_package(self):
        deb = self.debs[self.layout["host_package"]]
        # Library dependencies come from the binary itself; register-host
        # and korv-resign-browsers need Python.
        depends = control_field(deb, "Depends")
        for lib in ("libpocofoundation", "libc6", "python3"):
            self.assertIn(lib, depends)

        host = self.in_root(self.layout["host_path"])
        self.assertEqual(stat.S_IMODE(os.stat(host).st_mode), 0o755)
        # The stripped binary still runs: as root it refuses with 255,
        # otherwise the missing argument gives 254.
        env = {"PATH": "/usr/bin:/bin", "HOME": self.tmp.name}
        status = subprocess.run([host], env=env, capture_output=True, timeout=60).returncode
        self.assertEqual(status, 255 if os.geteuid() == 0 else 254)

        # No manifest is packaged: postinst writes them from the configuration.
        control = os.path.join(self.tmp.name, "host-control")
        run("dpkg-deb", "-e", deb, control)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/korvane/extensions.conf"])
        # The browsers' folders are watched; the trigger re-signs them.
        with open(os.path.join(control, "triggers")) as f:
            self.assertEqual(f.read().split(), [
                "interest-noawait", "/opt/google/chrome", "interest-noawait",
                "/opt/microsoft/msedge", "interest-noawait", "/usr/lib/chromium"])
        scripts = ("preinst", "postinst", "prerm", "postrm")
        self.assertEqual(sorted(n for n in os.listdir(control) if n in scripts), sorted(scripts))
        for name in scripts:
            run("sh", "-n", os.path.join(control, name))
        # postinst makes the host's group with addgroup (install_test.py runs it).
        self.assertIn("adduser", depends)
        # The shipped scripts run the system's Python, never the first one on PATH.
        host_dir = os.path.dirname(self.layout["host_path"])
        for script in ("register-host", "korv-resign-browsers"):
            with self.subTest(script=script):
                with open(self.in_root(host_dir + "/" + script), "rb") as f:
                    self.assertEqual(f.readline(), b"#!/usr/bin/python3\n")

    def test_binaries_are_hardened(self):
        # dpkg-buildflags' hardening: relocations read-only and bound at
        # start-up (relro, now), fortified libc calls.
        host_dir = os.path.dirname(self.layout["host_path"])
        binaries = [self.layout["host_path"], host_dir + "/korv-codesign"]
        if "service" in self.layout["components"]:
            binaries.append(self.layout["service_path"])
        for path in binaries:
            with self.subTest(binary=path):
                staged = self.in_root(path)
                dynamic = run("readelf", "--dynamic", "-W", staged).stdout
                self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\).*\bNOW\b")
                self.assertIn("GNU_RELRO", run("readelf", "--program-headers", "-W",
                                               staged).stdout)
                symbols = run("readelf", "--dyn-syms", "-W", staged).stdout
                self.assertRegex(symbols, r"__\w+_chk\b")

    def test_service_package(self):
        if "service" not in self.layout["components"]:
            self.skipTest("the build has no LUMOServiceController target")
        deb = self.debs[self.layout["service_package"]]
        service = self.in_root(self.layout["service_path"])
        self.assertEqual(stat.S_IMODE(os.stat(service).st_mode), 0o755)
        control = os.path.join(self.tmp.name, "service-control")
        run("dpkg-deb", "-e", deb, control)
        scripts = {n for n in os.listdir(control) if n in ("postinst", "prerm", "postrm")}
        if not self.layout["unit"]:
            self.assertEqual(scripts, set())
            return
        self.assertEqual(scripts, {"postinst", "prerm", "postrm"})
        # postinst makes the host group, which the service admits, when the
        # host package has not made it.
        self.assertIn("adduser", control_field(deb, "Depends"))
        for name in scripts:
            path = os.path.join(control, name)
            run("sh", "-n", path)
            with open(path) as f:
                for line in f:
                    # deb-systemd-helper keeps an administrator's disable
                    # across upgrades; systemctl enable would undo it.
                    if not line.lstrip().startswith("#") and "systemctl" in line:
                        self.assertIn("daemon-reload", line, f"{name}: {line}")
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/default/LUMOServiceController",
                                                "/etc/korvane/lumo-policy.json"])
        unit_path = self.in_root(self.layout["unit_dir"] + "/LUMOServiceController.service")
        with open(unit_path) as f:
            unit = f.read()
        self.assertIn("ExecStart=" + self.layout["service_path"], unit)
        # The packaged options name the packaged policy, which the service reads.
        with open(self.in_root("/etc/default/LUMOServiceController")) as f:
            self.assertIn('LUMO_OPTIONS="--policy /etc/korvane/lumo-policy.json"', f.read())
        with open(self.in_root("/etc/korvane/lumo-policy.json")) as f:
            policy = json.load(f)
        self.assertEqual(policy["rum_allowed_extensions"], [])

        # Confinement, as systemd rates it without running (--offline).
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.fail("systemd-analyze is missing: scripts/deps installs systemd")
        r = subprocess.run([analyze, "security", "--offline=true", "--no-pager", unit_path],
                           capture_output=True, text=True, timeout=120)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        self.assertLessEqual(float(m.group(1)), MAX_UNIT_EXPOSURE, r.stdout)
        # What the service needs stays: other users' /proc/<pid>/exe
        # (ptrace access), its runtime folder readable by every host.
        directives = dict(l.split("=", 1) for l in unit.splitlines() if "=" in l
                          and not l.startswith("#"))
        self.assertEqual(directives["CapabilityBoundingSet"], "CAP_SYS_PTRACE")
        self.assertEqual(directives["AmbientCapabilities"], "")
        self.assertEqual(directives["RuntimeDirectory"], "korvane")
        self.assertEqual(directives["RuntimeDirectoryMode"], "0755")
        self.assertNotIn("ProtectProc", directives)


if __name__ == "__main__":
    unittest.main(verbosity=2)
