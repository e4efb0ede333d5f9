#!/usr/bin/env python3
"""Runs the protocol generator over small declarations: broken ones must be refused with the file
and line of the fault, good ones must number their messages as declared."""

import os
import subprocess
import sys
import tempfile

GENERATOR = sys.argv[1]
IDS = sys.argv[2]

TOP = "protocol PTestBasic 166\ntoplevel\nparent-process any\nchild-process any\n"
SUB = "protocol PTestDescendant 171\nmanaged\nparent-process any\nchild-process any\n"

# (name, {file: text}, expected message fragment, or None for success)
CASES = [
    ("good", {"a.decl": TOP + "manages PTestDescendant held\n"
              "message both async Hello(uint32_t aValue)\n"
              "message to-parent ctor PTestDescendant()\n",
              "b.decl": SUB + "message to-parent delete __delete__()\n"}, None),
    ("duplicate message", {"a.decl": TOP + "message both async Hello()\nmessage to-child async "
                           "Hello(bool aFlag)\n"},
     "a.decl:6: error: duplicate message 'Hello' (first at line 5)"),
    ("unknown type", {"a.decl": TOP + "message both async Hello(Frobnicator aValue)\n"},
     "a.decl:5: error: unknown type 'Frobnicator'"),
    ("reply on a constructor", {"a.decl": TOP + "manages PTestDescendant held\n"
                                "message to-parent ctor PTestDescendant() returns (bool aOk)\n",
                                "b.decl": SUB},
     "a.decl:6: error: a ctor message has no reply values"),
    ("reply on a delete", {"a.decl": TOP, "b.decl": SUB + "message to-parent delete __delete__() "
                           "returns (bool aOk)\n"},
     "b.decl:5: error: a delete message has no reply values"),
    ("managee missing", {"a.decl": TOP + "manages PTestDescendant held\n"},
     "a.decl:5: error: managee 'PTestDescendant' is not declared"),
    ("constructor of an unmanaged protocol", {"a.decl": TOP + "message to-parent ctor "
                                              "PTestDescendant()\n", "b.decl": SUB},
     "a.decl:5: error: constructor of 'PTestDescendant', which 'PTestBasic' does not manage"),
    ("delete on a top-level protocol", {"a.decl": TOP + "message to-parent delete __delete__()\n"},
     "a.decl:5: error: a top-level protocol has no __delete__"),
    ("id and name disagree", {"a.decl": "protocol PTestBasic 167\ntoplevel\nparent-process any\n"
                              "child-process any\n"},
     "a.decl:1: error: protocol id 167 is 'PTestCancel', not 'PTestBasic'"),
    ("two files, one protocol", {"a.decl": TOP, "b.decl": TOP},
     "b.decl:1: error: duplicate protocol 'PTestBasic' (first at line 1)"),
    ("unknown process test", {"a.decl": TOP.replace("parent-process any",
                                                    "parent-process IsBrowser")},
     "a.decl:3: error: unknown process test 'IsBrowser'"),
    ("struct without end", {"a.decl": "struct S\n  bool a\n"},
     "a.decl:1: error: struct 'S' has no 'end'"),
    ("duplicate member", {"a.decl": "struct S\n  bool a\n  bool a\nend\n"},
     "a.decl:3: error: duplicate member 'a' (first at line 2)"),
    ("type held by value in itself", {"a.decl": "struct S\n  S? inner\nend\n"},
     "a.decl:1: error: 'S' holds itself by value"),
    ("duplicate type across files", {"a.decl": "struct S\nend\n", "b.decl": "struct S\nend\n"},
     "b.decl:1: error: duplicate type 'S' (first at line 1)"),
    ("type of a file not included", {"a.decl": "struct S\nend\n",
                                     "b.decl": "struct T\n  S s\nend\n"},
     "b.decl:2: error: unknown type 'S'"),
    ("asynchronous nested inside-sync", {"a.decl": TOP + "message to-child async Ping() nested "
                                         "inside-sync\n"},
     "a.decl:5: error: only a synchronous message can be nested inside-sync"),
    ("synchronous both ways", {"a.decl": TOP + "message both sync Ask()\n"},
     "a.decl:5: error: a synchronous message goes one way"),
    ("negative start of an unsigned enumeration", {"a.decl": "enum E uint32 from -1\n  A\nend\n"},
     "a.decl:1: error: an unsigned enumeration cannot hold -1"),
    ("enumeration width", {"a.decl": "enum E int16\n  A\nend\n"},
     "a.decl:1: error: enumeration width 'int16' is neither uint8, uint32 nor int32"),
    ("enumeration bound without a number", {"a.decl": "enum E uint32 max\n  A\nend\n"},
     "a.decl:1: error: unknown enum flag 'max'"),
]


# The header flags each message kind is created with, as "kind: (declaration, expected flags)".
FLAGS = TOP + (
    "manages PTestDescendant held\n"
    "implementer parent halvane::ipc::test::Impl ipc/glue/Impl.h\n"
    "message to-parent async Plain()\n"
    "message to-parent sync Blocking() returns (bool aOk)\n"
    "message to-parent sync Nested() returns (bool aOk) nested inside-sync priority input\n"
    "message to-parent async Squeezed() compress\n"
    "message to-parent ctor PTestDescendant()\n")
