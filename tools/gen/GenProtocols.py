#!/usr/bin/env python3
"""Protocol generator: turns the protocol declaration files into C++.

A declaration file is line-oriented; '#' starts a comment, blank lines are skipped.

    namespace halvane::ipc               C++ namespace of what the file declares
    include PrincipalTypes.decl          types of another declaration file (same directory)
    extern bqIPrincipal RefPtr<bqIPrincipal> ipc/generated/PrincipalParam.h [move-only]
    protocol PTestBasic 166              at most one protocol per file, with its id
    toplevel | managed
    parent-process any | parent-process VRE_IsParentProcess VRE_IsContentProcess
    child-process ...                    the process tests each side's process must pass
    implementer parent halvane::ipc::Foo ipc/glue/Foo.h   the class that implements a side, whose
                                         handlers are called without virtual ones
    manages PTestDescendant held|refcounted
    message <to-parent|to-child|both> <async|sync|ctor|delete> <Name>(<type> <name>, ...)
        [returns (<type> <name>, ...)] [nested <not|inside-sync|inside-cpow>]
        [priority <normal|input|vsync|mediumhigh|control>] [compress]
    struct <Name> [comparable]           members "<type> <name>" up to "end"
    union <Name> [comparable]            variant types up to "end"
    enum <Name> <uint8|uint32|int32> [unchecked] [from <N>] [max <N>]   enumerators up to "end";
                                         values count up from N (0 by default); the legal
                                         values run from the first to the last enumerator, or to
                                         the given max

Type spellings: bool, int8_t .. uint64_t, float, double, bqCString, bqString, bqresult, Shmem,
FileDescriptor, Endpoint<P>, ManagedEndpoint<P>, declared and extern types; "T?" is optional,
"T[]" a sequence. A constructor message is named after its managee; "delete" is __delete__.

Usage: GenProtocols.py --ids ProtocolIds.tsv --out DIR [--list-outputs|--undeclared] FILE...
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import genutil  # noqa: E402
from genutil import GenError  # noqa: E402

PRIMITIVES = {
    "bool": ("bool", 4, None),
    "int8_t": ("int8_t", 1, 1),
    "uint8_t": ("uint8_t", 1, 1),
    "int16_t": ("int16_t", 2, 2),
    "uint16_t": ("uint16_t", 2, 2),
    "int32_t": ("int32_t", 4, 4),
    "uint32_t": ("uint32_t", 4, 4),
    "int64_t": ("int64_t", 8, 8),
    "uint64_t": ("uint64_t", 8, 8),
    "float": ("float", 4, 4),
    "double": ("double", 8, 8),
}
BUILTINS = {
    "bqCString": ("bqCString", False),
    "bqString": ("bqString", False),
    "bqresult": ("bqresult", False),
    "Shmem": ("::halvane::ipc::Shmem", True),
    "FileDescriptor": ("::halvane::ipc::FileDescriptor", True),
}
NESTING = {"not": 1, "inside-sync": 2, "inside-cpow": 3}
PRIORITY = {"normal": 0, "input": 1, "vsync": 2, "mediumhigh": 3, "control": 4}
KINDS = ("async", "sync", "ctor", "delete")
DIRECTIONS = ("to-parent", "to-child", "both")


class Type:
    """A resolved type spelling."""

    def __init__(self, spelling, kind, cpp, move_only=False, inner=None, decl=None, bulk=None):
        self.spelling = spelling
        self.kind = kind  # prim builtin extern struct union enum optional array endpoint
        self.cpp = cpp
        self.move_only = move_only
        self.inner = inner
        self.decl = decl
        self.bulk = bulk  # width of a plain number that joins a bulk group


class Decl:
    def __init__(self, kind, name, row, file):
        self.kind = kind
        self.name = name
        self.row = row
        self.file = file
        self.comparable = False
        self.members = []  # struct: (type spelling, name, row); union: (variant, row)
        self.enumerators = []
        self.width = None
        self.unchecked = False
        self.first = 0
        self.highest = None  # explicit highest legal value
        self.signed = False
        self.resolved = []  # struct: (Type, name); union: (Type, boxed)


class Message:
    def __init__(self, row, direction, kind, name, params, returns, nested, priority, compress):
        self.row = row
        self.direction = direction
        self.kind = kind
        self.name = name
        self.params = params
        self.returns = returns
        self.nested = nested
        self.priority = priority
        self.compress = compress
        self.resolved_params = []
        self.resolved_returns = []
        self.ordinal = 0

    def has_reply(self):
        return self.kind in ("sync", "ctor", "delete") or self.returns is not None

    def msg_name(self):
        if self.kind == "ctor":
            return f"{self.name}Constructor"
        if self.kind == "delete":
            return "__delete__"
        return self.name


class Protocol:
    def __init__(self, name, pid, row, file):
        self.name = name
        self.id = pid
        self.row = row
        self.file = file
        self.toplevel = None
        self.processes = {"parent": None, "child": None}
        self.implementer = {}
        self.manages = []  # (name, kind, row)
        self.messages = []


class DeclFile:
    def __init__(self, path):
        self.path = path
        self.stem = os.path.splitext(os.path.basename(path))[0]
        self.namespace = "halvane::ipc"
        self.includes = []
        self.externs = {}
        self.decls = []
        self.protocol = None


def split_params(text, row):
    text = text.strip()
    if not text:
        return []
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += ch
    parts.append(current)
    params = []
    for part in parts:
        words = part.strip().rsplit(None, 1)
        if len(words) != 2 or not re.fullmatch(r"[A-Za-z_]\w*", words[1]):
            raise row.error(f"parameter '{part.strip()}' is not '<type> <name>'")
        params.append((words[0], words[1]))
    names = genutil.UniqueIndex("parameter")
    for _, name in params:
        names.add(name, row)
    return params


MESSAGE_RE = re.compile(
    r"message\s+(\S+)\s+(\S+)\s+([A-Za-z_]\w*)\s*\(([^()]*)\)\s*"
    r"(?:returns\s*\(([^()]*)\))?\s*(.*)$")


def parse_file(path):
    f = DeclFile(path)
    try:
        with open(path, encoding="utf-8") as handle:
            lines = handle.read().split("\n")
    except OSError as e:
        raise GenError(path, 0, f"cannot read: {e.strerror}")
    block = None
    for number, raw in enumerate(lines, start=1):
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        row = genutil.Row(path, number, [line])
        words = line.split()
        if block is not None:
            if line == "end":
                block = None
                continue
            if not raw.startswith((" ", "\t")):
                raise row.error(f"{block.kind} '{block.name}' has no 'end'")
            if block.kind == "struct":
                if len(words) != 2:
                    raise row.error("a struct member is '<type> <name>'")
                block.members.append((words[0], words[1], row))
            elif block.kind == "union":
                if len(words) != 1:
                    raise row.error("a union variant is one type name")
                block.members.append((words[0], row))
            else:
                if len(words) != 1 or not re.fullmatch(r"[A-Za-z_]\w*", words[0]):
                    raise row.error("an enumerator is one name")
                block.enumerators.append((words[0], row))
            continue
        head = words[0]
        if head == "namespace" and len(words) == 2:
            f.namespace = words[1]
        elif head == "include" and len(words) == 2:
            f.includes.append((words[1], row))
        elif head == "extern" and len(words) in (4, 5):
            move_only = len(words) == 5
            if move_only and words[4] != "move-only":
                raise row.error(f"unknown extern flag '{words[4]}'")
            f.externs[words[1]] = (words[2], words[3], move_only, row)
        elif head == "protocol" and len(words) == 3:
            if f.protocol:
                raise row.error("a declaration file declares at most one protocol")
            f.protocol = Protocol(words[1], parse_number(row, words[2]), row, f)
        elif head in ("toplevel", "managed") and len(words) == 1:
            need_protocol(f, row).toplevel = head == "toplevel"
        elif head in ("parent-process", "child-process") and len(words) >= 2:
            side = head.split("-")[0]
            tests = [] if words[1:] == ["any"] else words[1:]
            for test in tests:
                if not re.fullmatch(r"VRE_Is\w+Process", test):
                    raise row.error(f"unknown process test '{test}'")
            need_protocol(f, row).processes[side] = tests
        elif head == "implementer" and len(words) == 4 and words[1] in ("parent", "child"):
            need_protocol(f, row).implementer[words[1]] = (words[2], words[3])
        elif head == "manages" and len(words) == 3:
            if words[2] not in ("held", "refcounted"):
                raise row.error(f"managee kind '{words[2]}' is neither 'held' nor 'refcounted'")
            need_protocol(f, row).manages.append((words[1], words[2], row))
        elif head == "message":
            f_protocol = need_protocol(f, row)
            f_protocol.messages.append(parse_message(line, row))
        elif head in ("struct", "union") and len(words) in (2, 3):
            block = Decl(head, words[1], row, f)
            if len(words) == 3:
                if words[2] != "comparable":
                    raise row.error(f"unknown {head} flag '{words[2]}'")
                block.comparable = True
            f.decls.append(block)
        elif head == "enum" and len(words) >= 3:
            block = Decl("enum", words[1], row, f)
            if words[2] not in ("uint8", "uint32", "int32"):
                raise row.error(f"enumeration width '{words[2]}' is neither uint8, uint32 nor "
                                "int32")
            block.width = 1 if words[2] == "uint8" else 4
            block.signed = words[2] == "int32"
            options = words[3:]
            while options:
                if options[0] == "unchecked":
                    block.unchecked = True
                    options = options[1:]
                elif options[0] in ("from", "max") and len(options) >= 2:
                    try:
                        value = int(options[1], 0)
                    except ValueError:
                        raise row.error(f"'{options[1]}' is not a number")
                    if value < 0 and not block.signed:
                        raise row.error(f"an unsigned enumeration cannot hold {value}")
                    if options[0] == "from":
                        block.first = value
                    else:
                        block.highest = value
                    options = options[2:]
                else:
                    raise row.error(f"unknown enum flag '{options[0]}'")
            f.decls.append(block)
        else:
            raise row.error(f"cannot read '{line.strip()}'")
    if block is not None:
        raise block.row.error(f"{block.kind} '{block.name}' has no 'end'")
    if f.protocol and f.protocol.toplevel is None:
        raise f.protocol.row.error(f"protocol '{f.protocol.name}' is neither toplevel nor managed")
    return f


def parse_number(row, text):
    try:
        value = int(text, 0)
    except ValueError:
        raise row.error(f"'{text}' is not a number")
    if value < 0 or value > 0xFFFF:
        raise row.error(f"protocol id {text} does not fit in 16 bits")
    return value


def need_protocol(f, row):
    if not f.protocol:
        raise row.error("protocol lines come after 'protocol <Name> <id>'")
    return f.protocol


def parse_message(line, row):
    m = MESSAGE_RE.match(line.strip())
    if not m:
        raise row.error("a message is 'message <direction> <kind> <Name>(<params>) ...'")
    direction, kind, name, params, returns, rest = m.groups()
    if direction not in DIRECTIONS:
        raise row.error(f"unknown direction '{direction}'")
    if kind not in KINDS:
        raise row.error(f"unknown message kind '{kind}'")
    nested, priority, compress = 1, 0, False
    words = rest.split()
    i = 0
    while i < len(words):
        word = words[i]
        if word == "nested" and i + 1 < len(words) and words[i + 1] in NESTING:
            nested = NESTING[words[i + 1]]
            i += 2
        elif word == "priority" and i + 1 < len(words) and words[i + 1] in PRIORITY:
            priority = PRIORITY[words[i + 1]]
            i += 2
        elif word == "compress":
            compress = True
            i += 1
        else:
            raise row.error(f"unknown message option '{word}'")
    if returns is not None and kind in ("ctor", "delete"):
        raise row.error(f"a {kind} message has no reply values")
    if nested == NESTING["inside-sync"] and kind != "sync":
        raise row.error("only a synchronous message can be nested inside-sync")
    if kind == "delete" and name != "__delete__":
        raise row.error("a delete message is named __delete__")
    return Message(row, direction, kind, name, split_params(params, row),
                   None if returns is None else split_params(returns, row), nested, priority,
                   compress)


class Model:
    def __init__(self, files, ids):
        self.files = files
        self.ids = ids  # id -> name
        self.types = {}  # name -> Decl
        self.protocols = {}  # name -> Protocol
        self.by_id = {}

    def resolve_type(self, spelling, row, scope):
        if spelling.endswith("?"):
            inner = self.resolve_type(spelling[:-1], row, scope)
            return Type(spelling, "optional", f"std::optional<{inner.cpp}>", inner.move_only,
                        inner)
        if spelling.endswith("[]"):
            inner = self.resolve_type(spelling[:-2], row, scope)
            return Type(spelling, "array", f"std::vector<{inner.cpp}>", inner.move_only, inner)
        if spelling in PRIMITIVES:
            cpp, _, bulk = PRIMITIVES[spelling]
            return Type(spelling, "prim", cpp, bulk=bulk)
        if spelling in BUILTINS:
            cpp, move_only = BUILTINS[spelling]
            return Type(spelling, "builtin", cpp, move_only)
        m = re.fullmatch(r"(Managed)?Endpoint<(?:::)?(?:\w+::)*(P\w+?)(Parent|Child)?>", spelling)
        if m:
            if m.group(2) not in self.ids.values():
                raise row.error(f"endpoint of unknown protocol '{m.group(2)}'")
            cpp = "::halvane::ipc::ManagedEndpoint" if m.group(1) else \
                "::halvane::ipc::UntypedEndpoint"
            return Type(spelling, "endpoint", cpp, True)
        for f in [scope] + self.visible(scope):
            if spelling in f.externs:
                cpp, header, move_only, _ = f.externs[spelling]
                t = Type(spelling, "extern", cpp, move_only)
                t.header = header
                return t
        decl = self.types.get(spelling)
        if decl is None or (decl.file is not scope and decl.file not in self.visible(scope)):
            raise row.error(f"unknown type '{spelling}'")
        return Type(spelling, decl.kind, f"::{decl.file.namespace}::{decl.name}", False,
                    decl=decl)

    def visible(self, f, seen=None):
        seen = seen if seen is not None else []
        for name, row in f.includes:
            other = self.by_stem.get(os.path.splitext(name)[0])
            if other is None:
                raise row.error(f"included file '{name}' is not in the declaration list")
            if other not in seen:
                seen.append(other)
                self.visible(other, seen)
        return seen


def build_model(files, ids):
    model = Model(files, ids)
    model.by_stem = {}
    for f in files:
        if f.stem in model.by_stem:
            raise GenError(f.path, 0, f"second declaration file named '{f.stem}'")
        model.by_stem[f.stem] = f
    type_index = genutil.UniqueIndex("type")
    for f in files:
        for d in f.decls:
            type_index.add(d.name, d.row)
            model.types[d.name] = d
    protocol_index = genutil.UniqueIndex("protocol")
    id_index = genutil.UniqueIndex("protocol id")
    for f in files:
        p = f.protocol
        if not p:
            continue
        protocol_index.add(p.name, p.row)
        id_index.add(p.id, p.row, str(p.id))
        if ids.get(p.id) != p.name:
            raise p.row.error(f"protocol id {p.id} is '{ids.get(p.id, 'no protocol')}', "
                              f"not '{p.name}'")
        for side in ("parent", "child"):
            if p.processes[side] is None:
                raise p.row.error(f"protocol '{p.name}' does not say where its {side} may live")
        model.protocols[p.name] = p
        model.by_id[p.id] = p
    # Types.
    for f in files:
        for d in f.decls:
            if d.kind == "struct":
                names = genutil.UniqueIndex("member")
                for spelling, name, row in d.members:
                    names.add(name, row)
                    d.resolved.append((model.resolve_type(spelling, row, f), name))
            elif d.kind == "union":
                if not d.members:
                    raise d.row.error(f"union '{d.name}' has no variants")
                names = genutil.UniqueIndex("variant")
                for spelling, row in d.members:
                    names.add(spelling, row)
                    t = model.resolve_type(spelling, row, f)
                    if t.kind not in ("struct", "union", "enum") and not spelling.isidentifier():
                        raise row.error(f"variant '{spelling}' is not a named type")
                    d.resolved.append([t, False])
            else:
                names = genutil.UniqueIndex("enumerator")
                for name, row in d.enumerators:
                    names.add(name, row)
                if not d.enumerators and not d.unchecked:
                    raise d.row.error(f"enumeration '{d.name}' has no enumerators")
    for d in model.types.values():
        if d.kind == "union":
            for entry in d.resolved:
                entry[1] = contains(entry[0], d, set())
    # Protocols.
    for p in model.protocols.values():
        managees = genutil.UniqueIndex("managee")
        for name, kind, row in p.manages:
            managees.add(name, row)
            if name not in model.protocols:
                raise row.error(f"managee '{name}' is not declared")
            if model.protocols[name].toplevel:
                raise row.error(f"managee '{name}' is a top-level protocol")
        messages = genutil.UniqueIndex("message")
        ordinal = 1
        for m in p.messages:
            messages.add(m.msg_name(), m.row)
            if m.kind == "ctor" and m.name not in [x[0] for x in p.manages]:
                raise m.row.error(f"constructor of '{m.name}', which '{p.name}' does not manage")
            if m.kind == "delete" and p.toplevel:
                raise m.row.error("a top-level protocol has no __delete__")
            if m.kind == "sync" and m.direction == "both":
                raise m.row.error("a synchronous message goes one way")
            for spelling, _ in m.params:
                m.resolved_params.append(model.resolve_type(spelling, m.row, p.file))
            for spelling, _ in m.returns or []:
                m.resolved_returns.append(model.resolve_type(spelling, m.row, p.file))
            m.ordinal = ordinal
            ordinal += 2 if m.has_reply() else 1
        if ordinal - 1 > 0xFFEC:
            raise p.row.error(f"protocol '{p.name}' has more message types than fit below the "
                              "control types")
    return model


def contains(t, union, seen):
    """Whether type t holds the union itself, directly or through other types."""
    if t.kind in ("optional", "array"):
        return contains(t.inner, union, seen)
    if t.decl is None:
        return False
    if t.decl is union:
        return True
    if t.decl.name in seen:
        return False
    seen.add(t.decl.name)
    if t.decl.kind == "struct":
        return any(contains(mt, union, seen) for mt, _ in t.decl.resolved)
    if t.decl.kind == "union":
        return any(contains(vt, union, seen) for vt, _ in t.decl.resolved)
    return False


def read_ids(path):
    ids = {}
    names = genutil.UniqueIndex("protocol name")
    index = genutil.UniqueIndex("protocol id")
    for row in genutil.read_tsv(path, 2):
        pid = genutil.parse_int(row, 0, "protocol id", 16)
        index.add(pid, row, str(pid))
        names.add(row[1], row)
        if pid != len(ids):
            raise row.error(f"protocol id {pid} out of order (expected {len(ids)})")
        ids[pid] = row[1]
    return ids


from GenProtocolsCpp import emit_all  # noqa: E402


def main(argv):
    ids_path, out_dir, mode, files = None, None, "generate", []
    i = 0
    while i < len(argv):
        if argv[i] == "--ids":
            ids_path = argv[i + 1]
            i += 2
        elif argv[i] == "--out":
            out_dir = argv[i + 1]
            i += 2
        elif argv[i] in ("--list-outputs", "--undeclared"):
            mode = argv[i][2:]
            i += 1
        else:
            files.append(argv[i])
            i += 1
    if not ids_path or (mode != "undeclared" and not out_dir):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    ids = read_ids(ids_path)
    parsed = [parse_file(path) for path in files]
    model = build_model(parsed, ids)
    if mode == "undeclared":
        for pid, name in ids.items():
            if pid not in model.by_id:
                print(f"{pid}\t{name}")
        return 0
    outputs = emit_all(model, out_dir)
    if mode == "list-outputs":
        print(";".join(sorted(outputs)))
        return 0
    for path, text in outputs.items():
        genutil.write_if_changed(path, text)
    return 0


if __name__ == "__main__":
    genutil.run(main)
