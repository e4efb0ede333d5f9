/*
 * Translates between engine types and the standard types of LexwellBundle and LexwellResource.
 * Incoming engine strings go through Utf8Lossy, so bundles and the parser are handed valid UTF-8,
 * and results are appended to the caller's strings and arrays without clearing them first. A
 * bundle is made by one of the two new calls and ended by lexwell_bundle_destroy, while a resource
 * is held through addref and release. Formatting runs from ArgsFromEngine over FindPattern to
 * WritePattern; text extraction instead walks the parsed entries recursively.
 */
#include "intl/lexwell/LexwellFFI.h"

namespace halvane::lexwell {

namespace {

std::string Read(const bqACString& aText) { return Utf8Lossy(aText.BeginReading(), aText.Length()); }

void AppendTo(bqTArray<bqCString>& aOut, std::string_view aText) {
  bqCString* item = aOut.AppendElement();
  item->AppendChars(aText.data(), aText.size());
}

void TextElements(const Pattern& aPattern, std::string_view aId, std::string_view aAttr,
                  bqTArray<LexwellTextElementItem>& aOut);

void InlineTextElements(const InlineExpression& aExpr, std::string_view aId,
                        std::string_view aAttr, bqTArray<LexwellTextElementItem>& aOut);

// Gives no item of its own. A select is walked selector first and then variant by variant, default
// or not, because each variant's value is a pattern that may hold text.
void ExpressionTextElements(const Expression& aExpr, std::string_view aId, std::string_view aAttr,
                            bqTArray<LexwellTextElementItem>& aOut) {
  InlineTextElements(aExpr.inlineExpr, aId, aAttr, aOut);
  for (const Variant& v : aExpr.variants) {
    TextElements(v.value, aId, aAttr, aOut);
  }
}

// Only the text of patterns is reported, so a string literal yields nothing. Arguments and nested
// placeables are still searched, since a select inside them may have variants with text.
void InlineTextElements(const InlineExpression& aExpr, std::string_view aId,
                        std::string_view aAttr, bqTArray<LexwellTextElementItem>& aOut) {
  if (aExpr.arguments) {
    for (const InlineExpression& p : aExpr.arguments->positional) {
      InlineTextElements(p, aId, aAttr, aOut);
    }
    for (const NamedArgument& n : aExpr.arguments->named) {
      InlineTextElements(n.value, aId, aAttr, aOut);
    }
  }
  if (aExpr.nested) {
    ExpressionTextElements(*aExpr.nested, aId, aAttr, aOut);
  }
}

void TextElements(const Pattern& aPattern, std::string_view aId, std::string_view aAttr,
                  bqTArray<LexwellTextElementItem>& aOut) {
  for (const PatternElement& e : aPattern.elements) {
    if (e.kind == PatternElement::Kind::Text) {
      LexwellTextElementItem* item = aOut.AppendElement();
      item->id.AppendChars(aId.data(), aId.size());
      item->attr.AppendChars(aAttr.data(), aAttr.size());
      item->text.AppendChars(e.text.data(), e.text.size());
    } else {
      ExpressionTextElements(*e.expression, aId, aAttr, aOut);
    }
  }
}

}  // namespace

std::string Utf8Lossy(const char* aData, size_t aLength) {
  std::string out;
  out.reserve(aLength);
  const auto* s = reinterpret_cast<const unsigned char*>(aData);
  size_t i = 0;
  while (i < aLength) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test comes first, so the loop below cannot read a continuation byte past the end.
    bool ok = len > 0 && i + len <= aLength;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (s[i + k] & 0xC0) == 0x80;
    }
    if (ok && len > 1) {
      uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
      // Well-formed bits can still spell a forbidden value: C1 81 decodes to 0x41, which needs one
      // byte, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000, past the last code
      // point.
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(aData + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip the maximal prefix of a valid sequence, at least one byte.
      size_t k = 1;
      // For E2 82 41, len is 3 and k stops at 2, so one U+FFFD stands for E2 82 and the next round
      // reads 41 as "A". A byte that starts no sequence has len 0 and is replaced alone.
      while (len > 1 && k < len && i + k < aLength && (s[i + k] & 0xC0) == 0x80) {
        ++k;
      }
      i += k;
    }
  }
  return out;
}

// The name pointer must be non-null. A null string pointer is allowed for a string argument and
// becomes an empty String.
LexwellArgs ArgsFromEngine(const bqTArray<LocalizationArg>& aArgs) {
  LexwellArgs args;
  for (uint32_t i = 0; i < aArgs.Length(); ++i) {
    const LocalizationArg& a = aArgs[i];
    std::string name = Read(*a.name);
    if (a.kind == 0) {
      args.Set(name, LexwellValue::Num(a.number));
    } else {
      args.Set(name, LexwellValue::Str(a.string ? Read(*a.string) : std::string()));
    }
  }
  return args;
}

