"""What the tests of the tree checks (scripts/check-layers, scripts/check-sizes)
share: a small tree written into a temporary folder, the check run over it,
and a table of cases run as subtests.

A case is (name, tree, passes, fault): the tree maps paths to contents; a case
that does not pass names a piece of the fault line the check prints.
"""

import os
import subprocess
import sys
import tempfile


def run_check(script, tree, *extra, files=None):
    """Runs `script --root <tmp>` over `tree` (and `files`, written first)."""
    with tempfile.TemporaryDirectory() as root:
        for path, content in {**(files or {}), **tree}.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(content)
        return subprocess.run([sys.executable, script, "--root", root, *extra],
                              capture_output=True, text=True)


def run_cases(test, cases, check):
    """Each case of `cases` through `check(tree)`, as a subtest of `test`."""
    for name, tree, passes, fault in cases:
        with test.subTest(name):
            result = check(tree)
            if passes:
                test.assertEqual(result.returncode, 0, result.stderr)
            else:
                test.assertEqual(result.returncode, 1, result.stdout)
                test.assertIn(fault, result.stderr)
