/*
 * Turns hand-written bytecode into scripts and function objects and runs them through Interpret.
 * The assembler appends bytes and remembers labels by name; code(), tryNotes() and resumeOffsets()
 * resolve them later, so a label may be used before it is bound. InterpreterTest::script() packs
 * those results with scopes and atoms, function() ties a script to an object through the
 * sFunctions table, and the hooks set in the constructor look callees up there. The fixture keeps
 * what it allocates in lists that its destructor releases.
 */
#include "js/src/vm/tests/InterpreterFixture.h"

#include <string.h>

#include "js/src/gc/Heap.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ScriptData.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "platform/hlvglue/Assertions.h"

namespace js::test {

// ---- The assembler -------------------------------------------------------------------------

BytecodeAssembler& BytecodeAssembler::op(JSOp aOp) {
  mCode.push_back(uint8_t(aOp));
  return *this;
}
BytecodeAssembler& BytecodeAssembler::u8(uint8_t aValue) {
  mCode.push_back(aValue);
  return *this;
}
// Multi-byte operands are written low byte first: u16(0x0102) appends 02 01. The wider forms are
// built from this one and keep the same order.
BytecodeAssembler& BytecodeAssembler::u16(uint16_t aValue) {
  return u8(uint8_t(aValue)).u8(uint8_t(aValue >> 8));
}
BytecodeAssembler& BytecodeAssembler::u24(uint32_t aValue) {
  return u16(uint16_t(aValue)).u8(uint8_t(aValue >> 16));
}
BytecodeAssembler& BytecodeAssembler::u32(uint32_t aValue) {
  return u16(uint16_t(aValue)).u16(uint16_t(aValue >> 16));
}
BytecodeAssembler& BytecodeAssembler::raw(std::vector<uint8_t> aBytes) {
  mCode.insert(mCode.end(), aBytes.begin(), aBytes.end());
  return *this;
}
// Copies the bits with memcpy so that a NaN payload or a negative zero reaches the bytecode
// unchanged, low word first.
BytecodeAssembler& BytecodeAssembler::dbl(double aValue) {
  uint64_t bits;
  memcpy(&bits, &aValue, sizeof bits);
  return op(JSOp::Double).u32(uint32_t(bits)).u32(uint32_t(bits >> 32));
}
// Writes a zero operand as a placeholder and records where the instruction and its operand start.
// code() fills in the distance once the labels are known.
BytecodeAssembler& BytecodeAssembler::jump(JSOp aOp, const std::string& aLabel) {
  size_t start = mCode.size();
  op(aOp).u32(0);
  mFixups.push_back({start, start + 1, aLabel});
  return *this;
}
BytecodeAssembler& BytecodeAssembler::label(const std::string& aName) {
  // Binding a name twice stops the test, since earlier jumps to it would change their target
  // without notice.
  HLV_RELEASE_ASSERT(!mLabels.count(aName));
  mLabels[aName] = mCode.size();
  return *this;
}
BytecodeAssembler& BytecodeAssembler::tryNote(TryNoteKind aKind, uint32_t aDepth,
                                              const std::string& aStart, const std::string& aEnd) {
  mNotes.push_back({aKind, aDepth, aStart, aEnd});
  return *this;
}
BytecodeAssembler& BytecodeAssembler::tableSwitch(const std::string& aDefault, int32_t aLow,
                                                  int32_t aHigh,
                                                  const std::vector<std::string>& aCases) {
  size_t start = mCode.size();
  op(JSOp::TableSwitch).u32(0).u32(uint32_t(aLow)).u32(uint32_t(aHigh));
  // The operand is the index of this switch's first case in the script-wide resume list, so it
  // must be read before the cases are appended. After a first switch with two cases, the next one
  // gets index 2.
  u24(uint32_t(mResumeLabels.size()));
  mFixups.push_back({start, start + 1, aDefault});
  mResumeLabels.insert(mResumeLabels.end(), aCases.begin(), aCases.end());
  return *this;
}
uint32_t BytecodeAssembler::at(const std::string& aLabel) const {
  auto it = mLabels.find(aLabel);
  // A label that was used but not bound stops the test here.
  HLV_RELEASE_ASSERT(it != mLabels.end());
  return uint32_t(it->second);
}
std::vector<uint8_t> BytecodeAssembler::code() const {
  std::vector<uint8_t> code = mCode;
  for (const Fixup& fixup : mFixups) {
    // Offsets count from the start of the instruction, not from its operand. A backward jump
    // wraps: from an instruction at 6 to a label at 0 it stores 0xFFFFFFFA, which is -6 as a
    // signed value. The patching is done on a copy, so code() can be called again after more
    // instructions are added.
    SET_UINT32_AT(&code[fixup.operand], at(fixup.label) - uint32_t(fixup.instruction));
  }
  return code;
}
std::vector<uint8_t> BytecodeAssembler::tryNotes() const {
  std::vector<uint8_t> notes;
  for (const PendingNote& note : mNotes) {
    // A 16-byte record: the kind in byte 0, three zero bytes, then depth, start and length as
    // 32-bit values at 4, 8 and 12. Notes keep the order in which they were added, so inner notes
    // have to be added before outer ones.
    uint8_t record[16] = {uint8_t(note.kind)};
    SET_UINT32_AT(record + 4, note.depth);
    SET_UINT32_AT(record + 8, at(note.start));
    SET_UINT32_AT(record + 12, at(note.end) - at(note.start));
    notes.insert(notes.end(), record, record + 16);
  }
  return notes;
}
std::vector<uint32_t> BytecodeAssembler::resumeOffsets() const {
  std::vector<uint32_t> offsets;
  for (const std::string& label : mResumeLabels) offsets.push_back(at(label));
  return offsets;
}

// ---- Functions and scripts -----------------------------------------------------------------

namespace {

struct TestFunction {
  JSScript* script;
  uint16_t formals;
};
// Side table from function object to its script and formal count. The frame hooks read it with
// at(), which throws for an object that function() did not make.
std::map<JSObject*, TestFunction> sFunctions;
// Functions close over the test's global environment.
JSObject* sGlobalEnvironment = nullptr;

bool CallInterpreted(JSContext* aCx, JSObject* aCallee, const JS::Value& aThis,
                     const JS::Value* aArgs, uint32_t aArgc, JS::Value* aResult) {
  // Lays the call out as callee, this, the arguments and one more undefined slot. On success the
  // result is read back from the callee's slot.
  std::vector<JS::Value> vp{JS::ObjectValue(aCallee), aThis};
  vp.insert(vp.end(), aArgs, aArgs + aArgc);
  vp.push_back(JS::UndefinedValue());
  CallArgs args{vp.data(), aArgc, false};
  RunRequest request;
  request.kind = RunRequest::Kind::Invoke;
  request.args = &args;
  if (!Interpret(aCx, request)) return false;
  *aResult = vp[0];
  return true;
}

const JSClassOps kInterpretedOps = {nullptr, nullptr, CallInterpreted, nullptr, nullptr, nullptr};
const JSClass kInterpretedClass = {"Function", 0, &kInterpretedOps};

}  // namespace

InterpreterTest::InterpreterTest() {
  if (!SharedImmutableStringsCache::hasSingleton()) {
    HLV_RELEASE_ASSERT(SharedImmutableStringsCache::initSingleton());
  }
  InstallScriptFrameQueries();
  InstallInterpreterArrays();
  InterpreterFrameHooks frames = GetInterpreterFrameHooks();
  // The overrides start from the current tables and replace a few entries. The lambdas read
  // sFunctions, sGlobalEnvironment and sTrusted when called, so a test can change these after
  // construction.
  frames.calleeScript = [](JSObject* f) -> BaseScript* { return sFunctions.at(f).script; };
  frames.calleeFormalCount = [](JSObject* f) -> uint32_t { return sFunctions.at(f).formals; };
  frames.calleeEnvironment = [](JSObject*) -> JSObject* { return sGlobalEnvironment; };
  frames.inTrustedRealm = [](JSContext*) { return sTrusted; };
  mFrames.emplace(InterpreterFrameSeam(), frames);
  InterpreterHooks hooks = GetInterpreterHooks();
  hooks.isInterpretedCallee = [](JSObject* f, bool) { return sFunctions.count(f) != 0; };
  mInterpreter.emplace(InterpreterSeam(), hooks);
  global = heap.newPlain();
  sGlobalEnvironment = global;
}

// Runs before the members and the base fixture are destroyed, so the scripts can still be
// finalized. The statics are cleared because they outlive this fixture and would leak into the
// next test.
InterpreterTest::~InterpreterTest() {
  sFunctions.clear();
  sGlobalEnvironment = nullptr;
  sTrusted = false;
  for (BaseScript* s : mScripts) {
    s->finalize();
    js_free(s->data());
  }
  for (uintptr_t* data : mScopeData) js_free(data);
  for (SharedBytecodeData* shared : mShared) shared->Release();
}

// Fills a scope cell by hand: word 0 is the data pointer, 1 the kind, 2 the environment shape, 3
// the enclosing scope. The zeroed data block is freed by the fixture's destructor through
// mScopeData.
gc::Cell* InterpreterTest::scope(ScopeKind aKind, gc::Cell* aEnclosing, bool aEnvironment) {
  auto* cell = reinterpret_cast<uintptr_t*>(gc::AllocateTenuredCell(cx(), gc::AllocKind::Scope));
  auto* data = static_cast<uintptr_t*>(js_calloc(8 * 4));
  mScopeData.push_back(data);
  cell[0] = uintptr_t(data);
  cell[1] = uintptr_t(aKind);
  // Any cell stands for the environment shape: only its presence is read.
  cell[2] = aEnvironment ? uintptr_t(cell) : 0;
  cell[3] = uintptr_t(aEnclosing);
  return reinterpret_cast<gc::Cell*>(cell);
}

JSScript* InterpreterTest::script(const BytecodeAssembler& aCode, const ScriptShape& aShape,
                                  bool aFunction) {
  std::vector<uint8_t> code = aCode.code();
  std::vector<uint8_t> tryNotes = aCode.tryNotes();
  std::vector<uint32_t> resume = aCode.resumeOffsets();
  BytecodeDataInit init;
  init.code = code.data();
  init.codeLength = code.size();
  init.nfixed = aShape.nfixed;
  // The slot count covers the fixed slots as well as the stack: Fixed(2) with the default depth of
  // 16 gives 18.
  init.nslots = aShape.nfixed + aShape.depth;
  init.isFunction = aFunction;
  init.tryNotes = tryNotes.data();
  init.tryNoteCount = tryNotes.size() / 16;
  init.resumeOffsets = resume.data();
  init.resumeOffsetCount = resume.size();
  std::vector<ScopeNote> scopeNotes;
  if (aCode.hasLexicalScope()) {
    uint32_t start = aCode.offsetOf(aCode.scopeStart());
    // The 1 is the lexical scope's index among the GC things, which holds because it is pushed
    // right after the body scope below. Atoms therefore start at index 1 without a lexical scope
    // and at 2 with one.
    scopeNotes.push_back(
        {1, start, aCode.offsetOf(aCode.scopeEnd()) - start, ScopeNote::kNoParent});
  }
  init.scopeNotes = scopeNotes.data();
  init.scopeNoteCount = scopeNotes.size();
  SharedBytecodeData* shared = SharedBytecodeData::create(ScriptBytecodeData::create(init));
  HLV_RELEASE_ASSERT(shared);
  mShared.push_back(shared);
  gc::Cell* body = scope(aFunction ? ScopeKind::Function : ScopeKind::Global);
  std::vector<JS::GCCellPtr> things{JS::GCCellPtr(body)};
  if (aCode.hasLexicalScope()) {
    things.push_back(JS::GCCellPtr(scope(ScopeKind::Lexical, body, /* aEnvironment */ true)));
  }
  for (const std::string& text : aShape.atoms) {
    things.push_back(JS::GCCellPtr(reinterpret_cast<gc::Cell*>(heap.atom(text.c_str()))));
  }
  CompiledScriptData data;
  data.immutableFlags = aFunction ? BaseScript::kIsFunction : 0;
  data.sharedData = shared;
  data.gcThings = things.data();
  data.gcThingCount = uint32_t(things.size());
  JSScript* result = JSScript::fromCompiledData(cx(), data);
  HLV_RELEASE_ASSERT(result);
  mScripts.push_back(result);
  return result;
}

JS::Value InterpreterTest::function(const BytecodeAssembler& aCode, uint16_t aFormals,
                                    const ScriptShape& aShape) {
  NativeObject* f = NativeObject::Create(cx(), &kInterpretedClass, nullptr, gc::AllocKind::Object2);
  HLV_RELEASE_ASSERT(f);
  sFunctions[f] = {script(aCode, aShape, true), aFormals};
  return JS::ObjectValue(f);
}

bool InterpreterTest::run(const BytecodeAssembler& aCode, JS::Value* aResult,
                          const ScriptShape& aShape, JSObject* aEnvironment) {
  RunRequest request;
  request.kind = RunRequest::Kind::Execute;
  request.script = script(aCode, aShape);
  request.environmentChain = aEnvironment ? aEnvironment : global;
  request.result = aResult;
  return Interpret(cx(), request);
}

JS::Value InterpreterTest::eval(const BytecodeAssembler& aCode, const ScriptShape& aShape) {
  // A value no test expects, so a result that was not written stands out.
  JS::Value result = JS::Int32Value(-12345);
  if (!run(aCode, &result, aShape)) {
    ADD_FAILURE() << "the script failed: " << TakeMessage(cx());
  }
  return result;
}

std::string InterpreterTest::failure(const BytecodeAssembler& aCode, const ScriptShape& aShape) {
  JS::Value result;
  // The marker text matches no expected message, so a script that wrongly succeeds fails the
  // comparison.
  if (run(aCode, &result, aShape)) return "<succeeded>";
  return TakeMessage(cx());
}

std::string InterpreterTest::messageOf(const JS::Value& aError) {
  // Makes the caught value pending again, which lets TakeMessage read it like an uncaught error.
  cx()->SetPendingExceptionAndStack(aError, nullptr);
  return TakeMessage(cx());
}

}  // namespace js::test
