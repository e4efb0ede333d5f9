// Reads arbitrary bytes as a structured-clone stream of another process or of storage. The first
// byte picks the scope the reader allows (DifferentProcess or DifferentProcessForIndexedDB) and
// whether embedder callbacks are given; the rest is the stream, cut into segments where the
// second byte says. Every input must end with a value or an exception, never a stop, and nothing
// taken from the stream may leak.
#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/StructuredClone.h"
#include "js/src/vm/fuzz/FuzzEngine.h"

namespace js::fuzz {

namespace {

// An embedder record: a pair and that many bytes (at most 64), read into a plain object.
JSObject* ReadRecord(JSContext* aCx, JSStructuredCloneReader* aReader, const JS::CloneDataPolicy&,
                     uint32_t, uint32_t aData, void*) {
  uint32_t tag, length;
  if (!StructuredCloneReadUint32Pair(aReader, &tag, &length)) return nullptr;
  uint8_t bytes[64];
  if (!StructuredCloneReadBytes(aReader, bytes, length % 64)) return nullptr;
  if (aData & 1) {
    JS::Value array;
    if (!JS::StructuredCloneReadTypedArray(aReader, &array)) return nullptr;
  }
  return NewPlainObjectInRealm(aCx);
}

bool ReadTransfer(JSContext*, JSStructuredCloneReader*, const JS::CloneDataPolicy&, uint32_t, void*,
                  uint64_t, void*, JSObject**) {
  return false;
}

const JS::StructuredCloneCallbacks kCallbacks = {ReadRecord, nullptr, nullptr, ReadTransfer,
                                                 nullptr,    nullptr, nullptr, nullptr};

}  // namespace

void ReadCloneBytes(JSContext* aCx, const uint8_t* aData, size_t aSize) {
  if (aSize < 2) return;
  uint8_t mode = aData[0];
  size_t cut = size_t(aData[1]) * 8;
  aData += 2;
  aSize -= 2;
  JS::StructuredCloneScope scope = (mode & 1)
                                       ? JS::StructuredCloneScope::DifferentProcess
                                       : JS::StructuredCloneScope::DifferentProcessForIndexedDB;
  JSStructuredCloneData data(scope);
  // The data is the reader's own copy, as a process would receive it: addresses in its transfer
  // map belong to no one here. The first segment may end early so that records cross a segment
  // boundary.
  size_t first = cut < aSize ? cut : aSize;
  if (!data.AppendBytes(aData, first)) return;
  if (first < aSize && !data.AppendBytes(aData + first, aSize - first)) return;
  data.setCallbacks((mode & 2) ? &kCallbacks : nullptr, nullptr,
                    TransferablePolicy::IgnoresTransferables);
  JS::Value result;
  (void)JS::ReadStructuredClone(aCx, data, mode >> 4, scope, &result, JS::CloneDataPolicy(),
                                data.callbacks(), nullptr);
  aCx->ClearExceptionIfThrowing();
}

}  // namespace js::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  JSContext* cx = js::fuzz::StartedEngineContext(256 * 1024);
  js::Realm* realm = js::NewRealmWithGlobal(cx);
  if (!realm) {
    cx->ClearExceptionIfThrowing();
    return 0;
  }
  js::fuzz::ReadCloneBytes(cx, aData, aSize);
  js::DestroyRealm(cx, realm);
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
  return 0;
}
