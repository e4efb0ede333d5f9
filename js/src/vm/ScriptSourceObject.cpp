/*
 * Ties a reference-counted ScriptSource to the life of a garbage-collected object and passes the
 * embedder's decisions through one replaceable table of hooks. create takes the reference and
 * fills the slots, initFromInstantiateOptions checks the file name before it settles the debug
 * slots, and finalize gives back the source, the private value and the compiled data. The table is
 * shared state that is read at the moment of use, so a private value should be stored and released
 * under matching hooks.
 */
#include "js/src/vm/ScriptSourceObject.h"

#include "js/src/gc/Compacting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/ScriptSource.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

void NoAddRef(const JS::Value&) {}
void NoRelease(const JS::Value*) {}
bool AnyFileName(JSContext*, const char*) { return true; }
// The hook the embedding installed in the current thread's runtime (SetSourceHook), if any.
RetrievableSourceHook* RuntimeSourceHook() {
  // A thread without a context has no runtime to ask, so the answer there is null.
  JSContext* cx = TlsContext.get();
  return cx ? cx->runtime()->sourceHook : nullptr;
}
void NoCompiledData(void*) {}

// The defaults make each hook callable, so call sites need no null check; a replacement table has
// to fill every field too.
constinit halvane::Seam<ScriptSourceEmbedderHooks> sEmbedderSeam({
    .privateAddRef = NoAddRef,
    .privateRelease = NoRelease,
    .validateFileName = AnyFileName,
    .retrievableSourceHook = RuntimeSourceHook,
    .releaseCompiledScriptData = NoCompiledData,
});

const JSClassOps kSourceObjectOps = {
    .resolve = nullptr,
    .mayResolve = nullptr,
    .call = nullptr,
    .trace = nullptr,
    .weakmapKeyDelegate = nullptr,
    .finalize = ScriptSourceObject::finalize,
};

bool IsValidUtf8(const char* aText) {
  const auto* p = reinterpret_cast<const unsigned char*>(aText);
  while (*p) {
    unsigned char c = *p;
    // The lead byte gives the number of continuation bytes: 0xC3 >> 5 is 6, so one follows, while
    // a stray 0x80 matches no pattern and yields -1.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0) {
      return false;
    }
    uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      // The terminating NUL fails this test as well, so a sequence cut short at the end is refused
      // before anything beyond the NUL is read.
      if ((*p & 0xC0) != 0x80) {
        return false;
      }
      cp = cp << 6 | (*p & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0,
    // which is below the minimum 0x80 for two bytes.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
  }
  return true;
}

}  // namespace

halvane::Seam<ScriptSourceEmbedderHooks>& ScriptSourceEmbedderSeam() { return sEmbedderSeam; }

const JSClass ScriptSourceObject::class_ = {
    "ScriptSource", ClassReservedSlots(ScriptSourceObject::kSlotCount), &kSourceObjectOps};

ScriptSourceObject* ScriptSourceObject::create(JSContext* aCx, ScriptSource* aSource) {
  NativeObject* object =
      NativeObject::Create(aCx, &class_, nullptr, NativeObject::AllocKindForSlots(kSlotCount));
  if (!object) {
    return nullptr;
  }
  auto* sso = static_cast<ScriptSourceObject*>(object);
  // Taken only once the allocation has succeeded, so the failure path above has no reference to
  // undo.
  aSource->AddRef();
  sso->initSlot(kPrivateSlot, JS::UndefinedValue());
  sso->initSlot(kSourceSlot, JS::Value::FromRawBits(uint64_t(uintptr_t(aSource))));
  sso->initSlot(kElementAttributeNameSlot, JS::Value::FromRawBits(kUninitialisedMagic));
  sso->initSlot(kIntroductionScriptSlot, JS::Value::FromRawBits(kUninitialisedMagic));
  sso->initSlot(kCompiledDataSlot, JS::UndefinedValue());
  return sso;
}

ScriptSource* ScriptSourceObject::source() const {
  const JS::Value& v = getSlot(kSourceSlot);
  if (v.IsUndefined()) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(hasSource())", __LINE__);
  }
  return reinterpret_cast<ScriptSource*>(uintptr_t(v.AsRawBits()));
}

