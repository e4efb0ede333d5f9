/*
 * Checks the JSON writer against exact text and through jsoncpp, then the gzip writer that such
 * text can be streamed into. The JSON tests collect the output in a string; the gzip tests use a
 * scratch file that is read back, or a device that is always full. A gzip writer goes from Init
 * through its writes to one Finish, and the tests also break that order to see the calls fail.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kelcom/io/bqIFile.h"
#include "kelcom/io/tests/IoTestSupport.h"
#include "kelcom/memory/GzipReportWriter.h"
#include "kelcom/memory/JSONWriter.h"
#include "kelcom/memory/tests/MemoryTestSupport.h"

namespace halvane {
namespace {

using testing::ParseJson;
using testing::ReadGzipFile;

std::string Write(JSONWriter::CollectionStyle aTopStyle,
                  const std::function<void(JSONWriter&)>& aBody) {
  bqCString text;
  JSONWriter writer(std::make_unique<JSONStringWriteSink>(&text), aTopStyle);
  aBody(writer);
  // Read while the writer still exists, so the whole text must have reached the string once the
  // body returns.
  return std::string(text.get(), text.Length());
}

struct GoldenCase {
  const char* mName;
  JSONWriter::CollectionStyle mTopStyle;
  std::function<void(JSONWriter&)> mBody;
  const char* mExpected;
};

TEST(JSONWriterTest, StylesAgainstGoldenText) {
  using W = JSONWriter;
  // The styles differ in white space. Multi-line indents by one space per depth and ends with a
  // newline; a single-line container inside such a document keeps a space after commas and colons;
  // a single-line document has neither these spaces nor a final newline.
  const GoldenCase cases[] = {
      {"empty document", W::MultiLineStyle,
       [](W& w) {
         w.Start();
         w.End();
       },
       "{\n}\n"},
      {"report layout", W::MultiLineStyle,
       [](W& w) {
         w.Start();
         w.IntProperty("version", 1);
         w.StartArrayProperty("reports");
         w.StartObjectElement();
         w.StringProperty("path", "a");
         w.IntProperty("amount", -5);
         w.EndObject();
         w.EndArray();
         w.End();
       },
       "{\n \"version\": 1,\n \"reports\": [\n  {\n   \"path\": \"a\",\n   \"amount\": -5\n  }\n "
       "]\n}\n"},
      {"single-line array in a multi-line document", W::MultiLineStyle,
       [](W& w) {
         w.Start();
         w.StartArrayProperty("a", W::SingleLineStyle);
         w.IntElement(1);
         w.IntElement(2);
         w.StartObjectElement(W::MultiLineStyle);  // single-line stays single-line inside
         w.BoolProperty("x", false);
         w.EndObject();
         w.EndArray();
         // Ending the single-line array brings back the multi-line style, so this member gets its
         // own line.
         w.BoolProperty("b", true);
         w.End();
       },
       "{\n \"a\": [1, 2, {\"x\": false}],\n \"b\": true\n}\n"},
      {"single-line document", W::SingleLineStyle,
       [](W& w) {
         w.Start(W::SingleLineStyle);
         w.IntProperty("x", 1);
         w.StartObjectProperty("o");
         w.StringProperty("s", "t");
         w.NullProperty("n");
         w.EndObject();
         w.End();
       },
       "{\"x\":1,\"o\":{\"s\":\"t\",\"n\":null}}"},
      {"empty containers", W::MultiLineStyle,
       [](W& w) {
         w.Start();
         w.StartArrayProperty("e");
         w.EndArray();
         w.StartObjectProperty("o", W::SingleLineStyle);
         w.EndObject();
         w.End();
       },
       "{\n \"e\": [\n ],\n \"o\": {}\n}\n"},
      {"nested beyond the inline depths", W::SingleLineStyle,
       [](W& w) {
         w.Start(W::SingleLineStyle);
         w.StartArrayProperty("d");
         for (int i = 0; i < 10; ++i) {
           w.StartArrayElement();
         }
         // The lowest 64-bit value has no positive counterpart, so it cannot be formatted by
         // negating it first.
         w.IntElement(INT64_MIN);
         for (int i = 0; i < 10; ++i) {
           w.EndArray();
         }
         w.EndArray();
         w.End();
       },
       "{\"d\":[[[[[[[[[[[-9223372036854775808]]]]]]]]]]]}"},
      {"escaping of names and strings", W::SingleLineStyle,
       [](W& w) {
         w.Start(W::SingleLineStyle);
         // Bytes 0x01 and 0x1f have no short escape and become four lower-case hex digits after a
         // u, while 0x7f and the UTF-8 bytes pass unchanged.
         w.StringProperty("k\"", "q\"b\\\t\x01\b\f\n\r\x1f\x7f\xc3\xa9");
         // The explicit lengths carry a zero byte into the writer, which ends the text there: five
         // bytes come out as ab.
         w.StringProperty(std::string_view("ab\0cd", 5), std::string_view("v\0w", 3));
         w.End();
       },
       "{\"k\\\"\":\"q\\\"b\\\\\\t\\u0001\\b\\f\\n\\r\\u001f\x7f\xc3\xa9\",\"ab\":\"v\"}"},
  };
  for (const GoldenCase& c : cases) {
    EXPECT_EQ(Write(c.mTopStyle, c.mBody), c.mExpected) << c.mName;
  }
}

TEST(JSONWriterTest, EscapingCopiesOnlyWhenNeeded) {
  const std::string plain = "explicit/atoms/table \xe2\x82\xac";
  JSONWriter::EscapedText unchanged(plain);
  EXPECT_FALSE(unchanged.IsCopy());
  // Without a copy the view points into the caller's text, which must then outlive the object.
  EXPECT_EQ(unchanged.View().data(), plain.data());
  JSONWriter::EscapedText escaped("a\tb");
  EXPECT_TRUE(escaped.IsCopy());
  EXPECT_EQ(escaped.View(), "a\\tb");
}

TEST(JSONWriterTest, EveryControlByteReadsBackThroughJsoncpp) {
  std::string all;
  // Starts at 1 because a zero byte would end the written string early.
  for (int c = 1; c < 0x80; ++c) {
    all.push_back(char(c));
  }
  all += "\xc3\xa9\xe2\x82\xac";
  const std::string text = Write(JSONWriter::MultiLineStyle, [&](JSONWriter& w) {
    w.Start();
    w.StringProperty(all, all);
    w.DoubleProperty("d", 0.1);
    w.End();
  });
  Json::Value value;
  std::string error;
  ASSERT_TRUE(ParseJson(text, &value, &error)) << error << "\n" << text;
  EXPECT_EQ(value[all].asString(), all);
  // Exact equality, so the written digits must be enough to give back the same double.
  EXPECT_EQ(value["d"].asDouble(), 0.1);
}

class GzipReportWriterTest : public io::testing::ScratchTest {};

TEST_F(GzipReportWriterTest, StreamsMoreThanOneBufferAndReadsBack) {
  RefPtr<GzipReportWriter> writer = new GzipReportWriter();
  ASSERT_EQ(writer->Init(File("a.json.gz")), BQ_OK);
  std::string expected;
  {
    // The block destroys the JSON writer and its sink before Finish; the reference held outside
    // keeps the gzip writer alive.
    JSONWriter json(std::make_unique<GzipWriteSink>(writer));
    json.Start();
    json.StartArrayProperty("reports");
    // Random-looking text, so that the compressed output spans several 8192-byte blocks.
    uint32_t seed = 1;
    for (int i = 0; i < 5000; ++i) {
      // Unsigned arithmetic wraps at 2^32, so each run writes the same numbers, beginning with
      // 1103527590.
      seed = seed * 1103515245u + 12345u;
      json.IntElement(seed);
    }
    json.EndArray();
    json.End();
  }
  ASSERT_EQ(writer->Finish(), BQ_OK);
  EXPECT_EQ(writer->Finish(), BQ_ERROR_FAILURE) << "a second finish";
  EXPECT_EQ(writer->Write({"x", 1}), BQ_ERROR_FAILURE) << "a write after the end";

  std::string text;
  ASSERT_TRUE(ReadGzipFile(Host("a.json.gz"), &text));
  Json::Value value;
  ASSERT_TRUE(ParseJson(text, &value));
  EXPECT_EQ(value["reports"].size(), 5000u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

TEST_F(GzipReportWriterTest, OpenErrorsAndUninitialisedUse) {
  RefPtr<GzipReportWriter> writer = new GzipReportWriter();
  EXPECT_TRUE(BQ_FAILED(writer->Init(File("missing/a.json.gz"))));
  EXPECT_FALSE(writer->IsInitialized());
  EXPECT_EQ(writer->Write({"x", 1}), BQ_ERROR_FAILURE);
  // An empty write fails as well, so a caller cannot take it for a working writer.
  EXPECT_EQ(writer->Write({}), BQ_ERROR_FAILURE);
  EXPECT_EQ(writer->Finish(), BQ_ERROR_FAILURE);
}

TEST_F(GzipReportWriterTest, AShortWriteFailsAndClosesTheFile) {
  FILE* full = fopen("/dev/full", "wb");
  if (!full) {
    GTEST_SKIP() << "no /dev/full";
  }
  // Unbuffered, so the device's error shows at the write itself instead of staying hidden in the
  // stream's buffer.
  setvbuf(full, nullptr, _IONBF, 0);
  RefPtr<GzipReportWriter> writer = new GzipReportWriter();
  ASSERT_EQ(writer->InitWithStream(full), BQ_OK);
  std::string noise(64 * 1024, '\0');
  uint32_t seed = 7;
  for (char& c : noise) {
    seed = seed * 1103515245u + 12345u;
    // The top byte is used because the lowest byte of this generator repeats every 256 steps and
    // would compress well. Output from 64 KiB of noise outgrows an 8192-byte block, so it reaches
    // the stream within Write.
    c = char(seed >> 24);
  }
  EXPECT_EQ(writer->Write({noise.data(), noise.size()}), BQ_ERROR_FAILURE);
  EXPECT_TRUE(writer->IsFinished());
  EXPECT_EQ(writer->Finish(), BQ_ERROR_FAILURE);

  // A small report that only reaches the disk at the end fails there.
  FILE* full2 = fopen("/dev/full", "wb");
  ASSERT_NE(full2, nullptr);
  setvbuf(full2, nullptr, _IONBF, 0);
  RefPtr<GzipReportWriter> late = new GzipReportWriter();
  ASSERT_EQ(late->InitWithStream(full2), BQ_OK);
  // Three bytes stay in the writer's buffers, so Write succeeds. The loss shows only in the result
  // of Finish, which a caller therefore has to check.
  EXPECT_EQ(late->Write({"{}\n", 3}), BQ_OK);
  EXPECT_EQ(late->Finish(), BQ_ERROR_FAILURE);
}

}  // namespace
}  // namespace halvane
