// URLQueryParams: the ordered name/value list of an application/x-www-form-urlencoded query
// (what URLSearchParams shows scripts), with parsing, lookup, update, sorting and
// serialisation. Names and values are UTF-8; duplicates are kept in order. A plain value; one
// thread at a time.
#ifndef VAZAZAR_BASE_URLQUERYPARAMS_H_
#define VAZAZAR_BASE_URLQUERYPARAMS_H_

#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

namespace halvane::net {

class URLQueryParams {
 public:
  struct Param {
    bqCString mName;
    bqCString mValue;
  };
  enum class Decode { kNo, kYes };
  enum class Encode { kNo, kYes };

  // Replaces the list with the pairs of aQuery.
  void ParseInput(const bqACString& aQuery);
  // The value of the first pair of aQuery named aName (decoded names compared byte by byte);
  // false, with aValue void, when there is none.
  static bool Extract(const bqACString& aQuery, const bqACString& aName, bqACString& aValue);

  bool Has(const bqACString& aName) const;
  bool Has(const bqACString& aName, const bqACString& aValue) const;
  // aValue is void when there is no such pair.
  void Get(const bqACString& aName, bqACString& aValue) const;
  void GetAll(const bqACString& aName, bqTArray<bqCString>& aValues) const;
  void Append(const bqACString& aName, const bqACString& aValue);
  // The first pair named aName takes aValue and later ones go; appends when there is none.
  void Set(const bqACString& aName, const bqACString& aValue);
  void Delete(const bqACString& aName);
  void Delete(const bqACString& aName, const bqACString& aValue);
  // Stable, by name as UTF-16 code units.
  void Sort();
  void Serialize(bqACString& aOut, Encode aEncode) const;

  uint32_t Length() const { return mParams.Length(); }
  const Param& At(uint32_t aIndex) const { return mParams[aIndex]; }

  // One pair from aCursor up to the next '&' (the cursor moves past it); false for an empty pair.
  static bool ParseNextPair(const char*& aCursor, const char* aEnd, Decode aDecode,
                            bqACString& aName, bqACString& aValue);
  // '+' is a space and "%XX" a byte; the result is made well-formed UTF-8.
  static void DecodeString(const bqACString& aInput, bqACString& aOutput);
  // Ill-formed UTF-8 sequences become U+FFFD.
  static void RepairUTF8(const bqACString& aInput, bqACString& aOutput);
  static void SerializeString(const bqACString& aInput, bqACString& aOutput);

 private:
  bqTArray<Param> mParams;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_URLQUERYPARAMS_H_