ScriptSource* ScriptSourceObject::sourceOf(JSObject* aObject) {
  auto* cell = reinterpret_cast<gc::Cell*>(aObject);
  // A set low bit in the first word marks a cell that compaction has moved; its slots must then be
  // read at the new address.
  if (*reinterpret_cast<const uintptr_t*>(cell) & 1) {
    cell = gc::Forwarded(cell);
  }
  return reinterpret_cast<ScriptSourceObject*>(cell)->source();
}

void ScriptSourceObject::setPrivate(const JS::Value& aValue) {
  const ScriptSourceEmbedderHooks& hooks = GetScriptSourceEmbedderHooks();
  JS::Value old = getSlot(kPrivateSlot);
  // Undefined stands for no private value and reaches neither hook. The old value is released
  // while it is still in the slot, and the new one is counted after it is stored.
  if (!old.IsUndefined()) {
    hooks.privateRelease(&old);
  }
  setSlot(kPrivateSlot, aValue);
  if (!aValue.IsUndefined()) {
    hooks.privateAddRef(getSlot(kPrivateSlot));
  }
}

void ScriptSourceObject::setCompiledData(uintptr_t aTaggedPointer) {
  // The word is kept with its tag bits and no hook runs, so the reference that finalize drops has
  // to come with the pointer.
  setSlot(kCompiledDataSlot, JS::Value::FromRawBits(aTaggedPointer));
}

void* ScriptSourceObject::compiledData() const {
  const JS::Value& data = getSlot(kCompiledDataSlot);
  if (data.IsUndefined()) return nullptr;
  return reinterpret_cast<void*>(uintptr_t(data.AsRawBits()) & ~uintptr_t(3));
}

bool ScriptSourceObject::initElementAttributeName(JSContext*, ScriptSourceObject* aObject,
                                                  JSString* aName) {
  // Within one compartment the name needs no wrapper; cross-compartment wrapping comes with the
  // wrapper map.
  aObject->setSlot(kElementAttributeNameSlot,
                   aName ? JS::StringValue(aName) : JS::UndefinedValue());
  return true;
}

bool ScriptSourceObject::initFromInstantiateOptions(
    JSContext* aCx, ScriptSourceObject* aObject, const SourceObjectInstantiateOptions& aOptions) {
  const ScriptSourceEmbedderHooks& hooks = GetScriptSourceEmbedderHooks();
  const char* fileName = aObject->source()->filename();
  // This check comes first, so a refused name leaves both debug slots at their magic value. A
  // source without a file name passes.
  if (fileName && !aOptions.skipFileNameValidation && !hooks.validateFileName(aCx, fileName)) {
    const char* shown = IsValidUtf8(fileName) ? fileName : "(invalid UTF-8 filename)";
    (void)ReportErrorNumberUTF8(aCx, JSMSG_UNSAFE_FILENAME, shown);
    return false;
  }
  // Success with the magic values still in place: the debug slots remain to be filled later.
  if (aOptions.deferDebugMetadata) {
    return true;
  }
  if (!initElementAttributeName(aCx, aObject, nullptr)) {
    return false;
  }
  aObject->setSlot(kIntroductionScriptSlot, JS::UndefinedValue());
  return true;
}

void ScriptSourceObject::finalize(NativeObject* aObject) {
  auto* sso = static_cast<ScriptSourceObject*>(aObject);
  if (sso->hasSource()) {
    sso->source()->Release();
    sso->initSlot(kSourceSlot, JS::UndefinedValue());
  }
  const JS::Value& old = sso->getSlot(kPrivateSlot);
  if (!old.IsUndefined()) {
    GetScriptSourceEmbedderHooks().privateRelease(&old);
  }
  sso->initSlot(kPrivateSlot, JS::UndefinedValue());
  JS::Value data = sso->getSlot(kCompiledDataSlot);
  if (!data.IsUndefined()) {
    auto* pointer = reinterpret_cast<void*>(uintptr_t(data.AsRawBits()) & ~uintptr_t(3));
    // A word holding nothing but tag bits masks to null and has nothing to release.
    if (pointer) {
      GetScriptSourceEmbedderHooks().releaseCompiledScriptData(pointer);
    }
    sso->initSlot(kCompiledDataSlot, JS::UndefinedValue());
  }
}

}  // namespace js
