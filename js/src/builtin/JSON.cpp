/*
 * Implements the JSON object: parse with its reviver walk, stringify, rawJSON and isRawJSON.
 * Parsing copies the text, hands it to the JSON parser and, if there is a reviver, walks the
 * result from the leaves up beside a tree of records that remember the source text. Stringify
 * first settles replacer and indentation, then tries a fast path that runs no script and writes
 * into its own builder. If that path gives up for some reason, the slow path starts again from the
 * original value, calling toJSON and the replacer as it goes. StringifyState carries the slow
 * path's settings, open objects and roots through its mutual recursion. The two paths must produce
 * identical text, which the Compare mode enforces by running both.
 */
#include "js/src/builtin/JSON.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "js/src/builtin/Array.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/RawJSON.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSONParser.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

const JSClass JSONObjectClass = {"JSON", ClassProtoKeyFlags(6), nullptr};

namespace {

using RootedValue = Rooted<JS::Value>;

// Uses the address of a local as a measure of the current stack depth. Internalize and
// SerializeValue call it because their recursion follows the nesting of the data. A context
// without a known stack base is not checked.
bool CheckStack(JSContext* aCx) {
  if (!aCx->HasNativeStackBase()) return true;
  int marker;
  if (aCx->IsStackAddressInLimit(uintptr_t(&marker), aCx->StackKindForCurrentRealm())) return true;
  aCx->ReportOverRecursed();
  return false;
}

// Returns false when servicing the interrupt says to stop. The loops over keys and elements call
// it on each turn so that huge inputs can be cut off.
bool CheckInterrupt(JSContext* aCx) { return !aCx->HasPendingInterrupt() || aCx->ServiceInterrupt(); }

JSAtom* Name(JSContext* aCx, uint32_t aIndex) { return aCx->runtime()->commonNames[aIndex]; }

// ---- The reviver walk -----------------------------------------------------------------------

JSString* KeyToString(JSContext* aCx, PropertyKey aKey) {
  // An index has no atom, so its text is built: key 7 gives "7". This can fail, hence the null
  // checks in the caller.
  if (aKey.isInt()) return MakeIndexString(aCx, aKey.toInt());
  return aKey.toAtom();
}

// Revives one property: children first, then the reviver on the value itself. For [1,{"a":2}] the
// reviver sees the keys "0", "a", "1" and finally the empty key. aRecord mirrors the parsed value:
// slot 0 holds the source text, slot 1 the value as parsed, and child records sit under the same
// keys as the children.
bool Internalize(JSContext* aCx, JSObject* aHolder, PropertyKey aKey, JSObject* aReviver,
                 JSObject* aRecord, JS::Value* aResult) {
  if (!CheckStack(aCx)) return false;
  RootedValueBuffer roots(aCx);  // value, context, record, child record, new element, key string
  // All six slots are made at once, because r points into the buffer and a later growth could move
  // it.
  if (!roots.values.GrowBy(6)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  JS::Value* r = roots.values.Begin();
  r[2] = aRecord ? JS::ObjectValue(aRecord) : JS::UndefinedValue();
  // Read from the holder rather than from the record, since an earlier reviver call may have
  // changed the holder.
  if (!GetPropertyOfObject(aCx, aHolder, aKey, &r[0])) return false;
  NativeObject* context = NewPlainObjectInRealm(aCx);
  if (!context) return false;
  r[1] = JS::ObjectValue(context);
  JSObject* record = nullptr;
  if (aRecord) {
    NativeObject* rec = aRecord->asNative();
    // The record counts only while the value is still the parsed one. If the reviver, called for
    // index 0 of [1,2], stores 5 at index 1, then 5 differs from the recorded 2, so that element
    // gets no source text and its children get no records.
    if (!rec->getSlot(1).IsUndefined() && SameValue(rec->getSlot(1), r[0])) {
      record = rec;
      if (rec->getSlot(0).IsString() &&
          !DefineDataPropertyById(aCx, context, PropertyKey::NonIntAtom(Name(aCx, cn::source)),
                                  rec->getSlot(0), AttrEnumerate)) {
        return false;
      }
    }
  }
  r[2] = record ? JS::ObjectValue(record) : JS::UndefinedValue();
  if (r[0].IsObject()) {
    JSObject* val = r[0].ToObjectOrNull();
    // Asks about arrays in a way that fails on a revoked proxy, which the reviver may have put in
    // place.
    bool isArray;
    if (!JS::IsArrayOrReportRevoked(aCx, val, &isArray)) return false;
    // The keys are fixed before the first child is visited. Properties the reviver adds later are
    // not walked, and ones it removes are still visited and read as undefined unless inherited.
    PropertyKeyVector keys;
    if (isArray) {
      uint64_t length;
      if (!GetObjectLength(aCx, val, &length)) return false;
      // Lengths up to 4294967295 pass; 4294967296 and above are refused before any key is
      // collected.
      if (length >= 0x100000000ull) return ReportErrorNumberASCII(aCx, JSMSG_ALLOC_OVERFLOW);
      for (uint64_t i = 0; i < length; ++i) {
        PropertyKey key;
        if (!IndexToPropertyKey64(aCx, i, &key)) return false;
        if (!keys.Append(key)) {
          aCx->ReportOutOfMemory();
          return false;
        }
      }
    } else {
      PropertyKeyVector all;
      if (!CollectPropertyKeys(aCx, val, kCollectOwnOnly, &all)) return false;
      for (PropertyKey key : all) {
        if (key.isSymbol()) continue;
        if (!keys.Append(key)) {
          aCx->ReportOutOfMemory();
          return false;
        }
      }
    }
    // The keys of non-array objects are atoms held by the object's shape or new atoms; hold
    // their strings while the walk may run script.
    RootedValueBuffer keyRoots(aCx);
    for (PropertyKey key : keys) {
      // Integer keys carry no pointer and need no root.
      if (key.isAtom() && !keyRoots.values.Append(JS::StringValue(key.toAtom()))) {
        aCx->ReportOutOfMemory();
        return false;
      }
    }
    for (PropertyKey key : keys) {
      if (!CheckInterrupt(aCx)) return false;
      // Cleared on each turn, so that a key without a record does not inherit the one of the key
      // before it.
      r[3] = JS::UndefinedValue();
      if (record) {
        if (!GetPropertyOfObject(aCx, record, key, &r[3])) return false;
      }
      JSObject* childRecord = r[3].IsObject() ? r[3].ToObjectOrNull() : nullptr;
      if (!Internalize(aCx, val, key, aReviver, childRecord, &r[4])) return false;
      // A refused delete or define, for instance on a frozen object, is recorded here and dropped.
      // Only a real exception ends the walk.
      ObjectOpResult ignored;
      // A reviver that returns undefined removes the property; another result replaces it.
      if (r[4].IsUndefined()) {
        if (!NativeDeleteProperty(aCx, val->asNative(), key, &ignored)) return false;
      } else {
        if (!DefinePropertyWithResult(aCx, val, key, PropertyDescriptor::Data(r[4]), &ignored)) {
          return false;
        }
      }
    }
  }
  JSString* keyString = KeyToString(aCx, aKey);
  if (!keyString) return false;
  r[5] = JS::StringValue(keyString);
  // The holder is passed as this, followed by the key as a string, the value and the context
  // object. r[0] is the very object whose children were just replaced, so the reviver sees their
  // revived values.
  JS::Value args[3] = {r[5], r[0], r[1]};
  return CallObject(aCx, aReviver, JS::ObjectValue(aHolder), args, 3, aResult);
}

}  // namespace

template <typename CharT>
bool JsonParseWithReviver(JSContext* aCx, const CharT* aChars, size_t aLength,
                          const JS::Value& aReviver, JS::Value* aValue) {
  // A reviver that is not callable is ignored, and the plain parse avoids the cost of building
  // records.
  if (!IsCallable(aReviver)) return ParseJSONValue(aCx, aChars, aLength, JSONParseMode::Standard, aValue);
  RootedValue value(aCx->runtime(), RootKind::Value);
  RootedValue record(aCx->runtime(), RootKind::Value);
  if (!ParseJSONWithRecords(aCx, aChars, aLength, &value.get(), &record.get())) return false;
  // The walk always reads a value out of a holder, so the root is wrapped in an object under the
  // empty name. For the text 5 the reviver runs once, with that name, the value 5 and a context
  // whose source is "5".
  NativeObject* holder = NewPlainObjectInRealm(aCx);
  if (!holder) return false;
  RootedValue holderRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(holder));
  PropertyKey empty = PropertyKey::NonIntAtom(Name(aCx, cn::empty));
  if (!DefineDataPropertyById(aCx, holder, empty, value.get(), AttrEnumerate)) return false;
  return Internalize(aCx, holder, empty, aReviver.ToObjectOrNull(),
                     record.get().IsObject() ? record.get().ToObjectOrNull() : nullptr, aValue);
}

