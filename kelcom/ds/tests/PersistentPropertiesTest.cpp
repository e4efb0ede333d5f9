// ".properties" parsing: the line grammar as a table of texts and the pairs they give, values
// that cross the reader's segment and buffer boundaries, decoding and read failures, and the
// table's own operations.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kelcom/containers/bqArray.h"
#include "kelcom/ds/bqPersistentProperties.h"
#include "kelcom/streams/bqStringInputStream.h"

namespace {

using Pairs = std::map<std::string, std::u16string>;

// The size is passed explicitly because some texts hold zero bytes, such as the UTF-16 row of the
// grammar table.
RefPtr<bqIInputStream> StreamOf(const std::string& aText) {
  RefPtr<bqIInputStream> stream;
  EXPECT_EQ(BQ_NewCStringInputStream(getter_AddRefs(stream), bqCString(aText.data(), aText.size())),
            BQ_OK);
  return stream;
}

// Hands out at most a few bytes per read and can fail after a given number of bytes.
class TrickleStream final : public bqIInputStream {
  BQ_DECL_ISUPPORTS

 public:
  // Without aFailAfter the stream never fails, since npos lies beyond any position the text can
  // reach.
  TrickleStream(std::string aText, uint32_t aStep, size_t aFailAfter = std::string::npos)
      : mText(std::move(aText)), mStep(aStep), mFailAfter(aFailAfter) {}

  bqresult Close() override { return BQ_OK; }
  bqresult Available(uint64_t* aAvailable) override {
    *aAvailable = mText.size() - mPos;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return BQ_OK; }
  // A read of zero bytes with BQ_OK means the end of the text. For the 12-byte text used with a
  // step of 100 and a failure point of 8, a large first read hands out 8 bytes and the next read
  // returns the error.
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    *aReadCount = 0;
    if (mPos >= mFailAfter) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    // The smallest of the caller's room, the step and what is left, so neither the buffer nor the
    // text is overrun.
    size_t n = std::min<size_t>({aCount, mStep, mText.size() - mPos});
    if (mFailAfter != std::string::npos) {
      // The check at the top has already returned when mPos reached mFailAfter, so this
      // subtraction cannot wrap.
      n = std::min(n, mFailAfter - mPos);
    }
    memcpy(aBuf, mText.data() + mPos, n);
    mPos += n;
    *aReadCount = uint32_t(n);
    return BQ_OK;
  }
  // Whoever uses this stream has to go through Read. The loads below are expected to succeed with
  // it, so they must not depend on segment reads.
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

 private:
  ~TrickleStream() = default;
  std::string mText;
  uint32_t mStep;
  size_t mFailAfter;
  size_t mPos = 0;
};

BQ_IMPL_ISUPPORTS(TrickleStream, bqIInputStream)

Pairs AllPairs(bqPersistentProperties* aProps) {
  // A map, so the comparison does not depend on the order in which the table enumerates its
  // entries.
  Pairs pairs;
  RefPtr<bqISimpleEnumerator> elements;
  EXPECT_EQ(aProps->Enumerate(getter_AddRefs(elements)), BQ_OK);
  bool more = false;
  // The null check matters because a failed EXPECT does not leave the function, and elements would
  // then be dereferenced.
  while (elements && BQ_SUCCEEDED(elements->HasMoreElements(&more)) && more) {
    RefPtr<bqISupports> next;
    EXPECT_EQ(elements->GetNext(getter_AddRefs(next)), BQ_OK);
    RefPtr<bqIPropertyElement> element;
    EXPECT_EQ(CallQueryInterface(next.get(), getter_AddRefs(element)), BQ_OK);
    bqCString key;
    bqString value;
    EXPECT_EQ(element->GetKey(key), BQ_OK);
    EXPECT_EQ(element->GetValue(value), BQ_OK);
    // Copied by length because a value may contain a zero character, as in the row for a unicode
    // escape without digits.
    pairs[std::string(key.get(), key.Length())] = std::u16string(value.get(), value.Length());
  }
  return pairs;
}

