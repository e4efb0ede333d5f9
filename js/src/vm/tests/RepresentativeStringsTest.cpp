/*
 * Checks that FillWithRepresentativeStrings gives an array the same eleven string representations
 * four times over, alternating two-byte and Latin-1 text. RepOf reduces a string to a single
 * representation and Text reads its characters without flattening it, so a rope is still a rope
 * while it is examined. The array is rooted before the fill, and a collection runs before anything
 * is compared.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/RepresentativeStrings.h"
#include "js/src/vm/tests/EngineFixture.h"
#include "js/src/vm/tests/StringObjectsSupport.h"

namespace js {
namespace {

class RepresentativeStrings : public EngineFixture {};

enum class Rep { HeapAtom, InlineAtom, Heap, Thin, Fat, Rope, Dependent, Extensible, External };

// The order of the tests matters: atoms are split off before the plain inline checks, and fat
// inline is asked before inline, so Thin means inline but not fat.
Rep RepOf(const JSString* aString) {
  if (aString->IsRope()) return Rep::Rope;
  if (aString->IsAtom()) return aString->IsInline() ? Rep::InlineAtom : Rep::HeapAtom;
  if (aString->IsDependent()) return Rep::Dependent;
  if (aString->IsExtensible()) return Rep::Extensible;
  if (aString->IsExternal()) return Rep::External;
  if (aString->IsFatInline()) return Rep::Fat;
  return aString->IsInline() ? Rep::Thin : Rep::Heap;
}

std::u16string Text(const JSString* aString) {
  std::u16string out;
  std::vector<const JSString*> stack{aString};
  while (!stack.empty()) {
    const JSString* s = stack.back();
    stack.pop_back();
    if (s->IsRope()) {
      // The right child is pushed first so that the left one is popped, and read, first.
      stack.push_back(s->RightChild());
      stack.push_back(s->LeftChild());
      continue;
    }
    for (size_t i = 0; i < s->Length(); ++i) out.push_back(s->CharAt(i));
  }
  return out;
}

TEST_F(RepresentativeStrings, EveryFillMakesEachRepresentation) {
  Rooted<JS::Value> array(cx()->runtime(), RootKind::Value);
  NativeObject* made = NewArrayObject(cx(), nullptr, 0);
  ASSERT_NE(made, nullptr);
  array.set(JS::ObjectValue(made));
  ASSERT_TRUE(FillWithRepresentativeStrings(cx(), made)) << TakePendingReport(cx());
  test::CollectAll(cx());  // every string is held by the array
  // Read back through the root, not through the raw pointer taken before the collection.
  NativeObject* strings = array.get().ToObjectOrNull()->asNative();
  ASSERT_EQ(ArrayLength(strings), 44u);

  // The length is explicit because the literal contains NULs, where construction from a bare
  // pointer would stop. Dropping the two units above 255 leaves 33 characters for latin1.
  const std::u16string twoByte(u"\u1234abc\0def\u5678ghijklmasdfa\0xyz0123456789", 35);
  std::u16string latin1;
  for (char16_t c : twoByte) {
    if (c < 256) latin1.push_back(c);
  }
  for (size_t fill = 0; fill < 4; ++fill) {
    const bool wide = fill % 2 == 0;
    const std::u16string& text = wide ? twoByte : latin1;
    struct Entry {
      Rep rep;
      std::u16string chars;
    };
    const Entry entries[] = {
        {Rep::HeapAtom, text},
        {Rep::InlineAtom, text.substr(0, 2)},
        {Rep::InlineAtom, text.substr(0, wide ? 10 : 20)},
        {Rep::Heap, text},
        {Rep::Thin, text.substr(0, 3)},
        {Rep::Fat, text.substr(0, wide ? 12 : 24)},
        {Rep::Rope, text + text.substr(0, 2)},
        {Rep::Dependent, text.substr(0, text.size() - 2)},
        {Rep::Extensible, text + text.substr(0, 2)},
        {Rep::External, text},
        {Rep::External, text.substr(0, 2)},
    };
    for (size_t i = 0; i < 11; ++i) {
      // Each fill takes eleven consecutive elements: entry 3 of fill 2 is element 25.
      const JS::Value& v = strings->getDenseElement(uint32_t(fill * 11 + i));
      ASSERT_TRUE(v.IsString()) << fill << " " << i;
      EXPECT_EQ(RepOf(v.ToString()), entries[i].rep) << fill << " " << i;
      EXPECT_EQ(Text(v.ToString()), entries[i].chars) << fill << " " << i;
      if (!v.ToString()->IsRope()) {
        EXPECT_EQ(v.ToString()->HasLatin1Chars(), !wide) << fill << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace js
