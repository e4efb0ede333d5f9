// Owning holders of parsed structured header fields and the one-shot parses that the header
// readers use (embedder policy, compression dictionaries, storage access, document policy ...).
// Each holder owns at most one companion handle; one that failed to parse is empty and answers
// BQ_ERROR_NOT_AVAILABLE (or an empty holder, or 0) without touching the parser. Accessors answer
// BQ_ERROR_UNEXPECTED for a missing key or a value of another kind. Single-owner objects, used
// on the thread that parsed the header.
#ifndef VAZAZAR_BASE_STRUCTUREDFIELDHEADERS_H_
#define VAZAZAR_BASE_STRUCTUREDFIELDHEADERS_H_

#include <stddef.h>

#include "kelcom/base/bqError.h"
#include "kelcom/companion/StructuredFields.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

namespace halvane::net {

class StructuredFieldItem {
 public:
  StructuredFieldItem() = default;
  explicit StructuredFieldItem(SfItemHandle* aHandle) : mHandle(aHandle) {}
  StructuredFieldItem(StructuredFieldItem&& aOther) : mHandle(aOther.mHandle) {
    aOther.mHandle = nullptr;
  }
  StructuredFieldItem& operator=(StructuredFieldItem&& aOther);
  StructuredFieldItem(const StructuredFieldItem&) = delete;
  StructuredFieldItem& operator=(const StructuredFieldItem&) = delete;
  ~StructuredFieldItem() { sf_free_item(mHandle); }

  bool IsEmpty() const { return !mHandle; }
  bqresult GetToken(bqACString& aResult) const;
  bqresult GetString(bqACString& aResult) const;
  bqresult GetParamToken(const char* aName, bqACString& aResult) const;
  bqresult GetParamString(const char* aName, bqACString& aResult) const;

 private:
  SfItemHandle* mHandle = nullptr;
};

class StructuredFieldInnerList {
 public:
  StructuredFieldInnerList() = default;
  explicit StructuredFieldInnerList(SfInnerListHandle* aHandle) : mHandle(aHandle) {}
  StructuredFieldInnerList(StructuredFieldInnerList&& aOther) : mHandle(aOther.mHandle) {
    aOther.mHandle = nullptr;
  }
  StructuredFieldInnerList& operator=(StructuredFieldInnerList&& aOther);
  StructuredFieldInnerList(const StructuredFieldInnerList&) = delete;
  StructuredFieldInnerList& operator=(const StructuredFieldInnerList&) = delete;
  ~StructuredFieldInnerList() { sf_free_inner_list(mHandle); }

  bool IsEmpty() const { return !mHandle; }
  size_t Length() const;
  // An empty holder for an index at or past the end.
  StructuredFieldItem ItemAt(size_t aIndex) const;

 private:
  SfInnerListHandle* mHandle = nullptr;
};

class StructuredFieldDictionary {
 public:
  StructuredFieldDictionary() = default;
  explicit StructuredFieldDictionary(SfDictionaryHandle* aHandle) : mHandle(aHandle) {}
  StructuredFieldDictionary(StructuredFieldDictionary&& aOther) : mHandle(aOther.mHandle) {
    aOther.mHandle = nullptr;
  }
  StructuredFieldDictionary& operator=(StructuredFieldDictionary&& aOther);
  StructuredFieldDictionary(const StructuredFieldDictionary&) = delete;
  StructuredFieldDictionary& operator=(const StructuredFieldDictionary&) = delete;
  ~StructuredFieldDictionary() { sf_free_dictionary(mHandle); }

  bool IsEmpty() const { return !mHandle; }
  bqresult GetBoolean(const char* aKey, bool* aResult) const;
  bqresult GetToken(const char* aKey, bqACString& aResult) const;
  bqresult GetString(const char* aKey, bqACString& aResult) const;
  // Empty when the member is missing or not an inner list.
  StructuredFieldInnerList GetInnerList(const char* aKey) const;
  // Appends the member keys in header order; the array's earlier elements stay.
  bqresult GetKeys(bqTArray<bqCString>& aKeys) const;

 private:
  SfDictionaryHandle* mHandle = nullptr;
};

StructuredFieldDictionary ParseStructuredFieldDictionary(const bqACString& aHeader);
StructuredFieldItem ParseStructuredFieldItem(const bqACString& aHeader);
// The header must be one item whose bare value is a token (a boolean): BQ_ERROR_FAILURE when it
// does not parse, BQ_ERROR_UNEXPECTED for another kind.
bqresult ParseStructuredFieldToken(const bqACString& aHeader, bqACString& aResult);
bqresult ParseStructuredFieldBoolean(const bqACString& aHeader, bool* aResult);

// "security.fileuri.strict_origin_policy": whether a file URL's origin is the URL itself rather
// than one origin shared by every file. Any thread.
bool StrictFileOriginPolicy();

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_STRUCTUREDFIELDHEADERS_H_