// The pairs are returned even when Load fails, which lets the failure test check what was stored
// before the error.
Pairs Parse(const std::string& aText, bqresult aExpected = BQ_OK) {
  RefPtr<bqPersistentProperties> props = new bqPersistentProperties();
  EXPECT_EQ(props->Load(StreamOf(aText)), aExpected);
  return AllPairs(props);
}

}  // namespace

TEST(PersistentProperties, TheLineGrammar) {
  const struct {
    const char* name;
    // A std::string and not a C string, so that a row can carry zero bytes with an explicit
    // length.
    std::string text;
    Pairs expected;
  } rows[] = {
      {"plain pair", "a=b", {{"a", u"b"}}},
      {"blanks around a colon", "  a  :  b  ", {{"a", u"b  "}}},
      {"leading blank lines and tabs", "\n\n \t a=1\n", {{"a", u"1"}}},
      {"separator then line break", "k=\nnext=2\n", {{"k", u""}, {"next", u"2"}}},
      {"a line without separator continues the key", "word\nb=1\n", {{"word\nb", u"1"}}},
      {"comments", "# one\n! two\nx=1#2\n", {{"x", u"1#2"}}},
      {"the first separator splits", "a=b=c:d\nc:d=e\n", {{"a", u"b=c:d"}, {"c", u"d=e"}}},
      {"continuation drops leading blanks", "a=x\\\n   y\n", {{"a", u"xy"}}},
      {"continuation with CR LF", "a=x\\\r\n \ty\r\nb=z\r\n", {{"a", u"xy"}, {"b", u"z"}}},
      {"continuation with CR alone", "a=x\\\r  y\r", {{"a", u"xy"}}},
      {"continued onto an empty line ends the value", "a=x\\\n\nb=1\n", {{"a", u"x"}, {"b", u"1"}}},
      {"unicode escapes, one cut short by the line break", "u=\\u0041\\u42\n", {{"u", u"AB"}}},
      {"unicode escape of no digits", "z=\\uZ\n", {{"z", std::u16string(u"\0Z", 2)}}},
      {"upper-case U and hex case", "h=\\U00e9\\u00C9\n", {{"h", u"\u00e9\u00c9"}}},
      {"character escapes", "e=\\n\\t\\r\\\\\\=\\#\\q\n", {{"e", u"\n\t\r\\=#q"}}},
      {"escapes are not read in keys", "\\u0041=1\n", {{"\\u0041", u"1"}}},
      {"last line without a line break", "a=1\nlast=v", {{"a", u"1"}, {"last", u"v"}}},
      {"a key and separator at the very end store nothing", "a=1\nk=", {{"a", u"1"}}},
      {"blanks after a final separator store nothing", "k=   ", {}},
      {"an escape at the very end is dropped", "a=b\\", {{"a", u"b"}}},
      {"an unfinished unicode escape at the end is dropped", "a=x\\u00e", {{"a", u"x"}}},
      {"a key seen again takes the later value", "dup=1\ndup=2\n", {{"dup", u"2"}}},
      {"UTF-8 text and a supplementary character",
       "k=caf\xC3\xA9 \xF0\x9F\x98\x80\n",
       {{"k", u"caf\u00e9 \U0001F600"}}},
      {"UTF-8 key", "cl\xC3\xA9=v\n", {{"cl\xC3\xA9", u"v"}}},
      {"byte-order mark", "\xEF\xBB\xBFk=v\n", {{"k", u"v"}}},
      {"UTF-16 byte-order mark", std::string("\xFF\xFEk\0=\0v\0", 8), {{"k", u"v"}}},
      {"empty text", "", {}},
  };
  for (const auto& row : rows) {
    // Each row is loaded into a table of its own, so no pair leaks into the next one. The row name
    // tells which text failed.
    EXPECT_EQ(Parse(row.text), row.expected) << row.name;
  }
}

