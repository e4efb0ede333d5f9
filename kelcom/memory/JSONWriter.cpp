/*
 * Writes JSON text to the sink as members are named, keeping just a depth and two flags per depth.
 * A member passes through Separator, which places comma, line break and indent, then PropertyName,
 * then its value text. Opening a collection marks its parent as needing a comma and sets up flags
 * one level deeper; closing steps back, so opens and closes must balance. Slot 0 stands for the
 * document, and its newline flag also decides the space after colons and the final line break.
 */
#include "kelcom/memory/JSONWriter.h"

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"

namespace halvane {

namespace {

// What each byte becomes: 0 passes unchanged, 'u' is written as \u00XX, anything else follows a
// backslash.
constexpr char EscapeFor(unsigned char aByte) {
  switch (aByte) {
    case 0x08:
      return 'b';
    case 0x09:
      return 't';
    case 0x0A:
      return 'n';
    case 0x0C:
      return 'f';
    case 0x0D:
      return 'r';
    case 0x22:
      return '"';
    case 0x5C:
      return '\\';
    default:
      return aByte < 0x20 ? 'u' : 0;
  }
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kSpaces[] = "                                                                ";

// The input ends at its first zero byte.
std::string_view UpToZero(std::string_view aText) {
  // An empty view may hold a null pointer, which memchr must not be given.
  if (aText.empty()) {
    return aText;
  }
  const void* zero = memchr(aText.data(), 0, aText.size());
  return zero ? aText.substr(0, static_cast<const char*>(zero) - aText.data()) : aText;
}

}  // namespace

void JSONStringWriteSink::Write(std::span<const char> aBytes) {
  mTarget->AppendChars(aBytes.data(), aBytes.size());
}

// Counts the extra bytes first, then fills a buffer of exactly that size. The four bytes a, quote,
// line feed and 0x01 need 0 + 1 + 1 + 5 extra, 11 in all.
JSONWriter::EscapedText::EscapedText(std::string_view aText) {
  aText = UpToZero(aText);
  size_t extra = 0;
  for (unsigned char c : aText) {
    const char escape = EscapeFor(c);
    extra += escape == 0 ? 0 : (escape == 'u' ? 5 : 1);
  }
  if (extra == 0) {
    // The view borrows the caller's text, which must outlive this object.
    mView = aText;
    return;
  }
  const size_t length = aText.size() + extra;
  mOwned = static_cast<char*>(hlv_xmalloc(length));
  char* out = mOwned;
  for (unsigned char c : aText) {
    const char escape = EscapeFor(c);
    if (escape == 0) {
      *out++ = char(c);
    } else if (escape == 'u') {
      memcpy(out, "\\u00", 4);
      out[4] = kHexDigits[c >> 4];
      out[5] = kHexDigits[c & 0xF];
      out += 6;
    } else {
      out[0] = '\\';
      out[1] = escape;
      out += 2;
    }
  }
  mView = std::string_view(mOwned, length);
}

JSONWriter::EscapedText::~EscapedText() { free(mOwned); }

JSONWriter::DepthFlags::~DepthFlags() {
  if (mData != mInline) {
    free(mData);
  }
}

// Asking for 9 flags grows 8 to 16. New slots hold no defined value until PushDepthState writes
// them; on failure the old array stays in use.
bool JSONWriter::DepthFlags::resizeUninitialized(size_t aLength) {
  if (aLength <= mCapacity) {
    return true;
  }
  size_t capacity = mCapacity;
  while (capacity < aLength) {
    // Doubling beyond this would wrap round and the loop could not reach aLength.
    if (capacity > SIZE_MAX / 2) {
      return false;
    }
    capacity *= 2;
  }
  bool* grown = static_cast<bool*>(malloc(capacity));
  if (!grown) {
    return false;
  }
  memcpy(grown, mData, mCapacity);
  if (mData != mInline) {
    free(mData);
  }
  mData = grown;
  mCapacity = capacity;
  return true;
}

JSONWriter::JSONWriter(std::unique_ptr<JSONWriteSink> aSink, CollectionStyle aStyle)
    : mSink(std::move(aSink)) {
  mNeedComma[0] = false;
  mNeedNewlines[0] = aStyle == MultiLineStyle;
}

JSONWriter::~JSONWriter() = default;

void JSONWriter::Indent(size_t aCount) {
  while (aCount > 0) {
    const size_t chunk = aCount < sizeof(kSpaces) - 1 ? aCount : sizeof(kSpaces) - 1;
    Put(std::string_view(kSpaces, chunk));
    aCount -= chunk;
  }
}

void JSONWriter::Separator() {
  if (mNeedComma[mDepth]) {
    Put(",");
  }
  // The depth test keeps the document from opening with a line break. A later member at depth 2 of
  // a multi-line collection gets a comma, a line break and two spaces; in a single-line one inside
  // a multi-line document, a comma and a space.
  if (mDepth > 0 && mNeedNewlines[mDepth]) {
    Put("\n");
    Indent(mDepth);
  } else if (mNeedComma[mDepth] && mNeedNewlines[0]) {
    Put(" ");
  }
}

void JSONWriter::PropertyName(std::string_view aName) {
  aName = UpToZero(aName);
  if (aName.empty()) {
    return;
  }
  EscapedText escaped(aName);
  Put("\"");
  Put(escaped.View());
  Put(mNeedNewlines[0] ? "\": " : "\":");
}

void JSONWriter::ScalarProperty(std::string_view aName, std::string_view aValueText) {
  Separator();
  PropertyName(aName);
  Put(aValueText);
  mNeedComma[mDepth] = true;
}

void JSONWriter::IntProperty(std::string_view aName, int64_t aValue) {
  char buffer[32];
  const int len = snprintf(buffer, sizeof(buffer), "%lld", static_cast<long long>(aValue));
  HLV_RELEASE_ASSERT(len > 0);
  ScalarProperty(aName, std::string_view(buffer, size_t(len)));
}

void JSONWriter::BoolProperty(std::string_view aName, bool aValue) {
  ScalarProperty(aName, aValue ? "true" : "false");
}

void JSONWriter::DoubleProperty(std::string_view aName, double aValue) {
  // JSON has no text for infinities and NaN.
  if (!isfinite(aValue)) {
    NullProperty(aName);
    return;
  }
  char buffer[40];
  // Seventeen significant digits are enough to read the same double back; 0.1 comes out as
  // 0.10000000000000001.
  const int len = snprintf(buffer, sizeof(buffer), "%.17g", aValue);
  HLV_RELEASE_ASSERT(len > 0);
  ScalarProperty(aName, std::string_view(buffer, size_t(len)));
}

void JSONWriter::NullProperty(std::string_view aName) { ScalarProperty(aName, "null"); }

void JSONWriter::StringProperty(std::string_view aName, std::string_view aValue) {
  EscapedText escaped(aValue);
  Separator();
  PropertyName(aName);
  Put("\"");
  Put(escaped.View());
  Put("\"");
  mNeedComma[mDepth] = true;
}

void JSONWriter::PushDepthState(CollectionStyle aStyle) {
  HLV_RELEASE_ASSERT(mNeedComma.resizeUninitialized(mDepth + 1));
  HLV_RELEASE_ASSERT(mNeedNewlines.resizeUninitialized(mDepth + 1));
  mNeedComma[mDepth] = false;
  // A multi-line collection inside a single-line one is still written on one line.
  mNeedNewlines[mDepth] = mNeedNewlines[mDepth - 1] && aStyle == MultiLineStyle;
}

void JSONWriter::OpenCollection(std::string_view aName, char aOpen, CollectionStyle aStyle) {
  Separator();
  PropertyName(aName);
  Put(std::string_view(&aOpen, 1));
  // Marks the parent before going deeper, so that the next sibling gets its comma; CloseCollection
  // does not touch this flag.
  mNeedComma[mDepth] = true;
  ++mDepth;
  PushDepthState(aStyle);
}

void JSONWriter::CloseCollection(char aClose) {
  // The flag belongs to the collection being closed, so it is read before the depth drops. The
  // closer then lines up with its opener's level, and an empty multi-line collection still gets a
  // line break.
  if (mNeedNewlines[mDepth]) {
    Put("\n");
    --mDepth;
    Indent(mDepth);
  } else {
    --mDepth;
  }
  Put(std::string_view(&aClose, 1));
}

void JSONWriter::Start(CollectionStyle aStyle) { StartObjectElement(aStyle); }

void JSONWriter::End() {
  EndObject();
  if (mNeedNewlines[0]) {
    Put("\n");
  }
}

}  // namespace halvane
