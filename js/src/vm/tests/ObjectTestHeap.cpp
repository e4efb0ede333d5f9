/*
 * Builds a complete small engine for the object tests: a context with its own heap, the hooks that
 * create atoms, symbols and error objects, and helpers that assert success. The hooks allocate
 * cells in the atoms zone and keep the malloced characters and error records in a map keyed by
 * runtime, which is emptied when the runtime's cells are finished. Tests drive the collector in
 * steps, markAll or beginMarking first and finishCollection last, and can inspect mark state in
 * between. Test functions and EdgeRecorder collect calls and traced edges for later checks.
 */
#include "js/src/vm/tests/ObjectTestHeap.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

// AddressSanitizer's runtime looks this function up by name, so it needs C linkage and default
// visibility, and the used attribute because nothing here calls it. With this option a malloc that
// is too large returns null instead of ending the process.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace js::test {

namespace {

class LoggingEnvironment : public testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// Registration happens during static initialization, before the tests run. googletest takes
// ownership of the environment, so it must not be deleted here.
[[maybe_unused]] testing::Environment* const sLogging =
    testing::AddGlobalTestEnvironment(new LoggingEnvironment);

struct ErrorRecord {
  int16_t type;
  JS::ErrorReport* report;
};

// Owns what the cells only point to. Nothing here is released one by one: it lives until
// FinishRuntimeCells.
struct RuntimeData {
  std::vector<void*> chars;
  std::vector<ErrorRecord*> errors;
};
std::map<JSRuntime*, RuntimeData> sData;

// Allocates a cell in the atoms zone.
gc::Cell* AllocateAtomsZoneCell(JSContext* aCx, gc::AllocKind aKind) {
  // The allocator is given no zone, only the context, so the context's zone is switched for the
  // call and restored even when the result is null.
  JS::Zone* saved = aCx->Zone();
  aCx->SetZone(aCx->runtime()->atomsZone);
  gc::Cell* cell = gc::AllocateTenuredCell(aCx, aKind);
  aCx->SetZone(saved);
  return cell;
}

JSAtom* NewAtom(JSContext* aCx, const void* aChars, uint32_t aLength, bool aLatin1,
                HashNumber aHash) {
  auto* atom = reinterpret_cast<JSAtom*>(AllocateAtomsZoneCell(aCx, gc::AllocKind::Atom));
  if (!atom) return nullptr;
  size_t bytes = size_t(aLength) * (aLatin1 ? 1 : 2);
  // The two extra bytes keep the request above zero for an empty atom. Five two-byte characters
  // copy 10 bytes into a block of 12.
  void* chars = malloc(bytes + 2);
  if (!chars) return nullptr;
  memcpy(chars, aChars, bytes);
  new (atom) JSAtom();
  atom->InitAtom(chars, aLength, aLatin1, aHash);
  sData[aCx->runtime()].chars.push_back(chars);
  return atom;
}

JS::Symbol* NewSymbol(JSContext* aCx, uint32_t aCode, JSAtom* aDescription) {
  auto* symbol = reinterpret_cast<JS::Symbol*>(AllocateAtomsZoneCell(aCx, gc::AllocKind::Symbol));
  if (!symbol) return nullptr;
  new (symbol) JS::Symbol();
  // The hash is computed in unsigned 32-bit arithmetic and wraps for large codes. Code 1 gives
  // 0x5EED1EEF; code -3 arrives here as 0xFFFFFFFD.
  symbol->Init(aCode, aDescription, 0x5EED0000u + aCode * 7919u);
  return symbol;
}

bool NewErrorObject(JSContext* aCx, int16_t aType, JS::ErrorReport* aCopy, JS::Value* aOut) {
  // The record takes over aCopy, which is destroyed together with it in FinishRuntimeCells.
  auto* record = new ErrorRecord{aType, aCopy};
  sData[aCx->runtime()].errors.push_back(record);
  // Stored as a number so that the collector never takes it for a cell.
  *aOut = JS::Value::FromRawBits(uint64_t(uintptr_t(record)));
  return true;
}

void FinishRuntimeCells(JSRuntime* aRuntime) {
  auto it = sData.find(aRuntime);
  // A runtime that made no atom and no error has no entry, and a second call for the same runtime
  // also ends here.
  if (it == sData.end()) return;
  for (void* chars : it->second.chars) free(chars);
  for (ErrorRecord* error : it->second.errors) {
    DestroyErrorReportCopy(error->report);
    delete error;
  }
  // Erasing the entry matters because a later runtime may be created at the same address and must
  // not inherit freed pointers.
  sData.erase(it);
}

// One bit stands for 8 bytes of the arena, and fourthWord gives the arena's first bit in units of
// 64. With fourthWord 2 and a cell at offset 0x40 the result is 128 + 8 = 136.
size_t AtomMarkingBit(const void* aCell) {
  auto address = uintptr_t(aCell);
  return gc::Arena::FromAddress(address)->fourthWord * 64 + (address & gc::kArenaMask) / 8;
}

constexpr EngineCellHooks kHooks = {
    .newAtom = NewAtom,
    .newSymbol = NewSymbol,
    .newErrorObject = NewErrorObject,
    .finishRuntimeCells = FinishRuntimeCells,
    .atomMarkingBit = AtomMarkingBit,
};

}  // namespace