TEST(PersistentProperties, ValuesAndEscapesAcrossSegmentAndBufferBoundaries) {
  // The parser sees 4096 units at a time and the decoder reads 8192 bytes at a time.
  const std::string before(4096 - 2 - 3, 'x');
  // Longer than one segment of 4096 units, so the key is split wherever it starts.
  const std::string longKey(5000, 'k');
  const std::string beforeBuffer(8192 - 2 - 1, 'y');
  // The first value puts its escape across a segment end: "a=" and 4091 letters fill units 0 to
  // 4092, so the backslash, the u and the first digit are the last three units and the other three
  // digits open the next segment.
  const std::string text = "a=" + before + "\\u0041\n" + longKey + "=" + std::string(9000, 'v') +
                           "\n" + "b=" + beforeBuffer + "\xC3\xA9\n";
  Pairs expected = {{"a", std::u16string(before.begin(), before.end()) + u"A"},
                    {longKey, std::u16string(9000, u'v')},
                    {"b", std::u16string(beforeBuffer.begin(), beforeBuffer.end()) + u"\u00e9"}};
  EXPECT_EQ(Parse(text), expected);
  // With a step of 1 the two bytes of the last character arrive in separate reads, so the decoder
  // has to keep its state between them. 4097 is one more than a segment. The result must be the
  // same for every step.
  for (uint32_t step : {1u, 3u, 4097u}) {
    RefPtr<bqPersistentProperties> props = new bqPersistentProperties();
    RefPtr<TrickleStream> stream = new TrickleStream(text, step);
    EXPECT_EQ(props->Load(stream), BQ_OK) << step;
    EXPECT_EQ(AllPairs(props), expected) << step;
  }
}

TEST(PersistentProperties, FailuresKeepThePairsReadSoFar) {
  // Malformed UTF-8 is fatal: the text before it still counts.
  const struct {
    std::string text;
    Pairs expected;
  } malformed[] = {
      {"a=1\nb=\xFF\n", {{"a", u"1"}}},
      {"a=1\nb=\xC3", {{"a", u"1"}}},            // a sequence cut by the end
      {"a=1\nb=\xED\xA0\x80\n", {{"a", u"1"}}},  // an encoded surrogate
      {"a=1\nb=\xE0\x80\x80\n", {{"a", u"1"}}},  // an over-long form
  };
  for (const auto& row : malformed) {
    // The line with the bad bytes leaves no trace: b is not stored, not even with an empty value.
    EXPECT_EQ(Parse(row.text, BQ_ERROR_UDEC_ILLEGALINPUT), row.expected);
  }

  RefPtr<bqPersistentProperties> props = new bqPersistentProperties();
  // The first 8 bytes are exactly the lines for a and b. The error comes before any byte of the
  // third line is handed out.
  RefPtr<TrickleStream> failing = new TrickleStream("a=1\nb=2\nc=3\n", 100, 8);
  EXPECT_EQ(props->Load(failing), BQ_ERROR_FILE_CORRUPTED);
  EXPECT_EQ(AllPairs(props), (Pairs{{"a", u"1"}, {"b", u"2"}}));
  // A null stream is refused, and the next load shows that the table keeps its pairs.
  EXPECT_EQ(props->Load(nullptr), BQ_ERROR_FAILURE);

  // A second load adds to the table.
  EXPECT_EQ(props->Load(StreamOf("c=4\na=5\n")), BQ_OK);
  // a is replaced, c is new, and b is left from the load that failed.
  EXPECT_EQ(AllPairs(props), (Pairs{{"a", u"5"}, {"b", u"2"}, {"c", u"4"}}));
}

