"""The C++ side of the protocol generator: declared types with their ParamTraits, the two actor
classes of every protocol, and the process-wide message-name and protocol-name tables."""

import os

import genutil

WIDTH_ORDER = (8, 4, 2, 1)


def guard(stem):
    return "IPC_GENERATED_" + "".join(c.upper() if c.isalnum() else "_" for c in stem) + "_H_"


def ns_open(ns):
    return f"namespace {ns} {{\n"


def ns_close(ns):
    return f"}}  // namespace {ns}\n"


def param_type(t):
    """How a value of t is passed to a function that only reads it or takes it over."""
    return f"{t.cpp}&&" if t.move_only else f"const {t.cpp}&"


def forward(t, name):
    return f"std::move({name})" if t.move_only else name


# ---------------------------------------------------------------------------------------------
# Types

def order_decls(f):
    """Declarations of one file so that every type is complete where it is held by value."""
    local = {d.name: d for d in f.decls}
    done, out, visiting = set(), [], set()

    # A sequence's element type comes first where it can (its members are used inline), but a
    # sequence may hold its own enclosing type.
    def strong(t, soft=False):
        if t.kind == "optional":
            return strong(t.inner, soft)
        if t.kind == "array":
            return strong(t.inner, True)
        if t.decl is not None and t.decl.name in local:
            return [(t.decl, soft)]
        return []

    def visit(d):
        if d.name in done:
            return
        if d.name in visiting:
            raise d.row.error(f"'{d.name}' holds itself by value")
        visiting.add(d.name)
        deps = []
        if d.kind == "struct":
            for t, _ in d.resolved:
                deps += strong(t)
        elif d.kind == "union":
            for t, boxed in d.resolved:
                if not boxed:
                    deps += strong(t)
        for dep, soft in deps:
            if soft and dep.name in visiting:
                continue
            visit(dep)
        visiting.discard(d.name)
        done.add(d.name)
        out.append(d)

    for d in f.decls:
        if d.kind == "enum":
            visit(d)
    for d in f.decls:
        visit(d)
    return out


def bulk_groups(d):
    groups = {w: [] for w in WIDTH_ORDER}
    for t, name in d.resolved:
        if t.kind == "prim" and t.bulk:
            groups[t.bulk].append((t, name))
    return [(w, groups[w]) for w in WIDTH_ORDER if groups[w]]


def enum_under(d):
    if d.signed:
        return "int32_t"
    return "uint8_t" if d.width == 1 else "uint32_t"


def enum_check(d):
    """The legal-value test of an enumeration over aValue."""
    first = d.first
    highest = d.highest if d.highest is not None else first + len(d.enumerators) - 1
    if first == 0 and not d.signed:
        return f"aValue <= {highest}"
    return f"aValue >= {first} && aValue <= {highest}"


def emit_enum(d):
    names = ", ".join(n for n, _ in d.enumerators)
    if d.first != 0 and d.enumerators:
        names = f"{d.enumerators[0][0]} = {d.first}" + "".join(
            f", {n}" for n, _ in d.enumerators[1:])
    under = enum_under(d)
    return f"enum class {d.name} : {under} {{{' ' + names + ' ' if names else ''}}};\n\n"


def emit_struct_decl(d):
    n = d.name
    out = [f"class {n} final {{\n public:\n  {n}() = default;\n"]
    if d.resolved:
        args = ", ".join(f"{param_type(t)} a_{name}" for t, name in d.resolved)
        inits = ", ".join(f"{name}_({forward(t, 'a_' + name)})" for t, name in d.resolved)
        explicit = "explicit " if len(d.resolved) == 1 else ""
        out.append(f"  {explicit}{n}({args})\n      : {inits} {{}}\n")
    out.append(f"  {n}(const {n}&) = default;\n  {n}({n}&&) = default;\n"
               f"  {n}& operator=(const {n}&) = default;\n  {n}& operator=({n}&&) = default;\n"
               f"  ~{n}() = default;\n")
    if d.comparable:
        out.append(f"  bool operator==(const {n}& aOther) const;\n"
                   f"  bool operator!=(const {n}& aOther) const {{ return !(*this == aOther); }}\n")
    for t, name in d.resolved:
        out.append(f"  {t.cpp}& {name}() {{ return {name}_; }}\n"
                   f"  const {t.cpp}& {name}() const {{ return {name}_; }}\n")
    if d.resolved:
        out.append("\n private:\n")
        for t, name in d.resolved:
            out.append(f"  {t.cpp} {name}_{{}};\n")
    out.append("};\n\n")
    return "".join(out)


