/*
 * Makes the top-level bindings of a script or eval in two phases. DeclareTopLevelBindings first
 * finds the variables object by walking the environment chain, then tests the declared names
 * against lexical environments, the global and, in some evals, a function's parameters. Bindings
 * are made only after those tests pass, because nothing here undoes one that was already defined.
 * Plain vars and lexical names come next, and hoisted functions last, cloned and named through
 * hooks kept in a seam that other code reaches by DeclarationFunctionSeam. Failures return false
 * up to the caller.
 */
#include "js/src/vm/GlobalDeclarations.h"

#include "js/src/vm/Atoms.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/ScopeBindings.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptData.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

// Default hook: it reports an error and returns null, so a script with a hoisted function fails in
// DeclareTopLevelBindings at the clone step instead of going on without the function.
JSObject* NoClosure(JSContext* aCx, JSObject*, JSObject*) {
  HLV_NOTE_MISSING_NEIGHBOUR("function objects (hoisted function declarations)");
  (void)ReportErrorNumberASCII(aCx, JSMSG_SUPPORT_NOT_ENABLED,
                               "top-level function declarations");  // reporters answer false
  return nullptr;
}
JSAtom* NoName(JSObject*) { return nullptr; }
bool NoArrow(JSObject*) { return false; }

constinit halvane::Seam<DeclarationFunctionHooks> sDeclarationFunctionSeam({
    .cloneAsClosure = NoClosure,
    .explicitName = NoName,
    .isArrow = NoArrow,
});

// The next object of a chain walk: an environment's enclosing environment, nothing after a
// global, and the realm's global after any other object.
JSObject* NextOnChain(JSObject* aObject) {
  // Only an environment object has the enclosing slot read here; anything else ends the walk with
  // null, which callers must handle.
  if (IsEnvironmentObject(aObject)) {
    return aObject->asNative()->getSlot(kEnvEnclosingSlot).ToObjectOrNull();
  }
  return nullptr;
}

bool HoldsVarDeclarations(JSObject* aObject) {
  return aObject->getClass()->isGlobal() || aObject->hasFlag(kObjectFlagHoldsVarDeclarations);
}

PropertyKey KeyOf(JSAtom* aAtom) { return PropertyKey::NonIntAtom(aAtom); }

// The object var declarations are made on: a with environment's object, else the object itself.
NativeObject* DeclarationHolder(JSObject* aVarObj) {
  JSObject* holder = aVarObj->getClass() == &WithEnvironmentClass
                         ? aVarObj->asNative()->getSlot(kWithObjectSlot).ToObjectOrNull()
                         : aVarObj;
  // A with environment can wrap any object, and the lookups and definitions that follow work only
  // on native ones, so a holder of another sort stops here.
  HLV_RELEASE_ASSERT(holder->isNative());
  return holder->asNative();
}

// An own data property of a native object: found, and whether it is writable.
bool OwnProperty(JSContext* aCx, JSObject* aObject, JSAtom* aName, bool* aFound,
                 bool* aWritable, bool* aConfigurable) {
  PropertyResult prop;
  // The out parameters are written only when the lookup succeeds. Both attributes are false for a
  // missing property and for one found in a form other than a plain native property.
  if (!NativeLookupOwnProperty(aCx, aObject->asNative(), KeyOf(aName), &prop)) return false;
  *aFound = prop.found();
  *aWritable = prop.found() && prop.kind == PropertyResult::Kind::NativeProperty &&
               prop.info.writable();
  *aConfigurable = prop.found() && prop.kind == PropertyResult::Kind::NativeProperty &&
                   prop.info.configurable();
  return true;
}

bool ReportRedeclaration(JSContext* aCx, const char* aKind, JSAtom* aName) {
  BindingNameText text(aCx, aName);
  return ReportErrorNumberASCII(aCx, JSMSG_REDECLARED_VAR, aKind, text.get());
}

