// A context of its own thread with a heap and the object model: atoms and symbols are tenured
// cells of the atoms zone, error objects keep their report, and the collector traces native
// objects. Helpers make keys, plain objects and arrays.
#ifndef JS_SRC_VM_TESTS_OBJECTTESTHEAP_H_
#define JS_SRC_VM_TESTS_OBJECTTESTHEAP_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/PropertyKey.h"

namespace js::test {

class ObjectTestHeap {
 public:
  ObjectTestHeap();
  ~ObjectTestHeap();
  JSContext* cx() const { return mCx; }
  JSRuntime* rt() const;
  gc::ZoneHeap* zone() const;

  JSAtom* atom(const char* aText);
  PropertyKey key(const char* aText) { return PropertyKey::FromAtom(atom(aText)); }
  // A symbol of any code (-3: a private name).
  PropertyKey symbolKey(int32_t aCode, const char* aDescription);
  NativeObject* newPlain(JSObject* aProto = nullptr, gc::AllocKind aKind = gc::AllocKind::Object4);
  NativeObject* newArray(uint32_t aLength = 0, JSObject* aProto = nullptr);
  // A data property with default attributes (asserting success).
  void put(NativeObject* aObject, const char* aName, const JS::Value& aValue);
  JS::Value get(NativeObject* aObject, PropertyKey aKey);
  // The number of the pending error report (0 without one); the exception is cleared.
  uint32_t takeErrorNumber();
  // A whole mark in one unlimited slice; the zones are left in the sweeping state.
  void markAll();
  void finishCollection();

 private:
  AutoEngineCellHooks mHooks;
  JSContext* mCx;
};

// A function object for getters and setters: calls record their this value and arguments and
// return the callee's fixed slot 0.
struct CallRecord {
  JS::Value thisValue;
  std::vector<JS::Value> args;
};
NativeObject* NewTestFunction(ObjectTestHeap& aHeap, const JS::Value& aResult,
                              std::vector<CallRecord>* aCalls);

// Records every edge as "<name>".
class EdgeRecorder : public CallbackTracer {
 public:
  explicit EdgeRecorder(JSRuntime* aRuntime) : CallbackTracer(aRuntime) {}
  void onChild(JS::GCCellPtr aThing, const char* aName) override;
  std::vector<std::string> names;
  std::vector<JS::GCCellPtr> things;
};

}  // namespace js::test

#endif  // JS_SRC_VM_TESTS_OBJECTTESTHEAP_H_
