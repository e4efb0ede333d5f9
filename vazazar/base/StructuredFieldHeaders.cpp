/*
 * Turns header text into owning holders around companion parser handles and reads typed values out
 * of them. Dictionary and inner list lookups return further holders, each with a new handle of its
 * own to free. The typed getters check for an empty holder first, then for bad arguments, then for
 * the value's kind, and leave the result untouched on failure.
 */
#include "vazazar/base/StructuredFieldHeaders.h"

#include <utility>

#include "modules/libpref/store/StaticPrefList.h"

namespace halvane::net {

namespace sfv = halvane::companion::sfv;

namespace {

bqresult CopyOut(const std::string& aText, bqACString& aResult) {
  aResult.AssignChars(aText.data(), aText.size());
  return BQ_OK;
}

// Folds a missing value and one of the wrong kind into the same error, so callers can pass a
// failed lookup straight in as null.
bqresult BareOfKind(const sfv::BareItem* aBare, sfv::BareKind aKind, bqACString& aResult) {
  if (!aBare || aBare->mKind != aKind) return BQ_ERROR_UNEXPECTED;
  return CopyOut(aBare->mText, aResult);
}

const sfv::Item* MemberItem(const SfDictionaryHandle* aHandle, const char* aKey) {
  const sfv::Member* member = sfv::FindMember(sfv::DictionaryOf(aHandle), aKey);
  // A member is either an item or an inner list; get_if gives null for the list, so callers see
  // a=(x y) the same way as a missing key.
  return member ? std::get_if<sfv::Item>(member) : nullptr;
}

}  // namespace

StructuredFieldItem& StructuredFieldItem::operator=(StructuredFieldItem&& aOther) {
  // The swap leaves this holder's old handle in aOther, whose destructor frees it. No handle is
  // freed twice or lost, and moving a holder onto itself changes nothing.
  std::swap(mHandle, aOther.mHandle);
  return *this;
}

bqresult StructuredFieldItem::GetToken(bqACString& aResult) const {
  if (!mHandle) return BQ_ERROR_NOT_AVAILABLE;
  return BareOfKind(&sfv::ItemOf(mHandle).mBare, sfv::BareKind::Token, aResult);
}

bqresult StructuredFieldItem::GetString(bqACString& aResult) const {
  if (!mHandle) return BQ_ERROR_NOT_AVAILABLE;
  return BareOfKind(&sfv::ItemOf(mHandle).mBare, sfv::BareKind::String, aResult);
}

// For the header foo;bar="x", GetToken gives foo and GetParamString("bar") gives x, while
// GetParamToken("bar") fails because the parameter is a string and not a token.
bqresult StructuredFieldItem::GetParamToken(const char* aName, bqACString& aResult) const {
  if (!mHandle) return BQ_ERROR_NOT_AVAILABLE;
  if (!aName) return BQ_ERROR_INVALID_ARG;
  return BareOfKind(sfv::FindParam(sfv::ItemOf(mHandle).mParams, aName), sfv::BareKind::Token,
                    aResult);
}

bqresult StructuredFieldItem::GetParamString(const char* aName, bqACString& aResult) const {
  if (!mHandle) return BQ_ERROR_NOT_AVAILABLE;
  if (!aName) return BQ_ERROR_INVALID_ARG;
  return BareOfKind(sfv::FindParam(sfv::ItemOf(mHandle).mParams, aName), sfv::BareKind::String,
                    aResult);
}

StructuredFieldInnerList& StructuredFieldInnerList::operator=(StructuredFieldInnerList&& aOther) {
  std::swap(mHandle, aOther.mHandle);
  return *this;
}

// Returns 0 both for an empty holder and for a parsed list without items; IsEmpty tells the two
// apart.
size_t StructuredFieldInnerList::Length() const {
  return mHandle ? sfv::InnerListOf(mHandle).mItems.size() : 0;
}

StructuredFieldItem StructuredFieldInnerList::ItemAt(size_t aIndex) const {
  if (!mHandle || aIndex >= sfv::InnerListOf(mHandle).mItems.size()) return {};
  // The returned holder frees this new handle itself, apart from the list's own handle.
  return StructuredFieldItem(sfv::NewItemHandle(sfv::InnerListOf(mHandle).mItems[aIndex]));
}

StructuredFieldDictionary& StructuredFieldDictionary::operator=(
    StructuredFieldDictionary&& aOther) {
  std::swap(mHandle, aOther.mHandle);
  return *this;
}

bqresult StructuredFieldDictionary::GetBoolean(const char* aKey, bool* aResult) const {
  if (!mHandle) return BQ_ERROR_NOT_AVAILABLE;
  if (!aKey || !aResult) return BQ_ERROR_INVALID_ARG;
  const sfv::Item* item = MemberItem(mHandle, aKey);
  // Tests the kind before reading mBoolean, which is the value only for a Boolean item.
  if (!item || item->mBare.mKind != sfv::BareKind::Boolean) return BQ_ERROR_UNEXPECTED;
  *aResult = item->mBare.mBoolean;
  return BQ_OK;
}

bqresult StructuredFieldDictionary::GetToken(const char* aKey, bqACString& aResult) const {
  if (!mHandle) return BQ_ERROR_NOT_AVAILABLE;
  if (!aKey) return BQ_ERROR_INVALID_ARG;
  const sfv::Item* item = MemberItem(mHandle, aKey);
  // The null check comes before the address is taken, because a missing key or an inner list
  // leaves no item to point into.
  return BareOfKind(item ? &item->mBare : nullptr, sfv::BareKind::Token, aResult);
}

bqresult StructuredFieldDictionary::GetString(const char* aKey, bqACString& aResult) const {
  if (!mHandle) return BQ_ERROR_NOT_AVAILABLE;
  if (!aKey) return BQ_ERROR_INVALID_ARG;
  const sfv::Item* item = MemberItem(mHandle, aKey);
  return BareOfKind(item ? &item->mBare : nullptr, sfv::BareKind::String, aResult);
}

StructuredFieldInnerList StructuredFieldDictionary::GetInnerList(const char* aKey) const {
  if (!mHandle || !aKey) return {};
  const sfv::Member* member = sfv::FindMember(sfv::DictionaryOf(mHandle), aKey);
  const sfv::InnerList* list = member ? std::get_if<sfv::InnerList>(member) : nullptr;
  // A member such as a=() passes this test and gives a holder that is not empty but has Length 0.
  if (!list) return {};
  return StructuredFieldInnerList(sfv::NewInnerListHandle(*list));
}

bqresult StructuredFieldDictionary::GetKeys(bqTArray<bqCString>& aKeys) const {
  if (!mHandle) return BQ_ERROR_NOT_AVAILABLE;
  for (const auto& entry : sfv::DictionaryOf(mHandle)) {
    bqCString key;
    // Copies by pointer and length, so the key needs no terminator.
    key.AssignChars(entry.first.data(), entry.first.size());
    aKeys.AppendElement(std::move(key));
  }
  return BQ_OK;
}

StructuredFieldDictionary ParseStructuredFieldDictionary(const bqACString& aHeader) {
  return StructuredFieldDictionary(sf_parse_dictionary(aHeader.Data(), aHeader.Length()));
}

StructuredFieldItem ParseStructuredFieldItem(const bqACString& aHeader) {
  return StructuredFieldItem(sf_parse_item(aHeader.Data(), aHeader.Length()));
}

bqresult ParseStructuredFieldToken(const bqACString& aHeader, bqACString& aResult) {
  StructuredFieldItem item = ParseStructuredFieldItem(aHeader);
  // Without this check a header that does not parse would come back from GetToken as
  // BQ_ERROR_NOT_AVAILABLE instead of BQ_ERROR_FAILURE.
  if (item.IsEmpty()) return BQ_ERROR_FAILURE;
  return item.GetToken(aResult);
}

bqresult ParseStructuredFieldBoolean(const bqACString& aHeader, bool* aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  // Uses the raw handle because StructuredFieldItem has no Boolean getter. Past the null check,
  // every path must reach sf_free_item, hence the single exit through rv. The header ?1 stores
  // true, while 1 is an integer and gives BQ_ERROR_UNEXPECTED.
  SfItemHandle* handle = sf_parse_item(aHeader.Data(), aHeader.Length());
  if (!handle) return BQ_ERROR_FAILURE;
  // A reference into the handle, so it must not be used after the handle is freed below.
  const sfv::BareItem& bare = sfv::ItemOf(handle).mBare;
  bqresult rv = BQ_ERROR_UNEXPECTED;
  if (bare.mKind == sfv::BareKind::Boolean) {
    *aResult = bare.mBoolean;
    rv = BQ_OK;
  }
  sf_free_item(handle);
  return rv;
}

bool StrictFileOriginPolicy() { return StaticPrefMirrors::security_fileuri_strict_origin_policy(); }

}  // namespace halvane::net
