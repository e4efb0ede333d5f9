#include "js/src/frontend/ScriptInstantiation.h"

#include <string.h>

#include "js/src/frontend/CompileDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptData.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/ScriptSourceObject.h"
#include "platform/hlvglue/Assertions.h"

namespace js::frontend {

namespace {

bool Refuse(JSContext* aCx, const char* aWhat) {
  return ReportErrorNumberASCII(aCx, JSMSG_SUPPORT_NOT_ENABLED, aWhat);
}

// Copies the stencil's text (or its absence) into aSource, in the units it was compiled from.
bool AssignText(JSContext* aCx, const ScriptSourceData& aData, ScriptSource* aSource) {
  ScriptSourceDataKind kind = aData.Kind();
  if (kind == ScriptSourceDataKind::Missing) return true;  // a new source starts missing
  if (!aData.HasSourceText()) {
    // Retrievable: the embedder's hook loads the text when it is asked for.
    SourceCompileOptions lazy;
    lazy.sourceIsLazy = true;
    lazy.mutedErrors = aSource->mutedErrors();
    return kind == ScriptSourceDataKind::RetrievableUtf16
               ? aSource->assignSourceText<char16_t>(lazy, nullptr, 0, nullptr)
               : aSource->assignSourceText<char>(lazy, nullptr, 0, nullptr);
  }
  bool twoByte = aData.IsUtf16();
  bool retrievable = kind == ScriptSourceDataKind::UncompressedUtf8Retrievable ||
                     kind == ScriptSourceDataKind::UncompressedUtf16Retrievable ||
                     kind == ScriptSourceDataKind::CompressedUtf8Retrievable ||
                     kind == ScriptSourceDataKind::CompressedUtf16Retrievable;
  // The stencil compresses its text as one stream and the live source in chunks of its own:
  // the live source takes the plain text and compresses it on its own schedule.
  void* owned = aData.CopyUnits();
  if (!owned) {
    if (aData.IsCompressed()) {
      (void)Refuse(aCx, "sources whose compressed text is damaged");  // reporters answer false
    } else {
      aCx->ReportOutOfMemory();
    }
    return false;
  }
  // The shared-string cache takes the buffer over.
  bool ok = twoByte
                ? aSource->setOwnedText(static_cast<char16_t*>(owned), aData.Length(), retrievable)
                : aSource->setOwnedText(static_cast<char*>(owned), aData.Length(), retrievable);
  if (!ok) aCx->ReportOutOfMemory();
  return ok;
}

JSObject* CreateSourceObject(JSContext* aCx, const CompilationStencil& aStencil) {
  const StencilSource& from = aStencil.source;
  ScriptSource* source = ScriptSource::New();
  if (!source) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  SourceCompileOptions options;
  options.fileName = from.fileName;
  options.lineno = from.startLine;
  options.column = from.startColumn;
  options.mutedErrors = from.mutedErrors;
  bool ok = source->initFromCompileOptions(options);
  if (!ok) aCx->ReportOutOfMemory();
  ok = ok && AssignText(aCx, from.data, source);
  ScriptSourceObject* object = ok ? ScriptSourceObject::create(aCx, source) : nullptr;
  // The object holds a reference of its own.
  source->Release();
  if (!object) return nullptr;
  if (!ScriptSourceObject::initFromInstantiateOptions(aCx, object, {})) return nullptr;
  return object;
}

// A scope cell through the layout scripts read: binding data, kind, environment shape,
// enclosing scope.
gc::Cell* NewScopeCell(JSContext* aCx, ScopeKind aKind, gc::Cell* aEnclosing) {
  gc::Cell* cell = gc::AllocateTenuredCell(aCx, gc::AllocKind::Scope);
  if (!cell) return nullptr;
  auto* words = reinterpret_cast<uintptr_t*>(cell);
  words[0] = 0;
  words[1] = uintptr_t(aKind);
  words[2] = 0;
  words[3] = uintptr_t(aEnclosing);
  return cell;
}

size_t BindingCount(const GrowableCompilationStencil& aItems, uint32_t aIndex) {
  size_t begin = aItems.scopeBindingStarts[aIndex];
  size_t end = aIndex + 1 < aItems.scopeBindingStarts.Length()
                   ? aItems.scopeBindingStarts[aIndex + 1]
                   : aItems.scopeBindings.Length();
  return end > begin ? end - begin : 0;
}

gc::Cell* CreateScope(JSContext* aCx, const CompilationStencil& aStencil, uint32_t aIndex,
                      gc::Cell* aEnclosing, const StencilAtomCache&) {
  const GrowableCompilationStencil& items = aStencil.items;
  const StencilScope& scope = items.scopes[aIndex];
  bool leadingObject = scope.kind == ScopeKind::Module || scope.kind == ScopeKind::WasmInstance;
  // A function or block scope without an environment keeps its bindings in frame slots: the
  // running code needs only its kind. Scopes whose bindings live in environment objects wait for
  // their binding data.
  if (leadingObject || (scope.flags & kScopeHasEnvironment) ||
      (scope.kind != ScopeKind::Function && BindingCount(items, aIndex) > 0)) {
    (void)Refuse(aCx, "scopes with bindings");  // reporters answer false
    return nullptr;
  }
  return NewScopeCell(aCx, scope.kind, aEnclosing);
}

// A big-integer literal's value, read back from the stencil's text without its numeric
// separators. Null after reporting.
JS::BigInt* BigIntLiteralValue(JSContext* aCx, const CompilationStencil& aStencil,
                               const StencilBigInt& aLiteral) {
  EngineVector<char16_t, 32> text;
  const ScriptSourceData& data = aStencil.source.data;
  if (!data.HasSourceText() ||
      !data.AppendSubstring(aLiteral.sourceBegin, aLiteral.sourceBegin + aLiteral.sourceLength,
                            &text)) {
    (void)Refuse(aCx, "big integer literals of scripts without their source text");
    return nullptr;
  }
  size_t length = 0;
  for (char16_t unit : text) {
    if (unit != '_') text[length++] = unit;
  }
  return BigIntFromSourceLiteral(aCx, std::span<const char16_t>(text.Begin(), length));
}

// The string of a template's atom; null after reporting.
JSString* TemplateAtom(JSContext* aCx, const CompilationStencil& aStencil, ParserAtomRef aRef,
                       const StencilAtomCache& aAtoms) {
  JSString* atom = IsTableAtom(aRef) ? aAtoms.Get(aRef - kTableAtomBase) : nullptr;
  if (atom) return atom;
  return const_cast<ParserAtomTable&>(aStencil.atoms)
      .AtomToJSAtom(aCx, aRef, const_cast<StencilAtomCache&>(aAtoms));
}

// An instruction's value; false after reporting.
bool TemplateValue(JSContext* aCx, const CompilationStencil& aStencil,
                   const TemplateInstruction& aInsn, const StencilAtomCache& aAtoms,
                   JS::Value* aOut) {
  switch (aInsn.op) {
    case TemplateOp::ConstValue:
      *aOut = JS::Value::FromRawBits(aInsn.value);
      return true;
    case TemplateOp::ConstString: {
      JSString* atom = TemplateAtom(aCx, aStencil, ParserAtomRef(aInsn.value), aAtoms);
      if (!atom) return false;
      *aOut = JS::StringValue(atom);
      return true;
    }
    case TemplateOp::Null:
      *aOut = JS::NullValue();
      return true;
    case TemplateOp::Undefined:
      *aOut = JS::UndefinedValue();
      return true;
    case TemplateOp::True:
    case TemplateOp::False:
      *aOut = JS::BooleanValue(aInsn.op == TemplateOp::True);
      return true;
  }
  HLV_CRASH("Unexpected object-literal instruction opcode");
}

// An instruction's property key: an index key directly, a name through its atom (a name that
// spells an index becomes the integer key). False after reporting.
bool TemplateKey(JSContext* aCx, const CompilationStencil& aStencil, uint32_t aKey,
                 const StencilAtomCache& aAtoms, PropertyKey* aOut) {
  if (aKey & kTemplateIndexKey) {
    *aOut = PropertyKey::Int(aKey & ~kTemplateIndexKey);
    return true;
  }
  JSString* atom = TemplateAtom(aCx, aStencil, aKey, aAtoms);
  if (!atom) return false;
  *aOut = PropertyKey::FromAtom(static_cast<JSAtom*>(atom));
  return true;
}

// A dense array of the values of aCount instructions from aReader; null after reporting.
NativeObject* TemplateArray(JSContext* aCx, const CompilationStencil& aStencil,
                            ObjectTemplateReader& aReader, uint32_t aCount,
                            const StencilAtomCache& aAtoms) {
  JSObject* arrayProto = GetGlobalObjectHooks().standardPrototype(aCx, JSProto_Array);
  if (!arrayProto) return nullptr;
  NativeObject* array = NewArrayObject(aCx, arrayProto, 0, aCount);
  if (!array) return nullptr;
  Rooted<JSObject*> root(aCx->runtime(), RootKind::Object, array);
  TemplateInstruction insn;
  for (uint32_t i = 0; i < aCount && aReader.Next(&insn); ++i) {
    Rooted<JS::Value> value(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
    if (!TemplateValue(aCx, aStencil, insn, aAtoms, &value.get()) ||
        !DefineDataElement(aCx, array, i, value.get(), AttrEnumerate)) {
      return nullptr;
    }
  }
  return array;
}

// The number of name keys (index keys are elements, which take no slot).
uint32_t TemplateNameKeyCount(std::span<const uint8_t> aCode) {
  ObjectTemplateReader reader(aCode);
  TemplateInstruction insn;
  uint32_t count = 0;
  while (reader.Next(&insn)) count += !(insn.key & kTemplateIndexKey);
  return count;
}

// A plain object with the template's properties in order, or, for a shape template, the same
// keys with undefined values, whose shape is what the template stands for. A repeated key keeps
// its first position and takes the last value. Null after reporting.
NativeObject* TemplatePlainObject(JSContext* aCx, const CompilationStencil& aStencil,
                                  const ObjectTemplate& aRecord, std::span<const uint8_t> aCode,
                                  const StencilAtomCache& aAtoms) {
  bool general = aRecord.flags() & kTemplateHasIndexOrDuplicateKey;
  uint32_t slots = general ? TemplateNameKeyCount(aCode) : aRecord.propertyCount;
  if (aRecord.propertyCount == 0) slots = 4;
  JSObject* proto = GetGlobalObjectHooks().standardPrototype(aCx, JSProto_Object);
  if (!proto) return nullptr;
  NativeObject* object =
      NativeObject::Create(aCx, &PlainObjectClass, proto, PlainObjectKindForSlots(slots));
  if (!object) return nullptr;
  Rooted<JSObject*> root(aCx->runtime(), RootKind::Object, object);
  bool shapeOnly = aRecord.kind() == ObjectTemplateKind::Shape;
  ObjectTemplateReader reader(aCode);
  TemplateInstruction insn;
  while (reader.Next(&insn)) {
    PropertyKey key;
    Rooted<JS::Value> value(aCx->runtime(), RootKind::Value, JS::UndefinedValue());
    if (!TemplateKey(aCx, aStencil, insn.key, aAtoms, &key) ||
        (!shapeOnly && !TemplateValue(aCx, aStencil, insn, aAtoms, &value.get()))) {
      return nullptr;
    }
    if (!DefineDataPropertyById(aCx, object, key, value.get(), AttrEnumerate)) return nullptr;
  }
  return object;
}

// The GC thing of one object-literal template; false after reporting.
bool ObjectTemplateThing(JSContext* aCx, const CompilationStencil& aStencil,
                         const ObjectTemplate& aRecord, const StencilAtomCache& aAtoms,
                         JS::GCCellPtr* aOut) {
  const auto& pool = aStencil.items.templateCode;
  if (aRecord.codeStart > pool.Length() || aRecord.codeLength > pool.Length() - aRecord.codeStart) {
    return Refuse(aCx, "this script thing");
  }
  std::span<const uint8_t> code(pool.Begin() + aRecord.codeStart, aRecord.codeLength);
  switch (aRecord.kind()) {
    case ObjectTemplateKind::Array: {
      ObjectTemplateReader reader(code);
      NativeObject* array = TemplateArray(aCx, aStencil, reader, aRecord.propertyCount, aAtoms);
      if (!array) return false;
      *aOut = JS::GCCellPtr(array, JS::TraceKind::Object);
      return true;
    }
    case ObjectTemplateKind::CallSiteObject: {
      // The cooked strings (undefined for a part with an invalid escape), with the frozen array
      // of the raw strings as the property "raw", frozen too.
      uint32_t parts = aRecord.propertyCount / 2;
      ObjectTemplateReader reader(code);
      Rooted<JSObject*> cooked(aCx->runtime(), RootKind::Object,
                               TemplateArray(aCx, aStencil, reader, parts, aAtoms));
      if (!cooked.get()) return false;
      Rooted<JSObject*> raw(aCx->runtime(), RootKind::Object,
                            TemplateArray(aCx, aStencil, reader, parts, aAtoms));
      if (!raw.get()) return false;
      PropertyKey rawKey = PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::raw]);
      if (!DefineDataPropertyById(aCx, cooked.get(), rawKey, JS::ObjectValue(raw.get()),
                                  AttrReadOnly | AttrPermanent) ||
          !SetObjectIntegrityLevel(aCx, raw.get(), IntegrityLevel::Frozen) ||
          !SetObjectIntegrityLevel(aCx, cooked.get(), IntegrityLevel::Frozen)) {
        return false;
      }
      *aOut = JS::GCCellPtr(cooked.get(), JS::TraceKind::Object);
      return true;
    }
    case ObjectTemplateKind::Object:
    case ObjectTemplateKind::Shape: {
      NativeObject* object = TemplatePlainObject(aCx, aStencil, aRecord, code, aAtoms);
      if (!object) return false;
      if (aRecord.kind() == ObjectTemplateKind::Object) {
        *aOut = JS::GCCellPtr(object, JS::TraceKind::Object);
        return true;
      }
      // The emitter keeps shape templates small enough to stay shared.
      if (!object->shape()->isShared()) return Refuse(aCx, "this script thing");
      *aOut = JS::GCCellPtr(object->shape(), JS::TraceKind::Shape);
      return true;
    }
    default:
      HLV_CRASH("Invalid kind");
  }
}

bool ThingOf(JSContext* aCx, const CompilationStencil& aStencil, ScriptThingRef aRef,
             CompilationGCOutput& aOutput, const StencilAtomCache& aAtoms, JS::GCCellPtr* aOut) {
  if (aRef == kThingNull) {
    *aOut = JS::GCCellPtr();
    return true;
  }
  if (aRef == kThingEmptyGlobalScope) {
    gc::Cell* empty = NewScopeCell(aCx, ScopeKind::Global, nullptr);
    if (!empty) return false;
    *aOut = JS::GCCellPtr(empty, JS::TraceKind::Scope);
    return true;
  }
  uint32_t index = aRef & kThingIndexMask;
  switch (ThingKind(aRef)) {
    case 1:
    case 2: {
      JSString* atom = IsTableAtom(aRef) ? aAtoms.Get(aRef - kTableAtomBase) : nullptr;
      if (!atom) {
        // The atom walk makes every marked record; static and well-known names come from
        // the runtime.
        atom = const_cast<ParserAtomTable&>(aStencil.atoms)
                   .AtomToJSAtom(aCx, aRef, const_cast<StencilAtomCache&>(aAtoms));
      }
      if (!atom) return false;
      *aOut = JS::GCCellPtr(atom, JS::TraceKind::String);
      return true;
    }
    case kThingScopeTag >> 28:
      if (index >= aOutput.scopes.Length() || !aOutput.scopes[index]) break;
      *aOut = JS::GCCellPtr(aOutput.scopes[index], JS::TraceKind::Scope);
      return true;
    case kThingFunctionTag >> 28:
      if (index >= aOutput.functions.Length() || !aOutput.functions[index]) break;
      *aOut = JS::GCCellPtr(aOutput.functions[index], JS::TraceKind::Object);
      return true;
    case kThingBigIntTag >> 28: {
      if (index >= aStencil.items.bigInts.Length()) break;
      JS::BigInt* value = BigIntLiteralValue(aCx, aStencil, aStencil.items.bigInts[index]);
      if (!value) return false;
      *aOut = JS::GCCellPtr(value, JS::TraceKind::BigInt);
      return true;
    }
    case kThingRegExpTag >> 28: {
      if (index >= aStencil.items.regExps.Length()) break;
      const StencilRegExp& regExp = aStencil.items.regExps[index];
      JSString* pattern =
          IsTableAtom(regExp.pattern) ? aAtoms.Get(regExp.pattern - kTableAtomBase) : nullptr;
      if (!pattern) {
        pattern = const_cast<ParserAtomTable&>(aStencil.atoms)
                      .AtomToJSAtom(aCx, regExp.pattern, const_cast<StencilAtomCache&>(aAtoms));
      }
      if (!pattern) return false;
      JSObject* object =
          GetStencilInstantiationHooks().createRegExp(aCx, pattern, uint8_t(regExp.flags));
      if (!object) return false;
      *aOut = JS::GCCellPtr(object, JS::TraceKind::Object);
      return true;
    }
    case kThingObjectTemplateTag >> 28: {
      if (index >= aStencil.items.objectTemplates.Length()) break;
      return ObjectTemplateThing(aCx, aStencil, aStencil.items.objectTemplates[index], aAtoms,
                                 aOut);
    }
    default:
      break;
  }
  return Refuse(aCx, "this script thing");
}

// The bytecode block of one image, deduplicated through the process-wide table. Null after
// reporting.
SharedBytecodeData* ShareBytecode(JSContext* aCx, const ImmutableScriptData& aImage,
                                  bool aIsFunction) {
  static_assert(sizeof(TryNote) == 16);
  BytecodeDataInit init;
  init.mainOffset = aImage.mainOffset;
  init.nfixed = aImage.nfixed;
  init.nslots = aImage.nslots;
  init.bodyScopeThingIndex = aImage.bodyScopeIndex;
  init.numICEntries = aImage.numICEntries;
  init.isFunction = aIsFunction;
  init.functionLength = aImage.funLength;
  init.code = aImage.code.Begin();
  init.codeLength = aImage.code.Length();
  init.notes = aImage.notes.Begin();
  init.notesLength = aImage.notes.Length();
  init.resumeOffsets = aImage.resumeOffsets.Begin();
  init.resumeOffsetCount = aImage.resumeOffsets.Length();
  init.scopeNotes = aImage.scopeNotes.Begin();
  init.scopeNoteCount = aImage.scopeNotes.Length();
  init.tryNotes = reinterpret_cast<const uint8_t*>(aImage.tryNotes.Begin());
  init.tryNoteCount = aImage.tryNotes.Length();
  ScriptBytecodeData* block = ScriptBytecodeData::create(init);
  SharedBytecodeData* shared = block ? SharedBytecodeData::create(block) : nullptr;
  if (!shared) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  if (!BytecodeDataTableHolder::processWide().share(shared)) {
    shared->Release();
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  return shared;
}

// Keeps a script's things alive (and current) until the script holds them: making a later
// thing or the script itself may collect.
class ThingsRoot final : public TraceableRoot {
 public:
  ThingsRoot(JSContext* aCx, EngineVector<JS::GCCellPtr, 16>* aThings) : mThings(aThings) {
    StackRoot** head = &RuntimeRoots(aCx->runtime()).stack[size_t(RootKind::Traceable)];
    mLink = {head, *head, static_cast<TraceableRoot*>(this)};
    *head = &mLink;
  }
  ~ThingsRoot() override { *mLink.head = mLink.previous; }
  void trace(Tracer* aTrc, const char*) override {
    for (JS::GCCellPtr& thing : *mThings) {
      if (!thing) continue;
      JS::TraceKind kind = thing.kind();
      gc::Cell* cell = thing.asCell();
      (void)TraceEdgeOfKind(aTrc, &cell, kind, "script-gcthing");  // the edge is updated below
      thing = JS::GCCellPtr(cell, kind);
    }
  }

 private:
  EngineVector<JS::GCCellPtr, 16>* mThings;
  StackRoot mLink;
};

gc::Cell* CreateScript(JSContext* aCx, const CompilationStencil& aStencil, uint32_t aIndex,
                       CompilationGCOutput& aOutput, const StencilAtomCache& aAtoms) {
  const GrowableCompilationStencil& items = aStencil.items;
  const StencilScriptExtra& extra = items.scriptExtras[aIndex];
  bool inPlace = aOutput.lazyScript && aIndex == aOutput.lazyRootIndex;
  JSObject* function = aIndex > 0 || inPlace ? aOutput.functions[aIndex] : nullptr;
  if ((aIndex > 0 || inPlace) && !function) {
    (void)Refuse(aCx, "scripts of functions without function objects");  // as above
    return nullptr;
  }
  uint32_t thingCount = 0;
  const ScriptThingRef* refs = aStencil.GCThingSpan(aIndex, &thingCount);
  EngineVector<JS::GCCellPtr, 16> things;
  if (!things.Reserve(thingCount)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  ThingsRoot root(aCx, &things);
  for (uint32_t i = 0; i < thingCount; ++i) {
    JS::GCCellPtr thing;
    if (!ThingOf(aCx, aStencil, refs[i], aOutput, aAtoms, &thing)) return nullptr;
    (void)things.Append(thing);  // reserved above
  }
  js::CompiledScriptData data;
  data.function = function;
  data.sourceObject = aOutput.sourceObject;
  data.extent = {extra.sourceStart, extra.sourceEnd, extra.toStringStart,
                 extra.toStringEnd, extra.lineno,    extra.column};
  data.immutableFlags = extra.immutableFlags;
  data.gcThings = things.Begin();
  data.gcThingCount = thingCount;
  data.memberInitializers = extra.memberInitializers;
  const SharedImmutableScriptData* image = items.sharedData.Get(aIndex);
  if (!image) {
    if (inPlace) {
      (void)Refuse(aCx, "delazifications without bytecode");  // as above
      return nullptr;
    }
    BaseScript* lazy = BaseScript::createLazy(aCx, thingCount, function, aOutput.sourceObject,
                                              data.extent, data.immutableFlags);
    if (!lazy) return nullptr;
    lazy->setLazyFunctionLength(extra.funLength);
    // Where its scopes will hang once it is compiled: a scope of this stencil, or (for a
    // function of a delazification's outermost level) the delazified function's own.
    const StencilScript& record = items.scripts[aIndex];
    gc::Cell* enclosing = aOutput.lazyEnclosingScope;
    if (record.scriptFlags & kScriptHasLazyEnclosingScope) {
      uint32_t scope = record.lazyEnclosingScope & kThingIndexMask;
      HLV_RELEASE_ASSERT(scope < aOutput.scopes.Length());
      enclosing = aOutput.scopes[scope];
    }
    lazy->setEnclosingScope(enclosing);
    return lazy;
  }
  SharedBytecodeData* shared = ShareBytecode(aCx, *image->data, aIndex > 0 || inPlace);
  if (!shared) return nullptr;
  data.sharedData = shared;
  gc::Cell* script = nullptr;
  if (inPlace) {
    data.isDelazification = true;
    auto* lazy = static_cast<BaseScript*>(aOutput.lazyScript);
    if (JSScript::fullyInitFromCompiledData(aCx, lazy, data)) script = lazy;
  } else {
    script = JSScript::fromCompiledData(aCx, data);
  }
  // The script takes a reference of its own.
  shared->Release();
  return script;
}

}  // namespace

StencilInstantiationHooks ScriptCoreInstantiationHooks() {
  StencilInstantiationHooks hooks = GetStencilInstantiationHooks();
  hooks.createSourceObject = CreateSourceObject;
  hooks.createScope = CreateScope;
  hooks.createScript = CreateScript;
  return hooks;
}

bool DelazifyLazyScript(JSContext* aCx, BaseScript* aLazy) {
  HLV_RELEASE_ASSERT(aLazy->isLazy() && aLazy->function());
  auto* data = static_cast<CompiledScriptData*>(
      static_cast<ScriptSourceObject*>(aLazy->sourceObject())->compiledData());
  if (!data) return Refuse(aCx, "compiling lazy functions whose compilation was not kept");
  // The first call of any lazy function of a script compiles the whole text once, eagerly; each
  // lazy function is then made from its part of that stencil, with every function inside it.
  CompilationContext fc;
  fc.BindToJSContext(aCx);
  DelazificationError error = DelazificationError::None;
  CompilationStencil* stencil = EagerStencilAndPublish(&fc, data, &error);
  if (!stencil) {
    // The first compilation reported its warnings already.
    (void)fc.ConvertToRuntimeErrors(aCx, CompilationContext::WarningMode::Ignore);
    if (fc.HadErrors()) return false;
    return Refuse(aCx, "compiling lazy functions of sources without their text");
  }
  uint32_t start = aLazy->extent().sourceStart;
  uint32_t index = 1;
  const auto& extras = stencil->items.scriptExtras;
  auto isTheFunction = [&](uint32_t aIndex) {
    return extras[aIndex].sourceStart == start &&
           (stencil->Script(aIndex).scriptFlags & kScriptHasSharedData);
  };
  while (index < extras.Length() && !isTheFunction(index)) ++index;
  if (index >= extras.Length()) {
    return Refuse(aCx, "compiling a lazy function its script does not hold");
  }
  CompilationGCOutput output;
  output.lazyScript = aLazy;
  output.lazyFunction = aLazy->function();
  output.sourceObject = aLazy->sourceObject();
  output.lazyEnclosingScope =
      aLazy->warmUpTag() == BaseScript::kTagEnclosingScope ? aLazy->enclosingScope() : nullptr;
  output.lazyRootIndex = index;
  StencilAtomCache atoms;
  // The stencil stays published in data, which the source object holds as long as the script.
  return InstantiateStencil(aCx, *stencil, &atoms, &output);
}

void InstallScriptInstantiation() {
  StencilInstantiationSeam().Install(ScriptCoreInstantiationHooks());
  // A source object keeps the compilation its lazy functions are compiled from.
  ScriptSourceEmbedderHooks sources = GetScriptSourceEmbedderHooks();
  sources.releaseCompiledScriptData = [](void* aData) {
    static_cast<CompiledScriptData*>(aData)->Release();
  };
  ScriptSourceEmbedderSeam().Install(sources);
}

}  // namespace js::frontend
