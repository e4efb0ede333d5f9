/*
 * Renders the interpreter frames of a context as text, for use when the engine may already be in
 * trouble. FormatScriptStack walks the frames and FormatFrame appends each to one shared printer:
 * name, arguments, source position, then optionally the this value and its own properties. Looking
 * at values can itself raise exceptions, so a failed step clears the pending exception and leaves
 * a marker line, while running out of memory abandons the whole text. Temporary strings belong to
 * HeldText objects and live just long enough to be printed.
 */
#include "js/src/vm/ScriptStackDump.h"

#include "js/src/proxy/Wrapper.h"
#include "js/src/vm/ArgumentsObject.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/FrameIter.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Printer.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/ScopeBindings.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/StringCells.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

constexpr uint32_t kScriptFlagDerivedClassConstructor = 1u << 19;

// Frees a held buffer when the scope ends.
struct HeldText {
  ~HeldText() { js_free(text); }
  char* text = nullptr;
};

// Separates the failure that ends the dump from those that are cleared and replaced by a marker
// line.
bool OutOfMemory(JSContext* aCx) { return aCx->Status() == ExceptionStatus::OutOfMemory; }

// The function name, quoted without quotes; false when quoting fails.
bool QuotedAtom(JSContext* aCx, JSAtom* aAtom, HeldText* aOut) {
  aOut->text = QuoteString(aCx, reinterpret_cast<const JSString*>(aAtom), 0);
  return aOut->text != nullptr;
}

// The value of actual argument aIndex of the frame, for the dump.
JS::Value ArgumentValue(const StackFrameIter& aIter, JSScript* aScript, uint32_t aIndex,
                        uint32_t aFormals, const uintptr_t* aNames, gc::Cell* aBody) {
  // A set low bit in the name word means the live value is in the call environment, not in the
  // frame. aFormals is 0 when aNames is null, so the first test also guards the array access.
  if (aIndex < aFormals && (aNames[aIndex] & 1)) {
    // Before the function has made its environment there is no slot to read. The magic value
    // returned here is printed as "[unavailable]".
    if (!aIter.hasInitialEnvironment()) return MagicValue(MagicReason::OptimizedOut);
    JSObject* call = aIter.callEnvironment();
    if (!call) return MagicValue(MagicReason::OptimizedOut);
    // The name word gives no slot number, so the body scope is searched for the binding with the
    // same position that is placed in the environment.
    for (ScopeBindingIterator bi(aBody); !bi.done(); ++bi) {
      if (bi.index() == aIndex && bi.place() == BindingPlace::Environment) {
        return call->asNative()->getSlot(bi.slot());
      }
    }
    return MagicValue(MagicReason::OptimizedOut);
  }
  if (!aIter.hasUsableFrameHandle()) return MagicValue(MagicReason::OptimizedOut);
  uint32_t flags = aScript->immutableFlags();
  uint32_t mapped = JSScript::kArgumentsHasVarBinding | JSScript::kAlwaysNeedsArgsObj;
  JSObject* args = aIter.argumentsObject();
  // Both flags and an existing arguments object are required before the object is read; with one
  // flag alone, the frame's own copy is used.
  if ((flags & mapped) == mapped && args) {
    JS::Value v = ArgumentsObject::Element(args, aIndex);
    HLV_RELEASE_ASSERT(!IsMagic(v));
    return v;
  }
  return aIter.actualArg(aIndex);
}

