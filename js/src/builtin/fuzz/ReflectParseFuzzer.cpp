// Feeds arbitrary text to Reflect.parse. The first byte picks the goal (even: script, odd:
// module); the rest is Latin-1 source text. A parse gives a tree JSON.stringify accepts; a
// failure leaves a SyntaxError, or an InternalError for input nested too deep, never a stop.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "js/src/builtin/JSON.h"
#include "js/src/builtin/ObjectOperations.h"
#include "js/src/builtin/ReflectParse.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/fuzz/FuzzEngine.h"

namespace {

constexpr unsigned kInternalError = 1;
constexpr unsigned kSyntaxError = 7;
constexpr unsigned kTypeError = 8;

void CheckFailure(JSContext* aCx) {
  HLV_RELEASE_ASSERT(aCx->IsExceptionPending(), "Reflect.parse failed without an exception");
  if (aCx->isThrowingOutOfMemory()) {
    aCx->ClearExceptionIfThrowing();
    return;
  }
  JS::Value exception;
  HLV_RELEASE_ASSERT(aCx->GetPendingException(&exception) && exception.IsObject());
  const auto* clasp = exception.ToObjectOrNull()->getClass();
  HLV_RELEASE_ASSERT(clasp == &js::ErrorObjectClasses[kSyntaxError] ||
                         clasp == &js::ErrorObjectClasses[kInternalError],
                     "Reflect.parse failed with an error other than SyntaxError");
  aCx->ClearExceptionIfThrowing();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static JSContext* cx = [] {
    JSContext* started = js::fuzz::StartedEngineContext(1024 * 1024);
    static js::Realm* sRealm = js::NewRealmWithGlobal(started);
    HLV_RELEASE_ASSERT(sRealm);
    // Registered after the engine's own shut-down, so it runs before it.
    atexit([] { js::DestroyRealm(js::fuzz::StartedContextSlot(), sRealm); });
    return started;
  }();
  if (aSize == 0) return 0;
  bool module = aData[0] & 1;
  js::RootedValueVector values(cx);
  JSString* text = js::NewStringCopyLatin1(cx, aData + 1, aSize - 1);
  HLV_RELEASE_ASSERT(text && values.append(JS::UndefinedValue()) &&
                     values.append(JS::UndefinedValue()) && values.append(JS::StringValue(text)));
  js::NativeObject* options = js::NewPlainObjectInRealm(cx);
  JSAtom* target = module ? js::Atomize(cx, "module", 6) : js::Atomize(cx, "script", 6);
  JSAtom* key = js::Atomize(cx, "target", 6);
  HLV_RELEASE_ASSERT(options && target && key && values.append(JS::ObjectValue(options)));
  HLV_RELEASE_ASSERT(js::DefineDataPropertyById(cx, options, js::PropertyKey::NonIntAtom(key),
                                                JS::StringValue(target), js::AttrEnumerate));
  if (!js::ReflectParse(cx, 2, &values[0])) {
    CheckFailure(cx);
    return 0;
  }
  // JSON.stringify(tree): the native's own vector is callee, this, then the argument.
  JS::Value tree = values[0];
  values[0] = JS::UndefinedValue();
  values[2] = tree;
  // A BigInt literal's value is the one thing it refuses, with a TypeError.
  if (!js::JsonStringifyNative(cx, 1, &values[0]) && !cx->isThrowingOutOfMemory()) {
    JS::Value exception;
    HLV_RELEASE_ASSERT(cx->GetPendingException(&exception) && exception.IsObject() &&
                           exception.ToObjectOrNull()->getClass() ==
                               &js::ErrorObjectClasses[kTypeError],
                       "JSON.stringify refused a syntax tree");
  }
  cx->ClearExceptionIfThrowing();
  return 0;
}
