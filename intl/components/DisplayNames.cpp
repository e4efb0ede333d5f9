/*
 * Opens ICU objects that name things in a locale and join lists, and maps failures to the callers'
 * error types. IntlDisplayNames keeps its locale beside the ICU handle, because
 * LoadCalendarSymbols later builds a temporary date format from it and copies that format's
 * symbols into the object. IntlListFormat lets ICU write into a temporary result, then copies out
 * the text and the element boundaries before closing it. The two classes share no state, and each
 * closes its own handle in its destructor.
 */
#include "intl/components/DisplayNames.h"

#include <unicode/uloc.h>

namespace halvane::intl {

// Only running out of memory keeps its identity; other ICU errors become InternalError.
DisplayNamesError ToDisplayNamesError(ICUError aError) {
  return aError == ICUError::OutOfMemory ? DisplayNamesError::OutOfMemory
                                         : DisplayNamesError::InternalError;
}

DisplayNamesError ToDisplayNamesError(CanonicalizationError aError) {
  switch (aError) {
    case CanonicalizationError::DuplicateVariant: return DisplayNamesError::DuplicateVariant;
    case CanonicalizationError::OutOfMemory: return DisplayNamesError::OutOfMemory;
    case CanonicalizationError::InternalError: break;
  }
  return DisplayNamesError::InternalError;
}

IntlDisplayNames::~IntlDisplayNames() {
  if (mNames) uldn_close(mNames);
}

std::unique_ptr<IntlDisplayNames> IntlDisplayNames::Create(std::string_view aLocale,
                                                           const DisplayNamesOptions& aOptions,
                                                           ICUError* aError) {
  std::unique_ptr<IntlDisplayNames> names(new IntlDisplayNames());
  names->mOptions = aOptions;
  // The root is stored as an empty string, the form ICU expects. LoadCalendarSymbols turns it back
  // into "und" for the tag parser.
  names->mLocale = aLocale == "und" ? std::string() : std::string(aLocale);
  // UDISPCTX_NO_SUBSTITUTE makes ICU report a missing name instead of handing back the code
  // itself. The count passed to uldn_openForContext must match this array.
  UDisplayContext contexts[] = {
      aOptions.mLanguageDisplay == DisplayNamesOptions::LanguageDisplay::Standard
          ? UDISPCTX_STANDARD_NAMES
          : UDISPCTX_DIALECT_NAMES,
      UDISPCTX_CAPITALIZATION_FOR_STANDALONE,
      aOptions.mStyle == DisplayNamesOptions::Style::Long ? UDISPCTX_LENGTH_FULL
                                                          : UDISPCTX_LENGTH_SHORT,
      UDISPCTX_NO_SUBSTITUTE,
  };
  UErrorCode status = U_ZERO_ERROR;
  names->mNames = uldn_openForContext(names->mLocale.c_str(), contexts, 4, &status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  return names;
}

// Appends one symbol for each index in the order of aIndices, so for indices {1, 2} the symbol of
// index 1 is at mSymbols[0]. Once mSymbols holds anything, later calls return at once whatever
// their arguments.
TagResult<DisplayNamesError> IntlDisplayNames::LoadCalendarSymbols(
    UDateFormatSymbolType aType, const std::vector<int32_t>& aIndices,
    std::string_view aCalendar) {
  if (!mSymbols.empty()) return {};
  intl::Locale tag;
  std::string_view text = mLocale.empty() ? std::string_view("und") : std::string_view(mLocale);
  if (LocaleParser::TryParse(std::span<const char>(text.data(), text.size()), tag).isErr()) {
    return DisplayNamesError::BadLanguageTag;
  }
  if (!aCalendar.empty()) {
    // The calendar travels inside the locale: "hebrew" goes in as "u-ca-hebrew", and ICU then
    // opens the format with that calendar's symbols.
    std::string extension = "u-ca-" + std::string(aCalendar);
    tag.ReplaceUExtension(extension);
  }
  bqCString written;
  tag.ToString(written);
  char id[ULOC_FULLNAME_CAPACITY] = "";
  UErrorCode status = U_ZERO_ERROR;
  if (!written.EqualsLiteral("und")) {
    uloc_forLanguageTag(written.get(), id, sizeof id, nullptr, &status);
    if (U_FAILURE(status)) return DisplayNamesError::InternalError;
  }
  // The styles serve only to open a format; the symbols read below depend on the locale and
  // calendar.
  UDateFormat* format = udat_open(UDAT_MEDIUM, UDAT_MEDIUM, id, nullptr, -1, nullptr, -1, &status);
  if (U_FAILURE(status)) {
    if (format) udat_close(format);
    return DisplayNamesError::InternalError;
  }
  TagResult<DisplayNamesError> result;
  for (int32_t index : aIndices) {
    std::u16string symbol(32, u'\0');
    status = U_ZERO_ERROR;
    int32_t length = udat_getSymbols(format, aType, index, reinterpret_cast<UChar*>(symbol.data()),
                                     int32_t(symbol.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      // The reported length excludes the terminator, so a 40-unit symbol gets a buffer of 41.
      symbol.assign(size_t(length) + 1, u'\0');
      length = udat_getSymbols(format, aType, index, reinterpret_cast<UChar*>(symbol.data()),
                               int32_t(symbol.size()), &status);
    }
    if (U_FAILURE(status)) {
      result = ToDisplayNamesError(ToICUError(status));
      // Leaves the loop instead of the function, so that the format is still closed below.
      break;
    }
    symbol.resize(size_t(length));
    mSymbols.push_back(std::move(symbol));
  }
  udat_close(format);
  return result;
}

// The table starts at month 2, so 7 reads kTexts[5], "7". Values outside 2 to 13 give "1". The
// view points to static text and stays valid.
std::string_view MonthCodeText(int32_t aMonth) {
  static const char* kTexts[] = {"2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"};
  return aMonth >= 2 && aMonth <= 13 ? kTexts[aMonth - 2] : "1";
}

IntlListFormat::~IntlListFormat() {
  if (mFormatter) ulistfmt_close(mFormatter);
}

std::unique_ptr<IntlListFormat> IntlListFormat::Create(std::string_view aLocale, int32_t aType,
                                                       int32_t aStyle) {
  std::string locale = aLocale == "und" ? std::string() : std::string(aLocale);
  // Unknown numbers, 0 among them, select the "and" list, as unknown styles select the wide width.
  // Neither is an error.
  UListFormatterType type = aType == 1   ? ULISTFMT_TYPE_OR
                            : aType == 2 ? ULISTFMT_TYPE_UNITS
                                         : ULISTFMT_TYPE_AND;
  UListFormatterWidth width = aStyle == 1   ? ULISTFMT_WIDTH_SHORT
                              : aStyle == 2 ? ULISTFMT_WIDTH_NARROW
                                            : ULISTFMT_WIDTH_WIDE;
  std::unique_ptr<IntlListFormat> format(new IntlListFormat());
  UErrorCode status = U_ZERO_ERROR;
  format->mFormatter = ulistfmt_openForType(locale.c_str(), type, width, &status);
  if (U_FAILURE(status)) return nullptr;
  return format;
}

// The arrays only borrow from aItems, which must stay unchanged during the call. The steps share
// one status, so after a failure the later ones are skipped and the outcome stays InternalError.
ICUResult IntlListFormat::Format(const std::vector<std::u16string>& aItems, std::u16string& aText,
                                 bqTArray<ListFormatPart>& aParts) const {
  std::vector<const UChar*> strings;
  std::vector<int32_t> lengths;
  for (const std::u16string& item : aItems) {
    strings.push_back(reinterpret_cast<const UChar*>(item.data()));
    lengths.push_back(int32_t(item.size()));
  }
  UErrorCode status = U_ZERO_ERROR;
  UFormattedList* result = ulistfmt_openResult(&status);
  if (U_FAILURE(status)) return ICUError::InternalError;
  ulistfmt_formatStringsToResult(mFormatter, strings.data(), lengths.data(),
                                 int32_t(strings.size()), result, &status);
  const UFormattedValue* value = U_SUCCESS(status) ? ulistfmt_resultAsValue(result, &status) : nullptr;
  int32_t length = 0;
  const UChar* text = U_SUCCESS(status) ? ufmtval_getString(value, &length, &status) : nullptr;
  ICUResult outcome = ICUError::InternalError;
  if (U_SUCCESS(status) && text) {
    aText.assign(reinterpret_cast<const char16_t*>(text), size_t(length));
    // Must run before the result is closed, because the value is a view of it.
    outcome = FormatToParts(value, size_t(length), aParts);
  }
  ulistfmt_closeResult(result);
  return outcome;
}

// Only element positions are visited, and the gaps between them become literals. "A, B, and C"
// gives Element 1, Literal 3, Element 4, Literal 10, Element 11, each number being the part's end.
ICUResult IntlListFormat::FormatToParts(const UFormattedValue* aValue, size_t aLength,
                                        bqTArray<ListFormatPart>& aParts) {
  UErrorCode status = U_ZERO_ERROR;
  UConstrainedFieldPosition* position = ucfpos_open(&status);
  if (U_FAILURE(status)) return ICUError::InternalError;
  ucfpos_constrainField(position, UFIELD_CATEGORY_LIST, ULISTFMT_ELEMENT_FIELD, &status);
  size_t lastEnd = 0;
  while (U_SUCCESS(status) && ufmtval_nextPosition(aValue, position, &status)) {
    int32_t begin = 0, limit = 0;
    ucfpos_getIndexes(position, &begin, &limit, &status);
    if (lastEnd < size_t(begin)) {
      aParts.AppendElement(ListFormatPart{ListFormatPart::Type::Literal, size_t(begin)});
    }
    aParts.AppendElement(ListFormatPart{ListFormatPart::Type::Element, size_t(limit)});
    lastEnd = size_t(limit);
  }
  ucfpos_close(position);
  if (U_FAILURE(status)) return ICUError::InternalError;
  if (lastEnd < aLength) aParts.AppendElement(ListFormatPart{ListFormatPart::Type::Literal, aLength});
  return ICUResult::Ok();
}

}  // namespace halvane::intl
