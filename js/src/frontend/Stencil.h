// The compilation stencil: everything one compilation produced, with no garbage-collected
// things in it. Scripts, scopes, regular expressions and big integers are plain records in
// item arrays; instructions refer to them through each script's list of script things, and
// bytecode lives in shared, deduplicated images. GrowableCompilationStencil is the form the
// emitter appends to; a mark taken before a speculative emit lets the emitter rewind it.
#ifndef JS_SRC_FRONTEND_STENCIL_H_
#define JS_SRC_FRONTEND_STENCIL_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/ObjectTemplate.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ScopeKind.h"
#include "js/src/vm/ScopeNote.h"

namespace js::frontend {

// One entry of a script's thing list: the kind in bits 28-31, an index in bits 0-27. Atoms are
// stored as their ParserAtomRef (kinds 1 and 2).
using ScriptThingRef = uint32_t;
constexpr ScriptThingRef kThingNull = 0;
constexpr ScriptThingRef kThingBigIntTag = 0x30000000;
constexpr ScriptThingRef kThingObjectTemplateTag = 0x40000000;
constexpr ScriptThingRef kThingRegExpTag = 0x50000000;
constexpr ScriptThingRef kThingScopeTag = 0x60000000;
constexpr ScriptThingRef kThingFunctionTag = 0x70000000;
constexpr ScriptThingRef kThingEmptyGlobalScope = 0x80000000;
constexpr uint32_t kThingIndexMask = 0x0FFFFFFF;
inline uint32_t ThingKind(ScriptThingRef aRef) { return aRef >> 28; }

// The texts the engine shows for the scope kinds.
const char* ScopeKindText(ScopeKind aKind);

struct StencilScript {
  uint32_t gcThingsStart = 0;
  uint32_t gcThingsLength = 0;
  ParserAtomRef functionName = kNullAtom;
  uint32_t lazyEnclosingScope = 0;
  uint16_t functionFlags = 0;  // low three bits: the function kind
  uint16_t scriptFlags = 0;
};
static_assert(sizeof(StencilScript) == 20);

// Script flag bits of StencilScript.
constexpr uint16_t kScriptWasEmittedWithEnclosing = 0x1;
constexpr uint16_t kScriptHasSharedData = 0x4;
// Script flag of a lazy function whose lazyEnclosingScope names its enclosing scope (kind 6 in
// bits 28-31, the scope index below).
constexpr uint16_t kScriptHasLazyEnclosingScope = 0x8;
// Function flag bit of a script discarded by a rewind.
constexpr uint16_t kFunctionDiscarded = 0x8000;
// StencilScriptExtra immutable flags that code compiled inside a function's scope reads: a sloppy
// direct eval can add bindings to the function's scope at run time; a derived-class constructor;
// a field initialiser or static block, where arguments is not allowed.
constexpr uint32_t kImmutableFlagFunHasExtensibleScope = 1u << 16;
constexpr uint32_t kImmutableFlagIsDerivedClassConstructor = 1u << 19;
constexpr uint32_t kImmutableFlagFunctionCannotUseArguments = 1u << 20;
// Function kinds (low three bits of the function flags).
constexpr uint16_t kFunctionKindNormal = 0;
constexpr uint16_t kFunctionKindArrow = 1;
constexpr uint16_t kFunctionKindMethod = 2;
constexpr uint16_t kFunctionKindClassConstructor = 3;
constexpr uint16_t kFunctionKindGetter = 4;
constexpr uint16_t kFunctionKindSetter = 5;
// Flag bits of a function beside its kind.
constexpr uint16_t kFunctionFlagConstructor = 0x100;
constexpr uint16_t kFunctionFlagLambda = 0x200;

struct StencilScriptExtra {
  uint32_t immutableFlags = 0;
  uint32_t sourceStart = 0;
  uint32_t sourceEnd = 0;
  uint32_t toStringStart = 0;
  uint32_t toStringEnd = 0;
  uint32_t lineno = 1;
  uint32_t column = 1;
  uint32_t memberInitializers = 0;
  uint16_t nargs = 0;
  // The "length" of a function: its parameters before the first default or rest parameter.
  uint16_t funLength = 0;
};
static_assert(sizeof(StencilScriptExtra) == 36);

// Scope flag bits of StencilScope.
constexpr uint8_t kScopeHasEnclosing = 0x1;
constexpr uint8_t kScopeHasEnvironment = 0x2;
// A function scope whose parameters hold expressions (default values, computed keys).
constexpr uint8_t kScopeHasParameterExpressions = 0x4;

struct StencilScope {
  uint32_t enclosingScopeIndex = 0;
  uint32_t frameSlotStart = 0;
  uint32_t environmentSlotCount = 0;
  uint32_t functionIndex = 0;
  ScopeKind kind = ScopeKind::Lexical;
  uint8_t flags = 0;
  uint16_t zero = 0;
};
static_assert(sizeof(StencilScope) == 20);

// One row of a module's import and export metadata, in source order. Requests carry the
// specifier and the "type" attribute (or the first attribute key the engine does not support);
// entries refer to their request by index.
enum class ModuleEntryKind : uint8_t {
  Request = 0,      // specifier, attributeValue (type), unsupportedKey
  Import = 1,       // request, importName (null: a namespace import), localName
  LocalExport = 2,  // exportName, localName
  IndirectExport = 3,  // exportName, request, importName (null: export * as name)
  StarExport = 4,   // request
  Function = 5,     // localName, request: the index of the function among the script's things
};

// The phase of a request: the module's source object (import source x from), or the module
// linked and evaluated (every other import and re-export).
enum class ModulePhase : uint8_t { Source = 0, Evaluation = 1 };

struct StencilModuleEntry {
  ModuleEntryKind kind = ModuleEntryKind::Request;
  ModulePhase phase = ModulePhase::Evaluation;  // requests only
  uint32_t request = 0;
  ParserAtomRef specifier = 0;
  ParserAtomRef importName = 0;
  ParserAtomRef localName = 0;
  ParserAtomRef exportName = 0;
  ParserAtomRef typeValue = 0;      // the "type" attribute, or null
  ParserAtomRef unsupportedKey = 0;  // the first attribute key other than "type", or null
  uint32_t line = 0;
  uint32_t column = 0;
};

// A binding name of a scope's binding data: the atom in bits 0-29, closed over in bit 30, and
// bit 31 set for a const binding or, among var names, for a top-level function declaration. A
// global scope lists its var names first; its environmentSlotCount (it has no environment) holds
// the index of its first let or const name.
using BindingNameEntry = uint32_t;
constexpr BindingNameEntry kBindingAtomMask = 0x3FFFFFFF;
constexpr BindingNameEntry kBindingClosedOver = 0x40000000;
constexpr BindingNameEntry kBindingConstOrFunction = 0x80000000;

struct StencilRegExp {
  ParserAtomRef pattern;
  uint32_t flags;
};

// A big-integer literal by its source text (digits without the suffix).
struct StencilBigInt {
  uint32_t sourceBegin;
  uint32_t sourceLength;
};

struct TryNote {
  uint8_t kind;
  uint8_t zero[3];
  uint32_t stackDepth;
  uint32_t start;
  uint32_t length;
};

// The immutable part of a compiled script: code, notes and side tables, frame sizes. Images with
// equal contents are shared between scripts of a compilation.
struct ImmutableScriptData {
  uint32_t mainOffset = 0;
  uint32_t nfixed = 0;
  uint32_t nslots = 0;
  uint32_t bodyScopeIndex = 0;
  uint32_t numICEntries = 0;
  uint16_t funLength = 0;
  uint16_t flags = 0;
  EngineVector<uint8_t, 0> code;
  EngineVector<uint8_t, 0> notes;
  EngineVector<uint32_t, 0> resumeOffsets;
  EngineVector<ScopeNote, 0> scopeNotes;
  EngineVector<TryNote, 0> tryNotes;

