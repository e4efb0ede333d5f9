/*
 * Loads the engine's library of functions written in JavaScript once for a root runtime and gives
 * each global its own functions from it on demand. Start-up decodes a cached copy or compiles the
 * embedded source, and both ways end in AdoptLibrary, which stores the shared data on the runtime.
 * A function is first handed out as a lazy clone, cached on the global; DelazifySelfHostedFunction
 * later gives it the script of its counterpart in the realm's library instance. Child runtimes
 * read the data of their root, so the root must be initialised before them. InstallSelfHosting
 * connects all this to the engine's start-up and function creation hooks.
 */
#include "js/src/vm/SelfHosting.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/CompileDriver.h"
#include "js/src/frontend/StencilInstantiation.h"
#include "js/src/frontend/StencilXDR.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/FunctionCreationHooks.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/TenuredObjectsScope.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/TimeStamp.h"

namespace js {

// The embedded library (generated from SelfHostedSources.tsv).
extern const size_t kSelfHostedSourceLength;
extern const size_t kSelfHostedPackedLength;
extern const unsigned char kSelfHostedPacked[];

namespace {

halvane::LazyLogModuleHandle gStartupLog("startup");

double MicrosecondsBetween(halvane::TimeStamp aStart, halvane::TimeStamp aEnd) {
  return halvane::BaseTimeDurationPlatformUtils::ToSeconds(aEnd - aStart) * 1e6;
}

// What a runtime keeps of its compiled library.
struct SelfHostingData {
  // Holds one reference, which FinishSelfHosting releases.
  frontend::CompiledScriptData* compiled = nullptr;
  // The top-level functions: name and script index, sorted by name.
  std::vector<std::pair<std::string, uint32_t>> functions;
};

// Follows the parent links to the top, so nested children end at the same root; a runtime without
// a parent is its own root.
JSRuntime* RootRuntime(JSRuntime* aRuntime) {
  while (aRuntime->parentRuntime) aRuntime = aRuntime->parentRuntime;
  return aRuntime;
}

// Null until a library has been adopted, and callers have to allow for that.
SelfHostingData* DataOf(JSRuntime* aRuntime) {
  return static_cast<SelfHostingData*>(RootRuntime(aRuntime)->selfHosting);
}

// Works on the given runtime and not on its root, so finishing a child leaves the shared library
// alone. The fields are cleared before anything is freed, so the runtime never points to freed
// data. AdoptLibrary also uses this to undo a failed start.
void FinishSelfHosting(JSRuntime* aRuntime) {
  auto* data = static_cast<SelfHostingData*>(aRuntime->selfHosting);
  aRuntime->selfHosting = nullptr;
  aRuntime->finishSelfHosting = nullptr;
  aRuntime->instantiateSelfHostedAtoms = nullptr;
  if (!data) return;
  if (data->compiled) data->compiled->Release();
  delete data;
}

bool ReportFormatted(JSContext* aCx, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  bool result =
      ReportErrorFormattedVA(aCx, IsWarning::No, aFormat, ErrorArgumentsEncoding::Ascii, args);
  va_end(args);
  return result;
}

// The line passed on is that of this helper, whichever caller stops the process.
[[noreturn]] void Stop(const char* aText) { halvane::detail::StopWithReason(aText, __LINE__); }

// What start-up collected: printed in the order the embedding's log readers expect.
void PrintCollectedErrors(const CompilationContext& aFc) {
  if (aFc.HadOutOfMemory()) fputs("Out of memory\n", stderr);
  if (const JS::ErrorReport* report = aFc.Error()) PrintErrorReport(stderr, report, true);
  for (size_t i = 0; i < aFc.WarningCount(); ++i) PrintErrorReport(stderr, &aFc.Warning(i), true);
  if (aFc.HadOverRecursed()) fputs("Over recursed\n", stderr);
  if (aFc.HadAllocationOverflow()) fputs("Allocation overflow\n", stderr);
}

bool BuildFunctionTable(SelfHostingData* aData) {
  const frontend::CompilationStencil& stencil = *aData->compiled->InitialStencil();
  uint32_t length = 0;
  // Script 0 is the library's top-level code, so its list of things leads to the top-level
  // functions and not to those nested inside them.
  const frontend::ScriptThingRef* things = stencil.GCThingSpan(0, &length);
  for (uint32_t i = 0; i < length; ++i) {
    // Only for things of this kind is the masked index used as a script index.
    if (frontend::ThingKind(things[i]) != 7) continue;
    uint32_t index = things[i] & frontend::kThingIndexMask;
    frontend::ParserAtomRef name = stencil.Script(index).functionName;
    // A function without a name could not be looked up later, so it gets no entry.
    if (name == frontend::kNullAtom) continue;
    char* text = stencil.atoms.AtomToUtf8(name);
    if (!text) return false;
    aData->functions.emplace_back(std::string(text), index);
    js_free(text);
  }
  // Pairs sort by name and then by index; the binary search in FindFunction depends on this order.
  std::sort(aData->functions.begin(), aData->functions.end());
  return true;
}

// The result points into the function table, which is not changed after AdoptLibrary, so it stays
// valid until the library is finished.
const std::pair<std::string, uint32_t>* FindFunction(JSRuntime* aRuntime, JSAtom* aName) {
  SelfHostingData* data = DataOf(aRuntime);
  if (!data) return nullptr;
  std::string name = StringToUtf8(reinterpret_cast<JSString*>(aName));
  // Index 0 is the smallest possible second part, so the search cannot step over a match: looking
  // for ("B", 0) among ("A", 3) and ("B", 1) stops at ("B", 1).
  auto it = std::lower_bound(data->functions.begin(), data->functions.end(),
                             std::make_pair(name, uint32_t(0)));
  // lower_bound gives the first entry that is not smaller, which may carry a different name, so
  // the name is compared as well.
  if (it == data->functions.end() || it->first != name) return nullptr;
  return &*it;
}

// The realm's instance of the library: its top-level functions as instantiated, by name, on an
// object without prototype that the global keeps.
JSObject* EnsureLibrary(JSContext* aCx, NativeObject* aGlobal) {
  // Each global is given one instance; later calls end here.
  if (JSObject* library = GlobalSelfHostedLibrary(aGlobal)) return library;
  SelfHostingData* data = DataOf(aCx->runtime());
  HLV_RELEASE_ASSERT(data, "Must call JS::InitSelfHostedCode() before using self-hosted code");
  // Instantiation creates its objects in the current realm, so the caller must have entered the
  // realm of aGlobal.
  HLV_RELEASE_ASSERT(aGlobal == CurrentGlobal(aCx));
  // The steps below allocate and can trigger a collection, so the global and the holder are read
  // back from these roots afterwards.
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  NativeObject* holder = NewPlainObjectWithProto(aCx, nullptr);
  if (!holder) return nullptr;
  Rooted<JS::Value> library(aCx->runtime(), RootKind::Value, JS::ObjectValue(holder));
  frontend::StencilAtomCache atoms;
  frontend::CompilationGCOutput output;
  {
    // Covers the instantiation alone: the scope closes before the names are atomized.
    AutoTenureObjects tenure;
    if (!frontend::InstantiateStencil(aCx, *data->compiled->InitialStencil(), &atoms, &output)) {
      return nullptr;
    }
  }
  // Names first: atomizing may allocate, defining keeps each function alive through the holder.
  std::vector<JSAtom*> names;
  // One atom for each table entry in table order, so that position i means the same function in
  // both lists.
  names.reserve(data->functions.size());
  for (const auto& entry : data->functions) {
    JSAtom* name = Atomize(aCx, entry.first.data(), entry.first.size());
    if (!name) return nullptr;
    names.push_back(name);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // The table stores script indices, and the instantiated functions are indexed the same way.
    JSObject* canonical = output.functions[data->functions[i].second];
    if (!DefineDataPropertyById(aCx, library.get().ToObjectOrNull(), AtomToPropertyKey(names[i]),
                                JS::ObjectValue(canonical), 0)) {
      return nullptr;
    }
  }
  // Stored only after every function is defined. After an earlier failure the global has no
  // library, and the next call starts again from nothing.
  SetGlobalSelfHostedLibrary(global.get().ToObjectOrNull()->asNative(),
                             library.get().ToObjectOrNull());
  return library.get().ToObjectOrNull();
}

// A lazy function for the library's function at aIndex in the current realm: self-hosted,
// extended, with its self-hosted name in slot 0, over the realm's global lexical environment. It
// gets its script when it is first called.
JSObject* CreateLazySelfHostedFunction(JSContext* aCx, uint32_t aIndex, JSAtom* aSelfHostedName,
                                       JSAtom* aPublicName) {
  // Reads just the kind and the argument count from the stencil, so a clone can be made without
  // instantiating the library.
  const frontend::CompilationStencil& stencil = *DataOf(aCx->runtime())->compiled->InitialStencil();
  uint16_t kind = stencil.Script(aIndex).functionFlags & fnflags::kKindMask;
  uint16_t nargs = stencil.items.scriptExtras[aIndex].nargs;
  NativeObject* environment = GlobalLexicalEnvironment(aCx);
  if (!environment) return nullptr;
  // Marks the function as lazy and without a script of its own; delazification swaps that flag for
  // the one that announces a script.
  uint16_t flags = kind | fnflags::kSelfHostedLazy | fnflags::kExtended | fnflags::kSelfHosted;
  // The visible name and the lookup name may differ: asked for "ArrayMap" with public name "map",
  // the function is called "map" while slot 0 keeps "ArrayMap". The allocation kind has to leave
  // room for the extended slots that kExtended promises.
  NativeObject* function = CreateFunctionObject(
      aCx, nullptr, nargs, flags, environment, aPublicName ? aPublicName : aSelfHostedName, nullptr,
      NativeObject::AllocKindForSlots(kFunctionExtendedSlot + kFunctionExtendedSlotCount));
  if (!function) return nullptr;
  SetFunctionExtendedSlot(function, 0,
                          JS::StringValue(reinterpret_cast<JSString*>(aSelfHostedName)));
  return function;
}

JSObject* FetchSelfHostedFunctionHook(JSContext* aCx, JSAtom* aSelfHostedName, JSAtom* aName,
                                      unsigned) {
  NativeObject* global = CurrentGlobal(aCx);
  HLV_RELEASE_ASSERT(global);
  return GetSelfHostedFunctionForGlobal(aCx, global, aSelfHostedName, aName);
}

// The records the library marked to become atoms join the permanent set under construction
// (Latin-1 texts: the library is written in ASCII).
bool InstantiateSelfHostedAtoms(JSContext* aCx, PermanentAtomsHolder* aHolder) {
  SelfHostingData* data = DataOf(aCx->runtime());
  // Without a library there is nothing to add, which counts as success.
  if (!data) return true;
  const frontend::ParserAtomTable& atoms = data->compiled->InitialStencil()->atoms;
  std::string text;
  for (const frontend::ParserAtom* record : atoms.Records()) {
    if (!(record->flags & frontend::ParserAtom::kAtomizeFlag) || record->HasTwoByteChars()) {
      continue;
    }
    text.assign(record->length, '\0');
    for (uint32_t i = 0; i < record->length; ++i) text[i] = char(record->chars[i]);
    // The text is measured as UTF-8 but atomized as Latin-1. For ASCII the two encodings have the
    // same bytes, which is what makes the hash fit the characters.
    size_t units = 0;
    bool latin1 = false;
    HashNumber hash = 0;
    size_t bad = 0;
    // The engine's own hash of the text (the record's is the front end's).
    if (!MeasureUTF8(text.data(), text.size(), &units, &latin1, &hash, &bad) || !latin1) continue;
    if (!PermanentlyAtomizeChars(aCx, aHolder->set, hash,
                                 reinterpret_cast<const Latin1Char*>(text.data()), text.size())) {
      return false;
    }
  }
  return true;
}

// Takes over aCompiled (one reference) as the runtime's library.
bool AdoptLibrary(JSContext* aCx, frontend::CompiledScriptData* aCompiled) {
  JSRuntime* runtime = aCx->runtime();
  auto* data = new (std::nothrow) SelfHostingData();
  if (!data) {
    // The reference is given up on failure too, so a caller must not release aCompiled after this
    // call, whatever it returns.
    aCompiled->Release();
    aCx->ReportOutOfMemory();
    return false;
  }
  data->compiled = aCompiled;
  // The fields are set before the table is built, so a failure there can be undone by
  // FinishSelfHosting, which releases the compiled data and clears the runtime again. The data
  // goes on this very runtime, so callers must have ruled out a child.
  runtime->selfHosting = data;
  runtime->finishSelfHosting = FinishSelfHosting;
  runtime->instantiateSelfHostedAtoms = InstantiateSelfHostedAtoms;
  if (!BuildFunctionTable(data)) {
    FinishSelfHosting(runtime);
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

// The embedded source, inflated into a new js_malloc'd buffer; null on failure.
char* InflateEmbeddedSource(JSContext* aCx) {
  // The buffer has exactly the size of the text and no terminating NUL, so the length must travel
  // with it.
  char* text = static_cast<char*>(js_malloc(kSelfHostedSourceLength));
  if (!text) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  // In and out: zlib takes the capacity here and replaces it with the number of bytes written.
  uLongf length = kSelfHostedSourceLength;
  // Text that is too long fails in uncompress, but text that is too short still gives Z_OK, so the
  // length is compared as well.
  if (uncompress(reinterpret_cast<Bytef*>(text), &length, kSelfHostedPacked,
                 kSelfHostedPackedLength) != Z_OK ||
      length != kSelfHostedSourceLength) {
    js_free(text);
    return nullptr;
  }
  return text;
}

bool ObtainSelfHostedCode(JSContext* aCx, const uint8_t* aCache, size_t aCacheLength,
                          void (*aWriter)(const uint8_t*, size_t)) {
  return InitSelfHostingFromCache(aCx, aCache, aCacheLength, aWriter);
}

}  // namespace

bool InitSelfHostingFromSource(JSContext* aCx, const char* aUtf8, size_t aLength,
                               void (*aWriter)(const uint8_t*, size_t)) {
  JSRuntime* runtime = aCx->runtime();
  // A child compiles nothing and calls no writer; it just confirms that its root already has the
  // library.
  if (runtime->parentRuntime) {
    HLV_RELEASE_ASSERT(DataOf(runtime),
                       "Parent runtime must initialize self-hosting before workers");
    return true;
  }
  // A root runtime is initialised once; adopting a second library would lose the first.
  HLV_RELEASE_ASSERT(!runtime->selfHosting);
  halvane::TimeStamp start = halvane::TimeStamp::Now();
  CompilationContext fc;
  // From here on, errors and warnings collect in fc, and each way out after compiling prints them.
  fc.BindToJSContext(aCx);
  frontend::CompileOptions options;
  options.fileName = "self-hosted";
  options.selfHosted = true;
  options.strict = true;
  frontend::CompiledScriptData* compiled = frontend::CompileGlobalToCompiledDataNoContext(
      &fc, options, reinterpret_cast<const unsigned char*>(aUtf8), aLength);
  if (!compiled) {
    PrintCollectedErrors(fc);
    return false;
  }
  double encodeMicroseconds = 0;
  // Encoding comes before adoption, while this function still owns the compiled data and can
  // release it. A failed encoding fails the whole start-up, even though the compilation itself
  // succeeded.
  if (aWriter) {
    halvane::TimeStamp encodeStart = halvane::TimeStamp::Now();
    frontend::TranscodeBuffer buffer;
    if (JS::SerializeCompiledScriptData(&fc, compiled, &buffer) != frontend::TranscodeStatus::Ok) {
      compiled->Release();
      PrintCollectedErrors(fc);
      (void)ReportFormatted(aCx, "Encoding failure");  // false: the error
      return false;
    }
    // The buffer is destroyed at the end of this block, so the writer must copy or store the bytes
    // before it returns.
    aWriter(buffer.begin(), buffer.Length());
    encodeMicroseconds = MicrosecondsBetween(encodeStart, halvane::TimeStamp::Now());
    HLV_LOG(gStartupLog, halvane::LogLevel::Info, "Saved XDR Buffer. Took %f us",
            encodeMicroseconds);
  }
  // After a successful compilation this prints the warnings.
  PrintCollectedErrors(fc);
  // Ownership passes on here, so compiled needs no release on either outcome.
  if (!AdoptLibrary(aCx, compiled)) return false;
  HLV_LOG(gStartupLog, halvane::LogLevel::Info,
          "Used source text for process self-hosted startup. Took %f us (%f us XDR encode)",
          MicrosecondsBetween(start, halvane::TimeStamp::Now()), encodeMicroseconds);
  return true;
}

bool InitSelfHostingFromCache(JSContext* aCx, const uint8_t* aCache, size_t aCacheLength,
                              void (*aWriter)(const uint8_t*, size_t)) {
  JSRuntime* runtime = aCx->runtime();
  // An empty cache or a child runtime goes directly to the source path below; for a child,
  // InitSelfHostingFromSource then returns early.
  if (!runtime->parentRuntime && aCacheLength > 0) {
    halvane::TimeStamp start = halvane::TimeStamp::Now();
    CompilationContext fc;
    fc.BindToJSContext(aCx);
    frontend::CompiledScriptData* compiled = nullptr;
    // A copy that does not decode is no error: the source is compiled instead.
    if (JS::DeserializeCompiledScriptData(&fc, {}, aCache, aCacheLength, &compiled) ==
            frontend::TranscodeStatus::Ok &&
        compiled) {
      // A failed adoption is reported and ends the start-up; only a failed decoding falls back to
      // the source. The writer is not called when the cached copy is used.
      if (!AdoptLibrary(aCx, compiled)) return false;
      HLV_LOG(gStartupLog, halvane::LogLevel::Info,
              "Used XDR for process self-hosted startup. Took %f us",
              MicrosecondsBetween(start, halvane::TimeStamp::Now()));
      return true;
    }
  }
  char* text = InflateEmbeddedSource(aCx);
  if (!text) return false;
  // Passing the writer on lets a fresh encoding take the place of a cached copy that was absent or
  // did not decode.
  bool ok = InitSelfHostingFromSource(aCx, text, kSelfHostedSourceLength, aWriter);
  js_free(text);
  return ok;
}

size_t SelfHostedFunctionCount(JSRuntime* aRuntime) {
  SelfHostingData* data = DataOf(aRuntime);
  return data ? data->functions.size() : 0;
}

bool IsSelfHostedFunctionName(JSContext* aCx, JSAtom* aName) {
  return FindFunction(aCx->runtime(), aName) != nullptr;
}

bool GetIntrinsicValueSlow(JSContext* aCx, NativeObject* aGlobal, JSAtom* aName,
                           JS::Value* aValue) {
  // Native intrinsics are looked up first, so a name present in both places resolves to the native
  // function.
  if (const JS::FunctionSpec* spec = FindIntrinsicSpec(aName)) {
    // Creating the function can trigger a collection, so the global is read back from this root
    // when the result is cached.
    Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
    NativeObject* native =
        NewNativeFunction(aCx, spec->native, spec->argCount, aName, fnflags::kSelfHosted);
    if (!native) return false;
    *aValue = JS::ObjectValue(native);
    return AddIntrinsicValue(aCx, global.get().ToObjectOrNull()->asNative(), aName, *aValue);
  }
  // An unknown name is a mistake in the engine and not in a page's script, so the process stops
  // instead of throwing.
  if (!IsSelfHostedFunctionName(aCx, aName))
    Stop("HLV_RELEASE_ASSERT(prop) (SelfHosted intrinsic not found)");
  JSObject* function = GetSelfHostedFunctionForGlobal(aCx, aGlobal, aName, nullptr);
  if (!function) return false;
  *aValue = JS::ObjectValue(function);
  return true;
}

JSObject* GetSelfHostedFunctionForGlobal(JSContext* aCx, NativeObject* aGlobal,
                                         JSAtom* aSelfHostedName, JSAtom* aPublicName) {
  NativeObject* holder = GlobalIntrinsicsHolder(aGlobal);
  PropertyKey key = AtomToPropertyKey(aSelfHostedName);
  JS::Value cached;
  // One function object serves each name within a global, so repeated requests return the same
  // identity.
  if (NativeGetPropertyNoGC(holder, key, &cached) && cached.IsObject()) {
    JSObject* function = cached.ToObjectOrNull();
    // The clone takes the public name asked for when it still carries its self-hosted one.
    if (aPublicName && aPublicName != aSelfHostedName &&
        FunctionAtom(function) == aSelfHostedName) {
      // This happens at most once for a function: after "ArrayMap" has become "map", a request
      // with a third name finds the names unequal and gets the function as "map".
      SetFunctionAtom(function, aPublicName);
    }
    return function;
  }
  const std::pair<std::string, uint32_t>* entry = FindFunction(aCx->runtime(), aSelfHostedName);
  if (!entry) Stop("HLV_RELEASE_ASSERT(isSome())");
  Rooted<JS::Value> global(aCx->runtime(), RootKind::Value, JS::ObjectValue(aGlobal));
  JSObject* clone = CreateLazySelfHostedFunction(aCx, entry->second, aSelfHostedName, aPublicName);
  if (!clone) return nullptr;
  // Caching the clone may allocate, so until the global holds it this root keeps it alive.
  Rooted<JS::Value> result(aCx->runtime(), RootKind::Value, JS::ObjectValue(clone));
  if (!AddIntrinsicValue(aCx, global.get().ToObjectOrNull()->asNative(), aSelfHostedName,
                         result.get())) {
    return nullptr;
  }
  return result.get().ToObjectOrNull();
}

bool DelazifySelfHostedFunction(JSContext* aCx, JSObject* aFunction) {
  // Taken from extended slot 0, because the function's visible name may be a public one that the
  // library does not know.
  JSAtom* name = GetClonedSelfHostedFunctionName(aFunction);
  // The lazy flag is required, so a function can pass through here once; the flag is removed at
  // the end.
  HLV_RELEASE_ASSERT(name && (FunctionFlags(aFunction) & fnflags::kSelfHostedLazy));
  Rooted<JS::Value> function(aCx->runtime(), RootKind::Value, JS::ObjectValue(aFunction));
  // The library is instantiated in the function's own realm, whose global lexical environment
  // the function closes over.
  NativeObject* global = FunctionEnvironment(aFunction)
                             ->asNative()
                             ->getSlot(kEnvEnclosingSlot)
                             .ToObjectOrNull()
                             ->asNative();
  // EnsureLibrary insists that the global is the current one, and the caller may be running in
  // another realm.
  AutoRealm entered(aCx, GlobalRealm(global));
  JSObject* library = EnsureLibrary(aCx, global);
  if (!library) return false;
  JS::Value canonical;
  if (!NativeGetPropertyNoGC(library->asNative(), AtomToPropertyKey(name), &canonical) ||
      !canonical.IsObject()) {
    // The clone's name came from the function table and the library defines every entry of that
    // table, so a miss means broken engine state.
    Stop("HLV_RELEASE_ASSERT(isSome())");
  }
  // Read again from the root, since building the library may have triggered a collection.
  JSObject* lazy = function.get().ToObjectOrNull();
  // The clone and the library's own function share one script; only the function objects differ.
  SetFunctionScript(lazy, FunctionScript(canonical.ToObjectOrNull()));
  // Exchanges the lazy flag for the script flag and leaves the kind, extended and self-hosted bits
  // as they were. The script is set first, so the flag never announces one that is absent.
  SetFunctionFlags(
      lazy, uint16_t((FunctionFlags(lazy) & ~fnflags::kSelfHostedLazy) | fnflags::kBaseScript));
  return true;
}

bool CallSelfHostedFunction(JSContext* aCx, const char* aName, const JS::Value& aThis,
                            const JS::Value* aArgs, uint32_t aArgc, JS::Value* aResult) {
  JSAtom* name = Atomize(aCx, aName, strlen(aName));
  if (!name) return false;
  NativeObject* global = CurrentGlobal(aCx);
  HLV_RELEASE_ASSERT(global);
  // The lookup writes directly into this root, so the function stays alive through the call.
  Rooted<JS::Value> callee(aCx->runtime(), RootKind::Value);
  if (!GetIntrinsicValue(aCx, global, name, &callee.get())) return false;
  return CallFunctionValue(aCx, callee.get(), aThis, aArgs, aArgc, aResult);
}

JSAtom* GetClonedSelfHostedFunctionName(const JSObject* aFunction) {
  // Slot 0 exists only on extended functions, so this flag must be tested before the slot is read.
  if (!IsFunctionObject(aFunction) || !(FunctionFlags(aFunction) & fnflags::kExtended)) {
    return nullptr;
  }
  const JS::Value& name = FunctionExtendedSlot(aFunction, 0);
  // Other extended functions may keep something else in this slot; without a string there the
  // answer is null.
  return name.IsString() ? reinterpret_cast<JSAtom*>(name.ToString()) : nullptr;
}

bool IsSelfHostedFunctionWithName(const JS::Value& aValue, JSAtom* aName) {
  if (!aValue.IsObject() || !IsFunctionObject(aValue.ToObjectOrNull())) return false;
  const JSObject* function = aValue.ToObjectOrNull();
  uint16_t flags = FunctionFlags(function);
  // The self-hosted flag alone is not enough, because native intrinsics carry it too; the
  // interpreted bits rule those out.
  if (!(flags & fnflags::kExtended) || !(flags & fnflags::kSelfHosted) ||
      !(flags & fnflags::kInterpretedMask)) {
    return false;
  }
  // Equal texts share one atom, so comparing pointers compares the names.
  return GetClonedSelfHostedFunctionName(function) == aName;
}

void InstallSelfHosting() {
  // Both hook tables are read, changed in one field and written back, so hooks installed earlier
  // by others are kept. This has to run before the engine obtains its self-hosted code.
  EngineStartupHooks startup = GetEngineStartupHooks();
  startup.obtainSelfHostedCode = ObtainSelfHostedCode;
  SetEngineStartupHooks(startup);

  FunctionCreationHooks creation = GetFunctionCreationHooks();
  creation.fetchSelfHostedFunction = FetchSelfHostedFunctionHook;
  FunctionCreationSeam().Install(creation);
}

}  // namespace js
