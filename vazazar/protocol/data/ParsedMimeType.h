// A MIME type parsed by the MIME Sniffing Standard's rules: lower-case type and subtype, and the
// parameters in the order they came (names lower-case, the first of each name kept, quoted
// values unquoted). Reference counted; built and read on one thread. Stands in for the DOM's
// record of the same name until the DOM utilities exist.
#ifndef VAZAZAR_PROTOCOL_DATA_PARSEDMIMETYPE_H_
#define VAZAZAR_PROTOCOL_DATA_PARSEDMIMETYPE_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"

namespace halvane::net {

class ParsedMimeType final {
 public:
  ParsedMimeType(const bqACString& aType, const bqACString& aSubtype);

  // The record of aText; null when it is not a valid MIME type.
  static RefPtr<ParsedMimeType> Parse(const bqACString& aText);

  // "type/subtype" in lower case.
  void Essence(bqACString& aEssence) const;
  // The value of the parameter aName (lower case); empty when absent.
  void ParameterValue(const bqACString& aName, bqACString& aValue) const;
  // Replaces the value of aName, or adds the parameter at the end.
  void SetParameterValue(const bqACString& aName, const bqACString& aValue);

  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release() {
    const uint32_t count = --mRefCnt;
    if (count == 0) {
      delete this;
    }
    return count;
  }

 private:
  ~ParsedMimeType() = default;

  std::string mType;
  std::string mSubtype;
  std::vector<std::pair<std::string, std::string>> mParameters;
  uint32_t mRefCnt = 0;
};

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_DATA_PARSEDMIMETYPE_H_
