// Drives JSONWriter with a random sequence of values (strings of arbitrary bytes, integers,
// doubles, booleans, nulls, nested objects and arrays in both styles) read from the input, and
// checks that jsoncpp parses the text back to the same values.
#include <json/json.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "kelcom/memory/JSONWriter.h"

namespace {

using halvane::JSONWriter;

// A bounded cursor over the fuzzer's bytes.
class Input {
 public:
  Input(const uint8_t* aData, size_t aSize) : mData(aData), mSize(aSize) {}
  bool Done() const { return mPos >= mSize; }
  uint8_t Byte() { return Done() ? 0 : mData[mPos++]; }
  int64_t Int() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      value = (value << 8) | Byte();
    }
    return int64_t(value);
  }
  std::string Text() {
    const size_t length = Byte() % 24;
    std::string text;
    for (size_t i = 0; i < length && !Done(); ++i) {
      text.push_back(char(Byte()));
    }
    return text;
  }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPos = 0;
};

// What the writer is given is cut at the first zero byte; the expected value is cut the same.
std::string UpToZero(const std::string& aText) { return aText.substr(0, strlen(aText.c_str())); }

// jsoncpp's reader rejects text that is not UTF-8; keep to the bytes it accepts by mapping
// every byte at 0x80 or above to a two-byte sequence of a valid code point.
std::string Utf8Only(const std::string& aText) {
  std::string out;
  for (unsigned char c : aText) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

constexpr int kMaxDepth = 40;

void WriteValue(Input& aIn, JSONWriter& aWriter, const std::string& aName, Json::Value* aExpected,
                int aDepth);

void WriteMembers(Input& aIn, JSONWriter& aWriter, Json::Value* aContainer, bool aIsObject,
                  int aDepth) {
  const int count = aIn.Byte() % 6;
  for (int i = 0; i < count && !aIn.Done(); ++i) {
    std::string name;
    if (aIsObject) {
      // Distinct, non-empty names: an empty name writes an element, not a member.
      name = std::to_string(i) + UpToZero(Utf8Only(aIn.Text()));
    }
    Json::Value child;
    WriteValue(aIn, aWriter, name, &child, aDepth + 1);
    if (aIsObject) {
      (*aContainer)[name] = child;
    } else {
      aContainer->append(child);
    }
  }
}

void WriteValue(Input& aIn, JSONWriter& aWriter, const std::string& aName, Json::Value* aExpected,
                int aDepth) {
  const uint8_t kind = aIn.Byte() % (aDepth < kMaxDepth ? 8 : 5);
  switch (kind) {
    case 0: {
      const std::string text = Utf8Only(aIn.Text());
      aWriter.StringProperty(aName, text);
      *aExpected = UpToZero(text);
      break;
    }
    case 1: {
      const int64_t value = aIn.Int();
      aWriter.IntProperty(aName, value);
      *aExpected = Json::Int64(value);
      break;
    }
    case 2: {
      const bool value = aIn.Byte() & 1;
      aWriter.BoolProperty(aName, value);
      *aExpected = value;
      break;
    }
    case 3:
      aWriter.NullProperty(aName);
      *aExpected = Json::Value();
      break;
    case 4: {
      const double value = double(aIn.Int() % 1000000) / 64.0;
      aWriter.DoubleProperty(aName, value);
      *aExpected = value;
      break;
    }
    default: {
      const bool isObject = kind != 5;
      const auto style =
          (aIn.Byte() & 1) ? JSONWriter::SingleLineStyle : JSONWriter::MultiLineStyle;
      *aExpected = Json::Value(isObject ? Json::objectValue : Json::arrayValue);
      if (isObject) {
        aWriter.StartObjectProperty(aName, style);
      } else {
        aWriter.StartArrayProperty(aName, style);
      }
      WriteMembers(aIn, aWriter, aExpected, isObject, aDepth);
      if (isObject) {
        aWriter.EndObject();
      } else {
        aWriter.EndArray();
      }
    }
  }
}

// Numbers compare by value, as "0" reads back as an integer; containers member by member.
bool SameValue(const Json::Value& aA, const Json::Value& aB) {
  if (aA.isNumeric() && aB.isNumeric() && !aA.isBool() && !aB.isBool()) {
    if (aA.isDouble() || aB.isDouble()) {
      return aA.asDouble() == aB.asDouble();
    }
    return aA.asInt64() == aB.asInt64();
  }
  if (aA.type() != aB.type() || aA.size() != aB.size()) {
    return false;
  }
  if (aA.isArray()) {
    for (Json::ArrayIndex i = 0; i < aA.size(); ++i) {
      if (!SameValue(aA[i], aB[i])) {
        return false;
      }
    }
    return true;
  }
  if (aA.isObject()) {
    for (const std::string& name : aA.getMemberNames()) {
      if (!aB.isMember(name) || !SameValue(aA[name], aB[name])) {
        return false;
      }
    }
    return true;
  }
  return aA == aB;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  Input in(aData, aSize);
  bqCString text;
  Json::Value expected(Json::objectValue);
  {
    const auto style = (in.Byte() & 1) ? JSONWriter::SingleLineStyle : JSONWriter::MultiLineStyle;
    JSONWriter writer(std::make_unique<halvane::JSONStringWriteSink>(&text), style);
    writer.Start(style);
    WriteMembers(in, writer, &expected, true, 0);
    writer.End();
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = 1000;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  std::string error;
  if (!reader->parse(text.get(), text.get() + text.Length(), &parsed, &error)) {
    abort();
  }
  if (!SameValue(parsed, expected)) {
    abort();
  }
  return 0;
}