bool FormatFrame(JSContext* aCx, const StackFrameIter& aIter, int aNumber, bool aWithArgs,
                 bool aWithLocals, bool aWithThisProps, StringPrinter& aOut) {
  JSScript* script = aIter.script();
  JSObject* env = aIter.environmentChain();
  // Strings and errors made while formatting belong to the frame's realm; a frame without an
  // environment chain uses the current one.
  AutoRealm inFrameRealm(aCx, env ? JS::GetObjectRealmOrNull(env) : CurrentRealm(aCx));

  HLV_RELEASE_ASSERT(script->sourceObject() && "hasSource()");
  const char* filename = aIter.filename();
  uint32_t column = 1;
  uint32_t line = aIter.computeLine(&column);

  JSObject* fun = aIter.isFunctionFrame() ? aIter.callee() : nullptr;
  JSAtom* funName = fun ? FunctionAtom(fun) : nullptr;

  JS::Value thisValue = JS::UndefinedValue();
  // Arrow functions have no this of their own, and a derived constructor has none until super()
  // returns. In these cases thisValue stays undefined, which also switches off both sections about
  // this further down.
  if (aIter.hasUsableFrameHandle() && aIter.isFunctionFrame() && fun &&
      FunctionKind(fun) != fnflags::kArrow &&
      !(script->immutableFlags() & kScriptFlagDerivedClassConstructor)) {
    thisValue = aIter.interpFrame()->thisArgument();
  }

  if (funName) {
    HeldText name;
    if (!QuotedAtom(aCx, funName, &name)) return false;
    aOut.printf("%d %s(", aNumber, name.text);
  } else if (fun) {
    aOut.printf("%d anonymous(", aNumber);
  } else {
    aOut.printf("%d <TOP LEVEL>", aNumber);
  }

  if (aWithArgs && aIter.isFunctionFrame()) {
    gc::Cell* body = script->bodyScope();
    ScopeView view(body);
    bool isFunctionScope = view.kind() == ScopeKind::Function;
    // Names are available only from a function scope. With any other body scope formals stays 0
    // and the arguments are printed without names.
    const uintptr_t* names = isFunctionScope ? view.functionNames() : nullptr;
    uint32_t formals = names ? view.positionalFormalEnd() : 0;
    bool first = true;
    // Counts the arguments actually passed, which may exceed the formals: f(a) called with two
    // functions as frame 0 prints "0 f(a = [function], [function])".
    for (uint32_t i = 0; i < aIter.numActualArgs(); ++i) {
      JS::Value value = ArgumentValue(aIter, script, i, formals, names, body);
      HeldText held;
      // held receives a buffer only for a quoted string. For the fixed literals text points to
      // static storage, so free held.text and not text.
      const char* text = FormatFrameValue(aCx, value, &held.text);
      if (!text) {
        if (OutOfMemory(aCx)) return false;
        aCx->ResetPendingException();
      }
      const char* name = nullptr;
      HeldText utf8;
      if (i < formals) {
        JSAtom* atom = NameWordAtom(names[i]);
        // A formal that is a pattern has no single name to show.
        if (!atom) {
          name = "(destructured parameter)";
        } else {
          utf8.text = QuoteString(aCx, reinterpret_cast<const JSString*>(atom), 0);
          if (!utf8.text) return false;
          name = utf8.text;
        }
      }
      if (text) {
        const char* quote = value.IsString() ? "\"" : "";
        aOut.printf("%s%s%s%s%s%s", first ? "" : ", ", name ? name : "", name ? " = " : "",
                    quote, text, quote);
        first = false;
      } else {
        aOut.put("    <Failed to get argument while inspecting stack frame>\n");
      }
    }
  }

  // The closing parenthesis follows fun, matching the header above, where top-level code opens
  // none.
  aOut.printf("%s [\"%s\":%u:%u]\n", fun ? ")" : "", filename ? filename : "<unknown>", line,
              column);

  if (aWithLocals && !thisValue.IsUndefined()) {
    JSString* str = thisValue.IsString() ? thisValue.ToString() : ConvertValueToString(aCx, thisValue);
    if (!str) {
      if (OutOfMemory(aCx)) return false;
      aCx->ResetPendingException();
      aOut.put("    <failed to get 'this' value>\n");
    } else {
      HeldText quoted;
      quoted.text = QuoteString(aCx, str, 0);
      if (!quoted.text) return false;
      aOut.printf("    this = %s\n", quoted.text);
    }
  }

  if (aWithThisProps && thisValue.IsObject()) {
    JSObject* obj = thisValue.ToObjectOrNull();
    PropertyKeyVector keys;
    // Own keys only, including non-enumerable and symbol ones; inherited properties are not
    // listed.
    if (!CollectPropertyKeys(aCx, obj, kCollectOwnOnly | kCollectHidden | kCollectSymbols,
                             &keys)) {
      if (OutOfMemory(aCx)) return false;
      aCx->ResetPendingException();
      // Drops a partly filled list, so the loop below does nothing after a failure.
      keys.Clear();
    }
    for (PropertyKey key : keys) {
      // The key is turned into a value so that the same formatter can print names, indices and
      // symbols.
      JS::Value keyValue = JS::UndefinedValue();
      if (key.isAtom()) {
        keyValue = JS::StringValue(reinterpret_cast<JSString*>(key.toAtom()));
      } else if (key.isInt()) {
        keyValue = JS::Int32Value(int32_t(key.toInt()));
      } else if (key.isSymbol()) {
        keyValue = JS::SymbolValue(key.toSymbol());
      }
      JS::Value value;
      // Each property handles its own failure, so one that throws costs a marker line and the
      // remaining keys are still printed.
      if (!GetPropertyOfObject(aCx, obj, key, &value)) {
        if (OutOfMemory(aCx)) return false;
        aCx->ResetPendingException();
        aOut.put("    <Failed to fetch property while inspecting stack frame>\n");
        continue;
      }
      HeldText keyHeld, valueHeld;
      const char* keyText = FormatFrameValue(aCx, keyValue, &keyHeld.text);
      if (!keyText) {
        if (OutOfMemory(aCx)) return false;
        aCx->ResetPendingException();
      }
      // Skipped when the key has failed, whose exception is already cleared; the marker line below
      // then covers both.
      const char* valueText = keyText ? FormatFrameValue(aCx, value, &valueHeld.text) : nullptr;
      if (keyText && !valueText) {
        if (OutOfMemory(aCx)) return false;
        aCx->ResetPendingException();
      }
      if (keyText && valueText) {
        const char* quote = value.IsString() ? "\"" : "";
        aOut.printf("    this.%s = %s%s%s\n", keyText, quote, valueText, quote);
      } else {
        aOut.put("    <Failed to format values while inspecting stack frame>\n");
      }
    }
  }
  return true;
}

}  // namespace

