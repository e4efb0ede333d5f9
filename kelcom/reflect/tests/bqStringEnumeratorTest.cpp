/*
 * Checks enumerators that walk an array of 8-bit or 16-bit strings, where one object answers
 * several interfaces, converts text between UTF-8 and UTF-16, and keeps a single position for
 * them. The helpers build a heap array, hand it to an adopting constructor and wrap the returned
 * pointer; Query then moves a test from one interface to another. The script tests install
 * FakeScript's functions as hooks, and the log these share shows the order in which values are
 * wrapped and results built. The fixture puts the earlier hooks back, which the last test needs
 * because it expects none to be set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/reflect/bqSimpleEnumerator.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"

namespace {

// The returned array has no owner yet, so the caller must pass it on to an adopting constructor,
// as the tests do through AdoptNarrow.
bqTArray<bqCString>* NarrowArray(std::initializer_list<const char*> aItems) {
  auto* array = new bqTArray<bqCString>();
  for (const char* item : aItems) {
    array->AppendElement(bqCString(item));
  }
  return array;
}

bqTArray<bqString>* WideArray(std::initializer_list<const char16_t*> aItems) {
  auto* array = new bqTArray<bqString>();
  for (const char16_t* item : aItems) {
    array->AppendElement(bqString(item));
  }
  return array;
}

RefPtr<bqIUTF8StringEnumerator> AdoptNarrow(bqTArray<bqCString>* aArray) {
  bqIUTF8StringEnumerator* result = nullptr;
  EXPECT_EQ(NewAdoptingUTF8StringEnumerator(&result, aArray), BQ_OK);
  // The constructor's result already carries a reference. Wrapping it without adding another means
  // the RefPtr's release is the final one; an extra count would leak the enumerator and its array.
  return RefPtr<bqIUTF8StringEnumerator>::dont_AddRef(result);
}

RefPtr<bqIStringEnumerator> AdoptWide(bqTArray<bqString>* aArray) {
  bqIStringEnumerator* result = nullptr;
  EXPECT_EQ(NewAdoptingStringEnumerator(&result, aArray), BQ_OK);
  return RefPtr<bqIStringEnumerator>::dont_AddRef(result);
}

// Borrows aFrom and returns a new reference of its own. A failed query is recorded by EXPECT_EQ
// but does not stop the test, so the caller would go on with a null pointer.
template <class To, class From>
RefPtr<To> Query(From* aFrom) {
  To* result = nullptr;
  EXPECT_EQ(aFrom->QueryInterface(To::kIID, reinterpret_cast<void**>(&result)), BQ_OK);
  return RefPtr<To>::dont_AddRef(result);
}

TEST(StringEnumerator, EmptyArray) {
  RefPtr<bqIStringEnumerator> e = AdoptWide(WideArray({}));
  // Starts as the opposite of the expected answer, so a HasMore that wrote nothing would be
  // caught.
  bool more = true;
  EXPECT_EQ(e->HasMore(&more), BQ_OK);
  EXPECT_FALSE(more);
  bqString text;
  EXPECT_EQ(e->GetNext(text), BQ_ERROR_UNEXPECTED);
  RefPtr<bqIUTF8StringEnumerator> utf8 = Query<bqIUTF8StringEnumerator>(e.get());
  bqCString narrow;
  EXPECT_EQ(utf8->GetNext(narrow), BQ_ERROR_UNEXPECTED);
  RefPtr<bqISimpleEnumerator> simple = Query<bqISimpleEnumerator>(e.get());
  bqISupports* element = nullptr;
  // Running past the end gives a different code here than through the two string interfaces, so
  // callers cannot compare against one shared value.
  EXPECT_EQ(simple->GetNext(&element), BQ_ERROR_FAILURE);
}

TEST(StringEnumerator, TranscodesBetweenFaces) {
  // UTF-8 "é" read as 16-bit is U+00E9; 16-bit U+00E9 read as 8-bit is its two UTF-8 bytes.
  RefPtr<bqIUTF8StringEnumerator> narrow = AdoptNarrow(NarrowArray({"\xc3\xa9", "b"}));
  RefPtr<bqIStringEnumerator> asWide = Query<bqIStringEnumerator>(narrow.get());
  bqString wideText;
  // Takes element 0 through the 16-bit interface, which is why the 8-bit read below gets "b" and
  // not the first string again.
  ASSERT_EQ(asWide->GetNext(wideText), BQ_OK);
  EXPECT_TRUE(wideText.EqualsWideCStr(u"\u00e9"));
  bqCString narrowText;
  ASSERT_EQ(narrow->GetNext(narrowText), BQ_OK);  // both faces share the index
  EXPECT_TRUE(narrowText.EqualsLiteral("b"));
  bool more = true;
  EXPECT_EQ(narrow->HasMore(&more), BQ_OK);
  EXPECT_FALSE(more);

  RefPtr<bqIStringEnumerator> wide = AdoptWide(WideArray({u"\u00e9"}));
  RefPtr<bqIUTF8StringEnumerator> asNarrow = Query<bqIUTF8StringEnumerator>(wide.get());
  ASSERT_EQ(asNarrow->GetNext(narrowText), BQ_OK);
  // Built from pointer and length, so the stored length must be two bytes as well. narrowText
  // still held "b" from the earlier read and has to be replaced, not appended to.
  EXPECT_EQ(std::string(narrowText.get(), narrowText.Length()), "\xc3\xa9");
}

TEST(StringEnumerator, SimpleFaceBoxesElementsByArrayKind) {
  RefPtr<bqIStringEnumerator> wide = AdoptWide(WideArray({u"one"}));
  RefPtr<bqISimpleEnumerator> simple = Query<bqISimpleEnumerator>(wide.get());
  bool more = false;
  EXPECT_EQ(simple->HasMoreElements(&more), BQ_OK);
  EXPECT_TRUE(more);
  bqISupports* element = nullptr;
  ASSERT_EQ(simple->GetNext(&element), BQ_OK);
  // The box type follows the array: 16-bit elements come out as bqISupportsString, 8-bit ones as
  // bqISupportsCString. Query takes its own reference before the one from GetNext is released, so
  // the box survives the switch.
  RefPtr<bqISupportsString> boxed = Query<bqISupportsString>(element);
  element->Release();
  bqString text;
  EXPECT_EQ(boxed->GetData(text), BQ_OK);
  EXPECT_TRUE(text.EqualsWideCStr(u"one"));

  RefPtr<bqIUTF8StringEnumerator> narrow = AdoptNarrow(NarrowArray({"two"}));
  simple = Query<bqISimpleEnumerator>(narrow.get());
  ASSERT_EQ(simple->GetNext(&element), BQ_OK);
  RefPtr<bqISupportsCString> cboxed = Query<bqISupportsCString>(element);
  element->Release();
  bqCString ctext;
  EXPECT_EQ(cboxed->GetData(ctext), BQ_OK);
  EXPECT_TRUE(ctext.EqualsLiteral("two"));
}

TEST(StringEnumerator, AnswersItsFacesButNotTheBareBase) {
  RefPtr<bqIUTF8StringEnumerator> e = AdoptNarrow(NarrowArray({"x"}));
  for (const bqIID* iid : {&bqIStringEnumerator::kIID, &bqIUTF8StringEnumerator::kIID,
                           &bqISimpleEnumerator::kIID, &bqISupports::kIID}) {
    void* result = nullptr;
    ASSERT_EQ(e->QueryInterface(*iid, &result), BQ_OK);
    // Each successful query adds a reference; without this release the enumerator would outlive e.
    static_cast<bqISupports*>(result)->Release();
  }
  // Starts non-null to show that a refused query also clears the out pointer.
  void* result = e.get();
  EXPECT_EQ(e->QueryInterface(bqIStringEnumeratorBase::kIID, &result), BQ_NOINTERFACE);
  EXPECT_EQ(result, nullptr);
}

// Holds the array as a member, so the array dies with its owner. The private destructor leaves
// destruction to Release and rules out stack instances.
class Owner final : public bqISupports {
  BQ_DECL_ISUPPORTS
 public:
  bqTArray<bqCString> mArray;

 private:
  ~Owner() = default;
};
BQ_IMPL_ISUPPORTS(Owner, bqISupports)

TEST(StringEnumerator, BorrowedArrayIsKeptAliveByItsOwner) {
  RefPtr<Owner> owner = new Owner();
  owner->mArray.AppendElement(bqCString("kept"));
  bqIUTF8StringEnumerator* raw = nullptr;
  ASSERT_EQ(NewUTF8StringEnumerator(&raw, &owner->mArray, owner.get()), BQ_OK);
  RefPtr<bqIUTF8StringEnumerator> e = RefPtr<bqIUTF8StringEnumerator>::dont_AddRef(raw);
  // One reference is the test's and the other was taken by the enumerator.
  EXPECT_EQ(owner->RefCountForTesting(), 2u);
  // From here the enumerator's reference alone keeps mArray alive; without it GetNext would read
  // freed memory.
  owner = nullptr;
  bqCString text;
  ASSERT_EQ(e->GetNext(text), BQ_OK);
  EXPECT_TRUE(text.EqualsLiteral("kept"));
}

TEST(StringEnumerator, ConstructorsRefuseNulls) {
  bqIUTF8StringEnumerator* narrow = nullptr;
  bqIStringEnumerator* wide = nullptr;
  // Lives on the stack, so it is passed to the borrowing constructor and must not go to an
  // adopting one, which would take over its deletion.
  bqTArray<bqCString> array;
  EXPECT_EQ(NewUTF8StringEnumerator(&narrow, nullptr, nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(NewUTF8StringEnumerator(nullptr, &array, nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(NewAdoptingStringEnumerator(&wide, nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(NewAdoptingUTF8StringEnumerator(&narrow, nullptr), BQ_ERROR_INVALID_ARG);
}

// A UTF-8 enumerator that writes only its UTF-8 half.
class Letters final : public bqUTF8StringEnumeratorBase {
  BQ_DECL_ISUPPORTS
 public:
  bqresult HasMore(bool* aResult) override {
    *aResult = mNext < 2;
    return BQ_OK;
  }
  // Call one sees mNext 0 and gives "a", call two sees 1 and gives the three bytes of U+20AC, and
  // later calls fail without touching aResult. Declaring this overload hides the inherited ones,
  // hence the using-declaration after it.
  bqresult GetNext(bqACString& aResult) override {
    if (mNext >= 2) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    aResult.AssignChars(mNext++ ? "\xe2\x82\xac" : "a");
    return BQ_OK;
  }
  using bqUTF8StringEnumeratorBase::GetNext;

 private:
  ~Letters() = default;
  int mNext = 0;
};
BQ_IMPL_ISUPPORTS(Letters, bqIUTF8StringEnumerator, bqIStringEnumerator)

TEST(StringEnumerator, UTF8BaseDecodesAndPassesFailuresOn) {
  RefPtr<Letters> letters = new Letters();
  // Through this pointer GetNext is the inherited 16-bit overload, which gets its text from the
  // 8-bit one in Letters and decodes it: three bytes become one code unit.
  bqIStringEnumerator* wide = letters.get();
  bqString text;
  ASSERT_EQ(wide->GetNext(text), BQ_OK);
  EXPECT_TRUE(text.EqualsWideCStr(u"a"));
  ASSERT_EQ(wide->GetNext(text), BQ_OK);
  EXPECT_TRUE(text.EqualsWideCStr(u"\u20ac"));
  // The code is the one Letters returned, so the base hands it on unchanged instead of replacing
  // it with its own.
  EXPECT_EQ(wide->GetNext(text), BQ_ERROR_ILLEGAL_VALUE);
}

// ---- Script iteration through fake script hooks ----

struct FakeScript {
  // Static because the hooks are plain function pointers with no room for a test's own state.
  // SetUp has to reset both fields, or one test's entries would show up in the next.
  static inline std::vector<std::string> sLog;
  static inline bool sFailWrap = false;

  static bqresult Wrap(JSContext*, bqISupports* aObject, const bqIID& aIID,
                       bqScriptValueBits* aValue) {
    // Fails before logging, so a refused wrap leaves no entry.
    if (sFailWrap) {
      return BQ_ERROR_XPC_BAD_CONVERT_NATIVE_FOR_TEST;
    }
    bqID::BracedBuffer text;
    aIID.FormatBraced(text);
    sLog.push_back(std::string("wrap ") + text);
    *aValue = reinterpret_cast<uintptr_t>(aObject);
    return BQ_OK;
  }
  // Logs the length in 16-bit units, not the text, and uses that length as the value too.
  static bool String(JSContext*, const bqAString& aString, bqScriptValueBits* aValue) {
    sLog.push_back("string " + std::to_string(aString.Length()));
    *aValue = aString.Length();
    return true;
  }
  // aValue may be null, in which case the result is 0.
  static bool Result(JSContext*, bool aDone, const bqScriptValueBits* aValue,
                     bqScriptValueBits* aResult) {
    sLog.push_back(aDone ? "done" : "value");
    *aResult = aValue ? *aValue : 0;
    return true;
  }
  static constexpr bqresult BQ_ERROR_XPC_BAD_CONVERT_NATIVE_FOR_TEST = bqresult(0x80570011u);
};

class ScriptIteration : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeScript::sLog.clear();
    FakeScript::sFailWrap = false;
    // The setter returns the hooks it replaced; they are kept for TearDown.
    mPrevious = SetScriptIteratorHooks(&kHooks);
  }
  void TearDown() override { SetScriptIteratorHooks(mPrevious); }

  // The order must match the fields of ScriptIteratorHooks. Static storage keeps the table valid
  // for as long as its address is installed.
  static constexpr ScriptIteratorHooks kHooks = {&FakeScript::Wrap, &FakeScript::String,
                                                 &FakeScript::Result};
  const ScriptIteratorHooks* mPrevious = nullptr;
};

TEST_F(ScriptIteration, SimpleIterationWrapsAsTheDefaultInterface) {
  RefPtr<bqIStringEnumerator> e = AdoptWide(WideArray({u"a"}));
  RefPtr<bqISimpleEnumerator> simple = Query<bqISimpleEnumerator>(e.get());
  // An unchecked downcast: it holds only because this enumerator is implemented on
  // bqSimpleEnumerator.
  auto* base = static_cast<bqSimpleEnumerator*>(simple.get());
  bqIJSEnumerator* raw = nullptr;
  ASSERT_EQ(base->Iterator(&raw), BQ_OK);
  RefPtr<bqIJSEnumerator> iterator = RefPtr<bqIJSEnumerator>::dont_AddRef(raw);
  bqIJSEnumerator* self = nullptr;
  EXPECT_EQ(iterator->Iterator(&self), BQ_OK);
  EXPECT_EQ(self, iterator.get());
  // Iterator returned the same object with a reference added, which is given back here.
  self->Release();

  bqScriptValueBits value = 0;
  ASSERT_EQ(iterator->Next(nullptr, &value), BQ_OK);
  // The array has one element, so this call finds the end. That is still BQ_OK, logged as "done"
  // with no wrap before it.
  ASSERT_EQ(iterator->Next(nullptr, &value), BQ_OK);
  bqID::BracedBuffer expected;
  bqISupportsString::kIID.FormatBraced(expected);
  EXPECT_EQ(FakeScript::sLog,
            (std::vector<std::string>{std::string("wrap ") + expected, "value", "done"}));
}

TEST_F(ScriptIteration, EntriesWrapsAsTheGivenInterface) {
  RefPtr<bqIUTF8StringEnumerator> e = AdoptNarrow(NarrowArray({"a"}));
  RefPtr<bqISimpleEnumerator> simple = Query<bqISimpleEnumerator>(e.get());
  bqIJSEnumerator* raw = nullptr;
  // The given IID replaces the default, so the string box is wrapped as plain bqISupports.
  ASSERT_EQ(static_cast<bqSimpleEnumerator*>(simple.get())->Entries(bqISupports::kIID, &raw),
            BQ_OK);
  RefPtr<bqIJSEnumerator> iterator = RefPtr<bqIJSEnumerator>::dont_AddRef(raw);
  bqScriptValueBits value = 0;
  ASSERT_EQ(iterator->Next(nullptr, &value), BQ_OK);
  EXPECT_EQ(FakeScript::sLog[0], "wrap {00000000-0000-0000-c000-000000000046}");

  // A failed wrapping is the call's result.
  RefPtr<bqIUTF8StringEnumerator> again = AdoptNarrow(NarrowArray({"b"}));
  simple = Query<bqISimpleEnumerator>(again.get());
  EXPECT_EQ(static_cast<bqSimpleEnumerator*>(simple.get())->Iterator(&raw), BQ_OK);
  iterator = RefPtr<bqIJSEnumerator>::dont_AddRef(raw);
  // Set after the iterator was created, so the failure must come from Next, where wrapping takes
  // place.
  FakeScript::sFailWrap = true;
  EXPECT_EQ(iterator->Next(nullptr, &value), FakeScript::BQ_ERROR_XPC_BAD_CONVERT_NATIVE_FOR_TEST);
}

TEST_F(ScriptIteration, StringIterationAlwaysYieldsSixteenBitStrings) {
  RefPtr<bqIUTF8StringEnumerator> e = AdoptNarrow(NarrowArray({"\xe2\x82\xac", "ab"}));
  bqISupports* raw = nullptr;
  ASSERT_EQ(e->StringIterator(&raw), BQ_OK);
  RefPtr<bqIJSEnumerator> iterator =
      RefPtr<bqIJSEnumerator>::dont_AddRef(static_cast<bqIJSEnumerator*>(raw));
  bqScriptValueBits value = 0;
  // Two elements need three calls, the third reporting the end. The first string is three UTF-8
  // bytes but logs length 1, which shows it was decoded before reaching the hook.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(iterator->Next(nullptr, &value), BQ_OK);
  }
  EXPECT_EQ(FakeScript::sLog,
            (std::vector<std::string>{"string 1", "value", "string 2", "value", "done"}));
}

// Uses plain TEST so that no hooks are installed. Creating the iterator still succeeds; the
// missing bridge shows up in Next.
TEST(ScriptIterationWithoutBridge, NextIsUnavailable) {
  RefPtr<bqIUTF8StringEnumerator> e = AdoptNarrow(NarrowArray({"a"}));
  bqISupports* raw = nullptr;
  ASSERT_EQ(e->StringIterator(&raw), BQ_OK);
  RefPtr<bqIJSEnumerator> iterator =
      RefPtr<bqIJSEnumerator>::dont_AddRef(static_cast<bqIJSEnumerator*>(raw));
  bqScriptValueBits value = 0;
  EXPECT_EQ(iterator->Next(nullptr, &value), BQ_ERROR_NOT_AVAILABLE);
}

}  // namespace
