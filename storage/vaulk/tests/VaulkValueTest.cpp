/*
 * Pins down the byte layout of encoded values, the errors that decoding reports and the exact
 * wording of the library's error texts. Most tests walk a table whose inputs are hex strings or
 * ready-made errors, turning hex into bytes with Unhex. DecodeValue and CheckUtf8 return something
 * that tests true on failure, so ASSERT_FALSE and EXPECT_FALSE on them mean success. The expected
 * strings are compared whole, so a change of a single character in a message or in the layout
 * fails here.
 */
#include <gtest/gtest.h>

#include "storage/vaulk/VaulkError.h"
#include "storage/vaulk/VaulkValue.h"
#include "storage/vaulk/tests/VaulkTestSupport.h"

namespace halvane::vaulk::testing {
namespace {

// An encoded value is one type byte followed by its payload. Numbers and instants take eight
// bytes, lowest byte first, so 1.5, whose bits are 3ff8000000000000, ends in f83f. Str, Json and
// Blob put an eight-byte length before their bytes: "abc" takes 1 + 8 + 3 = 12 bytes. A Uuid is
// its sixteen bytes in order, without a length.
TEST(VaulkValueTest, EncodesTheFixedLayouts) {
  struct Row {
    const char* mName;
    Value mValue;
    const char* mHex;
  } rows[] = {
      {"bool true", Value::Bool(true), "01 01"},
      {"bool false", Value::Bool(false), "01 00"},
      {"i64 -1", Value::I64(-1), "03 ffffffffffffffff"},
      {"u64", Value::U64(0x0102030405060708ull), "02 0807060504030201"},
      {"f64 1.5", Value::F64(1.5), "04 000000000000f83f"},
      {"instant", Value::Instant(-2), "05 feffffffffffffff"},
      {"str abc", Value::Str("abc"), "07 0300000000000000 616263"},
      {"json", Value::Json("[]"), "08 0200000000000000 5b5d"},
      {"blob", Value::Blob(std::string("\0\xff", 2)), "09 0200000000000000 00ff"},
      {"uuid", Value::Uuid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       "06 0102030405060708090a0b0c0d0e0f10"},
  };
  for (const Row& row : rows) {
    const std::string bytes = EncodeValue(row.mValue);
    // The expected text goes through Unhex and Hex to lose its spaces, so both sides have the same
    // form and a mismatch is printed as readable hex.
    EXPECT_EQ(Hex(bytes), Hex(Unhex(row.mHex))) << row.mName;
    EXPECT_EQ(bytes.capacity() >= bytes.size(), true);
    Value back;
    // Decoding the bytes again must give back an equal value, which also covers the type byte.
    ASSERT_FALSE(DecodeValue(bytes, &back)) << row.mName;
    EXPECT_TRUE(back == row.mValue) << row.mName;
  }
}

// The rows fail at successive stages: no type byte at all, a type byte outside 01 to 09, a payload
// that is too short, and a complete payload with bad content. A Str that announces 4 bytes and
// carries 3 ends in UnexpectedEof. So does one announcing 2^64 - 1 bytes and carrying one, which
// means the announced length has to be held against the remaining input. A Uuid of 15 bytes
// reports InvalidUuid, not UnexpectedEof.
TEST(VaulkValueTest, DecodingFailuresNameTheirKind) {
  struct Row {
    const char* mHex;
    const char* mDebug;
  } rows[] = {
      {"", "Empty"},
      {"0a", "UnknownType(10)"},
      {"00", "UnknownType(0)"},
      {"0102", "DecodingError { value_type: Bool, err: InvalidBoolEncoding(2) }"},
      {"01", "DecodingError { value_type: Bool, err: Io(Error { kind: UnexpectedEof, message: "
             "\"failed to fill whole buffer\" }) }"},
      {"02 01020304050607", "DecodingError { value_type: U64, err: Io(Error { kind: "
                            "UnexpectedEof, message: \"failed to fill whole buffer\" }) }"},
      {"07 0400000000000000 616263", "DecodingError { value_type: Str, err: Io(Error { kind: "
                                     "UnexpectedEof, message: \"failed to fill whole buffer\" }) }"},
      {"07 ffffffffffffffff 61", "DecodingError { value_type: Str, err: Io(Error { kind: "
                                 "UnexpectedEof, message: \"failed to fill whole buffer\" }) }"},
      {"07 0200000000000000 61ff",
       "DecodingError { value_type: Str, err: InvalidUtf8Encoding(Utf8Error { valid_up_to: 1, "
       "error_len: Some(1) }) }"},
      {"08 0200000000000000 61e2",
       "DecodingError { value_type: Json, err: InvalidUtf8Encoding(Utf8Error { valid_up_to: 1, "
       "error_len: None }) }"},
      {"06 0102030405060708090a0b0c0d0e0f", "InvalidUuid"},
  };
  for (const Row& row : rows) {
    Value value;
    auto error = DecodeValue(Unhex(row.mHex), &value);
    // Has to be an ASSERT, since the next line dereferences the error.
    ASSERT_TRUE(error) << row.mHex;
    EXPECT_EQ(error->Debug(), row.mDebug) << row.mHex;
  }
}

// Decoding stops where the payload ends: after the type byte and eight bytes for U64, and after
// the announced single byte for the Str, leaving 62 unread. A caller that needs the input used up
// has to check that itself.
TEST(VaulkValueTest, TrailingBytesAreIgnored) {
  Value value;
  ASSERT_FALSE(DecodeValue(Unhex("02 0100000000000000 ff"), &value));
  EXPECT_EQ(value.mType, ValueType::U64);
  EXPECT_EQ(value.mU64, 1u);
  ASSERT_FALSE(DecodeValue(Unhex("07 0100000000000000 61 62"), &value));
  EXPECT_EQ(value.mBytes, "a");
}

TEST(VaulkValueTest, TypeNamesAndErrorTexts) {
  EXPECT_STREQ(ValueTypeName(ValueType::Blob), "Blob");
  EXPECT_EQ(DataError::Unexpected(ValueType::Str, ValueType::Blob).Debug(),
            "UnexpectedType { expected: Str, actual: Blob }");

  SafeModeError notFound;
  notFound.mKind = SafeModeErrorKind::KeyValuePairNotFound;
  EXPECT_EQ(notFound.Display(), "KeyValuePairNotFound (safe mode)");
  // Display leaves the path out. The same error is wrapped in the last row below, where both
  // Message and Debug must show the path.
  SafeModeError path;
  path.mKind = SafeModeErrorKind::UnsuitableEnvironmentPath;
  path.mPath = "/nowhere";
  EXPECT_EQ(path.Display(), "UnsuitableEnvironmentPath (safe mode)");

  // FromSafeMode does not wrap every kind alike. DbIsForeignError stays a SafeModeError, while
  // SerializerFailure turns into FileInvalid and UnsuitableEnvironmentPath into the error of that
  // name. A default-constructed DataError counts as Empty.
  struct Row {
    VaulkError mError;
    const char* mMessage;
    const char* mDebug;
  } rows[] = {
      {VaulkError::Of(VaulkError::FileInvalid), "file is not a valid database", "FileInvalid"},
      {VaulkError::Of(VaulkError::DbsFull), "environment maxdbs reached", "DbsFull"},
      {VaulkError::FromIo(3),
       "I/O error: The system cannot find the path specified. (os error 3)",
       "IoError(Os { code: 3, kind: NotFound, message: \"The system cannot find the path "
       "specified.\" })"},
      {VaulkError::FromData(DataError{}), "data error: Empty", "DataError(Empty)"},
      {VaulkError::FromSafeMode(SafeModeError{SafeModeErrorKind::DbIsForeignError, {}, {}, {}}),
       "safe mode backend error: DbIsForeignError (safe mode)", "SafeModeError(DbIsForeignError)"},
      {VaulkError::FromSafeMode(SafeModeError{SafeModeErrorKind::SerializerFailure, {}, {}, "x"}),
       "file is not a valid database", "FileInvalid"},
      {VaulkError::FromSafeMode(path),
       "environment path does not exist or not the right type: /nowhere",
       "UnsuitableEnvironmentPath(\"/nowhere\")"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.mError.Message(), row.mMessage);
    EXPECT_EQ(row.mError.Debug(), row.mDebug);
  }
}

// mValidUpTo is the offset where the bad sequence starts, and mErrorLen how many of its bytes
// belong to the error. In f0 90 28 the first two bytes could begin a character but 28 cannot
// continue it, hence 0 and 2. In ed a0 80, a surrogate, the second byte is already out of range,
// hence 1. In 61 f0 9f 98 the text stops before the fourth byte, hence 1 and 0.
TEST(VaulkValueTest, Utf8ErrorsLocateTheBadSequence) {
  struct Row {
    const char* mHex;
    size_t mValidUpTo;
    size_t mErrorLen;  // 0: the text ends inside a sequence
  } rows[] = {
      {"61 80", 1, 1},       {"c0 80", 0, 1},    {"e2 82", 0, 0},       {"e2 28 a1", 0, 1},
      {"f0 90 28", 0, 2},    {"ed a0 80", 0, 1}, {"f4 90 80 80", 0, 1}, {"61 f0 9f 98", 1, 0},
  };
  for (const Row& row : rows) {
    auto error = CheckUtf8(Unhex(row.mHex));
    ASSERT_TRUE(error) << row.mHex;
    EXPECT_EQ(error->mValidUpTo, row.mValidUpTo) << row.mHex;
    EXPECT_EQ(error->mErrorLen, row.mErrorLen) << row.mHex;
  }
  // Well-formed sequences of one, two, three and four bytes pass together.
  EXPECT_FALSE(CheckUtf8(Unhex("61 c3a9 e282ac f09f9880")));
}

}  // namespace
}  // namespace halvane::vaulk::testing