LexwellBundle* lexwell_bundle_new(const bqCString* aLocales, size_t aCount, bool aUseIsolating,
                                  const bqACString* aPseudoStrategy) {
  std::vector<std::string> locales;
  for (size_t i = 0; i < aCount; ++i) {
    locales.push_back(Read(aLocales[i]));
  }
  // Held in a local so that c_str() stays valid through Create. A null strategy is passed on as
  // null, which keeps it distinct from an empty one.
  std::string strategy = aPseudoStrategy ? Read(*aPseudoStrategy) : std::string();
  // Gives up ownership: the caller must hand the pointer to lexwell_bundle_destroy.
  return LexwellBundle::Create(locales, aUseIsolating,
                               aPseudoStrategy ? strategy.c_str() : nullptr)
      .release();
}

LexwellBundle* lexwell_bundle_new_single(const bqACString& aLocale, bool aUseIsolating,
                                         const bqACString* aPseudoStrategy) {
  bqCString locale(aLocale);
  return lexwell_bundle_new(&locale, 1, aUseIsolating, aPseudoStrategy);
}

void lexwell_bundle_destroy(LexwellBundle* aBundle) { delete aBundle; }

void lexwell_bundle_get_locales(const LexwellBundle* aBundle, bqTArray<bqCString>& aOut) {
  for (const std::string& locale : aBundle->Locales()) {
    AppendTo(aOut, locale);
  }
}

bool lexwell_bundle_has_message(const LexwellBundle* aBundle, const bqACString& aId) {
  return aBundle->HasMessage(Read(aId));
}

bool lexwell_bundle_get_message(const LexwellBundle* aBundle, const bqACString& aId,
                                bool* aHasValue, bqTArray<bqCString>& aAttributes) {
  std::vector<std::string> attributes;
  // For an absent message aAttributes stays as it was.
  if (!aBundle->GetMessage(Read(aId), aHasValue, &attributes)) {
    return false;
  }
  for (const std::string& a : attributes) {
    AppendTo(aAttributes, a);
  }
  return true;
}

void lexwell_bundle_add_resource(LexwellBundle* aBundle, LexwellResource* aResource,
                                 bool aAllowOverrides, bqTArray<bqCString>& aErrors) {
  std::vector<LexwellError> errors;
  aBundle->AddResource(aResource, aAllowOverrides, errors);
  for (const LexwellError& e : errors) {
    AppendTo(aErrors, e.Text());
  }
}

// False means that no pattern was found, and then aValue and aErrors are untouched. Errors met
// while formatting still give true, so a caller must look at aErrors as well as the result.
bool lexwell_bundle_format_pattern(LexwellBundle* aBundle, const bqACString& aId,
                                   const bqACString& aAttribute,
                                   const bqTArray<LocalizationArg>& aArgs, bqACString& aValue,
                                   bqTArray<bqCString>& aErrors) {
  LexwellArgs args = ArgsFromEngine(aArgs);
  const Pattern* pattern = aBundle->FindPattern(Read(aId), Read(aAttribute));
  if (!pattern) {
    return false;
  }
  std::string out;
  std::vector<LexwellError> errors;
  aBundle->WritePattern(*pattern, &args, out, &errors);
  // Engine strings stay below 4 GiB; a longer text is cut at the limit.
  size_t room = UINT32_MAX - 1 - aValue.Length();
  aValue.AppendChars(out.data(), std::min(out.size(), room));
  for (const LexwellError& e : errors) {
    AppendTo(aErrors, e.Text());
  }
  return true;
}

// Broken source still gives a resource: entries that failed stay in it as Junk beside the good
// ones. The errors themselves are dropped here, and aHasErrors tells only whether there were any.
LexwellResource* lexwell_resource_new(const bqACString& aSource, bool* aHasErrors) {
  std::vector<ParserError> errors;
  LexwellResource* res = LexwellResource::Create(Read(aSource), &errors);
  *aHasErrors = !errors.empty();
  return res;
}

void lexwell_resource_addref(LexwellResource* aResource) { aResource->AddRef(); }

void lexwell_resource_release(LexwellResource* aResource) { aResource->Release(); }

// An entry's value comes before its attributes, and items from the value have an empty attr. Term
// ids are stored without the leading "-", so a term -brand and a message brand both report the id
// "brand".
void lexwell_resource_get_text_elements(const LexwellResource* aResource,
                                        bqTArray<LexwellTextElementItem>& aOut) {
  for (const Entry& e : aResource->Entries()) {
    if (e.kind == Entry::Kind::Junk) {
      continue;
    }
    if (e.value) {
      TextElements(*e.value, e.id.name, "", aOut);
    }
    for (const Attribute& a : e.attributes) {
      TextElements(a.value, e.id.name, a.id.name, aOut);
    }
  }
}

}  // namespace halvane::lexwell