def emit_union_decl(d):
    n = d.name
    out = [f"class {n} final {{\n public:\n  enum Type : int32_t {{\n    T__None,\n"]
    for i, (t, _) in enumerate(d.resolved, start=1):
        out.append(f"    T{t.spelling} = {i},\n")
    out.append(f"    T__Last = T{d.resolved[-1][0].spelling}\n  }};\n\n")
    out.append(f"  {n}() : mType(T__None) {{}}\n")
    for t, _ in d.resolved:
        out.append(f"  {n}(const {t.cpp}& aOther);\n")
        out.append(f"  {n}({t.cpp}&& aOther);\n")
    out.append(f"  {n}(const {n}& aOther);\n  {n}({n}&& aOther);\n  ~{n}();\n\n")
    for t, _ in d.resolved:
        out.append(f"  {n}& operator=(const {t.cpp}& aRhs);\n  {n}& operator=({t.cpp}&& aRhs);\n")
    out.append(f"  {n}& operator=(const {n}& aRhs);\n  {n}& operator=({n}&& aRhs);\n\n")
    if d.comparable:
        out.append(f"  bool operator==(const {n}& aRhs) const;\n"
                   f"  bool operator!=(const {n}& aRhs) const {{ return !(*this == aRhs); }}\n\n")
    out.append("  Type type() const { return mType; }\n")
    for t, _ in d.resolved:
        v = t.spelling
        out.append(f"  {t.cpp}& get_{v}();\n  const {t.cpp}& get_{v}() const;\n")
    out.append("\n private:\n  void AssertSanity() const;\n  void AssertSanity(Type aType) const;\n"
               "  // Destroys the active variant; the tag is left for the caller to set.\n"
               "  void MaybeDestroy();\n  void MoveFrom(" + n + "&& aOther);\n\n  union {\n")
    for t, boxed in d.resolved:
        out.append(f"    {t.cpp}{'*' if boxed else ''} mV{t.spelling};\n")
    out.append("  };\n  Type mType;\n};\n\n")
    return "".join(out)


