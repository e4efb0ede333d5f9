// Import maps: the JSON text of an import-map script element parsed, checked and normalised into
// the map that module loading resolves specifiers through. ParseFromText is called on the
// context's thread with the document's realm entered; fatal problems are thrown as script errors
// (the call returns null with an exception pending), the rest are console warnings named by
// their message key and the offending entry is skipped or blocked. A finished ImportMap holds no
// script values and may outlive the context.
#ifndef JS_LOADER_IMPORTMAP_H_
#define JS_LOADER_IMPORTMAP_H_

#include <memory>
#include <optional>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIURI.h"

struct JSContext;
class JSObject;

namespace JS::loader {

// Where the parser's warnings go: a message name ("ImportMapInvalidTopLevelKey" ...) and its
// parameters in order. The module loader supplies one made of itself and the load request.
class ImportMapWarningReporter {
 public:
  virtual void ReportWarning(const char* aMessageName, const bqTArray<bqString>& aParams) = 0;

 protected:
  ~ImportMapWarningReporter() = default;
};

// A reporter that logs every warning to the console service as a script error with the warning
// flag, category "ImportMap", the message name as its message name and the source name given.
// No localised texts exist yet, so the message is the name followed by its parameters.
class ConsoleImportMapWarningReporter final : public ImportMapWarningReporter {
 public:
  explicit ConsoleImportMapWarningReporter(const bqAString& aSourceName)
      : mSourceName(aSourceName) {}
  void ReportWarning(const char* aMessageName, const bqTArray<bqString>& aParams) override;

 private:
  bqString mSourceName;
};

// Keys unique and in descending order of their UTF-16 code units, so a key sorts before every
// shorter key that is its prefix. An entry without a URL is blocked.
class SpecifierMap {
 public:
  struct Entry {
    bqString key;
    bqCOMPtr<bqIURI> url;
  };
  // Inserts aKey, or replaces the URL of an existing aKey; a null aURL blocks it.
  void Insert(const bqAString& aKey, bqIURI* aURL);
  // The entry of aKey or null.
  const Entry* Find(const bqAString& aKey) const;
  const bqTArray<Entry>& Entries() const { return mEntries; }
  uint32_t Length() const { return mEntries.Length(); }

 private:
  bqTArray<Entry> mEntries;
};

// Scope prefixes (URL specs) in the same descending order, each with its specifier map.
class ScopeMap {
 public:
  struct Entry {
    bqString prefix;
    SpecifierMap map;
  };
  void Insert(const bqAString& aPrefix, SpecifierMap&& aMap);
  const bqTArray<Entry>& Entries() const { return mEntries; }

 private:
  bqTArray<Entry> mEntries;
};

// Module URL specs to integrity metadata, in the same order.
class IntegrityMap {
 public:
  struct Entry {
    bqString url;
    bqString integrity;
  };
  void Insert(const bqAString& aURL, const bqAString& aIntegrity);
  const Entry* Find(const bqAString& aURL) const;
  const bqTArray<Entry>& Entries() const { return mEntries; }

 private:
  bqTArray<Entry> mEntries;
};

class ImportMap {
 public:
  ImportMap(std::optional<SpecifierMap>&& aImports, std::optional<ScopeMap>&& aScopes,
            std::optional<IntegrityMap>&& aIntegrity)
      : mImports(std::move(aImports)),
        mScopes(std::move(aScopes)),
        mIntegrity(std::move(aIntegrity)) {}

  // The map of aText (UTF-16 JSON) resolved against aBaseURL, or null with an exception pending.
  static std::unique_ptr<ImportMap> ParseFromText(JSContext* aCx, const char16_t* aText,
                                                  uint32_t aLength, bqIURI* aBaseURL,
                                                  ImportMapWarningReporter* aReporter);

  // The specifier map of one object of the text ("imports" or a scope's value); nothing when an
  // engine operation failed (its exception stays pending).
  static std::optional<SpecifierMap> SortAndNormalizeSpecifierMap(
      JSContext* aCx, JSObject* aObject, bqIURI* aBaseURL, ImportMapWarningReporter* aReporter);

  const std::optional<SpecifierMap>& Imports() const { return mImports; }
  const std::optional<ScopeMap>& Scopes() const { return mScopes; }
  const std::optional<IntegrityMap>& Integrity() const { return mIntegrity; }

 private:
  std::optional<SpecifierMap> mImports;
  std::optional<ScopeMap> mScopes;
  std::optional<IntegrityMap> mIntegrity;
};

// The "scopes" object normalised: every value must be an object (else
// JSMSG_IMPORT_MAPS_SCOPE_VALUE_NOT_A_MAP is thrown with the prefix); nothing on failure.
std::optional<ScopeMap> SortAndNormalizeScopes(JSContext* aCx, JSObject* aObject, bqIURI* aBaseURL,
                                               ImportMapWarningReporter* aReporter);
// The "integrity" object normalised; nothing when an engine operation failed.
std::optional<IntegrityMap> NormalizeIntegrity(JSContext* aCx, JSObject* aObject, bqIURI* aBaseURL,
                                               ImportMapWarningReporter* aReporter);

// A specifier beginning with "/", "./" or "../" resolved against aBaseURL; any other parsed as an
// absolute URL. Null when it does not make a URL.
bqCOMPtr<bqIURI> ResolveUrlLikeSpecifier(const bqAString& aSpecifier, bqIURI* aBaseURL);

// The URI's spec, or "[bqIURI::GetSpec failed]".
void URISpecOrFailureText(bqIURI* aURI, bqACString& aSpec);

}  // namespace JS::loader

#endif  // JS_LOADER_IMPORTMAP_H_
