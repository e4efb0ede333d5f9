// Storage modes, flags, growth and the length limit of the string record.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/strings/bqString.h"
#include "kelcom/strings/tests/StringTestSupport.h"

using strings_test::FailingAllocations;
using strings_test::Str;

namespace {

// One mebi, used below both as a length in characters and as the step of large allocations.
constexpr uint32_t kUnit = 0x100000;

TEST(StringStorage, GrowthFollowsPowersOfTwoThenMebiSteps) {
  struct Case {
    const char* mName;
    uint32_t mFirst;     // first length set on an empty string
    uint32_t mSecond;    // then this length (0: none)
    uint32_t mExpected;  // capacity afterwards
  };
  // A block holds an 8-byte header, the text and a terminator, so capacity is the block size less
  // 9. One character needs 10 bytes, gets 16 and leaves 7; eight need 17, get 32 and leave 23.
  // From 0x800000 characters on, sizes round up to whole mebibytes: 8 MiB + 9 bytes becomes 9 MiB.
  // Growing that block by an eighth gives 10.125 MiB, rounded to 11, unless the request itself
  // needs more, as 12 MiB + 9 does.
  const Case kCases[] = {
      {"one char takes a 16-byte block", 1, 0, 7},
      {"seven chars still fit it", 7, 0, 7},
      {"eight chars take 32 bytes", 8, 0, 23},
      {"just below the boundary", 0x7FFFFF, 0, 0x800000 * 2 - 9},
      {"at the boundary: mebi steps", 0x800000, 0, 9 * kUnit - 9},
      {"growth by an eighth, rounded", 0x800000, 9 * kUnit, 11 * kUnit - 9},
      {"request larger than an eighth", 0x800000, 12 * kUnit, 13 * kUnit - 9},
  };
  for (const Case& c : kCases) {
    bqCString s;
    s.SetLengthTo(c.mFirst);
    // The second length is set on the same string, because the growth by an eighth starts from the
    // block it already has.
    if (c.mSecond) {
      s.SetLengthTo(c.mSecond);
    }
    EXPECT_EQ(s.Capacity(), c.mExpected) << c.mName;
    // The storage size leaves out the header but counts the terminator, hence capacity plus one.
    EXPECT_EQ(s.GetStringBuffer()->StorageSize(), c.mExpected + 1) << c.mName;
  }

  // Units take two bytes, so capacity is (block - 8) / 2 - 1: a 16-byte block gives 3, 32 bytes
  // give 11, and 18 MiB give 9 * kUnit - 5.
  const Case kWideCases[] = {
      {"one unit takes a 16-byte block", 1, 0, 3},
      {"four units take 32 bytes", 4, 0, 11},
      {"at the boundary: 2 MiB steps", 0x800000, 0, 9 * kUnit - 5},
  };
  for (const Case& c : kWideCases) {
    bqString s;
    s.SetLengthTo(c.mFirst);
    EXPECT_EQ(s.Capacity(), c.mExpected) << c.mName;
    EXPECT_EQ(s.GetStringBuffer()->StorageSize(), (c.mExpected + 1) * 2) << c.mName;
  }
}

TEST(StringStorage, EachStorageKindHasItsDataFlags) {
  static const char kLiteral[] = "literal";
  // Comes from malloc because the adopting string takes the block over; the test must not free it.
  // The four bytes include the terminator.
  char* adopted = static_cast<char*>(malloc(4));
  memcpy(adopted, "abc", 4);

  bqCString empty;
  bqCString voided;
  voided.SetVoid(true);
  bqCString heap("heap text");
  bqCString adopting;
  adopting.AdoptHeapBuffer(adopted);
  bqAutoCString inlined("short");
  bqCString literal;
  literal.AssignLiteral(kLiteral);
  bqDependentCString dependent("dependent");
  // The view covers "eap" inside "heap text", so no terminator follows its last character.
  SubstringView<char> view(heap, 1, 3);
  bqCString fromLiteral(literal);

  struct Case {
    const char* mName;
    // Held by reference, since a copy would have storage and flags of its own. The strings must
    // therefore outlive the table.
    const bqACString& mStr;
    uint16_t mDataFlags;
    uint16_t mClassFlags;
  };
  // The data flags combine bits: a shared heap buffer has 0x0D, and an adopted block lacks only
  // the 0x04 of it. Void is the empty value 0x01 plus 0x02. The class flags follow the type of the
  // string and not its present storage: 0x03 for the auto string, 0x00 for the view and 0x02 for
  // the others here.
  const Case kCases[] = {
      {"empty", empty, 0x01, 0x02},
      {"void", voided, 0x03, 0x02},
      {"shared heap", heap, 0x0D, 0x02},
      {"adopted", adopting, 0x09, 0x02},
      {"inline", inlined, 0x11, 0x03},
      {"literal", literal, 0x21, 0x02},
      {"dependent", dependent, 0x01, 0x02},
      {"view", view, 0x00, 0x00},
      {"copy of literal", fromLiteral, 0x21, 0x02},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.mStr.GetDataFlags(), c.mDataFlags) << c.mName;
    EXPECT_EQ(c.mStr.GetClassFlags(), c.mClassFlags) << c.mName;
  }
  // Pointer equality shows that assigning a literal copies nothing; the string refers to the
  // static array, which has to stay alive.
  EXPECT_EQ(literal.Data(), kLiteral);
  EXPECT_EQ(Str(adopting), "abc");
  EXPECT_EQ(Str(view), "eap");
}

