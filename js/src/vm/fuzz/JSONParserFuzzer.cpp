// Feeds arbitrary bytes to the JSON parser's handlers. The first byte picks the width: even
// bytes take the rest as Latin-1 text, odd bytes as 16-bit text (little-endian pairs). The value
// handler, the syntax check and, for Latin-1 text, the event parser must all agree on whether the
// text is JSON; a failed value parse must leave a SyntaxError, never a stop.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "js/src/vm/ErrorObject.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSONParser.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/fuzz/FuzzEngine.h"

namespace {

// Accepts every event and checks that the parse never reports past an error.
class CheckingSink final : public JS::JSONEventSink {
 public:
  bool errored = false;
  bool onObjectStart() override { return alive(); }
  bool onPropertyName(const char16_t*, size_t) override { return alive(); }
  bool onPropertyName(const JS::Latin1Char*, size_t) override { return alive(); }
  bool onObjectEnd() override { return alive(); }
  bool onArrayStart() override { return alive(); }
  bool onArrayEnd() override { return alive(); }
  bool onString(const char16_t*, size_t) override { return alive(); }
  bool onString(const JS::Latin1Char*, size_t) override { return alive(); }
  bool onNumber(double) override { return alive(); }
  bool onBoolean(bool) override { return alive(); }
  bool onNull() override { return alive(); }
  void onError(const char*, uint32_t aLine, uint32_t aColumn) override {
    HLV_RELEASE_ASSERT(!errored && aLine >= 1 && aColumn >= 1, "a second or bad error report");
    errored = true;
  }

 private:
  bool alive() {
    HLV_RELEASE_ASSERT(!errored, "an event after the error");
    return true;
  }
};

void CheckSyntaxError(JSContext* aCx) {
  HLV_RELEASE_ASSERT(aCx->IsExceptionPending());
  if (aCx->isThrowingOutOfMemory()) {
    aCx->ClearExceptionIfThrowing();
    return;
  }
  JS::Value exception;
  HLV_RELEASE_ASSERT(aCx->GetPendingException(&exception) && exception.IsObject());
  HLV_RELEASE_ASSERT(
      exception.ToObjectOrNull()->getClass() == &js::ErrorObjectClasses[19 - js::kProtoKeyError],
      "the JSON parser failed with an error other than SyntaxError");
  aCx->ClearExceptionIfThrowing();
}

template <typename CharT>
void Check(JSContext* aCx, const CharT* aChars, size_t aLength) {
  bool valid = JS::IsValidJSONText(aChars, uint32_t(aLength));
  JS::Value value;
  bool parsed = js::ParseJSONValue(aCx, aChars, aLength, js::JSONParseMode::Standard, &value);
  if (!parsed) CheckSyntaxError(aCx);
  HLV_RELEASE_ASSERT(parsed == valid, "the value parse and the syntax check disagree");
  JS::Value attempt;
  HLV_RELEASE_ASSERT(
      js::ParseJSONValue(aCx, aChars, aLength, js::JSONParseMode::EvalAttempt, &attempt));
  HLV_RELEASE_ASSERT(!aCx->IsExceptionPending(), "the eval attempt reported an error");
  if constexpr (sizeof(CharT) == 1) {
    CheckingSink sink;
    bool events = JS::ParseJSONWithEventSink(aChars, uint32_t(aLength), &sink);
    HLV_RELEASE_ASSERT(events == valid && sink.errored == !valid,
                       "the event parse and the syntax check disagree");
  }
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
  const uint8_t* text = aData + 1;
  size_t length = aSize - 1;
  if (aData[0] & 1) {
    std::vector<char16_t> chars(length / 2 + 1);
    for (size_t i = 0; i < length / 2; ++i) {
      chars[i] = char16_t(text[2 * i] | (text[2 * i + 1] << 8));
    }
    Check(cx, chars.data(), length / 2);
  } else {
    std::vector<JS::Latin1Char> chars(text, text + length);
    chars.push_back(0);
    Check(cx, chars.data(), length);
  }
  return 0;
}
