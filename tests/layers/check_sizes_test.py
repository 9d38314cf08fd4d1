#!/usr/bin/env python3
"""Tests scripts/check-sizes on small trees built in a temporary folder.

Each case is a tree (path -> content); it states whether the check passes
and, when it fails, a piece of the fault line.
"""

import os
import unittest

import tree_check

SCRIPT = os.environ.get(
    "KORV_CHECK_SIZES",
    os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-sizes"))


def lines(count, text="  x();\n"):
    return text * count


def function(head, span, first="", body_line="  x();\n"):
    """A function whose closing brace is `span` lines below its opening one."""
    inner = span - 1
    if first:
        return f"{head} {{\n{first}\n{lines(inner - 1, body_line)}}}\n"
    return f"{head} {{\n{lines(inner, body_line)}}}\n"


CASES = [
    # name, tree, passes, fault text
    ("a file of 400 lines", {"src/a/A.cpp": lines(400, "\n")}, True, None),
    ("a file of 401 lines", {"src/a/A.cpp": lines(401, "\n")}, False, "src/a/A.cpp: 401 lines"),
    ("a header counts too", {"service/A.h": lines(401, "\n")}, False, "service/A.h: 401 lines"),
    ("tests and benchmarks are not checked",
     {"tests/a/T.cpp": lines(500, "\n") + function("void t()", 90),
      "bench/a/B.cpp": lines(500, "\n")},
     True, None),
    ("a body of 60 lines", {"src/a/A.cpp": function("void f()", 60)}, True, None),
    ("a body of 61 lines", {"src/a/A.cpp": "\n" + function("void f()", 61)},
     False, "src/a/A.cpp:2: function 'f' spans 61 lines"),
    ("a long body that says why it is whole",
     {"tools/a/A.cpp": function("int run(int argc)", 80, "  // Kept whole: a table of cases.")},
     True, None),
    ("a comment that gives no such reason",
     {"tools/a/A.cpp": function("int run(int argc)", 80, "  // Runs the command.")},
     False, "function 'run' spans 80"),
    ("members, a qualified name and a namespace",
     {"src/a/A.cpp": "namespace korv::a {\n" + function("std::vector<int> Owner::items() const", 61)
      + "}  // namespace korv::a\n"},
     False, "function 'Owner::items' spans 61"),
    ("a method defined in its class",
     {"src/a/A.h": "class A final : public B {\n public:\n"
      + function("  void f() override", 61) + "};\n"},
     False, "function 'f' spans 61"),
    ("a constructor's braced initialisers are not its body",
     {"src/a/A.cpp": "A::A(int n)\n    : a_{n},\n      b_(n) " + function("", 61)},
     False, "function 'A::A' spans 61"),
    ("a constructor with short body and braced initialisers",
     {"src/a/A.cpp": "A::A(int n) : table_{\n" + lines(80, "  1,\n") + "} {\n}\n"},
     True, None),
    ("a lambda counts toward the function around it",
     {"src/a/A.cpp": "void f() {\n  auto g = [] {\n" + lines(60) + "  };\n}\n"},
     False, "function 'f' spans 63"),
    ("a table is no function",
     {"src/a/A.cpp": "constexpr Entry kTable[] = {\n" + lines(80, "    {1, f(2)},\n") + "};\n"
      + "const std::vector<int> kList{\n" + lines(80, "    1,\n") + "};\n"},
     True, None),
    ("a braced argument is no function",
     {"src/a/A.cpp": "const Registration kRegistration(Entry{\n" + lines(70, "    f(1),\n") + "});\n"},
     True, None),
    ("an enum and a struct are no functions",
     {"src/a/A.h": "enum class E : int {\n" + lines(70, "  k,\n") + "};\n"
      + "struct S {\n" + lines(70, "  int a = 0;\n") + "};\n"},
     True, None),
    ("braces in comments, strings and directives do not count",
     {"src/a/A.cpp": "#define GUARD(x) if (!(x)) {\n// }\n/* { */\n"
      + function("void f()", 30, body_line='  s = "}{"; c = \'{\'; r = R"x(})x";\n')
      + function("void g()", 30)},
     True, None),
    ("a closing brace in a string does not end the body early",
     {"src/a/A.cpp": function("void f()", 61, body_line='  s = "}";\n')},
     False, "function 'f' spans 61"),
]


class CheckSizesTest(unittest.TestCase):
    def run_check(self, tree, *extra):
        return tree_check.run_check(SCRIPT, tree, *extra)

    def test_cases(self):
        tree_check.run_cases(self, CASES, self.run_check)

    def test_a_listed_file_may_be_long(self):
        tree = {"src/a/Loop.cpp": lines(500, "\n")}
        result = self.run_check(tree, "--long-file", "src/a/Loop.cpp:one state machine")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_listed_file_that_is_gone_fails(self):
        result = self.run_check({"src/a/A.cpp": ""}, "--long-file", "src/a/Gone.cpp:was long")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("src/a/Gone.cpp: listed as a long file but not in the tree", result.stderr)


if __name__ == "__main__":
    unittest.main()
