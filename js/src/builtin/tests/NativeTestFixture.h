// Calls natives directly with a this value and arguments over the properties tests' heap.
#ifndef JS_SRC_BUILTIN_TESTS_NATIVETESTFIXTURE_H_
#define JS_SRC_BUILTIN_TESTS_NATIVETESTFIXTURE_H_

#include <math.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/PropertiesFixture.h"

namespace js::test {

using Native = bool (*)(JSContext*, unsigned, JS::Value*);

class NativeTest : public PropertiesTest {
 protected:
  // The test heap does not sweep: free what BigInts and the natives' result strings own.
  ~NativeTest() override {
    FinalizeAllBigInts(heap.rt());
    for (JSString* s : mResults) FinalizeString(s);
  }

  struct Outcome {
    bool ok;
    JS::Value value;
    std::string message;
  };
  // The result, or the pending error's message.
  Outcome call(Native aNative, const JS::Value& aThis, std::vector<JS::Value> aArgs,
               JSObject* aNewTarget = nullptr) {
    std::vector<JS::Value> values{JS::ObjectValue(callee),
                                  aNewTarget ? IsConstructingValue() : aThis};
    values.insert(values.end(), aArgs.begin(), aArgs.end());
    if (aNewTarget) values.push_back(JS::ObjectValue(aNewTarget));
    bool ok = aNative(cx(), unsigned(aArgs.size()), values.data());
    Outcome out{ok, values[0], ""};
    if (ok && out.value.IsString() && !out.value.ToString()->IsAtom() &&
        !out.value.ToString()->IsInline()) {
      mResults.push_back(out.value.ToString());
    }
    if (!out.ok) out.message = TakeMessage(cx());
    return out;
  }
  // A string result as text, "!message" after an error.
  std::string text(const Outcome& aOutcome) {
    if (!aOutcome.ok) return "!" + aOutcome.message;
    if (!aOutcome.value.IsString()) return "<not a string>";
    std::string out;
    JSString* s = aOutcome.value.ToString();
    for (uint32_t i = 0; i < s->Length(); ++i) out += char(s->CharAt(i));
    return out;
  }
  JS::Value num(double aValue) { return NumberValue(aValue); }
  // Same Number, telling -0 from +0 and any NaN equal to NaN.
  static void expectSameNumber(const JS::Value& aValue, double aExpected) {
    ASSERT_TRUE(aValue.IsNumber());
    double got = aValue.ToNumber();
    if (aExpected != aExpected) {
      EXPECT_NE(got, got);
      return;
    }
    EXPECT_EQ(got, aExpected);
    EXPECT_EQ(signbit(got), signbit(aExpected)) << "sign of zero";
  }

  NativeObject* callee = heap.newPlain();

 private:
  std::vector<JSString*> mResults;
};

}  // namespace js::test

#endif  // JS_SRC_BUILTIN_TESTS_NATIVETESTFIXTURE_H_
