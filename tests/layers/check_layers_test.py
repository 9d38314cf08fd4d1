#!/usr/bin/env python3
"""Tests scripts/check-layers on small trees built in a temporary folder.

Each case is a tree (path -> content) checked against one table; it states
whether the check passes and, when it fails, a piece of the fault line.
"""

import os
import unittest

import tree_check

SCRIPT = os.environ.get(
    "KORV_CHECK_LAYERS",
    os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layers"))

TABLE = """# Architecture

| not | the table | |
|---|---|---|
| `relay` | `*` | a table outside the markers is ignored |

<!-- layer table begin -->
| folder | may include | holds |
|---|---|---|
| `relay` | `xpc` `platform/*` `korv` | top |
| `xpc` | `platform/foundation` | middle |
| `platform/foundation` | - | bottom |
| `platform/ipc` | `platform/foundation` | bottom |
| `service` | `xpc` | beside the top |
| `tests` | `*` | free |
<!-- layer table end -->
"""

CASES = [
    # name, tree, passes, fault text
    ("edges in the table",
     {"src/relay/A.cpp": '#include "xpc/B.h"\n#include "platform/ipc/C.h"\n#include "korv/BuildSettings.h"\n',
      "src/xpc/B.h": '#include "platform/foundation/V.h"\n',
      "src/platform/ipc/C.h": '#include "platform/foundation/V.h"\n',
      "src/platform/foundation/V.h": "#include <string>\n"},
     True, None),
    ("an include back up the layers",
     {"src/xpc/B.h": '#include "relay/A.h"\n', "src/relay/A.h": ""},
     False, "src/xpc/B.h:1: xpc -> relay"),
    ("a stand-in the row does not name",
     {"src/xpc/B.cpp": '\n#include "platform/ipc/C.h"\n', "src/platform/ipc/C.h": ""},
     False, "src/xpc/B.cpp:2: xpc -> platform/ipc"),
    ("a stand-in that reaches up",
     {"src/platform/foundation/V.cpp": '#include "xpc/B.h"\n', "src/xpc/B.h": ""},
     False, "platform/foundation -> xpc"),
    ("an angle include of a tree header counts too",
     {"src/xpc/B.cpp": "#include <relay/A.h>\n", "src/relay/A.h": ""},
     False, "xpc -> relay"),
    ("spaces after the hash",
     {"src/xpc/B.cpp": '#  include "relay/A.h"\n', "src/relay/A.h": ""},
     False, "xpc -> relay"),
    ("a header beside the including file is its own folder",
     {"service/Main.cpp": '#include "Options.h"\n#include "xpc/B.h"\n', "service/Options.h": "",
      "src/xpc/B.h": ""},
     True, None),
    ("the product never includes tests",
     {"service/Main.cpp": '#include "support/TestSupport.h"\n', "tests/support/TestSupport.h": ""},
     False, "service -> tests"),
    ("tests are free",
     {"tests/relay/T.cpp": '#include "relay/A.h"\n#include "Main.h"\n#include "gtest/gtest.h"\n',
      "src/relay/A.h": "", "service/Main.h": ""},
     True, None),
    ("a folder without a row",
     {"src/newpart/N.cpp": "#include <vector>\n"},
     False, "folder 'newpart' has no row"),
    ("a source file directly in src",
     {"src/empty.cpp": ""},
     False, "folder 'src' has no row"),
    ("a quoted include that is no file of the tree",
     {"src/xpc/B.cpp": '#include "elsewhere/X.h"\n'},
     False, '"elsewhere/X.h" is no file of the tree'),
    ("system and package headers are not checked",
     {"src/xpc/B.cpp": "#include <Poco/JSON/Object.h>\n#include <vector>\n"},
     True, None),
]


class CheckLayersTest(unittest.TestCase):
    def run_check(self, tree, table=TABLE, *extra):
        return tree_check.run_check(SCRIPT, tree, *extra,
                                    files={"docs/ARCHITECTURE.md": table})

    def test_cases(self):
        tree_check.run_cases(self, CASES, self.run_check)

    def test_graph_counts_includes_per_edge(self):
        tree = {"src/relay/A.cpp": '#include "xpc/B.h"\n#include "xpc/C.h"\n#include "relay/A.h"\n',
                "src/relay/A.h": "", "src/xpc/B.h": "", "src/xpc/C.h": ""}
        result = self.run_check(tree, TABLE, "--graph")
        self.assertEqual(result.returncode, 0, result.stderr)
        edges = [line.split() for line in result.stdout.splitlines() if "->" in line]
        self.assertEqual(edges, [["relay", "->", "xpc", "2"]])

    def test_a_missing_table_fails(self):
        result = self.run_check({"src/xpc/B.h": ""}, "# Architecture\n\nno table here\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("no layer table", result.stderr)


if __name__ == "__main__":
    unittest.main()
