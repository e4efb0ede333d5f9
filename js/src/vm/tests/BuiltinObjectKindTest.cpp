// Built-in object kinds: the names that map to them and the realm objects they stand for.
#include <gtest/gtest.h>
#include <string.h>

#include "js/src/frontend/ParserAtoms.h"
#include "js/src/vm/BuiltinObjectKind.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/tests/EngineFixture.h"

namespace js {
namespace {

// Checks how parser atoms map to built-in object kinds, what text names a kind, and how a kind
// leads to an object held by a realm's global. ParserName turns C text into a static parser atom,
// which the mapping test feeds to both the constructor and the prototype lookup. The fixture tests
// then compare EnsureBuiltinObject and LookupBuiltinObject with the global's own slots, where
// ensuring may create the object and looking up may not.
uint32_t ParserName(const char* aText) {
  return frontend::StaticAtomOfLatin1(reinterpret_cast<const unsigned char*>(aText), strlen(aText));
}

TEST(BuiltinObjectKind, ParserNamesMapToKinds) {
  const struct {
    const char* name;
    BuiltinObjectKind constructor;
    BuiltinObjectKind prototype;
  } cases[] = {
      {"Array", BuiltinObjectKind::Array, BuiltinObjectKind::None},
      {"Map", BuiltinObjectKind::Map, BuiltinObjectKind::None},
      {"Promise", BuiltinObjectKind::Promise, BuiltinObjectKind::None},
      {"RegExp", BuiltinObjectKind::RegExp, BuiltinObjectKind::None},
      {"Set", BuiltinObjectKind::Set, BuiltinObjectKind::None},
      {"Symbol", BuiltinObjectKind::Symbol, BuiltinObjectKind::None},
      {"Function", BuiltinObjectKind::None, BuiltinObjectKind::FunctionPrototype},
      {"Iterator", BuiltinObjectKind::None, BuiltinObjectKind::IteratorPrototype},
      // Well-known names that are not listed.
      {"Object", BuiltinObjectKind::None, BuiltinObjectKind::None},
      {"length", BuiltinObjectKind::None, BuiltinObjectKind::None},
  };
  for (const auto& c : cases) {
    uint32_t atom = ParserName(c.name);
    // The null atom also maps to None, so without this check the "Object" and "length" rows would
    // pass even if their text had no static atom.
    ASSERT_NE(atom, frontend::kNullAtom) << c.name;
    EXPECT_EQ(BuiltinKindForConstructorName(atom), c.constructor) << c.name;
    EXPECT_EQ(BuiltinKindForPrototypeName(atom), c.prototype) << c.name;
  }
  EXPECT_EQ(BuiltinKindForConstructorName(frontend::kNullAtom), BuiltinObjectKind::None);
}

TEST(BuiltinObjectKind, Names) {
  EXPECT_STREQ(NameOfBuiltinKind(BuiltinObjectKind::Array), "Array");
  EXPECT_STREQ(NameOfBuiltinKind(BuiltinObjectKind::FunctionPrototype), "Function.prototype");
  EXPECT_STREQ(NameOfBuiltinKind(BuiltinObjectKind::IteratorPrototype), "Iterator.prototype");
}

// The second call passes a null global and still expects the kind message, so the kind has to be
// rejected before the global is touched.
TEST(BuiltinObjectKindDeathTest, KindsAboveSevenStop) {
  EXPECT_DEATH(NameOfBuiltinKind(BuiltinObjectKind::None),
               "HLV_CRASH\\(Unexpected builtin object kind\\)");
  EXPECT_DEATH(LookupBuiltinObject(nullptr, BuiltinObjectKind(9)),
               "HLV_CRASH\\(Unexpected builtin object kind\\)");
}

class BuiltinObjects : public EngineFixture {};

TEST_F(BuiltinObjects, EnsureInitialisesTheClassOnAFreshRealm) {
  const struct {
    BuiltinObjectKind kind;
    uint32_t key;
    // Selects the slot table that key indexes: key 2 with true reads the prototype slot, key 43
    // with false the constructor slot.
    bool prototype;
  } cases[] = {
      {BuiltinObjectKind::FunctionPrototype, 2, true},
      {BuiltinObjectKind::IteratorPrototype, 81, true},
      {BuiltinObjectKind::Map, 43, false},
      {BuiltinObjectKind::Symbol, 46, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(NameOfBuiltinKind(c.kind));
    JSObject* object = EnsureBuiltinObject(cx(), c.kind);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object, c.prototype ? GlobalPrototypeSlot(global(), c.key)
                                  : GlobalConstructorSlot(global(), c.key));
    // Lookup comes after the ensure because it only finds what already exists. The repeated ensure
    // must return the same object instead of making a second one.
    EXPECT_EQ(LookupBuiltinObject(global(), c.kind), object);
    EXPECT_EQ(EnsureBuiltinObject(cx(), c.kind), object);
  }
}

TEST_F(BuiltinObjects, LookupDoesNotInitialise) {
  // Iterator is made on demand: a fresh realm has no Iterator.prototype until it is ensured.
  if (GlobalConstructorSlot(global(), 81)) GTEST_SKIP() << "Iterator is made eagerly";
  EXPECT_EQ(LookupBuiltinObject(global(), BuiltinObjectKind::IteratorPrototype), nullptr);
  // The slot is read again after the lookup to show that the null result left nothing initialised
  // behind it.
  EXPECT_EQ(GlobalConstructorSlot(global(), 81), nullptr);
  ASSERT_NE(EnsureBuiltinObject(cx(), BuiltinObjectKind::IteratorPrototype), nullptr);
  EXPECT_NE(GlobalConstructorSlot(global(), 81), nullptr);
}

}  // namespace
}  // namespace js