template <typename CharT>
bool JsonParseForEval(JSContext* aCx, const CharT* aChars, size_t aLength, JS::Value* aValue) {
  return ParseJSONValue(aCx, aChars, aLength, JSONParseMode::EvalAttempt, aValue);
}

// The template bodies live in this .cpp, so both character types have to be instantiated here for
// callers elsewhere to link.
template bool JsonParseForEval<Latin1Char>(JSContext*, const Latin1Char*, size_t, JS::Value*);
template bool JsonParseForEval<char16_t>(JSContext*, const char16_t*, size_t, JS::Value*);

template bool JsonParseWithReviver<Latin1Char>(JSContext*, const Latin1Char*, size_t,
                                               const JS::Value&, JS::Value*);
template bool JsonParseWithReviver<char16_t>(JSContext*, const char16_t*, size_t,
                                             const JS::Value&, JS::Value*);

namespace {

// Text of argument 0 as a flat string ("undefined" without one).
JSString* ArgumentText(JSContext* aCx, const NativeCall& aArgs) {
  JSString* text = aArgs.argc > 0 ? ConvertValueToString(aCx, aArgs.arg(0)) : Name(aCx, cn::undefined);
  return text ? FlattenString(aCx, text) : nullptr;
}

// Runs aBody on a private copy of the characters. Running out of memory is signalled by a null
// pointer and a length of size_t(-1), so a body must test the pointer first. The body is compiled
// for both character widths and has to be generic.
template <typename F>
bool WithChars(JSString* aText, F aBody) {
  // The characters are copied: a collection could move the text's buffer during the parse.
  size_t length = aText->Length();
  if (aText->HasLatin1Chars()) {
    EngineVector<Latin1Char, 64> chars;
    if (!chars.Append(aText->Latin1Chars(), length)) return aBody(static_cast<const Latin1Char*>(nullptr), size_t(-1));
    return aBody(chars.Begin(), length);
  }
  EngineVector<char16_t, 64> chars;
  if (!chars.Append(aText->TwoByteChars(), length)) return aBody(static_cast<const char16_t*>(nullptr), size_t(-1));
  return aBody(chars.Begin(), length);
}

}  // namespace

bool JsonParseNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* text = ArgumentText(aCx, args);
  if (!text) return false;
  // Both roots stay in place for the whole parse, which allocates and, with a reviver, runs
  // script.
  RootedValue textRoot(aCx->runtime(), RootKind::Value, JS::StringValue(text));
  RootedValue reviver(aCx->runtime(), RootKind::Value, args.arg(1));
  return WithChars(text, [&](const auto* aChars, size_t aLength) {
    if (!aChars) {
      aCx->ReportOutOfMemory();
      return false;
    }
    // The result goes straight into the frame's first slot, which is where a native leaves its
    // return value.
    return JsonParseWithReviver(aCx, aChars, aLength, reviver.get(), &args.vp[0]);
  });
}

// Parses without a reviver. Unlike JsonParseNative it does not flatten the text, so the caller has
// to pass a flat string.
bool JsonParseString(JSContext* aCx, JSString* aText, JS::Value* aValue) {
  RootedValue textRoot(aCx->runtime(), RootKind::Value, JS::StringValue(aText));
  return WithChars(aText, [&](const auto* aChars, size_t aLength) {
    if (!aChars) {
      aCx->ReportOutOfMemory();
      return false;
    }
    return JsonParseWithReviver(aCx, aChars, aLength, JS::UndefinedValue(), aValue);
  });
}

// ---- Stringify ------------------------------------------------------------------------------