// mHooks is declared before mCx and destroyed only after the destructor's body, so it exists
// before the context is created and outlasts the whole teardown.
ObjectTestHeap::ObjectTestHeap() : mHooks(kHooks) {
  mCx = JS::CreateContext(0, nullptr);
  HLV_RELEASE_ASSERT(mCx);
  HLV_RELEASE_ASSERT(gc::InitRuntimeHeap(mCx->runtime()));
  HLV_RELEASE_ASSERT(JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr));
  InstallObjectModel();
  // The tests drive the marker by hand and keep bare object pointers across collections, so
  // their objects are tenured; the nursery's own tests switch it on.
  rt()->gc->setNurseryEnabled(false);
}

ObjectTestHeap::~ObjectTestHeap() {
  gc::GCMarker* marker = rt()->gc->marker;
  // A failed ASSERT can leave a test in the middle of a mark, so that mark is dropped before the
  // heap is torn down.
  if (marker->isMarking()) marker->resetMarking();
  marker->finishCollection();
  FinishObjectModel(rt());
  gc::FinishRuntimeHeap(rt());
  JS::DestroyContext(mCx);
}

JSRuntime* ObjectTestHeap::rt() const { return mCx->runtime(); }
gc::ZoneHeap* ObjectTestHeap::zone() const { return mCx->Zone()->gcHeap; }

JSAtom* ObjectTestHeap::atom(const char* aText) {
  JSAtom* atom = Atomize(mCx, aText, strlen(aText));
  HLV_RELEASE_ASSERT(atom);
  return atom;
}

PropertyKey ObjectTestHeap::symbolKey(int32_t aCode, const char* aDescription) {
  JS::Symbol* symbol = NewSymbol(mCx, uint32_t(aCode), atom(aDescription));
  HLV_RELEASE_ASSERT(symbol);
  return PropertyKey::Symbol(symbol);
}

NativeObject* ObjectTestHeap::newPlain(JSObject* aProto, gc::AllocKind aKind) {
  NativeObject* object = NativeObject::Create(mCx, &PlainObjectClass, aProto, aKind);
  HLV_RELEASE_ASSERT(object);
  return object;
}

NativeObject* ObjectTestHeap::newArray(uint32_t aLength, JSObject* aProto) {
  NativeObject* array = NewArrayObject(mCx, aProto, aLength);
  HLV_RELEASE_ASSERT(array);
  return array;
}