def emit_union_defs(d):
    n = d.name
    out = []
    for t, boxed in d.resolved:
        v = t.spelling
        make_copy = f"mV{v} = new {t.cpp}(aOther);" if boxed else \
            f"new (&mV{v}) {t.cpp}(aOther);"
        make_move = f"mV{v} = new {t.cpp}(std::move(aOther));" if boxed else \
            f"new (&mV{v}) {t.cpp}(std::move(aOther));"
        out.append(f"{n}::{n}(const {t.cpp}& aOther) {{\n  {make_copy}\n  mType = T{v};\n}}\n")
        out.append(f"{n}::{n}({t.cpp}&& aOther) {{\n  {make_move}\n  mType = T{v};\n}}\n")
        out.append(f"{n}& {n}::operator=(const {t.cpp}& aRhs) {{\n"
                   f"  {t.cpp} copy(aRhs);\n  return *this = std::move(copy);\n}}\n")
        place = f"{t.cpp}* fresh = new {t.cpp}(std::move(aRhs));\n  MaybeDestroy();\n" \
                f"  mV{v} = fresh;" if boxed else \
            f"{t.cpp} moved(std::move(aRhs));\n  MaybeDestroy();\n" \
            f"  new (&mV{v}) {t.cpp}(std::move(moved));"
        out.append(f"{n}& {n}::operator=({t.cpp}&& aRhs) {{\n  {place}\n  mType = T{v};\n"
                   "  return *this;\n}\n")
        out.append(f"{t.cpp}& {n}::get_{v}() {{\n  AssertSanity(T{v});\n"
                   f"  return {'*' if boxed else ''}mV{v};\n}}\n")
        out.append(f"const {t.cpp}& {n}::get_{v}() const {{\n  AssertSanity(T{v});\n"
                   f"  return {'*' if boxed else ''}mV{v};\n}}\n")
    # Copy: in-place variants member by member, boxed ones as new heap copies.
    out.append(f"{n}::{n}(const {n}& aOther) {{\n  aOther.AssertSanity();\n"
               "  switch (aOther.type()) {\n")
    for t, boxed in d.resolved:
        v = t.spelling
        body = f"mV{v} = new {t.cpp}(aOther.get_{v}());" if boxed else \
            f"new (&mV{v}) {t.cpp}(aOther.get_{v}());"
        out.append(f"    case T{v}:\n      {body}\n      break;\n")
    out.append("    case T__None:\n      break;\n  }\n  mType = aOther.type();\n}\n")
    out.append(f"{n}::{n}({n}&& aOther) : mType(T__None) {{ MoveFrom(std::move(aOther)); }}\n")
    # Move: boxed variants change owner; in-place ones move and the source's copy is destroyed.
    out.append(f"void {n}::MoveFrom({n}&& aOther) {{\n  aOther.AssertSanity();\n"
               "  switch (aOther.type()) {\n")
    for t, boxed in d.resolved:
        v = t.spelling
        body = f"mV{v} = aOther.mV{v};\n      aOther.mV{v} = nullptr;" if boxed else \
            f"new (&mV{v}) {t.cpp}(std::move(aOther.mV{v}));\n      aOther.MaybeDestroy();"
        out.append(f"    case T{v}:\n      {body}\n      break;\n")
    out.append("    case T__None:\n      break;\n  }\n  mType = aOther.type();\n"
               "  aOther.mType = T__None;\n}\n")
    out.append(f"{n}::~{n}() {{ MaybeDestroy(); }}\n")
    out.append(f"{n}& {n}::operator=(const {n}& aRhs) {{\n  if (this == &aRhs) return *this;\n"
               f"  {n} copy(aRhs);\n  return *this = std::move(copy);\n}}\n")
    out.append(f"{n}& {n}::operator=({n}&& aRhs) {{\n  if (this == &aRhs) return *this;\n"
               "  aRhs.AssertSanity();\n  MaybeDestroy();\n  mType = T__None;\n"
               "  MoveFrom(std::move(aRhs));\n  return *this;\n}\n")
    out.append(f"void {n}::MaybeDestroy() {{\n  switch (mType) {{\n    case T__None:\n"
               "      break;\n")
    for t, boxed in d.resolved:
        v = t.spelling
        body = f"delete mV{v};" if boxed else f"mV{v}.~{t.cpp.rsplit('::', 1)[-1]}();"
        if t.kind == "enum":
            body = "break;"
        out.append(f"    case T{v}:\n      {body}\n      break;\n")
    out.append("    default:\n      ::halvane::detail::StopWithReason(\"not reached\", __LINE__);\n"
               "  }\n}\n")
    out.append(f"void {n}::AssertSanity() const {{\n"
               "  HLV_RELEASE_ASSERT((T__None) <= (mType), \"invalid type tag\");\n"
               "  HLV_RELEASE_ASSERT((mType) <= (T__Last), \"invalid type tag\");\n}\n")
    out.append(f"void {n}::AssertSanity(Type aType) const {{\n  AssertSanity();\n"
               "  HLV_RELEASE_ASSERT((mType) == (aType), \"unexpected type tag\");\n}\n")
    if d.comparable:
        out.append(f"bool {n}::operator==(const {n}& aRhs) const {{\n"
                   "  if (type() != aRhs.type()) return false;\n  switch (type()) {\n")
        for t, _ in d.resolved:
            v = t.spelling
            out.append(f"    case T{v}:\n      return get_{v}() == aRhs.get_{v}();\n")
        out.append("    default:\n      ::halvane::detail::StopWithReason(\"unreached\", __LINE__);\n"
                   "  }\n}\n")
    return "\n".join(out) + "\n"