bool JsonQuote(JSContext* aCx, StringBuilder& aOut, JSString* aString) {
  static const char kEscapes[33] = "uuuuuuuubtnufruuuuuuuuuuuuuuuuuu";
  static const char kHex[] = "0123456789abcdef";
  JSString* flat = FlattenString(aCx, aString);
  if (!flat) return false;
  size_t length = flat->Length();
  // A character can grow to six units, and two quotes are added. Testing this worst case up front
  // keeps the length from overflowing before anything is written.
  if (length > (StringBuilder::kMaxLength - 2) / 6) {
    return ReportErrorNumberASCII(aCx, JSMSG_ALLOC_OVERFLOW);
  }
  if (!aOut.Append(u'"')) return false;
  auto escape = [&](char16_t c) {
    char16_t buf[6] = {u'\\', u'u', char16_t(kHex[(c >> 12) & 15]), char16_t(kHex[(c >> 8) & 15]),
                       char16_t(kHex[(c >> 4) & 15]), char16_t(kHex[c & 15])};
    return aOut.Append(buf, 6);
  };
  for (size_t i = 0; i < length; ++i) {
    char16_t c = flat->CharAt(i);
    if (c < 256) {
      // A letter of 0 means that the character needs no escape.
      char letter = c < 32 ? kEscapes[c] : (c == '"' ? '"' : (c == '\\' ? '\\' : 0));
      if (!letter) {
        if (!aOut.Append(c)) return false;
      } else if (letter == 'u') {
        if (!escape(c)) return false;
      } else if (!aOut.Append(u'\\') || !aOut.Append(char16_t(letter))) {
        return false;
      }
      continue;
    }
    // The top five bits tell surrogates apart: 0xDC00 masks to 0xD800 and is one, 0xE000 masks to
    // itself and is not.
    if ((c & 0xF800) != 0xD800) {
      if (!aOut.Append(c)) return false;
      continue;
    }
    // A high surrogate followed by a low one is a valid pair. Both are copied and i is advanced
    // past the second, so 0xD83D 0xDE00 stays unescaped.
    if (c <= 0xDBFF && i + 1 < length) {
      char16_t next = flat->CharAt(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        if (!aOut.Append(c) || !aOut.Append(next)) return false;
        ++i;
        continue;
      }
    }
    // Reached by a low surrogate on its own or a high one without a partner. Escaping them keeps
    // the output well-formed Unicode.
    if (!escape(c)) return false;
  }
  return aOut.Append(u'"');
}

namespace {

// Settings and working state of one slow-path run. It registers itself as a root, but trace visits
// only held; the other members are raw pointers and keys that need an entry there or a root
// elsewhere.
class StringifyState final : public TraceableRoot {
 public:
  StringifyState(JSContext* aCx, StringBuilder& aOut) : cx(aCx), out(aOut) {
    StackRoot** head = &RuntimeRoots(aCx->runtime()).stack[size_t(RootKind::Traceable)];
    mLink = {head, *head, static_cast<TraceableRoot*>(this)};
    *head = &mLink;
  }
  ~StringifyState() override { *mLink.head = mLink.previous; }
  void trace(Tracer* aTrc, const char*) override {
    for (JS::Value& v : held) (void)TraceValueEdgeChecked(aTrc, &v, "json-stringify");
  }

  JSContext* cx;
  StringBuilder& out;
  // Text of one indentation step; empty means compact output. JsonStringify caps it at ten units,
  // which the inline room covers, so its appends go unchecked.
  EngineVector<char16_t, 10> gap;
  JSObject* replacerFunction = nullptr;
  // Kept apart from the list's length because an empty array is a valid replacer: it selects no
  // properties, and objects then print as {}.
  bool hasPropertyList = false;
  PropertyKeyVector propertyList;
  // The containers open at the moment, outermost first, for finding cycles. The call that pushes
  // an object also roots it for as long as it stays here.
  EngineVector<JSObject*, 8> stack;
  // Number of open containers. Members are indented by this many steps and closing brackets by one
  // fewer.
  uint32_t depth = 0;
  // Makes Preprocess return at once, so that toJSON, the replacer and the unwrapping of boxed
  // primitives are all left out.
  bool noUserCode = false;
  // Everything held for the call: the replacer, the wrapper, the stack's objects and the
  // property list's atoms.
  EngineVector<JS::Value, 8> held;