TEST(StringStorage, AutoStringRecordLayout) {
  bqAutoCString s;
  // Pins the record byte by byte: the inline capacity is a uint32_t at offset 16 and the inline
  // text starts right after it at 20. Adding or reordering a member breaks this test. Capacity
  // leaves out the terminator, so a buffer of 16 reports 15.
  const auto* base = reinterpret_cast<const char*>(&s);
  EXPECT_EQ(reinterpret_cast<const char*>(s.Data()), base + 20);
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(base + 16), 63u);
  EXPECT_EQ(s.Capacity(), 63u);
  bqAutoCStringN<16> small;
  EXPECT_EQ(small.Capacity(), 15u);
}

TEST(StringStorage, CopiesShareAHeapBufferUntilWritten) {
  bqCString a("shared text that lives on the heap");
  bqCString b(a);
  bqAutoCString c;
  c = a;
  ASSERT_EQ(a.Data(), b.Data());
  ASSERT_EQ(a.Data(), c.Data()) << "an auto string shares instead of copying inline";
  EXPECT_EQ(a.GetStringBuffer()->RefCount(), 3u);
  EXPECT_FALSE(a.IsWritable());
  // A shared buffer reports no capacity, because nothing may be written to it in place.
  EXPECT_EQ(a.Capacity(), 0u);

  // The first write gives b a buffer of its own and drops the count from 3 to 2, so a keeps its
  // text.
  ASSERT_TRUE(b.StoreCharAt('S', 0));
  EXPECT_NE(a.Data(), b.Data());
  EXPECT_EQ(Str(a), "shared text that lives on the heap");
  EXPECT_EQ(Str(b), "Shared text that lives on the heap");
  EXPECT_EQ(a.GetStringBuffer()->RefCount(), 2u);

  // Once c has left as well, a is the sole holder and becomes writable again without a copy.
  c.AppendChar('!');
  EXPECT_EQ(Str(a), "shared text that lives on the heap");
  EXPECT_EQ(a.GetStringBuffer()->RefCount(), 1u);
  EXPECT_TRUE(a.IsWritable());
}