def emit_struct_defs(d):
    n = d.name
    if not d.comparable:
        return ""
    terms = " &&\n         ".join(f"{name}() == aOther.{name}()" for _, name in d.resolved)
    if not terms:
        return f"bool {n}::operator==(const {n}&) const {{ return true; }}\n\n"
    return f"bool {n}::operator==(const {n}& aOther) const {{\n  return {terms};\n}}\n\n"


def emit_traits_decl(d, ns):
    full = f"::{ns}::{d.name}"
    if d.kind == "enum":
        under = enum_under(d)
        check = "true" if d.unchecked else enum_check(d)
        unused = "(void)aValue;\n      " if d.unchecked else ""
        return (f"template <>\nstruct ParamTraits<{full}> {{\n  using paramType = {full};\n"
                f"  struct EnumValidator {{\n    static bool IsLegalValue({under} aValue) {{\n"
                f"      {unused}return {check};\n    }}\n  }};\n"
                f"  static void Write(MessageWriter* aWriter, const paramType& aValue);\n"
                f"  static bool Read(MessageReader* aReader, paramType* aResult);\n}};\n\n")
    return (f"template <>\nstruct ParamTraits<{full}> {{\n"
            f"  static void Write(MessageWriter* aWriter, const {full}& aValue);\n"
            f"  static bool Read(MessageReader* aReader, {full}* aResult);\n}};\n\n")


