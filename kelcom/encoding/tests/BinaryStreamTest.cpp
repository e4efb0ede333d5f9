// The binary stream format: exact big-endian bytes out, the same values back, and the failure
// rules for short, failing and would-block streams.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/encoding/tests/TestStreams.h"

using encoding_test::MemoryInputStream;
using encoding_test::MemoryOutputStream;

namespace {

const bqIID kSampleID = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// Writes with aWrite and returns the bytes that reached the sink.
template <typename F>
std::string Written(F&& aWrite) {
  RefPtr<MemoryOutputStream> sink = new MemoryOutputStream();
  RefPtr<bqBinaryOutputStream> out = NewObjectOutputStream(sink);
  EXPECT_EQ(aWrite(out.get()), BQ_OK);
  return sink->Data();
}

TEST(BinaryStream, WritesTheExactFormat) {
  struct Case {
    const char* mName;
    std::string mBytes;
    std::string mExpected;
  };
  bqTArray<uint8_t> array;
  array.AppendElement(uint8_t(0xAB));
  array.AppendElement(uint8_t(0xCD));
  const uint8_t kSpan[] = {1, 2};
  const Case kCases[] = {
      {"write32", Written([](auto* s) { return s->Write32(0x01020304); }), "\x01\x02\x03\x04"},
      {"write16", Written([](auto* s) { return s->Write16(0xBEEF); }), "\xBE\xEF"},
      {"write64", Written([](auto* s) { return s->Write64(0x0102030405060708ull); }),
       "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {"write8", Written([](auto* s) { return s->Write8(0xFE); }), "\xFE"},
      {"boolean", Written([](auto* s) { return s->WriteBoolean(true); }), "\x01"},
      {"float", Written([](auto* s) { return s->WriteFloat(1.0f); }),
       std::string("\x3F\x80\0\0", 4)},
      {"double", Written([](auto* s) { return s->WriteDouble(-2.0); }),
       std::string("\xC0\0\0\0\0\0\0\0", 8)},
      {"stringZ", Written([](auto* s) { return s->WriteStringZ("abc"); }),
       std::string("\0\0\0\x03"
                   "abc",
                   7)},
      {"empty stringZ", Written([](auto* s) { return s->WriteStringZ(""); }), std::string(4, '\0')},
      {"wstringZ", Written([](auto* s) { return s->WriteWStringZ(u"A\u263A"); }),
       std::string("\0\0\0\x02\0A\x26\x3A", 8)},
      {"empty wstringZ", Written([](auto* s) { return s->WriteWStringZ(u""); }),
       std::string(4, '\0')},
      {"utf8Z", Written([](auto* s) { return s->WriteUtf8Z(u"\u00E9"); }),
       std::string("\0\0\0\x02\xC3\xA9", 6)},
      {"utf8Z null", Written([](auto* s) { return s->WriteUtf8Z(nullptr); }), std::string(4, '\0')},
      {"bytes", Written([](auto* s) { return s->WriteBytes("xyz", 3); }), "xyz"},
      {"span", Written([&](auto* s) { return s->WriteBytesFromSpan(kSpan); }), "\x01\x02"},
      {"byte array", Written([&](auto* s) { return s->WriteByteArray(array); }), "\xAB\xCD"},
      {"id", Written([](auto* s) { return s->WriteID(kSampleID); }),
       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.mBytes, c.mExpected) << c.mName;
  }
}

TEST(BinaryStream, LongWideStringsUseTheHeap) {
  std::u16string text(300, u'\x1234');
  const std::string bytes = Written([&](auto* s) { return s->WriteWStringZ(text.c_str()); });
  ASSERT_EQ(bytes.size(), 4u + 600u);
  EXPECT_EQ(bytes.substr(0, 6), std::string("\0\0\x01\x2C\x12\x34", 6));

  RefPtr<MemoryInputStream> source = new MemoryInputStream(bytes);
  RefPtr<bqBinaryInputStream> in = NewObjectInputStream(source);
  bqString back;
  ASSERT_EQ(in->ReadString(back), BQ_OK);
  EXPECT_EQ(std::u16string(back.Data(), back.Length()), text);
}

TEST(BinaryStream, ReadsBackWhatWasWrittenInAnyPieces) {
  const std::string bytes = Written([](bqBinaryOutputStream* s) {
    EXPECT_EQ(s->WriteBoolean(true), BQ_OK);
    EXPECT_EQ(s->Write8(0x80), BQ_OK);
    EXPECT_EQ(s->Write16(0xFFFE), BQ_OK);
    EXPECT_EQ(s->Write32(0x01020304), BQ_OK);
    EXPECT_EQ(s->Write64(0xFEDCBA9876543210ull), BQ_OK);
    EXPECT_EQ(s->WriteFloat(3.5f), BQ_OK);
    EXPECT_EQ(s->WriteDouble(-1e300), BQ_OK);
    EXPECT_EQ(s->WriteStringZ("hello"), BQ_OK);
    EXPECT_EQ(s->WriteWStringZ(u"w\u00E9rld"), BQ_OK);
    EXPECT_EQ(s->WriteID(kSampleID), BQ_OK);
    return s->WriteBytes("raw", 3);
  });
  for (uint32_t piece : {1u, 3u, UINT32_MAX}) {
    SCOPED_TRACE(piece);
    RefPtr<MemoryInputStream> source = new MemoryInputStream(bytes, piece);
    RefPtr<bqBinaryInputStream> in = NewObjectInputStream(source);
    bool b = false;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    float f = 0;
    double d = 0;
    bqCString cstr;
    bqString str;
    bqID id{};
    ASSERT_EQ(in->ReadBoolean(&b), BQ_OK);
    ASSERT_EQ(in->Read8(&u8), BQ_OK);
    ASSERT_EQ(in->Read16(&u16), BQ_OK);
    ASSERT_EQ(in->Read32(&u32), BQ_OK);
    ASSERT_EQ(in->Read64(&u64), BQ_OK);
    ASSERT_EQ(in->ReadFloat(&f), BQ_OK);
    ASSERT_EQ(in->ReadDouble(&d), BQ_OK);
    ASSERT_EQ(in->ReadCString(cstr), BQ_OK);
    ASSERT_EQ(in->ReadString(str), BQ_OK);
    ASSERT_EQ(in->ReadID(&id), BQ_OK);
    char* raw = nullptr;
    ASSERT_EQ(in->ReadBytes(3, &raw), BQ_OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(u8, 0x80);
    EXPECT_EQ(u16, 0xFFFE);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(u64, 0xFEDCBA9876543210ull);
    EXPECT_EQ(f, 3.5f);
    EXPECT_EQ(d, -1e300);
    EXPECT_EQ(std::string(cstr.Data(), cstr.Length()), "hello");
    EXPECT_EQ(std::u16string(str.Data(), str.Length()), u"w\u00E9rld");
    EXPECT_TRUE(id.Equals(kSampleID));
    EXPECT_EQ(std::string(raw, 3), "raw");
    free(raw);
    // At the end: a typed read is short.
    EXPECT_EQ(in->Read8(&u8), BQ_ERROR_FAILURE);
  }
}

TEST(BinaryStream, BooleanIsAnyNonZeroByte) {
  RefPtr<MemoryInputStream> source = new MemoryInputStream(std::string("\x02\x00", 2));
  RefPtr<bqBinaryInputStream> in = NewObjectInputStream(source);
  bool value = false;
  ASSERT_EQ(in->ReadBoolean(&value), BQ_OK);
  EXPECT_TRUE(value);
  ASSERT_EQ(in->ReadBoolean(&value), BQ_OK);
  EXPECT_FALSE(value);
}

TEST(BinaryStream, WideStringSplitAtOddOffsets) {
  const std::string bytes("\0\0\0\x03\x00\x41\x26\x3A\xD8\x3D", 10);
  for (uint32_t piece : {1u, 3u, 5u}) {
    RefPtr<MemoryInputStream> source = new MemoryInputStream(bytes, piece);
    RefPtr<bqBinaryInputStream> in = NewObjectInputStream(source);
    bqString out;
    ASSERT_EQ(in->ReadString(out), BQ_OK) << piece;
    EXPECT_EQ(std::u16string(out.Data(), out.Length()), u"A\u263A\xD83D") << piece;
  }
}

TEST(BinaryStream, MalformedInputIsRejected) {
  struct Case {
    const char* mName;
    std::string mBytes;
    bqresult mCString;
    bqresult mString;
  };
  const Case kCases[] = {
      {"empty", "", BQ_ERROR_FAILURE, BQ_ERROR_FAILURE},
      {"short count", std::string("\0\0", 2), BQ_ERROR_FAILURE, BQ_ERROR_FAILURE},
      {"count beyond the data",
       std::string("\0\0\0\x09"
                   "abc",
                   7),
       BQ_ERROR_FAILURE, BQ_ERROR_FAILURE},
      {"odd byte at the end",
       std::string("\0\0\0\x02"
                   "abc",
                   7),
       BQ_OK, BQ_ERROR_FAILURE},
      {"2^31 units", std::string("\x80\0\0\0", 4), BQ_ERROR_FAILURE, BQ_ERROR_OUT_OF_MEMORY},
      {"units beyond the string limit", std::string("\x7F\xFF\xFF\xFF", 4), BQ_ERROR_FAILURE,
       BQ_ERROR_OUT_OF_MEMORY},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mName);
    RefPtr<MemoryInputStream> s1 = new MemoryInputStream(c.mBytes, 2);
    bqCString cstr;
    EXPECT_EQ(NewObjectInputStream(s1)->ReadCString(cstr), c.mCString);

    RefPtr<MemoryInputStream> s2 = new MemoryInputStream(c.mBytes, 2);
    bqString str(u"old");
    EXPECT_EQ(NewObjectInputStream(s2)->ReadString(str), c.mString);
    if (c.mString != BQ_OK) {
      EXPECT_TRUE(str.IsEmpty() || std::u16string(str.Data(), str.Length()) == u"old");
    }
  }
  // A count of 2^31 fails before any text is read.
  RefPtr<MemoryInputStream> huge = new MemoryInputStream(std::string("\x80\0\0\0xyz", 7));
  bqString str;
  EXPECT_EQ(NewObjectInputStream(huge)->ReadString(str), BQ_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(huge->Position(), 4u);

  RefPtr<MemoryInputStream> shortBytes = new MemoryInputStream("ab");
  RefPtr<bqBinaryInputStream> in = NewObjectInputStream(shortBytes);
  bqTArray<uint8_t> array;
  array.AppendElement(uint8_t(1));
  EXPECT_EQ(in->ReadByteArray(5, array), BQ_ERROR_FAILURE);
  EXPECT_TRUE(array.IsEmpty());
  char* raw = reinterpret_cast<char*>(1);
  EXPECT_EQ(in->ReadBytes(5, &raw), BQ_ERROR_FAILURE);
  EXPECT_EQ(raw, nullptr);
}

TEST(BinaryStream, WouldBlockAndFailuresOfTheUnderlyingStream) {
  // Would-block after some bytes ends a plain read with what arrived, but leaves a typed value
  // incomplete.
  RefPtr<MemoryInputStream> source = new MemoryInputStream("abcdef", 2);
  source->FailAt(3, BQ_BASE_STREAM_WOULD_BLOCK);
  RefPtr<bqBinaryInputStream> in = NewObjectInputStream(source);
  char buffer[6];
  uint32_t read = 0;
  ASSERT_EQ(in->Read(buffer, 6, &read), BQ_OK);
  EXPECT_EQ(read, 3u);
  uint32_t value;
  EXPECT_EQ(in->Read32(&value), BQ_BASE_STREAM_WOULD_BLOCK);  // nothing arrived at all

  RefPtr<MemoryInputStream> partial = new MemoryInputStream("abcdef", 2);
  partial->FailAt(2, BQ_BASE_STREAM_WOULD_BLOCK);
  EXPECT_EQ(NewObjectInputStream(partial)->Read32(&value), BQ_ERROR_FAILURE);

  RefPtr<MemoryInputStream> broken = new MemoryInputStream("abcdef", 2);
  broken->FailAt(2, BQ_ERROR_FILE_CORRUPTED);
  EXPECT_EQ(NewObjectInputStream(broken)->Read32(&value), BQ_ERROR_FILE_CORRUPTED);

  // A sink that takes fewer bytes than asked.
  RefPtr<MemoryOutputStream> slow = new MemoryOutputStream(3);
  EXPECT_EQ(NewObjectOutputStream(slow)->Write32(1), BQ_ERROR_FAILURE);
  RefPtr<MemoryOutputStream> full = new MemoryOutputStream();
  full->FailAfter(0, BQ_ERROR_FILE_NO_DEVICE_SPACE);
  EXPECT_EQ(NewObjectOutputStream(full)->Write16(1), BQ_ERROR_FILE_NO_DEVICE_SPACE);
}

bqresult Collect(bqIInputStream* aStream, void* aClosure, const char* aSegment, uint32_t aOffset,
                 uint32_t aCount, uint32_t* aWritten) {
  auto* out = static_cast<std::pair<bqIInputStream*, std::string>*>(aClosure);
  EXPECT_EQ(aStream, out->first);  // the binary stream itself, not the one below it
  EXPECT_EQ(aOffset, out->second.size());
  out->second.append(aSegment, aCount);
  *aWritten = aCount;
  return BQ_OK;
}

TEST(BinaryStream, ReadSegmentsRunsOffsetsOnAcrossUnderlyingCalls) {
  RefPtr<MemoryInputStream> source = new MemoryInputStream("0123456789", 3);
  RefPtr<bqBinaryInputStream> in = NewObjectInputStream(source);
  std::pair<bqIInputStream*, std::string> collected{in.get(), ""};
  uint32_t read = 0;
  ASSERT_EQ(in->ReadSegments(Collect, &collected, 8, &read), BQ_OK);
  EXPECT_EQ(read, 8u);
  EXPECT_EQ(collected.second, "01234567");
}

TEST(BinaryStream, NoUnderlyingStream) {
  RefPtr<bqBinaryOutputStream> out = NewObjectOutputStream(nullptr);
  EXPECT_EQ(out->Write32(1), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(out->Flush(), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(out->SetOutputStream(nullptr), BQ_ERROR_INVALID_ARG);
  uint32_t n;
  EXPECT_EQ(out->WriteFrom(nullptr, 1, &n), BQ_ERROR_NOT_IMPLEMENTED);
  RefPtr<MemoryOutputStream> sink = new MemoryOutputStream();
  ASSERT_EQ(out->SetOutputStream(sink), BQ_OK);
  EXPECT_EQ(out->Write32(1), BQ_OK);
  EXPECT_EQ(sink->Data(), std::string("\0\0\0\x01", 4));

  RefPtr<bqBinaryInputStream> in = NewObjectInputStream(nullptr);
  uint32_t value;
  EXPECT_EQ(in->Read32(&value), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(in->SetInputStream(nullptr), BQ_ERROR_INVALID_ARG);
  bqIBinaryInputStream* binary = nullptr;
  ASSERT_EQ(CallQueryInterface(in.get(), &binary), BQ_OK);
  EXPECT_EQ(binary, in.get());
  binary->Release();
}

}  // namespace
