// String objects: their "length" property and primitive, and the class hooks that show the
// characters as read-only, permanent index properties defined on first lookup. Built with the
// conversions, which make String objects for ToObject.
#include "js/src/builtin/StringObject.h"

#include "js/src/vm/Atoms.h"
#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

// Makes a String object show the units of its primitive as index properties, creating each one
// only when it is asked for or when the keys are listed. StringObjectInit fills the two reserved
// slots first, since the resolve and enumerate hooks read the primitive from its slot and treat
// anything but a string there as having no indices. Both hooks end in StringResolve, which gets
// the one-unit string from OneUnitStringAtForObject and defines it on the object.
constexpr PropertyAttributes kIndexAttributes =
    AttrEnumerate | AttrReadOnly | AttrPermanent | AttrResolving;

bool StringResolve(JSContext* aCx, NativeObject* aObject, PropertyKey aKey, bool* aResolved) {
  *aResolved = false;
  // Finding no property is a success: the call returns true and leaves aResolved false. For "abc",
  // keys 0 to 2 go on to be defined and key 3 stops at the length check.
  if (!aKey.isInt()) return true;
  JS::Value primitive = aObject->getSlot(kStringObjectSlotPrimitive);
  if (!primitive.IsString()) return true;
  JSString* str = primitive.ToString();
  uint32_t index = aKey.toInt();
  if (index >= str->Length()) return true;
  JSString* one = OneUnitStringAtForObject(aCx, str, index);
  if (!one) return false;
  if (!DefineDataElement(aCx, aObject, index, JS::StringValue(one), kIndexAttributes)) {
    return false;
  }
  *aResolved = true;
  return true;
}

bool StringMayResolve(PropertyKey aKey, JSObject*) { return aKey.isInt(); }

// Every index of the string, so that key lists show them before "length".
bool StringEnumerate(JSContext* aCx, NativeObject* aObject) {
  JS::Value primitive = aObject->getSlot(kStringObjectSlotPrimitive);
  if (!primitive.IsString()) return true;
  uint32_t length = primitive.ToString()->Length();
  Rooted<JS::Value> object(aCx->runtime(), RootKind::Value, JS::ObjectValue(aObject));
  for (uint32_t i = 0; i < length; ++i) {
    // Read again from the root on each pass, because StringResolve can allocate and so run a
    // collection.
    NativeObject* current = object.get().ToObjectOrNull()->asNative();
    // An index that is already defined as a dense element is kept and not defined twice.
    if (i < current->getDenseInitializedLength() && !IsHole(current->getDenseElement(i))) continue;
    bool resolved = false;
    if (!StringResolve(aCx, current, PropertyKey::Int(i), &resolved)) return false;
  }
  return true;
}

}  // namespace

const JSClassOps kStringObjectClassOps = {.resolve = StringResolve,
                                          .mayResolve = StringMayResolve,
                                          .call = nullptr,
                                          .trace = nullptr,
                                          .weakmapKeyDelegate = nullptr,
                                          .finalize = nullptr,
                                          .enumerate = StringEnumerate};

JSString* OneUnitStringAtForObject(JSContext* aCx, JSString* aString, uint32_t aIndex) {
  JSString* s = aString;
  if (s->IsRope()) {
    JSString* left = s->LeftChild();
    if (aIndex < left->Length()) {
      s = left;
    } else {
      // The index becomes relative to the right child: in "ab" + "cde", index 3 is unit 1 of
      // "cde".
      aIndex -= left->Length();
      s = s->RightChild();
    }
    if (s->IsRope()) {
      s = FlattenString(aCx, s);
      if (!s) return nullptr;
    }
  }
  char16_t unit = s->CharAt(aIndex);
  if (unit < 256) {
    Latin1Char narrow = Latin1Char(unit);
    return LookupStaticString(aCx, &narrow, 1);
  }
  char16_t* chars;
  JSString* one = NewInlineString<char16_t>(aCx, 1, &chars, InitialHeap::Default);
  if (!one) return nullptr;
  chars[0] = unit;
  return one;
}

bool StringObjectInit(JSContext* aCx, NativeObject* aObject, JSString* aString) {
  PropertyKey lengthKey =
      PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::length]);
  JS::Value length = JS::Int32Value(int32_t(aString->Length()));
  // Both slots are written before the property work, which returns early when "length" already
  // exists.
  aObject->setSlot(kStringObjectSlotPrimitive, JS::StringValue(aString));
  aObject->setSlot(kStringObjectSlotLength, length);
  bool found = false;
  if (!HasOwnProperty(aCx, aObject, lengthKey, &found)) return false;
  if (found) return true;
  return DefineDataPropertyById(aCx, aObject, lengthKey, length, AttrReadOnly | AttrPermanent);
}

}  // namespace js