def emit_traits_defs(d, ns):
    full = f"::{ns}::{d.name}"
    out = []
    if d.kind == "enum":
        under = enum_under(d)
        if d.signed:
            write = "(void)aWriter->WriteInt32(raw);  // a growing message has room"
            read = "aReader->ReadInt32(&raw)"
        elif d.width == 1:
            write = "(void)aWriter->AppendRawBytes(&raw, 1);  // a growing message has room"
            read = "aReader->ReadRawBytes(&raw, 1)"
        else:
            write = "(void)aWriter->WriteUInt32(raw);  // a growing message has room"
            read = "aReader->ReadUInt32(&raw)"
        check = "" if d.unchecked else (
            "  HLV_RELEASE_ASSERT(EnumValidator::IsLegalValue( "
            "static_cast<std::underlying_type_t<paramType>>(aValue)));\n")
        out.append(f"void ParamTraits<{full}>::Write(MessageWriter* aWriter, "
                   f"const paramType& aValue) {{\n{check}"
                   f"  const {under} raw = static_cast<{under}>(aValue);\n  {write}\n}}\n\n")
        legal = "" if d.unchecked else (
            "  if (!EnumValidator::IsLegalValue(raw)) {\n"
            "    AnnotateReadError(\"Illegal value\");\n    return false;\n  }\n")
        bad_iter = "" if d.unchecked else '    AnnotateReadError("Bad iter");\n'
        out.append(f"bool ParamTraits<{full}>::Read(MessageReader* aReader, paramType* aResult) {{\n"
                   f"  {under} raw = 0;\n  if (!{read}) {{\n{bad_iter}"
                   f"    return false;\n  }}\n{legal}"
                   f"  *aResult = static_cast<paramType>(raw);\n  return true;\n}}\n\n")
        return "".join(out)
    if d.kind == "struct":
        groups = bulk_groups(d)
        bulk_names = {name for _, g in groups for _, name in g}
        lines = [f"void ParamTraits<{full}>::Write(MessageWriter* aWriter, const {full}& aValue) {{\n"]
        if not d.resolved:
            lines[0] = lines[0].replace("MessageWriter* aWriter, const " + full + "& aValue",
                                        "MessageWriter*, const " + full + "&")
        for t, name in d.resolved:
            if name not in bulk_names:
                lines.append(f"  IPC::WriteParam(aWriter, aValue.{name}());\n")
        for width, members in groups:
            size = width * len(members)
            lines.append(f"  {{\n    uint8_t bulk[{size}];\n")
            for i, (_, name) in enumerate(members):
                lines.append(f"    memcpy(bulk + {i * width}, &aValue.{name}(), {width});\n")
            lines.append(f"    (void)aWriter->AppendRawBytes(bulk, {size});  // a growing message "
                         "has room\n  }\n")
        lines.append("}\n\n")
        out.append("".join(lines))
        lines = [f"bool ParamTraits<{full}>::Read(MessageReader* aReader, {full}* aResult) {{\n"]
        if not d.resolved:
            lines = [f"bool ParamTraits<{full}>::Read(MessageReader*, {full}* aResult) {{\n"]
        args = []
        for t, name in d.resolved:
            if name in bulk_names:
                args.append(f"{t.cpp}{{}}")
                continue
            lines.append(f"  auto maybe__{name} = IPC::ReadParam<{t.cpp}>(aReader);\n"
                         f"  if (!maybe__{name}.mOk) {{\n    aReader->FatalError(\"Error deserializing "
                         f"'{name}' ({t.spelling}) member of '{d.name}'\");\n    return false;\n  }}\n")
            args.append(f"std::move(maybe__{name}.mValue)")
        lines.append(f"  {full} result__{'(' + ', '.join(args) + ')' if args else ''};\n")
        for width, members in groups:
            size = width * len(members)
            lines.append(f"  {{\n    uint8_t bulk[{size}];\n"
                         f"    if (!aReader->ReadRawBytes(bulk, {size})) {{\n"
                         f"      aReader->FatalError(\"Error bulk reading fields from "
                         f"{members[0][0].spelling}\");\n      return false;\n    }}\n")
            for i, (_, name) in enumerate(members):
                lines.append(f"    memcpy(&result__.{name}(), bulk + {i * width}, {width});\n")
            lines.append("  }\n")
        lines.append("  *aResult = std::move(result__);\n  return true;\n}\n\n")
        out.append("".join(lines))
        return "".join(out)
    # union
    lines = [f"void ParamTraits<{full}>::Write(MessageWriter* aWriter, const {full}& aValue) {{\n"
             f"  using union__ = {full};\n  const int32_t type = aValue.type();\n"
             "  (void)aWriter->WriteInt32(type);  // a growing message has room\n"
             "  switch (type) {\n"]
    for t, _ in d.resolved:
        v = t.spelling
        lines.append(f"    case union__::T{v}:\n      IPC::WriteParam(aWriter, aValue.get_{v}());\n"
                     "      return;\n")
    lines.append(f"    default:\n      aWriter->FatalError(\"unknown variant of union {d.name}\");\n"
                 "      return;\n  }\n}\n\n")
    lines.append(f"bool ParamTraits<{full}>::Read(MessageReader* aReader, {full}* aResult) {{\n"
                 f"  using union__ = {full};\n  int32_t type;\n"
                 f"  if (!aReader->ReadInt32(&type)) {{\n    aReader->FatalError(\"Error deserializing "
                 f"type of union {d.name}\");\n    return false;\n  }}\n  switch (type) {{\n")
    for t, _ in d.resolved:
        v = t.spelling
        lines.append(f"    case union__::T{v}: {{\n      auto tmp = IPC::ReadParam<{t.cpp}>(aReader);\n"
                     f"      if (!tmp.mOk) {{\n        aReader->FatalError(\"Error deserializing variant "
                     f"T{v} of union {d.name}\");\n        return false;\n      }}\n"
                     f"      *aResult = std::move(tmp.mValue);\n      return true;\n    }}\n")
    lines.append(f"    default:\n      aReader->FatalError(\"unknown variant of union {d.name}\");\n"
                 "      return false;\n  }\n}\n\n")
    return "".join(lines)


def type_headers(model, f):
    headers = []
    for name, _ in f.includes:
        headers.append(f"ipc/generated/{os.path.splitext(name)[0]}.h")
    for cpp, header, _, _ in f.externs.values():
        headers.append(header)
    return headers