// The redeclaration error when aEnv (a lexical environment) already binds aName.
bool CheckLexicalConflict(JSContext* aCx, JSObject* aEnv, JSAtom* aName, bool* aConflict) {
  bool found, writable, configurable;
  if (!OwnProperty(aCx, aEnv, aName, &found, &writable, &configurable)) return false;
  *aConflict = found;
  // A lexical binding's writable attribute tells its kind: const bindings are defined without
  // kWritable below. The conflict flag is set before reporting, so callers can stop on either it
  // or the return value.
  if (found) return ReportRedeclaration(aCx, writable ? "let" : "const", aName);
  return true;
}


}  // namespace

halvane::Seam<DeclarationFunctionHooks>& DeclarationFunctionSeam() {
  return sDeclarationFunctionSeam;
}

// Starts at the innermost environment and returns the first object that is a global or carries the
// var flag. The chain must be non-null and contain such an object; running off its end is a
// release assertion.
JSObject* VarDeclarationTarget(JSObject* aEnvChain) {
  JSObject* object = aEnvChain;
  while (!HoldsVarDeclarations(object)) {
    JSObject* next = NextOnChain(object);
    HLV_RELEASE_ASSERT(next);
    object = next;
  }
  return object;
}

bool MayDeclareGlobalName(JSContext* aCx, NativeObject* aGlobal, JSAtom* aName,
                          bool aIsFunction) {
  PropertyDescriptor desc;
  bool found = false;
  if (!GetOwnPropertyDescriptorById(aCx, aGlobal, KeyOf(aName), &desc, &found)) return false;
  BindingNameText text(aCx, aName);
  // A missing name needs a new property, which a non-extensible global can't take, whether it is
  // for a var or a function.
  if (!found) {
    if (aGlobal->nonProxyIsExtensible()) return true;
    return ReportErrorNumberASCII(aCx, JSMSG_CANT_DECLARE_GLOBAL_BINDING, text.get(),
                                  "global is non-extensible");
  }
  // A var leaves an existing property as it is, so any attributes will do. A function must install
  // its own value, so the property has to be replaceable or already look like a normal declared
  // one: a non-configurable accessor is refused, while a non-configurable property that is
  // writable and enumerable passes.
  if (!aIsFunction) return true;
  if (desc.configurable) return true;
  if (desc.isDataDescriptor() && desc.writable && desc.enumerable) return true;
  return ReportErrorNumberASCII(aCx, JSMSG_CANT_DECLARE_GLOBAL_BINDING, text.get(),
                                "property must be configurable or both writable and enumerable");
}

