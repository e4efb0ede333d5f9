/*
 * Exercises the life of a rope: concatenation either copies into an inline string or links two
 * children, and flattening later gathers the leaves into one buffer owned by the root, leaving
 * interior ropes dependent on it. Other tests cover dependent strings made directly, reading a
 * rope without flattening it, and swapping a string's characters for a reference to an atom.
 * Expected text is taken through RopeChars before a flatten, because flattening changes the rope
 * in place. Exact flag words and capacities are compared, so a change to the string layout or to
 * buffer growth shows up here.
 */
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/tests/StringHeapFixture.h"
#include "kelcom/strings/bqTSubstring.h"

namespace js {
namespace {

using test::Chars;
using test::RopeChars;
using test::StringHeap;

// The text has a period of 23 characters, so a piece copied to a wrong offset is likely to compare
// unequal.
std::string Repeat(size_t aLength, char aFirst = 'a') {
  std::string text;
  for (size_t i = 0; i < aLength; ++i) text.push_back(char(aFirst + i % 23));
  return text;
}
// A nonzero aHigh overwrites the first unit, which gives the string a character Latin-1 cannot
// hold; aText must not be empty then.
std::u16string Wide(const std::string& aText, char16_t aHigh = 0) {
  std::u16string out(aText.begin(), aText.end());
  if (aHigh) out[0] = aHigh;
  return out;
}

TEST(RopeConcat, CopiesUpToTheInlineLimitAndMakesRopesBeyond) {
  StringHeap heap;
  struct Case {
    size_t left, right;
    bool leftWide, rightWide;
    bool rope;
    uint32_t flags;
  };
  // The inline limit depends on the width of the result, which is two-byte as soon as either side
  // is. Latin-1 fits up to 24 characters, so 10+14 is copied and 10+15 becomes a rope; two-byte
  // fits up to 12, so 5+7 is copied and 5+8 becomes a rope.
  const Case cases[] = {
      {10, 14, false, false, false, 0x4D0},  // fat inline Latin-1 of 24
      {10, 15, false, false, true, 0x400},   // a Latin-1 rope
      {3, 5, false, false, false, 0x450},
      {5, 7, false, true, false, 0xD0},  // the Latin-1 side widened
      {5, 8, true, false, true, 0x0},
      {3, 5, true, true, false, 0x50},
  };
  for (const Case& c : cases) {
    std::string l = Repeat(c.left, 'a');
    std::string r = Repeat(c.right, 'k');
    JSString* left = c.leftWide ? heap.twoByte(Wide(l, u'\u0101')) : heap.latin1(l);
    JSString* right = c.rightWide ? heap.twoByte(Wide(r, u'\u0102')) : heap.latin1(r);
    JSString* s = ConcatStrings(heap.cx(), left, right);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->IsRope(), c.rope) << c.left << "+" << c.right;
    EXPECT_EQ(s->Flags(), c.flags) << c.left << "+" << c.right;
    EXPECT_EQ(RopeChars(s), RopeChars(left) + RopeChars(right));
  }
  JSString* some = heap.latin1("some text");
  // With an empty side the other operand itself comes back, with no new string made.
  EXPECT_EQ(ConcatStrings(heap.cx(), heap.rt()->emptyString, some), some);
  EXPECT_EQ(ConcatStrings(heap.cx(), some, heap.rt()->emptyString), some);
}

#ifndef NDEBUG
// A collection inside the rope's own allocation must keep the children it is handed alive.
TEST(RopeConcat, ChildrenSurviveACollectionDuringTheRopeAllocation) {
  StringHeap heap;
  std::string l = Repeat(40, 'a');
  std::string r = Repeat(40, 'b');
  JSString* left = heap.latin1(l);
  JSString* right = heap.latin1(r);
  // The count is compared after the allocation to prove that a collection really ran; without that
  // the test could pass having exercised nothing.
  uint64_t collections = heap.rt()->gc->majorGCNumber;
  gc::detail::SetCompactingStressForTesting(1);
  JSString* rope = NewRope(heap.cx(), left, right, 80, InitialHeap::Default);
  // Stress is switched off before the checks, so that only the rope's allocation runs under it.
  gc::detail::SetCompactingStressForTesting(0);
  ASSERT_NE(rope, nullptr);
  EXPECT_GT(heap.rt()->gc->majorGCNumber, collections);
  // Besides being alive, the children must still be at the addresses held in the local pointers.
  ASSERT_EQ(rope->LeftChild(), left);
  ASSERT_EQ(rope->RightChild(), right);
  // Swept children would no longer be the linear strings they were.
  ASSERT_TRUE(test::IsMarkedBlack(left) && test::IsMarkedBlack(right));
  ASSERT_TRUE(left->IsLinear() && right->IsLinear());
  ASSERT_EQ(left->Length() + right->Length(), 80u);
  EXPECT_EQ(RopeChars(rope), Wide(l) + Wide(r));
}
#endif

TEST(RopeConcat, TotalBeyondTheMaximumIsOverflow) {
  StringHeap heap;
  // Doubling ropes reach 2^29 characters without copying any.
  JSString* s = heap.latin1(Repeat(32));
  // While the length is at most half the maximum, its double still fits. The loop therefore ends
  // with the first string whose double is too long: from 2^5, 24 doublings give 2^29.
  while (s->Length() <= JSString::kMaxLength / 2) {
    s = ConcatStrings(heap.cx(), s, s);
    ASSERT_NE(s, nullptr);
  }
  // The AllowGC::No form returns null and leaves no exception pending, so null alone does not mean
  // an error was reported. The default form below fails on the same input and does report one.
  EXPECT_EQ(ConcatStrings<AllowGC::No>(heap.cx(), s, s), nullptr);
  EXPECT_FALSE(heap.cx()->IsExceptionPending());
  EXPECT_EQ(ConcatStrings(heap.cx(), s, s), nullptr);
  EXPECT_EQ(heap.takeError(), uint32_t(JSMSG_ALLOC_OVERFLOW));
}

TEST(RopeFlatten, InteriorRopesDependOnTheRoot) {
  StringHeap heap;
  JSString* a = heap.latin1(Repeat(20, 'a'));
  JSString* b = heap.latin1(Repeat(20, 'f'));
  JSString* c = heap.twoByte(Wide(Repeat(20, 'k'), u'\u263A'));
  JSString* ab = ConcatStrings(heap.cx(), a, b);
  JSString* abc = ConcatStrings(heap.cx(), ab, c);
  JSString* bc = ConcatStrings(heap.cx(), b, c);
  JSString* root = ConcatStrings(heap.cx(), abc, bc);  // ((a b) c) (b c)
  // Captured before flattening, since the root is rewritten in place and comes back as the same
  // string.
  std::u16string expected = RopeChars(root);
  ASSERT_EQ(FlattenString(heap.cx(), root), root);
  EXPECT_EQ(Chars(root), expected);
  EXPECT_TRUE(root->IsExtensible());
  EXPECT_TRUE(root->IsDependedOn());
  EXPECT_EQ(root->Flags() & 0xFFFFu, 0x4090u);  // 100 UTF-16 units: a malloc buffer
  // The capacity is rounded up from 100 to a power of two, which leaves room for later appends.
  EXPECT_EQ(root->Capacity(), 128u);
  // Each interior rope points straight at the root, even ab, which was nested inside abc. Chains
  // of dependent strings are thus avoided.
  for (JSString* interior : {ab, abc, bc}) {
    EXPECT_TRUE(interior->IsDependent());
    EXPECT_EQ(interior->Base(), root);
    EXPECT_EQ(Chars(interior), RopeChars(interior));
  }
  // abc covers the first 60 characters, so bc starts at offset 60.
  EXPECT_EQ(Chars(bc), expected.substr(60));
}

TEST(RopeFlatten, BufferSizesAtTheSharingThreshold) {
  StringHeap heap;
  struct Case {
    bool wide;
    size_t length;
    bool shared;
    size_t capacity;
  };
  // Both widths switch to a shared buffer at 514 bytes: 257 two-byte units or 514 Latin-1
  // characters. Unshared capacities are powers of two. A shared one fills 1024 bytes less 8, less
  // one terminating character: (1024 - 8) / 2 - 1 = 507 two-byte units.
  const Case cases[] = {
      {true, 256, false, 256}, {true, 257, true, 507},
      {false, 513, false, 1024}, {false, 514, true, 1024 - 8 - 1},
  };
  for (const Case& c : cases) {
    std::string l = Repeat(c.length / 2);
    // Taking the remainder keeps odd totals exact: 257 becomes 128 + 129.
    std::string r = Repeat(c.length - c.length / 2, 'b');
    JSString* left = c.wide ? heap.twoByte(Wide(l, u'\u0101')) : heap.latin1(l);
    JSString* rope = ConcatStrings(heap.cx(), left, heap.latin1(r));
    ASSERT_TRUE(rope->IsRope());
    ASSERT_NE(FlattenString(heap.cx(), rope), nullptr);
    EXPECT_EQ(rope->HasSharedBuffer(), c.shared) << c.length;
    EXPECT_EQ(rope->Capacity(), c.capacity) << c.length;
    if (c.shared) {
      // The terminator is expected right after the last character, not at the end of the capacity.
      const char* end = static_cast<const char*>(rope->RawChars()) + c.length * (c.wide ? 2 : 1);
      EXPECT_EQ(memcmp(end, "\0\0", c.wide ? 2 : 1), 0);
    }
  }
}

TEST(RopeFlatten, ReusesTheLeftmostExtensibleBuffer) {
  StringHeap heap;
  JSString* first = ConcatStrings(heap.cx(), heap.latin1(Repeat(300)), heap.latin1(Repeat(300, 'b')));
  ASSERT_NE(FlattenString(heap.cx(), first), nullptr);  // 600: a shared buffer of 1024 bytes
  const void* buffer = first->RawChars();
  JSString* tail = heap.latin1(Repeat(100, 'c'));
  // Sampled once tail exists, so the flatten of second is the only later step that could change
  // the charge.
  size_t charged = heap.zone()->mallocHeapSize.load();

  JSString* second = ConcatStrings(heap.cx(), first, tail);
  std::u16string expected = RopeChars(second);
  ASSERT_NE(FlattenString(heap.cx(), second), nullptr);
  // The buffer has room for 1015 characters, so the 100 of tail are appended to the 600 already
  // there and nothing on the left is copied.
  EXPECT_EQ(second->RawChars(), buffer);
  EXPECT_EQ(Chars(second), expected);
  EXPECT_TRUE(first->IsDependent());
  EXPECT_EQ(first->Base(), second);
  EXPECT_EQ(Chars(first), expected.substr(0, 600));
  // The buffer's charge moved from the leaf to the root.
  EXPECT_EQ(heap.zone()->mallocHeapSize.load(), charged);

  // A leaf whose shared buffer has a second owner is copied, not reused.
  JSString* third = ConcatStrings(heap.cx(), heap.latin1(Repeat(300)), heap.latin1(Repeat(300)));
  ASSERT_NE(FlattenString(heap.cx(), third), nullptr);
  auto* sb = halvane::StringBuffer::FromData(third->RawChars());
  // The extra reference stands for a second owner. Appending in place would write into a buffer
  // that owner also uses, so the flatten must allocate a new one and third keeps its own. The
  // Release at the end balances this reference.
  sb->AddRef();
  JSString* fourth = ConcatStrings(heap.cx(), third, tail);
  ASSERT_NE(FlattenString(heap.cx(), fourth), nullptr);
  EXPECT_NE(fourth->RawChars(), third->RawChars());
  EXPECT_TRUE(third->IsExtensible());
  sb->Release();
}

TEST(RopeFlatten, MillionDeepRopeNeedsNoRecursion) {
  StringHeap heap;
  JSString* leaf = heap.latin1("xy");
  JSString* s = leaf;
  const size_t kDepth = 1000000;
  for (size_t i = 0; i < kDepth; ++i) {
    // NewRope is called directly because ConcatStrings would copy the first few short results
    // inline. The rope leans left and shares a single leaf, and its length grows by 2 a step from
    // 2, giving 2,000,002 characters.
    s = NewRope(heap.cx(), s, leaf, s->Length() + 2, InitialHeap::Default);
    ASSERT_NE(s, nullptr);
  }
  // Marking walks the rope without recursion too.
  Rooted<JSString*> root(heap.rt(), RootKind::String, s);
  heap.markAll();
  EXPECT_TRUE(test::IsMarkedBlack(leaf));
  heap.finishMark();

  ASSERT_EQ(FlattenString(heap.cx(), s), s);
  ASSERT_EQ(s->Length(), 2 * (kDepth + 1));
  const Latin1Char* chars = s->Latin1Chars();
  bool all = true;
  // Gathered into one flag, so that a broken flatten gives one failure and not a million.
  for (size_t i = 0; i < s->Length(); i += 2) all &= chars[i] == 'x' && chars[i + 1] == 'y';
  EXPECT_TRUE(all);
}

TEST(DependentStrings, ShareTheBaseCharacters) {
  StringHeap heap;
  std::string text = Repeat(40) + "128" + "256" + Repeat(40, 'b');
  JSString* base = heap.latin1(text);
  // Static strings and inline copies for short windows.
  JSString* s128 = NewDependentString(heap.cx(), base, 40, 3);
  EXPECT_EQ(s128, heap.rt()->staticStrings->integer[128]);
  // The digits 256 are copied inline, whereas 128 was found among the static strings. Neither
  // result refers to the base, so it stays unmarked.
  JSString* s256 = NewDependentString(heap.cx(), base, 43, 3);
  EXPECT_TRUE(s256->IsInline());
  EXPECT_EQ(Chars(s256), u"256");
  EXPECT_FALSE(base->IsDependedOn());

  // Sixty characters are too many for an inline copy, so this window has to borrow the base's
  // characters and mark it as depended on.
  JSString* outer = NewDependentString(heap.cx(), base, 2, 60);
  ASSERT_TRUE(outer->IsDependent());
  EXPECT_EQ(outer->Base(), base);
  EXPECT_EQ(outer->Flags(), 0x430u);
  EXPECT_TRUE(base->IsDependedOn());
  EXPECT_EQ(Chars(outer), Wide(text.substr(2, 60)));
  // A window onto a dependent string depends on its base, at the added offset.
  JSString* inner = NewDependentString(heap.cx(), outer, 5, 25);
  ASSERT_TRUE(inner->IsDependent());
  EXPECT_EQ(inner->Base(), base);
  // Offset 5 in outer, which itself starts at 2, is offset 7 in base. The length of 25 is one more
  // than an inline Latin-1 string holds.
  EXPECT_EQ(inner->RawChars(), base->Latin1Chars() + 7);
  EXPECT_EQ(Chars(inner), Wide(text.substr(7, 25)));
  // The whole string is the string itself.
  EXPECT_EQ(NewDependentString(heap.cx(), base, 0, base->Length()), base);

  // An atom base is never marked as depended on.
  JSAtom* atom = Atomize(heap.cx(), text.data(), text.size());
  JSString* onAtom = NewDependentString(heap.cx(), atom, 1, 30);
  EXPECT_EQ(onAtom->Base(), atom);
  EXPECT_FALSE(atom->IsDependedOn());
}

TEST(RopeReading, HashAndCopyLeaveTheRopeAlone) {
  StringHeap heap;
  JSString* rope = ConcatStrings(heap.cx(), heap.latin1(Repeat(30)),
                                 heap.twoByte(Wide(Repeat(30, 'm'), u'\u0441')));
  std::u16string expected = RopeChars(rope);
  HashNumber hash;
  ASSERT_TRUE(HashRope(rope, rope->Length(), &hash));
  EXPECT_EQ(hash, AtomHash(expected.data(), expected.size()));
  // A prefix of 40 crosses a leaf boundary: 30 characters from the left leaf and 10 from the
  // right. The hash must equal that of the same characters laid out flat.
  ASSERT_TRUE(HashRope(rope, 40, &hash));
  EXPECT_EQ(hash, AtomHash(expected.data(), 40));
  // Both copies belong to the caller, who releases them with js_free.
  char16_t* copy = CopyRopeTwoByteChars(heap.cx(), rope, MallocArena);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy, expected.size()), expected);
  js_free(copy);
  Latin1Char* narrow = CopyRopeLatin1Chars(heap.cx(), rope, MallocArena);
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(narrow[30], Latin1Char(0x41));  // U+0441 keeps its low byte
  js_free(narrow);
  EXPECT_TRUE(rope->IsRope());
}

