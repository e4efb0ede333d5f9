// The binary stream format: exact big-endian bytes out, the same values back, and the failure
// rules for short, failing and would-block streams.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "kelcom/containers/bqIClassInfo.h"
#include "kelcom/encoding/bqBinaryStream.h"
#include "kelcom/encoding/bqISerializable.h"
#include "kelcom/encoding/tests/TestStreams.h"

using encoding_test::MemoryInputStream;
using encoding_test::MemoryOutputStream;

namespace {

// Drives the binary streams from both sides: output is compared with literal bytes in a memory
// sink, and input comes from memory streams that can split, block or fail at a chosen position.
// Written is the common writer, and its bytes are either checked directly or fed to a reader. The
// object tests add Point, a small serialisable class, and a fixture whose hooks decide which
// classes stored data may create. Reads must follow the order of the writes, since the format
// carries no type tags.
const bqIID kSampleID = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// Writes with aWrite and returns the bytes that reached the sink.
template <typename F>
std::string Written(F&& aWrite) {
  RefPtr<MemoryOutputStream> sink = new MemoryOutputStream();
  RefPtr<bqBinaryOutputStream> out = NewObjectOutputStream(sink);
  // EXPECT is used because the gtest ASSERT macros need a function that returns void. After a
  // failure the bytes so far are still returned and compared.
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
  // Each row runs its writer while the table is built. Strings carry a 32-bit count without the
  // terminator: bytes for WriteStringZ and WriteUtf8Z (U+00E9 counts as 2), 16-bit units for
  // WriteWStringZ. Expected values containing zero bytes need an explicit length. The literal is
  // split before "abc" because a, b and c are hexadecimal digits and would be swallowed by the
  // \x03 escape.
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
  // The count is in units, not bytes: 300 is 0x012C, and the first unit 0x1234 follows with its
  // high byte first.
  EXPECT_EQ(bytes.substr(0, 6), std::string("\0\0\x01\x2C\x12\x34", 6));

  RefPtr<MemoryInputStream> source = new MemoryInputStream(bytes);
  RefPtr<bqBinaryInputStream> in = NewObjectInputStream(source);
  bqString back;
  ASSERT_EQ(in->ReadString(back), BQ_OK);
  EXPECT_EQ(std::u16string(back.Data(), back.Length()), text);
}

TEST(BinaryStream, ReadsBackWhatWasWrittenInAnyPieces) {
  // Every inner write is checked on the spot, because Written sees only the result of the last
  // one.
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
  // With pieces of one or three bytes a multi-byte value arrives in parts and has to be put
  // together; UINT32_MAX sets no practical limit on a piece.
  for (uint32_t piece : {1u, 3u, UINT32_MAX}) {
    SCOPED_TRACE(piece);
    RefPtr<MemoryInputStream> source = new MemoryInputStream(bytes, piece);
    RefPtr<bqBinaryInputStream> in = NewObjectInputStream(source);
    // The initial values differ from everything that was written, so a read that reports success
    // without storing its value is noticed.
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
    // The bytes come in a new buffer that the caller frees. The comparison passes the length 3 and
    // does not rely on a terminator.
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
  // A writer produces 0x01 for true, but a reader must take 0x02 as true as well.
  RefPtr<MemoryInputStream> source = new MemoryInputStream(std::string("\x02\x00", 2));
  RefPtr<bqBinaryInputStream> in = NewObjectInputStream(source);
  bool value = false;
  ASSERT_EQ(in->ReadBoolean(&value), BQ_OK);
  EXPECT_TRUE(value);
  ASSERT_EQ(in->ReadBoolean(&value), BQ_OK);
  EXPECT_FALSE(value);
}

TEST(BinaryStream, WideStringSplitAtOddOffsets) {
  // Three units: 0x0041, 0x263A and the lone surrogate 0xD83D, which must come back unchanged and
  // not be replaced. Odd piece sizes can put the two bytes of a unit into different pieces, so a
  // single byte has to be kept until its partner arrives.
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
  // The same bytes are read as a narrow and as a wide string, and the results can differ. In the
  // odd-byte row the count 2 needs two bytes as narrow text, which "abc" supplies, but four as
  // wide text, which it does not. The last two rows ask for more units than a string can hold, so
  // the wide read reports lack of memory while the narrow read only runs short.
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
    // Each read consumes its stream, so the two kinds of string get one each.
    RefPtr<MemoryInputStream> s1 = new MemoryInputStream(c.mBytes, 2);
    bqCString cstr;
    EXPECT_EQ(NewObjectInputStream(s1)->ReadCString(cstr), c.mCString);

    RefPtr<MemoryInputStream> s2 = new MemoryInputStream(c.mBytes, 2);
    bqString str(u"old");
    EXPECT_EQ(NewObjectInputStream(s2)->ReadString(str), c.mString);
    if (c.mString != BQ_OK) {
      // A failed read may leave the string empty or untouched, but not holding a part of the new
      // text.
      EXPECT_TRUE(str.IsEmpty() || std::u16string(str.Data(), str.Length()) == u"old");
    }
  }
  // A count of 2^31 fails before any text is read.
  RefPtr<MemoryInputStream> huge = new MemoryInputStream(std::string("\x80\0\0\0xyz", 7));
  bqString str;
  EXPECT_EQ(NewObjectInputStream(huge)->ReadString(str), BQ_ERROR_OUT_OF_MEMORY);
  // Only the four bytes of the count were consumed, so the size check comes before the text.
  EXPECT_EQ(huge->Position(), 4u);

  RefPtr<MemoryInputStream> shortBytes = new MemoryInputStream("ab");
  RefPtr<bqBinaryInputStream> in = NewObjectInputStream(shortBytes);
  bqTArray<uint8_t> array;
  array.AppendElement(uint8_t(1));
  // The two bytes that did arrive are not handed over: the array is emptied, including the element
  // it held before.
  EXPECT_EQ(in->ReadByteArray(5, array), BQ_ERROR_FAILURE);
  EXPECT_TRUE(array.IsEmpty());
  // This marker is never dereferenced; it shows that a short read sets the pointer to null and
  // leaves the caller nothing to free.
  char* raw = reinterpret_cast<char*>(1);
  EXPECT_EQ(in->ReadBytes(5, &raw), BQ_ERROR_FAILURE);
  EXPECT_EQ(raw, nullptr);
}

TEST(BinaryStream, WouldBlockAndFailuresOfTheUnderlyingStream) {
  // Would-block after some bytes ends a plain read with what arrived, but leaves a typed value
  // incomplete.
  RefPtr<MemoryInputStream> source = new MemoryInputStream("abcdef", 2);
  // Three bytes can be read, in pieces of two and one, before the stream blocks. The plain read
  // returns them as a success.
  source->FailAt(3, BQ_BASE_STREAM_WOULD_BLOCK);
  RefPtr<bqBinaryInputStream> in = NewObjectInputStream(source);
  char buffer[6];
  uint32_t read = 0;
  ASSERT_EQ(in->Read(buffer, 6, &read), BQ_OK);
  EXPECT_EQ(read, 3u);
  uint32_t value;
  EXPECT_EQ(in->Read32(&value), BQ_BASE_STREAM_WOULD_BLOCK);  // nothing arrived at all

  RefPtr<MemoryInputStream> partial = new MemoryInputStream("abcdef", 2);
  // Two of the four bytes have been consumed when the stream blocks. Reporting would-block here
  // would invite a retry that starts in the middle of the value, so the result is a plain failure.
  partial->FailAt(2, BQ_BASE_STREAM_WOULD_BLOCK);
  EXPECT_EQ(NewObjectInputStream(partial)->Read32(&value), BQ_ERROR_FAILURE);

  RefPtr<MemoryInputStream> broken = new MemoryInputStream("abcdef", 2);
  // A real error passes through unchanged even after a partial read; only would-block is turned
  // into a general failure.
  broken->FailAt(2, BQ_ERROR_FILE_CORRUPTED);
  EXPECT_EQ(NewObjectInputStream(broken)->Read32(&value), BQ_ERROR_FILE_CORRUPTED);

  // A sink that takes fewer bytes than asked.
  RefPtr<MemoryOutputStream> slow = new MemoryOutputStream(3);
  // The sink takes three of the four bytes. A short write counts as a failure and is not continued
  // with the rest.
  EXPECT_EQ(NewObjectOutputStream(slow)->Write32(1), BQ_ERROR_FAILURE);
  RefPtr<MemoryOutputStream> full = new MemoryOutputStream();
  // Here the sink fails from the first byte on, and its own error code reaches the caller.
  full->FailAfter(0, BQ_ERROR_FILE_NO_DEVICE_SPACE);
  EXPECT_EQ(NewObjectOutputStream(full)->Write16(1), BQ_ERROR_FILE_NO_DEVICE_SPACE);
}

// A segment callback that takes everything it is offered. aClosure is a pair of the stream
// expected as the first argument and the text collected so far, whose size is also the offset
// expected next.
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
  // With segments of up to three bytes, a request for eight needs several underlying calls, for
  // example 3, 3 and 2. The callback must then see the offsets 0, 3 and 6, not a restart at 0 for
  // each call.
  ASSERT_EQ(in->ReadSegments(Collect, &collected, 8, &read), BQ_OK);
  EXPECT_EQ(read, 8u);
  EXPECT_EQ(collected.second, "01234567");
}