bool DeclareTopLevelBindings(JSContext* aCx, JSObject* aEnvChain, JSScript* aScript,
                             uint32_t aLastFunctionIndex) {
  JSObject* varObj = VarDeclarationTarget(aEnvChain);
  bool isEval = aScript->immutableFlags() & BaseScript::kIsForEval;
  gc::Cell* body = aScript->bodyScope();
  ScopeView scope(body);
  const uintptr_t* names = scope.names();
  uint32_t count = names ? scope.nameCount() : 0;
  // Names are ordered var and function first, then let, then const. With count 5, letStart 2 and
  // constStart 4, indexes 0 and 1 are vars or functions, 2 and 3 are let, and 4 is const.
  GlobalBindingRanges ranges;
  if (isEval) {
    // An eval's names all count as vars or functions here: setting each boundary to count leaves
    // the let and const ranges empty.
    ranges.count = ranges.letStart = ranges.constStart = count;
  } else {
    ranges = GlobalScopeRanges(body);
  }
  auto nameAt = [&](uint32_t aIndex) { return NameWordAtom(names[aIndex]); };
  auto isFunctionAt = [&](uint32_t aIndex) {
    // The same flag bit marks a const or a function, so it means a function only below letStart.
    return aIndex < ranges.letStart && (names[aIndex] & kNameConstOrFunction);
  };
  bool varObjIsGlobal = varObj->getClass()->isGlobal();
  JSObject* lexicalEnv = nullptr;

  if (isEval) {
    // An eval's var is hoisted past every scope between the eval and the variables object, so it
    // must not cross a let or const of the same name. The variables object itself is left out of
    // this walk.
    for (JSObject* object = aEnvChain; object && object != varObj; object = NextOnChain(object)) {
      if (!IsLexicalEnvironment(object)) continue;
      if (IsScopedLexicalEnvironment(object)) {
        gc::Cell* envScope = LexicalEnvironmentScope(object);
        // A catch clause with a plain parameter doesn't block the var: catch (e) { eval("var e");
        // } is allowed.
        if (envScope && ScopeView(envScope).kind() == ScopeKind::SimpleCatch) continue;
      }
      for (uint32_t i = 0; i < count; ++i) {
        bool conflict = false;
        if (!CheckLexicalConflict(aCx, object, nameAt(i), &conflict)) return false;
        if (conflict) return false;
      }
    }
    // Eval code is compiled without its caller's scopes: a call object as the variables
    // object says the eval runs in a function's parameters (the body has its own when the
    // parameters hold expressions).
    if (varObj->getClass() == &CallObjectClass) {
      JSObject* callee = varObj->asNative()->getSlot(kCallCalleeSlot).ToObjectOrNull();
      BaseScript* calleeScript = callee ? GetInterpreterFrameHooks().calleeScript(callee) : nullptr;
      if (calleeScript && !calleeScript->isLazy() &&
          static_cast<JSScript*>(calleeScript)->hasParameterExpressions()) {
        bool arrow = DeclarationFunctionSeam().Get().isArrow(callee);
        for (uint32_t i = 0; i < count; ++i) {
          // A non-arrow function has its own arguments binding, so function f(a = eval("var
          // arguments")) {} is refused. An arrow has none, and the name goes on to the parameter
          // test.
          if (!arrow && nameAt(i) == aCx->runtime()->commonNames[cn::arguments]) {
            return ReportRedeclaration(aCx, "let", nameAt(i)) && false;
          }
          // The call object holds the parameters alone: a var of the same name would
          // redeclare one.
          PropertyResult prop;
          if (!NativeLookupOwnProperty(aCx, varObj->asNative(), KeyOf(nameAt(i)), &prop)) {
            return false;
          }
          if (prop.found()) return ReportRedeclaration(aCx, "formal parameter", nameAt(i)) && false;
        }
      }
    }
    if (varObjIsGlobal) {
      for (uint32_t i = 0; i < count; ++i) {
        if (!MayDeclareGlobalName(aCx, varObj->asNative(), nameAt(i), isFunctionAt(i))) {
          return false;
        }
      }
    }
  } else {
    // Script-level let and const go in the nearest extensible lexical environment, which the chain
    // must contain.
    for (JSObject* object = aEnvChain; object; object = NextOnChain(object)) {
      if (IsExtensibleLexicalEnvironment(object)) {
        lexicalEnv = object;
        break;
      }
    }
    HLV_RELEASE_ASSERT(lexicalEnv);
    for (uint32_t i = 0; i < ranges.letStart; ++i) {
      bool conflict = false;
      if (!CheckLexicalConflict(aCx, lexicalEnv, nameAt(i), &conflict)) return false;
      if (conflict) return false;
      if (varObjIsGlobal &&
          !MayDeclareGlobalName(aCx, varObj->asNative(), nameAt(i), isFunctionAt(i))) {
        return false;
      }
    }
    for (uint32_t i = ranges.letStart; i < count; ++i) {
      bool conflict = false;
      if (!CheckLexicalConflict(aCx, lexicalEnv, nameAt(i), &conflict)) return false;
      if (conflict) return false;
      PropertyDescriptor desc;
      bool found = false;
      if (!GetOwnPropertyDescriptorById(aCx, DeclarationHolder(varObj), KeyOf(nameAt(i)), &desc,
                                        &found)) {
        return false;
      }
      // Vars made by a script are not configurable, so with the global as holder, var x in one
      // script makes let x in a later one fail here. A var made by eval is configurable and
      // doesn't block it.
      if (found && !desc.configurable) {
        return ReportRedeclaration(aCx, "non-configurable global property", nameAt(i)) && false;
      }
    }
  }

  // Every check passed: create the bindings.
  NativeObject* varHolder = DeclarationHolder(varObj);
  // Bindings made by eval can be deleted, while those made by a script can't.
  uint8_t attrs = kEnumerable | (isEval ? kConfigurable : 0);
  for (uint32_t i = 0; i < count; ++i) {
    // Functions are left to the last loop, which defines them with their closure as the value.
    if (isFunctionAt(i)) continue;
    JSAtom* name = nameAt(i);
    ObjectOpResult result;
    if (i < ranges.letStart) {
      JSObject* holder = nullptr;
      PropertyResult prop;
      if (!LookupPropertyById(aCx, varObj, KeyOf(name), &holder, &prop)) return false;
      // An existing property keeps its value, so repeating var x doesn't reset x to undefined. On
      // a global, a property found only on the prototype chain doesn't count, and an own one is
      // defined to shadow it.
      if (prop.found() && !(holder != varHolder && varObjIsGlobal)) continue;
      if (!NativeDefineProperty(aCx, varHolder, KeyOf(name),
                                PropertyDescriptor::Data(JS::UndefinedValue(), attrs | kWritable),
                                &result)) {
        return false;
      }
    } else {
      uint8_t flags = attrs | (i < ranges.constStart ? kWritable : 0);
      if (!NativeDefineProperty(aCx, lexicalEnv->asNative(), KeyOf(name),
                                PropertyDescriptor::Data(UninitializedLexicalValue(), flags),
                                &result)) {
        return false;
      }
    }
  }

  // Hoisted functions.
  const DeclarationFunctionHooks& functions = DeclarationFunctionSeam().Get();
  const PrivateScriptData* data = aScript->data();
  uint8_t functionAttrs = kEnumerable;
  bool strict = false;  // strict scripts have no var declarations to assign over
  // The last index is inclusive: 2 visits entries 0, 1 and 2. Objects in that span are cast to
  // functions unchecked, so the caller must pass an index that covers no other kind of object.
  for (uint32_t index = 0; count > 0 && data && index <= aLastFunctionIndex; ++index) {
    if (index >= data->thingCount) {
      halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(idx < storage_.size())", __LINE__);
    }
    JS::GCCellPtr thing = data->thing(index);
    if (!thing || thing.kind() != JS::TraceKind::Object) continue;
    auto* function = reinterpret_cast<JSObject*>(thing.asCell());
    JSAtom* name = functions.explicitName(function);
    JSObject* clone = functions.cloneAsClosure(aCx, function, aEnvChain);
    if (!clone) return false;
    // Keeps the new closure alive through the lookups and definitions below, which may allocate.
    Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(clone));
    if (!name) continue;
    JSObject* holder = nullptr;
    PropertyResult prop;
    if (!LookupPropertyById(aCx, varObj, KeyOf(name), &holder, &prop)) return false;
    ObjectOpResult result;
    // Unlike the var loop, this one defines an own property even when a non-global variables
    // object inherits the name.
    if (!prop.found() || holder != varHolder) {
      if (!NativeDefineProperty(aCx, varHolder, KeyOf(name),
                                PropertyDescriptor::Data(JS::ObjectValue(clone),
                                                         functionAttrs | kWritable |
                                                             (isEval ? kConfigurable : 0)),
                                &result)) {
        return false;
      }
      continue;
    }
    // Redefining a configurable global property first resets its attributes and turns an accessor
    // into a data property, so the set below stores the closure instead of calling a setter. A
    // non-configurable property keeps its attributes and only has its value replaced.
    if (varObjIsGlobal && prop.kind == PropertyResult::Kind::NativeProperty &&
        prop.info.configurable()) {
      if (!NativeDefineProperty(aCx, varHolder, KeyOf(name),
                                PropertyDescriptor::Data(JS::ObjectValue(clone),
                                                         functionAttrs | kWritable |
                                                             (isEval ? kConfigurable : 0)),
                                &result)) {
        return false;
      }
    }
    if (!NativeSetProperty(aCx, varHolder, KeyOf(name), JS::ObjectValue(clone),
                           JS::ObjectValue(varHolder), &result)) {
      return false;
    }
    if (!result.ok() && strict) {
      BindingNameText text(aCx, name);
      return ReportErrorNumberASCII(aCx, result.failureCode(), text.get());
    }
  }
  return true;
}

}  // namespace js
