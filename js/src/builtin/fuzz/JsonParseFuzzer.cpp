// Feeds arbitrary bytes to JSON.parse. The first byte picks the width: even bytes parse the
// rest as Latin-1 text, odd bytes as 16-bit text (pairs of bytes, little-endian). A value that
// parses must stringify, parse again and stringify to the same text; a failure must be a
// SyntaxError (or the too-much-recursion error of a deep nesting), never a stop.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "js/src/builtin/JSON.h"
#include "js/src/gc/Heap.h"
#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"
#include "kelcom/build/NeighbourWiring.h"
#include "platform/hlvglue/Assertions.h"

namespace {

JSContext* StartEngine() {
  HLV_RELEASE_ASSERT(!JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No));
  HLV_RELEASE_ASSERT(js::SharedImmutableStringsCache::initSingleton());
  halvane::WireComponentManagerNeighbours();
  JSContext* cx = JS::CreateContext(0, nullptr);
  HLV_RELEASE_ASSERT(cx);
  cx->SetNativeStackQuota(1024 * 1024, 1024 * 1024, 1024 * 1024);
  HLV_RELEASE_ASSERT(js::gc::InitRuntimeHeap(cx->runtime()));
  HLV_RELEASE_ASSERT(JS::InitSelfHostedCode(cx, nullptr, 0, nullptr));
  HLV_RELEASE_ASSERT(js::NewRealmWithGlobal(cx));
  return cx;
}

// The JSON text of a value as a string; null when stringify failed.
JSString* Stringify(JSContext* aCx, JS::Value aValue) {
  js::StringBuilder sb(aCx);
  if (!js::JsonStringify(aCx, &aValue, nullptr, JS::UndefinedValue(), sb,
                         js::JsonStringifyMode::Normal)) {
    return nullptr;
  }
  return sb.FinishString();
}

void CheckFailureKind(JSContext* aCx) {
  JS::Value exception;
  HLV_RELEASE_ASSERT(aCx->IsExceptionPending());
  if (aCx->isThrowingOverRecursed() || aCx->isThrowingOutOfMemory()) {
    aCx->ClearExceptionIfThrowing();
    return;
  }
  HLV_RELEASE_ASSERT(aCx->GetPendingException(&exception) && exception.IsObject());
  const js::JSClass* clasp = exception.ToObjectOrNull()->getClass();
  bool syntax = clasp == &js::ErrorObjectClasses[19 - js::kProtoKeyError];
  bool internal = clasp == &js::ErrorObjectClasses[13 - js::kProtoKeyError];
  HLV_RELEASE_ASSERT(syntax || internal, "JSON.parse failed with an error other than SyntaxError");
  aCx->ClearExceptionIfThrowing();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static JSContext* cx = StartEngine();
  if (aSize == 0) return 0;
  bool wide = aData[0] & 1;
  const uint8_t* text = aData + 1;
  size_t length = aSize - 1;
  JS::Value value;
  bool ok;
  if (wide) {
    size_t count = length / 2;
    std::unique_ptr<char16_t[]> chars(new char16_t[count ? count : 1]);
    for (size_t i = 0; i < count; ++i) chars[i] = char16_t(text[2 * i] | (text[2 * i + 1] << 8));
    ok = js::JsonParseWithReviver(cx, chars.get(), count, JS::UndefinedValue(), &value);
  } else {
    std::unique_ptr<Latin1Char[]> chars(new Latin1Char[length ? length : 1]);
    memcpy(chars.get(), text, length);
    ok = js::JsonParseWithReviver(cx, chars.get(), length, JS::UndefinedValue(), &value);
  }
  if (!ok) {
    CheckFailureKind(cx);
    return 0;
  }
  JSString* first = Stringify(cx, value);
  if (!first) {
    // Only a nesting too deep for the stack may refuse to stringify.
    CheckFailureKind(cx);
    return 0;
  }
  JSString* flat = js::FlattenString(cx, first);
  HLV_RELEASE_ASSERT(flat);
  JS::Value again;
  bool reparsed = flat->HasLatin1Chars()
                      ? js::JsonParseWithReviver(cx, flat->Latin1Chars(), flat->Length(),
                                                 JS::UndefinedValue(), &again)
                      : js::JsonParseWithReviver(cx, flat->TwoByteChars(), flat->Length(),
                                                 JS::UndefinedValue(), &again);
  HLV_RELEASE_ASSERT(reparsed, "stringify's text does not parse");
  JSString* second = Stringify(cx, again);
  HLV_RELEASE_ASSERT(second && js::EqualStrings(first, second), "re-parsed value differs");
  return 0;
}
