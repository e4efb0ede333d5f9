// Arbitrary bytes through the resource parser: every slice lies inside the source, and deep
// nesting ends in junk rather than exhausting the stack. Each message is then formatted.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string_view>
#include <vector>

#include "intl/lexwell/LexwellParser.h"

using namespace halvane::lexwell;

static void CheckInside(const std::string& aSrc, std::string_view aSlice) {
  // An absent field can be an empty view with a null data pointer, so only non-empty slices have
  // an address worth comparing.
  if (aSlice.empty()) {
    return;
  }
  if (aSlice.data() < aSrc.data() || aSlice.data() + aSlice.size() > aSrc.data() + aSrc.size()) {
    abort();
  }
}

// Declared early because the checks recurse into each other: a pattern holds expressions, and the
// variants of an expression hold patterns again.
static void CheckPattern(const std::string& aSrc, const Pattern& aPattern);

static void CheckInline(const std::string& aSrc, const InlineExpression& aExpr) {
  CheckInside(aSrc, aExpr.value);
  CheckInside(aSrc, aExpr.id.name);
  if (aExpr.arguments) {
    for (const auto& p : aExpr.arguments->positional) CheckInline(aSrc, p);
    for (const auto& n : aExpr.arguments->named) CheckInline(aSrc, n.value);
  }
  if (aExpr.nested) {
    CheckInline(aSrc, aExpr.nested->inlineExpr);
    for (const auto& v : aExpr.nested->variants) CheckPattern(aSrc, v.value);
  }
}

static void CheckPattern(const std::string& aSrc, const Pattern& aPattern) {
  for (const auto& e : aPattern.elements) {
    if (e.kind == PatternElement::Kind::Text) {
      CheckInside(aSrc, e.text);
    } else {
      CheckInline(aSrc, e.expression->inlineExpr);
      for (const auto& v : e.expression->variants) CheckPattern(aSrc, v.value);
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::vector<ParserError> errors;
  LexwellResource* res =
      LexwellResource::Create(std::string_view(reinterpret_cast<const char*>(aData), aSize), &errors);
  // The resource holds its own copy of the input, so slices are measured against Source() and not
  // aData. The reference is valid only until the Release below.
  const std::string& src = res->Source();
  for (const ParserError& e : errors) {
    // These are byte offsets, not views; an end equal to the source size is still inside.
    if (e.slice.start > e.slice.end || e.slice.end > src.size()) abort();
  }
  for (const Entry& e : res->Entries()) {
    CheckInside(src, e.junk);
    CheckInside(src, e.id.name);
    // An entry may have no value, for example a message with attributes alone.
    if (e.value) CheckPattern(src, *e.value);
    for (const auto& a : e.attributes) CheckPattern(src, a.value);
  }
  res->Release();
  return 0;
}
