#!/usr/bin/env python3
"""The conformance runner over a small hand-made suite and a stand-in shell: front matter, the
scenarios, the verdicts, and the comparison with (and rewriting of) the list of known failures."""

import os
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test262_runner as runner  # noqa: E402

# Passes when the test (the last argument) says PASS; prints what it is told to throw otherwise.
FAKE_SHELL = """#!/bin/sh
for last; do :; done
if grep -q SLEEP "$last"; then sleep 3; fi
if [ -z "$KBRSHELL_TEST262" ]; then echo "no host variable" >&2; exit 3; fi
if grep -q MODULE "$last"; then
  case " $* " in *" -M $last "*) exit 0;; esac
  echo "$last:1:1 Error: not run as a module:" >&2; exit 3
fi
if grep -q PASS "$last"; then
  if grep -q ASYNC "$last"; then echo Test262:AsyncTestComplete; fi
  exit 0
fi
if grep -q STRICTONLY "$last" && head -1 "$last" | grep -q 'use strict'; then exit 0; fi
message=$(sed -n 's/^THROW //p' "$last" | head -1)
echo "$last:1:1 ${message:-Error: no verdict}:" >&2
echo "$last:1:1 source line" >&2
echo "$last:1:1 ^" >&2
exit 3
"""

TESTS = {
    "language/a/pass.js": "/*---\nflags: [onlyStrict]\n---*/\nPASS\n",
    "language/a/fail.js": "/*---\ndescription: x\n---*/\nTHROW TypeError: boom\n",
    "language/b/negative.js": "/*---\nnegative:\n  phase: parse\n  type: SyntaxError\n---*/\n"
                              "THROW SyntaxError: early\n",
    "language/b/wrong-negative.js": "/*---\nnegative:\n  phase: runtime\n  type: RangeError\n"
                                    "---*/\nTHROW TypeError: late\n",
    "built-ins/String/missing.js": "/*---\nincludes:\n  - compareArray.js\nflags: [noStrict]\n"
                                   "---*/\nTHROW ReferenceError: String is not defined\n",
    "built-ins/Async/done.js": "/*---\nflags: [async, noStrict]\n---*/\nPASS ASYNC\n",
    "language/m/module.js": "/*---\nflags: [module]\n---*/\nMODULE\n",
    "language/s/strict.js": "/*---\n---*/\nSTRICTONLY\n",
}


class FrontMatterTest(unittest.TestCase):
    def test_lists_flags_and_negative_blocks(self):
        cases = [
            ("/*---\nincludes: [a.js, b.js]\nflags: [raw]\n---*/", ["a.js", "b.js"], ["raw"],
             None, None),
            ("/*---\nincludes:\n  - c.js\n  - d.js\nflags: []\n---*/", ["c.js", "d.js"], [],
             None, None),
            ("/*---\nnegative:\n  phase: resolution\n  type: SyntaxError\nflags: [module]\n---*/",
             [], ["module"], "resolution", "SyntaxError"),
        ]
        for text, includes, flags, phase, kind in cases:
            with self.subTest(text=text):
                meta = runner.parse_front_matter(text)
                self.assertEqual(meta["includes"], includes)
                self.assertEqual(meta["flags"], flags)
                self.assertEqual(meta["negative_phase"], phase)
                self.assertEqual(meta["negative_type"], kind)

    def test_scenarios_follow_the_flags(self):
        cases = [([], ["strict", "sloppy"]), (["onlyStrict"], ["strict"]),
                 (["noStrict"], ["sloppy"]), (["raw"], ["sloppy"]), (["module"], ["module"]),
                 (["CanBlockIsTrue"], ["strict", "sloppy"]), (["CanBlockIsFalse"], [])]
        for flags, scenarios in cases:
            meta = {"includes": [], "flags": flags, "negative_phase": None, "negative_type": None}
            self.assertEqual(runner.TestFile("t.js", "t.js", meta).scenarios(), scenarios)

    def test_reasons_name_missing_built_ins(self):
        test = runner.TestFile("built-ins/Array/x.js", "x", runner.parse_front_matter(""))
        cases = [
            ("ReferenceError: String is not defined", "String built-ins not built"),
            ("TypeError: Object.defineProperty is not a function",
             "Object built-ins not built (Object.defineProperty)"),
            ("TypeError: Array is not iterable", "iterators not built (Array is not iterable)"),
            ("Test262Error: Expected SameValue", "Array: Test262Error: Expected SameValue"),
        ]
        for detail, reason in cases:
            self.assertEqual(runner.derive_reason(test, {"detail": detail}), reason)
        self.assertEqual(runner.error_line("f.js:2:3 TypeError: x:\nf.js:2:3 a.b\nf.js:2:3 ^\n"),
                         "TypeError: x")


class RunTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="test262-runner-test-")
        self.suite = os.path.join(self.dir, "suite")
        for name in ("assert.js", "sta.js", "doneprintHandle.js", "compareArray.js"):
            self.write(os.path.join(self.suite, "harness", name), "")
        for rel, text in TESTS.items():
            self.write(os.path.join(self.suite, "test", rel), text)
        self.shell = os.path.join(self.dir, "shell")
        self.write(self.shell, FAKE_SHELL)
        os.chmod(self.shell, os.stat(self.shell).st_mode | stat.S_IXUSR)
        self.expectations = os.path.join(self.dir, "expectations.txt")
        self.report = os.path.join(self.dir, "report.txt")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def run_runner(self, *extra):
        args = ["--shell", self.shell, "--suite", self.suite, "--dirs", "language", "built-ins",
                "--jobs", "3", "--expectations", self.expectations, "--report", self.report]
        with open(os.devnull, "w") as quiet:
            saved, sys.stdout = sys.stdout, quiet
            try:
                return runner.main(args + list(extra))
            finally:
                sys.stdout = saved

    def entries(self):
        return runner.read_expectations(self.expectations)[0]

    def test_update_lists_every_failure_with_a_reason(self):
        self.assertEqual(self.run_runner("--update"), 0)
        self.assertEqual(self.entries(), {
            ("built-ins/String/missing.js", "sloppy"): "String built-ins not built",
            ("language/a/fail.js", "sloppy"): "TypeError: boom",
            ("language/a/fail.js", "strict"): "TypeError: boom",
            ("language/b/wrong-negative.js", "sloppy"): "expected RangeError, got TypeError: late",
            ("language/b/wrong-negative.js", "strict"): "expected RangeError, got TypeError: late",
            ("language/s/strict.js", "sloppy"): "Error: no verdict",
        })
        # The listed failures are what the next run expects.
        self.assertEqual(self.run_runner(), 0)
        with open(self.report, encoding="utf-8") as f:
            report = f.read()
        self.assertRegex(report, r"language/a/\s+1/2\s+0/1\s+-\n")
        self.assertRegex(report, r"language/m/\s+-\s+-\s+1/1\n")
        self.assertRegex(report, r"built-ins/\s+-\s+1/2\s+-\n")

    def test_a_regression_and_a_listed_pass_both_fail_the_run(self):
        self.assertEqual(self.run_runner("--update"), 0)
        # A test that fails and is not listed.
        self.write(os.path.join(self.suite, "test", "language/a/pass.js"),
                   "/*---\nflags: [onlyStrict]\n---*/\nTHROW TypeError: new\n")
        self.assertEqual(self.run_runner(), 1)
        self.assertEqual(self.run_runner("--update"), 0)
        # A listed test that passes now.
        self.write(os.path.join(self.suite, "test", "language/a/fail.js"), "PASS\n")
        self.assertEqual(self.run_runner(), 1)

    def test_update_keeps_reasons_and_entries_outside_the_run(self):
        self.write(self.expectations,
                   "# header\nlanguage/a/fail.js strict my own words\n"
                   "intl402/x.js strict not run here\nlanguage/a/pass.js strict stale\n")
        self.assertEqual(self.run_runner("--update"), 0)
        entries = self.entries()
        self.assertEqual(entries[("language/a/fail.js", "strict")], "my own words")
        self.assertEqual(entries[("intl402/x.js", "strict")], "not run here")
        self.assertNotIn(("language/a/pass.js", "strict"), entries)
        with open(self.expectations, encoding="utf-8") as f:
            self.assertEqual(f.readline(), "# header\n")

    def test_time_outs_fail_no_run_either_way(self):
        self.assertEqual(self.run_runner("--update"), 0)
        saved = runner.TIMEOUT_SECONDS
        runner.TIMEOUT_SECONDS = 1
        try:
            # A passing test that runs out of time on a loaded machine is no regression...
            self.write(os.path.join(self.suite, "test", "language/a/pass.js"),
                       "/*---\nflags: [onlyStrict]\n---*/\nSLEEP PASS\n")
            self.assertEqual(self.run_runner(), 0)
            # ...and a test listed for its time-out that finishes in time is not stale.
            self.assertEqual(self.run_runner("--update"), 0)
            self.assertEqual(self.entries()[("language/a/pass.js", "strict")], runner.TIMED_OUT)
        finally:
            runner.TIMEOUT_SECONDS = saved
        self.write(os.path.join(self.suite, "test", "language/a/pass.js"),
                   "/*---\nflags: [onlyStrict]\n---*/\nPASS\n")
        self.assertEqual(self.run_runner(), 0)
        # A test listed for another reason that passes still fails the run.
        self.write(os.path.join(self.suite, "test", "language/a/fail.js"), "PASS\n")
        self.assertEqual(self.run_runner(), 1)


if __name__ == "__main__":
    unittest.main()
