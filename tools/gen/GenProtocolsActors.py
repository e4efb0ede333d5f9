"""The actor classes of one protocol side: send methods, the dispatcher, reply plumbing and the
managee bookkeeping over the actor base of ipc/glue."""

import genutil
from GenProtocolsCpp import forward, guard, ns_close, ns_open, param_type

G = "::halvane::ipc::"


def other(side):
    return "Child" if side == "Parent" else "Parent"


def receives(m, side):
    return m.direction == "both" or m.direction == f"to-{side.lower()}"


def sends(m, side):
    return receives(m, other(side))


def flags(m, reply=False):
    value = m.nested | (m.priority << 2)
    if m.compress:
        value |= 0x200
    if m.kind == "sync":
        value |= 0x20
    if reply:
        # The channel takes a reply flag only on the answer to a synchronous send; the answer to
        # an asynchronous request is matched by its type and sequence number alone.
        if m.kind == "sync":
            value |= 0x40
    elif m.kind == "ctor":
        value |= 0x800
    return f"0x{value:03X}"


def args_decl(m):
    return ", ".join(f"{param_type(t)} {name}" for t, (_, name) in zip(m.resolved_params, m.params))


def args_pass(m):
    return ", ".join(f"{forward(t, name)}" for t, (_, name) in zip(m.resolved_params, m.params))


def resolve_type(m):
    types = [t.cpp for t in m.resolved_returns]
    return types[0] if len(types) == 1 else f"std::tuple<{', '.join(types)}>"


def join(*parts):
    return ", ".join(p for p in parts if p)


def read_params(m, reader, fail, indent="      ", what=None):
    out = []
    for t, (_, name) in zip(what if what is not None else m.resolved_params,
                            m.returns if what is not None else m.params):
        out.append(f"{indent}auto maybe__{name} = IPC::ReadParam<{t.cpp}>({reader});\n"
                   f"{indent}if (!maybe__{name}.mOk) {{\n"
                   f"{indent}  {fail(t.spelling)}\n{indent}}}\n")
    return "".join(out)


def read_values(m):
    return ", ".join(f"maybe__{name}.mValue" for _, name in m.params)


def moved_params(m):
    return ", ".join(f"std::move(maybe__{name}.mValue)" for _, name in m.params)


def held_somewhere(model, p):
    """Whether a manager holds p's actors through its allocation hooks."""
    return any(name == p.name and kind == "held"
               for q in model.protocols.values() for name, kind, _ in q.manages)


def label(p, m, indent="  "):
    return (f"{indent}::halvane::AutoProfilerLabel label__(\"{p.name}::Msg_{m.msg_name()}\", "
            "nullptr, 0x10001);\n")


