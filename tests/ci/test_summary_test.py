#!/usr/bin/env python3
"""Tests the summary at the end of scripts/test.

scripts/test runs in a scratch tree of its own where scripts/build and
ctest are stand-ins that succeed, or fail for the preset named in
FAIL_PRESET; no fuzz/ folder, so the fuzz stage has nothing to run. Each
case states the stage lines of the summary, the last line and the status.
"""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

SCRIPT = os.environ.get(
    "KORV_TEST_SCRIPT", os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "test"))

STUB = """#!/usr/bin/env bash
# $1 is the preset for scripts/build; ctest gets --preset PRESET.
preset=$1
if [ "$1" = --preset ]; then preset=$2; fi
if [ "$preset" = "${FAIL_PRESET:-}" ]; then echo "stand-in fails $preset" >&2; exit 3; fi
exit 0
"""

CASES = [
    # name, arguments, environment, status, stage lines, last line
    ("every stage", [], {}, 0,
     {"default": "passed", "asan": "passed", "tsan": "passed", "fuzz": "passed"},
     "scripts/test: passed, all 4 stages"),
    ("no time left for the later stages", [], {"KORV_CI_BUDGET_SECONDS": "0"}, 0,
     {"default": "passed", "asan": "left out: no time left", "tsan": "left out: no time left",
      "fuzz": "left out: no time left"},
     "scripts/test: passed, but 3 of 4 stages were left out: asan tsan fuzz"),
    ("sanitizers switched off", [], {"KORV_CI_SANITIZERS": "0"}, 0,
     {"default": "passed", "asan": "left out: switched off", "tsan": "left out: switched off",
      "fuzz": "passed"},
     "scripts/test: passed, but 2 of 4 stages were left out: asan tsan"),
    ("only the stages asked for", ["default"], {}, 0,
     {"default": "passed", "asan": "left out: not asked for", "tsan": "left out: not asked for",
      "fuzz": "left out: not asked for"},
     "scripts/test: passed, but 3 of 4 stages were left out: asan tsan fuzz"),
    ("a failing stage ends the run", [], {"FAIL_PRESET": "asan"}, 3,
     {"default": "passed", "asan": "failed", "tsan": "left out: asan failed before it",
      "fuzz": "left out: asan failed before it"},
     "scripts/test: FAILED (1 passed, 1 failed, 2 left out)"),
]


class TestSummaryTest(unittest.TestCase):
    def run_script(self, args, env):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "scripts"))
            os.makedirs(os.path.join(root, "bin"))
            shutil.copy(SCRIPT, os.path.join(root, "scripts", "test"))
            for stub in (os.path.join(root, "scripts", "build"), os.path.join(root, "bin", "ctest")):
                with open(stub, "w") as f:
                    f.write(STUB)
                os.chmod(stub, stat.S_IRWXU)
            full_env = {k: v for k, v in os.environ.items() if not k.startswith("KORV_CI_")}
            full_env.update(env)
            full_env["PATH"] = os.path.join(root, "bin") + os.pathsep + full_env["PATH"]
            return subprocess.run([os.path.join(root, "scripts", "test"), *args],
                                  capture_output=True, text=True, env=full_env, timeout=60)

    def test_summary(self):
        for name, args, env, status, stages, last in CASES:
            with self.subTest(name):
                result = self.run_script(args, env)
                self.assertEqual(result.returncode, status, result.stderr)
                lines = result.stderr.rstrip("\n").splitlines()
                self.assertEqual(lines[-1], last)
                summary = lines[-6:-1]
                self.assertTrue(summary[0].startswith("==== summary"), result.stderr)
                for line, (stage, expected) in zip(summary[1:], stages.items()):
                    self.assertEqual(line.split()[0], stage)
                    self.assertIn(expected, line)


if __name__ == "__main__":
    unittest.main()