TEST(StringStorage, VoidVersusEmpty) {
  struct Case {
    const char* mName;
    void (*mAct)(bqCString&);
    bool mVoid;
  };
  // Setting a length or assigning, even from null, replaces the value and so clears the void
  // state. Appending nothing changes nothing, so a void string stays void. Adopting null is the
  // one row that makes a string void without SetVoid or a void source.
  const Case kCases[] = {
      {"SetVoid(true)", [](bqCString& s) { s.SetVoid(true); }, true},
      {"SetVoid(false) after void",
       [](bqCString& s) {
         s.SetVoid(true);
         s.SetVoid(false);
       },
       false},
      {"assign from a void string", [](bqCString& s) { s = VoidCStringSingleton(); }, true},
      {"assign from an empty string",
       [](bqCString& s) {
         s.SetVoid(true);
         s = StaticEmptyCString();
       },
       false},
      {"SetLength(0) on void",
       [](bqCString& s) {
         s.SetVoid(true);
         // A failing ASSERT returns only from this lambda, so the checks in the loop below still
         // run.
         ASSERT_TRUE(s.SetLengthFallible(0));
       },
       false},
      {"append nothing keeps void",
       [](bqCString& s) {
         s.SetVoid(true);
         s.AppendChars("x", 0);
       },
       true},
      {"assign null makes it empty",
       [](bqCString& s) {
         s.SetVoid(true);
         s.AssignChars(nullptr, 5);
       },
       false},
      {"adopting null", [](bqCString& s) { s.AdoptHeapBuffer(nullptr, 3); }, true},
      {"empty tuple append keeps void",
       [](bqCString& s) {
         s.SetVoid(true);
         bqCString e;
         s.AppendTuple(e + e);
       },
       true},
  };
  for (const Case& c : kCases) {
    // Starts with text, so each action must also bring the length down to 0.
    bqCString s("text");
    c.mAct(s);
    EXPECT_EQ(s.IsVoid(), c.mVoid) << c.mName;
    EXPECT_EQ(s.Length(), 0u) << c.mName;
    EXPECT_EQ(s.GetDataFlags(), c.mVoid ? 0x03 : 0x01) << c.mName;
    // Even a void string points at a terminator, so Data() can be read without a null check.
    EXPECT_EQ(s.Data()[0], 0) << c.mName;
  }
}

TEST(StringStorage, TooLargeStops) {
  static char sText[] = "abc";
  // The size_t cast comes before the addition, so the sum is worked out in the wider type and ends
  // up one past the limit.
  EXPECT_DEATH(
      {
        bqCString s;
        s.AdoptHeapBuffer(strdup("x"), size_t(bqCString::kMax) + 1);
      },
      "HLV_RELEASE_ASSERT\\(aLength <= kMax\\) \\(string is too large\\)");
  EXPECT_DEATH(bqDependentCString(sText, size_t(bqCString::kMax) + 1),
               "HLV_RELEASE_ASSERT\\(aLength <= kMax\\) \\(string is too large\\)");
  EXPECT_DEATH(SubstringView<char16_t>(u"abc", size_t(bqString::kMax) + 1),
               "HLV_RELEASE_ASSERT\\(aLength <= kMax\\) \\(string is too large\\)");
  // Growing past the limit ends as an out-of-memory crash, unlike the constructors and adoption
  // above, which fail the length assertion.
  EXPECT_DEATH(
      {
        bqCString s("abc");
        s.SetLengthTo(uint64_t(bqCString::kMax) + 1);
      },
      "HLV_CRASH\\(OOM\\)");
  EXPECT_DEATH(
      {
        bqCString s("abc");
        s.ShortenTo(4);
      },
      "HLV_RELEASE_ASSERT\\(aNewLength <= base_string_type::mLength\\) \\(Truncate cannot "
      "make string longer\\)");
}

TEST(StringStorage, LimitIsAcceptedAndOneMoreRefused) {
  bqCString s("keep");
  bqString w(u"keep");
  // Created after both strings, so their own buffers could still be allocated.
  FailingAllocations failing;
  EXPECT_FALSE(s.SetLengthFallible(uint64_t(bqCString::kMax) + 1));
  // This works only as the first check: the recorded size stays until another allocation fails, so
  // after the next call it is no longer 0.
  EXPECT_EQ(FailingAllocations::LastRequest(), 0u) << "refused before allocating";
  EXPECT_FALSE(s.SetLengthFallible(bqCString::kMax));
  EXPECT_EQ(FailingAllocations::LastRequest(), 8u + bqCString::kMax + 1) << "kMax is tried";

  EXPECT_FALSE(w.SetLengthFallible(uint64_t(bqString::kMax) + 1));
  EXPECT_FALSE(w.SetLengthFallible(bqString::kMax));
  // Header plus text and terminator at two bytes a unit, widened to 64 bits before the doubling.
  EXPECT_EQ(FailingAllocations::LastRequest(), 8u + (uint64_t(bqString::kMax) + 1) * 2);
  EXPECT_EQ(Str(s), "keep");
  EXPECT_EQ(Str(w), u"keep");
}

