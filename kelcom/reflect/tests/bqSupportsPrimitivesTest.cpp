/*
 * Checks the small reference-counted boxes that each hold one value: the text they print, the type
 * code and interfaces they report, what a new box contains, and who owns the data going in and
 * out. Two tests run over tables of cases, with a trace message naming the case that failed. Text
 * from ToString and IIDs from GetDataIID are allocated for the caller, so the tests release them
 * with free, while objects handed out carry a reference that must be released.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"

namespace {

using P = bqISupportsPrimitive;

// Box is named by the caller but Value is deduced from the argument, so the cases cast literals,
// as in uint8_t(200), to pass the exact width.
template <class Box, class Value>
RefPtr<Box> Boxed(Value aValue) {
  RefPtr<Box> box = new Box();
  EXPECT_EQ(box->SetData(aValue), BQ_OK);
  return box;
}

// Takes a callable so that one helper serves unrelated box types. The text is copied before it is
// freed; a null result becomes "(null)", and free accepts null.
std::string TextOf(const std::function<bqresult(char**)>& aToString) {
  char* text = nullptr;
  EXPECT_EQ(aToString(&text), BQ_OK);
  std::string result = text ? text : "(null)";
  free(text);
  return result;
}

TEST(SupportsPrimitives, ToStringFormats) {
  struct Case {
    const char* name;
    // A function rather than a finished string, so the box is created and printed inside the loop,
    // while the trace with the case's name is active.
    std::function<std::string()> text;
    std::string expected;
  };
  const Case cases[] = {
      {"bool true",
       [] {
         auto b = Boxed<bqSupportsKTBool>(true);
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "true"},
      {"bool false",
       [] {
         auto b = Boxed<bqSupportsKTBool>(false);
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "false"},
      {"uint8 200",
       [] {
         // 200 is above the signed 8-bit range, so reading it as signed would print -56, and
         // printing it as a character would not give digits.
         auto b = Boxed<bqSupportsKTUint8>(uint8_t(200));
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "200"},
      {"uint16 65535",
       [] {
         auto b = Boxed<bqSupportsKTUint16>(uint16_t(65535));
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "65535"},
      {"uint32 max",
       [] {
         auto b = Boxed<bqSupportsKTUint32>(0xFFFFFFFFu);
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "4294967295"},
      {"uint64 max",
       [] {
         auto b = Boxed<bqSupportsKTUint64>(~0ull);
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "18446744073709551615"},
      {"time -1",
       [] {
         // Goes in as signed -1 but is printed as unsigned, giving 2^64 - 1.
         auto b = Boxed<bqSupportsKTTime>(int64_t(-1));
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "18446744073709551615"},
      {"int16 -5",
       [] {
         auto b = Boxed<bqSupportsKTInt16>(int16_t(-5));
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "-5"},
      {"int32 min",
       [] {
         // The lowest value has no positive counterpart in 32 bits, so code that negated it before
         // printing would overflow.
         auto b = Boxed<bqSupportsKTInt32>(INT32_MIN);
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "-2147483648"},
      {"int64 min",
       [] {
         auto b = Boxed<bqSupportsKTInt64>(INT64_MIN);
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "-9223372036854775808"},
      {"char",
       [] {
         auto b = Boxed<bqSupportsChar>('q');
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "q"},
      {"float 1.5",
       [] {
         // The text has six decimals. 1.5, like -0.25 in the next case, is exact in binary, so no
         // rounding can disturb the comparison.
         auto b = Boxed<bqSupportsFloat>(1.5f);
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "1.500000"},
      {"double -0.25",
       [] {
         auto b = Boxed<bqSupportsDouble>(-0.25);
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "-0.250000"},
      // "%f" of 1e40 has 48 characters; the 32-byte buffer keeps 31.
      {"double 1e40",
       [] {
         // The double nearest 1e40 is 10000000000000000303786028427003666890752, so the 31
         // characters kept are all digits and stop before the decimal point.
         auto b = Boxed<bqSupportsDouble>(1e40);
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "1000000000000000030378602842700"},
      {"interface pointer",
       [] {
         // Nothing is stored first: the text is a fixed label, not something taken from the held
         // object.
         RefPtr<bqSupportsInterfacePointer> b = new bqSupportsInterfacePointer();
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "[interface pointer]"},
      {"C string",
       [] {
         auto b = Boxed<bqSupportsCString>(bqCString("abc"));
         return TextOf([&](char** t) { return b->ToString(t); });
       },
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text(), c.expected);
  }
}

TEST(SupportsPrimitives, TypesAndInterfaces) {
  struct Case {
    // Holds the sole reference to the box between checks, which the count at the end of the loop
    // relies on.
    RefPtr<bqISupportsPrimitive> box;
    const bqIID* iid;
    uint16_t type;
  };
  const Case cases[] = {
      {new bqSupportsCString(), &bqISupportsCString::kIID, P::TYPE_CSTRING},
      {new bqSupportsString(), &bqISupportsString::kIID, P::TYPE_STRING},
      {new bqSupportsKTBool(), &bqISupportsKTBool::kIID, P::TYPE_KTBOOL},
      {new bqSupportsKTUint8(), &bqISupportsKTUint8::kIID, P::TYPE_KTUINT8},
      {new bqSupportsKTUint16(), &bqISupportsKTUint16::kIID, P::TYPE_KTUINT16},
      {new bqSupportsKTUint32(), &bqISupportsKTUint32::kIID, P::TYPE_KTUINT32},
      {new bqSupportsKTUint64(), &bqISupportsKTUint64::kIID, P::TYPE_KTUINT64},
      {new bqSupportsKTTime(), &bqISupportsKTTime::kIID, P::TYPE_KTTIME},
      {new bqSupportsChar(), &bqISupportsChar::kIID, P::TYPE_CHAR},
      {new bqSupportsKTInt16(), &bqISupportsKTInt16::kIID, P::TYPE_KTINT16},
      {new bqSupportsKTInt32(), &bqISupportsKTInt32::kIID, P::TYPE_KTINT32},
      {new bqSupportsKTInt64(), &bqISupportsKTInt64::kIID, P::TYPE_KTINT64},
      {new bqSupportsFloat(), &bqISupportsFloat::kIID, P::TYPE_FLOAT},
      {new bqSupportsDouble(), &bqISupportsDouble::kIID, P::TYPE_DOUBLE},
      {new bqSupportsInterfacePointer(), &bqISupportsInterfacePointer::kIID,
       P::TYPE_INTERFACE_POINTER},
      {new bqSupportsDependentCString("x"), &bqISupportsCString::kIID, P::TYPE_CSTRING},
  };
  for (const Case& c : cases) {
    // Traces the numeric type code. TYPE_CSTRING occurs twice, for the owning and the dependent
    // string box, so that number alone does not tell them apart.
    SCOPED_TRACE(c.type);
    uint16_t type = 0;
    ASSERT_EQ(c.box->GetType(&type), BQ_OK);
    EXPECT_EQ(type, c.type);
    for (const bqIID* iid : {c.iid, &bqISupportsPrimitive::kIID, &bqISupports::kIID}) {
      void* result = nullptr;
      ASSERT_EQ(c.box->QueryInterface(*iid, &result), BQ_OK);
      static_cast<bqISupports*>(result)->Release();
    }
    // A box answers no other typed interface.
    void* result = nullptr;
    // The 32-bit integer interface is the wrong one for each box but its own, which is asked for
    // the 64-bit one instead.
    const bqIID& other =
        c.iid == &bqISupportsKTInt32::kIID ? bqISupportsKTInt64::kIID : bqISupportsKTInt32::kIID;
    EXPECT_EQ(c.box->QueryInterface(other, &result), BQ_NOINTERFACE);
    // Every query's reference was given back.
    EXPECT_EQ(c.box->AddRef(), 2u);
    c.box->Release();
  }
}

TEST(SupportsPrimitives, NewBoxesHoldNothing) {
  RefPtr<bqSupportsKTInt64> number = new bqSupportsKTInt64();
  // Starts at 5 so that the 0 must have been written by GetData; the "old" text below serves the
  // same purpose.
  int64_t value = 5;
  EXPECT_EQ(number->GetData(&value), BQ_OK);
  EXPECT_EQ(value, 0);
  RefPtr<bqSupportsString> text = new bqSupportsString();
  bqString data(u"old");
  EXPECT_EQ(text->GetData(data), BQ_OK);
  EXPECT_TRUE(data.IsEmpty());
  EXPECT_EQ(text->SetData(bqString(u"n\u00e9w")), BQ_OK);
  // This ToString gives 16-bit text, which TextOf cannot take, so the copy is checked and freed by
  // hand.
  char16_t* copy = nullptr;
  ASSERT_EQ(text->ToString(&copy), BQ_OK);
  EXPECT_EQ(std::u16string(copy), u"n\u00e9w");
  free(copy);
}

// Carries nothing but its reference count, which lets the next test see each reference the box
// takes or drops.
class Counted final : public bqISupports {
  BQ_DECL_ISUPPORTS
 private:
  ~Counted() = default;
};
BQ_IMPL_ISUPPORTS(Counted, bqISupports)

TEST(SupportsPrimitives, InterfacePointerOwnsItsReferenceAndIID) {
  RefPtr<Counted> object = new Counted();
  RefPtr<bqSupportsInterfacePointer> box = new bqSupportsInterfacePointer();
  // A non-null marker that is not dereferenced; it shows that GetDataIID writes null when no IID
  // is set.
  bqIID* iid = reinterpret_cast<bqIID*>(1);
  ASSERT_EQ(box->GetDataIID(&iid), BQ_OK);
  EXPECT_EQ(iid, nullptr);

  EXPECT_EQ(box->SetData(object.get()), BQ_OK);
  EXPECT_EQ(object->RefCountForTesting(), 2u);
  bqISupports* held = nullptr;
  EXPECT_EQ(box->GetData(&held), BQ_OK);
  EXPECT_EQ(held, object.get());
  // The test, the box and held each have one reference.
  EXPECT_EQ(object->RefCountForTesting(), 3u);
  held->Release();

  EXPECT_EQ(box->SetDataIID(&bqISupportsPrimitive::kIID), BQ_OK);
  ASSERT_EQ(box->GetDataIID(&iid), BQ_OK);
  ASSERT_NE(iid, nullptr);
  EXPECT_EQ(*iid, bqISupportsPrimitive::kIID);
  // The caller received its own copy, so freeing it leaves the box's IID alone.
  free(iid);
  EXPECT_EQ(box->SetDataIID(nullptr), BQ_OK);
  EXPECT_EQ(box->GetDataIID(&iid), BQ_OK);
  EXPECT_EQ(iid, nullptr);

  EXPECT_EQ(box->SetDataIID(&bqISupports::kIID), BQ_OK);
  // Storing null releases the previous object, leaving the test's reference.
  EXPECT_EQ(box->SetData(nullptr), BQ_OK);
  EXPECT_EQ(object->RefCountForTesting(), 1u);
  // Filled again so that the box is destroyed while holding both an IID and an object.
  EXPECT_EQ(box->SetData(object.get()), BQ_OK);
  box = nullptr;  // the last release frees the IID copy and drops the reference
  EXPECT_EQ(object->RefCountForTesting(), 1u);
}

TEST(SupportsPrimitives, DependentCStringBorrowsAndRefusesWrites) {
  // A writable array, declared before the box so that it outlives it; the box keeps no copy of the
  // characters.
  char text[] = "borrowed";
  RefPtr<bqSupportsDependentCString> box = new bqSupportsDependentCString(text);
  EXPECT_EQ(box->SetData(bqCString("other")), BQ_ERROR_NOT_IMPLEMENTED);
  bqCString data;
  EXPECT_EQ(box->GetData(data), BQ_OK);
  EXPECT_TRUE(data.EqualsLiteral("borrowed"));
  EXPECT_EQ(box->GetType(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(box->ToString(nullptr), BQ_ERROR_INVALID_ARG);
  text[0] = 'B';  // no copy: the box reads the caller's characters
  EXPECT_EQ(TextOf([&](char** t) { return box->ToString(t); }), "Borrowed");
}

}  // namespace
