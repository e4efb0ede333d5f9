// The fixture of the conversion, creation and enumeration tests: a test heap whose global object
// answers every standard prototype with one plain object, plus helpers for values, functions,
// keys and the text of pending errors.
#ifndef JS_SRC_VM_TESTS_PROPERTIESFIXTURE_H_
#define JS_SRC_VM_TESTS_PROPERTIESFIXTURE_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "js/src/vm/Conversions.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {

std::string AtomText(JSAtom* aAtom);
// "#n" for integer keys, the text of names, "@desc" for symbols.
std::string KeyText(PropertyKey aKey);
// The message of the pending error; the exception is cleared.
std::string TakeMessage(JSContext* aCx);

class PropertiesTest : public testing::Test {
 protected:
  PropertiesTest();
  ~PropertiesTest() override;

  JSContext* cx() { return heap.cx(); }
  JS::Value str(const char* aText) { return JS::StringValue(heap.atom(aText)); }
  JS::Value fn(const JS::Value& aResult, std::vector<CallRecord>* aCalls = nullptr) {
    return JS::ObjectValue(NewTestFunction(heap, aResult, aCalls));
  }
  // A function that throws aThrown.
  JS::Value thrower(const JS::Value& aThrown);
  void putKey(NativeObject* aObject, PropertyKey aKey, const JS::Value& aValue);
  PropertyKey toPrimitiveKey();
  JSObject* objectProto() const { return sObjectProto; }

  ObjectTestHeap heap;
  static inline NativeObject* sObjectProto = nullptr;

 private:
  GlobalObjectHooks mGlobal;
  std::optional<halvane::AutoSeamOverride<GlobalObjectHooks>> mOverride;
};

}  // namespace js::test

#endif  // JS_SRC_VM_TESTS_PROPERTIESFIXTURE_H_