TEST(BinaryStream, NoUnderlyingStream) {
  // A stream may be created without a partner. Reading, writing and flushing then report
  // BQ_ERROR_UNEXPECTED until one is set, and setting null is refused.
  RefPtr<bqBinaryOutputStream> out = NewObjectOutputStream(nullptr);
  EXPECT_EQ(out->Write32(1), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(out->Flush(), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(out->SetOutputStream(nullptr), BQ_ERROR_INVALID_ARG);
  uint32_t n;
  // WriteFrom is not implemented at all, so its result has nothing to do with the sink that is
  // absent here.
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
  // The query added a reference for the raw pointer, and this gives it back.
  binary->Release();
}

// A serialisable test class: one 32-bit value, its class ID from the allocating or the
// non-allocating getter, and the interface IDs it was last asked for.
constexpr bqCID kPointCID = {
    0x5e0b6a11, 0x2c3d, 0x4e5f, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7}};
// Point answers to this interface ID as well, so that an object can be stored and requested under
// an ID other than the plain one.
constexpr bqIID kURIIID = {
    0x92073a54, 0x6d78, 0x4f30, {0x91, 0x3a, 0xb8, 0x71, 0x81, 0x32, 0x08, 0xc6}};

// The flags of the constructor take away one ability each: the non-allocating ID getter, the class
// information or the serialising interface. That lets a test make every kind of object the writer
// has to handle or refuse. The object lives on the heap and is ended by Release, as its destructor
// is private.
class Point final : public bqISerializable, public bqIClassInfo {
 public:
  explicit Point(uint32_t aValue = 0, bool aNoAllocGetter = true, bool aClassInfo = true,
                 bool aSerializable = true)
      : mValue(aValue),
        mNoAllocGetter(aNoAllocGetter),
        mClassInfo(aClassInfo),
        mSerializable(aSerializable) {}

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    // Recorded before the ID is judged, so a refused request is seen too.
    sLastAsked = aIID;
    *aResult = nullptr;
    // bqISupports and kURIIID both lead to the bqISerializable base. The tests depend on this when
    // they cast a returned object back to Point through that same base.
    if (aIID.Equals(bqISupports::kIID) || (mSerializable && aIID.Equals(bqISerializable::kIID)) ||
        aIID.Equals(kURIIID)) {
      *aResult = static_cast<bqISerializable*>(this);
    } else if (mClassInfo && aIID.Equals(bqIClassInfo::kIID)) {
      *aResult = static_cast<bqIClassInfo*>(this);
    } else {
      return BQ_NOINTERFACE;
    }
    // Only a successful query adds a reference, which then belongs to the caller.
    AddRef();
    return BQ_OK;
  }
  // The count starts at 0, so a new Point needs an owner such as a RefPtr before anything releases
  // it.
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    if (--mRefCnt == 0) {
      delete this;
      return 0;
    }
    return mRefCnt;
  }

  bqresult Read(bqIObjectInputStream* aStream) override { return aStream->Read32(&mValue); }
  bqresult Write(bqIObjectOutputStream* aStream) override { return aStream->Write32(mValue); }

  bqresult GetInterfaces(bqTArray<bqIID>&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetScriptableHelper(bqISupports**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetContractID(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetClassDescription(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  // The ID is returned in memory from malloc, which passes to the caller.
  bqresult GetClassID(bqCID** aClassID) override {
    *aClassID = static_cast<bqCID*>(malloc(sizeof(bqCID)));
    **aClassID = kPointCID;
    return BQ_OK;
  }
  bqresult GetFlags(uint32_t* aFlags) override {
    *aFlags = 0;
    return BQ_OK;
  }
  bqresult GetClassIDNoAlloc(bqCID* aClassID) override {
    // Failing here makes the writer fall back on GetClassID, so both ways to the class ID get
    // tested.
    if (!mNoAllocGetter) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    *aClassID = kPointCID;
    return BQ_OK;
  }

  uint32_t mValue;
  // Static because ReadObject creates its own Point, which a test cannot reach when the read
  // fails. All instances share it, so it must be reset before a check that expects no request.
  static inline bqIID sLastAsked{};

 private:
  ~Point() = default;
  uint32_t mRefCnt = 0;
  const bool mNoAllocGetter;
  const bool mClassInfo;
  const bool mSerializable;
};

// The component model as far as the object streams see it: only the test class is known.
class ObjectStreamTest : public ::testing::Test {
 protected:
  static bool OnlyPoints(const bqCID& aClass) { return aClass.Equals(kPointCID); }
  // The local reference is dropped on return, and the one added by QueryInterface keeps the object
  // alive for the caller. If the interface is refused, the Point is deleted here.
  static bqresult MakePoint(const bqCID& aClass, const bqIID& aIID, void** aResult) {
    if (!aClass.Equals(kPointCID)) {
      return BQ_ERROR_FACTORY_NOT_REGISTERED;
    }
    RefPtr<Point> point = new Point();
    return point->QueryInterface(aIID, aResult);
  }
  // Installed for as long as the fixture lives, so each test starts with these hooks and none of
  // them outlast it.
  halvane::AutoSeamOverride<halvane::ObjectStreamHooks> mHooks{
      halvane::ObjectStreamSeam(),
      {.isDeserializableClass = OnlyPoints, .createInstance = MakePoint}};
};

// Expected IDs are built with WriteID itself, whose byte order WritesTheExactFormat checks against
// a literal.
std::string IDBytes(const bqIID& aID) {
  return Written([&](auto* s) { return s->WriteID(aID); });
}

TEST_F(ObjectStreamTest, AnObjectTravelsAsItsClassTheInterfaceAndItsOwnBytes) {
  for (bool noAlloc : {true, false}) {
    SCOPED_TRACE(noAlloc ? "non-allocating getter" : "allocating getter");
    RefPtr<Point> point = new Point(0x0A0B0C0D, noAlloc);
    const std::string bytes = Written([&](auto* s) {
      return s->WriteCompoundObject(static_cast<bqISerializable*>(point.get()), kURIIID, true);
    });
    // 36 bytes in all: 16 for the class, 16 for the interface and four from Point::Write. The
    // reader needs the class first to create the object, then the interface to ask for, and leaves
    // the rest to Point::Read.
    EXPECT_EQ(bytes, IDBytes(kPointCID) + IDBytes(kURIIID) + "\x0A\x0B\x0C\x0D");

    RefPtr<bqBinaryInputStream> in = NewObjectInputStream(new MemoryInputStream(bytes));
    RefPtr<bqISupports> object;
    ASSERT_EQ(in->ReadObject(true, getter_AddRefs(object)), BQ_OK);
    EXPECT_TRUE(Point::sLastAsked.Equals(kURIIID));  // handed out as the stored interface
    // The outer cast is valid only because QueryInterface returned the bqISerializable base for
    // kURIIID.
    EXPECT_EQ(static_cast<Point*>(static_cast<bqISerializable*>(object.get()))->mValue,
              0x0A0B0C0Du);
  }
  // WriteObject and WriteSingleRefObject store the plain object interface.
  RefPtr<Point> point = new Point(7);
  bqISupports* object = static_cast<bqISerializable*>(point.get());
  const std::string expected =
      IDBytes(kPointCID) + IDBytes(bqISupports::kIID) + std::string("\0\0\0\x07", 4);
  EXPECT_EQ(Written([&](auto* s) { return s->WriteObject(object, true); }), expected);
  EXPECT_EQ(Written([&](auto* s) { return s->WriteSingleRefObject(object); }), expected);
}

TEST_F(ObjectStreamTest, ObjectsThatCannotTravelAreRefusedBeforeAnyByte) {
  struct Case {
    const char* mName;
    RefPtr<Point> mPoint;
    bool mStrong;
    bool mKnownClass;
    bqresult mExpected;
  };
  // Only the last row has an object in order and a class the hooks do not admit. The weak
  // reference gives BQ_ERROR_UNEXPECTED, while everything the object or its class lacks gives
  // BQ_ERROR_NOT_AVAILABLE.
  const Case kCases[] = {
      {"weak reference", new Point(1), false, true, BQ_ERROR_UNEXPECTED},
      {"no class information", new Point(1, true, false), true, true, BQ_ERROR_NOT_AVAILABLE},
      {"not serialisable", new Point(1, true, true, false), true, true, BQ_ERROR_NOT_AVAILABLE},
      {"class not creatable from stored data", new Point(1), true, false, BQ_ERROR_NOT_AVAILABLE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mName);
    // Optional, so that the default hooks replace those of the fixture in a single round and are
    // removed again at its end.
    std::optional<halvane::AutoSeamOverride<halvane::ObjectStreamHooks>> unknown;
    if (!c.mKnownClass) {
      unknown.emplace(halvane::ObjectStreamSeam(), halvane::ObjectStreamSeam().Defaults());
    }
    RefPtr<MemoryOutputStream> sink = new MemoryOutputStream();
    RefPtr<bqBinaryOutputStream> out = NewObjectOutputStream(sink);
    EXPECT_EQ(out->WriteObject(static_cast<bqISerializable*>(c.mPoint.get()), c.mStrong),
              c.mExpected);
    // The checks must precede the class ID, or a refusal would leave half an object in the sink.
    EXPECT_TRUE(sink->Data().empty());
  }
}

TEST_F(ObjectStreamTest, OlderInterfaceIDsAreReadAsTheirSuccessors) {
  struct Case {
    bqIID mStored;
    bqresult mExpected;
    bqIID mAskedFor;
  };
  const bqIID kCertIID = {
      0xbdc3979a, 0x5422, 0x4cd5, {0x85, 0x89, 0x69, 0x6b, 0x6e, 0x96, 0xea, 0x83}};
  // The first four stored IDs must all reach the object as kURIIID. The last row fails with an
  // empty mAskedFor, which shows that no Point was asked for an interface.
  const Case kCases[] = {
      {{0x07a22cc0, 0x0ce5, 0x11d3, {0x93, 0x31, 0x00, 0x10, 0x4b, 0xa0, 0xfd, 0x40}},
       BQ_OK,
       kURIIID},
      {{0xd6d04c36, 0x0fa4, 0x4db3, {0xbe, 0x05, 0x4a, 0x18, 0x39, 0x71, 0x03, 0xe2}},
       BQ_OK,
       kURIIID},
      {{0x12120b20, 0x0929, 0x40e9, {0x88, 0xcf, 0x6e, 0x08, 0x76, 0x6e, 0x8b, 0x23}},
       BQ_OK,
       kURIIID},
      {{0x395fe045, 0x7d18, 0x4adb, {0xa3, 0xfd, 0xaf, 0x98, 0xc8, 0xa1, 0xaf, 0x11}},
       BQ_OK,
       kURIIID},
      // The test class does not answer the certificate interface: the mapped ID is what it is
      // asked.
      {{0xf8ed8364, 0xced9, 0x4c6e, {0x86, 0xba, 0x48, 0xaf, 0x53, 0xc3, 0x93, 0xe6}},
       BQ_NOINTERFACE,
       kCertIID},
      {{0xb3c4c0ae, 0xbd5e, 0x4cad, {0x87, 0xe0, 0x8d, 0x21, 0x0d, 0xbb, 0x3f, 0x9f}},
       BQ_ERROR_FAILURE,
       {}},
  };
  for (const Case& c : kCases) {
    // Cleared in each round, or the ID from the previous row could satisfy the check.
    Point::sLastAsked = {};
    RefPtr<bqBinaryInputStream> in = NewObjectInputStream(
        new MemoryInputStream(IDBytes(kPointCID) + IDBytes(c.mStored) + std::string(4, '\0')));
    RefPtr<bqISupports> object;
    EXPECT_EQ(in->ReadObject(true, getter_AddRefs(object)), c.mExpected);
    EXPECT_TRUE(Point::sLastAsked.Equals(c.mAskedFor));
  }
}

TEST_F(ObjectStreamTest, StoredDataCreatesOnlyAllowedClasses) {
  const std::string stored = IDBytes(kPointCID) + IDBytes(bqISupports::kIID) + std::string(4, '\0');
  RefPtr<bqISupports> object;
  {
    // The stored bytes are well formed here; the default hooks alone cause the refusal.
    halvane::AutoSeamOverride<halvane::ObjectStreamHooks> none(
        halvane::ObjectStreamSeam(), halvane::ObjectStreamSeam().Defaults());
    RefPtr<bqBinaryInputStream> in = NewObjectInputStream(new MemoryInputStream(stored));
    EXPECT_EQ(in->ReadObject(true, getter_AddRefs(object)), BQ_ERROR_NOT_AVAILABLE);
  }
  const bqCID kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  RefPtr<bqBinaryInputStream> in =
      NewObjectInputStream(new MemoryInputStream(IDBytes(kOther) + IDBytes(bqISupports::kIID)));
  // The result is not the BQ_ERROR_FACTORY_NOT_REGISTERED that MakePoint gives for a foreign
  // class, so the class was refused before any attempt to create it.
  EXPECT_EQ(in->ReadObject(true, getter_AddRefs(object)), BQ_ERROR_NOT_AVAILABLE);
  // A payload cut short is the object's own read failure.
  in = NewObjectInputStream(new MemoryInputStream(stored.substr(0, stored.size() - 2)));
  // Two of the four payload bytes are left, so the object is created but its Read32 fails. The new
  // object must then be released and not returned, which the null check below confirms.
  EXPECT_TRUE(BQ_FAILED(in->ReadObject(true, getter_AddRefs(object))));
  EXPECT_FALSE(object);
}

}  // namespace