  uint32_t MaxStackDepth() const { return nslots - nfixed; }
  HashNumber ContentHash() const;
  bool SameContents(const ImmutableScriptData& aOther) const;
};

// A counted holder of one image, the entry kept per script.
struct SharedImmutableScriptData {
  uint32_t refCount = 0;
  HashNumber hash = 0;
  ImmutableScriptData* data = nullptr;
};

class GrowableCompilationStencil;

// The stencil's shared bytecode: one holder per script that has bytecode, deduplicated across
// the stencil so that scripts with identical images share one holder.
class SharedDataContainer {
 public:
  explicit SharedDataContainer(CompilationContext* aCx);
  ~SharedDataContainer();
  SharedDataContainer(const SharedDataContainer&) = delete;
  SharedDataContainer& operator=(const SharedDataContainer&) = delete;

  // Takes ownership of aData and stores it for aScriptIndex, sharing an existing equal image
  // (aData is then freed). False after reporting out of memory.
  [[nodiscard]] bool AddAndShare(uint32_t aScriptIndex, ImmutableScriptData* aData);
  SharedImmutableScriptData* Get(uint32_t aScriptIndex) const;
  // Drops the entries of scripts at or above aScriptCount.
  void TruncateScripts(uint32_t aScriptCount);
  // Forgets the image of one script (a function made lazy again).
  void Drop(uint32_t aScriptIndex);
  size_t DistinctImageCount() const { return mHolders.Length(); }

