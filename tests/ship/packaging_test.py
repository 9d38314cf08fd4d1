#!/usr/bin/env python3
"""Builds the Debian packages with CPack from this build tree, unpacks them
into a scratch root and checks what each one carries: the exact file list,
modes, the manifests (the same bytes register-host writes), the conffiles,
the maintainer scripts and a host binary that still runs after stripping."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

LAYOUT = os.environ["KORV_PACKAGING_LAYOUT"]
REGISTER_HOST = os.environ["KORV_REGISTER_HOST"]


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

    def manifest_name(self):
        return self.layout["bundle_id"] + ".json"

    def expected_files(self):
        host_dir = os.path.dirname(self.layout["host_path"])
        files = {
            self.layout["host_package"]: {self.layout["host_path"], host_dir + "/register-host"}
            | {d + "/" + self.manifest_name() for d in self.layout["manifest_dirs"]},
        }
        if "service" in self.layout["components"]:
            service = {self.layout["service_path"]}
            if self.layout["unit"]:
                service.add(self.layout["unit_dir"] + "/LUMOServiceController.service")
            files[self.layout["service_package"]] = service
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
                self.assertEqual(got, files)
                self.assertEqual(control_field(deb, "Version"), self.layout["version"])
                self.assertEqual(control_field(deb, "Architecture"),
                                 run("dpkg", "--print-architecture").stdout.strip())

    def test_host_package(self):
        deb = self.debs[self.layout["host_package"]]
        # Library dependencies come from the binary itself.
        depends = control_field(deb, "Depends")
        for lib in ("libpocofoundation", "libc6"):
            self.assertIn(lib, depends)

        host = self.in_root(self.layout["host_path"])
        self.assertEqual(stat.S_IMODE(os.stat(host).st_mode), 0o755)
        # The stripped binary still runs: as root it refuses with 255,
        # otherwise the missing argument gives 254.
        env = {"PATH": "/usr/bin:/bin", "HOME": self.tmp.name}
        status = subprocess.run([host], env=env, capture_output=True, timeout=60).returncode
        self.assertEqual(status, 255 if os.geteuid() == 0 else 254)

        ids = [o[len("chrome-extension://"):-1] for o in self.layout["allowed_origins"]]
        args = ["manifest", "--host-path", self.layout["host_path"]]
        for i in ids:
            args += ["--extension-id", i]
        if ids:
            reference = run(sys.executable, REGISTER_HOST, *args).stdout
        for d in self.layout["manifest_dirs"]:
            path = self.in_root(d + "/" + self.manifest_name())
            with self.subTest(manifest=path):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
                with open(path) as f:
                    text = f.read()
                manifest = json.loads(text)
                self.assertEqual(manifest["name"], self.layout["bundle_id"])
                self.assertEqual(manifest["path"], self.layout["host_path"])
                self.assertEqual(manifest["type"], "stdio")
                self.assertEqual(manifest["allowed_origins"], self.layout["allowed_origins"])
                if ids:
                    self.assertEqual(text, reference)

        control = os.path.join(self.tmp.name, "host-control")
        run("dpkg-deb", "-e", deb, control)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read().split(),
                             [d + "/" + self.manifest_name() for d in self.layout["manifest_dirs"]])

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
        for name in scripts:
            run("sh", "-n", os.path.join(control, name))
        with open(self.in_root(self.layout["unit_dir"] + "/LUMOServiceController.service")) as f:
            unit = f.read()
        self.assertIn("ExecStart=" + self.layout["service_path"], unit)


if __name__ == "__main__":
    unittest.main(verbosity=2)