TEST(PersistentProperties, StringPropertiesAndTheOperationsNotProvided) {
  RefPtr<bqPersistentProperties> props = new bqPersistentProperties();
  // Filled beforehand to show that setting a new key empties the string for the old value.
  bqString old(u"untouched");
  ASSERT_EQ(props->SetStringProperty(bqCString("k"), bqString(u"first"), old), BQ_OK);
  EXPECT_TRUE(old.IsEmpty());
  ASSERT_EQ(props->SetStringProperty(bqCString("k"), bqString(u"second"), old), BQ_OK);
  EXPECT_EQ(std::u16string(old.get()), u"first");

  // Unlike the old value above, the result of a failed lookup is not touched.
  bqString value(u"left alone");
  EXPECT_EQ(props->GetStringProperty(bqCString("absent"), value), BQ_ERROR_FAILURE);
  EXPECT_EQ(std::u16string(value.get()), u"left alone");
  ASSERT_EQ(props->GetStringProperty(bqCString("k"), value), BQ_OK);
  EXPECT_EQ(std::u16string(value.get()), u"second");

  bool has = false;
  EXPECT_EQ(props->Has("k", &has), BQ_OK);
  EXPECT_TRUE(has);
  EXPECT_EQ(props->Has("absent", &has), BQ_OK);
  EXPECT_FALSE(has);

  RefPtr<bqISupports> object;
  // The key exists, so the refusal concerns the operation and not a missing entry. The same goes
  // for Undefine below.
  EXPECT_EQ(
      props->Get("k", BQ_GET_IID(bqISupports), reinterpret_cast<void**>(getter_AddRefs(object))),
      BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(props->Set("k", nullptr), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(props->Undefine("k"), BQ_ERROR_NOT_IMPLEMENTED);
  uint32_t count = 0;
  char** keys = nullptr;
  EXPECT_EQ(props->GetKeys(&count, &keys), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(props->Save(nullptr, bqCString("")), BQ_ERROR_NOT_IMPLEMENTED);

  RefPtr<bqIProperties> asTable;
  // The plain table interface can still be reached by a query, although most of its methods are
  // refused above.
  EXPECT_EQ(CallQueryInterface(static_cast<bqIPersistentProperties*>(props.get()),
                               getter_AddRefs(asTable)),
            BQ_OK);
}

TEST(PersistentProperties, LargeValuesGetChunksOfTheirOwnAndAreCounted) {
  RefPtr<bqPersistentProperties> props = new bqPersistentProperties();
  // Returns 1 for each block in place of its size, so the total below is a number of allocations
  // and not of bytes.
  auto sizeOf = [](const void* aBlock) -> size_t { return aBlock ? 1 : 0; };
  const size_t empty = props->SizeOfIncludingThis(sizeOf);
  bqString old;
  for (int i = 0; i < 200; ++i) {
    // Every tenth value is large: keys 0, 10 and so on up to 190, twenty in all, with 3000 units
    // each. The other 180 hold 5 units.
    const std::u16string big(i % 10 == 0 ? 3000 : 5, u'v');
    ASSERT_EQ(props->SetStringProperty(bqCString(("key" + std::to_string(i)).c_str()),
                                       bqString(big.data(), big.size()), old),
              BQ_OK);
  }
  // One block for each of the twenty large values would give exactly empty plus 20. The total must
  // be above that because the remaining entries need memory too.
  EXPECT_GT(props->SizeOfIncludingThis(sizeOf), empty + 20);
  bqString value;
  // One key of each kind is read back: 190 divides by ten and is large, 199 is small.
  ASSERT_EQ(props->GetStringProperty(bqCString("key190"), value), BQ_OK);
  EXPECT_EQ(value.Length(), 3000u);
  ASSERT_EQ(props->GetStringProperty(bqCString("key199"), value), BQ_OK);
  EXPECT_EQ(std::u16string(value.get()), u"vvvvv");
  EXPECT_EQ(AllPairs(props).size(), 200u);
}

TEST(PersistentPropertiesDeathTest, ArenaRequestsOfNothingStopTheProcess) {
  // The statement runs in a child process, so the stop does not end the test program. The pattern
  // is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        halvane::ds_detail::PropertiesArena arena;
        (void)arena.Allocate(0);
      },
      "HLV_RELEASE_ASSERT\\(aSize\\) \\(Allocation size must be non-zero\\)");
}
