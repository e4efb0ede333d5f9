/*
 * Checks how variants store values, convert them when read, copy one another and hold references.
 * Many tests are tables: a row carries a Setter, Make runs it on a fresh bqVariant, and the
 * getters' result codes and outputs are compared with the row. The setters do their own EXPECT on
 * the storing call, so the loops judge only what comes afterwards. Counted exposes its reference
 * count, which lets the interface and array tests prove who holds a reference at each step. The
 * last test drives the cycle-collected variant by hand, with RecordingTraversal standing in for
 * the collector's callback.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/reflect/bqVariant.h"

namespace {

using T = bqIDataType;
using Setter = std::function<void(bqIWritableVariant*)>;

// A counted object to watch the references a variant takes and drops.
class Counted final : public bqISupports {
  BQ_DECL_ISUPPORTS
 private:
  // The private destructor leaves Release as the way to destroy an instance, so a test cannot put
  // one on the stack or delete it directly.
  ~Counted() = default;
};
BQ_IMPL_ISUPPORTS(Counted, bqISupports)

constexpr bqID kSomeID = {
    0x0d6ea1d0, 0x879c, 0x11d5, {0x90, 0xef, 0x00, 0x10, 0xa4, 0xe7, 0x3d, 0x9a}};

// Runs the setter on a newly built variant and hands the reference to the caller. The storing
// result is not returned, so a setter has to check it itself.
RefPtr<bqVariant> Make(const Setter& aSet) {
  RefPtr<bqVariant> v = new bqVariant();
  aSet(v.get());
  return v;
}

// The number is captured by value, so the Setter can sit in a case table and run long after this
// call has returned.
Setter Int32(int32_t a) {
  return [a](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsInt32(a), BQ_OK); };
}
Setter Uint32(uint32_t a) {
  return [a](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsUint32(a), BQ_OK); };
}
Setter Double(double a) {
  return [a](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsDouble(a), BQ_OK); };
}
// Only the pointer is captured, so the text must outlive the Setter. String literals do; a
// temporary buffer would not.
Setter Chars(const char* a) {
  return [a](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsString(a), BQ_OK); };
}
// No length travels with the pointer, so text with a zero inside needs a setter that takes a size
// instead.
Setter Wide(const char16_t* a) {
  return [a](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsAString(bqString(a)), BQ_OK); };
}
// The bytes are meant as UTF-8: "\xc3\xa9" is the single character U+00E9 when it is read back as
// 16-bit text.
Setter Utf8(const char* a) {
  return [a](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsAUTF8String(bqCString(a)), BQ_OK); };
}
// Here one byte is one character: "\xe9" reads back as U+00E9, where Utf8 needs two bytes for the
// same result.
Setter CStr(const char* a) {
  return [a](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsACString(bqCString(a)), BQ_OK); };
}
Setter ID(const bqID& a) {
  return [a](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsID(a), BQ_OK); };
}
const Setter kVoid = [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsVoid(), BQ_OK); };
// Calls no setter at all, so its rows test the state in which a new bqVariant starts.
const Setter kEmpty = [](bqIWritableVariant*) {};
const Setter kEmptyArray = [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsEmptyArray(), BQ_OK); };

// The bounded integer targets, read back widened to int64.
enum class Target { kInt8, kInt16, kInt32, kUint8, kUint16, kUint32, kChar, kWChar };

// Calls the getter that belongs to the target and returns its code unchanged. *aValue is written
// even when the getter fails, so callers must look at the code before they use the number.
bqresult Read(bqIVariant* aVariant, Target aTarget, int64_t* aValue) {
  bqresult rv;
  switch (aTarget) {
// The local has the getter's exact type, and the assignment then widens it to int64_t. Signs and
// large unsigned values both survive: a uint32_t of 4294967295 stays positive.
#define READ(Kind, Type, Getter)   \
  case Target::Kind: {             \
    Type value = 0;                \
    rv = aVariant->Getter(&value); \
    *aValue = value;               \
    return rv;                     \
  }
    READ(kInt8, int8_t, GetAsInt8)
    READ(kInt16, int16_t, GetAsInt16)
    READ(kInt32, int32_t, GetAsInt32)
    READ(kUint8, uint8_t, GetAsUint8)
    READ(kUint16, uint16_t, GetAsUint16)
    READ(kUint32, uint32_t, GetAsUint32)
    READ(kWChar, char16_t, GetAsWChar)
#undef READ
    case Target::kChar: {
      // Whether plain char is signed depends on the platform. Going through signed char makes the
      // byte 0x80 read as -128 everywhere, which is what the table expects.
      char value = 0;
      rv = aVariant->GetAsChar(&value);
      *aValue = static_cast<signed char>(value);
      return rv;
    }
  }
  // Reached only if aTarget holds a value outside the enumerators, since each case returns.
  return BQ_ERROR_UNEXPECTED;
}

// The rows sit on both sides of the targets' limits, because an off-by-one in a range check shows
// only there.
TEST(Variant, BoundedIntegerConversions) {
  constexpr bqresult kOk = BQ_OK;
  // Expected when the number lies outside the target's range, and for NaN, which lies in no range.
  constexpr bqresult kLoss = BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA;
  // This is a success code: the value fits but its fraction was dropped. The loop therefore still
  // compares the value, as with 126.5, which gives 126.
  constexpr bqresult kSmall = BQ_SUCCESS_LOSS_OF_INSIGNIFICANT_DATA;
  // Expected when the source yields no number at all, such as "abc", empty text, void or an ID.
  constexpr bqresult kNo = BQ_ERROR_CANNOT_CONVERT_DATA;
  struct Case {
    const char* name;
    Setter set;
    Target target;
    bqresult rv;
    int64_t value;  // checked only on success
  };
  // The range is judged before the fraction is cut off. 127.5 fails for int8 although truncation
  // would give 127, and -0.5 fails for uint8 although it would give 0, while -3.75 is in range and
  // truncates toward zero to -3. Text needs only a leading number, so "42abc" gives 42.
  const Case cases[] = {
      {"double 127.0 to int8", Double(127.0), Target::kInt8, kOk, 127},
      {"double 127.5 to int8", Double(127.5), Target::kInt8, kLoss, 0},
      {"double 126.5 to int8", Double(126.5), Target::kInt8, kSmall, 126},
      {"double -3.75 to int8", Double(-3.75), Target::kInt8, kSmall, -3},
      {"double -128 to char", Double(-128.0), Target::kChar, kOk, -128},
      {"int32 -129 to int8", Int32(-129), Target::kInt8, kLoss, 0},
      {"uint32 128 to int8", Uint32(128), Target::kInt8, kLoss, 0},
      {"uint32 127 to char", Uint32(127), Target::kChar, kOk, 127},
      {"int32 -32768 to int16", Int32(-32768), Target::kInt16, kOk, -32768},
      {"uint32 32768 to int16", Uint32(32768), Target::kInt16, kLoss, 0},
      {"uint32 0x80000000 to int32", Uint32(0x80000000u), Target::kInt32, kLoss, 0},
      {"uint32 0x7fffffff to int32", Uint32(0x7fffffffu), Target::kInt32, kOk, 0x7fffffff},
      {"double -2147483648 to int32", Double(-2147483648.0), Target::kInt32, kOk, INT32_MIN},
      {"double 2147483648 to int32", Double(2147483648.0), Target::kInt32, kLoss, 0},
      {"int32 -1 to uint8", Int32(-1), Target::kUint8, kLoss, 0},
      {"int32 255 to uint8", Int32(255), Target::kUint8, kOk, 255},
      {"double -0.5 to uint8", Double(-0.5), Target::kUint8, kLoss, 0},
      {"int32 65535 to wchar", Int32(65535), Target::kWChar, kOk, 65535},
      {"int32 65536 to uint16", Int32(65536), Target::kUint16, kLoss, 0},
      {"int32 -1 to uint32", Int32(-1), Target::kUint32, kLoss, 0},
      {"double 4294967295 to uint32", Double(4294967295.0), Target::kUint32, kOk, 4294967295},
      {"double 4294967296 to uint32", Double(4294967296.0), Target::kUint32, kLoss, 0},
      {"NaN to int32", Double(NAN), Target::kInt32, kLoss, 0},
      {"bool true to int8", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsBool(true), BQ_OK); },
       Target::kInt8, kOk, 1},
      {"wchar 0xFFFF to int32",
       [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsWChar(0xFFFF), BQ_OK); }, Target::kInt32, kOk,
       0xFFFF},
      {"char -1 to uint8", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsChar('\xff'), BQ_OK); },
       Target::kUint8, kLoss, 0},
      {"int64 5 to int8 (through double)",
       [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsInt64(5), BQ_OK); }, Target::kInt8, kOk, 5},
      {"float 1.5 to int16", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsFloat(1.5f), BQ_OK); },
       Target::kInt16, kSmall, 1},
      {"chars \"42abc\" to int32", Chars("42abc"), Target::kInt32, kOk, 42},
      {"chars \"abc\" to int32", Chars("abc"), Target::kInt32, kNo, 0},
      {"chars \"\" to int32", Chars(""), Target::kInt32, kNo, 0},
      {"16-bit \"7.5\" to int32", Wide(u"7.5"), Target::kInt32, kSmall, 7},
      {"C string \"-12\" to int16", CStr("-12"), Target::kInt16, kOk, -12},
      {"UTF-8 \"300\" to uint8", Utf8("300"), Target::kUint8, kLoss, 0},
      {"void to int32", kVoid, Target::kInt32, kNo, 0},
      {"empty to int32", kEmpty, Target::kInt32, kNo, 0},
      {"ID to int32", ID(kSomeID), Target::kInt32, kNo, 0},
      {"empty array to uint8", kEmptyArray, Target::kUint8, kNo, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<bqVariant> v = Make(c.set);
    // No row expects -999, so a successful read that left the value alone could not pass.
    int64_t value = -999;
    EXPECT_EQ(Read(v.get(), c.target, &value), c.rv);
    if (BQ_SUCCEEDED(c.rv)) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// A refused conversion must not touch the caller's variable. 1000 does not fit int8_t, so 17 has
// to survive, and void has no numeric form, so 2.5 has to survive.
TEST(Variant, FailingGetterLeavesOutParameter) {
  RefPtr<bqVariant> v = Make(Double(1000.0));
  int8_t value = 17;
  EXPECT_EQ(v->GetAsInt8(&value), BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA);
  EXPECT_EQ(value, 17);
  EXPECT_EQ(v->SetAsVoid(), BQ_OK);
  double d = 2.5;
  EXPECT_EQ(v->GetAsDouble(&d), BQ_ERROR_CANNOT_CONVERT_DATA);
  EXPECT_EQ(d, 2.5);
}

TEST(Variant, SixtyFourBitAndFloatingConversions) {
  struct Case {
    const char* name;
    Setter set;
    bqresult rv;
    uint64_t bits;  // GetAsUint64 (and GetAsInt64 read as the same bits)
  };
  // The 64-bit getters are looser than the bounded ones. 1e30 and -1e30 both succeed with only the
  // top bit set, and -2.9 becomes -2 with plain BQ_OK rather than the code for a lost fraction.
  // NaN is still refused.
  const Case cases[] = {
      {"int64 -1", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsInt64(-1), BQ_OK); }, BQ_OK,
       0xFFFFFFFFFFFFFFFFull},
      {"uint64 max", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsUint64(~0ull), BQ_OK); }, BQ_OK,
       ~0ull},
      {"double 1e30", Double(1e30), BQ_OK, 0x8000000000000000ull},
      {"double -1e30", Double(-1e30), BQ_OK, 0x8000000000000000ull},
      {"double -2.9", Double(-2.9), BQ_OK, static_cast<uint64_t>(-2)},
      {"NaN", Double(NAN), BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA, 0},
      {"int32 -2", Int32(-2), BQ_OK, static_cast<uint64_t>(-2)},
      {"uint32 0xFFFFFFFF", Uint32(0xFFFFFFFFu), BQ_OK, 0xFFFFFFFFull},
      {"chars \"12.9\"", Chars("12.9"), BQ_OK, 12},
      {"ID", ID(kSomeID), BQ_ERROR_CANNOT_CONVERT_DATA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<bqVariant> v = Make(c.set);
    uint64_t u = 7;
    int64_t s = 7;
    EXPECT_EQ(v->GetAsUint64(&u), c.rv);
    EXPECT_EQ(v->GetAsInt64(&s), c.rv);
    if (BQ_SUCCEEDED(c.rv)) {
      EXPECT_EQ(u, c.bits);
      // Casting to unsigned keeps the bits, so one column serves both getters: -1 matches
      // 0xFFFFFFFFFFFFFFFF.
      EXPECT_EQ(static_cast<uint64_t>(s), c.bits);
    } else {
      // The starting 7 must still be there after a failure.
      EXPECT_EQ(u, 7u);
    }
  }

  double d = 0;
  // 2^63 stored as unsigned comes back as -2^63, the value its bits have as a signed 64-bit
  // integer. Callers reading large unsigned values as double must expect this sign change.
  RefPtr<bqVariant> big =
      Make([](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsUint64(1ull << 63), BQ_OK); });
  ASSERT_EQ(big->GetAsDouble(&d), BQ_OK);
  EXPECT_EQ(d, -9223372036854775808.0);

  float f = 0;
  // 1e300 is far above the largest float, about 3.4e38. The getter is expected to report success
  // and deliver infinity, so the code alone does not reveal the overflow.
  RefPtr<bqVariant> huge = Make(Double(1e300));
  EXPECT_EQ(huge->GetAsFloat(&f), BQ_OK);
  EXPECT_TRUE(isinf(f));
  // 4000000000 is above INT32_MAX, so a detour through a signed 32-bit integer would turn it
  // negative.
  RefPtr<bqVariant> u32 = Make(Uint32(4000000000u));
  ASSERT_EQ(u32->GetAsDouble(&d), BQ_OK);
  EXPECT_EQ(d, 4000000000.0);
}

TEST(Variant, BoolConversions) {
  struct Case {
    const char* name;
    Setter set;
    bqresult rv;
    bool value;
  };
  // Text is judged by its numeric value, not by being non-empty: "0" is false and "yes" is an
  // error. "0.5" and -0.1 are true, which shows that the fraction is not cut off before the test
  // against zero. NaN counts as false.
  const Case cases[] = {
      {"NaN", Double(NAN), BQ_OK, false},
      {"0.0", Double(0.0), BQ_OK, false},
      {"-0.0", Double(-0.0), BQ_OK, false},
      {"-0.1", Double(-0.1), BQ_OK, true},
      {"int32 2", Int32(2), BQ_OK, true},
      {"chars \"0\"", Chars("0"), BQ_OK, false},
      {"chars \"0.5\"", Chars("0.5"), BQ_OK, true},
      {"chars \"yes\"", Chars("yes"), BQ_ERROR_CANNOT_CONVERT_DATA, false},
      {"ID", ID(kSomeID), BQ_ERROR_CANNOT_CONVERT_DATA, false},
      {"empty", kEmpty, BQ_ERROR_CANNOT_CONVERT_DATA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<bqVariant> v = Make(c.set);
    // Starting from the opposite of the expected answer makes a getter that succeeds without
    // writing fail the comparison.
    bool value = !c.value;
    EXPECT_EQ(v->GetAsBool(&value), c.rv);
    if (BQ_SUCCEEDED(c.rv)) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(Variant, StringConversions) {
  struct Case {
    const char* name;
    Setter set;
    std::u16string wide;  // GetAsAString
    std::string narrow;   // GetAsACString
    // Whether the narrow result is marked void, which tells "no value" apart from an empty string.
    bool narrowVoid;
    std::string utf8;  // GetAsAUTF8String
  };
  // Narrow text keeps the low byte of a 16-bit unit, so U+20AC becomes 0xAC, while UTF-8 spells it
  // in full as E2 82 AC. A float prints with its own precision: 0.1f gives "0.1", not the longer
  // digits it would have as a double.
  const Case cases[] = {
      {"bool true", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsBool(true), BQ_OK); }, u"1", "1",
       false, "1"},
      {"int16 -5", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsInt16(-5), BQ_OK); }, u"-5", "-5",
       false, "-5"},
      {"uint32 4000000000", Uint32(4000000000u), u"4000000000", "4000000000", false, "4000000000"},
      {"int64 min", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsInt64(INT64_MIN), BQ_OK); },
       u"-9223372036854775808", "-9223372036854775808", false, "-9223372036854775808"},
      {"char A", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsChar('A'), BQ_OK); }, u"A", "A",
       false, "A"},
      {"char 0xE9", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsChar('\xe9'), BQ_OK); },
       u"\u00e9", "\xe9", false, "\xc3\xa9"},
      {"double 0.1", Double(0.1), u"0.1", "0.1", false, "0.1"},
      {"float 0.1", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsFloat(0.1f), BQ_OK); }, u"0.1",
       "0.1", false, "0.1"},
      {"wchar U+20AC", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsWChar(u'\u20ac'), BQ_OK); },
       u"\u20ac", "\xac", false, "\xe2\x82\xac"},
      {"chars hello", Chars("hello"), u"hello", "hello", false, "hello"},
      {"chars Latin-1 0xE9", Chars("\xe9"), u"\u00e9", "\xe9", false, "\xc3\xa9"},
      {"UTF-8 e-acute", Utf8("\xc3\xa9"), u"\u00e9", "\xe9", false, "\xc3\xa9"},
      {"C string 0xE9", CStr("\xe9"), u"\u00e9", "\xe9", false, "\xc3\xa9"},
      {"16-bit U+20AC", Wide(u"a\u20ac"), u"a\u20ac", "a\xac", false, "a\xe2\x82\xac"},
      {"ID", ID(kSomeID), u"{0d6ea1d0-879c-11d5-90ef-0010a4e73d9a}",
       "{0d6ea1d0-879c-11d5-90ef-0010a4e73d9a}", false, "{0d6ea1d0-879c-11d5-90ef-0010a4e73d9a}"},
      {"void", kVoid, u"", "", true, ""},
      {"empty", kEmpty, u"", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<bqVariant> v = Make(c.set);
    bqString wide;
    // Marking the string void first proves that the getter clears the mark, even for the void and
    // empty rows.
    wide.SetVoid(true);
    ASSERT_EQ(v->GetAsAString(wide), BQ_OK);
    EXPECT_EQ(std::u16string(wide.get(), wide.Length()), c.wide);
    EXPECT_FALSE(wide.IsVoid());
    bqCString narrow;
    ASSERT_EQ(v->GetAsACString(narrow), BQ_OK);
    EXPECT_EQ(std::string(narrow.get(), narrow.Length()), c.narrow);
    // Only the narrow getter passes voidness on; the wide and UTF-8 results are plain empty
    // strings for the same rows.
    EXPECT_EQ(narrow.IsVoid(), c.narrowVoid);
    bqCString utf8;
    ASSERT_EQ(v->GetAsAUTF8String(utf8), BQ_OK);
    EXPECT_EQ(std::string(utf8.get(), utf8.Length()), c.utf8);
    EXPECT_FALSE(utf8.IsVoid());
  }
}

TEST(Variant, StringsWithSize) {
  struct Case {
    const char* name;
    Setter set;
    std::string narrow;
    std::u16string wide;
  };
  // Sizes count characters, not source bytes, and a zero inside the text does not end it: "a\0b"
  // keeps size 3. In the narrow form U+0141 is cut to its low byte, 0x41.
  const Case cases[] = {
      // Two characters in five bytes: the length counts UTF-16 units.
      {"UTF-8 e-acute and euro", Utf8("\xc3\xa9\xe2\x82\xac"), "\xe9\xac", u"\u00e9\u20ac"},
      {"sized chars with a zero",
       [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsStringWithSize(3, "a\0b"), BQ_OK); },
       std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"16-bit", Wide(u"x\u0141"), "x\x41", u"x\u0141"},
      {"int32 -7", Int32(-7), "-7", u"-7"},
      {"empty", kEmpty, "", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<bqVariant> v = Make(c.set);
    uint32_t size = 99;
    char* narrow = nullptr;
    // The getter allocates the buffer and the caller owns it, so each pass has to free both
    // buffers.
    ASSERT_EQ(v->GetAsStringWithSize(&size, &narrow), BQ_OK);
    EXPECT_EQ(std::string(narrow, size), c.narrow);
    // The terminator lies just past the counted size. The empty row also reads index 0 here, so
    // size 0 must still come with a real buffer.
    EXPECT_EQ(narrow[size], '\0');
    free(narrow);
    char16_t* wide = nullptr;
    ASSERT_EQ(v->GetAsWStringWithSize(&size, &wide), BQ_OK);
    EXPECT_EQ(std::u16string(wide, size), c.wide);
    EXPECT_EQ(wide[size], 0);
    free(wide);
  }
  RefPtr<bqVariant> v =
      Make([](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsInterface(kSomeID, nullptr), BQ_OK); });
  // The address 1 is only a marker and is never dereferenced; it shows that a refused conversion
  // leaves the pointer as it was.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(v->GetAsString(&text), BQ_ERROR_CANNOT_CONVERT_DATA);
  EXPECT_EQ(text, reinterpret_cast<char*>(1));
}

TEST(Variant, IDConversions) {
  struct Case {
    const char* name;
    Setter set;
    bqresult rv;
  };
  // Text parses in either letter case and with or without braces. An interface value answers with
  // the IID it was stored under, even when its pointer is null.
  const Case cases[] = {
      {"braced, mixed case", Chars("{0D6EA1D0-879c-11D5-90ef-0010A4E73D9A}"), BQ_OK},
      {"16-bit, no opening brace", Wide(u"0d6ea1d0-879c-11d5-90ef-0010a4e73d9a"), BQ_OK},
      {"C string", CStr("0d6ea1d0-879c-11d5-90ef-0010a4e73d9a"), BQ_OK},
      {"ID", ID(kSomeID), BQ_OK},
      {"interface with IID",
       [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsInterface(kSomeID, nullptr), BQ_OK); }, BQ_OK},
      {"short text", Chars("{0d6ea1d0-879c}"), BQ_ERROR_CANNOT_CONVERT_DATA},
      {"int32", Int32(1), BQ_ERROR_CANNOT_CONVERT_DATA},
      {"empty array", kEmptyArray, BQ_ERROR_CANNOT_CONVERT_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<bqVariant> v = Make(c.set);
    // A zeroed ID differs from kSomeID, so success without a write would be caught.
    bqID id = {};
    EXPECT_EQ(v->GetAsID(&id), c.rv);
    if (BQ_SUCCEEDED(c.rv)) {
      EXPECT_EQ(id, kSomeID);
    }
  }
}

TEST(Variant, InterfacesAreHeldAndQueried) {
  RefPtr<Counted> object = new Counted();
  RefPtr<bqVariant> v = new bqVariant();
  ASSERT_EQ(v->SetAsISupports(object.get()), BQ_OK);
  EXPECT_EQ(v->GetDataType(), T::DATA_INTERFACE_WITH_IID);
  // One reference belongs to the local RefPtr and one to the variant.
  EXPECT_EQ(object->RefCountForTesting(), 2u);

  bqID id;
  // SetAsISupports takes no IID, so the value is filed under that of bqISupports.
  ASSERT_EQ(v->GetAsID(&id), BQ_OK);
  EXPECT_EQ(id, bqISupports::kIID);

  bqIID* iid = nullptr;
  void* result = nullptr;
  // Both outputs belong to the caller: the IID is heap memory to free, and the interface carries a
  // reference to release. Skipping the Release would upset the counts checked further down.
  ASSERT_EQ(v->GetAsInterface(&iid, &result), BQ_OK);
  EXPECT_EQ(*iid, bqISupports::kIID);
  EXPECT_EQ(result, static_cast<bqISupports*>(object.get()));
  free(iid);
  static_cast<bqISupports*>(result)->Release();

  // Asked for an interface the object does not answer, the query's result comes back.
  EXPECT_EQ(v->SetAsInterface(kSomeID, object.get()), BQ_OK);
  // Cleared so that the check below proves the failing call wrote a new IID. It must be freed
  // although the call failed.
  iid = nullptr;
  EXPECT_EQ(v->GetAsInterface(&iid, &result), BQ_NOINTERFACE);
  ASSERT_NE(iid, nullptr);
  EXPECT_EQ(*iid, kSomeID);
  free(iid);

  EXPECT_EQ(v->SetAsInterface(kSomeID, nullptr), BQ_OK);
  // Starts non-null so that a null result can be told from an untouched one.
  bqISupports* supports = object.get();
  EXPECT_EQ(v->GetAsISupports(&supports), BQ_OK);
  EXPECT_EQ(supports, nullptr);
  // Replacing the value with a null interface has dropped the variant's reference, leaving the
  // local one.
  EXPECT_EQ(object->RefCountForTesting(), 1u);

  EXPECT_EQ(v->SetAsInt32(3), BQ_OK);
  EXPECT_EQ(v->GetAsISupports(&supports), BQ_ERROR_CANNOT_CONVERT_DATA);

  // Storing the object that the old value alone keeps alive must not free it first.
  EXPECT_EQ(v->SetAsISupports(object.get()), BQ_OK);
  // The count is 2 here. forget gives up the local reference without releasing it, and the
  // explicit Release brings the count to 1, so the variant alone now keeps raw valid.
  Counted* raw = object.forget();
  raw->Release();
  // The setter has to take its new reference before it drops the old one. In the other order the
  // count would pass through 0 and raw would be destroyed while being stored.
  ASSERT_EQ(v->SetAsInterface(bqISupports::kIID, raw), BQ_OK);
  bqISupports* again = nullptr;
  ASSERT_EQ(v->GetAsISupports(&again), BQ_OK);
  EXPECT_EQ(again, raw);
  again->Release();
}

// Source and target are the same object, so a setter that cleared the old value before reading the
// source would copy nothing.
TEST(Variant, CopyFromItselfKeepsTheValue) {
  RefPtr<bqVariant> v = Make(Chars("kept"));
  ASSERT_EQ(v->SetFromVariant(v.get()), BQ_OK);
  EXPECT_EQ(v->GetDataType(), T::DATA_SIZED_CHARS);
  bqCString text;
  ASSERT_EQ(v->GetAsACString(text), BQ_OK);
  EXPECT_TRUE(text.EqualsLiteral("kept"));
}

TEST(Variant, ArraysAreCopiedDeeply) {
  RefPtr<Counted> object = new Counted();
  bqISupports* elements[] = {object.get(), nullptr, object.get()};
  RefPtr<bqVariant> v = new bqVariant();
  // The elements are kept under the given IID without being queried for it: Counted does not
  // answer kSomeID, yet the call succeeds. The null in the middle is allowed as well.
  ASSERT_EQ(v->SetAsArray(T::DATA_INTERFACE_WITH_IID, &kSomeID, 3, elements), BQ_OK);
  // One local reference plus one for each of the two non-null elements.
  EXPECT_EQ(object->RefCountForTesting(), 3u);

  uint16_t type = 0;
  bqIID iid = {};
  uint32_t count = 0;
  void* copy = nullptr;
  ASSERT_EQ(v->GetAsArray(&type, &iid, &count, &copy), BQ_OK);
  EXPECT_EQ(type, T::DATA_INTERFACE_WITH_IID);
  EXPECT_EQ(iid, kSomeID);
  EXPECT_EQ(count, 3u);
  // The returned copy holds references of its own, so two more are added to the three.
  EXPECT_EQ(object->RefCountForTesting(), 5u);
  // Plain free would leak the two references in the copy. The helper needs the type and count to
  // know what each element owns.
  halvane::detail::FreeVariantArray(type, count, copy);
  EXPECT_EQ(object->RefCountForTesting(), 3u);

  const char* strings[] = {"one", nullptr};
  ASSERT_EQ(v->SetAsArray(T::DATA_CHARS, nullptr, 2, strings), BQ_OK);
  // Storing the strings has released the whole interface array.
  EXPECT_EQ(object->RefCountForTesting(), 1u);
  ASSERT_EQ(v->GetAsArray(&type, &iid, &count, &copy), BQ_OK);
  char** copied = static_cast<char**>(copy);
  // A different address with equal text shows that the characters were duplicated, not just the
  // pointers. A null entry stays null.
  EXPECT_NE(copied[0], strings[0]);
  EXPECT_STREQ(copied[0], "one");
  EXPECT_EQ(copied[1], nullptr);
  halvane::detail::FreeVariantArray(type, count, copy);

  int16_t numbers[] = {1, -2};
  ASSERT_EQ(v->SetAsArray(T::DATA_INT16, nullptr, 2, numbers), BQ_OK);
  // Changing the source after the call must not reach the stored array, so element 0 is still 1
  // below.
  numbers[0] = 9;
  ASSERT_EQ(v->GetAsArray(&type, &iid, &count, &copy), BQ_OK);
  EXPECT_EQ(static_cast<int16_t*>(copy)[0], 1);
  EXPECT_EQ(static_cast<int16_t*>(copy)[1], -2);
  // Numbers own nothing, so freeing the block is enough here.
  free(copy);

  EXPECT_EQ(v->SetAsArray(T::DATA_VOID, nullptr, 2, numbers), BQ_ERROR_CANNOT_CONVERT_DATA);
  // A refused SetAsArray does not keep the old value: the int16 array is gone and the variant is
  // empty.
  EXPECT_EQ(v->GetDataType(), T::DATA_EMPTY);
  EXPECT_EQ(v->SetAsArray(T::DATA_ARRAY, nullptr, 2, numbers), BQ_ERROR_CANNOT_CONVERT_DATA);
  // A zero count and a null pointer are bad arguments, a different error from an element type that
  // arrays cannot have.
  EXPECT_EQ(v->SetAsArray(T::DATA_INT16, nullptr, 0, numbers), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(v->SetAsArray(T::DATA_INT16, nullptr, 2, nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(v->GetDataType(), T::DATA_EMPTY);
  EXPECT_EQ(v->GetAsArray(&type, &iid, &count, &copy), BQ_ERROR_CANNOT_CONVERT_DATA);
}

TEST(Variant, SettersStoreTheirTypes) {
  struct Case {
    const char* name;
    Setter set;
    uint16_t type;
  };
  const Case cases[] = {
      {"SetAsString", Chars("x"), T::DATA_SIZED_CHARS},
      {"SetAsWString", [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsWString(u"x"), BQ_OK); },
       T::DATA_SIZED_WCHARS},
      {"SetAsAString", Wide(u"x"), T::DATA_ASTRING},
      {"SetAsACString", CStr("x"), T::DATA_CSTRING},
      {"SetAsAUTF8String", Utf8("x"), T::DATA_UTF8_STRING},
      {"SetAsISupports",
       [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsISupports(nullptr), BQ_OK); },
       T::DATA_INTERFACE_WITH_IID},
      {"SetAsVoid", kVoid, T::DATA_VOID},
      {"SetAsEmptyArray", kEmptyArray, T::DATA_EMPTY_ARRAY},
      {"SetAsString null",
       [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsString(nullptr), BQ_ERROR_INVALID_ARG); },
       T::DATA_EMPTY},
      {"SetAsWStringWithSize null",
       [](bqIWritableVariant* v) {
         EXPECT_EQ(v->SetAsWStringWithSize(1, nullptr), BQ_ERROR_INVALID_ARG);
       },
       T::DATA_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a stored number makes the null rows meaningful: they expect DATA_EMPTY, so a
    // setter that rejects its argument still discards the old 5.
    RefPtr<bqVariant> v = Make(Int32(5));
    c.set(v.get());
    EXPECT_EQ(v->GetDataType(), c.type);
  }
  RefPtr<bqVariant> v = new bqVariant();
  EXPECT_EQ(v->SetAsString(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(v->SetAsStringWithSize(2, nullptr), BQ_ERROR_INVALID_ARG);
}

// A variant of a type the component classes never store, to reach SetFromVariant's refusal.
class OddVariant final : public bqVariantBase {
  BQ_DECL_ISUPPORTS
 public:
  // Only the reported type differs from the base class, so the refusal tested below rests on this
  // number.
  uint16_t GetDataType() override { return 22; }

 private:
  ~OddVariant() = default;
};
BQ_IMPL_ISUPPORTS(OddVariant, bqIWritableVariant, bqIVariant)

TEST(Variant, SetFromVariantCopiesThroughTheGetters) {
  struct Case {
    const char* name;
    Setter set;
    uint16_t type;
    std::string text;  // GetAsACString of the copy
  };
  // A copy may change type because it is rebuilt from what the getters return: sized wide
  // characters arrive as DATA_ASTRING. int64 keeps its own type, so -5000000000 does not pass
  // through a narrower integer.
  const Case cases[] = {
      {"wchars become a 16-bit string",
       [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsWStringWithSize(2, u"hi"), BQ_OK); },
       T::DATA_ASTRING, "hi"},
      {"chars become sized chars", Chars("abc"), T::DATA_SIZED_CHARS, "abc"},
      {"int64 stays int64",
       [](bqIWritableVariant* v) { EXPECT_EQ(v->SetAsInt64(-5000000000ll), BQ_OK); }, T::DATA_INT64,
       "-5000000000"},
      {"UTF-8 string", Utf8("\xc3\xa9"), T::DATA_UTF8_STRING, "\xe9"},
      {"C string", CStr("c"), T::DATA_CSTRING, "c"},
      {"ID", ID(kSomeID), T::DATA_ID, "{0d6ea1d0-879c-11d5-90ef-0010a4e73d9a}"},
      {"void", kVoid, T::DATA_VOID, ""},
      {"empty array", kEmptyArray, T::DATA_EMPTY_ARRAY, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<bqVariant> source = Make(c.set);
    // The copy starts with a number, so a leftover old value would show up in the type check.
    RefPtr<bqVariant> copy = Make(Int32(1));
    ASSERT_EQ(copy->SetFromVariant(source.get()), BQ_OK);
    EXPECT_EQ(copy->GetDataType(), c.type);
    bqCString text;
    // For the empty array only the type is compared; its text column is not used.
    if (c.type != T::DATA_EMPTY_ARRAY) {
      ASSERT_EQ(copy->GetAsACString(text), BQ_OK);
      EXPECT_EQ(std::string(text.get(), text.Length()), c.text);
    }
  }

  RefPtr<Counted> object = new Counted();
  RefPtr<bqVariant> source = new bqVariant();
  EXPECT_EQ(source->SetAsInterface(bqISupports::kIID, object.get()), BQ_OK);
  RefPtr<bqVariant> copy = new bqVariant();
  ASSERT_EQ(copy->SetFromVariant(source.get()), BQ_OK);
  EXPECT_EQ(copy->GetDataType(), T::DATA_INTERFACE_WITH_IID);
  // The local pointer, the source and the copy each hold one reference, so both variants share one
  // object.
  EXPECT_EQ(object->RefCountForTesting(), 3u);

  RefPtr<OddVariant> odd = new OddVariant();
  EXPECT_EQ(copy->SetFromVariant(odd.get()), BQ_ERROR_FAILURE);
  // The failed copy has emptied the target and released its interface, which takes the count from
  // 3 to 2.
  EXPECT_EQ(copy->GetDataType(), T::DATA_EMPTY);
  EXPECT_EQ(object->RefCountForTesting(), 2u);
}

TEST(Variant, FrozenVariantRefusesEverySetter) {
  RefPtr<bqVariant> v = Make(Int32(8));
  ASSERT_EQ(v->SetWritable(false), BQ_OK);
  // Copying the variant onto itself is included: it would change nothing, but it is refused like
  // the other setters.
  const std::vector<std::function<bqresult()>> setters = {
      [&] { return v->SetAsVoid(); },
      [&] { return v->SetAsEmpty(); },
      [&] { return v->SetAsInt8(1); },
      [&] { return v->SetAsString("x"); },
      [&] { return v->SetAsISupports(nullptr); },
      [&] { return v->SetFromVariant(v.get()); },
  };
  for (const auto& set : setters) {
    EXPECT_EQ(set(), BQ_ERROR_OBJECT_IS_IMMUTABLE);
  }
  int32_t value = 0;
  ASSERT_EQ(v->GetAsInt32(&value), BQ_OK);
  EXPECT_EQ(value, 8);
  // Freezing is one-way. Asking for writable again fails, while freezing a second time is
  // accepted.
  EXPECT_EQ(v->SetWritable(true), BQ_ERROR_FAILURE);
  EXPECT_EQ(v->SetWritable(false), BQ_OK);
  bool writable = true;
  EXPECT_EQ(v->GetWritable(&writable), BQ_OK);
  EXPECT_FALSE(writable);
}

TEST(Variant, AnswersItsInterfacesOnly) {
  RefPtr<bqVariant> v = new bqVariant();
  const bqIID answered[] = {bqIVariant::kIID, bqIWritableVariant::kIID, bqISupports::kIID};
  for (const bqIID& iid : answered) {
    void* result = nullptr;
    ASSERT_EQ(v->QueryInterface(iid, &result), BQ_OK);
    EXPECT_NE(result, nullptr);
    // A successful query adds a reference, which has to be dropped here on each pass.
    static_cast<bqISupports*>(result)->Release();
  }
  // Starts non-null to prove that a refused query sets the output to null.
  void* result = v.get();
  EXPECT_EQ(v->QueryInterface(kSomeID, &result), BQ_NOINTERFACE);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(v->GetAsScriptValue(nullptr), BQ_ERROR_CANNOT_CONVERT_DATA);
}

TEST(Variant, AllocatedWideStringIsTerminated) {
  bqVariantData data;
  // The variant data owns the buffer and the caller fills it in place. Three characters need a
  // fourth slot, and index 3 already holds the terminator before anything is written.
  char16_t* buffer = data.AllocateWStringWithSize(3);
  EXPECT_EQ(buffer[3], 0);
  buffer[0] = u'a';
  buffer[1] = u'b';
  buffer[2] = u'c';
  EXPECT_EQ(data.GetType(), T::DATA_SIZED_WCHARS);
  bqString text;
  ASSERT_EQ(data.ConvertToAString(text), BQ_OK);
  EXPECT_TRUE(text.EqualsWideCStr(u"abc"));
}

// Stores what a traversal reports so that the test can compare it afterwards. Children are kept as
// raw pointers without references, so recording does not disturb the counts, and they are only
// good for comparison.
class RecordingTraversal final : public CCTraversalCallback {
 public:
  // The flag decides whether the traversed object should also name its edges.
  explicit RecordingTraversal(bool aDebug) { mFlags = aDebug ? kWantDebugInfo : 0; }
  void DescribeCountedNode(uint32_t aRefCount, const char* aName) override {
    mNode = std::string(aName) + "/" + std::to_string(aRefCount);
  }
  void DescribeGCThingNode(bool, const char*, uint64_t) override {}
  void NoteComponentChild(bqISupports* aChild) override { mChildren.push_back(aChild); }
  void NoteScriptChild(GCCellPtr) override {}
  void NoteParticipantChild(void*, bqCycleCollectionParticipant*) override {}
  void NoteWeakMapRecord(void*, void*, bqCycleCollectionParticipant*) override {}
  void SetNextEdgeName(const char* aName) override { mEdges.push_back(aName); }

  std::string mNode;
  std::vector<std::string> mEdges;
  std::vector<bqISupports*> mChildren;
};

TEST(Variant, CycleCollectedVariantReportsHeldInterfaces) {
  RefPtr<Counted> object = new Counted();
  // The count is managed by hand because the test needs to use the object after its last Release,
  // which a RefPtr would not allow.
  bqVariantCC* v = new bqVariantCC();
  v->AddRef();
  bqISupports* elements[] = {object.get(), nullptr};
  ASSERT_EQ(v->SetAsArray(T::DATA_INTERFACE, nullptr, 2, elements), BQ_OK);

  RecordingTraversal debug(true);
  v->Traverse(debug);
  EXPECT_EQ(debug.mNode, "bqVariantCC/1");
  // One edge is named per element, the null one included, and the name is the literal "mData[i]"
  // rather than a real index.
  EXPECT_EQ(debug.mEdges, (std::vector<std::string>{"mData[i]", "mData[i]"}));
  EXPECT_EQ(debug.mChildren, (std::vector<bqISupports*>{object.get(), nullptr}));

  EXPECT_EQ(v->SetAsISupports(object.get()), BQ_OK);
  RecordingTraversal plain(false);
  v->Traverse(plain);
  // Without the debug flag no names are reported, but the child still must be, since the collector
  // relies on it.
  EXPECT_TRUE(plain.mEdges.empty());
  EXPECT_EQ(plain.mChildren, (std::vector<bqISupports*>{object.get()}));

  // The participant is what the collector finds through the internal query.
  bqCycleCollectionParticipant* participant =
      CycleCollectionParticipantOf(CycleCollectionIdentity(static_cast<bqIVariant*>(v)));
  ASSERT_EQ(participant, &bqVariantCC::sParticipant);
  EXPECT_STREQ(participant->ClassName(), "bqVariantCC");
  // Unlink makes the variant drop what it holds, which is how a cycle gets broken: the object's
  // count falls from 2 to 1 and the variant becomes empty but stays usable.
  participant->Unlink(CycleCollectionIdentity(static_cast<bqIVariant*>(v)));
  EXPECT_EQ(object->RefCountForTesting(), 1u);
  EXPECT_EQ(v->GetDataType(), T::DATA_EMPTY);
  // Release leaves the object to the collector, which frees it through the participant.
  EXPECT_EQ(v->Release(), 0u);
  // The count is already 0, yet v is still valid memory up to this call. Nothing may use it
  // afterwards.
  v->DeleteCycleCollectable();
}

}  // namespace