TEST(RopeReading, AtomReferenceReplacesCharacters) {
  StringHeap heap;
  JSAtom* atom = Atomize(heap.cx(), "a text for an atom reference", 28);
  JSString* inlineString = heap.latin1("short");
  // An inline string is refused and stays as it was.
  EXPECT_FALSE(TryReplaceWithAtomRef(inlineString, atom));
  JSString* rope = ConcatStrings(heap.cx(), heap.latin1("a text for an "),
                                 heap.latin1("atom reference"));
  // The halves have 14 characters each; their 28 exceed the inline limit of 24, so this is a rope.
  ASSERT_TRUE(rope->IsRope());
  ASSERT_TRUE(TryReplaceWithAtomRef(rope, atom));
  EXPECT_EQ(rope->Flags(), 0x630u);
  EXPECT_EQ(rope->Base(), atom);
  EXPECT_EQ(Chars(rope), Chars(atom));

  // Taken before the string exists, so equality afterwards shows that the charge for its own
  // characters was given back when the atom's replaced them.
  size_t before = heap.zone()->mallocHeapSize.load();
  JSString* heapString = heap.latin1(Repeat(28));
  // The text differs from the atom's although the length is the same, and the call still succeeds:
  // matching the characters is up to the caller.
  ASSERT_TRUE(TryReplaceWithAtomRef(heapString, atom));
  EXPECT_EQ(heap.zone()->mallocHeapSize.load(), before);
  // A string others depend on keeps its characters.
  JSString* base = heap.latin1(Repeat(60));
  ASSERT_TRUE(NewDependentString(heap.cx(), base, 1, 40)->IsDependent());
  // The dependent string points into these characters, so giving them up would leave it dangling.
  EXPECT_FALSE(TryReplaceWithAtomRef(base, atom));
}

}  // namespace
}  // namespace js
