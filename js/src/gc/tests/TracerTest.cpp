// Trace kinds, cell pointers, the edge entry points and the children of each cell kind.
#include "js/src/gc/Tracer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "js/src/gc/tests/TestCells.h"
#include "js/src/vm/StringCells.h"

namespace js::gc {
namespace {

using test::RecordingTracer;
using test::TestHeap;
using test::TestObject;

// An allocation kind of each non-null trace kind.
AllocKind KindFor(JS::TraceKind aKind) {
  // The first match wins, so a trace kind that several allocation kinds share gets the
  // lowest-numbered one. That is why a dictionary property map must be asked for by its own
  // AllocKind further down.
  for (size_t k = 0; k < kAllocKindCount; ++k) {
    if (MapAllocToTraceKind(AllocKind(k)) == aKind) return AllocKind(k);
  }
  // Reached when no allocation kind maps to the trace kind. NewCell does not check for it, so
  // callers must pass a kind that has cells; the round-trip loop skips Null for this reason.
  return AllocKind::Limit;
}

class GCTracing : public testing::Test {
 protected:
  TestHeap heap;
  uintptr_t* NewCell(JS::TraceKind aKind) {
    // Hands out raw words so that a test can lay out a cell by index, without the constructors of
    // the real types. Nothing roots the cell.
    auto* cell = reinterpret_cast<uintptr_t*>(AllocateTenuredCell(heap.cx(), KindFor(aKind)));
    // Tests fill in just the words they care about and rely on the rest being zero, which the
    // traces take as absent pointers and clear flags.
    memset(cell, 0, ThingSize(KindFor(aKind)));
    return cell;
  }
  std::vector<std::string> Edges(JS::GCCellPtr aThing) {
    // A fresh tracer for each call keeps the names of one cell apart from those of the cell
    // before. The names come back in the order in which the trace reported them.
    RecordingTracer trc(heap.rt());
    TraceCellChildren(&trc, aThing);
    return trc.names;
  }
};

TEST_F(GCTracing, GCCellPtrRoundTripsEveryKind) {
  // An empty pointer is not zero bits: it holds 6 in the tag bits and no address, and still
  // converts to false.
  EXPECT_EQ(JS::GCCellPtr().unsafeAsInteger(), 6u);
  EXPECT_FALSE(JS::GCCellPtr());
  for (size_t k = 0; k < kTraceKindCount; ++k) {
    JS::TraceKind kind = JS::TraceKind(k);
    if (kind == JS::TraceKind::Null) continue;
    uintptr_t* cell = NewCell(kind);
    JS::GCCellPtr ptr(reinterpret_cast<Cell*>(cell));
    EXPECT_EQ(ptr.kind(), kind) << k;
    EXPECT_EQ(ptr.asCell(), reinterpret_cast<Cell*>(cell)) << k;
    // The low three bits carry the kind while it is below 7, and larger kinds share the tag 7.
    // Kind 4 gives tag 4, but kinds 8 and 9 both give 7, so for those kind() cannot get its answer
    // from the tag alone.
    EXPECT_EQ(ptr.unsafeAsInteger() & 7, k < 7 ? k : 7u) << k;
  }
}

TEST_F(GCTracing, ChildrenOfEachKindWithTheirNames) {
  uintptr_t* left = NewCell(JS::TraceKind::String);
  // The linear bit is what separates this string from a rope. The rope below keeps its flags at
  // zero, and so its words 1 and 2 are traced as children.
  left[0] = JSString::kLinearBit;
  uintptr_t* rope = NewCell(JS::TraceKind::String);
  rope[1] = uintptr_t(left);
  // Both halves are the same cell on purpose: the trace reports edges, not distinct cells, so two
  // names are expected.
  rope[2] = uintptr_t(left);
  uintptr_t* dependent = NewCell(JS::TraceKind::String);
  dependent[0] = JSString::kLinearBit | JSString::kDependentBit;
  dependent[2] = uintptr_t(left);

  uintptr_t* symbol = NewCell(JS::TraceKind::Symbol);
  // The description is set so that the empty edge list expected below cannot be put down to an
  // empty field.
  symbol[1] = uintptr_t(left);

  TestObject* object = heap.newObject(2);
  uintptr_t* getterSetter = NewCell(JS::TraceKind::GetterSetter);
  getterSetter[1] = uintptr_t(object);

  uintptr_t* baseShape = NewCell(JS::TraceKind::BaseShape);
  baseShape[2] = uintptr_t(object);
  uintptr_t* lazyProto = NewCell(JS::TraceKind::BaseShape);
  // A proto word of 1 is a marker and not an address. Passing it on as a cell would make the
  // tracer follow a bad pointer, so no edge is expected.
  lazyProto[2] = 1;

  uintptr_t* map = NewCell(JS::TraceKind::PropMap);  // compact: 104 bytes, parent in word 12
  map[0] = 1 << 3;
  // The value 2 is a key without a cell behind it. The dictionary map below has it in its eight
  // key words and reports no key at all.
  for (int i = 1; i <= 8; ++i) map[i] = 2;
  map[1] = uintptr_t(left);
  // A symbol key is its address with tag 4, while a string key is the bare address. Of the eight
  // keys here, words 1 and 2 give an edge; the integer in word 3 (15, low bit set) and the five 2s
  // do not.
  map[2] = uintptr_t(symbol) | 4;
  map[3] = (7 << 1) | 1;  // an integer key
  uintptr_t* dictMap = reinterpret_cast<uintptr_t*>(
      AllocateTenuredCell(heap.cx(), AllocKind::DictPropMap));
  memset(dictMap, 0, 128);
  dictMap[0] = (1 << 4) | (1 << 5);
  for (int i = 1; i <= 8; ++i) dictMap[i] = 2;
  // The link to the previous map is in word 9 here, but the compact map keeps its parent in word
  // 12, the last of its 13 words. The trace has to tell the two layouts apart before it reads
  // either.
  dictMap[9] = uintptr_t(map);
  // The parent word carries 3 in its low bits, which must be masked off to reach the cell. The two
  // maps now point at each other, which is harmless because just the direct children of a cell are
  // traced.
  map[12] = uintptr_t(dictMap) | 3;

  uintptr_t* shape = NewCell(JS::TraceKind::Shape);
  shape[0] = uintptr_t(baseShape);
  shape[1] = 0x10;
  shape[3] = uintptr_t(map);

  // Words 2 and 3 are the names. The first has its low bit set and must still be reported as a
  // name. The array lives on the stack, so the scopes pointing at it are usable only within this
  // test.
  uintptr_t scopeData[4] = {2, 0, uintptr_t(left) | 1, uintptr_t(left)};
  uintptr_t* scope = NewCell(JS::TraceKind::Scope);
  scope[0] = uintptr_t(scopeData);
  scope[1] = 2;  // lexical: names from word 2
  scope[2] = uintptr_t(shape);
  uintptr_t* withScope = NewCell(JS::TraceKind::Scope);
  // Shares the data of the lexical scope, yet no name is expected from it: for this scope kind the
  // trace must not read the data as a list of names.
  withScope[0] = uintptr_t(scopeData);
  withScope[1] = 9;
  withScope[3] = uintptr_t(scope);

  // A self-reference shows that the trace stops at direct children: the edge is reported once and
  // not followed.
  TestHeap::Link(object, 0, object);
  object->slots[1] = JS::StringValue(reinterpret_cast<JSString*>(left));

  // The edge lists are compared in order, so a trace that visits the same fields in another
  // sequence fails: a compact map gives its parent before its keys, a scope its environment shape
  // before its names.
  const struct {
    const char* name;
    JS::GCCellPtr thing;
    std::vector<std::string> edges;
  } cases[] = {
      {"linear string", JS::GCCellPtr(reinterpret_cast<Cell*>(left)), {}},
      {"rope", JS::GCCellPtr(reinterpret_cast<Cell*>(rope)), {"left child", "right child"}},
      {"dependent string", JS::GCCellPtr(reinterpret_cast<Cell*>(dependent)), {"base"}},
      {"symbol of the system zone", JS::GCCellPtr(reinterpret_cast<Cell*>(symbol)), {}},
      {"getter-setter", JS::GCCellPtr(reinterpret_cast<Cell*>(getterSetter)),
       {"gettersetter_setter"}},
      {"base shape", JS::GCCellPtr(reinterpret_cast<Cell*>(baseShape)), {"baseshape_proto"}},
      {"base shape, lazy proto", JS::GCCellPtr(reinterpret_cast<Cell*>(lazyProto)), {}},
      {"native shape", JS::GCCellPtr(reinterpret_cast<Cell*>(shape)), {"base", "propertymap"}},
      {"compact map", JS::GCCellPtr(reinterpret_cast<Cell*>(map)),
       {"propmap_parent", "propmap_key", "propmap_key"}},
      {"dictionary map", JS::GCCellPtr(reinterpret_cast<Cell*>(dictMap)), {"propmap_previous"}},
      {"lexical scope", JS::GCCellPtr(reinterpret_cast<Cell*>(scope)),
       {"scope env shape", "scope name", "scope name"}},
      {"with scope", JS::GCCellPtr(reinterpret_cast<Cell*>(withScope)), {"scope enclosing"}},
      {"test object", JS::GCCellPtr(reinterpret_cast<Cell*>(object)),
       {"objectFixedSlots[0]", "objectFixedSlots[1]"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Edges(c.thing), c.edges) << c.name;
  }
  // The symbol trace differs in the atoms zone, where the symbol holds its description; here the
  // symbol is zone-local and its word 0 (empty) is the shared symbol.
}

// Moves every referent of one cell to a replacement and reports another as dead.
class MovingTracer : public CallbackTracer {
 public:
  MovingTracer(JSRuntime* aRuntime, Cell* aFrom, Cell* aTo, Cell* aDead)
      : CallbackTracer(aRuntime), mFrom(aFrom), mTo(aTo), mDead(aDead) {}
  // Answers in two ways: false means the referent is dead, and a changed *aThingp means it has
  // moved. A dead edge is left as it was, so clearing it is up to the entry point that made the
  // call.
  bool onEdge(Cell** aThingp, JS::TraceKind, const char*) override {
    // Counted before anything else, so that a test can show that a word without a cell never got
    // here.
    ++calls;
    if (*aThingp == mDead) return false;
    if (*aThingp == mFrom) *aThingp = mTo;
    return true;
  }
  int calls = 0;

 private:
  Cell* mFrom;
  Cell* mTo;
  Cell* mDead;
};

// Each entry point has to take the cell out of its word, pass it to onEdge and store the answer in
// the word's own encoding. What a dead referent leaves behind depends on that encoding: undefined
// for a Value, 0 for a reference word, 6 for a GCCellPtr.
TEST_F(GCTracing, EntryPointsWriteBackMovedAndClearDead) {
  TestObject* from = heap.newObject();
  TestObject* to = heap.newObject();
  TestObject* dead = heap.newObject();
  uintptr_t* string = NewCell(JS::TraceKind::String);
  uintptr_t* scope = NewCell(JS::TraceKind::Scope);
  MovingTracer trc(heap.rt(), reinterpret_cast<Cell*>(from), reinterpret_cast<Cell*>(to),
                   reinterpret_cast<Cell*>(dead));

  JS::Value v = JS::ObjectValue(reinterpret_cast<JSObject*>(from));
  EXPECT_TRUE(TraceValueEdgeChecked(&trc, &v, "v"));
  EXPECT_EQ(v, JS::ObjectValue(reinterpret_cast<JSObject*>(to)));
  v = JS::ObjectValue(reinterpret_cast<JSObject*>(dead));
  EXPECT_FALSE(TraceValueEdgeChecked(&trc, &v, "v"));
  EXPECT_TRUE(v.IsUndefined());
  // A Value can also carry a cell that is not a script value, such as a scope. It must come back
  // with the same type bits, not turned into an object value.
  v = JS::PrivateGCThingValue(scope);
  EXPECT_TRUE(TraceValueEdgeChecked(&trc, &v, "v"));
  EXPECT_EQ(v, JS::PrivateGCThingValue(scope));

  int before = trc.calls;
  for (JS::Value plain : {JS::Int32Value(3), JS::NullValue(), JS::UndefinedValue()}) {
    EXPECT_TRUE(TraceValueEdgeChecked(&trc, &plain, "v"));
  }
  // The low bit marks an integer key: 5 becomes 11. The reference word 9 below also has its low
  // bit set, and neither may be handed to the tracer as an address.
  uintptr_t intKey = (5 << 1) | 1;
  EXPECT_TRUE(TracePropertyKeyEdgeChecked(&trc, &intKey, "k"));
  uintptr_t intRef = 9;
  EXPECT_TRUE(TraceAnyRefEdgeChecked(&trc, &intRef, "r"));
  EXPECT_EQ(trc.calls, before);

  // Tag 2 marks a string in a reference word. It has to be removed for the tracer and put back
  // afterwards.
  uintptr_t stringRef = uintptr_t(string) | 2;
  EXPECT_TRUE(TraceAnyRefEdgeChecked(&trc, &stringRef, "r"));
  EXPECT_EQ(stringRef, uintptr_t(string) | 2);
  uintptr_t deadRef = uintptr_t(dead);
  EXPECT_FALSE(TraceAnyRefEdgeChecked(&trc, &deadRef, "r"));
  EXPECT_EQ(deadRef, 0u);

  JS::GCCellPtr scopePtr(reinterpret_cast<Cell*>(scope));
  EXPECT_EQ(scopePtr.unsafeAsInteger() & 7, 7u);
  JS::GCCellPtr fromPtr(reinterpret_cast<Cell*>(from));
  JS::TraceGCCellPtrEdge(&trc, &fromPtr, "p");
  EXPECT_EQ(fromPtr.asCell(), reinterpret_cast<Cell*>(to));
  EXPECT_EQ(fromPtr.kind(), JS::TraceKind::Object);
  JS::GCCellPtr deadPtr(reinterpret_cast<Cell*>(dead));
  // This entry point's result is not used, so the death of the referent is seen in the pointer
  // itself, which becomes the empty GCCellPtr with bits 6.
  JS::TraceGCCellPtrEdge(&trc, &deadPtr, "p");
  EXPECT_EQ(deadPtr.unsafeAsInteger(), 6u);

  Cell* edge = reinterpret_cast<Cell*>(from);
  TraceCellEdge(&trc, &edge, "c");
  EXPECT_EQ(edge, reinterpret_cast<Cell*>(to));

  uintptr_t proto = uintptr_t(from);
  EXPECT_TRUE(TraceTaggedProtoEdge(&trc, &proto, "proto"));
  EXPECT_EQ(proto, uintptr_t(to));

  // A slot of a traced object is updated in place.
  TestObject* holder = heap.newObject(1);
  TestHeap::Link(holder, 0, from);
  TraceCellChildren(&trc, JS::GCCellPtr(reinterpret_cast<Cell*>(holder)));
  EXPECT_EQ(holder->slots[0], JS::ObjectValue(reinterpret_cast<JSObject*>(to)));
}

TEST_F(GCTracing, IllegalKindsAndValuesStop) {
  RecordingTracer trc(heap.rt());
  Cell* none = nullptr;
  // The cell is null because the kind has to be rejected before the cell matters. EXPECT_DEATH
  // runs the statement in a child process, so the crash does not end the test program.
  EXPECT_DEATH(TraceCellEdgeOfKind(&trc, none, JS::TraceKind::Null, "x"),
               "HLV_CRASH\\(Invalid trace kind in MapGCThingTyped.\\)");
  // Puts a 17-bit type tag in bits 47 to 63 above a zero payload. This tag belongs to no type, and
  // the trace must stop instead of skipping the value as if it held no cell.
  JS::Value bad = JS::Value::FromRawBits(uint64_t(0x1FFFA) << 47);
  EXPECT_DEATH(JS::TraceHeapEdge(&trc, &bad, "x"), "JS::Value has illegal type");
}

TEST_F(GCTracing, EdgeNamesWithIndexAndTruncation) {
  RecordingTracer trc(heap.rt());
  char buffer[32];
  FormatEdgeName(&trc, "slot", buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "slot");
  trc.contextIndex = 3;
  FormatEdgeName(&trc, "slot", buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "slot[3]");
  // The index 3 is still set, so the full name would be "element[3]". Six bytes hold five
  // characters and the terminator, which leaves "eleme".
  char small[6];
  FormatEdgeName(&trc, "element", small, sizeof(small));
  EXPECT_STREQ(small, "eleme");
}

TEST_F(GCTracing, DescriptionsOfEachKind) {
  auto* linear = reinterpret_cast<JSAtom*>(NewCell(JS::TraceKind::String));
  static const char kChars[] = "abc";
  // Used for its characters and length. The flag word is overwritten right after, leaving the
  // linear and Latin-1 bits alone.
  linear->InitAtom(kChars, 3, true, 0);
  *reinterpret_cast<uint32_t*>(linear) = JSString::kLinearBit | JSString::kLatin1CharsBit;
  uintptr_t* rope = NewCell(JS::TraceKind::String);
  // The length is the second 32-bit half of word 0. The first half holds the flags and stays zero,
  // which makes this a rope.
  reinterpret_cast<uint32_t*>(rope)[1] = 12;
  uintptr_t* symbol = NewCell(JS::TraceKind::Symbol);
  uintptr_t* scope = NewCell(JS::TraceKind::Scope);
  scope[1] = 12;
  TestObject* object = heap.newObject();

  // The size is the whole buffer, terminator included: with 20 bytes, "string <linear: len" is cut
  // at 19 characters, and with 1 byte just the empty string fits.
  const struct {
    JS::GCCellPtr thing;
    bool details;
    size_t size;
    const char* text;
  } cases[] = {
      {JS::GCCellPtr(reinterpret_cast<Cell*>(linear)), true, 64, "string <linear: length 3> abc"},
      {JS::GCCellPtr(reinterpret_cast<Cell*>(linear)), true, 20, "string <linear: len"},
      {JS::GCCellPtr(reinterpret_cast<Cell*>(linear)), false, 64, "string"},
      {JS::GCCellPtr(reinterpret_cast<Cell*>(rope)), true, 64, "string <rope: length 12>"},
      {JS::GCCellPtr(reinterpret_cast<Cell*>(symbol)), true, 64, "symbol <null>"},
      {JS::GCCellPtr(reinterpret_cast<Cell*>(scope)), true, 64, "scope global"},
      {JS::GCCellPtr(reinterpret_cast<Cell*>(object)), true, 64, "TestObject <unknown object>"},
      {JS::GCCellPtr(NewCell(JS::TraceKind::Shape), JS::TraceKind::Shape), true, 64, "shape"},
      {JS::GCCellPtr(NewCell(JS::TraceKind::PropMap), JS::TraceKind::PropMap), true, 64,
       "prop_map"},
      {JS::GCCellPtr(), true, 64, "null_pointer"},
      {JS::GCCellPtr(NewCell(JS::TraceKind::BigInt), JS::TraceKind::BigInt), true, 64, "BigInt"},
      {JS::GCCellPtr(NewCell(JS::TraceKind::GetterSetter), JS::TraceKind::GetterSetter), true, 64,
       "getter_setter"},
      {JS::GCCellPtr(NewCell(JS::TraceKind::BaseShape), JS::TraceKind::BaseShape), true, 64,
       "base_shape"},
      {JS::GCCellPtr(NewCell(JS::TraceKind::JitCode), JS::TraceKind::JitCode), true, 64,
       "jitcode"},
      {JS::GCCellPtr(NewCell(JS::TraceKind::Script), JS::TraceKind::Script), false, 64, "script"},
      {JS::GCCellPtr(NewCell(JS::TraceKind::RegExpShared), JS::TraceKind::RegExpShared), true, 64,
       "reg_exp_shared"},
      {JS::GCCellPtr(reinterpret_cast<Cell*>(object)), true, 1, ""},
  };
  for (const auto& c : cases) {
    char buffer[64];
    // Filled with a visible character so that a missing terminator shows up as trailing x's
    // instead of passing on a zeroed buffer.
    memset(buffer, 'x', sizeof(buffer));
    DescribeGCThing(buffer, c.size, c.thing, c.details);
    EXPECT_STREQ(buffer, c.text);
  }
  // With size 0 there is no room even for a terminator, so the byte must stay as it is.
  char untouched = 'q';
  DescribeGCThing(&untouched, 0, JS::GCCellPtr(reinterpret_cast<Cell*>(object)), true);
  EXPECT_EQ(untouched, 'q');
}

}  // namespace
}  // namespace js::gc
