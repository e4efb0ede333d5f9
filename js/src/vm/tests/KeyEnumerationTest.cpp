/*
 * Checks which property keys an object yields, in what order, and how for-in iterators behave
 * while objects change. The tests build objects on the fixture's heap, then either collect keys in
 * one call or step an iterator, and compare the resulting texts with literal lists. Collected
 * integer keys read as "#1", names as they are, and symbols with a leading "@". An iterator stays
 * active from the call that gets it until CloseForInIterator, and the reuse tests depend on that
 * state, so the place of each close matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "js/src/vm/JSContext.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/tests/PropertiesFixture.h"

namespace js {
namespace {

using test::AtomText;
using test::KeyText;

class KeyEnumerationTest : public test::PropertiesTest {
 protected:
  // The returned texts keep the order of the collected vector, so comparing them checks order as
  // well as membership. The key text also shows the representation: an integer key 3 reads "#3",
  // while an atom spelled with digits has no "#".
  std::vector<std::string> keys(JSObject* aObject, uint32_t aFlags = 0) {
    PropertyKeyVector out;
    EXPECT_TRUE(CollectPropertyKeys(cx(), aObject, aFlags, &out));
    std::vector<std::string> texts;
    for (PropertyKey key : out) texts.push_back(KeyText(key));
    return texts;
  }
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and
  // the calling test runs on. The value is 0 throughout, since only keys and attributes matter
  // here.
  void define(NativeObject* aObject, PropertyKey aKey, PropertyAttributes aAttrs = AttrEnumerate) {
    ASSERT_TRUE(DefineDataPropertyById(cx(), aObject, aKey, JS::Int32Value(0), aAttrs));
  }
  // The names a for-in iterator gives from its current position.
  std::vector<std::string> rest(JSObject* aIterator) {
    // Runs the iterator to its end, so names already taken by next() are missing from the result
    // and a second call would find nothing.
    std::vector<std::string> names;
    JSString* name;
    while (NextIteratorName(aIterator, &name))
      names.push_back(AtomText(static_cast<JSAtom*>(name)));
    return names;
  }
  std::string next(JSObject* aIterator) {
    JSString* name;
    if (!NextIteratorName(aIterator, &name)) return "<end>";
    return AtomText(static_cast<JSAtom*>(name));
  }
  // Deleting from the object and telling running iterators are two separate steps.
  // SuppressDeletedProperty comes after the delete has succeeded, so a name is looked for on an
  // object that no longer owns it.
  void remove(NativeObject* aObject, const char* aName) {
    ObjectOpResult result;
    ASSERT_TRUE(NativeDeleteProperty(cx(), aObject, heap.key(aName), &result));
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(SuppressDeletedProperty(cx(), aObject, heap.key(aName)));
  }
  using Names = std::vector<std::string>;
};

// Both groups are defined in descending order, so sorted integers (1, 2) can be told apart from
// names left in creation order (b, a).
TEST_F(KeyEnumerationTest, IntegerKeysFirstThenCreationOrder) {
  NativeObject* o = heap.newPlain();
  define(o, heap.key("b"));
  define(o, heap.key("a"));
  define(o, PropertyKey::Int(2));
  define(o, PropertyKey::Int(1));
  EXPECT_EQ(keys(o), (Names{"#1", "#2", "b", "a"}));
  // Names that spell indices beyond the integer keys still sort with them.
  define(o, heap.key("4294967294"));
  // Defined after 4294967294 but expected before it, so these names sort by numeric value. Both
  // exceed the int32 maximum of 2147483647, which is why they are atoms and print without "#".
  define(o, heap.key("3000000000"));
  define(o, PropertyKey::Int(3));
  EXPECT_EQ(keys(o), (Names{"#1", "#2", "#3", "3000000000", "4294967294", "b", "a"}));

  // Dense elements, then a sparse index, in index order.
  NativeObject* array = heap.newArray();
  ObjectOpResult result;
  for (uint32_t i : {0u, 1u, 100000u}) {
    ASSERT_TRUE(NativeSetProperty(cx(), array, PropertyKey::Int(i), JS::Int32Value(1),
                                  JS::ObjectValue(array), &result));
  }
  // Added after 100000 yet expected before it, so the sparse indices must be sorted, not just
  // appended to the dense ones.
  define(array, PropertyKey::Int(50000));
  EXPECT_EQ(keys(array), (Names{"#0", "#1", "#50000", "#100000"}));

  // Holes are skipped.
  NativeObject* holes = heap.newArray();
  for (uint32_t i : {0u, 2u}) {
    ASSERT_TRUE(NativeSetProperty(cx(), holes, PropertyKey::Int(i), JS::Int32Value(1),
                                  JS::ObjectValue(holes), &result));
  }
  EXPECT_EQ(keys(holes), (Names{"#0", "#2"}));
}

TEST_F(KeyEnumerationTest, FlagsChooseTheKeys) {
  NativeObject* o = heap.newPlain();
  define(o, heap.key("visible"));
  define(o, heap.key("hidden"), 0);
  PropertyKey symbol = heap.symbolKey(-1, "sym");
  PropertyKey hiddenSymbol = heap.symbolKey(-1, "hsym");
  PropertyKey privateName = heap.symbolKey(-3, "#priv");
  define(o, symbol);
  define(o, hiddenSymbol, 0);
  define(o, privateName);
  struct Row {
    uint32_t flags;
    Names expected;
  };
  // Strings come before symbols in each mixed row. Hidden keys need kCollectHidden whichever kind
  // they are, and the private name appears only with kCollectPrivateSymbols, so even the last row,
  // with hidden keys and symbols both on, leaves it out.
  const Row rows[] = {
      {0, {"visible"}},
      {kCollectHidden, {"visible", "hidden"}},
      {kCollectSymbols, {"visible", "@sym"}},
      {kCollectSymbols | kCollectPrivateSymbols, {"visible", "@sym", "@#priv"}},
      {kCollectSymbols | kCollectSymbolsOnly, {"@sym"}},
      {kCollectSymbols | kCollectSymbolsOnly | kCollectHidden, {"@sym", "@hsym"}},
      {kCollectHidden | kCollectSymbols | kCollectOwnOnly, {"visible", "hidden", "@sym", "@hsym"}},
  };
  for (const Row& row : rows) EXPECT_EQ(keys(o, row.flags), row.expected) << row.flags;
}

TEST_F(KeyEnumerationTest, PrototypeKeysFollowOnceEach) {
  NativeObject* proto = heap.newPlain();
  define(proto, heap.key("a"));
  define(proto, heap.key("c"));
  define(proto, heap.key("h"), 0);
  NativeObject* o = heap.newPlain(proto);
  define(o, heap.key("b"));
  define(o, heap.key("a"));
  // A hidden own property hides the prototype's enumerable one of the same name.
  define(o, heap.key("c"), 0);
  // The prototype adds nothing: "a" was already given, "c" is shadowed by the hidden own property,
  // and "h" is not enumerable. Own-only collection therefore gives the same list.
  EXPECT_EQ(keys(o), (Names{"b", "a"}));
  EXPECT_EQ(keys(o, kCollectOwnOnly), (Names{"b", "a"}));
  // Without own properties in the way, the prototype's "a" and "c" appear after the own "z", while
  // "h" stays out.
  NativeObject* plain = heap.newPlain(proto);
  define(plain, heap.key("z"));
  EXPECT_EQ(keys(plain), (Names{"z", "a", "c"}));
}

TEST_F(KeyEnumerationTest, MergeSortIsStable) {
  // Integer keys and index atoms of equal value keep their input order.
  std::vector<PropertyKey> input;
  std::vector<std::string> labels;
  const uint32_t values[] = {9, 3, 5, 3, 1, 9, 0, 5, 7, 2, 3, 8, 6, 4, 1};
  for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
    std::string digits = std::to_string(values[i]);
    // Alternating the two representations makes equal values distinguishable: 9 is an atom at
    // position 0 and an integer key at position 5, so a swap of the two shows up.
    input.push_back(i % 2 ? PropertyKey::Int(values[i])
                          : PropertyKey::NonIntAtom(heap.atom(digits.c_str())));
  }
  std::vector<PropertyKey> sorted = input;
  std::vector<PropertyKey> scratch(input.size());
  ASSERT_TRUE(MergeSortKeys(sorted.data(), sorted.size(), scratch.data(), CompareIntegerKeys));
  std::vector<size_t> order;
  for (PropertyKey key : sorted) {
    for (size_t i = 0; i < input.size(); ++i) {
      // Maps each sorted key back to the first matching input position not yet taken. Identical
      // keys, such as the integer 3 at positions 1 and 3, are thus matched in input order, and
      // only swaps between differing keys can be noticed.
      if (input[i] == key && std::find(order.begin(), order.end(), i) == order.end()) {
        order.push_back(i);
        break;
      }
    }
  }
  for (size_t k = 1; k < order.size(); ++k) {
    uint32_t a = values[order[k - 1]], b = values[order[k]];
    EXPECT_LE(a, b);
    if (a == b) {
      EXPECT_LT(order[k - 1], order[k]) << "equal keys swapped";
    }
  }
}

TEST_F(KeyEnumerationTest, ForInSkipsDeletedNames) {
  // Deleting a name not visited yet skips it.
  NativeObject* o = heap.newPlain();
  for (const char* name : {"a", "b", "c"}) define(o, heap.key(name));
  JSObject* it = GetIteratorForObject(cx(), o, false, false);
  ASSERT_TRUE(it);
  EXPECT_EQ(next(it), "a");
  remove(o, "c");
  EXPECT_EQ(rest(it), (Names{"b"}));
  CloseForInIterator(it);

  // Deleting the name just visited changes nothing.
  NativeObject* p = heap.newPlain();
  for (const char* name : {"a", "b"}) define(p, heap.key(name));
  it = GetIteratorForObject(cx(), p, false, false);
  EXPECT_EQ(next(it), "a");
  remove(p, "a");
  EXPECT_EQ(rest(it), (Names{"b"}));
  CloseForInIterator(it);

  // A name the prototype still has enumerable is not skipped.
  NativeObject* proto = heap.newPlain();
  define(proto, heap.key("b"));
  NativeObject* q = heap.newPlain(proto);
  for (const char* name : {"a", "b"}) define(q, heap.key(name));
  it = GetIteratorForObject(cx(), q, false, false);
  EXPECT_EQ(next(it), "a");
  // Only the own "b" goes. The lookup through the prototype still finds an enumerable "b", so the
  // pending name must survive.
  remove(q, "b");
  EXPECT_EQ(rest(it), (Names{"b"}));
  CloseForInIterator(it);

  // A string iterates its wrapper's own names (none with an empty prototype).
  JSObject* ofString = ValueToIterator(cx(), str("ab"));
  ASSERT_TRUE(ofString);
  CloseForInIterator(ofString);

  // The empty iterator of null gives nothing, and closing it is harmless.
  JSObject* empty = ValueToIterator(cx(), JS::NullValue());
  ASSERT_TRUE(empty);
  EXPECT_EQ(next(empty), "<end>");
  CloseForInIterator(empty);
}

TEST_F(KeyEnumerationTest, ForInSnapshotsAreReusedWhileShapesHold) {
  NativeObject* first = heap.newPlain();
  NativeObject* second = heap.newPlain();
  for (NativeObject* o : {first, second}) {
    define(o, heap.key("x"));
    define(o, heap.key("y"));
  }
  // Precondition for the reuse checks below: the same names added in the same order give both
  // objects one shape, so a snapshot made for one can serve the other.
  ASSERT_EQ(first->shape(), second->shape());
  JSObject* it = GetIteratorForObject(cx(), first, false, false);
  ASSERT_TRUE(it);
  // A nested loop over an object of the same chain needs its own snapshot.
  JSObject* nested = GetIteratorForObject(cx(), second, false, false);
  EXPECT_NE(nested, it);
  CloseForInIterator(nested);
  EXPECT_EQ(rest(it), (Names{"x", "y"}));
  CloseForInIterator(it);

  EXPECT_NE(LookupInShapeIteratorCache(cx(), second), nullptr);
  JSObject* reused = GetIteratorForObject(cx(), second, false, false);
  EXPECT_NE(LookupInShapeIteratorCache(cx(), second), reused)
      << "a running snapshot is not offered";
  // Two closed snapshots fit this shape by now, and the test accepts either one.
  EXPECT_TRUE(reused == it || reused == nested);
  // The reused snapshot may have been built for the first object, so it must be pointed at the new
  // one. It must also restart, because one of the candidates was already read to its end.
  EXPECT_EQ(GetIteratorSnapshot(reused)->objectBeingIterated, second);
  EXPECT_EQ(rest(reused), (Names{"x", "y"}));
  CloseForInIterator(reused);

  // A new property changes the shape: a fresh snapshot with the new name.
  define(second, heap.key("z"));
  // Both older snapshots are closed here, so a different iterator can only come from the shape
  // mismatch and not from their being busy.
  JSObject* fresh = GetIteratorForObject(cx(), second, false, false);
  EXPECT_NE(fresh, it);
  EXPECT_NE(fresh, nested);
  EXPECT_EQ(rest(fresh), (Names{"x", "y", "z"}));
  CloseForInIterator(fresh);

  // So does a change of a prototype's shape.
  NativeObject* proto = heap.newPlain();
  NativeObject* child = heap.newPlain(proto);
  define(child, heap.key("own"));
  JSObject* before = GetIteratorForObject(cx(), child, false, false);
  // Closed before the prototype changes; left open, it would be passed over as running and the
  // inequality below would prove nothing about shapes.
  CloseForInIterator(before);
  // The child itself is untouched, so a reuse check that compared only its own shape would miss
  // "inherited".
  define(proto, heap.key("inherited"));
  JSObject* after = GetIteratorForObject(cx(), child, false, false);
  EXPECT_NE(after, before);
  EXPECT_EQ(rest(after), (Names{"own", "inherited"}));
  CloseForInIterator(after);
}

TEST_F(KeyEnumerationTest, PropertyIndicesDescribeSlots) {
  NativeObject* o = heap.newPlain(nullptr, gc::AllocKind::Object2);
  for (const char* name : {"a", "b", "c"}) define(o, heap.key(name));
  JSObject* it = GetIteratorForObject(cx(), o, true, false);
  IteratorSnapshot* snapshot = GetIteratorSnapshot(it);
  // The indices carry meaning only under this flag, so the test stops here if it is clear.
  ASSERT_TRUE(snapshot->flags & IteratorSnapshot::kIndicesValid);
  EXPECT_EQ(snapshot->indices[0], kPropertyIndexFixedSlot | 0);
  EXPECT_EQ(snapshot->indices[1], kPropertyIndexFixedSlot | 1);
  // The first two properties fill the object's two fixed slots. The third lands in slot 0 outside
  // them, encoded as a plain 0 without the fixed-slot bit.
  EXPECT_EQ(snapshot->indices[2], 0u);
  CloseForInIterator(it);

  // An accessor rules the indices out.
  NativeObject* withAccessor = heap.newPlain();
  ASSERT_TRUE(DefineAccessorFromAttributes(cx(), withAccessor, heap.key("g"),
                                           NewTestFunction(heap, JS::UndefinedValue(), nullptr),
                                           nullptr, AttrEnumerate));
  it = GetIteratorForObject(cx(), withAccessor, true, false);
  // The iterator is still created and usable; only the flag is clear, since a getter has no plain
  // value slot to read.
  EXPECT_FALSE(GetIteratorSnapshot(it)->flags & IteratorSnapshot::kIndicesValid);
  CloseForInIterator(it);
}

}  // namespace
}  // namespace js