FLAG_ROWS = [
    ("Msg_Plain__ID, 0, 0x001", "asynchronous"),
    ("Msg_Blocking__ID, 0, 0x021", "synchronous"),
    ("Reply_Blocking__ID, 0, 0x061", "reply to a synchronous message"),
    ("Msg_Nested__ID, 0, 0x026", "nested inside-sync with input priority"),
    ("Msg_Squeezed__ID, 0, 0x201", "compressed"),
    ("Msg_PTestDescendantConstructor__ID, 0, 0x801", "constructor"),
    ("Msg___delete____ID, 0, 0x001", "delete"),
]


def check_flags(directory):
    paths = []
    for file, text in {"a.decl": FLAGS, "b.decl": SUB + "message to-parent delete __delete__()\n"}.items():
        path = os.path.join(directory, file)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        paths.append(path)
    run = subprocess.run([sys.executable, GENERATOR, "--ids", IDS, "--out", directory] + paths,
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(f"flags: refused: {run.stderr}")
        return 1
    generated = os.path.join(directory, "ipc", "generated")
    text = "".join(open(os.path.join(generated, name), encoding="utf-8").read()
                   for name in ("PTestBasicChild.cpp", "PTestBasicParent.cpp",
                                "PTestDescendantChild.cpp"))
    failures = 0
    for fragment, what in FLAG_ROWS:
        if fragment not in text:
            print(f"flags: the {what} message is not created with '{fragment}'")
            failures += 1
    parent = open(os.path.join(generated, "PTestBasicParent.h"), encoding="utf-8").read()
    source = open(os.path.join(generated, "PTestBasicParent.cpp"), encoding="utf-8").read()
    if "virtual IPCResult RecvPlain" in parent or \
            "static_cast<halvane::ipc::test::Impl*>(this)->RecvPlain(" not in source:
        print("flags: the implementing class's handler is not called directly")
        failures += 1
    return failures


def check_undeclared(directory):
    path = os.path.join(directory, "a.decl")
    with open(path, "w", encoding="utf-8") as f:
        f.write(TOP)
    run = subprocess.run([sys.executable, GENERATOR, "--ids", IDS, "--undeclared", path],
                         capture_output=True, text=True)
    lines = run.stdout.splitlines()
    if run.returncode != 0 or len(lines) != 232 or "166\tPTestBasic" in lines or \
            lines[0] != "0\tPAPZ":
        print(f"undeclared: expected the 232 other ids, got {len(lines)}: {run.stderr}")
        return 1
    return 0


def check_signed_enumeration(directory):
    """A signed enumeration counts from its first value and checks up to its max."""
    path = os.path.join(directory, "c.decl")
    with open(path, "w", encoding="utf-8") as f:
        f.write("enum E int32 from -1 max 3\n  A\n  B\nend\n")
    run = subprocess.run([sys.executable, GENERATOR, "--ids", IDS, "--out", directory, path],
                         capture_output=True, text=True)
    header = os.path.join(directory, "ipc", "generated", "c.h")
    text = open(header, encoding="utf-8").read() if os.path.exists(header) else ""
    want = ["enum class E : int32_t { A = -1, B };", "return aValue >= -1 && aValue <= 3;"]
    if run.returncode != 0 or any(w not in text for w in want):
        print(f"signed enumeration: not declared and checked as expected: {run.stderr}")
        return 1
    return 0


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        failures += check_signed_enumeration(directory)
    with tempfile.TemporaryDirectory() as directory:
        failures += check_flags(directory)
    with tempfile.TemporaryDirectory() as directory:
        failures += check_undeclared(directory)
    for name, files, expected in CASES:
        with tempfile.TemporaryDirectory() as directory:
            paths = []
            for file, text in files.items():
                path = os.path.join(directory, file)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                paths.append(path)
            run = subprocess.run([sys.executable, GENERATOR, "--ids", IDS, "--out", directory]
                                 + paths, capture_output=True, text=True)
            if expected is None:
                names = os.path.join(directory, "ipc", "generated", "ProtocolNames.cpp")
                if run.returncode != 0 or not os.path.exists(names):
                    print(f"{name}: refused good declarations: {run.stderr}")
                    failures += 1
                    continue
                text = open(names, encoding="utf-8").read()
                want = ['"PTestBasic::Msg_Hello"', '"PTestBasic::Msg_PTestDescendantConstructor"',
                        '"PTestBasic::Reply_PTestDescendantConstructor"',
                        '"PTestDescendant::Msg___delete__"']
                if any(w not in text for w in want) or text.index(want[0]) > text.index(want[1]):
                    print(f"{name}: the name table does not follow the declarations")
                    failures += 1
                header = open(os.path.join(directory, "ipc", "generated", "PTestBasicParent.h"),
                              encoding="utf-8").read()
                if "Msg_PTestDescendantConstructor__ID = 0xA60002" not in header:
                    print(f"{name}: the constructor is not numbered after Hello")
                    failures += 1
                continue
            if run.returncode == 0 or expected not in run.stderr:
                print(f"{name}: expected '{expected}', got status {run.returncode}: {run.stderr}")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