def emit_types(model, f, source):
    ordered = order_decls(f)
    ns = f.namespace
    h = [genutil.banner(f.path, source), f"#ifndef {guard(f.stem)}\n#define {guard(f.stem)}\n\n",
         "#include <stdint.h>\n\n#include <optional>\n#include <utility>\n#include <vector>\n\n",
         "#include \"ipc/glue/ParamTraits.h\"\n"]
    for header in type_headers(model, f):
        h.append(f"#include \"{header}\"\n")
    h.append("\n" + ns_open(ns))
    for d in f.decls:
        if d.kind != "enum":
            h.append(f"class {d.name};\n")
    h.append("\n")
    for d in ordered:
        if d.kind == "enum":
            h.append(emit_enum(d))
        elif d.kind == "struct":
            h.append(emit_struct_decl(d))
        else:
            h.append(emit_union_decl(d))
    h.append(ns_close(ns) + "\nnamespace IPC {\n\n")
    for d in ordered:
        h.append(emit_traits_decl(d, ns))
    h.append("}  // namespace IPC\n\n" + f"#endif  // {guard(f.stem)}\n")
    c = [genutil.banner(f.path, source), f"#include \"ipc/generated/{f.stem}.h\"\n\n",
         "#include <string.h>\n\n#include <new>\n\n#include \"platform/hlvglue/Assertions.h\"\n\n",
         ns_open(ns) + "\n"]
    for d in ordered:
        if d.kind == "union":
            c.append(emit_union_defs(d))
        elif d.kind == "struct":
            c.append(emit_struct_defs(d))
    c.append(ns_close(ns) + "\nnamespace IPC {\n\n")
    for d in ordered:
        c.append(emit_traits_defs(d, ns))
    c.append("}  // namespace IPC\n")
    return "".join(h), "".join(c)


# ---------------------------------------------------------------------------------------------
# Names

def message_names(p):
    """(type, name) of every numbered type of protocol p, in order."""
    out = []
    for m in p.messages:
        t = (p.id << 16) | m.ordinal
        out.append((t, f"{p.name}::Msg_{m.msg_name()}"))
        if m.has_reply():
            out.append((t + 1, f"{p.name}::Reply_{m.msg_name()}"))
    return out


