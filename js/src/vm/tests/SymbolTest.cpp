/*
 * Checks which symbols are shared across zones and which are not. Well-known and registry symbols
 * are one object each whichever zone asks, while a unique symbol is reached through one handle per
 * zone, all leading to the same shared symbol. SymbolFor and SymbolForContextZone answer for the
 * context's current zone, so the tests switch zones with enter and leave between calls. The last
 * two tests cover a symbol's text and what marking reaches from a rooted handle.
 */
#include <string>

#include "gtest/gtest.h"
#include "js/src/gc/Heap.h"
#include "js/src/vm/AtomRefs.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/tests/StringHeapFixture.h"

namespace js {
namespace {

using test::Chars;
using test::StringHeap;

// A second user zone of the heap's runtime, current while it lives.
class OtherZone {
 public:
  explicit OtherZone(StringHeap& aHeap) : mHeap(aHeap), mZone(JS::ZoneKind::System) {
    HLV_RELEASE_ASSERT(gc::NewZoneHeap(aHeap.rt(), &mZone));
    mSaved = aHeap.cx()->Zone();
  }
  // Restores the saved zone first, so the context does not point at a zone whose heap is being
  // destroyed. Strings are finalized while the heap that holds them still exists.
  ~OtherZone() {
    leave();
    FinalizeZoneStrings(mZone.gcHeap);
    gc::DestroyZoneHeap(mZone.gcHeap);
    mZone.gcHeap = nullptr;
  }
  // Construction alone does not switch zones: the context stays in mSaved until this call.
  void enter() { mHeap.cx()->SetZone(&mZone); }
  void leave() { mHeap.cx()->SetZone(mSaved); }
  JS::Zone* zone() { return &mZone; }

