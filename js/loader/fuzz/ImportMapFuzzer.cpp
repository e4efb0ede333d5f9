// The import-map parser over arbitrary text with an arbitrary base URL. The input is the base
// URL's text, a line feed and the map's UTF-8 text; a base that does not parse falls back to a
// fixed one. A parse either gives a map with nothing pending or fails with a pending exception;
// nothing may stop the process.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "js/loader/ImportMap.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/fuzz/FuzzEngine.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/base/URICreation.h"

namespace {

JSContext* StartEngine() {
  JSContext* cx = js::fuzz::StartedEngineContext(1024 * 1024);
  // The URL parser makes its URLs through the component manager, on the main thread.
  halvane::MarkCurrentThreadAsMain();
  HLV_RELEASE_ASSERT(BQ_SUCCEEDED(bqComponentManager::InitGlobal()));
  static js::Realm* sRealm = js::NewRealmWithGlobal(cx);
  HLV_RELEASE_ASSERT(sRealm);
  // Registered after the engine's own shut-down, so it runs before it.
  atexit([] { js::DestroyRealm(js::fuzz::StartedContextSlot(), sRealm); });
  return cx;
}

class CountingReporter final : public JS::loader::ImportMapWarningReporter {
 public:
  void ReportWarning(const char* aMessageName, const bqTArray<bqString>&) override {
    HLV_RELEASE_ASSERT(aMessageName && strncmp(aMessageName, "ImportMap", 9) == 0);
    ++mCount;
  }

 private:
  size_t mCount = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static JSContext* sCx = StartEngine();
  const char* bytes = reinterpret_cast<const char*>(aData);
  const char* newline = static_cast<const char*>(memchr(bytes, '\n', aSize));
  size_t baseLength = newline ? size_t(newline - bytes) : 0;
  size_t textStart = newline ? baseLength + 1 : 0;

  bqCString baseText;
  baseText.AssignChars(baseLength ? bytes : "", baseLength);
  bqCOMPtr<bqIURI> base;
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(base), baseText)) || !base) {
    HLV_RELEASE_ASSERT(BQ_SUCCEEDED(
        BQ_NewURI(getter_AddRefs(base), bqDependentCString("https://fuzz.test/dir/page.html"))));
  }
  bqString text;
  AssignUtf8AsUtf16(text, std::span<const char>(aSize ? bytes + textStart : "", aSize - textStart));

  CountingReporter reporter;
  std::unique_ptr<JS::loader::ImportMap> map = JS::loader::ImportMap::ParseFromText(
      sCx, text.BeginReading(), text.Length(), base, &reporter);
  HLV_RELEASE_ASSERT(bool(map) != JS::IsExceptionPending(sCx));
  JS::ClearPendingException(sCx);
  return 0;
}
