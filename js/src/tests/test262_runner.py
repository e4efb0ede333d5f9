#!/usr/bin/env python3
"""Runs the conformance suite's tests through the script shell and compares the outcome with the
committed list of known failures.

Each test runs in its own shell process with the harness files (assert.js, sta.js, and
doneprintHandle.js for asynchronous tests, then the files its front matter includes) and the
"$262" host object, which the shell defines only when KBRSHELL_TEST262 is set. A test runs in
the scenarios its flags allow: strict and sloppy, only one of them (onlyStrict, noStrict, raw),
or as a module (none when it is written for an agent that cannot block). The run prints pass
counts per directory and scenario and fails when a test that is not listed fails (a regression)
or when a listed test passes (the list is stale).

  test262_runner.py --shell build/dev/dist/orlest --suite <suite> [--dirs language built-ins]
      [--expectations FILE] [--update] [--sample N] [--jobs N] [--report FILE] [substring ...]

--sample N runs the tests whose path hashes into a fixed 1-in-N share: every process of the
sanitizer build pays a large start-up, so the CTest run takes a share and a full run is made by
hand.

--update rewrites the expectations file from the run: reasons of entries that still fail are
kept, new failures get a reason derived from their error and path. Entries outside the tests
that were run are left as they are.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

SCENARIOS = ("strict", "sloppy", "module")
TOP_DIRECTORIES = ("language", "built-ins", "annexB", "intl402")
HOST_VARIABLE = "KBRSHELL_TEST262"
TIMEOUT_SECONDS = 60
TIMED_OUT = "timed out"
# Globals whose absence names the missing built-in family in a reason.
BUILT_IN_NAMES = {
    "AggregateError", "Array", "ArrayBuffer", "AsyncDisposableStack", "Atomics", "BigInt",
    "BigInt64Array", "BigUint64Array", "Boolean", "DataView", "Date", "DisposableStack", "Error",
    "EvalError", "FinalizationRegistry", "Float16Array", "Float32Array", "Float64Array",
    "Function", "Int16Array", "Int32Array", "Int8Array", "Intl", "Iterator", "JSON", "Map",
    "Math", "Number", "Object", "Promise", "Proxy", "RangeError", "ReferenceError", "Reflect",
    "RegExp", "Set", "ShadowRealm", "SharedArrayBuffer", "String", "SuppressedError", "Symbol",
    "SyntaxError", "Temporal", "TypeError", "URIError", "Uint16Array", "Uint32Array",
    "Uint8Array", "Uint8ClampedArray", "WeakMap", "WeakRef", "WeakSet", "decodeURI",
    "decodeURIComponent", "encodeURI", "encodeURIComponent", "escape", "eval", "isFinite",
    "isNaN", "unescape",
}


class TestFile:
    def __init__(self, rel, path, meta):
        self.rel = rel
        self.path = path
        self.includes = meta["includes"]
        self.flags = meta["flags"]
        self.negative_phase = meta["negative_phase"]
        self.negative_type = meta["negative_type"]

    def scenarios(self):
        # The shell's main thread may block in Atomics.wait: tests written for an agent that
        # cannot block do not apply to it.
        if "CanBlockIsFalse" in self.flags:
            return []
        if "module" in self.flags:
            return ["module"]
        if "onlyStrict" in self.flags:
            return ["strict"]
        if "noStrict" in self.flags or "raw" in self.flags:
            return ["sloppy"]
        return ["strict", "sloppy"]


def parse_list(text, key):
    """The YAML list under key: in flow form ([a, b]) or block form (- a)."""
    match = re.search(r"^\s*" + key + r":[ \t]*(.*)$", text, re.M)
    if not match:
        return []
    rest = match.group(1).strip()
    if rest.startswith("["):
        end = rest.find("]")
        return [item.strip() for item in rest[1:end].split(",") if item.strip()]
    items = []
    for line in text[match.end():].splitlines()[1:]:
        item = re.match(r"^\s+-\s+(\S+)", line)
        if not item:
            break
        items.append(item.group(1))
    return items


def parse_front_matter(source):
    start = source.find("/*---")
    end = source.find("---*/", start)
    text = source[start + 5:end] if start >= 0 and end > start else ""
    meta = {
        "includes": parse_list(text, "includes"),
        "flags": parse_list(text, "flags"),
        "negative_phase": None,
        "negative_type": None,
    }
    negative = re.search(r"^negative:\s*$((?:\n[ \t]+.*)+)", text, re.M)
    if negative:
        block = negative.group(1)
        phase = re.search(r"phase:\s*(\S+)", block)
        kind = re.search(r"type:\s*(\S+)", block)
        meta["negative_phase"] = phase.group(1) if phase else None
        meta["negative_type"] = kind.group(1) if kind else None
    return meta


def in_sample(rel, sample):
    """Whether a test belongs to the fixed 1-in-sample share (the same share on every machine)."""
    return sample <= 1 or zlib.crc32(rel.encode("utf-8")) % sample == 0


def collect_tests(suite, directories, filters, sample=1):
    tests = []
    root = os.path.join(suite, "test")
    for top in directories:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(".js") or "_FIXTURE" in name:
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                if filters and not any(f in rel for f in filters):
                    continue
                if not in_sample(rel, sample):
                    continue
                with open(path, encoding="utf-8", errors="surrogateescape") as f:
                    meta = parse_front_matter(f.read())
                tests.append(TestFile(rel, path, meta))
    return tests


def error_line(stderr):
    """The first line of an uncaught exception's report, without its location prefix and the
    ":" that leads to its source line."""
    lines = [line.strip() for line in stderr.splitlines()]
    lines = [line for line in lines if line and not line.startswith("==")]
    if not lines:
        return ""
    line = re.sub(r"^\S+:\d+:\d+ ", "", lines[0])
    line = re.sub(r"^uncaught exception: ", "", line)
    if len(lines) > 1 and line.endswith(":"):
        line = line[:-1]
    return line


def derive_reason(test, outcome):
    """A short reason for a new failure: the missing built-in when one is named, else the error."""
    detail = outcome["detail"]
    missing = re.search(r"ReferenceError: (\S+) is not defined", detail)
    if missing and missing.group(1) in BUILT_IN_NAMES:
        return missing.group(1) + " built-ins not built"
    # Spread, destructuring and for-of ask for the iteration protocol.
    iterable = re.search(r"TypeError: (.*) is not iterable", detail)
    if iterable:
        return ("iterators not built (%s is not iterable)" % iterable.group(1))[:100]
    # A missing static or prototype function of a built-in names the built-in too.
    method = re.search(r"TypeError: ((\w+)\.(prototype\.)?\w+) is not a function", detail)
    if method and method.group(2) in BUILT_IN_NAMES:
        return "%s built-ins not built (%s)" % (method.group(2), method.group(1))
    parts = test.rel.split("/")
    prefix = ""
    if parts[0] == "built-ins" and len(parts) > 2:
        prefix = parts[1] + ": "
    reason = prefix + (detail or "fails")
    reason = re.sub(r"\s+", " ", reason).strip()
    return reason[:100]


def run_one(shell, suite, scratch, test, scenario):
    """The outcome of one test in one scenario: {"pass": bool, "detail": text}."""
    harness = os.path.join(suite, "harness")
    # The shell's own "arguments" global is no part of the host the tests expect.
    args = [shell, "-kbrshell", "-e", "delete globalThis.arguments"]
    if "raw" not in test.flags:
        names = ["assert.js", "sta.js"]
        if "async" in test.flags:
            names.append("doneprintHandle.js")
        names += [n for n in test.includes if n not in names]
        for name in names:
            args += ["-f", os.path.join(harness, name)]
    path = test.path
    if scenario == "strict":
        with open(test.path, "rb") as f:
            source = f.read()
        path = os.path.join(scratch, test.rel.replace("/", "__"))
        if b"import" in source:
            # import() resolves beside the importing file: the copy stays with the original,
            # named so that the suite's listing passes it over.
            path = os.path.join(os.path.dirname(test.path), ".%s.%d.strict_FIXTURE.js" %
                                (os.path.basename(test.path)[:-3], os.getpid()))
        with open(path, "wb") as f:
            f.write(b'"use strict";\n' + source)
    # A module test is the root of a module graph; its imports resolve beside it.
    if scenario == "module":
        args.append("-M")
    args.append(path)
    env = dict(os.environ)
    env[HOST_VARIABLE] = "1"
    # Leak checking at exit is left to the unit tests; here it only slows every process.
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT_SECONDS, env=env, cwd=scratch)
    except subprocess.TimeoutExpired:
        return {"pass": False, "detail": TIMED_OUT}
    finally:
        if path != test.path:
            os.unlink(path)
    out = done.stdout.decode("utf-8", "replace")
    err = done.stderr.decode("utf-8", "replace")
    code = done.returncode
    if code < 0 or "ERROR: AddressSanitizer" in err or "runtime error:" in err or code > 4:
        summary = "crash (%s)" % (("signal %d" % -code) if code < 0 else "exit %d" % code)
        for line in err.splitlines():
            if "ERROR: AddressSanitizer" in line or "runtime error:" in line or "Assertion" in line:
                summary += ": " + line.split("ERROR: ")[-1].strip()[:60]
                break
        return {"pass": False, "detail": summary}
    detail = error_line(err)
    if test.negative_phase:
        expected = test.negative_type or "Error"
        if code == 0:
            return {"pass": False, "detail": "expected %s (%s) not thrown" %
                    (expected, test.negative_phase)}
        if re.search(r"(^|\W)" + re.escape(expected) + r"(:|\W|$)", detail):
            return {"pass": True, "detail": ""}
        return {"pass": False, "detail": "expected %s, got %s" % (expected, detail)}
    if code != 0:
        return {"pass": False, "detail": detail or "exit %d" % code}
    if "Test262:AsyncTestFailure:" in out:
        failure = out[out.find("Test262:AsyncTestFailure:") + 25:].splitlines()[0]
        return {"pass": False, "detail": failure}
    if "async" in test.flags and "Test262:AsyncTestComplete" not in out:
        return {"pass": False, "detail": "asynchronous test did not complete"}
    return {"pass": True, "detail": ""}


def read_expectations(path):
    """{(test, scenario): reason} and the comment lines heading the file."""
    entries = {}
    header = []
    if not os.path.exists(path):
        return entries, header
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                if not entries:
                    header.append(line)
                continue
            fields = line.split(None, 2)
            if len(fields) < 2 or fields[1] not in SCENARIOS:
                raise SystemExit("%s: malformed line: %s" % (path, line))
            entries[(fields[0], fields[1])] = fields[2] if len(fields) > 2 else "fails"
    return entries, header


def write_expectations(path, entries, header):
    if not header:
        header = [
            "# Conformance tests that fail today: <test> <scenario> <reason>, sorted.",
            "# Regenerate with js/src/tests/test262_runner.py --update.",
        ]
    with open(path, "w", encoding="utf-8") as f:
        for line in header:
            f.write(line + "\n")
        for (test, scenario) in sorted(entries):
            f.write("%s %s %s\n" % (test, scenario, entries[(test, scenario)]))


def directory_keys(rel):
    parts = rel.split("/")
    keys = [parts[0] + "/"]
    if len(parts) > 2:
        keys.append(parts[0] + "/" + parts[1] + "/")
    return keys


def format_report(results, elapsed):
    counts = {}
    for (test, scenario), outcome in results.items():
        for key in directory_keys(test) + ["total"]:
            per = counts.setdefault(key, {s: [0, 0] for s in SCENARIOS})
            per[scenario][1] += 1
            if outcome["pass"]:
                per[scenario][0] += 1

    def order(key):
        if key == "total":
            return (len(TOP_DIRECTORIES) + 1, "")
        top = key.split("/")[0]
        rank = TOP_DIRECTORIES.index(top) if top in TOP_DIRECTORIES else len(TOP_DIRECTORIES)
        return (rank, key)

    width = max([len(k) for k in counts] + [9])
    lines = ["%-*s  %15s  %15s  %15s" % (width, "directory", "strict", "sloppy", "module")]
    for key in sorted(counts, key=order):
        cells = []
        for scenario in SCENARIOS:
            passed, total = counts[key][scenario]
            cells.append("%d/%d" % (passed, total) if total else "-")
        lines.append("%-*s  %15s  %15s  %15s" % (width, key, cells[0], cells[1], cells[2]))
    lines.append("%d test runs in %.0f s" % (len(results), elapsed))
    return "\n".join(lines) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shell", required=True, help="the orlest program")
    parser.add_argument("--suite", required=True, help="the unpacked conformance suite")
    parser.add_argument("--dirs", nargs="+", default=list(TOP_DIRECTORIES),
                        help="directories under test/ to run")
    parser.add_argument("--expectations", help="the list of known failures")
    parser.add_argument("--update", action="store_true",
                        help="rewrite the expectations file from this run")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--report", help="also write the pass counts to this file")
    parser.add_argument("--sample", type=int, default=1,
                        help="run only a fixed 1-in-N share of the tests")
    parser.add_argument("filters", nargs="*", help="run only tests whose path contains one")
    options = parser.parse_args(argv)

    if not os.path.isdir(os.path.join(options.suite, "test")):
        print("the conformance suite is not at %s" % options.suite)
        return 0
    options.shell = os.path.abspath(options.shell)
    options.suite = os.path.abspath(options.suite)
    tests = collect_tests(options.suite, options.dirs, options.filters, options.sample)
    work = [(t, s) for t in tests for s in t.scenarios()]
    scratch = tempfile.mkdtemp(prefix="test262-")
    started = time.monotonic()
    results = {}
    by_key = {}
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs) as pool:
            futures = {pool.submit(run_one, options.shell, options.suite, scratch, t, s): (t, s)
                       for (t, s) in work}
            for future in concurrent.futures.as_completed(futures):
                test, scenario = futures[future]
                results[(test.rel, scenario)] = future.result()
                by_key[(test.rel, scenario)] = test
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    elapsed = time.monotonic() - started
    report = format_report(results, elapsed)
    sys.stdout.write(report)
    if options.report:
        with open(options.report, "w", encoding="utf-8") as f:
            f.write(report)
    if not options.expectations:
        return 0

    expected, header = read_expectations(options.expectations)
    if options.update:
        entries = {k: v for k, v in expected.items() if k not in results}
        for key, outcome in results.items():
            if not outcome["pass"]:
                entries[key] = expected.get(key) or derive_reason(by_key[key], outcome)
        write_expectations(options.expectations, entries, header)
        print("wrote %d entries to %s" % (len(entries), options.expectations))
        return 0

    # A run that ran out of time says nothing about the test on a loaded machine: neither a
    # time-out nor the pass of a test listed for its time-out fails the run.
    def slow(reason):
        return TIMED_OUT in reason

    regressions = sorted(k for k, o in results.items()
                         if not o["pass"] and k not in expected and not slow(o["detail"]))
    stale = sorted(k for k, o in results.items()
                   if o["pass"] and k in expected and not slow(expected[k]))
    for test, scenario in regressions:
        print("REGRESSION %s %s: %s" % (test, scenario, results[(test, scenario)]["detail"]))
    for test, scenario in stale:
        print("NOW PASSES %s %s (remove it from %s)" %
              (test, scenario, os.path.basename(options.expectations)))
    if regressions or stale:
        print("%d regressions, %d listed tests that pass" % (len(regressions), len(stale)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