 private:
  // The fixture must outlive this object, since the destructor still uses its context; tests
  // declare the heap first, so it is destroyed last.
  StringHeap& mHeap;
  JS::Zone mZone;
  JS::Zone* mSaved;
};

JS::Zone* ZoneOf(const void* aCell) { return static_cast<const gc::Cell*>(aCell)->zone(); }

TEST(Symbol, WellKnownSymbolsExistPerRuntime) {
  StringHeap heap;
  const WellKnownSymbols& symbols = *heap.rt()->wellKnownSymbols;
  for (uint32_t code = 0; code < kWellKnownSymbolCount; ++code) {
    JS::Symbol* symbol = symbols.symbols[code];
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->Code(), code);
    EXPECT_TRUE(ZoneOf(symbol)->IsAtomsZone());
    // Descriptions follow the ordinary common names in code order, so code 0 is found at index
    // kCommonNameCount.
    EXPECT_EQ(symbol->Description(), heap.rt()->commonNames[kCommonNameCount + code]);
    for (uint32_t other = 0; other < code; ++other) EXPECT_NE(symbols.symbols[other], symbol);
  }
  // Never atom-marked: using one records nothing for the zone.
  JS::Symbol* iterator = symbols.symbols[0];
  EXPECT_EQ(SymbolForContextZone(heap.cx(), iterator), iterator);
  EXPECT_FALSE(gc::ZoneAtomBitIsSet(heap.cx()->Zone(), gc::AtomBitFor(reinterpret_cast<gc::Cell*>(iterator))));
}

TEST(Symbol, RegistryGivesOneSymbolAcrossZones) {
  StringHeap heap;
  OtherZone other(heap);
  JS::Symbol* here = SymbolFor(heap.cx(), heap.latin1("app.key"));
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(here->Code(), JS::Symbol::kRegistryCode);
  EXPECT_TRUE(ZoneOf(here)->IsAtomsZone());
  JSAtom* atom = SymbolDescription(here);
  EXPECT_EQ(here->Hash(), atom->Hash() * 0x9E3779B9u);
  other.enter();
  // The same key in two-byte characters must find the entry made from Latin-1 ones: the lookup
  // goes by text, not by the string's representation.
  JS::Symbol* there = SymbolFor(heap.cx(), heap.twoByte(u"app.key"));
  EXPECT_EQ(there, here);
  // Recorded for the zone that asked.
  EXPECT_TRUE(gc::ZoneAtomBitIsSet(other.zone(), gc::AtomBitFor(reinterpret_cast<gc::Cell*>(here))));
  other.leave();
  EXPECT_NE(SymbolFor(heap.cx(), heap.latin1("app.other")), here);
}

TEST(Symbol, UniqueSymbolsHaveOneHandlePerZone) {
  StringHeap heap;
  OtherZone other(heap);
  JS::Symbol* mine = NewSymbol(heap.cx(), JS::Symbol::kUniqueCode, heap.latin1("tag"));
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(IsZoneLocalHandle(mine));
  EXPECT_EQ(ZoneOf(mine), heap.cx()->Zone());
  JS::Symbol* shared = SharedSymbol(mine);
  EXPECT_TRUE(ZoneOf(shared)->IsAtomsZone());
  EXPECT_EQ(mine->Code(), shared->Code());
  EXPECT_EQ(mine->Hash(), shared->Hash());
  EXPECT_EQ(Chars(SymbolDescription(mine)), u"tag");

  other.enter();
  JS::Symbol* theirs = SymbolForContextZone(heap.cx(), mine);
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(ZoneOf(theirs), other.zone());
  EXPECT_EQ(SharedSymbol(theirs), shared);
  // Asking again gives the handle already made rather than a second one, and a handle of the
  // current zone comes back as it is.
  EXPECT_EQ(SymbolForContextZone(heap.cx(), mine), theirs);
  EXPECT_EQ(SymbolForContextZone(heap.cx(), theirs), theirs);
  other.leave();
  EXPECT_EQ(SymbolForContextZone(heap.cx(), theirs), mine);

  // A private name is the shared symbol itself.
  JS::Symbol* privateName = NewSymbol(heap.cx(), JS::Symbol::kPrivateNameCode, heap.latin1("#x"));
  EXPECT_FALSE(IsZoneLocalHandle(privateName));
}

TEST(Symbol, DescriptiveString) {
  StringHeap heap;
  struct Case {
    JSString* description;
    std::u16string text;
  };
  // The Greek letters do not fit Latin-1, so the last row builds its text from two-byte
  // characters.
  const Case cases[] = {
      {nullptr, u"Symbol()"},
      {heap.latin1("plain"), u"Symbol(plain)"},
      {heap.twoByte(u"\u03C3\u03CD\u03BC\u03B2\u03BF\u03BB\u03BF"), u"Symbol(\u03C3\u03CD\u03BC\u03B2\u03BF\u03BB\u03BF)"},
  };
  for (const Case& c : cases) {
    JS::Symbol* symbol = NewSymbol(heap.cx(), JS::Symbol::kUniqueCode, c.description);
    ASSERT_NE(symbol, nullptr);
    JS::Value value;
    ASSERT_TRUE(SymbolDescriptiveString(heap.cx(), symbol, &value));
    EXPECT_EQ(Chars(reinterpret_cast<JSString*>(value.ToString())), c.text);
  }
}

TEST(Symbol, TracingNamesTheSharedSymbolAndTheDescription) {
  StringHeap heap;
  JS::Symbol* handle = NewSymbol(heap.cx(), JS::Symbol::kUniqueCode, heap.latin1("traced"));
  ASSERT_NE(handle, nullptr);
  // Only the handle is rooted here; the shared symbol and the description are expected to be
  // marked by tracing from it.
  Rooted<JS::Symbol*> root(heap.rt(), RootKind::Symbol, handle);
  heap.markAll();
  EXPECT_TRUE(test::IsMarkedBlack(handle));
  EXPECT_TRUE(test::IsMarkedBlack(SharedSymbol(handle)));
  EXPECT_TRUE(test::IsMarkedBlack(SymbolDescription(handle)));
  heap.finishMark();
}

}  // namespace
}  // namespace js
