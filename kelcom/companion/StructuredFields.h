// The structured-field header syntax (RFC 8941): lists, dictionaries and items with parameters,
// parsed strictly (any fault rejects the whole field) into plain values, and serialised back in
// canonical form. Engine code reaches parsed fields through the opaque handles at the end, which
// the owning holders of vazazar/base/StructuredFieldHeaders.h wrap. Pure functions; any thread.
#ifndef KELCOM_COMPANION_STRUCTUREDFIELDS_H_
#define KELCOM_COMPANION_STRUCTUREDFIELDS_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvane::companion::sfv {

enum class BareKind : uint8_t { Integer, Decimal, String, Token, ByteSequence, Boolean };

struct BareItem {
  BareKind mKind = BareKind::Boolean;
  int64_t mInteger = 0;   // Integer
  double mDecimal = 0;    // Decimal
  std::string mText;      // String, Token; ByteSequence: the decoded bytes
  bool mBoolean = false;  // Boolean
};

// Keys are unique; a repeated key overwrote the earlier value in its place.
using Parameters = std::vector<std::pair<std::string, BareItem>>;

struct Item {
  BareItem mBare;
  Parameters mParams;
};

struct InnerList {
  std::vector<Item> mItems;
  Parameters mParams;
};

using Member = std::variant<Item, InnerList>;
using List = std::vector<Member>;
using Dictionary = std::vector<std::pair<std::string, Member>>;

std::optional<Item> ParseItem(std::string_view aField);
std::optional<List> ParseList(std::string_view aField);
std::optional<Dictionary> ParseDictionary(std::string_view aField);

std::string Serialize(const Item& aItem);
std::string Serialize(const List& aList);
std::string Serialize(const Dictionary& aDictionary);

// A parameter or dictionary member by key, or null.
const BareItem* FindParam(const Parameters& aParams, std::string_view aKey);
const Member* FindMember(const Dictionary& aDictionary, std::string_view aKey);

}  // namespace halvane::companion::sfv

// Opaque handles of parsed fields. A parse returns null for a field that does not parse; every
// handle is freed by its own free function (null is allowed). Strings are UTF-8 with 32-bit
// lengths.
struct SfDictionaryHandle;
struct SfInnerListHandle;
struct SfItemHandle;

extern "C" {
SfDictionaryHandle* sf_parse_dictionary(const char* aField, uint32_t aLength);
SfItemHandle* sf_parse_item(const char* aField, uint32_t aLength);
void sf_free_dictionary(SfDictionaryHandle* aHandle);
void sf_free_inner_list(SfInnerListHandle* aHandle);
void sf_free_item(SfItemHandle* aHandle);
}

namespace halvane::companion::sfv {
// The parsed values behind the handles, borrowed for as long as the handle lives.
const Dictionary& DictionaryOf(const SfDictionaryHandle* aHandle);
const InnerList& InnerListOf(const SfInnerListHandle* aHandle);
const Item& ItemOf(const SfItemHandle* aHandle);
// New handles holding copies of parts of a parsed field.
SfInnerListHandle* NewInnerListHandle(const InnerList& aList);
SfItemHandle* NewItemHandle(const Item& aItem);
}  // namespace halvane::companion::sfv

#endif  // KELCOM_COMPANION_STRUCTUREDFIELDS_H_