 private:
  void Release(SharedImmutableScriptData* aHolder);

  CompilationContext* mCx;
  EngineVector<SharedImmutableScriptData*, 0> mByScript;  // null: no bytecode
  EngineVector<SharedImmutableScriptData*, 0> mHolders;
};

class GrowableCompilationStencil {
 public:
  explicit GrowableCompilationStencil(CompilationContext* aCx);
  GrowableCompilationStencil(const GrowableCompilationStencil&) = delete;
  GrowableCompilationStencil& operator=(const GrowableCompilationStencil&) = delete;

  // The lengths of every item array; rewinding to a mark drops what was appended after it.
  struct Mark {
    size_t scripts, gcThings, scopes, scopeBindingsUsed, regExps, bigInts, objectTemplates,
        templateCode;
  };
  Mark TakeMark() const;
  void Rewind(const Mark& aMark);

  CompilationContext* Context() const { return mCx; }

  EngineVector<StencilScript, 1, CompilationAllocPolicy> scripts;
  EngineVector<StencilScriptExtra, 0, CompilationAllocPolicy> scriptExtras;
  EngineVector<ScriptThingRef, 8, CompilationAllocPolicy> gcThings;
  EngineVector<StencilScope, 1, CompilationAllocPolicy> scopes;
  // Binding data of every scope, back to back; scopeBindingStarts[i] opens scope i's names.
  EngineVector<uint32_t, 1, CompilationAllocPolicy> scopeBindingStarts;
  EngineVector<BindingNameEntry, 8, CompilationAllocPolicy> scopeBindings;
  EngineVector<StencilRegExp, 0, CompilationAllocPolicy> regExps;
  EngineVector<StencilBigInt, 0, CompilationAllocPolicy> bigInts;
  // Object-literal templates, their instruction bytes back to back in templateCode.
  EngineVector<ObjectTemplate, 0, CompilationAllocPolicy> objectTemplates;
  EngineVector<uint8_t, 0, CompilationAllocPolicy> templateCode;
  // Module code: its requests, imports and exports.
  EngineVector<StencilModuleEntry, 0, CompilationAllocPolicy> moduleEntries;
  SharedDataContainer sharedData;

 private:
  CompilationContext* mCx;
};

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_STENCIL_H_