TEST(StringStorage, FallibleFormsFailWithoutChangingTheString) {
  struct Case {
    const char* mName;
    bool (*mAct)(bqCString&);
  };
  // Each action needs more than the capacity of 23, so it has to allocate. The tuple, for
  // instance, makes 30 characters, and replacing the single "a" makes 9 + 33 = 42.
  const Case kCases[] = {
      {"SetLengthFallible", [](bqCString& s) { return s.SetLengthFallible(100); }},
      {"ReserveCapacityFallible", [](bqCString& s) { return s.ReserveCapacityFallible(100); }},
      {"AppendCharsFallible",
       [](bqCString& s) { return s.AppendCharsFallible("0123456789abcdef0123456789"); }},
      {"AssignCharsFallible",
       [](bqCString& s) { return s.AssignCharsFallible("a much longer replacement text"); }},
      {"AppendCharFallible on a full buffer",
       [](bqCString& s) {
         // The first 13 appends fill the buffer from 10 to 23 characters and succeed; the
         // fourteenth has to allocate and fails.
         for (int i = 0; i < 20; ++i) {
           if (!s.AppendCharFallible('x')) {
             return false;
           }
         }
         return true;
       }},
      {"ReplaceRangeFallible",
       [](bqCString& s) { return s.ReplaceRangeFallible(1, 1, "a much longer replacement text"); }},
      {"AssignTupleFallible",
       [](bqCString& s) {
         bqDependentCString a("0123456789");
         return s.AssignTupleFallible(a + a + a);
       }},
      {"ReplaceAllOccurrencesFallible",
       [](bqCString& s) {
         bqDependentCString target("a");
         bqDependentCString repl("a long long long long replacement");
         return s.ReplaceAllOccurrencesFallible(target, repl);
       }},
  };
  for (const Case& c : kCases) {
    bqCString s;
    s.AssignChars("abcdefghij");  // capacity 23: room for 13 more
    s.SetLengthTo(18);
    s.ShortenTo(10);
    const char* data = s.Data();
    {
      // The inner scope puts the normal allocator back before the checks and before the next row
      // builds its string.
      FailingAllocations failing;
      EXPECT_FALSE(c.mAct(s)) << c.mName;
    }
    EXPECT_EQ(s.Data(), data) << c.mName;
    EXPECT_EQ(s.GetDataFlags(), 0x0D) << c.mName;
    // Not an exact length, because the row of single appends keeps the 13 characters that fitted.
    EXPECT_GE(s.Length(), 10u) << c.mName;
    EXPECT_EQ(std::string(s.Data(), 10), "abcdefghij") << c.mName;
    EXPECT_EQ(s.Data()[s.Length()], 0) << c.mName;
  }
}

TEST(StringStorage, InfallibleFailureEndsWithOOM) {
  // The failing allocator is installed inside the death statement, which runs in a child process,
  // so the parent's allocator is left alone.
  EXPECT_DEATH(
      {
        bqCString s;
        FailingAllocations failing;
        s.SetLengthTo(1000);
      },
      "HLV_CRASH\\(OOM\\)");
  EXPECT_DEATH(
      {
        bqString s;
        FailingAllocations failing;
        s.AppendChars(u"0123456789");
      },
      "HLV_CRASH\\(OOM\\)");
}

TEST(StringStorage, ShrinkingKeepsOrFreesTheBuffer) {
  // An auto string moves its text back inline.
  bqAutoCString autoStr;
  // 1000 characters exceed the 63 inline ones, so the text goes to the heap; a length of 10 fits
  // inline again.
  autoStr.SetLengthTo(1000);
  memset(autoStr.BeginWriting(), 'q', 1000);
  EXPECT_EQ(autoStr.GetDataFlags(), 0x0D);
  ASSERT_TRUE(autoStr.SetLengthFallible(10));
  EXPECT_EQ(autoStr.GetDataFlags(), 0x11);
  EXPECT_EQ(Str(autoStr), "qqqqqqqqqq");

  // A large private buffer is reallocated smaller; within 384 characters it is kept.
  bqCString s;
  // 1000 characters need 1009 bytes and get a 1024-byte block, capacity 1015. A length of 700
  // would need that same block, so nothing is gained by moving. For 10 the new capacity is 23, and
  // the saving of 992 is above 384.
  s.SetLengthTo(1000);
  const char* big = s.Data();
  ASSERT_TRUE(s.SetLengthFallible(700));
  EXPECT_EQ(s.Data(), big) << "1015 - 1015 <= 384: same buffer";
  ASSERT_TRUE(s.SetLengthFallible(10));
  EXPECT_NE(s.Data(), big);
  EXPECT_EQ(s.Capacity(), 23u);

  // A shrinking request whose allocation fails still succeeds on the old buffer.
  bqCString t;
  t.SetLengthTo(1000);
  memset(t.BeginWriting(), 'z', 1000);
  const char* old = t.Data();
  {
    FailingAllocations failing;
    // Moving to a smaller block only saves memory, so when it fails the old buffer serves on and
    // the call still returns true.
    EXPECT_TRUE(t.SetLengthFallible(10));
  }
  EXPECT_EQ(t.Data(), old);
  EXPECT_EQ(Str(t), "zzzzzzzzzz");
}