void ObjectTestHeap::put(NativeObject* aObject, const char* aName, const JS::Value& aValue) {
  ObjectOpResult result;
  HLV_RELEASE_ASSERT(
      NativeDefineProperty(mCx, aObject, key(aName), PropertyDescriptor::Data(aValue), &result));
  // The returned bool and the result are checked separately, since a definition can complete
  // without an exception and still be refused.
  HLV_RELEASE_ASSERT(result.ok());
}

JS::Value ObjectTestHeap::get(NativeObject* aObject, PropertyKey aKey) {
  JS::Value value;
  HLV_RELEASE_ASSERT(NativeGetProperty(mCx, aObject, JS::ObjectValue(aObject), aKey, &value));
  return value;
}

uint32_t ObjectTestHeap::takeErrorNumber() {
  if (!mCx->IsExceptionPending()) return 0;
  JS::Value exception = mCx->UnwrappedException();
  mCx->ClearExceptionIfThrowing();
  // An exception that is not an error record, such as a thrown object, gives 0 although it has
  // been cleared.
  if (!exception.IsDouble()) return 0;
  auto* record = reinterpret_cast<ErrorRecord*>(uintptr_t(exception.AsRawBits()));
  // The record belongs to sData, not to the exception, so it is still there after the clear.
  return record->report->errorNumber;
}

void ObjectTestHeap::markAll() {
  gc::GCMarker* marker = rt()->gc->marker;
  marker->beginMarking();
  gc::SliceBudget unlimited = gc::SliceBudget::Unlimited();
  // Other results than Finished would mean endMarking is called with work left, hence the release
  // assertion.
  HLV_RELEASE_ASSERT(marker->markSlice(unlimited) == gc::GCMarker::SliceResult::Finished);
  marker->endMarking();
}

void ObjectTestHeap::finishCollection() { rt()->gc->marker->finishCollection(); }

namespace {
bool CallTestFunction(JSContext*, JSObject* aCallee, const JS::Value& aThis, const JS::Value* aArgs,
                      uint32_t aArgc, JS::Value* aResult) {
  NativeObject* callee = aCallee->asNative();
  auto* calls =
      reinterpret_cast<std::vector<CallRecord>*>(uintptr_t(callee->getSlot(1).AsRawBits()));
  // The arguments are copied because aArgs belongs to the caller. A null vector pointer means that
  // the calls are not recorded.
  if (calls) calls->push_back(CallRecord{aThis, std::vector<JS::Value>(aArgs, aArgs + aArgc)});
  *aResult = callee->getSlot(0);
  return true;
}
constexpr JSClassOps kFunctionOps = {.resolve = nullptr,
                                     .mayResolve = nullptr,
                                     .call = CallTestFunction,
                                     .trace = nullptr,
                                     .weakmapKeyDelegate = nullptr,
                                     .finalize = nullptr};
const JSClass kTestFunctionClass = {"Function", 0, &kFunctionOps};
}  // namespace

NativeObject* NewTestFunction(ObjectTestHeap& aHeap, const JS::Value& aResult,
                              std::vector<CallRecord>* aCalls) {
  NativeObject* fun =
      NativeObject::Create(aHeap.cx(), &kTestFunctionClass, nullptr, gc::AllocKind::Object2);
  HLV_RELEASE_ASSERT(fun);
  fun->initSlot(0, aResult);
  // The vector's address is stored as raw bits, and the function does not own it, so the vector
  // must outlive every call.
  fun->initSlot(1, JS::Value::FromRawBits(uint64_t(uintptr_t(aCalls))));
  return fun;
}

void EdgeRecorder::onChild(JS::GCCellPtr aThing, const char* aName) {
  char name[128];
  gc::FormatEdgeName(this, aName, name, sizeof(name));
  // The name is copied out of the local buffer. names and things grow together, so one index
  // describes one edge.
  names.push_back(name);
  things.push_back(aThing);
}

}  // namespace js::test
