/*
 * Builds small string heaps and reads them through the heap-graph interface that memory tools use.
 * One test walks from the root list along the edges and checks that every expected cell is
 * reached; others check which edges are left out and how empty nodes behave. The last one
 * describes a node of each type as text and compares it with a stored file. Sizes come from fixed
 * fake measurements, so the expected numbers do not depend on the allocator.
 */
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/ExternalStrings.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/UbiNode.h"
#include "js/src/vm/tests/StringHeapFixture.h"

namespace js {
namespace {

using JS::ubi::Node;
using test::StringHeap;

// Keeps only the low byte of each unit, which is enough for ASCII names. Null, the name of an edge
// made without names, gives an empty string.
std::string Narrow(const char16_t* aText) {
  std::string out;
  for (; aText && *aText; ++aText) out.push_back(char(*aText));
  return out;
}

// A fixed answer for any block makes sizes predictable: a string with a header of 24 bytes and a
// buffer of its own measures 1024.
size_t MallocSizeOfForTests(const void* aPtr) { return aPtr ? 1000 : 0; }

// Finalizing does nothing because the characters belong to a std::string in the test. The odd size
// 77 shows in a total that the callbacks were asked, not the malloc function.
struct NoopCallbacks : JSExternalStringCallbacks {
  void finalize(char16_t*) const override {}
  void finalize(Latin1Char*) const override {}
  size_t sizeOfBuffer(const char16_t*, size_t (*)(const void*)) const override { return 77; }
  size_t sizeOfBuffer(const Latin1Char*, size_t (*)(const void*)) const override { return 77; }
};

// Asks for named edges. The range is the caller's to delete, as in the other tests here.
std::vector<std::string> EdgeNames(StringHeap& aHeap, const Node& aNode) {
  std::vector<std::string> names;
  JS::ubi::EdgeRange* range = aNode.edges(aHeap.cx(), true);
  for (; !range->empty(); range->popFront()) names.push_back(Narrow(range->front()->name));
  delete range;
  return names;
}

uintptr_t* NewZeroedCell(StringHeap& aHeap, gc::AllocKind aKind) {
  auto* cell = reinterpret_cast<uintptr_t*>(gc::AllocateTenuredCell(aHeap.cx(), aKind));
  // Cleared so that a visitor finds null pointers in the cell, not whatever the memory held
  // before.
  memset(cell, 0, gc::ThingSize(aKind));
  return cell;
}

TEST(HeapGraph, RootListReachesEveryCell) {
  // Declared before the heap and so destroyed after it: an external string may call its callbacks
  // as long as the heap exists.
  NoopCallbacks callbacks;
  StringHeap heap;
  JSString* left = heap.latin1(std::string(30, 'l'));
  JSString* right = heap.twoByte(std::u16string(30, u'\u0444'));
  JSString* rope = ConcatStrings(heap.cx(), left, right);
  std::string text(40, 'e');
  bool allocated;
  JSString* external =
      NewExternalLatin1String(heap.cx(), reinterpret_cast<const Latin1Char*>(text.data()),
                              text.size(), &callbacks, &allocated);
  JSString* window = NewDependentString(heap.cx(), external, 2, 30);
  JS::Symbol* handle = NewSymbol(heap.cx(), JS::Symbol::kUniqueCode, heap.latin1("described"));
  ASSERT_TRUE(rope && window && handle);
  // Only the rope, the window and the handle are rooted. The rope's two halves, the external
  // string, the shared symbol and its description must be found by following edges.
  Rooted<JSString*> r1(heap.rt(), RootKind::String, rope);
  Rooted<JSString*> r2(heap.rt(), RootKind::String, window);
  Rooted<JS::Symbol*> r3(heap.rt(), RootKind::Symbol, handle);

  // With false no edge names are made, and the walk below checks that each name is null.
  JS::ubi::RootList roots(heap.cx(), false);
  ASSERT_TRUE(roots.init());
  std::set<void*> seen;
  std::vector<Node> work{roots.node()};
  while (!work.empty()) {
    Node n = work.back();
    work.pop_back();
    JS::ubi::EdgeRange* range = n.edges(heap.cx(), false);
    ASSERT_NE(range, nullptr);
    for (; !range->empty(); range->popFront()) {
      EXPECT_EQ(range->front()->name, nullptr);
      Node referent = range->front()->referent;
      // A cell is queued only when its address is first seen, so shared cells are visited once and
      // the walk ends even on a cycle.
      if (seen.insert(referent.ptr()).second) work.push_back(referent);
    }
    delete range;
  }
  for (void* cell : std::vector<void*>{rope, left, right, window, external, handle,
                                       SharedSymbol(handle), SymbolDescription(handle)}) {
    EXPECT_TRUE(seen.count(cell)) << cell;
  }
  // Sizes and zones as the memory tools read them.
  Node external0 = Node(JS::GCCellPtr(external, JS::TraceKind::String));
  // The 77 comes from the string's callbacks; MallocSizeOfForTests would have added 1000. The rope
  // below has no buffer, so it stays at 24.
  EXPECT_EQ(external0.size(MallocSizeOfForTests), 32u + 77u);
  EXPECT_EQ(Node(JS::GCCellPtr(left, JS::TraceKind::String)).size(MallocSizeOfForTests), 24u + 1000u);
  EXPECT_EQ(Node(JS::GCCellPtr(rope, JS::TraceKind::String)).size(MallocSizeOfForTests), 24u);
  EXPECT_EQ(Node(JS::GCCellPtr(handle, JS::TraceKind::Symbol)).zone(), heap.cx()->Zone());
  EXPECT_TRUE(Node(JS::GCCellPtr(SharedSymbol(handle), JS::TraceKind::Symbol)).zone()->IsAtomsZone());
  EXPECT_FALSE(Node(JS::GCCellPtr(rope, JS::TraceKind::String)).hasAllocationStack());
}

TEST(HeapGraph, PermanentAtomsAndWellKnownSymbolsAreNotEdges) {
  StringHeap heap;
  // The length 9 is the single static character plus the eight of "ordinary". The left child is a
  // permanent atom, so only the right child may appear as an edge.
  JSString* rope = NewRope(heap.cx(), heap.rt()->staticStrings->unit['x'], heap.latin1("ordinary"),
                           9, InitialHeap::Default);
  EXPECT_EQ(EdgeNames(heap, Node(JS::GCCellPtr(rope, JS::TraceKind::String))),
            std::vector<std::string>{"right child"});
  JS::Symbol* iterator = heap.rt()->wellKnownSymbols->symbols[0];
  // The handle refers to a well-known shared symbol, so not even that edge is listed.
  JS::Symbol* handle = ZoneLocalHandle(heap.cx(), iterator);
  EXPECT_TRUE(EdgeNames(heap, Node(JS::GCCellPtr(handle, JS::TraceKind::Symbol))).empty());
}

TEST(HeapGraph, EmptyNodesAndNames) {
  // None of these values is a heap cell, so each gives a node that tests false and has identifier
  // 0.
  const JS::Value values[] = {JS::Int32Value(3), JS::UndefinedValue(), JS::NullValue()};
  for (const JS::Value& v : values) {
    Node n = Node::FromValue(v);
    EXPECT_FALSE(n);
    EXPECT_EQ(n.identifier(), 0u);
  }
  EXPECT_DEATH((void)Node().typeName(), "null ubi::Node");
  EXPECT_STREQ(JS::ubi::CoarseTypeToString(JS::ubi::CoarseType(5)), "Unknown");
  EXPECT_STREQ(JS::ubi::CoarseTypeToString(JS::ubi::CoarseType::Script), "Script");
  StringHeap heap;
  // Neither init nor addRoot is called, so the range has no edges, but it still exists and has to
  // be deleted.
  JS::ubi::RootList empty(heap.cx(), false);
  JS::ubi::EdgeRange* range = empty.node().edges(heap.cx(), false);
  EXPECT_TRUE(range->empty());
  delete range;
}

// One node of each concrete type, described line by line and compared with a golden file.
TEST(HeapGraph, OneNodeOfEachTypeMatchesTheGoldenFile) {
  NoopCallbacks callbacks;
  StringHeap heap;
  std::vector<std::pair<std::string, Node>> nodes;
  auto add = [&](const char* aLabel, void* aCell, JS::TraceKind aKind) {
    nodes.emplace_back(aLabel, Node(JS::GCCellPtr(aCell, aKind)));
  };
  JSString* left = heap.latin1(std::string(40, 'a'));
  add("heap string", left, JS::TraceKind::String);
  add("inline string", heap.latin1("inline"), JS::TraceKind::String);
  add("rope", ConcatStrings(heap.cx(), left, heap.latin1(std::string(30, 'b'))),
      JS::TraceKind::String);
  add("dependent string", NewDependentString(heap.cx(), left, 1, 30), JS::TraceKind::String);
  std::string text(40, 'x');
  bool allocated;
  add("external string",
      NewExternalLatin1String(heap.cx(), reinterpret_cast<const Latin1Char*>(text.data()),
                              text.size(), &callbacks, &allocated),
      JS::TraceKind::String);
  JS::Symbol* handle = NewSymbol(heap.cx(), JS::Symbol::kUniqueCode, heap.latin1("desc"));
  add("symbol handle", handle, JS::TraceKind::Symbol);
  add("shared symbol", SharedSymbol(handle), JS::TraceKind::Symbol);
  const struct {
    const char* label;
    gc::AllocKind kind;
  } others[] = {
      {"object", gc::AllocKind::Object0},      {"bigint", gc::AllocKind::BigInt},
      {"getter-setter", gc::AllocKind::GetterSetter}, {"shape", gc::AllocKind::Shape},
      {"base shape", gc::AllocKind::BaseShape}, {"jit code", gc::AllocKind::JitCode},
      {"script", gc::AllocKind::Script},       {"scope", gc::AllocKind::Scope},
      {"regexp shared", gc::AllocKind::RegExpShared}, {"prop map", gc::AllocKind::CompactPropMap},
  };
  for (const auto& o : others) {
    uintptr_t* cell = NewZeroedCell(heap, o.kind);
    if (o.kind == gc::AllocKind::Scope) cell[1] = 9;  // a with scope: no names, no data
    // Unlike in add, no trace kind is given here: it has to be found from the cell itself.
    nodes.emplace_back(o.label, Node(JS::GCCellPtr(reinterpret_cast<gc::Cell*>(cell))));
  }
  // Names are wanted this time, so the root's name appears among the edges of the last node.
  JS::ubi::RootList roots(heap.cx(), true);
  ASSERT_TRUE(roots.addRoot(nodes[0].second, u"a named root"));
  nodes.emplace_back("root list", roots.node());

  std::ostringstream out;
  for (const auto& [label, node] : nodes) {
    out << label << ": " << Narrow(node.typeName()) << " "
        << JS::ubi::CoarseTypeToString(node.coarseType()) << " size "
        << node.size(MallocSizeOfForTests) << " zone "
        << (!node.zone() ? "none" : node.zone()->IsAtomsZone() ? "atoms" : "user");
    if (const char* className = node.objectClassName()) out << " class " << className;
    out << " edges";
    for (const std::string& name : EdgeNames(heap, node)) out << " [" << name << "]";
    out << "\n";
  }
  // Labels, their order, the line layout and the fake sizes 1000 and 77 all go into the text, so
  // changing any of them means changing the stored file too. If the file cannot be read, the
  // expected text is empty and the comparison fails.
  std::ifstream golden(VORNIX_TEST_DATA_DIR "/heap_graph_nodes.txt");
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(out.str(), expected.str());
}

}  // namespace
}  // namespace js