TEST(StringStorage, StoreCharAtAndWritableBuffers) {
  bqCString s("abc");
  // An index equal to the length is refused; the terminator cannot be overwritten this way.
  EXPECT_FALSE(s.StoreCharAt('x', 3));
  EXPECT_EQ(Str(s), "abc");
  EXPECT_TRUE(s.StoreCharAt('x', 2));
  EXPECT_EQ(Str(s), "abx");

  char* p;
  // Sets the length to 5 and keeps the first three characters; the caller has to fill the two new
  // ones.
  EXPECT_EQ(s.GetWritableBuffer(&p, 5), 5u);
  memcpy(p + 3, "yz", 2);
  EXPECT_EQ(Str(s), "abxyz");

  bqresult rv;
  // Keeps the first 2 characters and makes room for at least 40. The text after the prefix is the
  // caller's to write before CloseBulkWrite sets the final length.
  uint32_t capacity = s.OpenBulkWrite(40, 2, ShrinkPolicy::kKeepCapacity, &rv);
  ASSERT_EQ(rv, BQ_OK);
  ASSERT_GE(capacity, 40u);
  memset(s.BulkWriteData() + 2, '-', 38);
  s.CloseBulkWrite(40);
  EXPECT_EQ(Str(s), "ab" + std::string(38, '-'));
}

TEST(StringStorage, FlatPreparation) {
  bqCString s("prefix and more");
  // 100 characters need 109 bytes, so a 128-byte block gives 119. Only the 6 characters named as
  // the prefix are kept.
  EXPECT_EQ(PrepareWriteBufferFlat(&s, 100, 6, ShrinkPolicy::kKeepCapacity), 119u);
  EXPECT_EQ(std::string(s.Data(), 6), "prefix");
  EXPECT_EQ(PrepareWriteBufferFlat(&s, bqCString::kMax + 1u, 6, ShrinkPolicy::kKeepCapacity),
            0xFFFFFFFFu);
  bqAutoString w;
  EXPECT_EQ(PrepareWriteBufferFlat(&w, 10, 0, ShrinkPolicy::kAllowShrinking), 63u);
  // Asking for nothing leaves the plain empty state, flags 0x01, and not the inline buffer with
  // its 63 characters.
  EXPECT_EQ(PrepareWriteBufferFlat(&w, 0, 0, ShrinkPolicy::kAllowShrinking), 0u);
  EXPECT_EQ(w.GetDataFlags(), 0x01);
}

TEST(StringStorage, ShareAndMeasure) {
  bqCString a("buffer to share with another string");
  // A plain pointer without a reference of its own; it stays valid because a holds the buffer
  // throughout.
  halvane::StringBuffer* buffer = a.GetStringBuffer();
  bqCString b;
  b.ShareStringBuffer(buffer, 6);
  EXPECT_EQ(buffer->RefCount(), 2u);
  EXPECT_EQ(b.GetDataFlags(), 0x0D);
  EXPECT_EQ(Str(b), "buffer");

  // Reports 100 for any block, so the totals below show how many blocks were measured: 200 is the
  // record plus its buffer.
  auto sizeOf = [](const void*) -> size_t { return 100; };
  // A shared buffer counts as 0 here, so that adding up several strings does not count it more
  // than once.
  EXPECT_EQ(a.SizeOfBufferIfUnshared(sizeOf), 0u);
  EXPECT_EQ(a.SizeOfBufferEvenIfShared(sizeOf), 100u);
  b.MakeEmpty();
  EXPECT_EQ(a.SizeOfBufferIfUnshared(sizeOf), 100u);
  EXPECT_EQ(a.SizeOfIncludingBufferIfUnshared(sizeOf), 200u);
  bqAutoCString inlined("x");
  EXPECT_EQ(inlined.SizeOfBufferEvenIfShared(sizeOf), 0u);
}

}  // namespace