 private:
  StackRoot mLink;
};

bool Hold(StringifyState& aState, const JS::Value& aValue) {
  if (!aState.held.Append(aValue)) {
    aState.cx->ReportOutOfMemory();
    return false;
  }
  return true;
}

JSString* KeyString(JSContext* aCx, PropertyKey aKey) {
  if (aKey.isInt()) return MakeInt32String(aCx, int32_t(aKey.toInt()));
  return aKey.toAtom();
}

// Sorts out boxed primitives by class: 1 for Number, 2 for String, 3 for Boolean, 4 for BigInt and
// 0 for everything else. Callers test these bare numbers, so they must not be renumbered.
uint32_t BuiltinKind(JSObject* aObject) {
  const JSClass* clasp = aObject->getClass();
  if (clasp == &NumberObjectClass) return 1;
  if (clasp == &StringObjectClass) return 2;
  if (clasp == &BooleanObjectClass) return 3;
  if (clasp == &BigIntObjectClass) return 4;
  return 0;
}

// Applies the hooks in a fixed order: toJSON first, then the replacer function, then the
// unwrapping of boxed primitives. Each step sees what the one before it produced, and *aValue is
// replaced only if all of them succeed.
bool Preprocess(StringifyState& aState, JSObject* aHolder, PropertyKey aKey, JS::Value* aValue) {
  JSContext* cx = aState.cx;
  if (aState.noUserCode) return true;
  RootedValue value(cx->runtime(), RootKind::Value, *aValue);
  RootedValue keyString(cx->runtime(), RootKind::Value);
  // BigInts are included because a toJSON on their prototype is the way to make them serializable;
  // without one, SerializeValue rejects them.
  if (value.get().IsObject() || value.get().IsBigInt()) {
    JSObject* object = ConvertValueToObject(cx, value.get());
    if (!object) return false;
    RootedValue toJSON(cx->runtime(), RootKind::Value);
    PropertyKey key = PropertyKey::NonIntAtom(Name(cx, cn::toJSON));
    // A BigInt's getter sees the BigInt itself as its receiver.
    bool ok = value.get().IsBigInt()
                  ? NativeGetProperty(cx, object->asNative(), value.get(), key, &toJSON.get())
                  : GetPropertyOfObject(cx, object, key, &toJSON.get());
    if (!ok) return false;
    if (IsCallable(toJSON.get())) {
      JSString* key = KeyString(cx, aKey);
      if (!key) return false;
      keyString.set(JS::StringValue(key));
      JS::Value arg = keyString.get();
      // The answer overwrites value, so for a Date the replacer is handed the string from toJSON,
      // not the Date.
      if (!CallObject(cx, toJSON.get().ToObjectOrNull(), value.get(), &arg, 1, &value.get())) {
        return false;
      }
    }
  }
  if (aState.replacerFunction) {
    // The key's text is made only when something needs it, and is reused if toJSON already asked
    // for it.
    if (keyString.get().IsUndefined()) {
      JSString* key = KeyString(cx, aKey);
      if (!key) return false;
      keyString.set(JS::StringValue(key));
    }
    JS::Value args[2] = {keyString.get(), value.get()};
    // The replacer gets the holder as its this value. JsonStringify makes a wrapper whenever there
    // is a replacer function, so the root value has a holder too.
    if (!CallObject(cx, aState.replacerFunction,
                    aHolder ? JS::ObjectValue(aHolder) : JS::NullValue(), args, 2, &value.get())) {
      return false;
    }
  }
  if (value.get().IsObject()) {
    JSObject* object = value.get().ToObjectOrNull();
    // This comes last, since toJSON or the replacer may return a boxed value. Number and String
    // objects take the general conversions, which can run script, whereas Boolean and BigInt
    // objects are simply unboxed.
    switch (BuiltinKind(object)) {
      case 1: {
        double d;
        if (!ConvertValueToNumber(cx, value.get(), &d)) return false;
        value.set(NumberValue(d));
        break;
      }
      case 2: {
        JSString* s = ConvertValueToString(cx, value.get());
        if (!s) return false;
        value.set(JS::StringValue(s));
        break;
      }
      case 3:
      case 4:
        if (!UnboxWrapperObject(cx, object, &value.get())) return false;
        break;
      default:
        break;
    }
  }
  *aValue = value.get();
  return true;
}

// Values that JSON cannot express. An object leaves the member out, an array writes null in its
// place, and at the root nothing is written.
bool Skipped(const JS::Value& aValue) {
  return aValue.IsUndefined() || aValue.IsSymbol() || aValue.IsMagic() || IsCallable(aValue);
}

// Starts a new line and indents it: with a gap of two spaces and a depth of 2, four spaces follow
// the newline. With an empty gap it does nothing, so callers need no test of their own.
bool WriteIndent(StringifyState& aState, uint32_t aDepth) {
  if (aState.gap.Length() == 0) return true;
  if (!aState.out.Append(u'\n')) return false;
  for (uint32_t i = 0; i < aDepth; ++i) {
    if (!aState.out.Append(aState.gap.Begin(), aState.gap.Length())) return false;
  }
  return true;
}

bool SerializeValue(StringifyState& aState, const JS::Value& aValue);

// Searches only the containers now open, so an object that appears twice side by side is fine
// while one that contains itself is an error. After a failure the stack is left as it is, because
// the whole run is given up.
bool PushCycle(StringifyState& aState, JSObject* aObject) {
  for (JSObject* seen : aState.stack) {
    if (seen == aObject) return ReportErrorNumberASCII(aState.cx, JSMSG_JSON_CYCLIC_VALUE);
  }
  if (!aState.stack.Append(aObject)) {
    aState.cx->ReportOutOfMemory();
    return false;
  }
  return true;
}

bool SerializeObject(StringifyState& aState, JSObject* aObject) {
  JSContext* cx = aState.cx;
  if (!PushCycle(aState, aObject)) return false;
  RootedValue objectRoot(cx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  if (!aState.out.Append(u'{')) return false;
  PropertyKeyVector keys;
  // Used only for keys collected from the object; the atoms of a property list are already in the
  // state's held values.
  RootedValueBuffer keyRoots(cx);
  // An array replacer dictates both the choice and the order of the members, at each level of
  // nesting. Listed names that read as undefined fall out below.
  if (aState.hasPropertyList) {
    if (!keys.Append(aState.propertyList.Begin(), aState.propertyList.Length())) {
      cx->ReportOutOfMemory();
      return false;
    }
  } else {
    PropertyKeyVector all;
    if (!CollectPropertyKeys(cx, aObject, kCollectOwnOnly, &all)) return false;
    for (PropertyKey key : all) {
      if (key.isSymbol()) continue;
      if (!keys.Append(key) ||
          (key.isAtom() && !keyRoots.values.Append(JS::StringValue(key.toAtom())))) {
        cx->ReportOutOfMemory();
        return false;
      }
    }
  }
  bool wroteMember = false;
  RootedValue value(cx->runtime(), RootKind::Value);
  for (PropertyKey key : keys) {
    if (!CheckInterrupt(cx)) return false;
    if (!GetPropertyOfObject(cx, aObject, key, &value.get())) return false;
    if (!Preprocess(aState, aObject, key, &value.get())) return false;
    // Decided before the comma and the key are written, so {a: undefined, b: 1} gives {"b":1} with
    // no stray comma.
    if (Skipped(value.get())) continue;
    if (wroteMember && !aState.out.Append(u',')) return false;
    wroteMember = true;
    if (!WriteIndent(aState, aState.depth)) return false;
    JSString* keyText = KeyString(cx, key);
    if (!keyText || !JsonQuote(cx, aState.out, keyText)) return false;
    if (!aState.out.Append(u':')) return false;
    if (aState.gap.Length() && !aState.out.Append(u' ')) return false;
    if (!SerializeValue(aState, value.get())) return false;
  }
  // An object that wrote no members closes directly as {}, even with indentation. Otherwise the
  // brace lines up with the parent's level, hence the depth less one.
  if (wroteMember && !WriteIndent(aState, aState.depth - 1)) return false;
  if (!aState.out.Append(u'}')) return false;
  aState.stack.PopBack();
  return true;
}

bool SerializeArray(StringifyState& aState, JSObject* aObject) {
  JSContext* cx = aState.cx;
  if (!PushCycle(aState, aObject)) return false;
  RootedValue objectRoot(cx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  if (!aState.out.Append(u'[')) return false;
  uint64_t length;
  if (!GetObjectLength(cx, aObject, &length)) return false;
  if (length >= 0x100000000ull) return ReportErrorNumberASCII(cx, JSMSG_ALLOC_OVERFLOW);
  // An empty array is written as [] without line breaks.
  if (length > 0) {
    if (!WriteIndent(aState, aState.depth)) return false;
    RootedValue value(cx->runtime(), RootKind::Value);
    for (uint64_t i = 0; i < length; ++i) {
      if (!CheckInterrupt(cx)) return false;
      if (i > 0 && (!aState.out.Append(u',') || !WriteIndent(aState, aState.depth))) return false;
      if (!GetElementAtIndex64(cx, aObject, i, &value.get())) return false;
      PropertyKey key;
      if (!IndexToPropertyKey64(cx, i, &key)) return false;
      if (!Preprocess(aState, aObject, key, &value.get())) return false;
      // The place must be kept so that later elements hold their index: [undefined, 1] becomes
      // [null,1].
      if (Skipped(value.get())) {
        if (!aState.out.AppendLiteral("null")) return false;
      } else if (!SerializeValue(aState, value.get())) {
        return false;
      }
    }
    if (!WriteIndent(aState, aState.depth - 1)) return false;
  }
  if (!aState.out.Append(u']')) return false;
  aState.stack.PopBack();
  return true;
}

// Writes a value that has been through Preprocess and was not Skipped. Those callers' checks are
// what allow the last part to treat whatever is not a primitive as an object.
bool SerializeValue(StringifyState& aState, const JS::Value& aValue) {
  JSContext* cx = aState.cx;
  if (aValue.IsString()) return JsonQuote(cx, aState.out, aValue.ToString());
  if (aValue.IsNull()) return aState.out.AppendLiteral("null");
  if (aValue.IsBoolean()) {
    return aValue.ToBoolean() ? aState.out.AppendLiteral("true") : aState.out.AppendLiteral("false");
  }
  if (aValue.IsNumber()) {
    double d = aValue.ToNumber();
    // NaN and the infinities have no JSON form and become null.
    if (!isfinite(d)) return aState.out.AppendLiteral("null");
    // Also catches negative zero, which compares equal to 0 and so loses its sign.
    if (d == 0) return aState.out.Append(u'0');
    char buffer[kNumberCStringSize];
    size_t length;
    char* text = NumberToCString(buffer, d, &length);
    return aState.out.Append(reinterpret_cast<const Latin1Char*>(text), length);
  }
  if (aValue.IsBigInt()) return ReportErrorNumberASCII(cx, JSMSG_BIGINT_NOT_SERIALIZABLE);
  JSObject* object = aValue.ToObjectOrNull();
  if (!CheckStack(cx)) return false;
  // The stored text goes out unquoted, exactly as it was given to rawJSON.
  if (IsRawJSONObject(object)) {
    JSString* text = FlattenString(cx, RawJSONText(object, cx));
    return text && aState.out.AppendLinearString(text);
  }
  bool isArray;
  if (!JS::IsArrayOrReportRevoked(cx, object, &isArray)) return false;
  // Raised around the whole container: members of the root object are indented at depth 1 and its
  // closing brace at 0.
  aState.depth++;
  bool ok = isArray ? SerializeArray(aState, object) : SerializeObject(aState, object);
  aState.depth--;
  return ok;
}

}  // namespace


// ---- The fast path --------------------------------------------------------------------------

namespace {

// Why the fast path gave up. The numbers index the name table in BailReasonName, so a new reason
// needs a name at the same position and a higher bound there.
enum class BailReason : uint8_t {
  None = 0,
  IneligibleObject = 1,
  DeepRecursion = 2,
  NonDataProperty = 3,
  TooManyProperties = 4,
  BigInt = 5,
  Api = 6,
  HaveReplacer = 7,
  HaveSpace = 8,
  Primitive = 9,
  HaveToJSON = 10,
  ImpureLookup = 11,
  Interrupt = 12,
};

const char* BailReasonName(BailReason aReason) {
  static const char* const kNames[] = {"",
                                       "INELIGIBLE_OBJECT",
                                       "DEEP_RECURSION",
                                       "NON_DATA_PROPERTY",
                                       "TOO_MANY_PROPERTIES",
                                       "BIGINT",
                                       "API",
                                       "HAVE_REPLACER",
                                       "HAVE_SPACE",
                                       "PRIMITIVE",
                                       "HAVE_TOJSON",
                                       "IMPURE_LOOKUP",
                                       "INTERRUPT"};
  return uint8_t(aReason) <= 12 ? kNames[uint8_t(aReason)] : "Unknown";
}

// Nesting the walk writes before it leaves the work to the slow path.
constexpr uint32_t kFastMaxDepth = 20;

// An array may have holes, and reading one would look up the prototype chain, so unless it is
// packed the chain matters as well. For other objects only own keys are written, so a check of
// their own indexed properties is enough.
bool FastObjectEligible(JSObject* aObject) {
  if (IsArrayObject(aObject)) {
    return IsPackedArray(aObject) || !MightHaveNonDenseIndexedProperties(aObject);
  }
  return !MightHaveNonDenseIndexedOwnProperties(aObject);
}

// Checks one value; a callable becomes undefined.
BailReason FastCheckValue(JSContext* aCx, JS::Value* aValue) {
  if (aValue->IsBigInt()) return BailReason::BigInt;
  if (!aValue->IsObject()) return BailReason::None;
  JSObject* object = aValue->ToObjectOrNull();
  // Proxies and other objects that are not native could run code on access, so they go to the slow
  // path.
  if (!object->isNative()) return BailReason::IneligibleObject;
  PropertyKey toJSON = PropertyKey::NonIntAtom(Name(aCx, cn::toJSON));
  JSObject* holder = nullptr;
  PropertyResult found;
  // The lookup may not have side effects; if it cannot give an answer under that rule, the fast
  // path stops.
  if (!LookupPropertyWithoutEffects(aCx, object, toJSON, &holder, &found)) {
    return BailReason::ImpureLookup;
  }
  // The mere presence of a toJSON property, own or inherited, is enough to bail, whether or not it
  // is callable.
  if (found.found()) return BailReason::HaveToJSON;
  if (BuiltinKind(object) != 0) return BailReason::IneligibleObject;
  // Tested after toJSON, because a function that has one would be serialized through it. Otherwise
  // a function counts as undefined, as it does in Skipped.
  if (IsCallable(object)) {
    *aValue = JS::UndefinedValue();
    return BailReason::None;
  }
  if (IsRawJSONObject(object)) return BailReason::None;
  return FastObjectEligible(object) ? BailReason::None : BailReason::IneligibleObject;
}

// Only looks at the interrupt bits and does not service them. The walk bails instead, and the slow
// path handles the interrupt in CheckInterrupt.
bool FastInterrupted(JSContext* aCx) {
  return aCx->InterruptBits() & (uint32_t(InterruptReason::CallbackUrgent) |
                                 uint32_t(InterruptReason::CallbackCanWait));
}

// The counterpart of the primitive cases in SerializeValue; a change to the format in one must be
// made in the other, or Compare mode crashes on the difference.
bool FastAppendSimple(JSContext* aCx, StringBuilder& aOut, const JS::Value& aValue) {
  if (aValue.IsString()) return JsonQuote(aCx, aOut, aValue.ToString());
  if (aValue.IsBoolean()) {
    return aValue.ToBoolean() ? aOut.AppendLiteral("true") : aOut.AppendLiteral("false");
  }
  if (aValue.IsNumber()) {
    double d = aValue.ToNumber();
    if (!isfinite(d)) return aOut.AppendLiteral("null");
    if (d == 0) return aOut.Append(u'0');
    char buffer[kNumberCStringSize];
    size_t length;
    char* text = NumberToCString(buffer, d, &length);
    return aOut.Append(reinterpret_cast<const Latin1Char*>(text), length);
  }
  // Undefined and holes can come only from array elements, since object members with such values
  // are dropped before this point.
  if (aValue.IsNull() || aValue.IsUndefined() || IsHole(aValue)) return aOut.AppendLiteral("null");
  // BigInts have already caused a bail in FastCheckValue, and symbols were dropped or turned into
  // undefined by FastWriteObject.
  HLV_CRASH("should have validated printable simple value already");
}

// Writes an object (already checked); false with *aReason set on a bail, false without a reason
// on failure.
bool FastWriteObject(JSContext* aCx, StringBuilder& aOut, JSObject* aObject, uint32_t aDepth,
                     BailReason* aReason);

bool FastWriteValue(JSContext* aCx, StringBuilder& aOut, const JS::Value& aValue, uint32_t aDepth,
                    BailReason* aReason) {
  if (!aValue.IsObject()) return FastAppendSimple(aCx, aOut, aValue);
  JSObject* object = aValue.ToObjectOrNull();
  if (IsRawJSONObject(object)) {
    JSString* text = FlattenString(aCx, RawJSONText(object, aCx));
    return text && aOut.AppendLinearString(text);
  }
  // The root is written at depth 1, so twenty nested levels pass and the twenty-first bails. This
  // bounds the recursion and also ends the walk of a cyclic object, whose error is then reported
  // by the slow path.
  if (aDepth >= kFastMaxDepth) {
    *aReason = BailReason::DeepRecursion;
    return false;
  }
  return FastWriteObject(aCx, aOut, object, aDepth + 1, aReason);
}

// Writes the container with lookups that run no script. Text already appended when it bails is of
// no concern, because aOut is the fast path's own builder.
bool FastWriteObject(JSContext* aCx, StringBuilder& aOut, JSObject* aObject, uint32_t aDepth,
                     BailReason* aReason) {
  NativeObject* native = aObject->asNative();
  if (IsArrayObject(aObject)) {
    if (!aOut.Append(u'[')) return false;
    uint32_t length = ArrayLength(native);
    for (uint32_t i = 0; i < length; ++i) {
      if (FastInterrupted(aCx)) {
        *aReason = BailReason::Interrupt;
        return false;
      }
      // Elements past the initialized part read as undefined, so new Array(3) gives
      // [null,null,null].
      JS::Value v = i < native->getDenseInitializedLength() ? native->getDenseElement(i)
                                                             : JS::UndefinedValue();
      if (IsHole(v)) v = JS::UndefinedValue();
      if ((*aReason = FastCheckValue(aCx, &v)) != BailReason::None) return false;
      if (i > 0 && !aOut.Append(u',')) return false;
      // In an array a symbol prints as null, so it takes the same way as undefined.
      if (v.IsSymbol()) v = JS::UndefinedValue();
      if (!FastWriteValue(aCx, aOut, v, aDepth, aReason)) return false;
    }
    return aOut.Append(u']');
  }
  if (!aOut.Append(u'{')) return false;
  PropertyKeyVector keys;
  if (!CollectPropertyKeys(aCx, aObject, kCollectOwnOnly, &keys)) return false;
  bool comma = false;
  for (PropertyKey key : keys) {
    if (FastInterrupted(aCx)) {
      *aReason = BailReason::Interrupt;
      return false;
    }
    if (key.isSymbol()) continue;
    PropertyResult prop;
    if (!NativeLookupOwnPropertyPure(aCx, native, key, &prop)) {
      *aReason = BailReason::ImpureLookup;
      return false;
    }
    // Reading an accessor would call its getter, which the fast path must not do.
    if (prop.kind == PropertyResult::Kind::NativeProperty && prop.info.isAccessorProperty()) {
      *aReason = BailReason::NonDataProperty;
      return false;
    }
    JS::Value v;
    if (!NativeGetPropertyNoGC(native, key, &v)) {
      *aReason = BailReason::NonDataProperty;
      return false;
    }
    if ((*aReason = FastCheckValue(aCx, &v)) != BailReason::None) return false;
    // A skipped member must leave before the comma is written, as in SerializeObject.
    if (v.IsUndefined() || v.IsSymbol() || IsHole(v)) continue;
    if (comma && !aOut.Append(u',')) return false;
    comma = true;
    JSString* keyText = KeyString(aCx, key);
    if (!keyText || !JsonQuote(aCx, aOut, keyText) || !aOut.Append(u':')) return false;
    if (!FastWriteValue(aCx, aOut, v, aDepth, aReason)) return false;
  }
  return aOut.Append(u'}');
}

// The walk into its own builder: true with *aReason None on success, true with a reason on a
// bail, false on failure.
bool FastStringify(JSContext* aCx, const JS::Value& aValue, StringBuilder& aOut,
                   BailReason* aReason) {
  *aReason = BailReason::None;
  JS::Value v = aValue;
  if ((*aReason = FastCheckValue(aCx, &v)) != BailReason::None) return true;
  // Primitive roots are left to the slow path, and so is a callable root, which the check above
  // turned into undefined.
  if (!v.IsObject()) {
    *aReason = BailReason::Primitive;
    return true;
  }
  if (IsRawJSONObject(v.ToObjectOrNull())) {
    JSString* text = FlattenString(aCx, RawJSONText(v.ToObjectOrNull(), aCx));
    return text && aOut.AppendLinearString(text);
  }
  // Services an interrupt that is already pending, so that it does not end the walk at its first
  // element.
  if (aCx->HasPendingInterrupt() && !aCx->ServiceInterrupt()) return false;
  if (FastWriteObject(aCx, aOut, v.ToObjectOrNull(), 1, aReason)) return true;
  // FastWriteObject returns false both for a bail and for a failure. Only a reason without a
  // pending exception counts as a bail, so an exception is not lost by retrying on the slow path.
  return *aReason != BailReason::None && !aCx->IsExceptionPending();
}

bool AppendBuilder(StringBuilder& aOut, const StringBuilder& aFrom) {
  return aFrom.IsLatin1() ? aOut.Append(aFrom.Latin1Chars(), aFrom.Length())
                          : aOut.Append(aFrom.TwoByteChars(), aFrom.Length());
}

bool ReportFormatted(JSContext* aCx, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  bool ok = ReportErrorFormattedVA(aCx, IsWarning::No, aFormat, ErrorArgumentsEncoding::Ascii, args);
  va_end(args);
  return ok;
}

// Used in FastOnly mode, where a bail is an error instead of a reason to go on. It returns false
// whatever the report does.
bool ReportMandatoryFastPath(JSContext* aCx, BailReason aReason) {
  (void)ReportFormatted(aCx, "JSON stringify failed mandatory fast path: %s",
                        BailReasonName(aReason));
  return false;
}

}  // namespace

// Appends the JSON text of *aValue to aOut, which may already hold text. Success with nothing
// appended means that the value has no JSON form, so callers have to compare lengths. The replacer
// and space are read before the value is visited, and reading them may run script.
bool JsonStringify(JSContext* aCx, JS::Value* aValue, JSObject* aReplacer, const JS::Value& aSpace,
                   StringBuilder& aOut, JsonStringifyMode aMode) {
  // A reason set this early keeps the fast path from being tried at all. Only the first reason
  // found is kept.
  BailReason reason = aMode == JsonStringifyMode::NoUserCode || aMode == JsonStringifyMode::SlowOnly
                          ? BailReason::Api
                          : BailReason::None;
  // Applies to a replacer object of whatever kind, even one that is neither callable nor an array
  // and is otherwise ignored.
  if (aReplacer && reason == BailReason::None) reason = BailReason::HaveReplacer;
  StringifyState state(aCx, aOut);
  state.noUserCode = aMode == JsonStringifyMode::NoUserCode;
  if (!Hold(state, *aValue)) return false;
  if (aReplacer) {
    if (!Hold(state, JS::ObjectValue(aReplacer))) return false;
    bool isArray = false;
    // Callable is tested first, so the array question is put only to replacers that cannot be
    // called.
    if (IsCallable(aReplacer)) {
      state.replacerFunction = aReplacer;
    } else if (!JS::IsArrayOrReportRevoked(aCx, aReplacer, &isArray)) {
      return false;
    }
    if (isArray) {
      state.hasPropertyList = true;
      uint64_t length;
      if (!GetObjectLength(aCx, aReplacer, &length)) return false;
      if (length >= 0x100000000ull) return ReportErrorNumberASCII(aCx, JSMSG_ALLOC_OVERFLOW);
      RootedValue item(aCx->runtime(), RootKind::Value);
      for (uint64_t k = 0; k < length; ++k) {
        if (!CheckInterrupt(aCx)) return false;
        if (!GetElementAtIndex64(aCx, aReplacer, k, &item.get())) return false;
        PropertyKey key;
        JS::Value v = item.get();
        // Only strings, numbers and their boxed forms name properties. A boxed item is converted
        // to its string, and items of other kinds are passed over without an error.
        if (v.IsObject()) {
          uint32_t kind = BuiltinKind(v.ToObjectOrNull());
          if (kind != 1 && kind != 2) continue;
          JSString* s = ConvertValueToString(aCx, v);
          if (!s) return false;
          v = JS::StringValue(s);
        }
        if (v.IsString() || v.IsNumber()) {
          // The number 1 and the string "1" become the same key here, which lets the duplicate
          // test below catch them.
          if (!ToPropertyKey(aCx, v, &key)) return false;
        } else {
          continue;
        }
        bool seen = false;
        // The first occurrence decides the position: ["b","a","b"] gives b, then a.
        for (PropertyKey existing : state.propertyList) seen = seen || existing == key;
        if (seen) continue;
        if (!state.propertyList.Append(key) ||
            (key.isAtom() && !Hold(state, JS::StringValue(key.toAtom())))) {
          aCx->ReportOutOfMemory();
          return false;
        }
      }
    }
  }
  RootedValue space(aCx->runtime(), RootKind::Value, aSpace);
  // A boxed Number or String counts as its primitive. Other objects match neither test below and
  // leave the gap empty.
  if (space.get().IsObject()) {
    uint32_t kind = BuiltinKind(space.get().ToObjectOrNull());
    if (kind == 1) {
      double d;
      if (!ConvertValueToNumber(aCx, space.get(), &d)) return false;
      space.set(NumberValue(d));
    } else if (kind == 2) {
      JSString* s = ConvertValueToString(aCx, space.get());
      if (!s) return false;
      space.set(JS::StringValue(s));
    }
  }
  if (space.get().IsNumber()) {
    double n = space.get().ToNumber();
    // NaN means no indentation, fractions are cut off and ten is the limit: 3.7 gives three spaces
    // and 25 gives ten.
    n = n != n ? 0 : trunc(n);
    if (n > 10) n = 10;
    for (int i = 0; i < int(n); ++i) (void)state.gap.Append(u' ');
  } else if (space.get().IsString()) {
    JSString* s = FlattenString(aCx, space.get().ToString());
    if (!s) return false;
    // Only the first ten units of a string are used.
    for (size_t i = 0; i < s->Length() && i < 10; ++i) (void)state.gap.Append(s->CharAt(i));
  }
  NativeObject* wrapper = nullptr;
  PropertyKey empty = PropertyKey::NonIntAtom(Name(aCx, cn::empty));
  // Only a replacer function can see the root's holder, so the wrapper object is made for that
  // case alone.
  if (state.replacerFunction) {
    wrapper = NewPlainObjectInRealm(aCx);
    if (!wrapper || !Hold(state, JS::ObjectValue(wrapper))) return false;
    if (!DefineDataPropertyById(aCx, wrapper, empty, *aValue, AttrEnumerate)) return false;
  }
  if (state.gap.Length() && reason == BailReason::None) reason = BailReason::HaveSpace;
  // The fast path writes into a builder of its own, so a bail leaves nothing behind.
  StringBuilder fast(aCx);
  bool fastDone = false;
  if (reason == BailReason::None) {
    // False is a real failure and ends the call. A bail returns true with a reason, and the slow
    // path then begins afresh from *aValue; as the fast walk ran no toJSON or getter, none of them
    // runs twice.
    if (!FastStringify(aCx, *aValue, fast, &reason)) return false;
    fastDone = reason == BailReason::None;
    // In Compare mode the finished text is kept, and the slow path runs as well.
    if (fastDone && aMode != JsonStringifyMode::Compare) return AppendBuilder(aOut, fast);
  }
  if (!fastDone && aMode == JsonStringifyMode::FastOnly) return ReportMandatoryFastPath(aCx, reason);
  // Marks where this call's text begins, so that the comparison leaves out what the caller had
  // already written.
  size_t start = aOut.Length();
  RootedValue value(aCx->runtime(), RootKind::Value, *aValue);
  if (!Preprocess(state, wrapper, empty, &value.get())) return false;
  if (!Skipped(value.get()) && !SerializeValue(state, value.get())) return false;
  if (fastDone) {
    bool same = aOut.Length() - start == fast.Length();
    // Compared unit by unit, because the two builders may store their characters in different
    // widths.
    for (size_t i = 0; same && i < fast.Length(); ++i) {
      char16_t a = aOut.IsLatin1() ? aOut.Latin1Chars()[start + i] : aOut.TwoByteChars()[start + i];
      char16_t b = fast.IsLatin1() ? fast.Latin1Chars()[i] : fast.TwoByteChars()[i];
      same = a == b;
    }
    if (!same) HLV_CRASH("JSON.stringify mismatch between fast and slow paths");
  }
  return true;
}

bool JsonStringifyNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  RootedValue value(aCx->runtime(), RootKind::Value, args.arg(0));
  // A replacer that is not an object is ignored.
  JSObject* replacer = args.arg(1).IsObject() ? args.arg(1).ToObjectOrNull() : nullptr;
  StringBuilder sb(aCx);
  if (!JsonStringify(aCx, &value.get(), replacer, args.arg(2), sb, JsonStringifyMode::Normal)) {
    return false;
  }
  // Any real JSON text has at least one character, so an empty builder means the value was
  // skipped, as with JSON.stringify(undefined), and the result is undefined.
  if (sb.Length() == 0) {
    args.setResult(JS::UndefinedValue());
    return true;
  }
  JSString* text = sb.FinishString();
  if (!text) return false;
  args.setResult(JS::StringValue(text));
  return true;
}

// ---- rawJSON, isRawJSON, toSource -----------------------------------------------------------

namespace {

// Accepts the text of a single JSON primitive and wraps it in a frozen object that stringify later
// writes out verbatim. The text is parsed only to check it; the original string is what gets
// stored.
bool JsonRawJSON(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSString* text = ArgumentText(aCx, args);
  if (!text) return false;
  RootedValue textRoot(aCx->runtime(), RootKind::Value, JS::StringValue(text));
  size_t length = text->Length();
  if (length == 0) return ReportErrorNumberASCII(aCx, JSMSG_JSON_RAW_EMPTY);
  auto isSpace = [](char16_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  // The parser would tolerate white space around the value, so the ends are checked separately.
  // Space inside a string literal is part of its content and is allowed.
  if (isSpace(text->CharAt(0)) || isSpace(text->CharAt(length - 1))) {
    return ReportErrorNumberASCII(aCx, JSMSG_JSON_RAW_WHITESPACE);
  }
  RootedValue parsed(aCx->runtime(), RootKind::Value);
  bool ok = WithChars(text, [&](const auto* aChars, size_t aLength) {
    if (!aChars) {
      aCx->ReportOutOfMemory();
      return false;
    }
    return JsonParseWithReviver(aCx, aChars, aLength, JS::UndefinedValue(), &parsed.get());
  });
  if (!ok) return false;
  if (parsed.get().IsObject()) return ReportErrorNumberASCII(aCx, JSMSG_JSON_RAW_ARRAY_OR_OBJECT);
  // Takes the string from its root, not from the local, because the parse may have collected and
  // moved it.
  JSObject* raw = NewRawJSONObject(aCx, textRoot.get().ToString());
  if (!raw) return false;
  RootedValue rawRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(raw));
  if (!SetObjectIntegrityLevel(aCx, raw, IntegrityLevel::Frozen)) return false;
  args.setResult(rawRoot.get());
  return true;
}

bool JsonIsRawJSON(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JS::Value v = args.arg(0);
  args.setResult(JS::BooleanValue(v.IsObject() && IsRawJSONObject(v.ToObjectOrNull())));
  return true;
}

// Returns the name JSON whatever the this value is.
bool JsonToSource(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  args.setResult(JS::StringValue(Name(aCx, cn::JSON)));
  return true;
}

// JSON is a single object without constructor or prototype of its own, so this creator takes the
// place of a constructor's and gives it Object.prototype as its prototype.
JSObject* CreateJSONObject(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return NativeObject::Create(aCx, &JSONObjectClass, objectProto, NativeObject::AllocKindForSlots(0));
}

const JS::FunctionSpec kJSONFunctions[] = {
    JS_FN_SPEC("toSource", JsonToSource, 0),
    JS_FN_SPEC("parse", JsonParseNative, 2),
    JS_FN_SPEC("stringify", JsonStringifyNative, 3),
    JS_FN_SPEC("isRawJSON", JsonIsRawJSON, 1),
    JS_FN_SPEC("rawJSON", JsonRawJSON, 1),
    JS_FN_SPEC_END,
};

// Makes Object.prototype.toString answer [object JSON]. The empty row ends the table.
const JS::PropertySpec kJSONProperties[] = {
    StringConstantSpec(JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toStringTag)), "JSON"),
    JS::PropertySpec{},
};

}  // namespace

// The second entry is null because there is no prototype to create, and the tables stand in the
// places that put their members on the JSON object itself.
const StandardClassSpec kJSONClassSpec = {CreateJSONObject, nullptr, kJSONFunctions,
                                          kJSONProperties,  nullptr, nullptr,
                                          nullptr,          0};

}  // namespace js