def emit_protocol(model, p, side, source):
    cls = f"{p.name}{side}"
    ns = p.file.namespace
    base = "ToplevelProtocolBase" if p.toplevel else "IProtocol"
    impl = p.implementer.get(side.lower())
    managees = [(model.protocols[name], kind) for name, kind, _ in p.manages]
    has_replies = any(m.returns is not None for m in p.messages if m.kind == "async")
    route = "MSG_ROUTING_CONTROL" if p.toplevel else "Id()"
    top = "this" if p.toplevel else "ToplevelProtocol()"

    def mcls(name):
        return f"{name}{side}"

    h = [genutil.banner(p.file.path, source), f"#ifndef {guard(cls)}\n#define {guard(cls)}\n\n",
         "#include <stdint.h>\n\n#include <memory>\n#include <span>\n#include <tuple>\n\n",
         "#include \"ipc/glue/GeneratedActorSupport.h\"\n"]
    if p.file.decls:
        h.append(f"#include \"ipc/generated/{p.file.stem}.h\"\n")
    for name, _ in p.file.includes:
        h.append(f"#include \"ipc/generated/{name.rsplit('.', 1)[0]}.h\"\n")
    for _, header, _, _ in p.file.externs.values():
        h.append(f"#include \"{header}\"\n")
    # A managee of another namespace is declared there and named here by a using-declaration.
    fwd_other = [mp for mp, _ in managees if mp.file.namespace != ns]
    for mp in fwd_other:
        h.append("\n" + ns_open(mp.file.namespace) + f"class {mcls(mp.name)};\n" +
                 ns_close(mp.file.namespace))
    h.append("\n" + ns_open(ns))
    for mp, _ in managees:
        if mp.file.namespace == ns:
            h.append(f"class {mcls(mp.name)};\n")
        else:
            h.append(f"using ::{mp.file.namespace}::{mcls(mp.name)};\n")
    h.append("\n")
    h.append(f"class {cls} : public {G}{base} {{\n public:\n"
             f"  using IPCResult = {G}IPCResult;\n"
             f"  static constexpr uint32_t kProtocolId = {p.id};\n\n  enum MessageType : uint32_t {{\n")
    for m in p.messages:
        t = (p.id << 16) | m.ordinal
        h.append(f"    Msg_{m.msg_name()}__ID = 0x{t:X},\n")
        if m.has_reply():
            h.append(f"    Reply_{m.msg_name()}__ID = 0x{t + 1:X},\n")
    h.append("  };\n\n")
    for m in p.messages:
        if m.kind == "async" and m.returns is not None:
            n = m.name
            h.append(f"  using {n}ResolveType = {resolve_type(m)};\n"
                     f"  using {n}Promise = ::halvane::HlvPromise<{n}ResolveType, "
                     f"{G}ResponseRejectReason, true>;\n"
                     f"  using {n}Resolver = {G}ReplyResolver<"
                     f"{', '.join(t.cpp for t in m.resolved_returns)}>;\n")
    h.append(f"\n  {cls}();\n  ~{cls}() override;\n\n")
    h.append("  void FreeManagee(uint32_t aProtocolId, ::halvane::ipc::IProtocol* aActor) override;\n"
             "  int32_t OnMessageReceived(const IPC::Message& aMessage) override;\n"
             "  int32_t OnMessageReceived(const IPC::Message& aMessage,\n"
             "                            std::unique_ptr<IPC::Message>* aReply) override;\n"
             "  std::span<const uint32_t> ManagedProtocolList() const override;\n"
             f"  {G}ManagedActorSet* ManagedSetFor(uint32_t aProtocolId) override;\n"
             f"  void RejectAllReplies({G}ResponseRejectReason aReason) override;\n")
    if p.toplevel:
        h.append("  bool ShouldContinueFromReplyTimeout() override { return true; }\n")
    else:
        h.append("  int32_t OnEndpointControl(uint32_t aType) override;\n"
                 "  void AwaitEndpointBind() override { mWaitingForEndpointBind = 1; }\n")
    for mp, _ in managees:
        h.append(f"  const {G}ManagedActorSet& Managed{mcls(mp.name)}() const "
                 f"{{ return mManaged{mcls(mp.name)}; }}\n")
    h.append("\n")
    # Send methods.
    for m in p.messages:
        if not sends(m, side):
            continue
        n = m.msg_name()
        if m.kind == "ctor":
            mc = mcls(m.name)
            h.append(f"  {mc}* Send{n}({join(mc + '* aActor', args_decl(m))});\n")
            kind = dict((x[0], x[1]) for x in p.manages)[m.name]
            if kind == "held":
                h.append(f"  {mc}* Send{n}({args_decl(m)});\n")
        elif m.kind == "delete":
            h.append(f"  static bool Send__delete__({join(cls + '* aActor', args_decl(m))});\n")
        elif m.kind == "sync":
            outs = ", ".join(f"{t.cpp}* {name}" for t, (_, name) in
                             zip(m.resolved_returns, m.returns or []))
            h.append(f"  [[nodiscard]] bool Send{n}({join(args_decl(m), outs)});\n")
        elif m.returns is not None:
            h.append(f"  void Send{n}({join(args_decl(m), f'{G}UniqueCallable<void({n}ResolveType&&)> aResolve', f'{G}RejectCallback aReject')});\n"
                     f"  RefPtr<{n}Promise> Send{n}({args_decl(m)});\n")
        else:
            h.append(f"  bool Send{n}({args_decl(m)});\n")
    h.append("\n protected:\n")
    if p.toplevel:
        h.append("  void ActorAttached() override;\n")
    elif held_somewhere(model, p):
        h.append("  void ActorAttached() override {}\n  void ActorDetached() override;\n")
    # Handlers and hooks.
    if not impl:
        for m in p.messages:
            if not receives(m, side):
                continue
            n = m.msg_name()
            if m.kind == "ctor":
                h.append(f"  virtual IPCResult Recv{n}({join(mcls(m.name) + '* aActor', args_decl(m))}) {{\n"
                         + "".join(f"    (void){name};\n" for _, name in m.params) +
                         "    (void)aActor;\n    return IPCResult::Ok();\n  }\n")
            elif m.kind == "sync":
                outs = ", ".join(f"{t.cpp}* {name}" for t, (_, name) in
                                 zip(m.resolved_returns, m.returns or []))
                h.append(f"  virtual IPCResult Recv{n}({join(args_decl(m), outs)}) = 0;\n")
            elif m.returns is not None:
                h.append(f"  virtual IPCResult Recv{n}({join(args_decl(m), f'{m.name}Resolver&& aResolve')}) = 0;\n")
            else:
                h.append(f"  virtual IPCResult Recv{n}({args_decl(m)}) = 0;\n")
    for m in p.messages:
        if m.kind != "ctor":
            continue
        kind = dict((x[0], x[1]) for x in p.manages)[m.name]
        mc = mcls(m.name)
        if receives(m, side):
            ret = f"{mc}*" if kind == "held" else f"RefPtr<{mc}>"
            h.append(f"  virtual {ret} Alloc{mc}({args_decl(m)}) = 0;\n")
        elif kind == "held":
            h.append(f"  virtual {mc}* Alloc{mc}({args_decl(m)}) = 0;\n")
    for mp, kind in managees:
        if kind == "held":
            h.append(f"  virtual void Dealloc{mcls(mp.name)}({mcls(mp.name)}* aActor) = 0;\n")
    h.append("\n private:\n")
    if has_replies:
        h.append(f"  {G}PendingReplies mPendingReplies;\n")
    if not p.toplevel:
        h.append("  uint8_t mWaitingForEndpointBind = 0;\n")
    for mp, _ in managees:
        h.append(f"  {G}ManagedActorSet mManaged{mcls(mp.name)};\n")
    h.append("};\n\n" + ns_close(ns) + f"\n#endif  // {guard(cls)}\n")

    # ---------------------------------------------------------------- source
    c = [genutil.banner(p.file.path, source), f"#include \"ipc/generated/{cls}.h\"\n\n"]
    for mp, _ in managees:
        c.append(f"#include \"ipc/generated/{mcls(mp.name)}.h\"\n")
    if impl:
        c.append(f"#include \"{impl[1]}\"\n")
    c.append("#include \"ipc/generated/ProtocolNames.h\"\n#include \"platform/hlvglue/Assertions.h\"\n")
    tests = p.processes[side.lower()]
    if tests:
        c.append("#include \"platform/hlvglue/ProcessTypeNames.h\"\n")
    c.append("\n" + ns_open(ns) + "\nusing namespace ::halvane::ipc;\n\n")
    if p.toplevel:
        c.append(f"{cls}::{cls}() : ToplevelProtocolBase(\"{cls}\", kProtocolId, {side}Side) {{}}\n")
    else:
        c.append(f"{cls}::{cls}() : IProtocol(kProtocolId, {side}Side) {{}}\n")
    c.append(f"{cls}::~{cls}() = default;\n\n")
    if p.toplevel:
        check = ""
        if tests:
            cond = " || ".join(f"{t}()" for t in tests)
            check = f"  HLV_RELEASE_ASSERT({cond}, \"Invalid process for `{cls}'\");\n"
        c.append(f"void {cls}::ActorAttached() {{\n{check}  AddRef();\n}}\n\n")
    elif held_somewhere(model, p):
        c.append(f"void {cls}::ActorDetached() {{\n"
                 "  if (IProtocol* manager = Manager()) manager->FreeManagee(kProtocolId, this);\n}\n\n")
    # Managed protocol list and sets.
    if managees:
        ids = ", ".join(f"{mp.name}MsgStart" for mp, _ in managees)
        c.append(f"std::span<const uint32_t> {cls}::ManagedProtocolList() const {{\n"
                 f"  static constexpr uint32_t kManaged[] = {{{ids}}};\n  return kManaged;\n}}\n\n")
    else:
        c.append(f"std::span<const uint32_t> {cls}::ManagedProtocolList() const {{ return {{}}; }}\n\n")
    c.append(f"ManagedActorSet* {cls}::ManagedSetFor(uint32_t aProtocolId) {{\n  switch (aProtocolId) {{\n")
    for mp, _ in managees:
        c.append(f"    case {mp.name}MsgStart:\n      return &mManaged{mcls(mp.name)};\n")
    c.append("    default:\n      return nullptr;\n  }\n}\n\n")
    c.append(f"void {cls}::RejectAllReplies(ResponseRejectReason aReason) {{\n"
             + ("  mPendingReplies.RejectAll(aReason);\n" if has_replies else "  (void)aReason;\n")
             + "}\n\n")
    c.append(f"void {cls}::FreeManagee(uint32_t aProtocolId, IProtocol* aActor) {{\n"
             "  switch (aProtocolId) {\n")
    for mp, kind in managees:
        if kind == "held":
            c.append(f"    case {mp.name}MsgStart:\n      Dealloc{mcls(mp.name)}(static_cast<"
                     f"{mcls(mp.name)}*>(aActor));\n      return;\n")
    c.append("    default:\n      (void)aActor;\n      FatalError(\"unreached\");\n      return;\n  }\n}\n\n")
    if not p.toplevel:
        c.append(f"int32_t {cls}::OnEndpointControl(uint32_t aType) {{\n"
                 "  if (GetLinkStatus() != LinkStatus::Connected) return MsgProcessed;\n"
                 "  if (mWaitingForEndpointBind != 1) return MsgNotAllowed;\n"
                 "  mWaitingForEndpointBind = 0;\n"
                 "  if (aType == ENDPOINT_DROPPED_MESSAGE_TYPE) "
                 "TearDownActorTree(DestroyReason::EndpointDropped);\n  return MsgProcessed;\n}\n\n")
    recv_target = f"static_cast<{impl[0]}*>(this)->" if impl else ""

    def write_args(m, writer):
        return "".join(f"  IPC::WriteParam(&{writer}, {forward(t, name)});\n"
                       for t, (_, name) in zip(m.resolved_params, m.params))

    # Sends.
    for m in p.messages:
        if not sends(m, side):
            continue
        n = m.msg_name()
        mid = f"Msg_{n}__ID"
        if m.kind == "ctor":
            mc = mcls(m.name)
            c.append(f"{mc}* {cls}::Send{n}({join(mc + '* aActor', args_decl(m))}) {{\n"
                     "  if (!aActor) return nullptr;\n"
                     "  if (!aActor->SetManagerAndRegister(this, 0)) return nullptr;\n"
                     f"  auto msg__ = std::make_unique<IPC::Message>({route}, {mid}, 0, {flags(m)});\n"
                     "  IPC::MessageWriter writer__(*msg__, this);\n"
                     "  (void)writer__.WriteInt64(aActor->Id());  // a growing message has room\n"
                     + write_args(m, "writer__") + label(p, m) +
                     "  if (!SendMessage(std::move(msg__))) {\n"
                     "    aActor->TearDownActorTree(DestroyReason::ConstructionFailed);\n"
                     "    return nullptr;\n  }\n  return aActor;\n}\n\n")
            kind = dict((x[0], x[1]) for x in p.manages)[m.name]
            if kind == "held":
                names = ", ".join(name for _, name in m.params)
                c.append(f"{mc}* {cls}::Send{n}({args_decl(m)}) {{\n"
                         f"  return Send{n}({join(f'Alloc{mc}({names})', names)});\n}}\n\n")
        elif m.kind == "delete":
            c.append(f"bool {cls}::Send__delete__({join(cls + '* aActor', args_decl(m))}) {{\n"
                     "  if (!aActor || aActor->GetLinkStatus() != LinkStatus::Connected) return false;\n"
                     f"  auto msg__ = std::make_unique<IPC::Message>(aActor->Id(), {mid}, 0, {flags(m)});\n"
                     "  IPC::MessageWriter writer__(*msg__, aActor);\n" + write_args(m, "writer__") +
                     label(p, m) + "  const bool sent = aActor->SendMessage(std::move(msg__));\n"
                     "  aActor->TearDownActorTree(DestroyReason::Deleted);\n  return sent;\n}\n\n")
        elif m.kind == "sync":
            outs = ", ".join(f"{t.cpp}* {name}" for t, (_, name) in
                             zip(m.resolved_returns, m.returns or []))
            reads = read_params(m, "&reader__", lambda s: f"FatalError(\"Error deserializing '{s}'\");\n    return false;", "  ", m.resolved_returns)
            stores = "".join(f"  *{name} = std::move(maybe__{name}.mValue);\n" for _, name in m.returns or [])
            c.append(f"bool {cls}::Send{n}({join(args_decl(m), outs)}) {{\n"
                     f"  auto msg__ = std::make_unique<IPC::Message>({route}, {mid}, 0, {flags(m)});\n"
                     "  IPC::MessageWriter writer__(*msg__, this);\n" + write_args(m, "writer__") +
                     label(p, m) + "  std::unique_ptr<IPC::Message> reply__;\n"
                     f"  ::halvane::AddMarkerWithCurrentTime(\"{p.name}::Msg_{n}\", 58);\n"
                     "  const bool sent__ = SendSyncMessage(std::move(msg__), &reply__);\n"
                     f"  ::halvane::AddMarkerWithCurrentTime(\"{p.name}::Msg_{n}\", 58);\n"
                     "  if (!sent__ || !reply__) return false;\n"
                     "  IPC::MessageReader reader__(*reply__, this);\n" + reads + stores +
                     "  return true;\n}\n\n")
        elif m.returns is not None:
            reads = read_params(m, "aReader", lambda s: f"aReader->FatalError(\"Error deserializing '{s}'\");\n          return MsgValueError;", "        ", m.resolved_returns)
            names = [f"std::move(maybe__{name}.mValue)" for _, name in m.returns]
            value = names[0] if len(names) == 1 else f"{m.name}ResolveType({', '.join(names)})"
            c.append(f"void {cls}::Send{n}({join(args_decl(m), f'UniqueCallable<void({m.name}ResolveType&&)> aResolve', 'RejectCallback aReject')}) {{\n"
                     f"  auto msg__ = std::make_unique<IPC::Message>({route}, {mid}, 0, {flags(m)});\n"
                     "  IPC::MessageWriter writer__(*msg__, this);\n" + write_args(m, "writer__") +
                     label(p, m) + "  ResolveCallback reader__ =\n"
                     "      [resolve = std::move(aResolve)](IPC::MessageReader* aReader) mutable -> int32_t {\n"
                     + reads +
                     f"        resolve({value});\n        return MsgProcessed;\n      }};\n"
                     f"  (void)SendWithReply(this, mPendingReplies, std::move(msg__), Reply_{n}__ID,\n"
                     "                      std::move(reader__), std::move(aReject));  // a failed send has rejected\n}\n\n")
            names = ", ".join(forward(t, name) for t, (_, name) in zip(m.resolved_params, m.params))
            resolve_cb = (f"[promise__]({m.name}ResolveType&& aValue) {{ promise__->Resolve("
                          'std::move(aValue), "operator()"); }')
            reject_cb = ('[promise__](ResponseRejectReason aReason) { promise__->Reject(aReason, '
                         '"operator()"); }')
            c.append(f"RefPtr<{cls}::{m.name}Promise> {cls}::Send{n}({args_decl(m)}) {{\n"
                     f"  RefPtr<{m.name}Promise::Private> promise__ = new {m.name}Promise::Private(\"Send{n}\");\n"
                     f"  promise__->UseDirectTaskDispatch(\"Send{n}\");\n"
                     f"  Send{n}({join(names, resolve_cb, reject_cb)});\n"
                     "  return promise__;\n}\n\n")
        else:
            c.append(f"bool {cls}::Send{n}({args_decl(m)}) {{\n"
                     f"  auto msg__ = std::make_unique<IPC::Message>({route}, {mid}, 0, {flags(m)});\n"
                     + ("  IPC::MessageWriter writer__(*msg__, this);\n" + write_args(m, "writer__")
                        if m.params else "") + label(p, m) +
                     "  return SendMessage(std::move(msg__));\n}\n\n")
    # Dispatcher.
    fail_param = lambda s: f"FatalError(\"Error deserializing '{s}'\");\n        return MsgValueError;"  # noqa: E731
    handler_fail = ("      if (!result__) {\n        ReportProtocolError(\"Handler returned error code!\");\n"
                    "        return MsgProcessingError;\n      }\n")
    c.append(f"int32_t {cls}::OnMessageReceived(const IPC::Message& aMessage) {{\n"
             "  if (GetLinkStatus() != LinkStatus::Connected) return MsgProcessed;\n"
             "  switch (aMessage.type()) {\n")
    for m in p.messages:
        n = m.msg_name()
        if sends(m, side) and m.kind in ("ctor", "delete"):
            c.append(f"    case Reply_{n}__ID:\n      return MsgProcessed;\n")
        elif sends(m, side) and m.kind == "async" and m.returns is not None:
            c.append(f"    case Reply_{n}__ID: {{\n{label(p, m, '      ')}"
                     "      return mPendingReplies.Deliver(this, aMessage);\n    }\n")
    for m in p.messages:
        if not receives(m, side) or m.kind == "sync":
            continue
        n = m.msg_name()
        c.append(f"    case Msg_{n}__ID: {{\n{label(p, m, '      ')}"
                 "      IPC::MessageReader reader__(aMessage, this);\n")
        if m.kind == "ctor":
            kind = dict((x[0], x[1]) for x in p.manages)[m.name]
            mc = mcls(m.name)
            c.append("      int64_t id__;\n      if (!reader__.ReadInt64(&id__)) {\n"
                     "        FatalError(\"Error deserializing 'halvane::ipc::ActorId'\");\n"
                     "        return MsgValueError;\n      }\n")
            c.append(read_params(m, "&reader__", fail_param))
            holder = f"{mc}* actor__" if kind == "held" else f"RefPtr<{mc}> actor__"
            c.append(f"      ToplevelProtocolBase* top__ = {top};\n"
                     "      if (!top__->TryReserveActorId(id__)) return MsgValueError;\n"
                     f"      {holder} = Alloc{mc}({read_values(m)});\n"
                     "      if (!actor__) {\n        top__->CancelActorIdReservation(id__);\n"
                     "        return MsgValueError;\n      }\n"
                     "      if (!actor__->SetManagerAndRegister(this, id__)) return MsgValueError;\n"
                     f"      IPCResult result__ = {recv_target}Recv{n}({join(f'&*actor__' if kind != 'held' else 'actor__', moved_params(m))});\n"
                     + handler_fail + "      return MsgProcessed;\n    }\n")
        elif m.kind == "delete":
            c.append(read_params(m, "&reader__", fail_param))
            c.append("      MarkActorTreeClosing();\n"
                     f"      IPCResult result__ = {recv_target}Recv__delete__({moved_params(m)});\n"
                     + handler_fail +
                     "      TearDownActorTree(DestroyReason::Deleted);\n      return MsgProcessed;\n    }\n")
        elif m.returns is not None:
            c.append(read_params(m, "&reader__", fail_param))
            c.append(f"      auto reply__ = std::make_unique<IPC::Message>({route}, Reply_{n}__ID, 0, "
                     f"{flags(m, True)});\n      reply__->set_seqno(aMessage.seqno());\n"
                     "      RefPtr<RoruriResolverInner> inner__ = new RoruriResolverInner(std::move(reply__), this);\n"
                     f"      IPCResult result__ = {recv_target}Recv{n}({join(moved_params(m), f'{m.name}Resolver(std::move(inner__))')});\n"
                     + handler_fail + "      return MsgProcessed;\n    }\n")
        else:
            c.append(read_params(m, "&reader__", fail_param))
            c.append(f"      IPCResult result__ = {recv_target}Recv{n}({moved_params(m)});\n"
                     + handler_fail + "      return MsgProcessed;\n    }\n")
    c.append("    default:\n      return MsgNotKnown;\n  }\n}\n\n")
    c.append(f"int32_t {cls}::OnMessageReceived(const IPC::Message& aMessage,\n"
             "                                std::unique_ptr<IPC::Message>* aReply) {\n"
             "  if (GetLinkStatus() != LinkStatus::Connected) return MsgDropped;\n"
             "  switch (aMessage.type()) {\n")
    for m in p.messages:
        if not receives(m, side) or m.kind != "sync":
            continue
        n = m.msg_name()
        outs = "".join(f"      {t.cpp} {name}{{}};\n" for t, (_, name) in
                       zip(m.resolved_returns, m.returns or []))
        out_args = ", ".join(f"&{name}" for _, name in m.returns or [])
        writes = "".join(f"      IPC::WriteParam(&writer__, std::move({name}));\n"
                         for _, name in m.returns or [])
        c.append(f"    case Msg_{n}__ID: {{\n{label(p, m, '      ')}"
                 "      IPC::MessageReader reader__(aMessage, this);\n"
                 + read_params(m, "&reader__", fail_param) + outs +
                 f"      IPCResult result__ = {recv_target}Recv{n}({join(moved_params(m), out_args)});\n"
                 + handler_fail +
                 f"      *aReply = std::make_unique<IPC::Message>({route}, Reply_{n}__ID, 0, {flags(m, True)});\n"
                 "      IPC::MessageWriter writer__(**aReply, this);\n" + writes +
                 "      return MsgProcessed;\n    }\n")
    c.append("    default:\n      (void)aReply;\n      return MsgNotKnown;\n  }\n}\n\n")
    c.append(ns_close(ns))
    return "".join(h), "".join(c)
