/*
 * Makes and reads the objects that carry raw JSON text, recognising them by class and keeping the
 * text in an ordinary property.
 */
#include "js/src/builtin/RawJSON.h"

#include "js/src/vm/CommonNames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Shape.h"

namespace js {

const JSClass RawJSONObjectClass = {"RawJSON", 0, nullptr};

// Compares class pointers only, so it cannot fail or run script.
bool IsRawJSONObject(const JSObject* aObject) { return aObject->getClass() == &RawJSONObjectClass; }

JSObject* NewRawJSONObject(JSContext* aCx, JSString* aText) {
  NativeObject* object = NativeObject::Create(aCx, &RawJSONObjectClass, nullptr,
                                              NativeObject::AllocKindForSlots(1));
  if (!object) return nullptr;
  PropertyKey key = PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::rawJSON]);
  if (!DefineDataPropertyById(aCx, object, key, JS::StringValue(aText), AttrEnumerate)) {
    return nullptr;
  }
  return object;
}

JSString* RawJSONText(JSObject* aObject, JSContext* aCx) {
  JS::Value text;
  PropertyKey key = PropertyKey::NonIntAtom(aCx->runtime()->commonNames[cn::rawJSON]);
  bool found = NativeGetPropertyNoGC(aObject->asNative(), key, &text);
  // A missing or non-string property gives the runtime's common empty name, so the search result
  // is never passed on unchecked.
  return found && text.IsString() ? text.ToString() : aCx->runtime()->commonNames[cn::empty];
}

}  // namespace js
