// Shared set-up of the buffer tests: a heap with the object model, a view class of the tests'
// own (4-byte elements, the seven slots of views on resizable buffers), and native calls.
#ifndef JS_SRC_VM_TESTS_ARRAYBUFFERTESTSUPPORT_H_
#define JS_SRC_VM_TESTS_ARRAYBUFFERTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {

inline void TraceTestView(Tracer* aTrc, JSObject* aObject) {
  ArrayBufferViewObject::Trace(aTrc, aObject);
}
inline constexpr JSClassOps kTestViewOps = {.resolve = nullptr,
                                            .mayResolve = nullptr,
                                            .call = nullptr,
                                            .trace = TraceTestView,
                                            .weakmapKeyDelegate = nullptr,
                                            .finalize = nullptr};
// Element type 4 (4-byte elements) with the resizable slots; a byte view without them; and a
// 2-byte view with the resizable slots.
inline const JSClass kInt32ViewClass = {"TestInt32View", ClassReservedSlots(7), &kTestViewOps};
inline const JSClass kByteViewClass = {"TestByteView", ClassReservedSlots(4), &kTestViewOps};
inline const JSClass kUint16ViewClass = {"TestUint16View", ClassReservedSlots(7), &kTestViewOps};

using Native = bool (*)(JSContext*, unsigned, JS::Value*);

class BufferTest : public testing::Test {
 protected:
  BufferTest() {
    RegisterArrayBufferViewClass(&kInt32ViewClass, 4);
    RegisterArrayBufferViewClass(&kByteViewClass, 1);
    RegisterArrayBufferViewClass(&kUint16ViewClass, 3);
  }
  ~BufferTest() override { DestroyViewTable(cx()); }

  JSContext* cx() { return mHeap.cx(); }

  ArrayBufferViewObject* newView(const JSClass* aClass = &kInt32ViewClass, uint32_t aFixed = 8) {
    NativeObject* object =
        NativeObject::Create(cx(), aClass, nullptr, NativeObject::AllocKindForSlots(aFixed));
    EXPECT_NE(object, nullptr);
    return static_cast<ArrayBufferViewObject*>(object);
  }
  ArrayBufferViewObject* viewOn(ArrayBufferObject* aBuffer, uint64_t aOffset, uint64_t aLength,
                                bool aAutoLength = false,
                                const JSClass* aClass = &kInt32ViewClass) {
    ArrayBufferViewObject* view = newView(aClass);
    size_t elementSize = view->elementSize();
    bool ok = aBuffer->isResizable()
                  ? view->initResizable(cx(), aBuffer, aOffset, aLength, uint32_t(elementSize),
                                        aAutoLength)
                  : view->init(cx(), aBuffer, aOffset, aLength, uint32_t(elementSize));
    EXPECT_TRUE(ok);
    return view;
  }

  // Calls a native: this (or construct), the arguments, new.target; *aResult the result.
  bool call(Native aNative, const JS::Value& aThis, std::initializer_list<JS::Value> aArgs,
            JS::Value* aResult, bool aConstruct = false) {
    std::vector<JS::Value> vp;
    vp.push_back(JS::UndefinedValue());
    vp.push_back(aConstruct ? IsConstructingValue() : aThis);
    for (const JS::Value& arg : aArgs) vp.push_back(arg);
    vp.push_back(JS::UndefinedValue());
    bool ok = aNative(cx(), unsigned(aArgs.size()), vp.data());
    *aResult = vp[0];
    return ok;
  }
  // The error number a failing native call reported.
  uint32_t failure(Native aNative, const JS::Value& aThis, std::initializer_list<JS::Value> aArgs,
                   bool aConstruct = false) {
    JS::Value result;
    EXPECT_FALSE(call(aNative, aThis, aArgs, &result, aConstruct));
    return mHeap.takeErrorNumber();
  }
  ArrayBufferObject* resultBuffer(const JS::Value& aValue) {
    EXPECT_TRUE(aValue.IsObject());
    JSObject* object = aValue.ToObjectOrNull();
    EXPECT_TRUE(IsArrayBuffer(object));
    return static_cast<ArrayBufferObject*>(object->asNative());
  }
  size_t zoneMalloc() { return mHeap.zone()->mallocHeapSize.load(); }

  ObjectTestHeap mHeap;
};

inline JS::Value DoubleValue(double aValue) {
  uint64_t bits;
  memcpy(&bits, &aValue, sizeof bits);
  return JS::Value::FromRawBits(bits);
}

}  // namespace js::test

#endif  // JS_SRC_VM_TESTS_ARRAYBUFFERTESTSUPPORT_H_