const char* FormatFrameValue(JSContext* aCx, const JS::Value& aValue, char** aHolder) {
  // Magic values are engine-internal and must not reach string conversion, so they are answered
  // first.
  if (IsMagic(aValue)) return "[unavailable]";
  JSString* str = nullptr;
  if (aValue.IsObject()) {
    JSObject* obj = aValue.ToObjectOrNull();
    // Tested before the wrapper check, so a callable wrapper is shown as "[function]". Neither
    // kind goes on to the conversion below, which enters the object's own realm.
    if (IsCallable(obj)) return "[function]";
    if (IsCrossCompartmentWrapper(obj)) return "[cross-compartment wrapper]";
    AutoRealm inObjectRealm(aCx, JS::GetObjectRealmOrNull(obj));
    str = ConvertValueToString(aCx, aValue);
  } else if (aValue.IsString()) {
    str = aValue.ToString();
  } else {
    str = ConvertValueToString(aCx, aValue);
  }
  if (!str) return nullptr;
  *aHolder = QuoteString(aCx, str, '"');
  return *aHolder;
}

char* FormatScriptStack(JSContext* aCx, bool aWithArgs, bool aWithLocals, bool aWithThisProps) {
  // FormatFrame checks none of its print calls; this setting makes the printer itself report lack
  // of memory on aCx.
  StringPrinter out(aCx, ReportOOMToContext::Yes, MallocArena);
  if (!out.Init()) return nullptr;
  int number = 0;
  // Only interpreter frames are walked: the iterator passes over JIT activations.
  for (StackFrameIter iter(aCx); !iter.done(); ++iter, ++number) {
    if (!FormatFrame(aCx, iter, number, aWithArgs, aWithLocals, aWithThisProps, out)) {
      // The printer still owns the text, so the frames printed so far are dropped and the caller
      // gets no partial dump.
      return nullptr;
    }
  }
  if (number == 0) out.put("JavaScript stack is empty\n");
  return out.Release();
}

}  // namespace js
