#include "js/loader/ImportMap.h"

#include <string.h>

#include <string>

#include "js/src/builtin/Array.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/ErrorAPI.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/JSONAPI.h"
#include "js/src/public/KeyAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMessages.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/KeyEnumeration.h"
#include "js/src/vm/StringCells.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/services/bqIScriptError.h"
#include "kelcom/strings/bqEncoding.h"
#include "vazazar/base/URICreation.h"

namespace JS::loader {

namespace {

halvane::LazyLogModuleHandle sImportMapLog("ImportMap");

using ValueRoot = js::Rooted<JS::Value>;

// Descending order of UTF-16 code units: a longer key comes before its own prefix.
bool SortsBefore(const bqAString& aA, const bqAString& aB) {
  uint32_t common = aA.Length() < aB.Length() ? aA.Length() : aB.Length();
  for (uint32_t i = 0; i < common; ++i) {
    if (aA.CharAt(i) != aB.CharAt(i)) {
      return aA.CharAt(i) > aB.CharAt(i);
    }
  }
  return aA.Length() > aB.Length();
}

bool SameString(const bqAString& aA, const bqAString& aB) { return aA.EqualsString(aB); }

// The place of aKey in an ordered array of entries whose key is read by aKeyOf; *aFound when an
// entry has that key.
template <typename Entry, typename KeyOf>
uint32_t LowerBound(const bqTArray<Entry>& aEntries, const bqAString& aKey, KeyOf aKeyOf,
                    bool* aFound) {
  uint32_t low = 0;
  uint32_t high = aEntries.Length();
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (SortsBefore(aKeyOf(aEntries[mid]), aKey)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  *aFound = low < aEntries.Length() && SameString(aKeyOf(aEntries[low]), aKey);
  return low;
}

bool CopyStringToUTF16(JSContext* aCx, JSString* aString, bqAString& aOut) {
  JSString* linear = JS::EnsureLinearString(aCx, aString);
  if (!linear) {
    return false;
  }
  if (linear->HasLatin1Chars()) {
    return AppendLatin1AsUtf16(aOut, reinterpret_cast<const char*>(linear->Latin1Chars()),
                               linear->Length(), 0, ShrinkPolicy::kKeepCapacity);
  }
  return aOut.AssignCharsFallible(linear->TwoByteChars(), linear->Length());
}

bool ValueToUTF16(JSContext* aCx, const JS::Value& aValue, bqAString& aOut) {
  ValueRoot root(aCx->runtime(), js::RootKind::Value, aValue);
  JSString* string = aValue.IsString() ? aValue.ToString() : js::ConvertValueToString(aCx, aValue);
  if (!string) {
    return false;
  }
  root.set(JS::StringValue(string));
  return CopyStringToUTF16(aCx, string, aOut);
}

bool KeyToUTF16(JSContext* aCx, js::PropertyKey aKey, bqAString& aOut) {
  return ValueToUTF16(aCx, JS::PropertyKeyToValue(aCx, aKey), aOut);
}

bool OwnKeys(JSContext* aCx, JSObject* aObject, js::PropertyKeyVector* aKeys) {
  return js::CollectPropertyKeys(
      aCx, aObject, js::kCollectOwnOnly | js::kCollectHidden | js::kCollectSymbols, aKeys);
}

bqCString ToUTF8(const bqAString& aText) {
  bqCString text;
  if (!AppendUtf16AsUtf8(text, aText.BeginReading(), aText.Length(), 0)) {
    text.Truncate();
  }
  return text;
}

void Warn(ImportMapWarningReporter* aReporter, const char* aName,
          bqTArray<bqString>&& aParams = {}) {
  if (aReporter) {
    aReporter->ReportWarning(aName, aParams);
  }
}

bool EndsWithSlash(const bqAString& aText) { return !aText.IsEmpty() && aText.Last() == u'/'; }
bool EndsWithSlash(const bqACString& aText) { return !aText.IsEmpty() && aText.Last() == '/'; }

bool StartsWith(const bqAString& aText, const char16_t* aPrefix) {
  for (uint32_t i = 0; aPrefix[i]; ++i) {
    if (i >= aText.Length() || aText.CharAt(i) != aPrefix[i]) {
      return false;
    }
  }
  return true;
}

// Reads the member aName of aObject into aValue. Undefined is absent; any other value must be a
// non-array object, else aNotAMap is thrown. False when the parse must end.
bool ReadMapMember(JSContext* aCx, JSObject* aObject, const char* aName, unsigned aNotAMap,
                   ValueRoot& aValue) {
  if (!JS::GetObjectPropertyByName(aCx, aObject, aName, &aValue.get())) {
    return false;
  }
  if (aValue.get().IsUndefined()) {
    return true;
  }
  bool isArray = false;
  if (aValue.get().IsObject() && !JS::ValueIsArray(aCx, aValue.get(), &isArray)) {
    return false;
  }
  if (!aValue.get().IsObject() || isArray) {
    JS::ReportErrorByNumberUTF8(aCx, js::GetErrorMessage, nullptr, aNotAMap);
    return false;
  }
  return true;
}

// Reads the member aName and, when present, normalises it into *aOut. False when the parse must
// end (an error is then pending).
template <typename Map, typename Normalize>
bool NormalizeMember(JSContext* aCx, JSObject* aObject, const char* aName, unsigned aNotAMap,
                     ValueRoot& aValue, Normalize aNormalize, std::optional<Map>* aOut) {
  if (!ReadMapMember(aCx, aObject, aName, aNotAMap, aValue)) {
    return false;
  }
  if (aValue.get().IsUndefined()) {
    return true;
  }
  *aOut = aNormalize(aValue.get().ToObjectOrNull());
  return aOut->has_value();
}

// A JSON syntax error becomes the import map's own parse error; anything else stays pending.
void ReplaceSyntaxError(JSContext* aCx) {
  JS::Value exception;
  if (!JS::FetchPendingException(aCx, &exception) || !exception.IsObject()) {
    return;
  }
  ValueRoot root(aCx->runtime(), js::RootKind::Value, exception);
  JS::ErrorReportHolder holder;
  if (!JS::ErrorReportFromErrorObject(aCx, exception.ToObjectOrNull(), &holder) ||
      !holder.report() || holder.report()->exceptionType != JS::JSEXN_SYNTAXERR) {
    return;
  }
  std::string message = holder.report()->message ? holder.report()->message : "";
  JS::ClearPendingException(aCx);
  JS::ReportErrorByNumberUTF8(aCx, js::GetErrorMessage, nullptr, JSMSG_IMPORT_MAPS_PARSE_FAILED,
                              message.c_str());
}

}  // namespace

void URISpecOrFailureText(bqIURI* aURI, bqACString& aSpec) {
  if (!aURI || BQ_FAILED(aURI->GetSpec(aSpec))) {
    aSpec.AssignLiteral("[bqIURI::GetSpec failed]");
  }
}

bqCOMPtr<bqIURI> ResolveUrlLikeSpecifier(const bqAString& aSpecifier, bqIURI* aBaseURL) {
  bool relative = StartsWith(aSpecifier, u"/") || StartsWith(aSpecifier, u"./") ||
                  StartsWith(aSpecifier, u"../");
  bqCOMPtr<bqIURI> url;
  if (BQ_FAILED(BQ_NewURIFromUTF16(getter_AddRefs(url), aSpecifier, nullptr,
                                   relative ? aBaseURL : nullptr))) {
    return nullptr;
  }
  return url;
}

void SpecifierMap::Insert(const bqAString& aKey, bqIURI* aURL) {
  bool found = false;
  uint32_t at = LowerBound(
      mEntries, aKey, [](const Entry& aEntry) -> const bqAString& { return aEntry.key; }, &found);
  if (found) {
    mEntries[at].url = aURL;
    return;
  }
  Entry entry;
  entry.key.AssignString(aKey);
  entry.url = aURL;
  mEntries.InsertElementAt(at, std::move(entry));
}

const SpecifierMap::Entry* SpecifierMap::Find(const bqAString& aKey) const {
  bool found = false;
  uint32_t at = LowerBound(
      mEntries, aKey, [](const Entry& aEntry) -> const bqAString& { return aEntry.key; }, &found);
  return found ? &mEntries[at] : nullptr;
}

void ScopeMap::Insert(const bqAString& aPrefix, SpecifierMap&& aMap) {
  bool found = false;
  uint32_t at = LowerBound(
      mEntries, aPrefix, [](const Entry& aEntry) -> const bqAString& { return aEntry.prefix; },
      &found);
  if (found) {
    mEntries[at].map = std::move(aMap);
    return;
  }
  Entry entry;
  entry.prefix.AssignString(aPrefix);
  entry.map = std::move(aMap);
  mEntries.InsertElementAt(at, std::move(entry));
}

void IntegrityMap::Insert(const bqAString& aURL, const bqAString& aIntegrity) {
  bool found = false;
  uint32_t at = LowerBound(
      mEntries, aURL, [](const Entry& aEntry) -> const bqAString& { return aEntry.url; }, &found);
  if (found) {
    mEntries[at].integrity.AssignString(aIntegrity);
    return;
  }
  Entry entry;
  entry.url.AssignString(aURL);
  entry.integrity.AssignString(aIntegrity);
  mEntries.InsertElementAt(at, std::move(entry));
}

const IntegrityMap::Entry* IntegrityMap::Find(const bqAString& aURL) const {
  bool found = false;
  uint32_t at = LowerBound(
      mEntries, aURL, [](const Entry& aEntry) -> const bqAString& { return aEntry.url; }, &found);
  return found ? &mEntries[at] : nullptr;
}

std::optional<SpecifierMap> ImportMap::SortAndNormalizeSpecifierMap(
    JSContext* aCx, JSObject* aObject, bqIURI* aBaseURL, ImportMapWarningReporter* aReporter) {
  ValueRoot objectRoot(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(aObject));
  js::PropertyKeyVector keys;
  if (!OwnKeys(aCx, aObject, &keys)) {
    return std::nullopt;
  }
  SpecifierMap map;
  ValueRoot value(aCx->runtime(), js::RootKind::Value);
  for (size_t i = 0; i < keys.Length(); ++i) {
    bqString key;
    if (!KeyToUTF16(aCx, keys[i], key)) {
      return std::nullopt;
    }
    if (key.IsEmpty()) {
      Warn(aReporter, "ImportMapEmptySpecifierKeys");
      continue;
    }
    bqString normalizedKey;
    if (bqCOMPtr<bqIURI> keyURL = ResolveUrlLikeSpecifier(key, aBaseURL)) {
      bqCString spec;
      URISpecOrFailureText(keyURL, spec);
      AssignUtf8AsUtf16(normalizedKey, std::span<const char>(spec.BeginReading(), spec.Length()));
    } else {
      normalizedKey.AssignString(key);
    }
    if (normalizedKey.IsEmpty()) {
      continue;
    }

    if (!JS::GetObjectPropertyById(aCx, aObject, keys[i], &value.get())) {
      return std::nullopt;
    }
    if (!value.get().IsString()) {
      Warn(aReporter, "ImportMapAddressesNotStrings");
      map.Insert(normalizedKey, nullptr);
      continue;
    }
    bqString address;
    if (!CopyStringToUTF16(aCx, value.get().ToString(), address)) {
      return std::nullopt;
    }
    bqCOMPtr<bqIURI> addressURL = ResolveUrlLikeSpecifier(address, aBaseURL);
    if (!addressURL) {
      bqTArray<bqString> params;
      params.AppendElement(std::move(address));
      Warn(aReporter, "ImportMapInvalidAddress", std::move(params));
      map.Insert(normalizedKey, nullptr);
      continue;
    }
    bqCString addressSpec;
    URISpecOrFailureText(addressURL, addressSpec);
    if (EndsWithSlash(key) && !EndsWithSlash(addressSpec)) {
      bqTArray<bqString> params;
      params.AppendElement(std::move(key));
      bqString spec;
      AssignUtf8AsUtf16(spec,
                        std::span<const char>(addressSpec.BeginReading(), addressSpec.Length()));
      params.AppendElement(std::move(spec));
      Warn(aReporter, "ImportMapAddressNotEndsWithSlash", std::move(params));
      map.Insert(normalizedKey, nullptr);
      continue;
    }
    HLV_LOG(sImportMapLog, halvane::LogLevel::Debug,
            "ImportMap::SortAndNormalizeSpecifierMap {%s, %s}", ToUTF8(normalizedKey).get(),
            addressSpec.get());
    map.Insert(normalizedKey, addressURL);
  }
  return map;
}

std::optional<ScopeMap> SortAndNormalizeScopes(JSContext* aCx, JSObject* aObject, bqIURI* aBaseURL,
                                               ImportMapWarningReporter* aReporter) {
  ValueRoot objectRoot(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(aObject));
  js::PropertyKeyVector keys;
  if (!OwnKeys(aCx, aObject, &keys)) {
    return std::nullopt;
  }
  ScopeMap scopes;
  ValueRoot value(aCx->runtime(), js::RootKind::Value);
  for (size_t i = 0; i < keys.Length(); ++i) {
    bqString prefix;
    if (!KeyToUTF16(aCx, keys[i], prefix)) {
      return std::nullopt;
    }
    if (!JS::GetObjectPropertyById(aCx, aObject, keys[i], &value.get())) {
      return std::nullopt;
    }
    if (!value.get().IsObject()) {
      JS::ReportErrorByNumberUTF8(aCx, js::GetErrorMessage, nullptr,
                                  JSMSG_IMPORT_MAPS_SCOPE_VALUE_NOT_A_MAP, ToUTF8(prefix).get());
      return std::nullopt;
    }
    // A scope prefix is a URL relative to the base, not a specifier.
    bqCOMPtr<bqIURI> prefixURL;
    if (BQ_FAILED(BQ_NewURIFromUTF16(getter_AddRefs(prefixURL), prefix, nullptr, aBaseURL))) {
      HLV_LOG(sImportMapLog, halvane::LogLevel::Debug,
              "ImportMap: scope prefix %s is not a URL; scope skipped", ToUTF8(prefix).get());
      continue;
    }
    std::optional<SpecifierMap> map = ImportMap::SortAndNormalizeSpecifierMap(
        aCx, value.get().ToObjectOrNull(), aBaseURL, aReporter);
    if (!map) {
      return std::nullopt;
    }
    bqCString spec;
    URISpecOrFailureText(prefixURL, spec);
    bqString normalizedPrefix;
    AssignUtf8AsUtf16(normalizedPrefix, std::span<const char>(spec.BeginReading(), spec.Length()));
    scopes.Insert(normalizedPrefix, std::move(*map));
  }
  return scopes;
}

std::optional<IntegrityMap> NormalizeIntegrity(JSContext* aCx, JSObject* aObject, bqIURI* aBaseURL,
                                               ImportMapWarningReporter* /* aReporter */) {
  ValueRoot objectRoot(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(aObject));
  js::PropertyKeyVector keys;
  if (!OwnKeys(aCx, aObject, &keys)) {
    return std::nullopt;
  }
  IntegrityMap integrity;
  ValueRoot value(aCx->runtime(), js::RootKind::Value);
  for (size_t i = 0; i < keys.Length(); ++i) {
    bqString key;
    if (!KeyToUTF16(aCx, keys[i], key)) {
      return std::nullopt;
    }
    bqCOMPtr<bqIURI> url = ResolveUrlLikeSpecifier(key, aBaseURL);
    if (!url) {
      HLV_LOG(sImportMapLog, halvane::LogLevel::Debug,
              "ImportMap: integrity key %s is not a URL; entry skipped", ToUTF8(key).get());
      continue;
    }
    if (!JS::GetObjectPropertyById(aCx, aObject, keys[i], &value.get())) {
      return std::nullopt;
    }
    if (!value.get().IsString()) {
      HLV_LOG(sImportMapLog, halvane::LogLevel::Debug,
              "ImportMap: integrity of %s is not a string; entry skipped", ToUTF8(key).get());
      continue;
    }
    bqString metadata;
    if (!CopyStringToUTF16(aCx, value.get().ToString(), metadata)) {
      return std::nullopt;
    }
    bqCString spec;
    URISpecOrFailureText(url, spec);
    bqString normalizedURL;
    AssignUtf8AsUtf16(normalizedURL, std::span<const char>(spec.BeginReading(), spec.Length()));
    integrity.Insert(normalizedURL, metadata);
  }
  return integrity;
}

std::unique_ptr<ImportMap> ImportMap::ParseFromText(JSContext* aCx, const char16_t* aText,
                                                    uint32_t aLength, bqIURI* aBaseURL,
                                                    ImportMapWarningReporter* aReporter) {
  ValueRoot parsed(aCx->runtime(), js::RootKind::Value);
  if (!JS::ParseJSONText(aCx, aText, aLength, &parsed.get())) {
    ReplaceSyntaxError(aCx);
    return nullptr;
  }
  bool isArray = false;
  if (parsed.get().IsObject() && !JS::ValueIsArray(aCx, parsed.get(), &isArray)) {
    return nullptr;
  }
  if (!parsed.get().IsObject() || isArray) {
    JS::ReportErrorByNumberUTF8(aCx, js::GetErrorMessage, nullptr, JSMSG_IMPORT_MAPS_NOT_A_MAP);
    return nullptr;
  }
  JSObject* object = parsed.get().ToObjectOrNull();

  ValueRoot member(aCx->runtime(), js::RootKind::Value);
  std::optional<SpecifierMap> imports;
  std::optional<ScopeMap> scopes;
  std::optional<IntegrityMap> integrity;
  if (!NormalizeMember(
          aCx, object, "imports", JSMSG_IMPORT_MAPS_IMPORTS_NOT_A_MAP, member,
          [&](JSObject* aMember) {
            return SortAndNormalizeSpecifierMap(aCx, aMember, aBaseURL, aReporter);
          },
          &imports) ||
      !NormalizeMember(
          aCx, object, "scopes", JSMSG_IMPORT_MAPS_SCOPES_NOT_A_MAP, member,
          [&](JSObject* aMember) {
            return SortAndNormalizeScopes(aCx, aMember, aBaseURL, aReporter);
          },
          &scopes) ||
      !NormalizeMember(
          aCx, object, "integrity", JSMSG_IMPORT_MAPS_INTEGRITY_NOT_A_MAP, member,
          [&](JSObject* aMember) { return NormalizeIntegrity(aCx, aMember, aBaseURL, aReporter); },
          &integrity)) {
    return nullptr;
  }

  // The members' warnings come first, so unknown keys are reported only now.
  js::PropertyKeyVector keys;
  if (!OwnKeys(aCx, object, &keys)) {
    return nullptr;
  }
  for (size_t i = 0; i < keys.Length(); ++i) {
    bqString key;
    if (!KeyToUTF16(aCx, keys[i], key)) {
      return nullptr;
    }
    if (key.EqualsLiteral("imports") || key.EqualsLiteral("scopes") ||
        key.EqualsLiteral("integrity")) {
      continue;
    }
    bqTArray<bqString> params;
    params.AppendElement(std::move(key));
    Warn(aReporter, "ImportMapInvalidTopLevelKey", std::move(params));
  }

  return std::make_unique<ImportMap>(std::move(imports), std::move(scopes), std::move(integrity));
}

void ConsoleImportMapWarningReporter::ReportWarning(const char* aMessageName,
                                                    const bqTArray<bqString>& aParams) {
  bqString name;
  AssignUtf8AsUtf16(name, std::span<const char>(aMessageName, strlen(aMessageName)));
  bqString message;
  message.AssignString(name);
  for (uint32_t i = 0; i < aParams.Length(); ++i) {
    message.AppendString(bqDependentString(i == 0 ? u": " : u", "));
    message.AppendString(aParams[i]);
  }
  bqCOMPtr<bqIConsoleService> console;
  bqCOMPtr<bqIScriptError> error;
  if (BQ_FAILED(CallGetService(BQ_CONSOLESERVICE_CONTRACTID, getter_AddRefs(console))) ||
      !console || BQ_FAILED(CallCreateInstance(BQ_SCRIPTERROR_CONTRACTID, getter_AddRefs(error))) ||
      !error) {
    HLV_LOG(sImportMapLog, halvane::LogLevel::Warning, "ImportMap: no console for %s",
            aMessageName);
    return;
  }
  if (BQ_FAILED(error->Init(message, mSourceName, 0, 0, bqIScriptError::warningFlag,
                            bqDependentCString("ImportMap"), /* aFromPrivateWindow */ false,
                            /* aFromChromeContext */ false)) ||
      BQ_FAILED(error->SetErrorMessageName(name))) {
    return;
  }
  // A console that refuses the message has nowhere better to send it.
  (void)console->LogMessage(error);
}

}  // namespace JS::loader
