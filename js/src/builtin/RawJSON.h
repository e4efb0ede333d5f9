// Raw JSON objects: a null-prototype object of class "RawJSON" whose one own data property
// "rawJSON" holds text that JSON.stringify writes unchanged.
#ifndef JS_SRC_BUILTIN_RAWJSON_H_
#define JS_SRC_BUILTIN_RAWJSON_H_

struct JSContext;
class JSObject;
class JSString;

namespace js {

struct JSClass;
extern const JSClass RawJSONObjectClass;

// A new raw JSON object holding aText (not frozen yet); null after reporting.
JSObject* NewRawJSONObject(JSContext* aCx, JSString* aText);
// The text of a raw JSON object.
JSString* RawJSONText(JSObject* aObject, JSContext* aCx);
bool IsRawJSONObject(const JSObject* aObject);

}  // namespace js

#endif  // JS_SRC_BUILTIN_RAWJSON_H_