def emit_names(model, source):
    out = [genutil.banner("declaration list", source),
           "#include \"ipc/generated/ProtocolNames.h\"\n\n#include <stddef.h>\n\n",
           "namespace halvane::ipc {\n\nnamespace {\n\n"]
    for p in sorted(model.protocols.values(), key=lambda p: p.id):
        names = message_names(p)
        out.append(f"// {p.name}: ordinals 1 to {len(names)}.\n")
        out.append(f"constexpr const char* k{p.name}Names[] = {{\n")
        for _, name in names:
            out.append(f"    \"{name}\",\n")
        if not names:
            out.append("    nullptr,\n")
        out.append("};\n")
    out.append("\nstruct ProtocolEntry {\n  const char* mName;\n  const char* const* mMessages;\n"
               "  uint32_t mCount;\n};\n\nconstexpr ProtocolEntry kProtocols[] = {\n")
    for pid in range(len(model.ids)):
        name = model.ids[pid]
        p = model.by_id.get(pid)
        if p:
            count = len(message_names(p))
            out.append(f"    {{\"{name}\", k{name}Names, {count}}},\n")
        else:
            out.append(f"    {{\"{name}\", nullptr, 0}},\n")
    out.append("};\n\n}  // namespace\n\n")
    out.append("const char* ProtocolNameFromId(uint32_t aId) {\n"
               "  if (aId >= kProtocolIdCount) return \"<unknown protocol id>\";\n"
               "  return kProtocols[aId].mName;\n}\n\n"
               "bool IsProtocolDeclared(uint32_t aId) {\n"
               "  return aId < kProtocolIdCount && kProtocols[aId].mMessages;\n}\n\n"
               "const char* DeclaredMessageName(uint32_t aType) {\n"
               "  const uint32_t id = aType >> 16;\n  const uint32_t ordinal = aType & 0xFFFF;\n"
               "  if (id >= kProtocolIdCount || ordinal == 0) return nullptr;\n"
               "  const ProtocolEntry& entry = kProtocols[id];\n"
               "  if (ordinal > entry.mCount) return nullptr;\n"
               "  return entry.mMessages[ordinal - 1];\n}\n\n")
    out.append(f"static_assert(sizeof(kProtocols) / sizeof(kProtocols[0]) == kProtocolIdCount);\n\n"
               "}  // namespace halvane::ipc\n")
    header = [genutil.banner("declaration list", source),
              "#ifndef IPC_GENERATED_PROTOCOLNAMES_H_\n#define IPC_GENERATED_PROTOCOLNAMES_H_\n\n"
              "#include <stdint.h>\n\nnamespace halvane::ipc {\n\n"
              f"constexpr uint32_t kProtocolIdCount = {len(model.ids)};\n\nenum ProtocolId : uint32_t {{\n"]
    for pid in range(len(model.ids)):
        header.append(f"  {model.ids[pid]}MsgStart = {pid},\n")
    header.append("  LastMsgIndex\n};\n\n"
                  "// The bare protocol name of an id; \"<unknown protocol id>\" past the last.\n"
                  "const char* ProtocolNameFromId(uint32_t aId);\n"
                  "// Whether the tree declares the protocol's messages.\n"
                  "bool IsProtocolDeclared(uint32_t aId);\n"
                  "// \"<Protocol>::Msg_<Name>\" or \"<Protocol>::Reply_<Name>\"; null for a type no "
                  "declared protocol numbers.\nconst char* DeclaredMessageName(uint32_t aType);\n\n"
                  "}  // namespace halvane::ipc\n\n#endif  // IPC_GENERATED_PROTOCOLNAMES_H_\n")
    return "".join(header), "".join(out)


def emit_all(model, out_dir):
    from GenProtocolsActors import emit_protocol
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "GenProtocols.py")
    base = os.path.join(out_dir, "ipc", "generated")
    outputs = {}
    for f in model.files:
        if f.decls or not f.protocol:
            h, c = emit_types(model, f, source)
            outputs[os.path.join(base, f.stem + ".h")] = h
            outputs[os.path.join(base, f.stem + ".cpp")] = c
        if f.protocol:
            for side in ("Parent", "Child"):
                h, c = emit_protocol(model, f.protocol, side, source)
                outputs[os.path.join(base, f"{f.protocol.name}{side}.h")] = h
                outputs[os.path.join(base, f"{f.protocol.name}{side}.cpp")] = c
    h, c = emit_names(model, source)
    outputs[os.path.join(base, "ProtocolNames.h")] = h
    outputs[os.path.join(base, "ProtocolNames.cpp")] = c
    outputs[os.path.join(base, "GeneratedTypeList.inc")] = emit_type_list(model, source)
    outputs[os.path.join(base, "GeneratedTypeHeaders.h")] = emit_type_headers(model, source)
    return outputs


def emit_type_headers(model, source):
    out = [genutil.banner("declaration list", source),
           "#ifndef IPC_GENERATED_GENERATEDTYPEHEADERS_H_\n#define IPC_GENERATED_GENERATEDTYPEHEADERS_H_\n\n"]
    for f in model.files:
        if f.decls or not f.protocol:
            out.append(f"#include \"ipc/generated/{f.stem}.h\"\n")
    out.append("\n#endif  // IPC_GENERATED_GENERATEDTYPEHEADERS_H_\n")
    return "".join(out)


def emit_type_list(model, source):
    """One X-macro row per generated serialisable type (IPC_GENERATED_TYPE(type, name)), for
    the fuzz harness; GeneratedTypeHeaders.h declares them all."""
    out = [genutil.banner("declaration list", source)]
    for f in model.files:
        for d in f.decls:
            out.append(f"IPC_GENERATED_TYPE(::{f.namespace}::{d.name}, \"{d.name}\")\n")
    return "".join(out)
